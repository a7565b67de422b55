#!/usr/bin/env python3
"""A mutation sample of the tile folder: applies one small fault at a time to a copy of the
sources (the folder's lock, its record, the inputs' stamps, what is removed and what is
followed), builds pakmap and its tests, runs the tile tests and prints which faults they
caught.

    bench/tiles_mutations.py [WORK_DIR]   (default: a fresh folder under $TMPDIR)

JOBS sets the build's parallel jobs (default 4). The copy is of the work tree as it stands,
uncommitted changes included; nothing in the work tree is changed. Exits 1 when a fault is
missed or the unchanged copy fails.
"""
import os
import subprocess
import sys
import tempfile

# (name, file, [(text, replacement), ...]): each text must occur exactly once in its file.
TILE_MAP = "source/worldmap/cTileMap.cpp"
FOLDER = "source/worldmap/MapFolder.cpp"
STAMP = "source/support/cInputFile.h"
LOCK_CHECK = "const std::string Problem = CheckEntry(a_Folder, NAME, eEntry::File, Shown);"
MUTATIONS = [
    ("lock: no flock", FOLDER,
     [("if (flock(m_File.Get(), LOCK_EX | LOCK_NB) != 0)", "if (false)")]),
    ("lock: what stands at its name not checked", FOLDER,
     [(LOCK_CHECK, "const std::string Problem;")]),
    ("lock: a symlink at its name followed", FOLDER,
     [(LOCK_CHECK, "const std::string Problem;"),
      ("openat(a_Folder, NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)",
       "openat(a_Folder, NAME, O_RDONLY | O_NONBLOCK | O_CLOEXEC)")]),
    ("lock: a file it made is left by a run that wrote nothing", TILE_MAP,
     [("    m_Lock.RemoveMade(m_Folder.Get());\n", "")]),
    ("lock: any lone file makes a folder empty", TILE_MAP,
     [("{ return a_Name == cFolderLock::NAME; });", "{ return !a_Name.empty(); });")]),
    ("folders: a symlinked folder followed", FOLDER,
     [("O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));",
       "O_RDONLY | O_DIRECTORY | O_CLOEXEC));")]),
    ("folders: a symlink where the map writes taken as its kind", FOLDER,
     [("if ((Found == eEntry::Missing) || (Found == a_Wanted))",
       "if ((Found == eEntry::Missing) || (Found == a_Wanted) || (Found == eEntry::Link))")]),
    ("removal: a gone tile removed whatever it is", TILE_MAP,
     [("if (!Folder || (EntryAt(Folder.Get(), File) != eEntry::File))", "if (!Folder)")]),
    ("removal: a record's zoom not checked", TILE_MAP,
     [("return ParseTileNumber(a_Zoom, Number) && (Number >= 0) &&", "return")]),
    ("removal: a record's column not checked", TILE_MAP,
     [("           ParseTileNumber(a_Column, Number) &&\n", "")]),
    ("removal: a user's file where a tile goes replaced", TILE_MAP,
     [("(m_Earlier.m_Tiles.count(Name) == 0))", "false)")]),
    ("mark: none before the first tile", TILE_MAP,
     [("    MarkRedrawn();\n    if (!WriteMapJson(false))", "    MarkRedrawn();\n    if (false)")]),
    ("mark: names only this run's tiles", TILE_MAP,
     [("a_bComplete ? m_Unremoved : m_Earlier.m_Tiles;", "m_Unremoved;")]),
    ("mark: a record without 'complete' taken as complete", TILE_MAP,
     [("(Json.value(\"complete\", nlohmann::json()) == true);",
       "(Json.value(\"complete\", nlohmann::json(true)) == true);")]),
    ("stamps: the inode not compared", STAMP,
     [(" &&\n               (m_Inode == a_Other.m_Inode);", ";")]),
    ("stamps: the nanoseconds not compared", STAMP,
     [("(m_ModifiedNanoseconds == a_Other.m_ModifiedNanoseconds) &&", "")]),
    ("stamps: the size not compared", STAMP, [("(m_Size == a_Other.m_Size) && ", "")]),
    ("stamps: the tiles an input was drawn in before not redrawn", TILE_MAP,
     [("                MarkBox(Level, Input.m_Tiles);", "                (void)Level;")]),
    ("stamps: a record with a spoilt input trusted for the others", TILE_MAP,
     [("            Earlier.m_Inputs.clear();\n            return Earlier;",
       "            continue;")]),
    ("holes: a tile with a hole not named", TILE_MAP,
     [("        m_Holed.insert(TileName(ZoomOf(0), a_Tile.m_X, a_Tile.m_Z));", "")]),
]

TARGETS = ["pakmap", "pakmap_tests", "faultshim"]
FILTER = "PakmapTiles*"


def run(command, **options):
    return subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, **options)


def main():
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="tiles-mutations-")
    jobs = os.environ.get("JOBS", "4")
    source = os.path.join(work, "src")
    build = os.path.join(work, "build")
    os.makedirs(source, exist_ok=True)
    files = run(["git", "-C", here, "ls-files", "-z"]).stdout.split("\0")
    subprocess.run(["tar", "-C", here, "-cf", os.path.join(work, "src.tar")] +
                   [name for name in files if name and os.path.exists(os.path.join(here, name))],
                   check=True)
    subprocess.run(["tar", "-C", source, "-xf", os.path.join(work, "src.tar")], check=True)
    subprocess.run(["cmake", "-S", source, "-B", build, "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
                   stdout=subprocess.DEVNULL, check=True)
    tests = os.path.join(build, "tests", "pakmap_tests")

    def attempt():
        built = run(["cmake", "--build", build, "-j", jobs, "--target"] + TARGETS)
        if built.returncode != 0:
            return "does not build", []
        result = run([tests, "--gtest_filter=" + FILTER, "--gtest_brief=1"], timeout=1200)
        failed = sorted({line.split()[3].split("(")[0] for line in result.stdout.splitlines()
                         if line.startswith("[  FAILED  ]") and len(line.split()) > 3
                         and "." in line.split()[3]})
        return ("caught" if result.returncode != 0 else "missed"), failed

    verdict, failed = attempt()
    print("| fault | verdict | tests that failed |")
    print("| --- | --- | --- |")
    print("| none (the sources as they are) | %s | %s |" %
          ("passes" if verdict == "missed" else verdict, ", ".join(failed)))
    bad = verdict != "missed"
    for name, path, changes in MUTATIONS:
        target = os.path.join(source, path)
        with open(os.path.join(here, path)) as original:
            before = original.read()
        mutated = before
        for text, replacement in changes:
            if mutated.count(text) != 1:
                break
            mutated = mutated.replace(text, replacement)
        else:
            with open(target, "w") as changed:
                changed.write(mutated)
            verdict, failed = attempt()
            with open(target, "w") as restored:
                restored.write(before)
            tests_failed = ", ".join(test.split(".")[1] for test in failed)
            print("| %s | %s | %s |" % (name, verdict, tests_failed), flush=True)
            bad = bad or (verdict == "missed")
            continue
        print("| %s | not applied: its text is not in %s | |" % (name, path), flush=True)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
