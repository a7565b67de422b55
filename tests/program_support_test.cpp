// What every program shares: its numbers on the command line, how it opens and reads its
// input files, and its exit when standard output cannot be written.
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"
#include "worldkit/cWorldWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::Quote;

namespace
{

// ---------------------------------------------------------------------------
// The ranged number parser

TEST(ParseNumber, TakesDecimalNumbersWithinTheRangeOnly)
{
    struct
    {
        const char* m_Text;
        long long m_Min;
        long long m_Max;
        bool m_bTaken;
        long long m_Value;
    } const Cases[] = {
        // The last value taken beside the first refused, at both ends.
        {"4096", 0, 4096, true, 4096},
        {"4097", 0, 4096, false, 0},
        {"0", 0, 4096, true, 0},
        {"-1", 0, 4096, false, 0},
        {"1", 1, 256, true, 1},
        {"0", 1, 256, false, 0},
        {"256", 1, 256, true, 256},
        {"257", 1, 256, false, 0},
        // Signs.
        {"-5", -10, 10, true, -5},
        {"+7", -10, 10, true, 7},
        {"-0", 0, 1, true, 0},
        {"-", -10, 10, false, 0},
        {"+", -10, 10, false, 0},
        {"--5", -10, 10, false, 0},
        {"+-5", -10, 10, false, 0},
        // Nothing, garbage, and numbers with anything around them.
        {"", 0, 10, false, 0},
        {"x", 0, 10, false, 0},
        {"5x", 0, 10, false, 0},
        {"x5", 0, 10, false, 0},
        {" 5", 0, 10, false, 0},
        {"5 ", 0, 10, false, 0},
        {"5\n", 0, 10, false, 0},
        {"0x5", 0, 10, false, 0},
        {"5.0", 0, 10, false, 0},
        {"1e3", 0, 10000, false, 0},
        // Leading zeros are decimal, not octal.
        {"010", 0, 100, true, 10},
        // The ends of 64 bits, and one past them.
        {"9223372036854775807", 0, LLONG_MAX, true, LLONG_MAX},
        {"9223372036854775808", 0, LLONG_MAX, false, 0},
        {"-9223372036854775808", LLONG_MIN, 0, true, LLONG_MIN},
        {"-9223372036854775809", LLONG_MIN, 0, false, 0},
        {"99999999999999999999999", 0, LLONG_MAX, false, 0},
    };
    for (const auto& Case : Cases)
    {
        long long Value = 12345;
        EXPECT_EQ(Support::ParseNumber(Case.m_Text, Case.m_Min, Case.m_Max, Value), Case.m_bTaken)
            << "'" << Case.m_Text << "' in " << Case.m_Min << " to " << Case.m_Max;
        EXPECT_EQ(Value, Case.m_bTaken ? Case.m_Value : 12345) << "'" << Case.m_Text << "'";
    }
    long long Value = 0;
    EXPECT_FALSE(Support::ParseNumber(nullptr, 0, 10, Value));
}

TEST(ParseNumber, ANarrowerIntegerTakesOnlyWhatItHolds)
{
    int Jobs = 0;
    EXPECT_TRUE(Support::ParseNumber("256", 1, 256, Jobs));
    EXPECT_EQ(Jobs, 256);
    uint8_t Small = 7;
    EXPECT_TRUE(Support::ParseNumber("255", 0, 1000, Small));
    EXPECT_EQ(Small, 255);
    EXPECT_FALSE(Support::ParseNumber("256", 0, 1000, Small));
    EXPECT_EQ(Small, 255);
}

// ---------------------------------------------------------------------------
// Input files

class InputFile : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_FALSE(m_Temp.Dir().empty()); }

    TestSupport::cDeadline m_Deadline{20};

    TestSupport::cTempDir m_Temp{"input-file"};
};

TEST_F(InputFile, OnlyARegularFileIsOpened)
{
    const struct
    {
        const char* m_Kind;
        std::function<bool(const std::string&)> m_Make;
    } Cases[] = {
        {"folder", [](const std::string& a_Path) { return fs::create_directory(a_Path); }},
        {"FIFO without a writer",
         [](const std::string& a_Path) { return mkfifo(a_Path.c_str(), 0600) == 0; }},
        {"symlink to a FIFO",
         [this](const std::string& a_Path)
         {
             fs::create_symlink(m_Temp.Path("FIFO without a writer"), a_Path);
             return true;
         }},
        {"device",
         [](const std::string& a_Path)
         {
             fs::create_symlink("/dev/null", a_Path);
             return true;
         }},
        {"socket", TestSupport::MakeSocketFile},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Kind);
        const std::string Path = m_Temp.Path(Case.m_Kind);
        ASSERT_TRUE(Case.m_Make(Path));
        Support::cInputFile File;
        EXPECT_FALSE(File.Open(Path));
        EXPECT_FALSE(File);
        EXPECT_EQ(File.Error(), Support::NOT_REGULAR);
        EXPECT_EQ(File.Stream(), nullptr);
        std::string Bytes = "old";
        EXPECT_EQ(Support::ReadWholeFile(Path, 100, Bytes), Support::NOT_REGULAR);
        EXPECT_EQ(Bytes, "");
    }
    Support::cInputFile Missing;
    EXPECT_FALSE(Missing.Open(m_Temp.Path("missing")));
    EXPECT_EQ(Missing.Error(), "No such file or directory");
}

TEST_F(InputFile, ARegularFileIsReadAsUsual)
{
    const std::string Path = m_Temp.Write("file", "0123456789");
    Support::cInputFile File;
    ASSERT_TRUE(File.Open(Path)) << File.Error();
    EXPECT_EQ(File.Size(), 10u);
    // Reads wait again as they always do, and no child process inherits the file.
    EXPECT_EQ(fcntl(File.Descriptor(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(File.Descriptor(), F_GETFD) & FD_CLOEXEC, 0);
    std::vector<unsigned char> Part;
    ASSERT_TRUE(File.ReadAt(3, 4, Part));
    EXPECT_EQ(std::string(Part.begin(), Part.end()), "3456");
    EXPECT_FALSE(File.ReadAt(8, 3, Part));
    char Start[3] = {};
    ASSERT_NE(File.Stream(), nullptr);
    ASSERT_EQ(fread(Start, 1, 2, File.Stream()), 2u);
    EXPECT_STREQ(Start, "01");
}

TEST_F(InputFile, AWholeFileIsReadWithinItsBound)
{
    const std::string Path = m_Temp.Write("ten", "0123456789");
    std::string Bytes;
    EXPECT_EQ(Support::ReadWholeFile(Path, 10, Bytes), "");
    EXPECT_EQ(Bytes, "0123456789");
    EXPECT_EQ(Support::ReadWholeFile(Path, 9, Bytes), "larger than 9 bytes");
    EXPECT_EQ(Bytes, "");
    EXPECT_EQ(Support::ReadWholeFile(m_Temp.Write("empty", ""), 0, Bytes), "");
    // Files in /proc say they are empty; the bound holds however much they give.
    ASSERT_EQ(Support::ReadWholeFile("/proc/self/stat", 1 << 20, Bytes), "");
    EXPECT_NE(Bytes.find(std::to_string(getpid()) + " ("), std::string::npos) << Bytes;
    EXPECT_EQ(Support::ReadWholeFile("/proc/self/stat", 4, Bytes), "larger than 4 bytes");
    EXPECT_EQ(Bytes, "");
}

TEST_F(InputFile, AFileUnderALeaseIsReadOnceTheHolderLetsGo)
{
    // What a file server's oplock looks like here: the open must wait for the holder, not fail.
    const std::string Path = m_Temp.Write("leased", "held bytes");
    TestSupport::cLease Lease(Path);
    if (!Lease.Held())
    {
        GTEST_SKIP() << "no file leases in " << m_Temp.Dir();
    }
    pid_t Reader = fork();
    if (Reader == 0)
    {
        std::string Bytes;
        _exit((Support::ReadWholeFile(Path, 100, Bytes).empty() && (Bytes == "held bytes")) ? 0
                                                                                            : 1);
    }
    ASSERT_GT(Reader, 0);
    ASSERT_TRUE(Lease.WaitUntilAnOpenWaits());
    int Status = 0;
    EXPECT_EQ(waitpid(Reader, &Status, WNOHANG), 0) << "the open did not wait";
    Lease.Release();
    ASSERT_EQ(waitpid(Reader, &Status, 0), Reader);
    EXPECT_TRUE(WIFEXITED(Status) && (WEXITSTATUS(Status) == 0)) << Status;
}

// ---------------------------------------------------------------------------
// Every program: output that cannot be written

// Skip leaves zeros: a hole in a file the writer replaces (in the middle and at the end), the
// bytes themselves in a direct output such as a pipe.
TEST(WholeFileWriter, SkippedBytesAreZerosAndAHoleWhereTheyCanBe)
{
    TestSupport::cTempDir Dir;
    const uint64_t Gap = uint64_t(8) << 20;
    const std::string Expected = "head" + std::string(Gap, '\0') + "tail" + std::string(Gap, '\0');
    cWholeFileWriter File(Dir.Path("sparse"));
    ASSERT_TRUE(File.Write("head", 4) && File.Skip(Gap) && File.Write("tail", 4) &&
                File.Skip(Gap) && File.Commit());
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(Dir.Path("sparse"), Bytes));
    EXPECT_TRUE(Bytes == Expected);
    struct stat Info;
    ASSERT_EQ(stat(Dir.Path("sparse").c_str(), &Info), 0);
    EXPECT_LT(off_t(Info.st_blocks) * 512, off_t(Gap)) << "the skipped bytes were written";

    // One of this process's descriptors is written into as it stands.
    const int Descriptor = open(Dir.Path("direct").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(Descriptor, 0);
    const uint64_t Small = 70000; // more than one buffer of zeros
    {
        cWholeFileWriter Direct = cWholeFileWriter::ForOutput("/dev/fd/" + std::to_string(Descriptor));
        ASSERT_TRUE(Direct.Write("a", 1) && Direct.Skip(Small) && Direct.Write("b", 1) &&
                    Direct.Commit());
    }
    close(Descriptor);
    ASSERT_TRUE(WorldKit::ReadWholeFile(Dir.Path("direct"), Bytes));
    EXPECT_TRUE(Bytes == "a" + std::string(Small, '\0') + "b") << Bytes.size();
}

// The name of the one temporary a writer has made in a_Folder so far, "" when there is none.
std::string OnlyTemporaryIn(const std::string& a_Folder)
{
    std::vector<std::string> Names;
    for (const fs::directory_entry& Entry : fs::directory_iterator(a_Folder))
    {
        Names.push_back(Entry.path().filename().string());
    }
    return (Names.size() == 1) ? Names[0] : std::string();
}

// What every temporary of this program on this host starts with, read off a real one.
std::string HostPrefixOfTemporaries(const TestSupport::cTempDir& a_Dir)
{
    fs::create_directory(a_Dir.Path("probe"));
    cWholeFileWriter Probe(a_Dir.Path("probe/file"));
    const std::string Name = OnlyTemporaryIn(a_Dir.Path("probe"));
    const std::string Own = "-" + std::to_string(getpid()) + "-";
    const size_t At = Name.rfind(Own);
    return (At == std::string::npos) ? std::string() : Name.substr(0, At + 1);
}

// The temporaries of a process are told by its number as it stands in the name: a one-digit
// process's are its own, and a number longer than a pid holds belongs to no process (it must not
// wrap round onto a small one).
TEST(WholeFileWriter, LeftOversAreToldByTheWholeNumberOfTheirProcess)
{
    TestSupport::cTempDir Dir;
    const std::string Prefix = HostPrefixOfTemporaries(Dir);
    ASSERT_FALSE(Prefix.empty());
    fs::create_directory(Dir.Path("out"));
    const std::string OfOne = Prefix + "1-abcDEF";
    const std::string Wrapping = Prefix + "4294967297-abcDEF"; // 2^32 + 1
    Dir.Write("out/" + OfOne, "x");
    Dir.Write("out/" + Wrapping, "x");
    cWholeFileWriter::RemoveLeftBy(1, Dir.Path("out"));
    EXPECT_FALSE(fs::exists(Dir.Path("out/" + OfOne)));
    EXPECT_TRUE(fs::exists(Dir.Path("out/" + Wrapping)));
}

// A user's output is followed through its symlinks as the kernel would: a relative one from its
// own folder, and a chain as long as the kernel allows but no longer.
TEST(WholeFileWriter, AnOutputFollowsItsSymlinksFromWhereEachStands)
{
    TestSupport::cTempDir Dir;
    fs::create_directories(Dir.Path("sub"));
    fs::create_symlink("real.out", Dir.Path("sub/link"));
    {
        cWholeFileWriter File = cWholeFileWriter::ForOutput(Dir.Path("sub/link"));
        ASSERT_EQ(File.Target(), Dir.Path("sub/real.out"));
        ASSERT_TRUE(File.Write("bytes", 5) && File.Commit());
    }
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(Dir.Path("sub/real.out"), Bytes));
    EXPECT_EQ(Bytes, "bytes");
    EXPECT_TRUE(fs::is_symlink(Dir.Path("sub/link")));

    const int KERNEL_HOPS = 40;
    for (int Link = 0; Link <= KERNEL_HOPS; ++Link)
    {
        fs::create_symlink("chain" + std::to_string(Link + 1), Dir.Path("chain" + std::to_string(Link)));
    }
    // chainN leads to the file through N links.
    cWholeFileWriter Longest = cWholeFileWriter::ForOutput(Dir.Path("chain1"));
    EXPECT_TRUE(Longest) << strerror(Longest.Errno());
    EXPECT_EQ(Longest.Target(), Dir.Path("chain" + std::to_string(KERNEL_HOPS + 1)));
    cWholeFileWriter TooLong = cWholeFileWriter::ForOutput(Dir.Path("chain0"));
    EXPECT_FALSE(TooLong);
    EXPECT_EQ(TooLong.Errno(), ELOOP);
}

// A replaced file keeps its set-id bits: an owner set after the mode would clear them.
TEST(WholeFileWriter, AReplacedFileKeepsItsSetIdBits)
{
    TestSupport::cTempDir Dir;
    const std::string Path = Dir.Write("tool", "old");
    ASSERT_EQ(chmod(Path.c_str(), 06755), 0);
    struct stat Info;
    ASSERT_EQ(stat(Path.c_str(), &Info), 0);
    // Set-gid is dropped by chmod in a folder of another group; a file system may keep neither.
    const mode_t Mode = Info.st_mode & 07777;
    if ((Mode & 06000) == 0)
    {
        GTEST_SKIP() << "the file system keeps no set-id bits here";
    }
    cWholeFileWriter File(Path);
    ASSERT_TRUE(File.Write("new", 3) && File.Commit());
    ASSERT_EQ(stat(Path.c_str(), &Info), 0);
    EXPECT_EQ(Info.st_mode & 07777, Mode);
}

// A name too long for a temporary is refused before it is written anywhere: the writers under
// way keep their own temporaries.
TEST(WholeFileWriter, ATemporaryNameTooLongLeavesTheOthersAlone)
{
    TestSupport::cTempDir Dir;
    const std::string Prefix = HostPrefixOfTemporaries(Dir);
    ASSERT_FALSE(Prefix.empty());
    const size_t Made = Prefix.size() + std::to_string(getpid()).size() + 1 + 6;
    // The folder + "/" + the temporary's name come to exactly PATH_MAX bytes.
    const std::string Folder = "/" + std::string(PATH_MAX - 2 - Made, 'f');
    {
        cWholeFileWriter First(Dir.Path("first"));
        cWholeFileWriter Second(Dir.Path("second"));
        ASSERT_TRUE(First && Second);
        First.Discard();
        cWholeFileWriter Long(Folder + "/name");
        EXPECT_FALSE(Long);
        EXPECT_EQ(Long.Errno(), ENAMETOOLONG);
        cWholeFileWriter Third(Dir.Path("third"));
        cWholeFileWriter Fourth(Dir.Path("fourth"));
        ASSERT_TRUE(Third && Fourth);
        ASSERT_TRUE(Second.Write("second", 6) && Second.Commit());
        ASSERT_TRUE(Fourth.Write("fourth", 6) && Fourth.Commit());
    }
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(Dir.Path("second"), Bytes));
    EXPECT_EQ(Bytes, "second");
    ASSERT_TRUE(WorldKit::ReadWholeFile(Dir.Path("fourth"), Bytes));
    EXPECT_EQ(Bytes, "fourth");
}

// A forked child that ends on a signal removes its own temporaries, never its parent's.
TEST(WholeFileWriter, AForkedChildsEndLeavesItsParentsTemporaries)
{
    TestSupport::cTempDir Dir;
    cWholeFileWriter File(Dir.Path("kept"));
    ASSERT_TRUE(File.Write("parent", 6));
    const pid_t Child = fork();
    ASSERT_GE(Child, 0);
    if (Child == 0)
    {
        cWholeFileWriter::RemoveTemporaries();
        _exit(0);
    }
    int Status = 0;
    ASSERT_EQ(waitpid(Child, &Status, 0), Child);
    ASSERT_TRUE(File.Commit()) << strerror(File.Errno());
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(Dir.Path("kept"), Bytes));
    EXPECT_EQ(Bytes, "parent");
}

TEST(EveryProgram, ExitsOneWhenItsOutputCannotBeWritten)
{
    if (!fs::exists("/dev/full"))
    {
        GTEST_SKIP() << "no /dev/full";
    }
    TestSupport::cTempDir Temp("every-program");
    fs::create_directories(Temp.Dir() / "save/region");
    fs::create_directories(Temp.Dir() / "save/world");
    const WorldKit::sChunk Chunk = WorldKit::MakeChunk(0, 0, 5);
    Temp.Write("save/region/r.0.0.mcr", WorldKit::RegionOf({Chunk}));
    Temp.Write("chunk.nbt", WorldKit::ChunkNbt(Chunk));
    Pack::cWriter Pack;
    const std::string Block = Chunk.BlockArrays();
    ASSERT_EQ(Pack.Add(0, 0, reinterpret_cast<const unsigned char*>(Block.data())), 0);
    FILE* PackFile = fopen(Temp.Path("p.pak").c_str(), "wb");
    ASSERT_NE(PackFile, nullptr);
    ASSERT_TRUE(Pack.Write(PackFile));
    ASSERT_EQ(fclose(PackFile), 0);

    const struct
    {
        const char* m_Program;
        std::string m_Command;
    } Cases[] = {
        {"region2pak", "cd save && " + Quote(REGION2PAK_PATH) + " -q"},
        {"region2pak", "cd save && " + Quote(REGION2PAK_PATH) + " -q -j 2"},
        {"region2pak", Quote(REGION2PAK_PATH) + " --help"},
        {"regioncheck", Quote(REGIONCHECK_PATH) + " save/region"},
        {"regioncheck", Quote(REGIONCHECK_PATH) + " --json save/region"},
        {"pakcheck", Quote(PAKCHECK_PATH) + " p.pak"},
        {"pakcheck", Quote(PAKCHECK_PATH) + " --summary p.pak"},
        {"pakmap", Quote(PAKMAP_PATH) + " -o map.png p.pak"},
        {"nbtdump", Quote(NBTDUMP_PATH) + " chunk.nbt"},
        {"genworld", Quote(GENWORLD_PATH) + " --out gen --regions 1 --chunks 1"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Command);
        const std::string Here = "cd " + Quote(Temp.Dir().string()) + " && ";
        std::string Out;
        // The same run with its output going somewhere succeeds.
        EXPECT_EQ(TestSupport::RunCommand(Here + "(" + Case.m_Command + ") >/dev/null", Out), 0);
        EXPECT_EQ(TestSupport::RunCommand(Here + "(" + Case.m_Command + ") 2>&1 >/dev/full", Out),
                  1);
        // The reason is known when the last write that failed was the one at exit.
        EXPECT_EQ(Out.rfind(std::string(Case.m_Program) + ": write error", 0), 0u) << Out;
    }
    // Standard error counts too, though nothing can be said there.
    std::string Out;
    EXPECT_EQ(TestSupport::RunCommand("cd " + Quote((Temp.Dir() / "save").string()) + " && " +
                                          Quote(REGION2PAK_PATH) + " >/dev/null 2>/dev/full",
                                      Out),
              1);
}

// A link a user left where the sample world goes is replaced, its target untouched.
TEST(Genworld, ReplacesALinkAtARegionFileAndLeavesItsTargetAlone)
{
    TestSupport::cTempDir Temp("genworld-link");
    fs::create_directories(Temp.Dir() / "gen/region");
    Temp.Write("kept", "the user's file");
    fs::create_symlink(Temp.Path("kept"), Temp.Dir() / "gen/region/r.-1.-1.mcr");
    fs::create_symlink(Temp.Path("absent"), Temp.Dir() / "gen/region/r.0.-1.mcr");
    std::string Out;
    ASSERT_EQ(TestSupport::RunCommand(Quote(GENWORLD_PATH) + " --out " + Quote(Temp.Path("gen")) +
                                          " --regions 2 --chunks 1",
                                      Out),
              0)
        << Out;
    EXPECT_EQ(TestSupport::FileBytes(Temp.Path("kept")), "the user's file");
    EXPECT_FALSE(fs::exists(Temp.Dir() / "absent"));
    for (const char* Name : {"gen/region/r.-1.-1.mcr", "gen/region/r.0.-1.mcr"})
    {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Temp.Dir() / Name))) << Name;
    }
}

// ---------------------------------------------------------------------------
// One writer per pack

TEST(PackWriters, AnEntryEndingInMcrWinsAndEqualsGoByOrderOrByName)
{
    const struct
    {
        std::vector<std::string> m_Names;
        bool m_bInOrder;
        std::vector<size_t> m_Writers;
    } Cases[] = {
        {{"r.0.0.mcr", "r.0.0.mcr.bak"}, true, {0, 0}},
        {{"r.0.0.mcr.bak", "r.0.0.mcr"}, true, {1, 1}},
        {{"r.0.0.mcr.bak", "r.0.0.mcr"}, false, {1, 1}},
        // Neither ends in .mcr: the first given, or the first by name.
        {{"r.0.0.mcr~", "r.0.0.mcr.bak"}, true, {0, 0}},
        {{"r.0.0.mcr~", "r.0.0.mcr.bak"}, false, {1, 1}},
        // Two that end in .mcr and give one pack (the first two characters are not read).
        {{"s.0.0.mcr", "r.0.0.mcr"}, true, {0, 0}},
        {{"s.0.0.mcr", "r.0.0.mcr"}, false, {1, 1}},
        // Other packs are not touched; a name given twice writes once.
        {{"r.1.0.mcr.bak", "r.0.0.mcr", "r.0.0.mcr", "r.1.0.mcr"}, true, {3, 1, 1, 3}},
        {{}, false, {}},
    };
    for (const auto& Case : Cases)
    {
        std::string Names;
        for (const std::string& Name : Case.m_Names)
        {
            Names += Name + " ";
        }
        EXPECT_EQ(Support::PackWriters(Case.m_Names, Case.m_bInOrder), Case.m_Writers)
            << Names << (Case.m_bInOrder ? "in order" : "by name");
    }
    // By name, the listing order does not decide.
    EXPECT_EQ(Support::PackWriters({"r.0.0.mcr.old", "r.0.0.mcr.bak", "r.0.0.mcr~"}, false),
              (std::vector<size_t>{1, 1, 1}));
    EXPECT_EQ(Support::PackWriters({"r.0.0.mcr~", "r.0.0.mcr.old", "r.0.0.mcr.bak"}, false),
              (std::vector<size_t>{2, 2, 2}));
}

TEST(PackNameFor, CopiesTheCoordinatesAsTheyStand)
{
    EXPECT_EQ(Support::PackNameFor("r.-3.12.mcr"), "X-3_Z12.pak");
    EXPECT_EQ(Support::PackNameFor("r.0.0.mcr.bak"), "X0_Z0.pak");
    EXPECT_EQ(Support::PackNameFor("world.mcr"), "Xrld_Zmcr.pak");
}

// ---------------------------------------------------------------------------
// Every program: --version, --help with its exit statuses, -j 0

TEST(EveryProgram, PrintsTheProjectsVersionAndItsExitStatuses)
{
    const struct
    {
        const char* m_Program;
        const char* m_Path;
    } Programs[] = {
        {"region2pak", REGION2PAK_PATH}, {"regioncheck", REGIONCHECK_PATH},
        {"pakcheck", PAKCHECK_PATH},     {"pakmap", PAKMAP_PATH},
        {"nbtdump", NBTDUMP_PATH},       {"genworld", GENWORLD_PATH},
    };
    for (const auto& Program : Programs)
    {
        SCOPED_TRACE(Program.m_Program);
        std::string Out;
        EXPECT_EQ(TestSupport::RunCommand(Quote(Program.m_Path) + " --version", Out), 0);
        EXPECT_EQ(Out, std::string(Program.m_Program) + " " + REGION2PAK_VERSION + "\n");
        EXPECT_EQ(TestSupport::RunCommand(Quote(Program.m_Path) + " --help", Out), 0);
        EXPECT_EQ(Out.rfind("Usage: " + std::string(Program.m_Program), 0), 0u) << Out;
        EXPECT_NE(Out.find("\nExit status:\n  0  "), std::string::npos) << Out;
        EXPECT_NE(Out.find("--version"), std::string::npos) << Out;
    }
}

// The most threads (a_bChildren: threads of its child processes) the process a_Pid had at
// once, sampled until it ends; its exit status in a_Status.
long MostAtOnce(pid_t a_Pid, bool a_bChildren, int& a_Status)
{
    const std::string Task = "/proc/" + std::to_string(a_Pid) + "/task";
    long Most = 0;
    while (waitpid(a_Pid, &a_Status, WNOHANG) == 0)
    {
        long Count = 0;
        std::error_code Error;
        if (a_bChildren)
        {
            std::ifstream Children(Task + "/" + std::to_string(a_Pid) + "/children");
            for (long Child; Children >> Child;)
            {
                const std::string ChildTask = "/proc/" + std::to_string(Child) + "/task";
                for (fs::directory_iterator It(ChildTask, Error), End; !Error && (It != End);
                     It.increment(Error))
                {
                    Count++;
                }
            }
        }
        else
        {
            for (fs::directory_iterator It(Task, Error), End; !Error && (It != End);
                 It.increment(Error))
            {
                Count++;
            }
        }
        Most = std::max(Most, Count);
        usleep(200);
    }
    return Most;
}

// Runs a_Command (a program and its arguments, its output thrown away) allowed on the first
// a_Cores of the cores this process may use, as taskset would; -1 when there are not so many.
pid_t StartWithCores(int a_Cores, const std::vector<std::string>& a_Command)
{
    cpu_set_t Allowed;
    if ((sched_getaffinity(0, sizeof(Allowed), &Allowed) != 0) || (CPU_COUNT(&Allowed) < a_Cores))
    {
        return -1;
    }
    cpu_set_t Few;
    CPU_ZERO(&Few);
    for (int Cpu = 0, Taken = 0; Taken < a_Cores; ++Cpu)
    {
        if (CPU_ISSET(Cpu, &Allowed))
        {
            CPU_SET(Cpu, &Few);
            Taken++;
        }
    }
    std::vector<std::string> Words = a_Command;
    std::vector<char*> Argv;
    for (std::string& Word : Words)
    {
        Argv.push_back(Word.data());
    }
    Argv.push_back(nullptr);
    pid_t Pid = fork();
    if (Pid == 0)
    {
        const int Null = open("/dev/null", O_WRONLY);
        if ((Null < 0) || (dup2(Null, STDOUT_FILENO) < 0) || (dup2(Null, STDERR_FILENO) < 0) ||
            (sched_setaffinity(0, sizeof(Few), &Few) != 0))
        {
            _exit(126);
        }
        execv(Argv[0], Argv.data());
        _exit(127);
    }
    return Pid;
}

// -j 0 starts one thread per core (region2pak's in its worker), and the count is that of the
// cores the process may run on: allowed 3 of the machine's, each program starts 3.
TEST(EveryProgram, JobsZeroIsOnePerCore)
{
    TestSupport::cTempDir Temp("jobs-zero");
    constexpr int CORES = 3;
    fs::create_directories(Temp.Dir() / "save/region");
    fs::create_directories(Temp.Dir() / "save/world");
    // Enough work that every worker is busy at once: twice the files there are jobs.
    for (int Index = 0; Index < 2 * CORES; ++Index)
    {
        Temp.Write("save/region/r." + std::to_string(Index) + ".0.mcr",
                   WorldKit::MakeRegion(Index, 0, 128, 5).m_Bytes);
    }
    const std::string Save = (Temp.Dir() / "save").string();
    const struct
    {
        const char* m_Name;
        std::vector<std::string> m_Command;
        bool m_bChildren; // the threads are a worker process's
        long m_Expected;  // at once, beside the main thread
    } Cases[] = {
        // One worker at a time: its walk and N - 1 helpers compress.
        {"region2pak", {REGION2PAK_PATH, "-q", "-j", "0", "-C", Save}, true, CORES},
        {"regioncheck", {REGIONCHECK_PATH, "-j", "0", Save}, false, CORES + 1},
        // pakmap decodes on N threads, then compresses the picture on N threads.
        {"pakmap", {PAKMAP_PATH, "-j", "0", "-o", Temp.Path("map.png"), Save}, false, 2 * CORES + 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Name);
        int Status = -1;
        const pid_t Pid = StartWithCores(CORES, Case.m_Command);
        if (Pid < 0)
        {
            GTEST_SKIP() << "this process may run on fewer than " << CORES << " cores";
        }
        const long Most = MostAtOnce(Pid, Case.m_bChildren, Status);
        EXPECT_TRUE(WIFEXITED(Status) && (WEXITSTATUS(Status) == 0)) << Status;
        EXPECT_EQ(Most, Case.m_Expected);
    }
}

// ---------------------------------------------------------------------------
// No output over an input

// Every entry below a folder, links not followed: its kind, bytes (a link's target), time
// and, for a folder, the entries it has had (its time changes with each one made or removed).
std::map<std::string, std::string> Snapshot(const fs::path& a_Folder)
{
    std::map<std::string, std::string> Entries;
    auto Note = [&Entries](const fs::path& a_Path, const std::string& a_Name)
    {
        struct stat Info;
        if (lstat(a_Path.c_str(), &Info) != 0)
        {
            Entries[a_Name] = "gone";
            return;
        }
        std::string Content;
        if (S_ISREG(Info.st_mode))
        {
            WorldKit::ReadWholeFile(a_Path.string(), Content);
        }
        else if (S_ISLNK(Info.st_mode))
        {
            Content = fs::read_symlink(a_Path).string();
        }
        Entries[a_Name] = std::to_string(Info.st_mode) + " " + std::to_string(Info.st_nlink) +
                          " " + std::to_string(Info.st_mtim.tv_sec) + "." +
                          std::to_string(Info.st_mtim.tv_nsec) + " " + Content;
    };
    Note(a_Folder, ".");
    for (const auto& Entry : fs::recursive_directory_iterator(a_Folder))
    {
        Note(Entry.path(), fs::relative(Entry.path(), a_Folder).string());
    }
    return Entries;
}

// What is found, and what is not: a sibling, a new name, a folder beside the inputs.
TEST(InputFiles, FindsAnInputByWhatItIsAndTheFoldersThatHoldIt)
{
    TestSupport::cTempDir Temp("input-files");
    fs::create_directories(Temp.Dir() / "save/world");
    fs::create_directories(Temp.Dir() / "save/tiles");
    const std::string Pack = Temp.Write("save/world/X0_Z0.pak", "pack");
    const std::string Other = Temp.Write("save/world/X1_Z0.pak", "other");
    fs::create_symlink(Temp.Dir() / "save/world", Temp.Dir() / "link");
    Support::cInputFiles Inputs;
    Inputs.Add(Temp.Path("link/X0_Z0.pak")); // the folder above the link's name, and the file's
    Inputs.Add(Temp.Path("missing.pak"));
    EXPECT_EQ(Inputs.Find(Pack), Temp.Path("link/X0_Z0.pak"));
    EXPECT_EQ(Inputs.Find(Temp.Path("save/tiles/../world/X0_Z0.pak")), Temp.Path("link/X0_Z0.pak"));
    EXPECT_EQ(Inputs.Find(Other), "");
    EXPECT_EQ(Inputs.Find(Temp.Path("missing.pak")), "");
    EXPECT_EQ(Inputs.Find(Temp.Path("save/world")), "");
    for (const char* Holder : {"save/world", "save", "", "link"})
    {
        EXPECT_EQ(Inputs.FindWithin(Temp.Path(Holder)), Temp.Path("link/X0_Z0.pak")) << Holder;
    }
    EXPECT_EQ(Inputs.FindWithin("/"), Temp.Path("link/X0_Z0.pak"));
    EXPECT_EQ(Inputs.FindWithin(Temp.Path("save/tiles")), "");
    EXPECT_EQ(Inputs.FindWithin(Temp.Path("new")), "");
    EXPECT_EQ(Inputs.FindWithin(Pack), Temp.Path("link/X0_Z0.pak"));
}

// Each folder is resolved once and each file by its name in it, yet every path comes out as
// realpath(3) gives it: through symlinked folders, links to files, "." and "..".
TEST(PathResolver, ResolvesAsRealpathDoes)
{
    TestSupport::cTempDir Temp("path-resolver");
    fs::create_directories(Temp.Dir() / "save/world");
    fs::create_directories(Temp.Dir() / "save/tiles");
    Temp.Write("save/world/X0_Z0.pak", "pack");
    Temp.Write("save/world/X1_Z0.pak", "other");
    fs::create_symlink(Temp.Dir() / "save/world", Temp.Dir() / "link");
    fs::create_symlink(Temp.Dir() / "save/world/X1_Z0.pak", Temp.Dir() / "save/tiles/file.pak");
    fs::create_symlink(Temp.Dir() / "gone.pak", Temp.Dir() / "save/tiles/dangling.pak");
    const char* const PATHS[] = {"save/world/X0_Z0.pak",
                                 "save/world/X1_Z0.pak",
                                 "link/X0_Z0.pak",
                                 "save/tiles/../world/X0_Z0.pak",
                                 "save/./world/X1_Z0.pak",
                                 "save/tiles/file.pak",
                                 "save/world",
                                 "save/world/",
                                 "link",
                                 "link/.",
                                 "save/world/..",
                                 ""};
    Support::cPathResolver Resolver;
    for (int Pass = 0; Pass < 2; ++Pass) // the second from what the first learnt
    {
        for (const char* Name : PATHS)
        {
            const std::string Path = Temp.Path(Name);
            std::unique_ptr<char, void (*)(void*)> Real(realpath(Path.c_str(), nullptr), free);
            ASSERT_NE(Real, nullptr) << Name;
            std::string Resolved;
            struct stat Info;
            EXPECT_TRUE(Resolver.Resolve(Path, Resolved, Info)) << Name;
            EXPECT_EQ(Resolved, Real.get()) << Name;
        }
    }
    std::string Resolved = "x";
    struct stat Info;
    EXPECT_TRUE(Resolver.Resolve(Temp.Path("save/tiles/dangling.pak"), Resolved, Info));
    EXPECT_TRUE(S_ISLNK(Info.st_mode));
    EXPECT_EQ(Resolved, "");
    EXPECT_FALSE(Resolver.Resolve(Temp.Path("save/world/missing.pak"), Resolved, Info));
    EXPECT_TRUE(Resolver.Resolve("/", Resolved, Info));
    EXPECT_EQ(Resolved, "/");
}

// Names given as an output that are, or lead to, an input: each program refuses them with a
// usage error and one line, and nothing in the folder changes, not even for a moment.
TEST(EveryProgram, RefusesAnOutputThatIsOneOfItsInputs)
{
    TestSupport::cTempDir Temp("output-is-input");
    TestSupport::cTempDir Capture("output-is-input-capture");
    fs::create_directories(Temp.Dir() / "save/region");
    fs::create_directories(Temp.Dir() / "save/world");
    fs::create_directories(Temp.Dir() / "bk/region");
    fs::create_directories(Temp.Dir() / "out");
    const WorldKit::sChunk Chunk = WorldKit::MakeChunk(0, 0, 5);
    Temp.Write("save/region/r.0.0.mcr", WorldKit::RegionOf({Chunk}));
    Temp.Write("bk/region/r.0.0.mcr", WorldKit::RegionOf({Chunk}));
    for (const char* Name : {"X0_Z0.pak", "X1_Z0.pak"})
    {
        Pack::cWriter Pack;
        const std::string Block = Chunk.BlockArrays();
        ASSERT_EQ(Pack.Add(0, 0, reinterpret_cast<const unsigned char*>(Block.data())), 0);
        FILE* PackFile = fopen(Temp.Path(std::string("save/world/") + Name).c_str(), "wb");
        ASSERT_NE(PackFile, nullptr);
        ASSERT_TRUE(Pack.Write(PackFile));
        ASSERT_EQ(fclose(PackFile), 0);
    }
    const std::string Pakmap = Quote(PAKMAP_PATH);
    const std::string Regionfix = Quote(REGIONFIX_PATH);
    const std::string Pack = "save/world/X0_Z0.pak";
    const std::string Region = "save/region/r.0.0.mcr";
    struct sCase
    {
        const char* m_Label;
        // Links made before the run, in the scratch folder: name, what it leads to, hard.
        std::vector<std::tuple<std::string, std::string, bool>> m_Links;
        std::string m_Command;
        std::string m_Message;
    };
    const std::string PictureOfPack = " would replace the input " + Pack + "; nothing written\n";
    const std::string RepairedRegion = " would replace the input " + Region +
                                       "; nothing written (--in-place repairs a file where it is)\n";
    const sCase Cases[] = {
        {"PakmapSamePath", {}, Pakmap + " -o " + Pack + " save/world",
         "pakmap: the picture " + Pack + PictureOfPack},
        {"PakmapOtherSpelling", {}, Pakmap + " -o ./save/../save/world/X0_Z0.pak save",
         "pakmap: the picture ./save/../save/world/X0_Z0.pak" + PictureOfPack},
        {"PakmapSymlink", {{"map.png", Pack, false}}, Pakmap + " -o map.png save/world/",
         "pakmap: the picture map.png" + PictureOfPack},
        {"PakmapHardLink", {{"map.png", Pack, true}}, Pakmap + " -o map.png save",
         "pakmap: the picture map.png" + PictureOfPack},
        {"PakmapRegionInput", {{"out/map.png", "../" + Region, false}},
         "cd out && " + Pakmap + " -o map.png ../" + Region,
         "pakmap: the picture map.png would replace the input ../" + Region +
             "; nothing written\n"},
        // Standard output sent into an input.
        {"PakmapStandardOutput", {}, Pakmap + " -o - save/world >>" + Pack,
         "pakmap: standard output is the input " + Pack + "; nothing written\n"},
        {"NbtdumpStandardOutput", {{"chunk.nbt", "bk/region/r.0.0.mcr", true}},
         Quote(NBTDUMP_PATH) + " save/world/X1_Z0.pak chunk.nbt >>bk/region/r.0.0.mcr",
         "nbtdump: standard output is the input chunk.nbt; nothing written\n"},
        {"RegioncheckStandardOutput", {}, Quote(REGIONCHECK_PATH) + " save >>" + Region,
         "regioncheck: standard output is the input " + Region + "; nothing written\n"},
        {"PakcheckStandardOutput", {}, Quote(PAKCHECK_PATH) + " --summary " + Pack + " >>" + Pack,
         "pakcheck: standard output is the input " + Pack + "; nothing written\n"},
        {"PakcheckAgainstStandardOutput", {}, Quote(PAKCHECK_PATH) + " --against save >>" + Region,
         "pakcheck: standard output is the input " + Region + "; nothing written\n"},
        // The output name forgotten: the shell's first pack is taken as the output.
        {"PakmapOutputNameForgotten", {}, Pakmap + " -o save/world/*.pak",
         "pakmap: the picture " + Pack + " is named as a chunk pack (.pak); nothing written\n"},
        {"TilesSameFolder", {}, Pakmap + " --tiles save/world save/world",
         "pakmap: the tile folder save/world holds the input " + Pack + "; nothing written\n"},
        {"TilesOtherSpelling", {}, Pakmap + " --tiles ./save/.. save",
         "pakmap: the tile folder ./save/.. holds the input " + Pack + "; nothing written\n"},
        {"TilesSymlink", {{"tiles", "save/world", false}}, Pakmap + " --tiles tiles save",
         "pakmap: the tile folder tiles holds the input " + Pack + "; nothing written\n"},
        {"TilesHardLink", {{"tiles", Pack, true}}, Pakmap + " --tiles tiles save",
         "pakmap: the tile folder tiles holds the input " + Pack + "; nothing written\n"},
        {"RegionfixSamePath", {}, Regionfix + " -o save/region save",
         "regionfix: the repaired " + Region + RepairedRegion},
        {"RegionfixOtherSpelling", {}, Regionfix + " -o ./save/../save/region " + Region,
         "regionfix: the repaired ./save/../save/region/r.0.0.mcr" + RepairedRegion},
        {"RegionfixSymlinkedFolder", {{"fixed", "save/region", false}},
         Regionfix + " -n -o fixed save", "regionfix: the repaired fixed/r.0.0.mcr" + RepairedRegion},
        {"RegionfixSymlinkInOutdir", {{"out/r.0.0.mcr", "../" + Region, false}},
         Regionfix + " -o out save", "regionfix: the repaired out/r.0.0.mcr" + RepairedRegion},
        {"RegionfixHardLinkInOutdir", {{"out/r.0.0.mcr", Region, true}},
         Regionfix + " -o out save", "regionfix: the repaired out/r.0.0.mcr" + RepairedRegion},
        // The backup's files are inputs too.
        {"RegionfixIntoTheBackup", {}, Regionfix + " --from-backup bk -o bk/region save",
         "regionfix: the repaired bk/region/r.0.0.mcr would replace the input "
         "bk/region/r.0.0.mcr; nothing written (--in-place repairs a file where it is)\n"},
        {"RegionfixLinkToTheBackup", {{"out/r.0.0.mcr", "../bk/region/r.0.0.mcr", false}},
         Regionfix + " --from-backup bk -o out save",
         "regionfix: the repaired out/r.0.0.mcr would replace the input bk/region/r.0.0.mcr; "
         "nothing written (--in-place repairs a file where it is)\n"},
    };
    for (const sCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        for (const auto& Link : Case.m_Links)
        {
            const fs::path Name = Temp.Dir() / std::get<0>(Link);
            if (std::get<2>(Link))
            {
                fs::create_hard_link(Temp.Dir() / std::get<1>(Link), Name);
            }
            else
            {
                fs::create_symlink(std::get<1>(Link), Name);
            }
        }
        const std::map<std::string, std::string> Before = Snapshot(Temp.Dir());
        std::string Out;
        const int Status = TestSupport::RunCommand(
            "cd " + Quote(Temp.Dir().string()) + " && (" + Case.m_Command + ") 2>" +
                Quote(Capture.Path("err")),
            Out);
        std::string Err;
        WorldKit::ReadWholeFile(Capture.Path("err"), Err);
        EXPECT_EQ(Status, 2) << Err;
        EXPECT_EQ(Err, Case.m_Message);
        EXPECT_EQ(Out, "");
        EXPECT_TRUE(Snapshot(Temp.Dir()) == Before) << "the scratch folder changed";
        for (const auto& Link : Case.m_Links)
        {
            fs::remove(Temp.Dir() / std::get<0>(Link));
        }
    }
}

} // namespace
