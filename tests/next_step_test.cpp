// Every class of failure ends with one line on standard error that names what to run next:
// the line is there, never on standard output, and what it names is a real program whose
// --help lists the option it gives.
#include "TestSupport.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::Quote;

namespace
{

using TestSupport::FileBytes;
using TestSupport::sRun;

// A command run in a_Dir, both outputs captured.
sRun RunIn(const fs::path& a_Dir, const std::string& a_Command)
{
    sRun Result;
    const std::string ErrPath = (a_Dir / ".stderr").string();
    Result.m_Status = TestSupport::RunCommand(
        "cd " + Quote(a_Dir.string()) + " && timeout 60 " + a_Command + " 2>" + Quote(ErrPath),
        Result.m_Out);
    Result.m_Err = FileBytes(ErrPath);
    fs::remove(ErrPath);
    return Result;
}

// The hint lines of a run's standard error.
std::vector<std::string> Hints(const std::string& a_Err)
{
    std::vector<std::string> Lines;
    for (size_t Start = 0, End; (End = a_Err.find('\n', Start)) != std::string::npos;
         Start = End + 1)
    {
        const std::string Line = a_Err.substr(Start, End - Start);
        if (Line.find(": hint: ") != std::string::npos)
        {
            Lines.push_back(Line);
        }
    }
    return Lines;
}

// What a hint names: a program of ours and the option it gives it, which that program's --help
// must list.
struct sNamed
{
    const char* m_Program; // its path
    const char* m_Option;  // as --help lists it; "" for the program alone
};

// The run's last lines are its hints, one of them holding a_Words; none is on standard output;
// every program and option a_Named gives is in a_Words and real.
void ExpectHint(const sRun& a_Run, const std::string& a_Words,
                const std::vector<sNamed>& a_Named)
{
    const std::vector<std::string> Lines = Hints(a_Run.m_Err);
    ASSERT_FALSE(Lines.empty()) << a_Run.m_Err;
    bool bFound = false;
    for (const std::string& Line : Lines)
    {
        bFound = bFound || (Line.find(a_Words) != std::string::npos);
    }
    EXPECT_TRUE(bFound) << a_Run.m_Err;
    // After the summary: nothing but hints follows the first of them.
    const std::string Tail = a_Run.m_Err.substr(a_Run.m_Err.find(Lines[0]));
    EXPECT_EQ(Hints(Tail).size(), static_cast<size_t>(std::count(Tail.begin(), Tail.end(), '\n')))
        << a_Run.m_Err;
    EXPECT_EQ(a_Run.m_Out.find("hint:"), std::string::npos) << a_Run.m_Out;
    for (const sNamed& Named : a_Named)
    {
        const std::string Program = fs::path(Named.m_Program).filename().string();
        const std::string Said = Program + (*Named.m_Option ? " " : "") + Named.m_Option;
        EXPECT_NE(a_Words.find(Said), std::string::npos) << Said << " not in: " << a_Words;
        std::string Help;
        EXPECT_EQ(TestSupport::RunCommand(std::string(Named.m_Program) + " --help", Help), 0);
        EXPECT_NE(Help.find(Named.m_Option), std::string::npos)
            << Program << " --help lists no " << Named.m_Option;
    }
}

// A save folder: region/ with r.0.0.mcr and world/.
class NextStepTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        fs::create_directory(m_Temp.Dir() / "region");
        fs::create_directory(m_Temp.Dir() / "world");
    }
    void WriteRegion(const std::string& a_Bytes, const std::string& a_Name = "r.0.0.mcr")
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Temp.Path("region/" + a_Name), a_Bytes));
    }
    // Three chunks, cut off by the end of the file ten bytes into the first sector after the
    // tables.
    static std::string CutRegion()
    {
        return WorldKit::MakeRegion(0, 0, 3, 7).m_Bytes.substr(0, 8192 + 10);
    }
    sRun Run(const std::string& a_Command) const { return RunIn(m_Temp.Dir(), a_Command); }

    TestSupport::cTempDir m_Temp{"next-step"};
};

} // namespace

TEST_F(NextStepTest, DamagedChunksNameRegioncheckRegionfixAndSalvage)
{
    WriteRegion(CutRegion());
    const sRun Converted = Run(REGION2PAK_PATH);
    EXPECT_EQ(Converted.m_Status, 1) << Converted.m_Err;
    ExpectHint(Converted,
               "regioncheck region/ names the damaged chunks; regionfix --in-place region/ mends "
               "what it can, or region2pak --salvage converts the rest of each file",
               {{REGIONCHECK_PATH, ""}, {REGIONFIX_PATH, "--in-place"},
                {REGION2PAK_PATH, "--salvage"}});
    // regioncheck has named them already: it names the mend alone.
    const sRun Checked = Run(std::string(REGIONCHECK_PATH) + " region");
    EXPECT_EQ(Checked.m_Status, 1);
    ExpectHint(Checked,
               "regionfix --in-place region mends what it can, or region2pak --salvage converts",
               {{REGIONFIX_PATH, "--in-place"}, {REGION2PAK_PATH, "--salvage"}});
    // Advice is for people: none among JSON lines, nor beside them.
    EXPECT_TRUE(Hints(Run(std::string(REGIONCHECK_PATH) + " --json region").m_Err).empty());
}

TEST_F(NextStepTest, ChunksLeftOutNameTheBackup)
{
    WriteRegion(CutRegion());
    const std::string Words = "with a backup of the save at hand, regionfix --from-backup DIR "
                              "--in-place region";
    const sRun Salvaged = Run(std::string(REGION2PAK_PATH) + " --salvage");
    EXPECT_EQ(Salvaged.m_Status, 3) << Salvaged.m_Err;
    ExpectHint(Salvaged, Words + "/ takes the chunks left out from it",
               {{REGIONFIX_PATH, "--from-backup DIR"}});
    const sRun Checked = Run(std::string(REGIONCHECK_PATH) + " --salvage region");
    EXPECT_EQ(Checked.m_Status, 3);
    ExpectHint(Checked, Words, {{REGIONFIX_PATH, "--from-backup DIR"}});
    // The repair removes the chunk: a backup would give it back.
    const sRun Fixed = Run(std::string(REGIONFIX_PATH) + " -n region");
    EXPECT_EQ(Fixed.m_Status, 3);
    ExpectHint(Fixed, Words, {{REGIONFIX_PATH, "--from-backup DIR"}});
    // Taken from a backup, nothing is lost and nothing is hinted.
    fs::create_directory(m_Temp.Dir() / "backup");
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Temp.Path("backup/r.0.0.mcr"),
                                         WorldKit::MakeRegion(0, 0, 3, 7).m_Bytes));
    const sRun FromBackup = Run(std::string(REGIONFIX_PATH) + " -n --from-backup backup region");
    EXPECT_EQ(FromBackup.m_Status, 0) << FromBackup.m_Out;
    EXPECT_TRUE(Hints(FromBackup.m_Err).empty()) << FromBackup.m_Err;
}

TEST_F(NextStepTest, NoWorldFolderNamesMkdir)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 2, 3).m_Bytes);
    fs::remove(m_Temp.Dir() / "world");
    for (const char* Quiet : {"", " -q"})
    {
        const sRun Result = Run(std::string(REGION2PAK_PATH) + Quiet);
        EXPECT_EQ(Result.m_Status, 1);
        // Quiet runs keep the hint: it goes with the failure, not with the progress.
        ExpectHint(Result, "make the missing folder for the packs and run again: mkdir world", {});
        std::string Where;
        EXPECT_EQ(TestSupport::RunCommand("command -v mkdir", Where), 0);
    }
}

TEST_F(NextStepTest, ShortRegionFileNamesRegionfix)
{
    WriteRegion("");
    const sRun Result = Run(REGION2PAK_PATH);
    EXPECT_EQ(Result.m_Status, 1);
    ExpectHint(Result,
               "a region file shorter than its tables holds no chunk; regionfix --in-place "
               "region/ makes it a region file of no chunks",
               {{REGIONFIX_PATH, "--in-place"}});
    // One class, one hint: not the damaged chunks' as well.
    EXPECT_EQ(Hints(Result.m_Err).size(), 1u) << Result.m_Err;
}

// The run held in its open of the region file (a lease), in itself or in a worker, while it
// is stopped.
TEST_F(NextStepTest, AStoppedRunNamesUpdate)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 2, 3).m_Bytes);
    for (const char* Jobs : {"1", "2"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        TestSupport::cLease Lease(m_Temp.Path("region/r.0.0.mcr"));
        if (!Lease.Held())
        {
            GTEST_SKIP() << "no leases on this file system";
        }
        const std::string ErrPath = m_Temp.Path(".stderr");
        const std::string Command = "cd " + Quote(m_Temp.Dir().string()) + " && exec " +
                                    REGION2PAK_PATH + " -j " + Jobs + " >/dev/null 2>" +
                                    Quote(ErrPath);
        pid_t Child = fork();
        if (Child == 0)
        {
            signal(SIGTERM, SIG_DFL);
            execl("/bin/sh", "sh", "-c", Command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(Child, 0);
        const bool bWaiting = Lease.WaitUntilAnOpenWaits();
        kill(Child, SIGTERM);
        Lease.Release();
        int Status = 0;
        ASSERT_EQ(waitpid(Child, &Status, 0), Child);
        ASSERT_TRUE(bWaiting) << "the run never opened the region file";
        EXPECT_TRUE(WIFSIGNALED(Status) && (WTERMSIG(Status) == SIGTERM));
        sRun Stopped;
        Stopped.m_Err = FileBytes(ErrPath);
        ExpectHint(Stopped,
                   "region2pak -u goes on where the run stopped: it passes over every file whose "
                   "pack is up to date",
                   {{REGION2PAK_PATH, "-u"}});
    }
}

// Run as a user who may not read the file, or not search its folder (root drops to NOBODY).
TEST_F(NextStepTest, UnreadableFilesNameTheMissingPermission)
{
    const bool bRoot = (geteuid() == 0);
    std::unique_ptr<TestSupport::cNobodysPlace> Place;
    std::string Program = REGION2PAK_PATH;
    fs::path Save = m_Temp.Dir();
    if (bRoot)
    {
        Place.reset(new TestSupport::cNobodysPlace(REGION2PAK_PATH));
        if (Place->Program().empty())
        {
            GTEST_SKIP() << Place->Why();
        }
        Program = "setpriv --reuid=" + std::to_string(TestSupport::NOBODY) +
                  " --regid=" + std::to_string(TestSupport::NOBODY) + " --clear-groups " +
                  Place->Program();
        Save = fs::path(Place->TempDir()) / "save";
    }
    fs::create_directories(Save / "region");
    fs::create_directories(Save / "world");
    ASSERT_TRUE(WorldKit::WriteWholeFile((Save / "region/r.0.0.mcr").string(),
                                         WorldKit::MakeRegion(0, 0, 2, 3).m_Bytes));
    if (bRoot)
    {
        ASSERT_TRUE(TestSupport::GiveToNobody(Save));
    }
    const struct
    {
        const char* m_Case;
        const char* m_Path;
        mode_t m_Mode;
        const char* m_Words;
    } CASES[] = {
        {"FileUnreadable", "region/r.0.0.mcr", 0200,
         "this user lacks read permission on region/r.0.0.mcr: its owner (or root) can grant it "
         "with chmod +r region/r.0.0.mcr"},
        {"FolderUnsearchable", "region", 0600,
         "this user lacks search permission on the folder region/: its owner (or root) can "
         "grant it with chmod +x region/"},
        {"WorldUnwritable", "world", 0500,
         "this user lacks write permission on the folder world/: its owner (or root) can grant "
         "it with chmod +w world/"},
    };
    for (const auto& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Case);
        const fs::path Path = Save / Case.m_Path;
        const mode_t Before = fs::is_directory(Path) ? 0755 : 0644;
        ASSERT_EQ(chmod(Path.c_str(), Case.m_Mode), 0);
        const sRun Result = RunIn(Save, Program);
        chmod(Path.c_str(), Before);
        EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
        ExpectHint(Result, Case.m_Words, {});
        std::string Where;
        EXPECT_EQ(TestSupport::RunCommand("command -v chmod", Where), 0);
    }
}
