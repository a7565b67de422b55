// A save folder means all of it: every program that takes one covers the region/ folder of
// each dimension (region/, DIM-1/region/, DIM1/region/) or says which it left, names every
// file with its dimension's folder, and names the .mca files it does not read.
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "regioncheck/cRegionCheck.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::Quote;
using WorldKit::sChunk;

namespace
{

const char* const REGION = "r.0.0.mcr";
const char* const PACK = "X0_Z0.pak";
const char* const DIMENSION_FOLDERS[] = {"", "DIM-1/", "DIM1/"};
const char* const DIMENSION_NAMES[] = {"overworld", "nether", "end"};
constexpr int DAMAGED_SLOT = 1;

// Three chunks of one dimension, told apart from the others' by their seed.
std::vector<sChunk> DimensionChunks(int a_Dimension)
{
    std::vector<sChunk> Chunks;
    for (int Slot = 0; Slot < 3; ++Slot)
    {
        Chunks.push_back(WorldKit::MakeChunk(Slot, 0, 100 + a_Dimension));
    }
    return Chunks;
}

// The same, with the chunk of DAMAGED_SLOT too short to enter.
std::vector<sChunk> DamagedChunks(int a_Dimension)
{
    std::vector<sChunk> Chunks = DimensionChunks(a_Dimension);
    Chunks[DAMAGED_SLOT].m_Blocks.resize(100);
    return Chunks;
}

using TestSupport::FileBytes;
using TestSupport::sRun;

bool Holds(const std::string& a_Text, const std::string& a_Part)
{
    return a_Text.find(a_Part) != std::string::npos;
}

// The classic run's standard output with its times taken out.
std::string WithoutTimes(const std::string& a_Out)
{
    static const std::regex TIME("-?[0-9.]+(e[-+][0-9]+)? Seconds");
    return std::regex_replace(a_Out, TIME, "T Seconds");
}

// A scratch folder holding the save folder "save" with every dimension's region/ and world/,
// each region/ holding a region file of the same name.
class SaveFolderTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.Dir().empty());
        for (int Dimension = 0; Dimension < 3; ++Dimension)
        {
            fs::create_directories(Folder(Dimension) / "region");
            fs::create_directories(Folder(Dimension) / "world");
            WriteRegion(Dimension, WorldKit::RegionOf(DimensionChunks(Dimension)));
        }
    }

    fs::path Save() const { return m_Temp.Dir() / "save"; }
    fs::path Folder(int a_Dimension) const { return Save() / DIMENSION_FOLDERS[a_Dimension]; }
    // "save/DIM-1/region/r.0.0.mcr", as the programs name it when given "save".
    static std::string Named(int a_Dimension, const std::string& a_Sub = "region/",
                             const std::string& a_Name = REGION)
    {
        return std::string("save/") + DIMENSION_FOLDERS[a_Dimension] + a_Sub + a_Name;
    }
    void WriteRegion(int a_Dimension, const std::string& a_Bytes,
                     const std::string& a_Name = REGION) const
    {
        ASSERT_TRUE(
            WorldKit::WriteWholeFile((Folder(a_Dimension) / "region" / a_Name).string(), a_Bytes));
    }

    // Runs a program with a_Arguments in the scratch folder (a_Dir below it, if given).
    sRun Run(const char* a_Program, const std::string& a_Arguments,
             const std::string& a_Dir = "") const
    {
        sRun Result;
        const std::string ErrPath = m_Temp.Path("stderr.txt");
        Result.m_Status = TestSupport::RunCommand(
            "cd " + Quote((m_Temp.Dir() / a_Dir).string()) + " && timeout 60 " + a_Program + " " +
                a_Arguments + " 2>" + Quote(ErrPath),
            Result.m_Out);
        Result.m_Err = FileBytes(ErrPath);
        return Result;
    }

    // The pack of a dimension, through the pack reader; its entries' coordinates.
    std::vector<std::pair<int32_t, int32_t>> PackEntries(int a_Dimension) const
    {
        const std::string Bytes =
            FileBytes((Folder(a_Dimension) / "world" / PACK).string());
        Pack::sPack Parsed;
        EXPECT_EQ(Pack::Parse(Bytes, Parsed), "") << DIMENSION_NAMES[a_Dimension];
        std::vector<std::pair<int32_t, int32_t>> Entries;
        for (const Pack::sEntry& Entry : Parsed.m_Entries)
        {
            Entries.emplace_back(Entry.m_X, Entry.m_Z);
        }
        return Entries;
    }

    // The blocks of the chunks a region file enters, by slot.
    static std::map<int, std::string> EnteredBlocks(const std::string& a_Path)
    {
        struct cBlocks : RegionCheck::cCheckObserver
        {
            void OnTables(const Region::cWalk&) override {}
            void OnRecord(const RegionCheck::sChunkResult& a_Chunk, const Region::sRecord&,
                          const unsigned char*, size_t, const unsigned char* a_Block) override
            {
                if (a_Block != nullptr)
                {
                    m_Blocks[a_Chunk.m_Slot].assign(reinterpret_cast<const char*>(a_Block),
                                                    Pack::BLOCK_BYTES);
                }
            }
            std::map<int, std::string> m_Blocks;
        } Observer;
        RegionCheck::CheckFile(a_Path, false, &Observer);
        return Observer.m_Blocks;
    }

    TestSupport::cTempDir m_Temp{"save-folder-test"};
};

// One dimension damaged at a time: every program's status and words name that dimension's
// file, and the other two come through sound.
TEST_F(SaveFolderTest, ADamagedDimensionIsNamedByEveryProgram)
{
    for (int Damaged = 0; Damaged < 3; ++Damaged)
    {
        SCOPED_TRACE(std::string(DIMENSION_NAMES[Damaged]) + " damaged");
        fs::remove_all(Save());
        SetUp();
        WriteRegion(Damaged, WorldKit::RegionOf(DamagedChunks(Damaged)));

        // The map draws one dimension at a time and names the others.
        for (int Drawn = 0; Drawn < 3; ++Drawn)
        {
            const sRun Map = Run(PAKMAP_PATH, std::string("-j 1 -o map.png --dimension ") +
                                                  DIMENSION_NAMES[Drawn] + " save");
            EXPECT_EQ(Map.m_Status, 0) << Map.m_Err;
            EXPECT_EQ(Holds(Map.m_Out, "without full block arrays left out"), Drawn == Damaged)
                << Map.m_Out;
            EXPECT_TRUE(Holds(Map.m_Err, std::string("the ") + DIMENSION_NAMES[Drawn] +
                                             " drawn; also in this save folder"))
                << Map.m_Err;
            EXPECT_TRUE(Holds(Map.m_Err, std::string("--dimension ") +
                                             DIMENSION_NAMES[(Drawn + 1) % 3]))
                << Map.m_Err;
        }

        const sRun Check = Run(REGIONCHECK_PATH, "save");
        EXPECT_EQ(Check.m_Status, 3) << Check.m_Out << Check.m_Err;
        for (int Dimension = 0; Dimension < 3; ++Dimension)
        {
            EXPECT_TRUE(Holds(Check.m_Out, Named(Dimension) + ": converted: " +
                                               ((Dimension == Damaged) ? "2 chunks" : "3 chunks")))
                << Check.m_Out;
            EXPECT_EQ(Holds(Check.m_Out, Named(Dimension) + ": chunk"), Dimension == Damaged)
                << Check.m_Out;
        }

        const sRun Convert = Run(REGION2PAK_PATH, "-C save");
        EXPECT_EQ(Convert.m_Status, 3) << Convert.m_Out << Convert.m_Err;
        const std::string DamagedPath =
            std::string(DIMENSION_FOLDERS[Damaged]) + "region/" + REGION;
        EXPECT_TRUE(Holds(Convert.m_Out, "SKIPPED IN FILE " + DamagedPath + "\n")) << Convert.m_Out;
        EXPECT_TRUE(Holds(Convert.m_Err, "3 region files converted, 0 failed; 8 chunks entered, "
                                         "1 left out"))
            << Convert.m_Err;
        for (int Dimension = 0; Dimension < 3; ++Dimension)
        {
            EXPECT_EQ(PackEntries(Dimension).size(), (Dimension == Damaged) ? 2u : 3u);
        }

        // Every dimension against its own world/: one left out chunk, in the damaged file.
        const sRun Against = Run(PAKCHECK_PATH, "--against save --json");
        EXPECT_EQ(Against.m_Status, 3) << Against.m_Out << Against.m_Err;
        std::istringstream Lines(Against.m_Out);
        std::map<std::string, long> LeftOut;
        for (std::string Line; std::getline(Lines, Line);)
        {
            const nlohmann::json Object = nlohmann::json::parse(Line);
            if (Object.contains("file"))
            {
                EXPECT_EQ(Object["against"], "equal") << Line;
                LeftOut[Object["file"]] = Object["left_out"];
            }
            else
            {
                EXPECT_EQ(Object["verified"], 3) << Line;
                EXPECT_EQ(Object["exit"], 3) << Line;
            }
        }
        EXPECT_EQ(LeftOut, (std::map<std::string, long>{{Named(0), Damaged == 0 ? 1 : 0},
                                                        {Named(1), Damaged == 1 ? 1 : 0},
                                                        {Named(2), Damaged == 2 ? 1 : 0}}));

        // The mend keeps the original beside its own dimension's region/, nowhere else.
        const sRun Fix = Run(REGIONFIX_PATH, "--in-place save");
        EXPECT_EQ(Fix.m_Status, 3) << Fix.m_Out << Fix.m_Err;
        EXPECT_TRUE(Holds(Fix.m_Out, Named(Damaged) + ": ")) << Fix.m_Out;
        for (int Dimension = 0; Dimension < 3; ++Dimension)
        {
            EXPECT_EQ(fs::exists(Folder(Dimension) / "region.damaged" / REGION),
                      Dimension == Damaged);
        }
        EXPECT_EQ(Run(REGIONCHECK_PATH, "save").m_Status, 0);
    }
}

// A pack of one dimension never stands for another's: packs pair with the region files of the
// dimension whose world/ holds them, and a dimension none of whose packs is given is named.
TEST_F(SaveFolderTest, PakcheckPairsEachDimensionWithItsOwnPacks)
{
    // With side files, so that what is checked is held whole.
    ASSERT_EQ(Run(REGION2PAK_PATH, "-C save --keep-rest").m_Status, 0);
    const struct
    {
        const char* m_Packs;
        int m_Status;
        const char* m_Out; // a part of standard output
        const char* m_Err; // a part of standard error, or "" for none at all
    } CASES[] = {
        {"", 0, "3 packs verified against save/region/, save/DIM-1/region/ and save/DIM1/region/",
         ""},
        {"save/world save/DIM-1/world save/DIM1/world", 0, "3 packs verified", ""},
        {"save/world/X0_Z0.pak save/DIM1/world", 0, "2 packs verified against save/region/ and "
                                                    "save/DIM1/region/",
         "save/DIM-1/region/ (the nether) not checked: none of the packs given is in "
         "save/DIM-1/world; give save/DIM-1/world too"},
        {"save/world", 0, "1 pack verified against save/region/",
         "save/DIM-1/region/ (the nether) and save/DIM1/region/ (the end) not checked"},
        // Packs of the nether only: the overworld's region files are in none of them.
        {"save/DIM-1/world", 1, "save/region/r.0.0.mcr: no pack X0_Z0.pak given",
         "save/DIM1/region/ (the end) not checked"},
    };
    for (const auto& Case : CASES)
    {
        const sRun Result = Run(PAKCHECK_PATH, std::string("--against save ") + Case.m_Packs);
        EXPECT_EQ(Result.m_Status, Case.m_Status) << Case.m_Packs << "\n" << Result.m_Out
                                                  << Result.m_Err;
        EXPECT_TRUE(Holds(Result.m_Out, Case.m_Out)) << Case.m_Packs << "\n" << Result.m_Out;
        if (*Case.m_Err == '\0')
        {
            EXPECT_EQ(Result.m_Err, "") << Case.m_Packs;
        }
        else
        {
            EXPECT_TRUE(Holds(Result.m_Err, Case.m_Err)) << Case.m_Packs << "\n" << Result.m_Err;
        }
    }
    // A nether pack from another dimension's region file is a difference, not a match.
    fs::copy_file(Folder(0) / "world" / PACK, Folder(1) / "world" / PACK,
                  fs::copy_options::overwrite_existing);
    const sRun Swapped = Run(PAKCHECK_PATH, "--against save");
    EXPECT_EQ(Swapped.m_Status, 1) << Swapped.m_Out;
    EXPECT_TRUE(Holds(Swapped.m_Out, Named(1, "world/", PACK) + ": differs from " + Named(1)))
        << Swapped.m_Out;
    // No PACK is for a save folder only.
    const sRun NoPack = Run(PAKCHECK_PATH, "--against save/region");
    EXPECT_EQ(NoPack.m_Status, 2);
    EXPECT_TRUE(Holds(NoPack.m_Err, "no pack given")) << NoPack.m_Err;
}

// A .mca file beside the .mcr files is named by every program; pakcheck --against will not
// call region/ safe to remove while it is there, nor while any other file is.
TEST_F(SaveFolderTest, EveryProgramNamesAMcaFileBesideTheRegionFiles)
{
    WriteRegion(1, "newer format", "r.3.3.mca");
    const std::string Note = "save/DIM-1/region/: 1 .mca file not read (only the older .mcr "
                             "format is read): r.3.3.mca";
    const struct
    {
        const char* m_Program;
        const char* m_Arguments;
        int m_Status;
        std::string m_Out;
        std::string m_Err;
    } CASES[] = {
        // With side files: only the files beside the region files stand in the way.
        {REGION2PAK_PATH, "-C save --keep-rest", 0, "",
         "warning: DIM-1/region/: 1 .mca file not read"},
        {REGIONCHECK_PATH, "save", 0, "", Note},
        {REGIONFIX_PATH, "--dry-run save", 0, "", Note},
        {PAKMAP_PATH, "-o map.png save/DIM-1/region", 0, "", Note},
        {PAKCHECK_PATH, "--against save", 3,
         "save/DIM-1/region/r.3.3.mca: a .mca file, not read (only the older .mcr format is "
         "read); no pack holds it: move it away",
         ""},
        {PAKCHECK_PATH, "--against save --json", 3,
         R"({"file":"save/DIM-1/region/r.3.3.mca","against":"not_read","kind":"newer_format"})",
         ""},
    };
    for (const auto& Case : CASES)
    {
        const sRun Result = Run(Case.m_Program, Case.m_Arguments);
        SCOPED_TRACE(std::string(Case.m_Program) + " " + Case.m_Arguments + "\n" + Result.m_Out +
                     Result.m_Err);
        EXPECT_EQ(Result.m_Status, Case.m_Status);
        EXPECT_TRUE(Holds(Result.m_Out, Case.m_Out));
        EXPECT_TRUE(Holds(Result.m_Err, Case.m_Err));
        if (Case.m_Program != std::string(PAKCHECK_PATH))
        {
            EXPECT_FALSE(Holds(Result.m_Out, ".mca")) << "standard output stays the tool's";
        }
    }
    const sRun Summary = Run(PAKCHECK_PATH, "--against save");
    EXPECT_TRUE(Holds(Summary.m_Out, "only: 1 .mca file (named above): move it away first"))
        << Summary.m_Out;

    // Any other entry is no region file either.
    fs::remove(Folder(1) / "region" / "r.3.3.mca");
    WriteRegion(0, "a note", "notes.txt");
    const sRun Other = Run(PAKCHECK_PATH, "--against save");
    EXPECT_EQ(Other.m_Status, 3) << Other.m_Out;
    EXPECT_TRUE(Holds(Other.m_Out, "save/region/notes.txt: not a region file; no pack holds it"))
        << Other.m_Out;
    EXPECT_TRUE(Holds(Other.m_Out, "only: 1 other file (named above)")) << Other.m_Out;
    fs::remove(Folder(0) / "region" / "notes.txt");
    EXPECT_EQ(Run(PAKCHECK_PATH, "--against save").m_Status, 0);
}

// Without -C the run is the classic one: region/ into world/, its standard output byte for
// byte what it is without the other dimensions; standard error says what was left for -C.
TEST_F(SaveFolderTest, TheClassicRunIsUnchangedAndNamesTheDimensionsLeft)
{
    TestSupport::cTempDir Plain("save-folder-plain");
    fs::create_directories(Plain.Dir() / "region");
    fs::create_directories(Plain.Dir() / "world");
    fs::copy_file(Folder(0) / "region" / REGION, Plain.Dir() / "region" / REGION);
    std::string PlainOut;
    ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(Plain.Dir().string()) + " && " +
                                          REGION2PAK_PATH + " 2>/dev/null",
                                      PlainOut),
              0);

    WriteRegion(0, "newer format", "r.3.3.mca");
    const sRun Classic = Run(REGION2PAK_PATH, "", "save");
    EXPECT_EQ(Classic.m_Status, 0) << Classic.m_Err;
    EXPECT_EQ(WithoutTimes(Classic.m_Out), WithoutTimes(PlainOut));
    EXPECT_EQ(WithoutTimes(Classic.m_Out),
              "Now Converting r.0.0.mcr to X0_Z0.pak\nTime to convert chunk: T Seconds\n"
              "Time to complete converter: T Seconds\n");
    EXPECT_TRUE(Holds(Classic.m_Err, "region2pak: warning: DIM-1/region/ (the nether) and "
                                     "DIM1/region/ (the end) not converted: region2pak -C . "
                                     "converts every dimension"))
        << Classic.m_Err;
    EXPECT_TRUE(Holds(Classic.m_Err, "warning: region/: 1 .mca file not read")) << Classic.m_Err;
    EXPECT_TRUE(fs::is_empty(Folder(1) / "world"));
    EXPECT_TRUE(fs::is_empty(Folder(2) / "world"));
    // Quiet is quiet.
    EXPECT_EQ(Run(REGION2PAK_PATH, "-q", "save").m_Err, "");
}

// -C SAVE converts each dimension into its own world/; a missing world/ fails its files, each
// named, with one line that says what to make, whether in-process or in workers.
TEST_F(SaveFolderTest, ConvertingASaveFillsEveryDimensionsWorld)
{
    for (const char* Jobs : {"1", "3"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        for (int Dimension = 0; Dimension < 3; ++Dimension)
        {
            fs::remove_all(Folder(Dimension) / "world");
            fs::create_directory(Folder(Dimension) / "world");
        }
        const sRun Whole = Run(REGION2PAK_PATH, std::string("-C save -j ") + Jobs);
        EXPECT_EQ(Whole.m_Status, 0) << Whole.m_Err;
        EXPECT_EQ(WithoutTimes(Whole.m_Out),
                  "Now Converting r.0.0.mcr to X0_Z0.pak\nTime to convert chunk: T Seconds\n"
                  "Now Converting DIM-1/region/r.0.0.mcr to DIM-1/world/X0_Z0.pak\n"
                  "Time to convert chunk: T Seconds\n"
                  "Now Converting DIM1/region/r.0.0.mcr to DIM1/world/X0_Z0.pak\n"
                  "Time to convert chunk: T Seconds\nTime to complete converter: T Seconds\n");
        for (int Dimension = 0; Dimension < 3; ++Dimension)
        {
            // Each pack holds its own dimension's blocks.
            const std::map<int, std::string> Blocks =
                EnteredBlocks((Folder(Dimension) / "region" / REGION).string());
            const std::string Bytes =
                FileBytes((Folder(Dimension) / "world" / PACK).string());
            Pack::sPack Parsed;
            ASSERT_EQ(Pack::Parse(Bytes, Parsed), "");
            ASSERT_EQ(Parsed.m_Entries.size(), 3u);
            std::vector<unsigned char> Block;
            ASSERT_EQ(Pack::InflateBlock(reinterpret_cast<const unsigned char*>(Bytes.data()),
                                         Parsed.m_Entries[0], Block),
                      "");
            EXPECT_EQ(std::string(Block.begin(), Block.end()), Blocks.at(0))
                << DIMENSION_NAMES[Dimension];
        }

        fs::remove_all(Folder(1) / "world");
        fs::remove_all(Folder(2) / "world");
        const sRun Missing = Run(REGION2PAK_PATH, std::string("-C save -j ") + Jobs);
        EXPECT_EQ(Missing.m_Status, 1);
        for (int Dimension : {1, 2})
        {
            EXPECT_TRUE(Holds(Missing.m_Err, std::string("region2pak: failed: ") +
                                                 DIMENSION_FOLDERS[Dimension] + "region/" + REGION +
                                                 ": cannot create a pack in " +
                                                 DIMENSION_FOLDERS[Dimension] + "world/"))
                << Missing.m_Err;
        }
        EXPECT_TRUE(Holds(Missing.m_Err, "region2pak: hint: make the missing folders for the "
                                         "packs and run again: mkdir DIM-1/world DIM1/world\n"))
            << Missing.m_Err;
        EXPECT_FALSE(fs::exists(Folder(1) / "world"));
    }
}

// regionfix takes a nether chunk from the backup's nether, never from its overworld file of
// the same name, and -o keeps the dimensions' files apart.
TEST_F(SaveFolderTest, RegionfixKeepsTheDimensionsApart)
{
    ASSERT_TRUE(fs::create_directory(m_Temp.Dir() / "backup"));
    fs::copy(Save(), m_Temp.Dir() / "backup", fs::copy_options::recursive);
    WriteRegion(1, WorldKit::RegionOf(DamagedChunks(1)));

    const std::map<int, std::string> Nether =
        EnteredBlocks((m_Temp.Dir() / "backup" / "DIM-1" / "region" / REGION).string());
    // The save folder, and the nether's region folder alone (the backup given whole).
    for (const char* Input : {"save", "save/DIM-1/region"})
    {
        SCOPED_TRACE(Input);
        fs::remove_all(m_Temp.Dir() / "out");
        const sRun Fix = Run(REGIONFIX_PATH, std::string("--from-backup backup -o out ") + Input);
        EXPECT_EQ(Fix.m_Status, 0) << Fix.m_Out << Fix.m_Err;
        EXPECT_FALSE(Holds(Fix.m_Out, "another INPUT")) << Fix.m_Out;
        EXPECT_FALSE(fs::exists(m_Temp.Dir() / "out" / REGION)) << "the overworld needed no mend";
        const std::map<int, std::string> Mended =
            EnteredBlocks((m_Temp.Dir() / "out" / "DIM-1" / REGION).string());
        EXPECT_EQ(Mended.size(), 3u);
        EXPECT_TRUE(Mended == Nether) << "the mended slot holds the backup's nether chunk";
    }
}

} // namespace
