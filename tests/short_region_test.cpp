// Region files shorter than their tables (0 to 8191 bytes), as a game stopped at the wrong
// moment leaves them, through every program: each names them, none crashes or calls what
// region2pak leaves for them malformed, and regionfix turns them into region files of no
// chunks that convert whole.
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using TestSupport::Quote;

namespace
{

using TestSupport::FileBytes;
using TestSupport::sRun;

// a_Size bytes of zeros, or of garbage (no byte pattern a table could mistake for sense).
std::string ShortFile(size_t a_Size, bool a_bGarbage)
{
    std::string Bytes(a_Size, '\0');
    uint32_t State = 12345;
    for (char& Byte : Bytes)
    {
        State = State * 1103515245u + 12345u;
        Byte = a_bGarbage ? static_cast<char>(State >> 24) : '\0';
    }
    return Bytes;
}

// A save folder holding region/r.0.0.mcr and an empty world/, and the programs run in it.
class cShortSave
{
  public:
    explicit cShortSave(const std::string& a_Region)
    {
        fs::create_directory(m_Temp.Dir() / "region");
        fs::create_directory(m_Temp.Dir() / "world");
        m_Temp.Write("region/r.0.0.mcr", a_Region);
    }

    sRun Run(const char* a_Program, const std::string& a_Arguments) const
    {
        sRun Result;
        const std::string ErrPath = m_Temp.Path("stderr.txt");
        Result.m_Status = TestSupport::RunCommand("cd " + Quote(m_Temp.Dir().string()) +
                                                      " && timeout 60 " + a_Program + " " +
                                                      a_Arguments + " 2>" + Quote(ErrPath),
                                                  Result.m_Out);
        Result.m_Err = FileBytes(ErrPath);
        return Result;
    }
    fs::path Path(const std::string& a_Name) const { return m_Temp.Dir() / a_Name; }

  private:
    TestSupport::cTempDir m_Temp{"short-region"};
};

bool Holds(const std::string& a_Text, const std::string& a_Part)
{
    return a_Text.find(a_Part) != std::string::npos;
}

} // namespace

// The table of short files, each through every program with its exit status and its words.
TEST(ShortRegionFile, EveryProgramNamesItAndNoneCallsItsPackMalformed)
{
    struct sFile
    {
        size_t m_Size;
        bool m_bGarbage;
    };
    const sFile FILES[] = {{0, false},    {1, false},    {1, true},     {4095, false},
                           {4095, true},  {4096, false}, {4096, true},  {8191, false},
                           {8191, true}};
    for (const sFile& File : FILES)
    {
        const std::string Case =
            std::to_string(File.m_Size) + " bytes of " + (File.m_bGarbage ? "garbage" : "zeros");
        SCOPED_TRACE(Case);
        const std::string Words = (File.m_Size == 0)
                                      ? std::string("empty")
                                      : "cut short before its table (" +
                                            std::to_string(File.m_Size) + " of 8192 bytes)";
        cShortSave Save(ShortFile(File.m_Size, File.m_bGarbage));
        const struct
        {
            const char* m_Program;
            std::string m_Arguments;
            int m_Status;
            std::string m_Out; // a part of standard output; "" for none expected
            std::string m_Err; // a part of standard error
        } RUNS[] = {
            // The classic run: its standard output is the converter's error as ever; the
            // summary says what the file is and what stands for it now.
            {REGION2PAK_PATH, "", 1,
             "Now Converting r.0.0.mcr to X0_Z0.pak\nERROR ",
             "region2pak: failed: r.0.0.mcr: " + Words +
                 ", so it holds no chunk: ERROR "},
            {REGION2PAK_PATH, "", 1, "", "; kept the earlier X0_Z0.pak\n"},
            {PAKCHECK_PATH, "--summary world/X0_Z0.pak", 0, "1 packs, 0 chunks, 0 malformed\n",
             ""},
            {PAKCHECK_PATH, "--against region world", 0,
             "safe to delete region/: the packs and their side files hold all of it\n", ""},
            {PAKMAP_PATH, "-o map.png world/X0_Z0.pak", 1, "",
             "pakmap: no chunks in the input; map.png not written\n"},
            {PAKMAP_PATH, "-o map.png region/r.0.0.mcr", 1, "",
             "pakmap: region/r.0.0.mcr: " + Words + ", so it holds no chunk\n"},
            {PAK2REGION_PATH, "-o out world/X0_Z0.pak", 1, "",
             "pak2region: world/X0_Z0.pak: a pack of no chunks with no side file"},
            {NBTDUMP_PATH, "region/r.0.0.mcr", 1, "", "nbtdump: region/r.0.0.mcr did not parse whole"},
            {REGIONCHECK_PATH, "region", 1,
             "region/r.0.0.mcr: fails: " + Words + ": ERROR ",
             "regioncheck: hint: a region file shorter than its tables holds no chunk; regionfix "
             "--in-place region makes it"},
            {REGIONFIX_PATH, "-n region", 0,
             "region/r.0.0.mcr: would fix: " + Words +
                 ": it holds no chunk, so it becomes a region file of empty tables\n",
             ""},
            {REGIONFIX_PATH, "--in-place region", 0,
             "region/r.0.0.mcr: fixed: " + Words + ": it holds no chunk", ""},
            // Mended, the file converts whole into the same pack of no chunks.
            {REGIONCHECK_PATH, "region", 0, "region/r.0.0.mcr: converted: 0 chunks entered", ""},
            {REGION2PAK_PATH, "", 0, "Now Converting r.0.0.mcr to X0_Z0.pak\nTime to convert",
             "region2pak: 1 region file converted, 0 failed"},
        };
        for (const auto& Run : RUNS)
        {
            const sRun Result = Save.Run(Run.m_Program, Run.m_Arguments);
            const std::string Name =
                fs::path(Run.m_Program).filename().string() + " " + Run.m_Arguments;
            EXPECT_EQ(Result.m_Status, Run.m_Status) << Name << "\n" << Result.m_Out << Result.m_Err;
            EXPECT_TRUE(Holds(Result.m_Out, Run.m_Out)) << Name << ":\n" << Result.m_Out;
            EXPECT_TRUE(Holds(Result.m_Err, Run.m_Err)) << Name << ":\n" << Result.m_Err;
            EXPECT_FALSE(Holds(Result.m_Out + Result.m_Err, "alformed: ")) << Name;
            // What stands at the pack's name is a pack of no chunks, by the pack reader.
            Pack::sPack Parsed;
            EXPECT_EQ(Pack::Parse(FileBytes(Save.Path("world/X0_Z0.pak")), Parsed), "") << Name;
            EXPECT_EQ(Parsed.m_Count, 0) << Name;
        }
        // The repair: a region file of empty tables, the original kept beside its folder.
        EXPECT_EQ(FileBytes(Save.Path("region/r.0.0.mcr")),
                  std::string(Region::HEADER_BYTES, '\0'));
        EXPECT_EQ(FileBytes(Save.Path("region.damaged/r.0.0.mcr")),
                  ShortFile(File.m_Size, File.m_bGarbage));
        EXPECT_FALSE(fs::exists(Save.Path("map.png")));
        EXPECT_FALSE(fs::exists(Save.Path("out/r.0.0.mcr")));
        if (HasFailure())
        {
            return; // one file's report is enough; the others would repeat it
        }
    }
}

// A file at 8192 bytes is no longer short: its tables are whole, and it holds no chunk.
TEST(ShortRegionFile, EightThousandOneHundredNinetyTwoBytesOfZerosConvert)
{
    cShortSave Save(std::string(Region::HEADER_BYTES, '\0'));
    const sRun Result = Save.Run(REGION2PAK_PATH, "");
    EXPECT_EQ(Result.m_Status, 0) << Result.m_Err;
    EXPECT_FALSE(Holds(Result.m_Err, "hint:")) << Result.m_Err;
    EXPECT_EQ(FileBytes(Save.Path("world/X0_Z0.pak")), std::string("\x01\x01\x00\x00", 4));
}

// An earlier pack at the name stays: it may hold the chunks the cut file lost.
TEST(ShortRegionFile, AnEarlierPackIsKept)
{
    cShortSave Save(WorldKit::MakeRegion(0, 0, 2, 3).m_Bytes);
    ASSERT_EQ(Save.Run(REGION2PAK_PATH, "").m_Status, 0);
    const std::string Earlier = FileBytes(Save.Path("world/X0_Z0.pak"));
    WorldKit::WriteWholeFile(Save.Path("region/r.0.0.mcr").string(), "");
    const sRun Result = Save.Run(REGION2PAK_PATH, "");
    EXPECT_EQ(Result.m_Status, 1);
    EXPECT_TRUE(Holds(Result.m_Err, "failed: r.0.0.mcr: empty, so it holds no chunk: ERROR "
                                    "21hs: the file ends inside the location table; kept the "
                                    "earlier X0_Z0.pak\n"))
        << Result.m_Err;
    EXPECT_EQ(FileBytes(Save.Path("world/X0_Z0.pak")), Earlier);
}
