// The program around the conversion, end to end through the real binary in scratch save
// folders: exit status, options, REGION_FILE names, one writer per pack, --salvage, worker
// processes with the output of an in-process run, and what signals leave behind.
#include "converter/PackRecord.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "support/Endian.h"
#include "support/cInputFile.h"
#include "TestSupport.h"
#include "worldkit/cWorldWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <algorithm>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using WorldKit::RegionOf;
using WorldKit::sChunk;

namespace
{

// Chunk() passes this seed for every chunk it makes, so a test can rebuild the chunk it expects
// from its coordinates alone. Expected blocks are never stored beside the region bytes; they are
// made again and compared.
constexpr uint64_t SEED = 77;
const std::string REGION = "r.0.0.mcr";
const std::string PACK = "X0_Z0.pak";
// Neither replacement text begins with a line break. A failed read prints its message without
// ending the line, so the time line follows directly and the result reads "...region/r.0.0.mcr|T".
// Expected outputs are joined in the same way.
const std::string TIME_LINE = "|T\n";
const std::string TOTAL_LINE = "|TOTAL\n";

// Time figures replaced, so that outputs compare exactly.
std::string WithoutTimes(const std::string& a_Text)
{
    // A sign and an exponent are accepted because a stream may print a very short time as 1.2e-05.
    // Without the exponent part such a time would stay in the text, and two otherwise equal
    // outputs would differ. The regexes are static so that they are built once for the many calls.
    static const std::regex CONVERT("Time to convert chunk: -?[0-9.]+(e[-+][0-9]+)? Seconds\n");
    static const std::regex TOTAL("Time to complete converter: -?[0-9.]+(e[-+][0-9]+)? Seconds\n");
    // The dot does not match a line break, so ".*" takes the rest of the times line and nothing of
    // the lines after it.
    static const std::regex SUMMARY_TIMES("region2pak: [0-9.]+ s wall clock.*\n");
    std::string Text = std::regex_replace(a_Text, CONVERT, TIME_LINE);
    Text = std::regex_replace(Text, TOTAL, TOTAL_LINE);
    return std::regex_replace(Text, SUMMARY_TIMES, "|TIMES\n");
}

std::string Converting(const std::string& a_Region = REGION, const std::string& a_Pack = PACK)
{
    return "Now Converting " + a_Region + " to " + a_Pack + "\n";
}

// The text has no line break at its end. Under --salvage the converter ends the line, so callers
// add "\n"; a conversion that stops at the error does not, and callers add TIME_LINE directly.
std::string ReadError(const std::string& a_Code, const std::string& a_Region = REGION)
{
    return "ERROR " + a_Code + " READING FROM FILE region/" + a_Region;
}

bool Contains(const std::string& a_Text, const std::string& a_Part)
{
    return a_Text.find(a_Part) != std::string::npos;
}

struct sRun
{
    int m_Status = -1; // exit status, or 128 + the signal that ended the program
    std::string m_Out;
    std::string m_Err;
    long m_PeakKiB = 0; // the program's peak resident memory
};

// region2pak started in a directory, standard output and error captured in files beside it.
class cProgram
{
  public:
    // a_InChild runs in the child before exec (limits, signal dispositions).
    // a_Program is region2pak or a copy of it.
    cProgram(const fs::path& a_Dir, const std::vector<std::string>& a_Args,
             const std::function<void()>& a_InChild = {},
             const std::string& a_Program = REGION2PAK_PATH)
        : m_Capture("region2pak-capture")
    {
        std::vector<std::string> Words = {a_Program};
        Words.insert(Words.end(), a_Args.begin(), a_Args.end());
        std::string Out = m_Capture.Path("out"), Err = m_Capture.Path("err");
        m_Pid = fork();
        if (m_Pid == 0)
        {
            std::vector<char*> Argv;
            for (std::string& Word : Words)
            {
                Argv.push_back(Word.data());
            }
            Argv.push_back(nullptr);
            int OutFd = open(Out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int ErrFd = open(Err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if ((chdir(a_Dir.c_str()) != 0) || (OutFd < 0) || (ErrFd < 0) || (dup2(OutFd, 1) < 0) ||
                (dup2(ErrFd, 2) < 0))
            {
                _exit(127);
            }
            if (a_InChild)
            {
                a_InChild();
            }
            execv(Argv[0], Argv.data());
            _exit(127);
        }
    }
    ~cProgram()
    {
        if (m_Pid > 0)
        {
            kill(m_Pid, SIGKILL);
            Wait();
        }
    }
    cProgram(const cProgram&) = delete;
    cProgram& operator=(const cProgram&) = delete;

    pid_t Pid() const { return m_Pid; }

    // Reaps the child, then reads the captured texts. wait4 is used because it also gives the
    // resource usage, from which the peak memory comes; on Linux ru_maxrss is in KiB. Clearing
    // m_Pid afterwards tells the destructor that nothing is left to kill. A second call finds no
    // child, so its status stays -1, but it still reads both files.
    sRun Wait()
    {
        sRun Run;
        int Status = 0;
        rusage Usage = {};
        if ((m_Pid > 0) && (wait4(m_Pid, &Status, 0, &Usage) == m_Pid))
        {
            // Both ways of ending share one number, as in a shell: an exit with 3 gives 3, and an
            // end by SIGTERM, signal 15, gives 128 + 15 = 143. A program that catches a signal and
            // exits with 143 therefore looks the same as one that the signal killed.
            Run.m_Status = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
            Run.m_PeakKiB = Usage.ru_maxrss;
        }
        m_Pid = 0;
        WorldKit::ReadWholeFile(m_Capture.Path("out"), Run.m_Out);
        WorldKit::ReadWholeFile(m_Capture.Path("err"), Run.m_Err);
        return Run;
    }

  private:
    TestSupport::cTempDir m_Capture;
    pid_t m_Pid = 0;
};

sRun RunProgram(const fs::path& a_Dir, const std::vector<std::string>& a_Args,
                const std::function<void()>& a_InChild = {},
                const std::string& a_Program = REGION2PAK_PATH)
{
    return cProgram(a_Dir, a_Args, a_InChild, a_Program).Wait();
}

// A scratch save folder with "region/" and "world/".
class cSave
{
  public:
    explicit cSave(bool a_Region = true, bool a_World = true)
    {
        if (a_Region)
        {
            fs::create_directory(Dir() / "region");
        }
        if (a_World)
        {
            fs::create_directory(Dir() / "world");
        }
    }
    const fs::path& Dir() const { return m_Temp.Dir(); }
    fs::path RegionPath(const std::string& a_Name) const { return Dir() / "region" / a_Name; }
    fs::path PackPath(const std::string& a_Name = PACK) const { return Dir() / "world" / a_Name; }

    void Region(const std::string& a_Name, const std::string& a_Bytes) const
    {
        // An ASSERT returns only from the function it stands in. A failed write is recorded here,
        // but the calling test goes on to its next statement.
        ASSERT_TRUE(WorldKit::WriteWholeFile(RegionPath(a_Name).string(), a_Bytes));
    }
    // An ASSERT cannot be used in a function that returns a value, so a failed read is recorded
    // with EXPECT and the bytes read so far are returned. For this reason a comparison of Pack()
    // with "" asks for a pack that is there and empty: one that cannot be read fails the test
    // here.
    std::string Pack(const std::string& a_Name = PACK) const
    {
        std::string Bytes;
        EXPECT_TRUE(WorldKit::ReadWholeFile(PackPath(a_Name).string(), Bytes)) << a_Name;
        return Bytes;
    }
    // Names in world/, sorted.
    std::vector<std::string> World() const
    {
        std::vector<std::string> Names;
        // With an error code the iterator does not throw when world/ is missing or cannot be
        // opened; the loop then has no entries and the result is empty. The sort below is needed
        // because a directory gives its names in no set order.
        std::error_code Ignored;
        for (const auto& Entry : fs::directory_iterator(Dir() / "world", Ignored))
        {
            Names.push_back(Entry.path().filename().string());
        }
        std::sort(Names.begin(), Names.end());
        return Names;
    }
    sRun Convert(const std::vector<std::string>& a_Args = {}) const
    {
        return RunProgram(Dir(), a_Args);
    }

  private:
    TestSupport::cTempDir m_Temp{"region2pak-driver"};
};

sChunk Chunk(int32_t a_X, int32_t a_Z)
{
    return WorldKit::MakeChunk(a_X, a_Z, SEED);
}

// The pack holds exactly these chunks, in this order, their blocks inflating back exactly.
void ExpectPackHolds(const std::string& a_Bytes, const std::vector<sChunk>& a_Chunks)
{
    Pack::sPack Pack;
    ASSERT_EQ(Pack::Parse(a_Bytes, Pack), "");
    // The number of chunks has to agree before the loop uses one index for both lists. As an
    // ASSERT it leaves this helper on a mismatch. Coordinates and blocks are then compared
    // separately, so right blocks under the wrong coordinates fail too.
    ASSERT_EQ(Pack.m_Count, a_Chunks.size());
    for (size_t Index = 0; Index < a_Chunks.size(); ++Index)
    {
        EXPECT_EQ(Pack.m_Entries[Index].m_X, a_Chunks[Index].m_X) << "entry " << Index;
        EXPECT_EQ(Pack.m_Entries[Index].m_Z, a_Chunks[Index].m_Z) << "entry " << Index;
        std::string Block;
        ASSERT_EQ(Pack::InflateBlock(a_Bytes, Pack.m_Entries[Index], Block), "");
        EXPECT_TRUE(Block == a_Chunks[Index].BlockArrays()) << "entry " << Index;
    }
}

// The converter's temporaries: ".region2pak-<pid>-XXXXXX" beside the packs.
bool IsTemporaryPack(const std::string& a_Name)
{
    // Twelve is the length of ".region2pak-". Only the start of the name is compared, so a
    // temporary of any process or host counts, while a shorter name or one such as
    // ".X0_Z0.pak.backup" does not.
    return a_Name.compare(0, 12, ".region2pak-") == 0;
}

void ExpectNoTemporaryPack(const cSave& a_Save)
{
    for (const std::string& Name : a_Save.World())
    {
        EXPECT_FALSE(IsTemporaryPack(Name)) << Name << " left in world/";
    }
}

// ---------------------------------------------------------------------------
// Exit status: one row per failure class

TEST(ExitStatus, EachFailureClass)
{
    const bool bRoot = (geteuid() == 0);
    const std::string Good = RegionOf({Chunk(0, 0)});
    struct sCase
    {
        const char* m_Label;
        std::function<void(const cSave&)> m_Setup;
        std::vector<std::string> m_Args;
        int m_Status;
        std::string m_Err; // a part of standard error
        // Needs permissions to hold: under root the run drops to an unprivileged user.
        bool m_bUnprivileged;
        std::function<void()> m_InChild = {};
    };
    const sCase Cases[] = {
        {"EmptyRegion", [](const cSave&) {}, {}, 0, "0 region files converted, 0 failed", false},
        {"Converted",
         [&](const cSave& a_Save) { a_Save.Region(REGION, Good); },
         {},
         0,
         "1 region file converted, 0 failed; 1 chunk entered, 0 left out",
         false},
        {"NoRegionDirectory",
         [](const cSave& a_Save) { fs::remove(a_Save.Dir() / "region"); },
         {},
         1,
         "failed: cannot list region/: No such file or directory",
         false},
        {"OnlyNewerFormatFiles",
         [&](const cSave& a_Save)
         {
             a_Save.Region("r.0.0.mca", Good);
             a_Save.Region("r.1.0.mca", Good);
         },
         {},
         1,
         "failed: region/ holds 2 .mca files and no .mcr file: this converter reads the older .mcr "
         "format, so none was converted\n",
         false},
        {"NoWorldDirectory",
         [&](const cSave& a_Save)
         {
             a_Save.Region(REGION, Good);
             fs::remove(a_Save.Dir() / "world");
         },
         {},
         1,
         "failed: r.0.0.mcr: cannot create a pack in world/: No such file or directory",
         false},
        // Root ignores permissions; a world/ that is a file cannot take packs for anyone.
        {"WorldIsAFile",
         [&](const cSave& a_Save)
         {
             a_Save.Region(REGION, Good);
             fs::remove(a_Save.Dir() / "world");
             WorldKit::WriteWholeFile((a_Save.Dir() / "world").string(), "not a folder");
         },
         {},
         1,
         "cannot create a pack in world/: Not a directory",
         false},
        {"ReadOnlyWorld",
         [&](const cSave& a_Save)
         {
             a_Save.Region(REGION, Good);
             fs::permissions(a_Save.Dir() / "world", fs::perms::owner_read | fs::perms::owner_exec);
         },
         {},
         1,
         "cannot create a pack in world/: Permission denied",
         true},
        {"UnreadableRegionFile",
         [&](const cSave& a_Save)
         {
             a_Save.Region(REGION, Good);
             fs::permissions(a_Save.RegionPath(REGION), fs::perms::none);
         },
         {},
         1,
         "failed: r.0.0.mcr: cannot open region/r.0.0.mcr: Permission denied",
         true},
        // Nothing but a regular file is read; a FIFO without a writer never holds the run.
        {"RegionFileIsAFolder",
         [](const cSave& a_Save) { fs::create_directory(a_Save.RegionPath(REGION)); },
         {},
         1,
         "failed: r.0.0.mcr: cannot open region/r.0.0.mcr: not a regular file",
         false},
        {"RegionFileIsAFifo",
         [](const cSave& a_Save) { ASSERT_EQ(mkfifo(a_Save.RegionPath(REGION).c_str(), 0600), 0); },
         {},
         1,
         "failed: r.0.0.mcr: cannot open region/r.0.0.mcr: not a regular file",
         false,
         [] { alarm(10); }},
        {"RegionFileIsADevice",
         [](const cSave& a_Save) { fs::create_symlink("/dev/null", a_Save.RegionPath(REGION)); },
         {},
         1,
         "failed: r.0.0.mcr: cannot open region/r.0.0.mcr: not a regular file",
         false},
        {"RegionFileIsASocket",
         [](const cSave& a_Save)
         { ASSERT_TRUE(TestSupport::MakeSocketFile(a_Save.RegionPath(REGION).string())); },
         {},
         1,
         "failed: r.0.0.mcr: cannot open region/r.0.0.mcr: not a regular file",
         false},
        {"TruncatedRegionFile",
         [&](const cSave& a_Save) { a_Save.Region(REGION, Good.substr(0, 9000)); },
         {},
         1,
         "failed: r.0.0.mcr: ERROR rf22 at slot 0, offset 8192: a chunk's length is below 2 or "
         "runs past the end of the file",
         false},
        {"MissingPositionalName",
         [&](const cSave& a_Save) { a_Save.Region(REGION, Good); },
         {"r.9.9.mcr"},
         1,
         "failed: r.9.9.mcr: not in region/: No such file or directory",
         false},
        {"DanglingSymlink",
         [](const cSave& a_Save) { fs::create_symlink("gone.mcr", a_Save.RegionPath(REGION)); },
         {},
         1,
         "failed: r.0.0.mcr: cannot open region/r.0.0.mcr: No such file or directory",
         false},
        {"FullDisk",
         [&](const cSave& a_Save) {
             a_Save.Region(REGION, RegionOf({Chunk(0, 0), Chunk(0, 1), Chunk(0, 2), Chunk(0, 3)}));
         },
         {},
         1,
         "failed: r.0.0.mcr: ERROR wr31: the pack could not be written: File too large",
         false,
         []
         {
             // Writes beyond 8 KiB fail as on a full disk.
             signal(SIGXFSZ, SIG_IGN);
             rlimit Limit = {8192, 8192};
             setrlimit(RLIMIT_FSIZE, &Limit);
         }},
    };
    // Root reads and writes whatever the permissions say: those runs are nobody's, in a save
    // folder of nobody's, with a copy of the program and a $TMPDIR nobody can use.
    std::unique_ptr<TestSupport::cNobodysPlace> Nobodys;
    if (bRoot)
    {
        Nobodys = std::make_unique<TestSupport::cNobodysPlace>(REGION2PAK_PATH);
    }
    std::vector<std::string> NotRun;
    for (const sCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        std::function<void()> InChild = Case.m_InChild;
        std::string Program = REGION2PAK_PATH;
        const bool bAsNobody = Case.m_bUnprivileged && bRoot;
        if (bAsNobody && Nobodys->Program().empty())
        {
            NotRun.push_back(Case.m_Label);
            continue;
        }
        cSave Save;
        Case.m_Setup(Save);
        if (bAsNobody)
        {
            ASSERT_TRUE(TestSupport::GiveToNobody(Save.Dir()));
            Program = Nobodys->Program();
            InChild = [TempDir = Nobodys->TempDir()]
            {
                setenv("TMPDIR", TempDir.c_str(), 1);
                TestSupport::BecomeNobody();
            };
        }
        for (const char* Jobs : {"1", "2"})
        {
            std::vector<std::string> Args = {"-j", Jobs};
            Args.insert(Args.end(), Case.m_Args.begin(), Case.m_Args.end());
            sRun Result = RunProgram(Save.Dir(), Args, InChild, Program);
            EXPECT_EQ(Result.m_Status, Case.m_Status) << "-j " << Jobs << "\n" << Result.m_Err;
            EXPECT_TRUE(Contains(Result.m_Err, Case.m_Err)) << "-j " << Jobs << "\n"
                                                            << Result.m_Err;
        }
        std::error_code Ignored; // let the scratch folder be removed
        fs::permissions(Save.Dir() / "world", fs::perms::owner_all, Ignored);
    }
    if (!NotRun.empty())
    {
        std::string Rows;
        for (const std::string& Label : NotRun)
        {
            Rows += " " + Label;
        }
        GTEST_SKIP() << "rows not run, as they need an unprivileged user:" << Rows << ": "
                     << Nobodys->Why();
    }
}

// Each case first converts a good file, then spoils the input or limits the size of written files,
// and runs again. The pack must keep its exact bytes both times. The second run works over the
// result of the first failure, so damage done by either shows in the comparison with Earlier.
TEST(ExitStatus, AFailedReRunKeepsTheEarlierPack)
{
    const std::string Good = RegionOf({Chunk(0, 0), Chunk(0, 1), Chunk(0, 2), Chunk(0, 3)});
    struct
    {
        const char* m_Label;
        std::function<void(const cSave&)> m_Damage;
        std::function<void()> m_InChild;
    } const Cases[] = {
        {"Unreadable",
         [](const cSave& a_Save)
         {
             fs::remove(a_Save.RegionPath(REGION));
             // The link's target does not exist, so the name is still listed in region/ but
             // opening it fails. Simply deleting the file would take it out of the listing and
             // nothing would fail.
             fs::create_symlink("gone.mcr", a_Save.RegionPath(REGION));
         },
         {}},
        {"Cut", [&](const cSave& a_Save) { a_Save.Region(REGION, Good.substr(0, 9000)); }, {}},
        {"FullDisk", [](const cSave&) {},
         []
         {
             signal(SIGXFSZ, SIG_IGN);
             rlimit Limit = {8192, 8192};
             setrlimit(RLIMIT_FSIZE, &Limit);
         }},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cSave Save;
        Save.Region(REGION, Good);
        ASSERT_EQ(Save.Convert().m_Status, 0);
        const std::string Earlier = Save.Pack();
        Case.m_Damage(Save);
        for (const char* Jobs : {"1", "2"})
        {
            sRun Result = RunProgram(Save.Dir(), {"-j", Jobs}, Case.m_InChild);
            EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
            EXPECT_TRUE(Contains(Result.m_Err, "; kept the earlier X0_Z0.pak\n")) << Result.m_Err;
            EXPECT_TRUE(Save.Pack() == Earlier) << "-j " << Jobs;
            ExpectNoTemporaryPack(Save);
        }
    }
}

TEST(Summary, SaysWhatThePacksLeaveInRegionFiles)
{
    // The two chunks converted from this file make up the expected line: 2 + 0 tile entities, 3 +
    // 1 entities, and biomes in the first chunk only, hence "2 tile entities, 4 entities, biomes
    // in 1 chunk".
    const sChunk Rich = WorldKit::WithContents(Chunk(0, 0), 2, 3, true);
    const sChunk Plain = WorldKit::WithContents(Chunk(1, 0), 0, 1, false);
    // Entered, then lost with its file when the next chunk cannot be read: its pack holds
    // nothing of it.
    sChunk Lost = Chunk(32, 0);
    // Five is a count that would show: if the chunks of a failed file were added to the line, it
    // would read 7 tile entities and not 2.
    Lost.m_TileEntities = 5;
    WorldKit::cRegionWriter Failing;
    Failing.AddChunk(0, Lost);
    // AddChunk returns the sector at which the record starts, so Cut * 4096 + 100 keeps the first
    // chunk whole and 100 bytes of the second. The first chunk converts and the second then ends
    // the file's conversion, which is the order this test needs.
    uint32_t Cut = Failing.AddChunk(1, Chunk(33, 0));
    cSave Save;
    Save.Region(REGION, RegionOf({Rich, Plain}));
    Save.Region("r.1.0.mcr", Failing.Bytes().substr(0, Cut * 4096 + 100));
    for (const char* Jobs : {"1", "2"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        sRun Result = Save.Convert({"-j", Jobs});
        EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Err, "region2pak: left in region/ only: 2 tile entities, "
                                           "4 entities, biomes in 1 chunk\n"))
            << Result.m_Err;
        EXPECT_FALSE(Contains(Save.Convert({"-q", "-j", Jobs}).m_Err, "left in region/"));
    }
}

// The file fails before anything is read from it. Standard output has no error text between the
// opening line and the time line, the reason goes to standard error, and no chunk is counted in
// failed files because none was ever known. As there was no earlier pack, an empty one is left.
TEST(ExitStatus, FailedFilesLeaveEmptyPacksAndSayWhy)
{
    cSave Save;
    fs::create_symlink("gone.mcr", Save.RegionPath(REGION));
    sRun Result = Save.Convert();
    EXPECT_EQ(Result.m_Status, 1);
    EXPECT_EQ(WithoutTimes(Result.m_Out), Converting() + TIME_LINE + TOTAL_LINE);
    EXPECT_EQ(Save.Pack(), "");
    EXPECT_EQ(WithoutTimes(Result.m_Err),
              "region2pak: failed: r.0.0.mcr: cannot open region/r.0.0.mcr: No such file or "
              "directory\n"
              "region2pak: 0 region files converted, 1 failed; 0 chunks entered, 0 left out, 0 in failed "
              "files\n"
              "|TIMES\n");
}

// ---------------------------------------------------------------------------
// Options

TEST(Options, UsageErrorsConvertNothing)
{
    const std::vector<std::vector<std::string>> Cases = {
        {"--bogus"},
        {"-x"},
        {"-j"},
        {"-j", "abc"},
        {"-j", "-1"},
        {"--jobs=4x"},
        {"--jobs="},
        {"-j", "5000"},
        {"-j", "4097"}, // one past the most
        {"--salvage=yes"},
        {"-C"},
        {"--quiet=1", REGION},
        {"--level", "0"},
        {"--level", "13"},
        {"--level", "x"},
        {"--level=6x"},
        {"--level="},
        {"--level"},
    };
    for (const auto& Args : Cases)
    {
        cSave Save;
        Save.Region(REGION, RegionOf({Chunk(0, 0)}));
        sRun Result = Save.Convert(Args);
        EXPECT_EQ(Result.m_Status, 2) << Args[0];
        EXPECT_EQ(Result.m_Out, "") << Args[0];
        EXPECT_TRUE(Contains(Result.m_Err, "Usage: region2pak [OPTION]... [REGION_FILE]...\n"))
            << Result.m_Err;
        EXPECT_TRUE(Save.World().empty()) << Args[0];
    }
}

// -j at the ends of its range, 0 (one per core) to 4096, converts as one job does.
TEST(Options, JobsAtTheEndsOfTheirRange)
{
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    Save.Region("r.1.0.mcr", RegionOf({Chunk(32, 0)}));
    const std::string OneJob = WithoutTimes(Save.Convert({"-j", "1"}).m_Out);
    EXPECT_TRUE(Contains(OneJob, Converting("r.1.0.mcr", "X1_Z0.pak"))) << OneJob;
    for (const char* Jobs : {"0", "2", "4096"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        fs::remove(Save.PackPath());
        fs::remove(Save.PackPath("X1_Z0.pak"));
        sRun Result = Save.Convert({"-j", Jobs});
        EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
        EXPECT_EQ(WithoutTimes(Result.m_Out), OneJob);
        ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
        ExpectPackHolds(Save.Pack("X1_Z0.pak"), {Chunk(32, 0)});
    }
}

TEST(Options, HelpAndVersionConvertNothing)
{
    struct
    {
        std::vector<std::string> m_Args;
        std::string m_Out; // start of standard output
    } const Cases[] = {
        {{"--help"}, "Usage: region2pak [OPTION]... [REGION_FILE]...\n"},
        {{"-j", "4", "--help", REGION}, "Usage: region2pak"},
        {{"--version"}, "region2pak 1.0\n"},
    };
    for (const auto& Case : Cases)
    {
        cSave Save;
        Save.Region(REGION, RegionOf({Chunk(0, 0)}));
        // The region file here could be converted and would replace this text. That the text is
        // unchanged afterwards shows that --help and --version win over a file name and over other
        // options.
        WorldKit::WriteWholeFile(Save.PackPath().string(), "a good pack");
        sRun Result = Save.Convert(Case.m_Args);
        EXPECT_EQ(Result.m_Status, 0);
        // Only the start is compared, since the rest of the help text may change. The expected
        // text's own length sets how much is cut from the output.
        EXPECT_EQ(Result.m_Out.substr(0, Case.m_Out.size()), Case.m_Out);
        EXPECT_EQ(Result.m_Err, "");
        EXPECT_EQ(Save.Pack(), "a good pack");
        EXPECT_EQ(Save.World(), std::vector<std::string>{PACK});
    }
}

TEST(Options, DirectoryToWorkIn)
{
    cSave Save;
    fs::create_directory(Save.Dir() / "saves");
    fs::create_directory(Save.Dir() / "saves" / "one");
    fs::create_directory(Save.Dir() / "saves" / "one" / "region");
    fs::create_directory(Save.Dir() / "saves" / "one" / "world");
    WorldKit::WriteWholeFile((Save.Dir() / "saves/one/region" / REGION).string(),
                             RegionOf({Chunk(0, 0)}));
    struct
    {
        std::vector<std::string> m_Args;
        int m_Status;
    } const Cases[] = {
        {{"-C", "saves/one"}, 0},
        {{"-C", "saves", "-C", "one"}, 0}, // each relative to the one before, as make -C
        {{"--directory=saves/one", "-j", "2"}, 0},
        {{"-C", "nowhere"}, 1},
    };
    for (const auto& Case : Cases)
    {
        // The pack of the case before is removed first, so each case that expects success has to
        // write its own. The outer save folder has region/ and world/ of its own, left empty: a
        // run that ignored -C would convert nothing and fail the output check.
        fs::remove(Save.Dir() / "saves/one/world" / PACK);
        sRun Result = Save.Convert(Case.m_Args);
        EXPECT_EQ(Result.m_Status, Case.m_Status) << Case.m_Args[1];
        if (Case.m_Status == 0)
        {
            EXPECT_EQ(WithoutTimes(Result.m_Out), Converting() + TIME_LINE + TOTAL_LINE);
            std::string Pack;
            ASSERT_TRUE(
                WorldKit::ReadWholeFile((Save.Dir() / "saves/one/world" / PACK).string(), Pack));
            ExpectPackHolds(Pack, {Chunk(0, 0)});
        }
        else
        {
            // A folder that cannot be entered ends the run before any conversion: status 1 and not
            // the 2 of a usage error, and not even the total time line on standard output.
            EXPECT_EQ(Result.m_Out, "");
            EXPECT_EQ(Result.m_Err,
                      "region2pak: cannot enter nowhere: No such file or directory\n");
        }
    }
}

TEST(Options, QuietAndNoTerminalMeanNoProgress)
{
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    Save.Region("r.1.1.mcr", "short");
    sRun Quiet = Save.Convert({"-q", "-j", "2"});
    EXPECT_EQ(Quiet.m_Status, 1);
    // Only the line that names the failed file and why, and what to run next.
    EXPECT_EQ(Quiet.m_Err,
              "region2pak: failed: r.1.1.mcr: cut short before its table (5 of 8192 bytes), so "
              "it holds no chunk: ERROR ks93: the file ends inside the location table; "
              "world/X1_Z1.pak is left as a pack of no chunks\n"
              "region2pak: hint: a region file shorter than its tables holds no chunk; regionfix "
              "--in-place region/ makes it a region file of no chunks (the original is kept)\n");
    sRun Plain = Save.Convert();
    EXPECT_FALSE(Contains(Plain.m_Err, "\r")) << "progress while standard error is a file";
    EXPECT_EQ(WithoutTimes(Quiet.m_Out), WithoutTimes(Plain.m_Out));
}

// ---------------------------------------------------------------------------
// REGION_FILE names

TEST(Names, ConvertedInTheOrderGiven)
{
    // Three region files exist but only two are named, so r.1.0.mcr must get no pack. A region is
    // 32 chunks wide, which is why the chunks lie at x = 0, 32 and 64.
    cSave Save;
    Save.Region("r.0.0.mcr", RegionOf({Chunk(0, 0)}));
    Save.Region("r.1.0.mcr", RegionOf({Chunk(32, 0)}));
    Save.Region("r.2.0.mcr", RegionOf({Chunk(64, 0)}));
    for (const char* Jobs : {"1", "3"})
    {
        sRun Result = Save.Convert({"-j", Jobs, "r.2.0.mcr", "r.0.0.mcr"});
        EXPECT_EQ(Result.m_Status, 0);
        // The output follows the command line and not the names or the order of finishing:
        // r.2.0.mcr comes first, also with three jobs, where the files may be done in any order.
        EXPECT_EQ(WithoutTimes(Result.m_Out), Converting("r.2.0.mcr", "X2_Z0.pak") + TIME_LINE +
                                                  Converting() + TIME_LINE + TOTAL_LINE);
        EXPECT_EQ(Save.World(), (std::vector<std::string>{"X0_Z0.pak", "X2_Z0.pak"}));
    }
}

TEST(Names, NamesOutsideRegionAreRefused)
{
    struct
    {
        const char* m_Name;
        const char* m_Why;
    } const Cases[] = {
        {"../r.0.0.mcr", "not a name inside region/"},
        {"region/r.0.0.mcr", "not a name inside region/"},
        {"/etc/r.0.0.mcr", "not a name inside region/"},
        {".", "not a name inside region/"},
        {"..", "not a name inside region/"},
        {"", "not a name inside region/"},
        {"readme.txt", "not a region file name"},
        {"r.5.5.mcr", "not in region/: No such file or directory"},
    };
    for (const auto& Case : Cases)
    {
        cSave Save;
        Save.Region(REGION, RegionOf({Chunk(0, 0)}));
        Save.Region("readme.txt", "text");
        // "../r.0.0.mcr", taken from region/, is this file, and it exists. Its refusal therefore
        // comes from the form of the name and not from a missing file.
        WorldKit::WriteWholeFile((Save.Dir() / REGION).string(), "outside region/");
        // The good name after the refused one must still be converted. One bad argument sets the
        // status to 1 but does not end the run.
        sRun Result = Save.Convert({Case.m_Name, REGION});
        EXPECT_EQ(Result.m_Status, 1) << Case.m_Name;
        // The refused name prints nothing on standard output and writes no pack.
        EXPECT_EQ(WithoutTimes(Result.m_Out), Converting() + TIME_LINE + TOTAL_LINE);
        EXPECT_TRUE(Contains(Result.m_Err,
                             std::string("region2pak: failed: ") + Case.m_Name + ": " + Case.m_Why))
            << Result.m_Err;
        EXPECT_EQ(Save.World(), std::vector<std::string>{PACK}) << Case.m_Name;
    }
}

// ---------------------------------------------------------------------------
// One writer per pack

TEST(SharedPacks, OneEntryWritesEachPack)
{
    const std::string Good = RegionOf({Chunk(0, 0), Chunk(1, 0)});
    // 5000 bytes end inside the timestamp table, bytes 4096 to 8191, so this file cannot convert.
    // A run that picked it as the writer of the pack would give status 1 and an empty pack.
    const std::string Truncated = Good.substr(0, 5000);
    struct
    {
        std::vector<std::string> m_Order;
        std::string m_Converted;
    } const Cases[] = {
        {{"r.0.0.mcr", "r.0.0.mcr.bak"}, "r.0.0.mcr"},
        {{"r.0.0.mcr.bak", "r.0.0.mcr"}, "r.0.0.mcr"},
        {{"r.0.0.mcr~", "r.0.0.mcr"}, "r.0.0.mcr"},
        {{"r.0.0.mcr", "r.0.0.mcr~", "r.0.0.mcr.bak"}, "r.0.0.mcr"},
        {{"r.0.0.mcr.bak", "r.0.0.mcr~"}, "r.0.0.mcr.bak"}, // none ends in .mcr: the first
        {{"r.0.0.mcr", "r.0.0.mcr"}, "r.0.0.mcr"},          // a name given twice
    };
    for (const auto& Case : Cases)
    {
        for (const char* Jobs : {"1", "4"})
        {
            SCOPED_TRACE(Case.m_Order[0] + " first, -j " + Jobs);
            cSave Save;
            Save.Region("r.0.0.mcr", Good);
            // The backup holds good data only in the row where it is the one to be converted. In
            // the other rows a wrong choice would meet the cut file and fail.
            Save.Region("r.0.0.mcr.bak", (Case.m_Converted == "r.0.0.mcr.bak") ? Good : Truncated);
            Save.Region("r.0.0.mcr~", Truncated);
            std::vector<std::string> Args = {"-j", Jobs};
            Args.insert(Args.end(), Case.m_Order.begin(), Case.m_Order.end());
            sRun Result = Save.Convert(Args);
            EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
            EXPECT_EQ(WithoutTimes(Result.m_Out),
                      Converting(Case.m_Converted) + TIME_LINE + TOTAL_LINE);
            ExpectPackHolds(Save.Pack(), {Chunk(0, 0), Chunk(1, 0)});
            // One warning for each entry passed over.
            size_t Warnings = 0;
            // The condition stores the position that find returns and compares it with npos. The
            // step then moves one character on, so that the next search does not find the same
            // warning again.
            for (size_t At = 0; (At = Result.m_Err.find("warning:", At)) != std::string::npos; ++At)
            {
                Warnings++;
            }
            // One entry is converted and each of the others gets a warning, so three names give
            // two. The name given twice gives one, and this count is the only check on it, since
            // the loop below passes over names equal to the converted one.
            EXPECT_EQ(Warnings, Case.m_Order.size() - 1) << Result.m_Err;
            for (const std::string& Name : Case.m_Order)
            {
                std::string Warning = "region2pak: warning: " + Name +
                                      " not converted: " + Case.m_Converted +
                                      " gives the same pack X0_Z0.pak\n";
                EXPECT_TRUE((Name == Case.m_Converted) || Contains(Result.m_Err, Warning))
                    << Result.m_Err;
            }
        }
    }
}

TEST(SharedPacks, ListingOrderDoesNotDecide)
{
    // Whichever order readdir gives, the .mcr entry writes the pack.
    const std::string Good = RegionOf({Chunk(0, 0)});
    // The order in which a directory lists its names depends on the file system and may follow the
    // order of creation. The two files are therefore made in both orders, with the same contents
    // each time: the .mcr file is good and the backup is three bytes that fail if chosen.
    for (bool bBackupFirst : {false, true})
    {
        cSave Save;
        Save.Region(bBackupFirst ? "r.0.0.mcr.bak" : REGION, bBackupFirst ? "bad" : Good);
        Save.Region(bBackupFirst ? REGION : "r.0.0.mcr.bak", bBackupFirst ? Good : "bad");
        for (const char* Jobs : {"1", "4"})
        {
            sRun Result = Save.Convert({"-j", Jobs});
            EXPECT_EQ(Result.m_Status, 0);
            EXPECT_EQ(WithoutTimes(Result.m_Out), Converting() + TIME_LINE + TOTAL_LINE);
            ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
            EXPECT_TRUE(Contains(Result.m_Err, "1 region file converted, 0 failed, 1 passed over"));
        }
    }
}

TEST(SharedPacks, AmongBackupsOfAListingTheFirstByNameWrites)
{
    // No entry ends in .mcr: whichever order readdir gives, the first by name writes the pack,
    // as regioncheck says.
    const std::string Good = RegionOf({Chunk(0, 0)});
    // Both rounds give the .bak file the good bytes and the .old file the bad ones; only the order
    // of creation changes. ".bak" sorts before ".old", so it is the one that must be converted.
    for (bool bOldFirst : {false, true})
    {
        SCOPED_TRACE(bOldFirst ? ".old made first" : ".bak made first");
        cSave Save;
        Save.Region(bOldFirst ? "r.0.0.mcr.old" : "r.0.0.mcr.bak", bOldFirst ? "bad" : Good);
        Save.Region(bOldFirst ? "r.0.0.mcr.bak" : "r.0.0.mcr.old", bOldFirst ? Good : "bad");
        sRun Result = Save.Convert({});
        EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
        EXPECT_EQ(WithoutTimes(Result.m_Out), Converting("r.0.0.mcr.bak") + TIME_LINE + TOTAL_LINE);
        EXPECT_TRUE(Contains(Result.m_Err, "region2pak: warning: r.0.0.mcr.old not converted: "
                                           "r.0.0.mcr.bak gives the same pack X0_Z0.pak\n"))
            << Result.m_Err;
        ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
    }
}

// ---------------------------------------------------------------------------
// --salvage: a chunk whose bytes cannot be read is passed over

struct sSalvageRegion
{
    std::string m_Bytes;
    size_t m_Damaged = 0; // the damaged record's offset
    std::vector<sChunk> m_Good;
};

// Chunks A (slot 5) and C (slot 900), then the record of slot 100 last in the file, whole.
sSalvageRegion DamagedLast()
{
    sSalvageRegion Region;
    // The slot of a chunk is x + 32 * z within its region: (5, 0) is slot 5, (4, 28) is 4 + 32 *
    // 28 = 900, and the damaged (4, 3) is 4 + 32 * 3 = 100. In slot order the damaged chunk lies
    // between the good ones, so the second good one shows that reading went on after it.
    Region.m_Good = {Chunk(5, 0), Chunk(4, 28)};
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(5, Region.m_Good[0]);
    Writer.AddChunk(900, Region.m_Good[1]);
    Region.m_Damaged = Writer.AddChunk(100, Chunk(4, 3)) * Region::SECTOR_BYTES;
    // With false the file ends at the last byte of the last record and is not filled up to a whole
    // sector. The row that drops one byte relies on this: with filling, it would drop a byte that
    // belongs to no chunk and the record would still be whole.
    Region.m_Bytes = Writer.Bytes(false);
    // C ends inside its last sector, so a cut just before D lies in the gap.
    EXPECT_NE(Region.m_Bytes.find_last_not_of('\0', Region.m_Damaged - 1), Region.m_Damaged - 1);
    return Region;
}

// A, then a record of slot 100 with the given length field, then C after it in the file.
sSalvageRegion DamagedBetween(uint32_t a_Length)
{
    sSalvageRegion Region;
    Region.m_Good = {Chunk(5, 0), Chunk(4, 28)};
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(5, Region.m_Good[0]);
    // The record head is the length in four bytes, highest first, then the compression type, 2 for
    // zlib. A length of 0x7fffffff gives 7f ff ff ff, far more than the file holds; 0 and 1 are
    // below the smallest accepted length of 2.
    std::string Record = {static_cast<char>(a_Length >> 24), static_cast<char>(a_Length >> 16),
                          static_cast<char>(a_Length >> 8), static_cast<char>(a_Length), '\x02'};
    Region.m_Damaged = Writer.AddRecord(100, Record + std::string(100, '\x55'));
    Writer.AddChunk(900, Region.m_Good[1]);
    Region.m_Bytes = Writer.Bytes();
    return Region;
}

TEST(Salvage, EachChunkLevelCodeIsPassedOver)
{
    const sSalvageRegion Last = DamagedLast();
    // Counting from the record's start D, each extra byte moves the failure on by one read. D - 1
    // puts the offset beyond the end, D leaves no length byte, D + 1 to D + 3 leave one to three
    // of them, and D + 4 has the whole length but no compression type.
    const size_t D = Last.m_Damaged;
    struct
    {
        const char* m_Label;
        std::string m_Bytes;
        const char* m_Code;
    } const Cases[] = {
        {"OffsetBeyondTheEnd", Last.m_Bytes.substr(0, D - 1), "2nkd"},
        {"OffsetAtTheEnd", Last.m_Bytes.substr(0, D), "2t32"},
        {"LengthCutAfterOneByte", Last.m_Bytes.substr(0, D + 1), "2y51"},
        {"LengthCutAfterTwoBytes", Last.m_Bytes.substr(0, D + 2), "3424"},
        {"LengthCutAfterThreeBytes", Last.m_Bytes.substr(0, D + 3), "sd22"},
        {"NoCompressionType", Last.m_Bytes.substr(0, D + 4), "2341"},
        {"CrashCutTheLastChunkOneByteShort", Last.m_Bytes.substr(0, Last.m_Bytes.size() - 1),
         "rf22"},
        {"LengthZeroBetweenChunks", DamagedBetween(0).m_Bytes, "rf22"},
        {"LengthOneBetweenChunks", DamagedBetween(1).m_Bytes, "rf22"},
        {"LengthPastTheEndBetweenChunks", DamagedBetween(0x7fffffff).m_Bytes, "rf22"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        for (const char* Jobs : {"1", "2"})
        {
            cSave Save;
            Save.Region(REGION, Case.m_Bytes);
            sRun Salvaged = Save.Convert({"--salvage", "-j", Jobs});
            EXPECT_EQ(Salvaged.m_Status, 3) << Salvaged.m_Err; // a chunk was left out
            // The three kinds of text join here: the opening line, the error with its own line
            // break because the conversion goes on, and the time line. The plain run below gives
            // the same text without that line break.
            EXPECT_EQ(WithoutTimes(Salvaged.m_Out),
                      Converting() + ReadError(Case.m_Code) + "\n" + TIME_LINE + TOTAL_LINE);
            // DamagedLast and DamagedBetween hold the same two good chunks, so one list serves
            // every row. They come out in slot order, 5 then 900, wherever the damaged record lies
            // in the file.
            ExpectPackHolds(Save.Pack(), Last.m_Good);
            EXPECT_TRUE(Contains(Salvaged.m_Err, "1 region file converted, 0 failed; 2 chunks "
                                                 "entered, 1 left out"))
                << Salvaged.m_Err;

            // Without --salvage the same file fails whole, and the salvaged pack stays.
            sRun Plain = Save.Convert({"-j", Jobs});
            EXPECT_EQ(Plain.m_Status, 1);
            EXPECT_EQ(WithoutTimes(Plain.m_Out),
                      Converting() + ReadError(Case.m_Code) + TIME_LINE + TOTAL_LINE);
            ExpectPackHolds(Save.Pack(), Last.m_Good);
            EXPECT_TRUE(Contains(Plain.m_Err, "; kept the earlier X0_Z0.pak\n")) << Plain.m_Err;
            // Its chunks are lost with the file, not left out one by one.
            EXPECT_TRUE(Contains(Plain.m_Err, "0 chunks entered, 0 left out, 3 in failed files\n"))
                << Plain.m_Err;

            // With no earlier pack, a failed file leaves an empty one.
            fs::remove(Save.PackPath());
            EXPECT_EQ(Save.Convert({"-j", Jobs}).m_Status, 1);
            EXPECT_EQ(Save.Pack(), "");
        }
    }
}

TEST(Salvage, TableFailuresStillEndTheConversion)
{
    const std::string Good = RegionOf({Chunk(0, 0)});
    for (size_t Cut : {0, 100, 5000})
    {
        cSave Save;
        Save.Region(REGION, Good.substr(0, Cut));
        sRun Result = Save.Convert({"--salvage"});
        EXPECT_EQ(Result.m_Status, 1) << Cut;
        // A file shorter than its tables holds no chunk: its pack is a well-formed pack of none.
        EXPECT_EQ(Save.Pack(), (Cut < 8192) ? std::string("\x01\x01\x00\x00", 4) : "") << Cut;
    }
}

// ---------------------------------------------------------------------------
// Worker processes: the output of an in-process run, the same packs

TEST(Jobs, SameOutputAndPacksAsOneJob)
{
    cSave Save;
    for (int Index = 0; Index < 8; ++Index)
    {
        // The eight indices give regions from (-1, -1) to (0, 1), with 16 to 296 chunks each.
        // Files of such different sizes finish out of order with several jobs, so the equal
        // outputs below also show that the output is put back in order.
        int X = Index % 3 - 1, Z = Index / 3 - 1;
        Save.Region("r." + std::to_string(X) + "." + std::to_string(Z) + ".mcr",
                    WorldKit::MakeRegion(X, Z, 16 + 40 * Index, SEED + Index).m_Bytes);
    }
    std::string Damaged = WorldKit::MakeRegion(5, 5, 30, SEED).m_Bytes;
    Save.Region("r.5.5.mcr", Damaged.substr(0, Damaged.size() / 2));
    Save.Region("r.6.6.mcr", "");
    Save.Region("r.-1.-1.mcr.bak", "a truncated backup");
    Save.Region("readme.txt", "passed over");
    fs::create_directory(Save.RegionPath("d.7.7.mcr"));
    fs::create_symlink("gone", Save.RegionPath("r.8.8.mcr"));
    std::string Flipped = WorldKit::MakeRegion(9, 9, 20, SEED).m_Bytes;
    // Records start at 8192, after the tables, and the first five bytes of a record are its length
    // and type. Byte 40 thus lies 35 bytes into the first record's compressed stream, and the flip
    // damages the data while the file's structure stays whole.
    Flipped[8192 + 40] ^= 0x5a;
    Save.Region("r.9.9.mcr", Flipped);

    std::map<std::string, std::string> FirstPacks;
    sRun First;
    for (const char* Jobs : {"1", "4", "0"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        // Each run starts without packs, since a failed file keeps a pack of the run before.
        for (const std::string& Name : Save.World())
        {
            fs::remove(Save.PackPath(Name));
        }
        sRun Result = Save.Convert({"-j", Jobs});
        std::map<std::string, std::string> Packs;
        for (const std::string& Name : Save.World())
        {
            Packs[Name] = Save.Pack(Name);
        }
        EXPECT_EQ(Result.m_Status, 1);
        ExpectNoTemporaryPack(Save);
        // The first run, with one job, sets the reference and is checked for its number of packs
        // only. The runs after it are compared with it, so a change to the order of the job counts
        // changes what the others are measured against.
        if (FirstPacks.empty())
        {
            First = Result;
            FirstPacks = Packs;
            // Eight packs come from the good regions and five from the entries numbered 5.5 to
            // 9.9, among them the folder d.7.7.mcr and the dangling link, since a failed file gets
            // an empty pack. The backup shares a pack with r.-1.-1.mcr, and readme.txt gives none.
            EXPECT_EQ(Packs.size(), 13u);
            continue;
        }
        EXPECT_EQ(WithoutTimes(Result.m_Out), WithoutTimes(First.m_Out));
        EXPECT_EQ(WithoutTimes(Result.m_Err), WithoutTimes(First.m_Err));
        EXPECT_TRUE(Packs == FirstPacks) << "packs differ";
    }
}

// ---------------------------------------------------------------------------
// Signals: a worker killed outright, and Ctrl-C

using Clock = std::chrono::steady_clock;

// The process under a_Process (/proc/PID) holds a_Path open.
bool HoldsOpen(const fs::path& a_Process, const fs::path& a_Path)
{
    // The process may end, or may not let its descriptors be read, at any moment. With an error
    // code both count as not holding the file, and ChildHolding simply tries again until its
    // deadline.
    std::error_code Error;
    for (const auto& Fd : fs::directory_iterator(a_Process / "fd", Error))
    {
        std::error_code Unreadable;
        // The links under /proc/PID/fd show the resolved path, so a_Path has to be canonical. The
        // callers pass it through fs::canonical; a path through a symlinked temporary folder would
        // otherwise never match.
        if (fs::read_symlink(Fd.path(), Unreadable) == a_Path)
        {
            return true;
        }
    }
    return false;
}

// The child of a_Parent that holds a_Path open; 0 when none does within the deadline.
pid_t ChildHolding(pid_t a_Parent, const fs::path& a_Path)
{
    Clock::time_point Deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < Deadline)
    {
        std::error_code Error;
        for (const auto& Process : fs::directory_iterator("/proc", Error))
        {
            std::string Stat;
            std::string Name = Process.path().filename().string();
            // Entries of /proc with other characters than digits are not processes. A numbered one
            // may be gone before its stat file is read; it is then passed over like any process
            // that is not wanted.
            if ((Name.find_first_not_of("0123456789") != std::string::npos) ||
                !WorldKit::ReadWholeFile((Process.path() / "stat").string(), Stat))
            {
                continue;
            }
            // pid (comm) state ppid ...
            size_t Close = Stat.rfind(')');
            // The last ")" is the right one because a program's name may itself hold brackets and
            // spaces. After it come a space, the state letter and a space, so in "77 (a b) S 1234
            // ..." the parent's id starts four characters on, and stol stops at the space behind
            // it.
            if ((Close == std::string::npos) ||
                (std::stol(Stat.substr(Close + 4)) != static_cast<long>(a_Parent)))
            {
                continue;
            }
            if (HoldsOpen(Process.path(), a_Path))
            {
                return static_cast<pid_t>(std::stol(Name));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

bool HasTemporaryPack(const cSave& a_Save)
{
    for (const std::string& Name : a_Save.World())
    {
        if (IsTemporaryPack(Name))
        {
            return true;
        }
    }
    return false;
}

// Waits until the conversion under way has made its temporary pack.
bool WaitForTemporaryPack(const cSave& a_Save)
{
    Clock::time_point Deadline = Clock::now() + std::chrono::seconds(20);
    while (!HasTemporaryPack(a_Save) && (Clock::now() < Deadline))
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The folder is looked at once more, so the result tells what is there now and not how the
    // loop ended. A temporary made just as the deadline passed still counts.
    return HasTemporaryPack(a_Save);
}

// A save whose r.0.0.mcr holds 1024 chunks (converting it takes a second or more, time enough
// to catch it under way), beside a good r.1.0.mcr, and an old pack where r.0.0.mcr's goes.
class cSlowSave : public cSave
{
  public:
    cSlowSave()
    {
        // The region of 1024 chunks is made once and kept for all tests in this program, as many
        // of them build a save of this kind and making the chunks is slow.
        static const std::string Full = WorldKit::MakeRegion(0, 0, 1024, SEED).m_Bytes;
        Region(REGION, Full);
        Region("r.1.0.mcr", RegionOf({Chunk(32, 0)}));
        WorldKit::WriteWholeFile(PackPath().string(), "old pack");
    }
};

TEST(Signals, AWorkerKilledFailsItsFileAndTheRunGoesOn)
{
    cSlowSave Save;
    // A user's files that look like temporaries of other programs stay untouched.
    const std::vector<std::string> Users = {".X0_Z0.pak.backup", ".X0_Z0.pak.abcdef"};
    for (const std::string& Name : Users)
    {
        WorldKit::WriteWholeFile(Save.PackPath(Name).string(), "mine");
    }
    cProgram Program(Save.Dir(), {"-j", "2", REGION, "r.1.0.mcr"});
    // The worker is known by the region file that it holds open, which tells it apart from the
    // worker of r.1.0.mcr. The wait for a temporary pack below then puts the kill in the middle of
    // writing and not before it.
    pid_t Worker = ChildHolding(Program.Pid(), fs::canonical(Save.RegionPath(REGION)));
    ASSERT_GT(Worker, 0);
    ASSERT_TRUE(WaitForTemporaryPack(Save));
    // Another host's temporary of the same process id, on storage both hosts share, stays.
    const std::string OtherHost = ".region2pak-elsewhere-" + std::to_string(Worker) + "-Ab12Cd";
    ASSERT_TRUE(WorldKit::WriteWholeFile(Save.PackPath(OtherHost).string(), "another host's"));
    ASSERT_EQ(kill(Worker, SIGKILL), 0);
    sRun Result = Program.Wait();
    EXPECT_EQ(Save.Pack(OtherHost), "another host's");
    // The other host's file has to go before ExpectNoTemporaryPack, which goes by the start of the
    // name only and would report it as left behind.
    fs::remove(Save.PackPath(OtherHost));

    EXPECT_EQ(Result.m_Status, 1);
    // The failed file keeps its place in the output with its opening and time lines, and the
    // second file follows as if nothing had happened. The reason appears on standard error only.
    EXPECT_EQ(WithoutTimes(Result.m_Out), Converting() + TIME_LINE +
                                              Converting("r.1.0.mcr", "X1_Z0.pak") + TIME_LINE +
                                              TOTAL_LINE);
    EXPECT_TRUE(Contains(Result.m_Err, "region2pak: failed: r.0.0.mcr: the worker converting it "
                                       "ended by signal 9 (Killed); kept the earlier X0_Z0.pak\n"))
        << Result.m_Err;
    EXPECT_EQ(Save.Pack(), "old pack");
    ExpectPackHolds(Save.Pack("X1_Z0.pak"), {Chunk(32, 0)});
    // A process ended by SIGKILL cannot clean up after itself, so the temporary pack can be gone
    // only because the process that started the worker removed it.
    ExpectNoTemporaryPack(Save);
    for (const std::string& Name : Users)
    {
        EXPECT_EQ(Save.Pack(Name), "mine");
    }
}

TEST(Jobs, AWorkerHoldsOnlyItsOwnDescriptors)
{
    // Two slow files at once: the second worker starts while the first one's capture file and
    // result pipe are open in the parent.
    cSlowSave Save;
    // Another seed gives this region other chunks than r.0.0.mcr has, while 1024 of them keep its
    // worker busy just as long. Both workers are then alive at once when the descriptors are read.
    static const std::string Full = WorldKit::MakeRegion(1, 0, 1024, SEED + 1).m_Bytes;
    Save.Region("r.1.0.mcr", Full);
    cProgram Program(Save.Dir(), {"-q", "-j", "2", REGION, "r.1.0.mcr"},
                     []
                     {
                         // Only the descriptors region2pak makes itself are counted.
                         for (int Descriptor = STDERR_FILENO + 1; Descriptor < 1024; ++Descriptor)
                         {
                             close(Descriptor);
                         }
                     });
    // The descriptors are read while the worker still holds its region file. They are only counted
    // here and compared after Wait(), when the program has come to its end.
    pid_t Second = ChildHolding(Program.Pid(), fs::canonical(Save.RegionPath("r.1.0.mcr")));
    ASSERT_GT(Second, 0);
    int Captures = 0, Pipes = 0;
    std::error_code Error;
    for (const auto& Fd : fs::directory_iterator("/proc/" + std::to_string(Second) + "/fd", Error))
    {
        if (std::stoi(Fd.path().filename().string()) <= STDERR_FILENO)
        {
            continue; // standard input is the test runner's; output is the capture file
        }
        std::error_code Unreadable;
        // For a file the link shows its path, so a capture file is known by a part of its name. A
        // pipe shows as "pipe:[...]" with a number, so only the start of the text is compared.
        const std::string Target = fs::read_symlink(Fd.path(), Unreadable).string();
        Captures += Contains(Target, "region2pak-output") ? 1 : 0;
        Pipes += (Target.rfind("pipe:", 0) == 0) ? 1 : 0;
    }
    sRun Result = Program.Wait();
    EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
    EXPECT_EQ(Captures, 0); // its own is its standard output
    EXPECT_EQ(Pipes, 1);    // its result pipe
}

TEST(Signals, EndingSignalsLeaveNoPartialPack)
{
    struct
    {
        const char* m_Jobs;
        int m_Signal;
    } const Cases[] = {{"1", SIGINT},  {"2", SIGINT},  {"1", SIGTERM}, {"3", SIGTERM},
                       {"1", SIGHUP},  {"2", SIGHUP},  {"1", SIGPIPE}, {"2", SIGPIPE},
                       {"1", SIGQUIT}, {"2", SIGQUIT}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(std::string("-j ") + Case.m_Jobs + ", signal " +
                     std::to_string(Case.m_Signal));
        cSlowSave Save;
        // The shell starts background programs with SIGINT ignored; a user's run has it.
        cProgram Program(Save.Dir(), {"-j", Case.m_Jobs, REGION, "r.1.0.mcr"},
                         [&Case]
                         {
                             signal(Case.m_Signal, SIG_DFL);
                             // SIGQUIT ends a process with a core dump by default. The limit of 0
                             // keeps a core file from being written for each such case.
                             rlimit NoCore = {0, 0};
                             setrlimit(RLIMIT_CORE, &NoCore);
                         });
        ASSERT_TRUE(WaitForTemporaryPack(Save));
        ASSERT_EQ(kill(Program.Pid(), Case.m_Signal), 0);
        sRun Result = Program.Wait();
        // A run that the signal killed and one that cleaned up and exited with 128 plus its number
        // both pass, as Wait() maps them to the same value. What matters here is that a caller
        // sees the signal, 130 for SIGINT for example.
        EXPECT_EQ(Result.m_Status, 128 + Case.m_Signal) << Result.m_Err;
        EXPECT_EQ(Save.Pack(), "old pack");
        ExpectNoTemporaryPack(Save);
        // The total line would mean that the program had gone on to its normal end after the
        // signal, so its absence shows that the run was cut short.
        EXPECT_FALSE(Contains(Result.m_Out, "Time to complete converter"));
    }
}

TEST(Signals, IgnoredAtStartStaysIgnored)
{
    // nohup: a hang-up does not end the run, which converts everything.
    cSlowSave Save;
    cProgram Program(Save.Dir(), {"-j", "2", REGION, "r.1.0.mcr"},
                     [] { signal(SIGHUP, SIG_IGN); });
    ASSERT_TRUE(WaitForTemporaryPack(Save));
    ASSERT_EQ(kill(Program.Pid(), SIGHUP), 0);
    sRun Result = Program.Wait();
    EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
    // The slow file was under way when the signal came. The earlier text can only be gone if that
    // conversion went on to its end and put its pack in place.
    EXPECT_NE(Save.Pack(), "old pack");
}

TEST(Signals, InheritedIgnoredChildSignalDoesNotSpin)
{
    // With SIGCHLD ignored, children are reaped unseen; the run must still end on its own.
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    Save.Region("r.1.0.mcr", RegionOf({Chunk(32, 0)}));
    // An ignored SIGCHLD is kept across exec, so the program starts with it. The kernel then keeps
    // no status of an ended child, and a wait for one reports that there is no such child.
    sRun Result = RunProgram(Save.Dir(), {"-j", "2"},
                             []
                             {
                                 signal(SIGCHLD, SIG_IGN);
                                 alarm(60); // a spinning run is killed, not waited on forever
                             });
    EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
    ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
    ExpectPackHolds(Save.Pack("X1_Z0.pak"), {Chunk(32, 0)});
}

TEST(Signals, ClosedOutputPipeEndsTheRunCleanly)
{
    cSlowSave Save;
    for (const char* Jobs : {"1", "2"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        // The reader goes away after the small file's lines; the slow file's lines meet a closed
        // pipe.
        std::string Output;
        // A pipeline's own status is that of head, so the program's status goes through a file.
        // head leaves after ten bytes, while the big file is still to come; the write that follows
        // meets a pipe without a reader. The expected number is 128 + 13 = 141, SIGPIPE being
        // signal 13.
        int Status = TestSupport::RunCommand(
            "cd " + TestSupport::Quote(Save.Dir().string()) + " && { " +
                TestSupport::Quote(REGION2PAK_PATH) + " -q -j " + Jobs + " r.1.0.mcr " + REGION +
                "; echo $? >status; } | head -c 10 >/dev/null; cat status",
            Output);
        EXPECT_EQ(Status, 0);
        EXPECT_EQ(Output, std::to_string(128 + SIGPIPE) + "\n");
        ExpectNoTemporaryPack(Save);
    }
}

// What a power cut could catch is shown by the system calls: each pack's temporary is synced
// before it is renamed over the pack, and world/ is synced after the rename.
TEST(Update, AStoppedRunResumesWithOnlyTheMissingPacks)
{
    // The slow file stands third. When the run is stopped during its conversion, the two small
    // files before it are done and the one after it has not been started, so both kinds are there
    // for the run that resumes.
    const std::vector<std::string> Names = {"r.1.0.mcr", "r.2.0.mcr", REGION, "r.3.0.mcr"};
    auto Fill = [](const cSave& a_Save)
    {
        for (int X : {1, 2, 3})
        {
            a_Save.Region("r." + std::to_string(X) + ".0.mcr", RegionOf({Chunk(32 * X, 0)}));
        }
    };
    cSlowSave Save;
    // The save starts with an old pack for the slow file. It is removed so that the file has none
    // when the run resumes; Fill then writes the three small region files, r.1.0.mcr among them
    // again.
    fs::remove(Save.PackPath());
    Fill(Save);
    {
        cProgram Program(Save.Dir(), Names);
        Clock::time_point Deadline = Clock::now() + std::chrono::seconds(20);
        // A temporary alone could belong to one of the small files. Once X2_Z0.pak is in place,
        // the next temporary is that of the slow file, and the signal falls into its conversion.
        while (!(fs::exists(Save.PackPath("X2_Z0.pak")) && HasTemporaryPack(Save)) &&
               (Clock::now() < Deadline))
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_EQ(kill(Program.Pid(), SIGTERM), 0);
        ASSERT_EQ(Program.Wait().m_Status, 128 + SIGTERM);
    }
    // World() lists every name, temporaries included, so this one comparison shows that the two
    // finished packs are there, that no pack stands for the stopped file, and that nothing partial
    // is left.
    ASSERT_EQ(Save.World(), (std::vector<std::string>{"X1_Z0.pak", "X2_Z0.pak"}));

    std::vector<std::string> Update = {"-u"};
    Update.insert(Update.end(), Names.begin(), Names.end());
    sRun Resumed = Save.Convert(Update);
    EXPECT_EQ(Resumed.m_Status, 0) << Resumed.m_Err;
    EXPECT_EQ(WithoutTimes(Resumed.m_Out), Converting() + TIME_LINE +
                                               Converting("r.3.0.mcr", "X3_Z0.pak") + TIME_LINE +
                                               TOTAL_LINE);
    EXPECT_TRUE(Contains(Resumed.m_Err, "2 region files converted, 0 failed, 2 up to date"))
        << Resumed.m_Err;

    // The packs of one run that was never stopped.
    cSlowSave Whole;
    fs::remove(Whole.PackPath());
    Fill(Whole);
    // The same names are converted in one go in a second save. The packs have to match byte for
    // byte, so a resumed run leaves no trace of the stop in any pack.
    ASSERT_EQ(Whole.Convert(Names).m_Status, 0);
    ASSERT_EQ(Save.World(), Whole.World());
    for (const std::string& Name : Whole.World())
    {
        EXPECT_TRUE(Save.Pack(Name) == Whole.Pack(Name)) << Name;
    }

    // A pack that is not whole, or is older than its region file, is converted again.
    WorldKit::WriteWholeFile(Save.PackPath("X1_Z0.pak").string(), "not a pack");
    // The region file is made one second newer than its own pack, with its contents unchanged. The
    // time alone must be enough for a new conversion, and r.3.0.mcr, which is left alone, must not
    // appear in the output.
    fs::last_write_time(Save.RegionPath("r.2.0.mcr"),
                        fs::last_write_time(Save.PackPath("X2_Z0.pak")) + std::chrono::seconds(1));
    sRun Again = Save.Convert({"-u", "r.1.0.mcr", "r.2.0.mcr", "r.3.0.mcr"});
    EXPECT_EQ(WithoutTimes(Again.m_Out), Converting("r.1.0.mcr", "X1_Z0.pak") + TIME_LINE +
                                             Converting("r.2.0.mcr", "X2_Z0.pak") + TIME_LINE +
                                             TOTAL_LINE);
    EXPECT_TRUE(Save.Pack("X1_Z0.pak") == Whole.Pack("X1_Z0.pak"));

    // A symlink to a whole, newer pack is not this run's pack: it is replaced by one.
    fs::rename(Save.PackPath("X3_Z0.pak"), Save.Dir() / "elsewhere.pak");
    fs::create_symlink(Save.Dir() / "elsewhere.pak", Save.PackPath("X3_Z0.pak"));
    sRun Linked = Save.Convert({"-u", "r.3.0.mcr"});
    EXPECT_EQ(WithoutTimes(Linked.m_Out), Converting("r.3.0.mcr", "X3_Z0.pak") + TIME_LINE +
                                              TOTAL_LINE);
    // symlink_status looks at the name itself. A check that followed links would accept the old
    // symlink, because the file it points to is a regular file too.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Save.PackPath("X3_Z0.pak"))));
}

TEST(Packs, SyncedBeforeRenameFolderSyncedAfter)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
    {
        GTEST_SKIP() << "strace is not installed";
    }
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    Save.Region("r.1.0.mcr", RegionOf({Chunk(32, 0)}));
    for (const char* Jobs : {"1", "2"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        std::string Ignored;
        // With -ff each process writes its own trace file, named after its id, into the save
        // folder. The traces of the round before are removed first, as they would otherwise be
        // counted again.
        ASSERT_EQ(TestSupport::RunCommand(
                      "cd " + TestSupport::Quote(Save.Dir().string()) +
                          // LeakSanitizer cannot run under a tracer.
                          " && rm -f trace.* && ASAN_OPTIONS=detect_leaks=0 strace -ff -qq -o "
                          "trace -e trace=openat,fsync,rename " +
                          TestSupport::Quote(REGION2PAK_PATH) + " -q -j " + Jobs,
                      Ignored),
                  0);
        // One trace per process, so that no call is split by another's.
        const std::regex Call(R"(^(openat|fsync|rename)\((.*)\) += (-?\d+))");
        int Renamed = 0, FolderSynced = 0;
        std::string Trace;
        for (const auto& Entry : fs::directory_iterator(Save.Dir()))
        {
            if (Entry.path().filename().string().rfind("trace.", 0) != 0)
            {
                continue;
            }
            std::string Process;
            ASSERT_TRUE(WorldKit::ReadWholeFile(Entry.path().string(), Process));
            Trace += Process;
            // Each trace is followed with its own state: the descriptor of the newest temporary,
            // the last one synced, and that of world/. The state begins anew for every file
            // because a descriptor number means something only within its process.
            std::string TemporaryFd, SyncedFd, FolderFd;
            bool bAwaitFolderSync = false;
            std::istringstream Lines(Process);
            std::string Line;
            while (std::getline(Lines, Line))
            {
                std::smatch Match;
                if (!std::regex_search(Line, Match, Call))
                {
                    continue;
                }
                const std::string Name = Match[1], Args = Match[2], Result = Match[3];
                if ((Name == "openat") && Contains(Args, "\"world/.region2pak-"))
                {
                    TemporaryFd = Result;
                    // A descriptor number is used again after a close. Without this line the sync
                    // of the first pack on descriptor 5 could pass for the sync of a second pack
                    // that was opened on 5 as well.
                    SyncedFd.clear();
                }
                else if ((Name == "openat") && Contains(Args, "\"world\", O_RDONLY"))
                {
                    FolderFd = Result;
                }
                else if ((Name == "fsync") && (Result == "0"))
                {
                    SyncedFd = Args;
                    // A sync of world/ counts only after a rename and only once for it, so one
                    // made too early does not stand for one that is missing.
                    if (bAwaitFolderSync && (Args == FolderFd))
                    {
                        bAwaitFolderSync = false;
                        FolderSynced++;
                    }
                }
                else if ((Name == "rename") && Contains(Args, "\"world/.region2pak-"))
                {
                    EXPECT_EQ(SyncedFd, TemporaryFd) << "renamed before its sync: " << Line;
                    bAwaitFolderSync = true;
                    Renamed++;
                }
            }
        }
        // There are two region files, so each round needs two renames and two syncs of the folder,
        // added up over all processes. The numbers also catch a pattern that matched nothing: the
        // checks inside the loop would then pass without having run.
        EXPECT_EQ(Renamed, 2) << Trace;
        EXPECT_EQ(FolderSynced, 2) << Trace;
    }
}

TEST(Packs, LongNamesAndTemporariesOfTheirOwn)
{
    // A pack name of 251 characters: its temporary is short, so it converts like any other.
    cSave Save;
    const std::string X(120, '1'), Z(124, '2');
    const std::string Region = "r." + X + "." + Z + ".mcr";
    const std::string Pack = "X" + X + "_Z" + Z + ".pak";
    // The length is 1 + 120 + 2 + 124 + 4 = 251. Common file systems allow 255 bytes for a name,
    // so a temporary made from the whole pack name plus a suffix of five characters would not fit.
    ASSERT_EQ(Pack.size(), 251u);
    Save.Region(Region, RegionOf({Chunk(0, 0)}));
    sRun Result = Save.Convert();
    EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
    ExpectPackHolds(Save.Pack(Pack), {Chunk(0, 0)});
    ExpectNoTemporaryPack(Save);
}

TEST(Packs, CreatedWithThePermissionsOfAPlainCreate)
{
    // Temporaries are made 0600; the pack gets 0666 less the umask, as any new file would.
    for (const char* Mask : {"002", "027"})
    {
        SCOPED_TRACE(std::string("umask ") + Mask);
        cSave Save;
        Save.Region(REGION, RegionOf({Chunk(0, 0)}));
        std::string Ignored;
        ASSERT_EQ(TestSupport::RunCommand("cd " + TestSupport::Quote(Save.Dir().string()) +
                                              " && umask " + Mask + " && " +
                                              TestSupport::Quote(REGION2PAK_PATH) + " -q",
                                          Ignored),
                  0);
        struct stat Info;
        ASSERT_EQ(stat(Save.PackPath().c_str(), &Info), 0);
        // The mask is read as octal, as the shell reads it: 002 gives 0664 and 027 gives 0640. It
        // is set in a shell so that the test runner's own umask, which governs the files of the
        // other tests, does not change.
        EXPECT_EQ(Info.st_mode & 0777, 0666 & ~strtoul(Mask, nullptr, 8));
    }
}

// ---------------------------------------------------------------------------
// Update: up to date means the pack was made from this very region file as it is now

timespec ModifiedAt(const fs::path& a_Path)
{
    // stat gives the time as seconds and nanoseconds, the form that utimensat takes. A time read
    // here can be set again exactly, with no conversion between clocks that might lose the last
    // digits.
    struct stat Info = {};
    EXPECT_EQ(stat(a_Path.c_str(), &Info), 0) << a_Path;
    return Info.st_mtim;
}

void SetModified(const fs::path& a_Path, timespec a_Time)
{
    const timespec Times[2] = {a_Time, a_Time};
    ASSERT_EQ(utimensat(AT_FDCWD, a_Path.c_str(), Times, 0), 0) << a_Path;
}

// a_Time moved by a_Nanoseconds.
timespec Moved(timespec a_Time, long long a_Nanoseconds)
{
    // Working on the total in nanoseconds lets the step cross a second without special cases. 10 s
    // and 0 ns moved by -1 gives 9999999999, which splits into 9 s and 999999999 ns. The split
    // needs a total that is not negative, so times before 1970 are out of its range.
    long long Total = a_Time.tv_sec * 1000000000LL + a_Time.tv_nsec + a_Nanoseconds;
    return timespec{static_cast<time_t>(Total / 1000000000LL),
                    static_cast<long>(Total % 1000000000LL)};
}

// The time is taken once, when the test program starts. Every pack in these tests is written
// later, so a region file set to it is older than its pack.
const timespec AN_HOUR_AGO = {time(nullptr) - 3600, 123456789};

// The last entry of the pack at a_Path made a_Bytes longer (or shorter) and the file with it,
// in place: the index still reads as a valid pack, and the record on the inode stays.
void ResizeLastBlockInPlace(const fs::path& a_Path, int a_Bytes)
{
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(a_Path.string(), Bytes));
    Pack::sPack Index;
    ASSERT_EQ(Pack::Parse(Bytes, Index), "");
    ASSERT_GT(Index.m_Count, 0u);
    const size_t SizeField = Pack::HEAD_BYTES + Pack::ENTRY_BYTES * (Index.m_Count - 1) + 8;
    const uint32_t Size = Index.m_Entries.back().m_CompressedSize + a_Bytes;
    std::string Field(4, '\0');
    Endian::WriteLittle32(reinterpret_cast<unsigned char*>(&Field[0]), Size);
    std::fstream File(a_Path, std::ios::in | std::ios::out | std::ios::binary);
    File.seekp(static_cast<std::streamoff>(SizeField));
    File.write(Field.data(), 4);
    File.close();
    fs::resize_file(a_Path, Bytes.size() + a_Bytes);
    Pack::sPack Changed;
    ASSERT_EQ(Pack::ReadIndex(a_Path.string(), Changed), "");
}

// The pack's record changed by a_Change, the pack itself as it was.
void ChangeRecord(const fs::path& a_Pack, const std::function<void(PackRecord::sRecord&)>& a_Change)
{
    char Value[1024];
    const ssize_t Length = getxattr(a_Pack.c_str(), PackRecord::ATTRIBUTE, Value, sizeof(Value));
    ASSERT_GT(Length, 0);
    PackRecord::sRecord Record;
    ASSERT_TRUE(PackRecord::Parse(std::string(Value, static_cast<size_t>(Length)), Record));
    a_Change(Record);
    const std::string Changed = PackRecord::Format(Record);
    ASSERT_EQ(setxattr(a_Pack.c_str(), PackRecord::ATTRIBUTE, Changed.data(), Changed.size(), 0),
              0);
}

TEST(Update, UpToDateOnlyForThisVeryRegionFile)
{
    const std::vector<sChunk> First = {Chunk(0, 0)};
    const std::vector<sChunk> Other = {Chunk(0, 0), Chunk(0, 1)};
    // Another file of First's size: only its content, and its name, tell them apart.
    const std::vector<sChunk> Twin = {WorldKit::MakeChunk(0, 0, SEED + 1)};
    ASSERT_EQ(RegionOf(Twin).size(), RegionOf(First).size());
    struct sCase
    {
        const char* m_Label;
        std::function<void(const cSave&)> m_Before; // before the first run
        std::vector<std::string> m_FirstRun;
        std::function<void(const cSave&)> m_After; // between the runs
        bool m_bUpToDate;
    };
    // The region file the first run converts, and its modification time then.
    auto Converted = [](const cSave& a_Save) { return ModifiedAt(a_Save.RegionPath(REGION)); };
    const sCase Cases[] = {
        {"Unchanged", {}, {}, [](const cSave&) {}, true},
        {"TheSameTimeSetAgain",
         {},
         {},
         [&](const cSave& a_Save) { SetModified(a_Save.RegionPath(REGION), Converted(a_Save)); },
         true},
        // Every time below is older than the pack's, which once passed for up to date.
        {"ANanosecondEarlier",
         {},
         {},
         [&](const cSave& a_Save)
         { SetModified(a_Save.RegionPath(REGION), Moved(Converted(a_Save), -1)); },
         false},
        {"ANanosecondLater",
         {},
         {},
         [&](const cSave& a_Save)
         { SetModified(a_Save.RegionPath(REGION), Moved(Converted(a_Save), 1)); },
         false},
        {"ThePacksOwnTime",
         {},
         {},
         [&](const cSave& a_Save)
         {
             // The pack is first dated apart from the region file: both can be written within
             // one tick of the clock, and then the region file would not change at all.
             SetModified(a_Save.PackPath(), Moved(Converted(a_Save), 3000000007LL));
             SetModified(a_Save.RegionPath(REGION), ModifiedAt(a_Save.PackPath()));
         },
         false},
        {"SameTimeOtherSize",
         {},
         {},
         [&](const cSave& a_Save)
         {
             const timespec Time = Converted(a_Save);
             a_Save.Region(REGION, RegionOf(Other));
             SetModified(a_Save.RegionPath(REGION), Time);
         },
         false},
        {"RestoredWithCpA",
         [&](const cSave& a_Save)
         {
             ASSERT_TRUE(
                 WorldKit::WriteWholeFile((a_Save.Dir() / "backup.mcr").string(), RegionOf(Other)));
             SetModified(a_Save.Dir() / "backup.mcr", AN_HOUR_AGO);
         },
         {},
         [](const cSave& a_Save)
         {
             std::string Ignored;
             ASSERT_EQ(TestSupport::RunCommand(
                           "cp -a " + TestSupport::Quote((a_Save.Dir() / "backup.mcr").string()) +
                               " " + TestSupport::Quote(a_Save.RegionPath(REGION).string()),
                           Ignored),
                       0);
         },
         false},
        {"ConvertedByNameFromABackup",
         [&](const cSave& a_Save)
         {
             a_Save.Region(REGION + ".bak", RegionOf(First));
             a_Save.Region(REGION, RegionOf(Other));
             SetModified(a_Save.RegionPath(REGION), AN_HOUR_AGO);
         },
         {REGION + ".bak"},
         [](const cSave&) {},
         false},
        // A file system that keeps whole seconds only: the same nanoseconds, another second.
        {"ASecondEarlier",
         {},
         {},
         [&](const cSave& a_Save)
         { SetModified(a_Save.RegionPath(REGION), Moved(Converted(a_Save), -1000000000LL)); },
         false},
        {"ASecondLater",
         {},
         {},
         [&](const cSave& a_Save)
         { SetModified(a_Save.RegionPath(REGION), Moved(Converted(a_Save), 1000000000LL)); },
         false},
        // The pack was made from r.0.0.mcr.bak; r.0.0.mcr has its size and time, not its
        // chunks (a file renamed into its place, say).
        {"AnotherNameOfTheSameSizeAndTime",
         [&](const cSave& a_Save)
         {
             a_Save.Region(REGION + ".bak", RegionOf(First));
             a_Save.Region(REGION, RegionOf(Twin));
             SetModified(a_Save.RegionPath(REGION + ".bak"), AN_HOUR_AGO);
             SetModified(a_Save.RegionPath(REGION), AN_HOUR_AGO);
         },
         {REGION + ".bak"},
         [](const cSave&) {},
         false},
        // The pack changed after its record was kept, its index still that of a valid pack.
        {"PackCutShort",
         {},
         {},
         [](const cSave& a_Save) { ResizeLastBlockInPlace(a_Save.PackPath(), -1); },
         false},
        {"PackGrown",
         {},
         {},
         [](const cSave& a_Save) { ResizeLastBlockInPlace(a_Save.PackPath(), 1); },
         false},
        {"EntryCountOtherThanTheRecords",
         {},
         {},
         [](const cSave& a_Save)
         {
             ChangeRecord(a_Save.PackPath(),
                          [](PackRecord::sRecord& a_Record) { a_Record.m_Entered++; });
         },
         false},
        // A record of another file whose name is as long as this one's.
        {"AnotherNameOfTheSameLength",
         {},
         {},
         [](const cSave& a_Save)
         {
             ChangeRecord(a_Save.PackPath(),
                          [](PackRecord::sRecord& a_Record) { a_Record.m_RegionName = "r.9.9.mcr"; });
         },
         false},
        // An entry changed in place: the size and the counts still agree, the index does not read.
        {"PackIndexNoLongerReads",
         {},
         {},
         [](const cSave& a_Save)
         {
             std::fstream File(a_Save.PackPath(), std::ios::in | std::ios::out | std::ios::binary);
             File.seekp(static_cast<std::streamoff>(Pack::HEAD_BYTES + 12)); // uncompressed size
             File.write("\x01\x00\x00\x00", 4);
             File.close();
             Pack::sPack Index;
             ASSERT_NE(Pack::ReadIndex(a_Save.PackPath().string(), Index), "");
             ASSERT_EQ(Index.m_Count, 1u);
         },
         false},
        // A pack written where no record could be kept, or before records were kept.
        {"NoRecord",
         {},
         {},
         [](const cSave& a_Save)
         { ASSERT_EQ(removexattr(a_Save.PackPath().c_str(), PackRecord::ATTRIBUTE), 0); },
         false},
    };
    for (const sCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cSave Save;
        Save.Region(REGION, RegionOf(First));
        if (Case.m_Before)
        {
            Case.m_Before(Save);
        }
        ASSERT_EQ(Save.Convert(Case.m_FirstRun).m_Status, 0);
        Case.m_After(Save);
        EXPECT_EQ(PackRecord::IsUpToDate(Save.RegionPath(REGION), Save.PackPath()),
                  Case.m_bUpToDate);

        sRun Again = Save.Convert({"-u", REGION});
        EXPECT_EQ(Again.m_Status, 0) << Again.m_Err;
        if (Case.m_bUpToDate)
        {
            EXPECT_EQ(WithoutTimes(Again.m_Out), TOTAL_LINE);
            EXPECT_TRUE(Contains(Again.m_Err, "0 region files converted, 0 failed, 1 up to date"))
                << Again.m_Err;
            continue;
        }
        EXPECT_EQ(WithoutTimes(Again.m_Out), Converting() + TIME_LINE + TOTAL_LINE);
        std::string Now;
        ASSERT_TRUE(WorldKit::ReadWholeFile(Save.RegionPath(REGION).string(), Now));
        ExpectPackHolds(Save.Pack(), (Now == RegionOf(First))  ? First
                                     : (Now == RegionOf(Twin)) ? Twin
                                                               : Other);
        // What was converted again is up to date from then on.
        EXPECT_TRUE(PackRecord::IsUpToDate(Save.RegionPath(REGION), Save.PackPath()));
        ExpectNoTemporaryPack(Save);
    }
}

TEST(Update, ARegionReplacedWhileItIsConvertedIsNotUpToDate)
{
    const std::vector<sChunk> Before = {Chunk(0, 0)};
    const std::vector<sChunk> After = {Chunk(0, 0), Chunk(0, 1)};
    cSave Save;
    Save.Region(REGION, RegionOf(Before));
    TestSupport::cLease Lease(Save.RegionPath(REGION).string());
    if (!Lease.Held())
    {
        GTEST_SKIP() << "no file leases in " << Save.Dir();
    }
    const fs::path Opened = fs::canonical(Save.RegionPath(REGION));
    // A run on several cores, as by default: its worker converts the file.
    cProgram Program(Save.Dir(), {"-j", "2"});
    ASSERT_TRUE(Lease.WaitUntilAnOpenWaits());
    // The worker holds the file it checked; its open waits on the lease.
    ASSERT_GT(ChildHolding(Program.Pid(), Opened), 0);
    // mv of a file older than any pack over the region file under conversion.
    ASSERT_TRUE(WorldKit::WriteWholeFile((Save.Dir() / "new.mcr").string(), RegionOf(After)));
    SetModified(Save.Dir() / "new.mcr", AN_HOUR_AGO);
    fs::rename(Save.Dir() / "new.mcr", Save.RegionPath(REGION));
    Lease.Release();
    sRun First = Program.Wait();
    ASSERT_EQ(First.m_Status, 0) << First.m_Err;
    ExpectPackHolds(Save.Pack(), Before);

    EXPECT_FALSE(PackRecord::IsUpToDate(Save.RegionPath(REGION), Save.PackPath()));
    sRun Again = Save.Convert({"-u"});
    EXPECT_EQ(Again.m_Status, 0) << Again.m_Err;
    EXPECT_EQ(WithoutTimes(Again.m_Out), Converting() + TIME_LINE + TOTAL_LINE);
    ExpectPackHolds(Save.Pack(), After);
}

TEST(Update, ChunksLeftOutAreNeverUpToDateAndTheSummaryCoversEveryFile)
{
    // The totals of the two files are 2 + 1 tile entities, 3 + 0 entities and biomes in one chunk.
    // The same line has to appear in every run below, also when the first file, or both, are up to
    // date and not read again.
    const sChunk Rich = WorldKit::WithContents(Chunk(0, 0), 2, 3, true);
    const sChunk Plain = WorldKit::WithContents(Chunk(32, 0), 1, 0, false);
    sChunk Short = Chunk(33, 0);
    Short.m_Blocks.resize(100); // lacks full block arrays: left out
    cSave Save;
    Save.Region(REGION, RegionOf({Rich}));
    Save.Region("r.1.0.mcr", RegionOf({Plain, Short}));
    sRun First = Save.Convert();
    ASSERT_EQ(First.m_Status, 3) << First.m_Err;
    const std::string LeftInRegion =
        "region2pak: left in region/ only: 3 tile entities, 3 entities, biomes in 1 chunk\n";
    EXPECT_TRUE(Contains(First.m_Err, LeftInRegion)) << First.m_Err;
    EXPECT_FALSE(PackRecord::IsUpToDate(Save.RegionPath("r.1.0.mcr"), Save.PackPath("X1_Z0.pak")));
    // The first file is passed over, yet its chunk is counted: 1 from it and 1 from the second
    // file make the 2 chunks entered. The second file has a chunk left out in every run, so it is
    // converted again each time and the status stays 3.
    for (const char* Jobs : {"1", "2"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        sRun Again = Save.Convert({"-u", "-j", Jobs});
        EXPECT_EQ(Again.m_Status, 3) << Again.m_Err;
        EXPECT_TRUE(Contains(WithoutTimes(Again.m_Out),
                             Converting("r.1.0.mcr", "X1_Z0.pak") + "ERROR 2b01"))
            << Again.m_Out;
        EXPECT_FALSE(Contains(Again.m_Out, Converting()));
        EXPECT_TRUE(Contains(Again.m_Err, "region2pak: 1 region file converted, 0 failed, 1 up to "
                                          "date; 2 chunks entered, 1 left out\n"))
            << Again.m_Err;
        EXPECT_TRUE(Contains(Again.m_Err, LeftInRegion)) << Again.m_Err;
        EXPECT_TRUE(Contains(Again.m_Err, "1 chunk left out (messages on standard output); "
                                          "exit status 3\n"))
            << Again.m_Err;
    }
    // With every file up to date the summary still counts the whole world.
    Save.Region("r.1.0.mcr", RegionOf({Plain}));
    // This run converts the file that has just been made whole. Only the next one finds every file
    // up to date, and its counts must then come from what the packs recorded.
    ASSERT_EQ(Save.Convert({"-u"}).m_Status, 0);
    sRun Resumed = Save.Convert({"-u"});
    EXPECT_EQ(Resumed.m_Status, 0) << Resumed.m_Err;
    EXPECT_EQ(WithoutTimes(Resumed.m_Out), TOTAL_LINE);
    EXPECT_TRUE(Contains(Resumed.m_Err, "region2pak: 0 region files converted, 0 failed, 2 up to "
                                        "date; 2 chunks entered, 0 left out\n"))
        << Resumed.m_Err;
    EXPECT_TRUE(Contains(Resumed.m_Err, LeftInRegion)) << Resumed.m_Err;
}

// A pack of a_Bytes bytes in all, mostly a hole: head and entries whose blocks add up to
// exactly that size, and nothing written after them.
void WriteSparsePack(const fs::path& a_Path, uint64_t a_Bytes, uint16_t a_Count)
{
    // The head takes 4 bytes and each entry 16. For 4 GiB and 65535 entries that is 1048564 bytes
    // of index, which leaves 4293918732 for the blocks.
    const uint64_t Data = a_Bytes - Pack::IndexBytes(a_Count);
    std::string Index(Pack::IndexBytes(a_Count), '\0');
    Index[0] = Index[1] = 1;
    Index[2] = static_cast<char>(a_Count & 0xff);
    Index[3] = static_cast<char>(a_Count >> 8);
    for (uint16_t Entry = 0; Entry < a_Count; ++Entry)
    {
        // The remainder goes to the first entries, one byte each, so that the sizes add up
        // exactly. 4293918732 / 65535 is 65520 with 65532 left over: 65532 entries get 65521 bytes
        // and the last three get 65520.
        const uint32_t Size =
            static_cast<uint32_t>(Data / a_Count + ((Entry < Data % a_Count) ? 1 : 0));
        // The fields are x, z, the compressed size and the size when inflated, each written with
        // its lowest byte first. Using the entry's number as x gives every entry coordinates of
        // its own.
        const uint32_t Fields[4] = {Entry, 0, Size, Pack::BLOCK_BYTES};
        for (int Field = 0; Field < 4; ++Field)
        {
            for (int Byte = 0; Byte < 4; ++Byte)
            {
                Index[4 + 16 * Entry + 4 * Field + Byte] =
                    static_cast<char>(Fields[Field] >> (8 * Byte));
            }
        }
    }
    ASSERT_TRUE(WorldKit::WriteWholeFile(a_Path.string(), Index));
    // Growing the file adds a hole that reads as zeros, so it has its full size but takes little
    // room on disk where the file system supports holes.
    fs::resize_file(a_Path, a_Bytes);
}

#ifdef __SANITIZE_ADDRESS__
// A program built with AddressSanitizer reserves a vast range of addresses when it starts, so it
// could not run at all under the address space limit set further below. The compiler defines this
// macro for such builds.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

// Bytes this process has read so far.
uint64_t BytesRead()
{
    std::string Io;
    EXPECT_TRUE(WorldKit::ReadWholeFile("/proc/self/io", Io));
    // rchar counts the bytes handed over by read calls, whether they came from the disk or from
    // the page cache. Reads of a file that is already cached are therefore seen too. The 7 is the
    // length of "rchar: ".
    size_t At = Io.find("rchar: ");
    return (At == std::string::npos) ? 0 : std::stoull(Io.substr(At + 7));
}

// A region of a_Chunks in the slots given, written in the order given.
std::string RegionWith(const std::vector<std::pair<int, sChunk>>& a_Slotted)
{
    WorldKit::cRegionWriter Writer;
    for (const auto& Slotted : a_Slotted)
    {
        Writer.AddChunk(Slotted.first, Slotted.second);
    }
    return Writer.Bytes();
}

// The counts of -u's summary: chunks taken from the earlier packs, and compressed.
bool ReuseCounts(const std::string& a_Err, long& a_Reused, long& a_Compressed)
{
    std::smatch Match;
    static const std::regex Line(
        "converted, ([0-9]+) unchanged since the earlier packs \\(their blocks taken over\\), "
        "([0-9]+) compressed\n");
    if (!std::regex_search(a_Err, Match, Line))
    {
        return false;
    }
    a_Reused = std::stol(Match[1]);
    a_Compressed = std::stol(Match[2]);
    return true;
}

bool KeepsRecords(const cSave& a_Save)
{
    char Value[1024];
    return getxattr(a_Save.PackPath().c_str(), PackRecord::ATTRIBUTE, Value, sizeof(Value)) > 0;
}

// Flips a byte in the middle of the pack's second stream, in place, the record kept; with
// a_bRecordToo the record's CRC is made to agree.
void DamageSecondBlock(const cSave& a_Save, bool a_bRecordToo)
{
    std::string Bytes = a_Save.Pack();
    Pack::sPack Index;
    ASSERT_EQ(Pack::Parse(Bytes, Index), "");
    ASSERT_GE(Index.m_Entries.size(), 2u);
    const Pack::sEntry& Second = Index.m_Entries[1];
    Bytes[Second.m_FileOffset + Second.m_CompressedSize / 2] ^= 0x20;
    {
        std::fstream File(a_Save.PackPath(), std::ios::in | std::ios::out | std::ios::binary);
        File.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
        ASSERT_TRUE(File.good());
    }
    if (a_bRecordToo)
    {
        const uint32_t Crc = static_cast<uint32_t>(crc32(
            0L, reinterpret_cast<const Bytef*>(Bytes.data()), static_cast<uInt>(Bytes.size())));
        ChangeRecord(a_Save.PackPath(),
                     [Crc](PackRecord::sRecord& a_Record) { a_Record.m_PackCrc = Crc; });
    }
}

// Random chunks of a region changed (blocks, one light nibble, a new chunk, one gone, the
// file's order shuffled): -u gives the pack, output and status of a full conversion, and
// compresses only the chunks whose arrays changed.
TEST(Update, ChangedChunksGiveThePackOfAFullConversion)
{
    std::mt19937 Random(20260101);
    for (int Round = 0; Round < 6; ++Round)
    {
        for (const char* Jobs : {"1", "4"})
        {
            SCOPED_TRACE("round " + std::to_string(Round) + ", -j " + Jobs);
            std::vector<std::pair<int, sChunk>> Slotted;
            std::vector<int> Slots(Region::CHUNK_SLOTS);
            std::iota(Slots.begin(), Slots.end(), 0);
            std::shuffle(Slots.begin(), Slots.end(), Random);
            for (int Index = 0; Index < 48; ++Index)
            {
                const int Slot = Slots[Index];
                Slotted.emplace_back(Slot, WorldKit::MakeChunk(Slot % 32, Slot / 32, SEED + Round));
            }
            cSave Save;
            Save.Region(REGION, RegionWith(Slotted));
            ASSERT_EQ(Save.Convert({"-q", "-j", Jobs}).m_Status, 0);
            if (!KeepsRecords(Save))
            {
                GTEST_SKIP() << "no extended attributes in " << Save.Dir();
            }
            // One chunk gone, one new in a free slot, and the file in another order.
            Slotted.pop_back();
            long Changed = 0;
            for (auto& Entry : Slotted)
            {
                switch (Random() % 6)
                {
                case 0:
                    WorldKit::PlayOn(Entry.second, Random());
                    Changed++;
                    break;
                case 1:
                    // One nibble of the last array, nothing else.
                    Entry.second.m_SkyLight[Random() % Entry.second.m_SkyLight.size()] ^= 0x10;
                    Changed++;
                    break;
                default:
                    break;
                }
            }
            const int NewSlot = Slots[100];
            Slotted.emplace_back(NewSlot, WorldKit::MakeChunk(NewSlot % 32, NewSlot / 32, 7));
            Changed++;
            std::shuffle(Slotted.begin(), Slotted.end(), Random);
            Save.Region(REGION, RegionWith(Slotted));
            sRun Updated = Save.Convert({"-u", "-j", Jobs});

            cSave Full;
            Full.Region(REGION, RegionWith(Slotted));
            sRun Converted = Full.Convert({"-j", Jobs});
            EXPECT_EQ(Updated.m_Status, Converted.m_Status);
            EXPECT_EQ(WithoutTimes(Updated.m_Out), WithoutTimes(Converted.m_Out));
            EXPECT_TRUE(Save.Pack() == Full.Pack()) << "the packs differ";
            long Reused = -1, Compressed = -1;
            ASSERT_TRUE(ReuseCounts(Updated.m_Err, Reused, Compressed)) << Updated.m_Err;
            EXPECT_EQ(Compressed, Changed);
            EXPECT_EQ(Reused, static_cast<long>(Slotted.size()) - Changed);
        }
    }
}

// One chunk of three changed in one place: a byte at either end of any of the four arrays has
// it compressed again; a change outside them alone (the document's other tags, its end) has
// its earlier block taken over. Either way the pack and output are a full conversion's.
TEST(Update, EveryByteOfTheFourArraysDecidesAndNothingElseDoes)
{
    using tChange = std::function<void(sChunk&)>;
    const auto Flip = [](std::string sChunk::*a_Array, bool a_bLast) -> tChange
    {
        return [a_Array, a_bLast](sChunk& a_Chunk)
        {
            std::string& Bytes = a_Chunk.*a_Array;
            Bytes[a_bLast ? Bytes.size() - 1 : 0] ^= 0x01;
        };
    };
    const struct
    {
        const char* m_Label;
        tChange m_Change;
        bool m_bReused;
    } Cases[] = {
        {"BlocksFirstByte", Flip(&sChunk::m_Blocks, false), false},
        {"BlocksLastByte", Flip(&sChunk::m_Blocks, true), false},
        {"DataFirstByte", Flip(&sChunk::m_Data, false), false},
        {"DataLastByte", Flip(&sChunk::m_Data, true), false},
        {"BlockLightFirstByte", Flip(&sChunk::m_BlockLight, false), false},
        {"BlockLightLastByte", Flip(&sChunk::m_BlockLight, true), false},
        {"SkyLightFirstByte", Flip(&sChunk::m_SkyLight, false), false},
        // The block's very last byte.
        {"SkyLightLastByte", Flip(&sChunk::m_SkyLight, true), false},
        {"HeightMapOnly", Flip(&sChunk::m_HeightMap, false), true},
        {"AnotherUpdateTime", [](sChunk& a_Chunk) { a_Chunk.m_LastUpdate += 20; }, true},
        {"AnEntityMore", [](sChunk& a_Chunk) { a_Chunk.m_Entities += 1; }, true},
        // A byte array after the four, up to the document's end.
        {"PaddingAtTheEnd", [](sChunk& a_Chunk) { a_Chunk.m_PaddingBytes = 33; }, true},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        std::vector<std::pair<int, sChunk>> Slotted;
        for (int Slot = 0; Slot < 3; ++Slot)
        {
            Slotted.emplace_back(Slot, WorldKit::MakeChunk(Slot, 0, SEED));
        }
        cSave Save;
        Save.Region(REGION, RegionWith(Slotted));
        ASSERT_EQ(Save.Convert({"-q"}).m_Status, 0);
        if (!KeepsRecords(Save))
        {
            GTEST_SKIP() << "no extended attributes in " << Save.Dir();
        }
        Case.m_Change(Slotted[1].second);
        Save.Region(REGION, RegionWith(Slotted));
        sRun Updated = Save.Convert({"-u"});

        cSave Full;
        Full.Region(REGION, RegionWith(Slotted));
        sRun Converted = Full.Convert({});
        EXPECT_EQ(Updated.m_Status, Converted.m_Status);
        EXPECT_EQ(WithoutTimes(Updated.m_Out), WithoutTimes(Converted.m_Out));
        EXPECT_TRUE(Save.Pack() == Full.Pack()) << "the packs differ";
        long Reused = -1, Compressed = -1;
        ASSERT_TRUE(ReuseCounts(Updated.m_Err, Reused, Compressed)) << Updated.m_Err;
        EXPECT_EQ(Reused, Case.m_bReused ? 3 : 2);
        EXPECT_EQ(Compressed, 3 - Reused);
    }
}

// Blocks are taken only from a pack made the same way and left as it was made: another level,
// a block changed after the pack was written, a pack without the record's coding: every chunk
// is compressed, and the pack is that of a full conversion.
TEST(Update, BlocksAreTakenOnlyFromAPackMadeTheSameWay)
{
    const std::string Region = WorldKit::MakeRegion(0, 0, 24, SEED).m_Bytes;
    const std::string Played =
        WorldKit::MakeRegion(0, 0, 24, SEED, WorldKit::eTerrain::Natural, 6).m_Bytes;
    cSave Full;
    Full.Region(REGION, Played);
    ASSERT_EQ(Full.Convert({"-q"}).m_Status, 0);
    const struct
    {
        const char* m_Label;
        std::vector<std::string> m_Earlier; // how the earlier pack was made
        std::function<void(const cSave&)> m_After;
        long m_Reused;
    } Cases[] = {
        {"TheSameWay", {}, [](const cSave&) {}, 18},
        {"AnotherLevel", {"--level", "6"}, [](const cSave&) {}, 0},
        // The pack changed after it was written: its bytes are not the record's.
        {"ABlockChangedSince",
         {},
         [](const cSave& a_Save) { DamageSecondBlock(a_Save, false); },
         0},
        // Even with a record that agrees, a block that does not inflate to the chunk's arrays
        // is compressed again: of the 18 unchanged chunks the second is one.
        {"ABlockChangedAndItsRecordToo",
         {},
         [](const cSave& a_Save) { DamageSecondBlock(a_Save, true); },
         17},
        {"ARecordWithoutItsCoding",
         {},
         [](const cSave& a_Save)
         {
             ChangeRecord(a_Save.PackPath(),
                          [](PackRecord::sRecord& a_Record) { a_Record.m_Coding.clear(); });
         },
         0},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cSave Save;
        Save.Region(REGION, Region);
        std::vector<std::string> Args = Case.m_Earlier;
        Args.push_back("-q");
        ASSERT_EQ(Save.Convert(Args).m_Status, 0);
        if (!KeepsRecords(Save))
        {
            GTEST_SKIP() << "no extended attributes in " << Save.Dir();
        }
        Case.m_After(Save);
        Save.Region(REGION, Played);
        sRun Updated = Save.Convert({"-u"});
        EXPECT_EQ(Updated.m_Status, 0) << Updated.m_Err;
        EXPECT_TRUE(Save.Pack() == Full.Pack()) << "the packs differ";
        long Reused = -1, Compressed = -1;
        ASSERT_TRUE(ReuseCounts(Updated.m_Err, Reused, Compressed)) << Updated.m_Err;
        EXPECT_EQ(Reused, Case.m_Reused);
        EXPECT_EQ(Reused + Compressed, 24);
    }
}

TEST(Update, A4GiBPackIsCheckedFromItsHeadAndEntriesAlone)
{
    // 4 GiB is 2 to the power of 32, one more than 32 bits can hold, and 65535 is the largest
    // count that fits the two bytes of the pack's head. Both limits are tested with one file.
    const uint64_t Size = uint64_t(4) << 30;
    const uint16_t Count = 65535;
    for (bool bRecord : {false, true})
    {
        SCOPED_TRACE(bRecord ? "with a record that matches" : "without a record");
        cSave Save;
        Save.Region(REGION, RegionOf({Chunk(0, 0)}));
        WriteSparsePack(Save.PackPath(), Size, Count);
        if (bRecord)
        {
            struct stat Region = {};
            ASSERT_EQ(stat(Save.RegionPath(REGION).c_str(), &Region), 0);
            // The record is taken from the region file as it is, and the pack's size and number of
            // chunks are then set to those of the made-up pack. No conversion wrote this pack, so
            // the test attaches the attribute itself.
            PackRecord::sRecord Record = PackRecord::Of(REGION, Region);
            Record.m_PackBytes = Size;
            Record.m_Entered = Count;
            const std::string Value = PackRecord::Format(Record);
            ASSERT_EQ(setxattr(Save.PackPath().c_str(), PackRecord::ATTRIBUTE, Value.data(),
                               Value.size(), 0),
                      0);
        }
        // Every entry is looked at, a megabyte of them, and not one byte of the blocks.
        const uint64_t Before = BytesRead();
        Pack::sPack Index;
        EXPECT_EQ(Pack::ReadIndex(Save.PackPath().string(), Index), "");
        EXPECT_EQ(Index.m_Count, Count);
        EXPECT_EQ(PackRecord::IsUpToDate(Save.RegionPath(REGION), Save.PackPath()), bRecord);
        // The index is about 1 MiB and may be read by both calls above, about 2 MiB in all. The
        // bound of 4 MiB leaves room for that and for small reads, and is a thousandth of the
        // file.
        EXPECT_LT(BytesRead() - Before, uint64_t(4) << 20);

        // The program's peak counts the pages it shares with this one when forked, and a
        // sanitized build's shadow memory dwarfs any bound: there the read bound above holds.
        sRun Update = RunProgram(Save.Dir(), {"-u"},
                                 []
                                 {
                                     // A reader of the whole file fails here instead of taking
                                     // 4 GiB of the machine's memory.
                                     rlimit Limit = {1UL << 30, 1UL << 30};
                                     if (!SANITIZED)
                                     {
                                         setrlimit(RLIMIT_AS, &Limit);
                                     }
                                 });
        EXPECT_EQ(Update.m_Status, 0) << Update.m_Err;
        if (!SANITIZED)
        {
            // The peak is in KiB, so the bound is 256 MiB: well above what the index needs and far
            // below the size of the pack.
            EXPECT_LT(Update.m_PeakKiB, 256 * 1024);
        }
        if (bRecord)
        {
            EXPECT_TRUE(Contains(Update.m_Err, "1 up to date")) << Update.m_Err;
            // The size is checked without reading the file, since Pack() would take all of its 4
            // GiB into memory. In the other round the sparse pack has been replaced by a small
            // one, which can be read.
            EXPECT_EQ(fs::file_size(Save.PackPath()), Size);
        }
        else
        {
            ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
        }
    }
}

TEST(Update, AnIndexReadAloneJudgesAPackAsAWholeRead)
{
    cSave Save;
    // The lengths are given because these texts hold zero bytes. Without them the text would end
    // at the first zero, and the head, count and entries would come out too short.
    const std::string Head = std::string("\x01\x01", 2);
    std::string OneEntry = Head + std::string("\x01\x00", 2) + std::string(8, '\0');
    // The entry names a compressed block of 5 bytes that inflates to 0x00014000, or 81920. Five
    // letters after it make the pack exact, four cut the block short, and six leave a byte over.
    OneEntry += std::string("\x05\x00\x00\x00", 4) + std::string("\x00\x40\x01\x00", 4);
    const std::vector<std::string> Cases = {
        "",
        std::string("\x01\x01\x00", 3),
        Head + std::string(2, '\0'),                            // no chunks: well formed
        std::string("\x01\x02\x00\x00", 4),                     // wrong head
        Head + std::string("\x02\x00", 2) + OneEntry.substr(4), // ends inside the entries
        OneEntry + "abcde",                                     // exact
        OneEntry + "abcd",                                      // a block cut short
        OneEntry + "abcdef",                                    // bytes beyond the blocks
    };
    for (const std::string& Bytes : Cases)
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(Save.PackPath().string(), Bytes));
        Pack::sPack Whole, Index;
        // The whole read sets the standard. Even for malformed packs the index read must give the
        // very same text, and as many entries, so that a caller may use either one.
        const std::string Expected = Pack::Parse(Bytes, Whole);
        EXPECT_EQ(Pack::ReadIndex(Save.PackPath().string(), Index), Expected) << Bytes.size();
        EXPECT_EQ(Index.m_Count, Whole.m_Count);
        EXPECT_EQ(Index.m_Entries.size(), Whole.m_Entries.size());
    }
    Pack::sPack Index;
    EXPECT_EQ(Pack::ReadIndex(Save.PackPath("missing.pak").string(), Index),
              "No such file or directory");
    EXPECT_EQ(Pack::ReadIndex((Save.Dir() / "world").string(), Index), Support::NOT_REGULAR);
}

TEST(Update, ARecordReadsBackOnlyAsWritten)
{
    PackRecord::sRecord Record;
    Record.m_RegionSize = 532480;
    Record.m_ModifiedSeconds = 1700000000;
    Record.m_ModifiedNanoseconds = 5;
    Record.m_PackBytes = 341326;
    Record.m_Entered = 64;
    Record.m_LeftInRegion.m_TileEntities = 10;
    Record.m_LeftInRegion.m_Entities = 87;
    Record.m_LeftInRegion.m_BiomeChunks = 1;
    // Names may hold any byte but NUL, the record's own words among them.
    for (const std::string Name : {"r.0.0.mcr", " r.0 .0.mcr ", "r.0.0.mcr\nname=x", "r.-1.2.mcr~"})
    {
        Record.m_RegionName = Name;
        const std::string Text = PackRecord::Format(Record);
        PackRecord::sRecord Back;
        ASSERT_TRUE(PackRecord::Parse(Text, Back)) << Text;
        EXPECT_EQ(Back.m_RegionName, Name);
        EXPECT_EQ(PackRecord::Format(Back), Text);
    }
    Record.m_RegionName = REGION;
    const std::string Text = PackRecord::Format(Record);
    EXPECT_EQ(Text, "1 size=532480 mtime=1700000000.000000005 pack=341326 entered=64 leftout=0 "
                    "tileentities=10 entities=87 biomechunks=1 name=r.0.0.mcr");
    const std::vector<std::string> Refused = {
        "",
        "2" + Text.substr(1),                                                    // another version
        "1 size=0532480" + Text.substr(Text.find(" mtime")),                     // another spelling
        Text.substr(0, Text.find(" pack")) + Text.substr(Text.find(" entered")), // a field gone
        "1 size=532480 mtime=1700000000.5 " + Text.substr(Text.find("pack")),    // a short fraction
        // Spellings sscanf takes that are as long as the one written.
        "1 size=532480 mtime=1700000000.+00000005" + Text.substr(Text.find(" pack")),
        Text.substr(0, Text.find(" name")) + " rest=4096:ABCDEF01" + Text.substr(Text.find(" name")),
        Text + std::string(1, '\0') + "x", // a name no file can have
    };
    for (const std::string& Bad : Refused)
    {
        PackRecord::sRecord Back;
        EXPECT_FALSE(PackRecord::Parse(Bad, Back)) << Bad;
    }
}

TEST(Update, ARecordIsTrustedForARegularRegionFileOnly)
{
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    ASSERT_EQ(Save.Convert().m_Status, 0);
    // What stands at the region file's name now, with a record made to match it in every number.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> Cases = {
        {"a folder", [](const fs::path& a_Path) { fs::create_directory(a_Path); }},
        {"a fifo", [](const fs::path& a_Path) { ASSERT_EQ(mkfifo(a_Path.c_str(), 0600), 0); }},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.first);
        fs::remove_all(Save.RegionPath(REGION));
        Case.second(Save.RegionPath(REGION));
        struct stat Region = {};
        ASSERT_EQ(stat(Save.RegionPath(REGION).c_str(), &Region), 0);
        const PackRecord::sRecord Matching = PackRecord::Of(REGION, Region);
        ChangeRecord(Save.PackPath(),
                     [&](PackRecord::sRecord& a_Record)
                     {
                         a_Record.m_RegionSize = Matching.m_RegionSize;
                         a_Record.m_ModifiedSeconds = Matching.m_ModifiedSeconds;
                         a_Record.m_ModifiedNanoseconds = Matching.m_ModifiedNanoseconds;
                     });
        EXPECT_FALSE(PackRecord::IsUpToDate(Save.RegionPath(REGION), Save.PackPath()));
    }
}

// NAME_MAX bytes of name, with the numbers of a large world, still read back.
TEST(Update, ARegionFileOfTheLongestNameIsUpToDate)
{
    const std::string Long = REGION + "." + std::string(NAME_MAX - REGION.size() - 1, 'x');
    cSave Save;
    Save.Region(Long, RegionOf({Chunk(0, 0)}));
    ASSERT_EQ(Save.Convert({Long}).m_Status, 0);
    EXPECT_TRUE(PackRecord::IsUpToDate(Save.RegionPath(Long), Save.PackPath()));
    sRun Again = Save.Convert({"-u", Long});
    EXPECT_EQ(Again.m_Status, 0) << Again.m_Err;
    EXPECT_TRUE(Contains(Again.m_Err, "0 region files converted, 0 failed, 1 up to date"))
        << Again.m_Err;
}

TEST(Update, WhereNoRecordCanBeKeptTheRunSaysSoOnceAndUpdateConvertsAgain)
{
    const std::vector<std::string> Regions = {REGION, "r.1.0.mcr", "r.2.0.mcr"};
    for (const char* Jobs : {"1", "2"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        cSave Save;
        for (size_t Index = 0; Index < Regions.size(); ++Index)
        {
            Save.Region(Regions[Index], RegionOf({Chunk(32 * static_cast<int32_t>(Index), 0)}));
        }
        // A file system without extended attributes: every attempt fails with ENOTSUP.
        std::string Err;
        // The redirections work from left to right: standard error goes to the captured output
        // first, and only then is standard output thrown away. In the other order both would be
        // lost. Status 0 is expected, because a pack without a record is still a good pack.
        EXPECT_EQ(TestSupport::RunCommand("cd " + TestSupport::Quote(Save.Dir().string()) + " && " +
                                              TestSupport::WithFaults("setxattr#1+=ENOTSUP") +
                                              TestSupport::Quote(REGION2PAK_PATH) + " -j " + Jobs +
                                              " 2>&1 >/dev/null",
                                          Err),
                  0)
            << Err;
        const std::string Warning = "region2pak: warning: 3 packs kept no record of their region "
                                    "file (Operation not supported): -u converts them again\n";
        ASSERT_TRUE(Contains(Err, Warning)) << Err;
        // The first and the last place of the phrase are the same only if it occurs once. Three
        // packs lack a record, but one line has to speak for all of them.
        EXPECT_EQ(Err.find("kept no record"), Err.rfind("kept no record")) << Err;
        for (size_t Index = 0; Index < Regions.size(); ++Index)
        {
            const std::string Pack = "X" + std::to_string(Index) + "_Z0.pak";
            ExpectPackHolds(Save.Pack(Pack), {Chunk(32 * static_cast<int32_t>(Index), 0)});
            EXPECT_FALSE(
                PackRecord::IsUpToDate(Save.RegionPath(Regions[Index]), Save.PackPath(Pack)));
        }
        ExpectNoTemporaryPack(Save);

        sRun Again = Save.Convert({"-u", "-j", Jobs});
        EXPECT_EQ(Again.m_Status, 0) << Again.m_Err;
        EXPECT_TRUE(Contains(Again.m_Err, "3 region files converted, 0 failed; 3 chunks entered"))
            << Again.m_Err;
        EXPECT_FALSE(Contains(Again.m_Err, "kept no record")) << Again.m_Err;
        // The run before had no fault in its way and stored the records, so this one finds all
        // three packs up to date.
        EXPECT_TRUE(Contains(Save.Convert({"-u"}).m_Err, "3 up to date"));
    }
}

// ---------------------------------------------------------------------------
// Failures of our own, made through the fault shim: the file fails, and the summary says what
// stands at the pack's name only as it is

// region2pak run through the shell in a_Dir, a_Prefix before it (limits, the fault shim), both
// streams captured in files (so that the program writes into no pipe).
sRun RunShell(const fs::path& a_Dir, const std::string& a_Prefix, const std::string& a_Args)
{
    TestSupport::cTempDir Capture("region2pak-capture");
    sRun Run;
    std::string Ignored;
    // a_Prefix stands right before the program, after the change of folder, so it can be a command
    // that ends in ";" or variables for this one program. An end by a signal comes back as the
    // shell reports it, and m_PeakKiB stays 0, as nothing measures it here.
    Run.m_Status = TestSupport::RunCommand(
        "cd " + TestSupport::Quote(a_Dir.string()) + " && " + a_Prefix +
            TestSupport::Quote(REGION2PAK_PATH) + " " + a_Args + " >" +
            TestSupport::Quote(Capture.Path("out")) + " 2>" +
            TestSupport::Quote(Capture.Path("err")),
        Ignored);
    WorldKit::ReadWholeFile(Capture.Path("out"), Run.m_Out);
    WorldKit::ReadWholeFile(Capture.Path("err"), Run.m_Err);
    return Run;
}

std::vector<sChunk> EightChunks()
{
    std::vector<sChunk> Chunks;
    for (int32_t Z = 0; Z < 8; ++Z)
    {
        Chunks.push_back(Chunk(0, Z));
    }
    return Chunks;
}

// The rename is the dividing line between these two endings. A failure before it leaves the
// earlier pack untouched; one after it finds the new pack at the name already, and calling that
// one earlier would be wrong.
const std::string KEPT = "; kept the earlier X0_Z0.pak\n";
const std::string NEW_IN_PLACE = "; the new X0_Z0.pak is in place but not known to be on disk\n";
// The summary of a run whose one file failed, a_Lost chunks with it.
std::string LostInAFailedFile(int a_Lost)
{
    return "region2pak: 0 region files converted, 1 failed; 0 chunks entered, 0 left out, " +
           std::to_string(a_Lost) + " in failed files\n";
}

TEST(OwnFailures, EachFailsTheFileKeepsTheEarlierPackAndCountsEveryChunk)
{
    const std::vector<sChunk> Chunks = EightChunks();
    const std::string Written = "ERROR wr31 WRITING TO FILE world/X0_Z0.pak";
    const struct
    {
        const char* m_Label;
        const char* m_Rules;
        std::string m_Out; // what the converter prints after "Now Converting"
        std::string m_Why;
        std::string m_Left;
        int m_Lost = 8; // chunks counted in the failed file
    } Cases[] = {
        {"CompressOfTheThirdChunk", "compress2#3", "Error compressing data (-4)",
         "the chunk at slot 2, offset ", KEPT},
        {"Write", "write:world/=ENOSPC", Written,
         "ERROR wr31: the pack could not be written: No space left on device", KEPT},
        {"Fsync", "fsync:world/", Written,
         "ERROR wr31: the pack could not be written: Input/output error", KEPT},
        {"Rename", "rename:world/", Written,
         "ERROR wr31: the pack could not be written: Input/output error", KEPT},
        // The first read holds the tables: no chunk of the file is known.
        {"ReadOfTheTables", "read:r.0.0.mcr=EIO",
         "ERROR rd31 READING FROM FILE region/r.0.0.mcr: Input/output error",
         "cannot read region/r.0.0.mcr: Input/output error", KEPT, 0},
        {"ReadOfAChunk", "read:r.0.0.mcr#2=EIO",
         "ERROR rd31 READING FROM FILE region/r.0.0.mcr: Input/output error",
         "cannot read region/r.0.0.mcr: Input/output error", KEPT},
        // The rename is done: the new pack stands in place of the earlier one.
        {"FolderSync", "dirsync:world", Written,
         "ERROR wr31: world/ could not be synced after the rename: Input/output error",
         NEW_IN_PLACE},
    };
    for (const auto& Case : Cases)
    {
        for (const char* Jobs : {"1", "2"})
        {
            SCOPED_TRACE(std::string(Case.m_Label) + " -j " + Jobs);
            cSave Save;
            Save.Region(REGION, RegionOf({Chunk(9, 9)}));
            ASSERT_EQ(Save.Convert().m_Status, 0);
            const std::string Earlier = Save.Pack();
            // Large enough that a chunk is read after the tables' first read.
            Save.Region(REGION, RegionOf(Chunks) + std::string(65536, '\0'));
            sRun Result = RunShell(Save.Dir(), TestSupport::WithFaults(Case.m_Rules),
                                   std::string("-j ") + Jobs);
            EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
            EXPECT_EQ(WithoutTimes(Result.m_Out), Converting() + Case.m_Out + TIME_LINE + TOTAL_LINE);
            // On threads, which chunk's compression is the third call is theirs to say.
            const std::string Why = (std::string(Jobs) == "1")
                                        ? Case.m_Why
                                        : Case.m_Why.substr(0, Case.m_Why.find("slot "));
            EXPECT_TRUE(Contains(Result.m_Err, "region2pak: failed: r.0.0.mcr: " + Why))
                << Result.m_Err;
            EXPECT_TRUE(Contains(Result.m_Err, Case.m_Left)) << Result.m_Err;
            EXPECT_TRUE(Contains(Result.m_Err, LostInAFailedFile(Case.m_Lost))) << Result.m_Err;
            // An I/O error is no damage: nothing points at --salvage.
            EXPECT_FALSE(Contains(Result.m_Err + Result.m_Out, "salvage"));
            if (Case.m_Left == KEPT)
            {
                EXPECT_TRUE(Save.Pack() == Earlier) << "the earlier pack changed";
            }
            else
            {
                ExpectPackHolds(Save.Pack(), Chunks);
            }
            ExpectNoTemporaryPack(Save);
        }
    }
}

// A chunk of one file that cannot be compressed, with that file's chunks on several threads
// (or in-process): that file fails and keeps its earlier pack, the others convert as ever, and
// standard output is the same for any number of jobs.
TEST(OwnFailures, ACompressFailureInOneFileFailsThatFileOnly)
{
    const std::string Names[] = {REGION, "r.1.0.mcr", "r.2.0.mcr"};
    auto Regions = [&Names](uint64_t a_Seed)
    {
        std::vector<std::string> Bytes;
        for (int X = 0; X < 3; ++X)
        {
            Bytes.push_back(WorldKit::MakeRegion(X, 0, 40, a_Seed).m_Bytes);
        }
        return Bytes;
    };
    const std::vector<std::string> Earlier = Regions(SEED);
    const std::vector<std::string> Now = Regions(SEED + 1);
    // The packs of the regions as they are now, from a run without faults.
    cSave Clean;
    for (size_t Index = 0; Index < 3; ++Index)
    {
        Clean.Region(Names[Index], Now[Index]);
    }
    ASSERT_EQ(Clean.Convert({"-q", "-j", "1"}).m_Status, 0);
    std::string FirstOut;
    for (const char* Jobs : {"1", "4"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        cSave Save;
        for (size_t Index = 0; Index < 3; ++Index)
        {
            Save.Region(Names[Index], Earlier[Index]);
        }
        ASSERT_EQ(Save.Convert({"-q"}).m_Status, 0);
        const std::string EarlierPack = Save.Pack("X1_Z0.pak");
        for (size_t Index = 0; Index < 3; ++Index)
        {
            Save.Region(Names[Index], Now[Index]);
        }
        sRun Result = RunShell(Save.Dir(), TestSupport::WithFaults("compress2:r.1.0.mcr#7"),
                               std::string("-j ") + Jobs);
        EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Err, "region2pak: failed: r.1.0.mcr: the chunk at slot "))
            << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Err, "could not be compressed (zlib -4); kept the earlier "
                                           "X1_Z0.pak\n"))
            << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Err, "2 region files converted, 1 failed")) << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Out, "Error compressing data (-4)")) << Result.m_Out;
        EXPECT_TRUE(Save.Pack("X1_Z0.pak") == EarlierPack) << "the earlier pack changed";
        EXPECT_TRUE(Save.Pack() == Clean.Pack());
        EXPECT_TRUE(Save.Pack("X2_Z0.pak") == Clean.Pack("X2_Z0.pak"));
        ExpectNoTemporaryPack(Save);
        if (FirstOut.empty())
        {
            FirstOut = WithoutTimes(Result.m_Out);
        }
        EXPECT_EQ(WithoutTimes(Result.m_Out), FirstOut);
    }
}

// Only the earlier regular file, unchanged, is "kept"; whatever else stands at the name gets
// words of its own and stays as it is.
TEST(OwnFailures, WhatIsNotTheEarlierPackIsNotCalledKept)
{
    // The pack of the same region file made before: the new one is of its very size.
    auto SameSizeEarlier = std::make_shared<struct stat>();
    const struct
    {
        const char* m_Label;
        std::function<void(const cSave&)> m_Setup;
        const char* m_Rules;
        std::vector<const char*> m_Jobs;
        std::string m_Why;
        std::string m_Left;
        std::function<bool(const fs::path&)> m_After; // holds for the pack name afterwards
    } Cases[] = {
        {"Folder", [](const cSave& a_Save) { fs::create_directory(a_Save.PackPath()); }, "",
         {"1", "2"}, "ERROR wr31: the pack could not be written: Is a directory",
         "; world/X0_Z0.pak is a folder, left as it was\n",
         [](const fs::path& a_Path) { return fs::is_directory(fs::symlink_status(a_Path)); }},
        {"DanglingSymlink",
         [](const cSave& a_Save) { fs::create_symlink("gone.pak", a_Save.PackPath()); },
         "read:r.0.0.mcr#2", {"1", "2"}, "cannot read region/r.0.0.mcr: Input/output error",
         "; world/X0_Z0.pak is a dangling symlink, left as it was\n",
         [](const fs::path& a_Path) { return fs::is_symlink(a_Path) && !fs::exists(a_Path); }},
        // The worker renamed its pack in place, then ended without its result: the pack in
        // place is the new one, not the earlier.
        {"WorkerEndedAfterItsRename",
         [](const cSave& a_Save)
         { WorldKit::WriteWholeFile(a_Save.PackPath().string(), "earlier pack"); },
         "write:pipe:", {"2"}, "the worker converting it ended with status 1 and no result",
         NEW_IN_PLACE,
         [](const fs::path& a_Path)
         { return fs::is_regular_file(fs::symlink_status(a_Path)) && (fs::file_size(a_Path) > 12); }},
        // Of the same size, the earlier pack and the new one differ only as files.
        {"WorkerEndedAfterItsRenameOverAPackOfItsSize",
         [SameSizeEarlier](const cSave& a_Save)
         {
             ASSERT_EQ(a_Save.Convert({"-q"}).m_Status, 0);
             ASSERT_EQ(lstat(a_Save.PackPath().c_str(), SameSizeEarlier.get()), 0);
         },
         "write:pipe:", {"2"}, "the worker converting it ended with status 1 and no result",
         NEW_IN_PLACE,
         [SameSizeEarlier](const fs::path& a_Path)
         {
             struct stat Now;
             return (lstat(a_Path.c_str(), &Now) == 0) && S_ISREG(Now.st_mode) &&
                    (Now.st_size == SameSizeEarlier->st_size) &&
                    (Now.st_ino != SameSizeEarlier->st_ino);
         }},
    };
    for (const auto& Case : Cases)
    {
        for (const char* Jobs : Case.m_Jobs)
        {
            SCOPED_TRACE(std::string(Case.m_Label) + " -j " + Jobs);
            cSave Save;
            Save.Region(REGION, RegionOf(EightChunks()) + std::string(65536, '\0'));
            Case.m_Setup(Save);
            sRun Result = RunShell(Save.Dir(), *Case.m_Rules ? TestSupport::WithFaults(Case.m_Rules) : "",
                                   std::string("-j ") + Jobs);
            EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
            EXPECT_TRUE(Contains(Result.m_Err,
                                 "region2pak: failed: r.0.0.mcr: " + Case.m_Why + Case.m_Left))
                << Result.m_Err;
            EXPECT_FALSE(Contains(Result.m_Err, "kept the earlier")) << Result.m_Err;
            EXPECT_TRUE(Contains(Result.m_Err, LostInAFailedFile(8))) << Result.m_Err;
            EXPECT_TRUE(Case.m_After(Save.PackPath()));
            ExpectNoTemporaryPack(Save);
        }
    }
}

// A file-size limit makes a write fail with EFBIG: the file fails and the run goes on to its
// summary, in-process as in workers.
TEST(OwnFailures, AFileSizeLimitFailsTheFileNotTheRun)
{
    std::vector<sChunk> Chunks;
    for (int32_t Z = 0; Z < 16; ++Z)
    {
        Chunks.push_back(Chunk(0, Z));
    }
    for (const char* Jobs : {"1", "0"})
    {
        SCOPED_TRACE(std::string("-j ") + Jobs);
        cSave Save;
        Save.Region(REGION, RegionOf(Chunks));
        // Shells count this limit in units of 512 or 1024 bytes, so it is 4 or 8 KiB, and sixteen
        // chunks exceed either. Unlike the earlier tests with a limit, this one does not ignore
        // SIGXFSZ for the program, which must itself keep the signal from ending the run.
        sRun Result = RunShell(Save.Dir(), "ulimit -f 8; ", std::string("-j ") + Jobs);
        EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Err, "region2pak: failed: r.0.0.mcr: ERROR wr31: the pack "
                                           "could not be written: File too large\n"))
            << Result.m_Err;
        EXPECT_TRUE(Contains(Result.m_Err, "region2pak: 0 region files converted, 1 failed; 0 "
                                           "chunks entered, 0 left out, 16 in failed files\n"))
            << Result.m_Err;
        EXPECT_EQ(Save.Pack(), "");
        ExpectNoTemporaryPack(Save);
    }
}

// A file with a chunk left out beside a failed file: the failure decides the status, and each
// file's chunks are counted where they belong, whatever the order and the jobs.
TEST(OwnFailures, ALeftOutChunkBesideAFailedFile)
{
    WorldKit::cRegionWriter LeftOut;
    LeftOut.AddChunk(0, Chunk(0, 0));
    // The record's length and type can be read, but its contents do not inflate. That costs one
    // chunk and the file goes on, whereas the cut record of the other file ends its conversion.
    LeftOut.AddRecord(1, WorldKit::ChunkRecord("not a zlib stream"));
    WorldKit::cRegionWriter Failing;
    Failing.AddChunk(0, Chunk(32, 0));
    const uint32_t Cut = Failing.AddChunk(1, Chunk(33, 0));
    const std::vector<std::vector<std::string>> Orders = {{"r.0.0.mcr", "r.1.0.mcr"},
                                                          {"r.1.0.mcr", "r.0.0.mcr"}};
    for (const auto& Order : Orders)
    {
        for (const char* Jobs : {"1", "2"})
        {
            SCOPED_TRACE(Order[0] + " first, -j " + Jobs);
            cSave Save;
            Save.Region("r.0.0.mcr", LeftOut.Bytes());
            Save.Region("r.1.0.mcr", Failing.Bytes().substr(0, Cut * 4096 + 100));
            sRun Result = RunShell(Save.Dir(), "", std::string("-j ") + Jobs + " " + Order[0] +
                                                       " " + Order[1]);
            EXPECT_EQ(Result.m_Status, 1) << Result.m_Err;
            // The output has to begin with the file named first, also when a second worker has
            // finished the other one sooner.
            EXPECT_EQ(Result.m_Out.find("Now Converting " + Order[0]), 0u) << Result.m_Out;
            EXPECT_TRUE(Contains(Result.m_Err, "region2pak: failed: r.1.0.mcr: ERROR rf22"))
                << Result.m_Err;
            // The 1 entered and the 1 left out both belong to r.0.0.mcr. The first chunk of
            // r.1.0.mcr was read without trouble but counts among the 2 in failed files, since its
            // pack does not hold it.
            EXPECT_TRUE(Contains(Result.m_Err, "region2pak: 1 region file converted, 1 failed; 1 "
                                               "chunk entered, 1 left out, 2 in failed files\n"))
                << Result.m_Err;
            EXPECT_FALSE(Contains(Result.m_Err, "exit status 3")) << Result.m_Err;
            ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
            EXPECT_EQ(Save.Pack("X1_Z0.pak"), "");
            ExpectNoTemporaryPack(Save);
        }
    }
}

// ---------------------------------------------------------------------------
// The writer: modes kept, and only our own dead temporaries cleaned up

TEST(Packs, AReplacedPackKeepsItsModeAndOwner)
{
    const bool bRoot = (geteuid() == 0);
    // None of these modes is the 0644 that a new file gets under the common umask of 022. A pack
    // that was simply created anew would therefore show the wrong mode.
    for (mode_t Mode : {0600, 0640, 0604})
    {
        SCOPED_TRACE(Mode);
        cSave Save;
        Save.Region(REGION, RegionOf({Chunk(0, 0)}));
        ASSERT_TRUE(WorldKit::WriteWholeFile(Save.PackPath().string(), "earlier"));
        ASSERT_EQ(chmod(Save.PackPath().c_str(), Mode), 0);
        // Root may give the pack any owner; the replacement keeps it.
        if (bRoot)
        {
            ASSERT_EQ(chown(Save.PackPath().c_str(), 4321, 4322), 0);
        }
        ASSERT_EQ(Save.Convert({"-q"}).m_Status, 0);
        struct stat Info;
        ASSERT_EQ(stat(Save.PackPath().c_str(), &Info), 0);
        // The wider mask takes in the set-id and sticky bits as well, so the replacement may not
        // gain any of them.
        EXPECT_EQ(Info.st_mode & 07777, Mode);
        if (bRoot)
        {
            EXPECT_EQ(Info.st_uid, 4321u);
            EXPECT_EQ(Info.st_gid, 4322u);
        }
        ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
    }
}

TEST(Packs, OnlyTemporariesOfDeadProcessesOnThisHostAreRemovedAtStart)
{
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    // One id belongs to a process that has ended and the other to this test, which is running for
    // certain. Together with the host name they make up the names below: a file may go only when
    // the host is this one and the process is dead.
    const std::string Dead = std::to_string(TestSupport::EndedProcess());
    const std::string Alive = std::to_string(getpid());
    const std::string Host = TestSupport::ThisHost();
    const struct
    {
        std::string m_Name;
        bool m_bRemoved;
    } Cases[] = {
        {".region2pak-" + Host + "-" + Dead + "-a1B2c3", true},
        {".region2pak-" + Host + "-" + Alive + "-a1B2c3", false},
        {".region2pak-other-host-" + Dead + "-a1B2c3", false},
        {".region2pak-" + Dead + "-a1B2c3", false}, // no host: not of this naming
        {".pakmap-" + Host + "-" + Dead + "-a1B2c3", false}, // another program's
        {".region2pak-" + Host + "-" + Dead + "-a1B2c3.keep", false},
    };
    for (const auto& Case : Cases)
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(Save.PackPath(Case.m_Name).string(), ""));
    }
    // A symlink and a folder under a dead process's name are not temporaries of ours: the
    // symlink, and the user's file it points to, stay; so does the folder.
    const std::string UsersFile = (Save.Dir() / "users-file").string();
    ASSERT_TRUE(WorldKit::WriteWholeFile(UsersFile, "the user's"));
    // The link and the folder have complete names with a suffix of six characters, just like the
    // temporary that is removed. Only their type sets them apart, so a clean-up that went by the
    // name alone would fail here.
    const fs::path Link = Save.PackPath(".region2pak-" + Host + "-" + Dead + "-Link01");
    const fs::path Folder = Save.PackPath(".region2pak-" + Host + "-" + Dead + "-Fold01");
    fs::create_symlink(UsersFile, Link);
    fs::create_directory(Folder);
    ASSERT_EQ(Save.Convert({"-q"}).m_Status, 0);
    for (const auto& Case : Cases)
    {
        EXPECT_EQ(fs::exists(Save.PackPath(Case.m_Name)), !Case.m_bRemoved) << Case.m_Name;
    }
    // is_symlink looks at the link itself. The content of the file it points to is read below as
    // well, because a clean-up that followed the link would harm that file while leaving the link
    // in place.
    EXPECT_TRUE(fs::is_symlink(Link));
    EXPECT_TRUE(fs::is_directory(Folder));
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(UsersFile, Bytes));
    EXPECT_EQ(Bytes, "the user's");
}

// A user's files named one character off a temporary's ".region2pak-<host>-<pid>-XXXXXX", in
// each part of the name, for a dead process on this host: none is ours, none is removed.
TEST(Packs, NamesAlmostThoseOfTemporariesAreLeftAlone)
{
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    const std::string Dead = std::to_string(TestSupport::EndedProcess());
    const std::string Host = TestSupport::ThisHost();
    const std::string Ours = ".region2pak-" + Host + "-" + Dead + "-a1B2c3";
    const std::vector<std::string> Names = {
        Ours.substr(1),                                        // the leading dot
        "_" + Ours.substr(1),
        ".region2pa-" + Host + "-" + Dead + "-a1B2c3",         // the program's name
        ".region2pakk-" + Host + "-" + Dead + "-a1B2c3",
        ".Region2pak-" + Host + "-" + Dead + "-a1B2c3",
        ".region2pak_" + Host + "-" + Dead + "-a1B2c3",        // a separator
        ".region2pak-" + Host + "x-" + Dead + "-a1B2c3",       // the host's name
        ".region2pak-" + Host.substr(0, Host.size() - 1) + "-" + Dead + "-a1B2c3",
        ".region2pak-" + Host + "_" + Dead + "-a1B2c3",
        ".region2pak-" + Host + "-" + Dead + "x-a1B2c3",       // a pid that is not a number
        ".region2pak-" + Host + "-x" + Dead + "-a1B2c3",
        ".region2pak-" + Host + "-+" + Dead + "-a1B2c3",
        ".region2pak-" + Host + "--" + Dead + "-a1B2c3",
        ".region2pak-" + Host + "-0" + Dead + "-a1B2c3",       // no pid is written so
        ".region2pak-" + Host + "-" + Dead + "_a1B2c3",
        ".region2pak-" + Host + "-" + Dead + "-a1B2c",         // the random part
        ".region2pak-" + Host + "-" + Dead + "-a1B2c3d",
        ".region2pak-" + Host + "-" + Dead + "-a1B2c.",        // a byte mkostemp never picks
        ".region2pak-" + Host + "-" + Dead + "-a1 2c3",
    };
    for (const std::string& Name : Names)
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(Save.PackPath(Name).string(), "the user's"));
    }
    ASSERT_TRUE(WorldKit::WriteWholeFile(Save.PackPath(Ours).string(), ""));
    ASSERT_EQ(Save.Convert({"-q"}).m_Status, 0);
    EXPECT_FALSE(fs::exists(Save.PackPath(Ours))) << "the dead process's temporary is removed";
    for (const std::string& Name : Names)
    {
        std::string Bytes;
        EXPECT_TRUE(WorldKit::ReadWholeFile(Save.PackPath(Name).string(), Bytes)) << Name;
        EXPECT_EQ(Bytes, "the user's") << Name;
    }
}

// Whether a process started now as NOBODY can run region2pak in a_Dir and write in its world/.
bool NobodyCanRunIn(const fs::path& a_Dir)
{
    const pid_t Child = fork();
    if (Child == 0)
    {
        TestSupport::BecomeNobody();
        _exit(((access(REGION2PAK_PATH, X_OK) == 0) &&
               (access((a_Dir / "world").c_str(), W_OK | X_OK) == 0))
                  ? 0
                  : 1);
    }
    int Status = 0;
    return (Child > 0) && (waitpid(Child, &Status, 0) == Child) && WIFEXITED(Status) &&
           (WEXITSTATUS(Status) == 0);
}

// A temporary of a live process that is not ours to signal (kill gives EPERM) is kept: the
// process is alive, only another user's.
TEST(Packs, ATemporaryOfAnotherUsersLiveProcessIsKept)
{
    cSave Save;
    Save.Region(REGION, RegionOf({Chunk(0, 0)}));
    // Run as root, the run drops to NOBODY and this root process is the other user's; run as
    // anyone else, the first process is root's.
    const bool bRoot = (geteuid() == 0);
    const pid_t Other = bRoot ? getpid() : 1;
    std::function<void()> InChild;
    if (bRoot)
    {
        ASSERT_TRUE(TestSupport::GiveToNobody(Save.Dir()));
        if (!NobodyCanRunIn(Save.Dir()))
        {
            GTEST_SKIP() << "user " << TestSupport::NOBODY << " cannot reach " << REGION2PAK_PATH
                         << " or " << Save.Dir() << " (a folder only root may enter above it)";
        }
        InChild = [] { TestSupport::BecomeNobody(); };
    }
    else if ((kill(Other, 0) == 0) || (errno != EPERM))
    {
        GTEST_SKIP() << "process 1 is this user's to signal here";
    }
    const fs::path Temporary = Save.PackPath(".region2pak-" + TestSupport::ThisHost() + "-" +
                                             std::to_string(Other) + "-a1B2c3");
    ASSERT_TRUE(WorldKit::WriteWholeFile(Temporary.string(), "under way"));
    if (bRoot)
    {
        ASSERT_EQ(lchown(Temporary.c_str(), TestSupport::NOBODY, TestSupport::NOBODY), 0);
    }
    sRun Result = RunProgram(Save.Dir(), {"-q"}, InChild);
    ASSERT_EQ(Result.m_Status, 0) << Result.m_Err;
    ExpectPackHolds(Save.Pack(), {Chunk(0, 0)});
    EXPECT_TRUE(fs::exists(Temporary));
}

} // namespace
