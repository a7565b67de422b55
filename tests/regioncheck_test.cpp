// The region checker: a status for every kind of damage, the converter's verdict with and
// without salvage, the exit codes and the JSON report, and above all agreement: the chunks the
// checker says the converter enters are exactly the entries of the pack the converter writes.
#include "support/Endian.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "TestSupport.h"
#include "converter/cDeOrvash.h"
#include "nbt/cNBTData.h"
#include "worldkit/cNbtBytes.h"
#include "regioncheck/cRegionCheck.h"
#include "worldkit/cWorldWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using RegionCheck::eStatus;
using RegionCheck::eVerdict;
using WorldKit::cRegionWriter;
using WorldKit::sChunk;

namespace
{

const char* const REGION_NAME = "r.0.0.mcr";
// The slot every case damages (chunk 5, 1 of region 0, 0), and a sound chunk before it in the
// file, whose verdict shows whether the whole conversion fails.
constexpr int SLOT = 37;
constexpr int GOOD_SLOT = 0;

std::string Big(uint64_t a_Value, int a_Width)
{
    std::string Bytes;
    Endian::AppendBig(Bytes, a_Value, a_Width);
    return Bytes;
}

sChunk Chunk(int32_t a_X = 5, int32_t a_Z = 1)
{
    return WorldKit::MakeChunk(a_X, a_Z, 7);
}

std::string Zlib(const std::string& a_Nbt)
{
    return WorldKit::ChunkRecord(WorldKit::ZlibCompress(a_Nbt));
}

// A chunk's document with "Level" holding the four full arrays and only the coordinates asked.
std::string LevelNbt(bool a_bX, bool a_bZ)
{
    sChunk Full = Chunk();
    cNbtBytes Nbt;
    Nbt.Compound("").Compound("Level");
    if (a_bX)
    {
        Nbt.Int("xPos", Full.m_X);
    }
    if (a_bZ)
    {
        Nbt.Int("zPos", Full.m_Z);
    }
    Nbt.ByteArray("Blocks", Full.m_Blocks).ByteArray("Data", Full.m_Data);
    Nbt.ByteArray("BlockLight", Full.m_BlockLight).ByteArray("SkyLight", Full.m_SkyLight);
    return Nbt.End().End().Take();
}

// A region with the sound chunk first in the file, then what a_Damage adds for SLOT.
std::string RegionWith(const std::function<void(cRegionWriter&)>& a_Damage)
{
    cRegionWriter Writer;
    Writer.AddChunk(GOOD_SLOT, Chunk(0, 0));
    a_Damage(Writer);
    return Writer.Bytes();
}

std::string RegionWithRecord(const std::string& a_Record)
{
    return RegionWith([&](cRegionWriter& a_Writer) { a_Writer.AddRecord(SLOT, a_Record); });
}

struct sStatusCase
{
    const char* m_Name;
    std::string m_Bytes;
    eStatus m_Status;
    eVerdict m_Strict;    // without salvage
    eVerdict m_Salvage;   // with salvage
    std::string m_Detail; // a part of the detail words
    const char* m_FileName = REGION_NAME;
};

// The chunk's record, its stream stored, padded to a_Extra bytes past a whole number of sectors.
std::string SectorSizedRecord(size_t a_Extra)
{
    sChunk Padded = Chunk();
    Padded.m_PaddingBytes = 1;
    auto Record = [&Padded]
    { return WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Padded), 0)); };
    size_t Short = Region::SECTOR_BYTES - Record().size() % Region::SECTOR_BYTES;
    Padded.m_PaddingBytes += (Short + a_Extra) % Region::SECTOR_BYTES;
    return Record();
}

std::vector<sStatusCase> StatusCases()
{
    const eVerdict In = eVerdict::Entered;
    const eVerdict Out = eVerdict::LeftOut;
    const eVerdict Fails = eVerdict::ConversionFails;
    const std::string Nbt = WorldKit::ChunkNbt(Chunk());
    const std::string Stream = WorldKit::ZlibCompress(Nbt);
    std::string Flipped = Stream;
    Flipped[Stream.size() / 2] = static_cast<char>(Flipped[Stream.size() / 2] ^ 0x08);
    sChunk Large = Chunk();
    Large.m_PaddingBytes = 200000; // past the first inflate buffer
    sChunk ShortBlocks = Chunk();
    ShortBlocks.m_Blocks.resize(100);
    sChunk NoSkyLight = Chunk();
    NoSkyLight.m_SkyLight.clear();
    auto Location = [](uint32_t a_Sector, uint8_t a_Count)
    {
        return RegionWith([=](cRegionWriter& a_Writer)
                          { a_Writer.SetLocation(SLOT, a_Sector, a_Count); });
    };
    return {
        {"Ok", RegionWithRecord(Zlib(Nbt)), eStatus::Ok, In, In, ""},
        {"OffsetInTheTables", Location(1, 1), eStatus::OffsetInTables, Fails, Fails, "2s31"},
        {"BeyondTheFile", Location(1000, 1), eStatus::BeyondEnd, Fails, Out, "2nkd"},
        {"BeyondTwoGiB", Location(0xffffff, 1), eStatus::BeyondEnd, Out, Out, "2 GiB"},
        {"SharesTheGoodChunksSector", Location(2, 1), eStatus::SharedSectors, Out, Out, "2s33"},
        {"LengthZero", RegionWithRecord(Big(0, 4) + std::string(200, '\2')), eStatus::BadLength,
         Fails, Out, "rf22"},
        {"LengthPastItsSectors",
         RegionWith([&](cRegionWriter& a_Writer)
                    { a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Zlib(Nbt)), 0); }),
         eStatus::BadLength, In, In, "runs past the 0 sectors"},
        {"LengthOneBytePastItsSectors",
         RegionWith(
             [](cRegionWriter& a_Writer)
             {
                 std::string Record = SectorSizedRecord(1);
                 a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Record),
                                      static_cast<uint8_t>(Record.size() / Region::SECTOR_BYTES));
             }),
         eStatus::BadLength, In, In, "runs past the"},
        {"LengthFillsItsSectors", RegionWithRecord(SectorSizedRecord(0)), eStatus::Ok, In, In, ""},
        // A bad length comes before the type.
        {"GzipPastItsSectors",
         RegionWith(
             [&](cRegionWriter& a_Writer)
             {
                 a_Writer.SetLocation(SLOT,
                                      a_Writer.AddRecord(SLOT, WorldKit::ChunkRecord(
                                                                   WorldKit::GzipCompress(Nbt), 1)),
                                      0);
             }),
         eStatus::BadLength, Out, Out, "runs past the 0 sectors"},
        {"StoredAsGzip", RegionWithRecord(WorldKit::ChunkRecord(WorldKit::GzipCompress(Nbt), 1)),
         eStatus::CompressionType, Out, Out, "type 1 (gzip)"},
        // The converter does not look at the type: a zlib stream under type 1 converts.
        {"ZlibUnderTypeOne", RegionWithRecord(WorldKit::ChunkRecord(Stream, 1)),
         eStatus::CompressionType, In, In, "type 1"},
        {"StreamCut", RegionWithRecord(WorldKit::ChunkRecord(Stream.substr(0, 12))),
         eStatus::StreamBroken, Out, Out, "zlib -"},
        // Every byte inflates, yet without its checksum the stream is not whole.
        {"StreamWithoutChecksum",
         RegionWithRecord(WorldKit::ChunkRecord(Stream.substr(0, Stream.size() - 4))),
         eStatus::StreamBroken, Out, Out, "zlib -3"},
        {"StreamBitFlipped", RegionWithRecord(WorldKit::ChunkRecord(Flipped)),
         eStatus::StreamBroken, Out, Out, "zlib -3"},
        {"PastTheFirstInflateBuffer", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Large))),
         eStatus::Ok, In, In, ""},
        {"UnknownTag", RegionWithRecord(Zlib(cNbtBytes().Raw({13}).Take())),
         eStatus::DocumentNotWhole, Out, Out, "UNKNOWN TAG d"},
        {"NoLevel", RegionWithRecord(Zlib(cNbtBytes().Compound("").Int("xPos", 5).End().Take())),
         eStatus::NoLevel, Out, Out, "no \"Level\""},
        // The pack enters a missing coordinate as 0.
        {"NoZPos", RegionWithRecord(Zlib(LevelNbt(true, false))), eStatus::NoPosition, In, In,
         "no zPos"},
        {"ShortBlocks", RegionWithRecord(Zlib(WorldKit::ChunkNbt(ShortBlocks))),
         eStatus::BlockArrays, Out, Out, "Blocks holds 100 of 32768 bytes"},
        {"NoSkyLight", RegionWithRecord(Zlib(WorldKit::ChunkNbt(NoSkyLight))), eStatus::BlockArrays,
         Out, Out, "SkyLight missing"},
        {"WronglyLocated", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk(6, 1)))),
         eStatus::WrongLocation, In, In, "slot stands for 5, 1"},
        // A name that gives no region numbers is not checked for location.
        {"UnnamedIsNotLocated", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk(6, 1)))),
         eStatus::Ok, In, In, "", "world.mcr"},
    };
}

const RegionCheck::sChunkResult* FindSlot(const RegionCheck::sFileResult& a_File, int a_Slot)
{
    for (const RegionCheck::sChunkResult& Chunk : a_File.m_Chunks)
    {
        if (Chunk.m_Slot == a_Slot)
        {
            return &Chunk;
        }
    }
    return nullptr;
}

std::string Command(const std::string& a_Arguments)
{
    // A run that waits (on a FIFO, say) fails instead of holding the tests.
    return "timeout 10 " + std::string(REGIONCHECK_PATH) + " " + a_Arguments + " 2>/dev/null";
}

// Converts a_Bytes in process, in a scratch directory, with its messages kept off the test's
// output; returns the converter's result and the entries of its pack (none for an empty one).
int ConvertEntries(const std::string& a_Bytes, bool a_bSalvage,
                   std::vector<std::pair<int32_t, int32_t>>& a_Entries)
{
    TestSupport::cTempDir Temp("regioncheck-convert");
    fs::path Previous = fs::current_path();
    fs::current_path(Temp.Dir());
    fs::create_directory("region");
    fs::create_directory("world");
    EXPECT_TRUE(WorldKit::WriteWholeFile(std::string("region/") + REGION_NAME, a_Bytes));
    fflush(stdout);
    int Saved = dup(STDOUT_FILENO);
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, STDOUT_FILENO);
    close(Null);
    int Result = cDeOrvash(a_bSalvage).Converter(REGION_NAME, "X0_Z0.pak");
    std::cout.flush();
    fflush(stdout);
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    std::string Pack;
    EXPECT_TRUE(WorldKit::ReadWholeFile("world/X0_Z0.pak", Pack));
    fs::current_path(Previous);
    a_Entries.clear();
    if (!Pack.empty())
    {
        Pack::sPack Parsed;
        EXPECT_EQ(Pack::Parse(Pack, Parsed), "");
        for (const Pack::sEntry& Entry : Parsed.m_Entries)
        {
            a_Entries.emplace_back(Entry.m_X, Entry.m_Z);
        }
    }
    return Result;
}

// The agreement on one region file, in both modes.
void ExpectAgreement(const std::string& a_Bytes, const std::string& a_Case)
{
    TestSupport::cTempDir Temp("regioncheck-check");
    std::string Path = Temp.Write(REGION_NAME, a_Bytes);
    for (bool bSalvage : {false, true})
    {
        RegionCheck::sFileResult Checked = RegionCheck::CheckFile(Path, bSalvage);
        std::vector<std::pair<int32_t, int32_t>> Written;
        int Result = ConvertEntries(a_Bytes, bSalvage, Written);
        std::string Mode = a_Case + (bSalvage ? ", with salvage" : ", without salvage");
        EXPECT_EQ(RegionCheck::PredictedEntries(Checked), Written) << Mode;
        bool bFails = (Checked.m_State != RegionCheck::eState::Ok);
        for (const RegionCheck::sChunkResult& Chunk : Checked.m_Chunks)
        {
            bFails = bFails || (Chunk.m_Verdict == eVerdict::ConversionFails);
        }
        EXPECT_EQ(Result, bFails ? 0 : 1) << Mode;
    }
}

class RegionCheckTest : public ::testing::Test
{
  protected:
    void SetUp() override { ASSERT_FALSE(m_Temp.Dir().empty()); }

    TestSupport::cTempDir m_Temp{"regioncheck-test"};
};

TEST_F(RegionCheckTest, EachDamageGetsItsStatusAndTheConvertersVerdict)
{
    for (const sStatusCase& Case : StatusCases())
    {
        std::string Path = m_Temp.Write(Case.m_FileName, Case.m_Bytes);
        for (bool bSalvage : {false, true})
        {
            std::string Mode = std::string(Case.m_Name) + (bSalvage ? " --salvage" : "");
            eVerdict Verdict = bSalvage ? Case.m_Salvage : Case.m_Strict;
            RegionCheck::sFileResult File = RegionCheck::CheckFile(Path, bSalvage);
            EXPECT_EQ(File.m_State, RegionCheck::eState::Ok) << Mode;
            ASSERT_EQ(File.m_Chunks.size(), 2u) << Mode;
            const RegionCheck::sChunkResult* Damaged = FindSlot(File, SLOT);
            ASSERT_NE(Damaged, nullptr) << Mode;
            EXPECT_EQ(RegionCheck::StatusKey(Damaged->m_Status),
                      std::string(RegionCheck::StatusKey(Case.m_Status)))
                << Mode << ": " << Damaged->m_Detail;
            EXPECT_EQ(RegionCheck::VerdictKey(Damaged->m_Verdict),
                      std::string(RegionCheck::VerdictKey(Verdict)))
                << Mode;
            EXPECT_NE(Damaged->m_Detail.find(Case.m_Detail), std::string::npos)
                << Mode << ": '" << Damaged->m_Detail << "' lacks '" << Case.m_Detail << "'";
            // The sound chunk is entered unless the whole conversion fails.
            const RegionCheck::sChunkResult* Good = FindSlot(File, GOOD_SLOT);
            ASSERT_NE(Good, nullptr) << Mode;
            EXPECT_EQ(Good->m_Verdict,
                      (Verdict == eVerdict::ConversionFails) ? Verdict : eVerdict::Entered)
                << Mode;
            EXPECT_EQ(Good->m_Status, (Case.m_Status == eStatus::OffsetInTables)
                                          ? eStatus::NotReached
                                          : eStatus::Ok)
                << Mode;

            bool bClean = (Case.m_Status == eStatus::Ok) && (Verdict == eVerdict::Entered);
            std::string Out;
            EXPECT_EQ(TestSupport::RunCommand(
                          Command((bSalvage ? "--salvage " : "") + TestSupport::Quote(Path)), Out),
                      bClean ? 0 : 3)
                << Mode << ":\n"
                << Out;
        }
        fs::remove(Path);
    }
}

TEST_F(RegionCheckTest, FileStatesAndExitCodes)
{
    const std::string Good = RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk())));
    struct
    {
        const char* m_Name;
        bool m_bCreate;
        std::string m_Bytes;
        const char* m_State;
        std::string m_Detail;
        int m_Exit;
    } Cases[] = {
        {"Empty", true, "", "too-small", "21hs", 3},
        {"InsideTheLocationTable", true, Good.substr(0, 4094), "too-small", "2s5f", 3},
        {"InsideTheTimestamps", true, Good.substr(0, 5000), "too-small", "2jkd", 3},
        {"Missing", false, "", "unreadable", "No such file", 1},
    };
    for (const auto& Case : Cases)
    {
        std::string Path = m_Temp.Path(std::string(Case.m_Name) + ".mcr");
        if (Case.m_bCreate)
        {
            m_Temp.Write(std::string(Case.m_Name) + ".mcr", Case.m_Bytes);
        }
        RegionCheck::sFileResult File = RegionCheck::CheckFile(Path, false);
        EXPECT_EQ(RegionCheck::StateKey(File.m_State), std::string(Case.m_State)) << Case.m_Name;
        EXPECT_NE(File.m_Detail.find(Case.m_Detail), std::string::npos)
            << Case.m_Name << ": " << File.m_Detail;
        EXPECT_TRUE(File.m_Chunks.empty()) << Case.m_Name;
        std::string Out;
        EXPECT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(Path)), Out), Case.m_Exit)
            << Case.m_Name;
    }
    // An unreadable file outweighs problems in another.
    std::string Out;
    std::string Both = TestSupport::Quote(m_Temp.Path("Empty.mcr")) + " " +
                       TestSupport::Quote(m_Temp.Path("Missing.mcr"));
    EXPECT_EQ(TestSupport::RunCommand(Command(Both), Out), 1);
}

TEST_F(RegionCheckTest, OnlyRegularFilesAreRead)
{
    TestSupport::cDeadline Deadline(20);
    const std::string Folder = m_Temp.Path("region");
    fs::create_directory(Folder);
    const struct
    {
        const char* m_Name;
        std::function<bool(const std::string&)> m_Make;
    } Cases[] = {
        {"r.5.5.mcr", [](const std::string& a_Path) { return fs::create_directory(a_Path); }},
        {"r.6.6.mcr", [](const std::string& a_Path) { return mkfifo(a_Path.c_str(), 0600) == 0; }},
        {"r.7.7.mcr",
         [](const std::string& a_Path)
         {
             fs::create_symlink("/dev/null", a_Path);
             return true;
         }},
        {"r.8.8.mcr", TestSupport::MakeSocketFile},
    };
    for (const auto& Case : Cases)
    {
        const std::string Path = (fs::path(Folder) / Case.m_Name).string();
        ASSERT_TRUE(Case.m_Make(Path)) << Case.m_Name;
        RegionCheck::sFileResult File = RegionCheck::CheckFile(Path, false);
        EXPECT_EQ(File.m_State, RegionCheck::eState::Unreadable) << Case.m_Name;
        EXPECT_EQ(File.m_Detail, "not a regular file") << Case.m_Name;
        if (fs::is_directory(Path))
        {
            continue; // a folder named as a PATH is a folder of region files
        }
        std::string Out;
        EXPECT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(Path)), Out), 1)
            << Case.m_Name;
        EXPECT_NE(Out.find(Path + ": unreadable: not a regular file\n"), std::string::npos) << Out;
    }
    // Found in a folder, each is named the same way beside a good file.
    m_Temp.Write("region/r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk()))));
    std::string Out;
    EXPECT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(Folder)), Out), 1);
    for (const auto& Case : Cases)
    {
        EXPECT_NE(Out.find(std::string(Case.m_Name) + ": unreadable: not a regular file\n"),
                  std::string::npos)
            << Out;
    }
    EXPECT_NE(Out.find("5 files: 1 ok, 0 too small for their tables, 4 unreadable"),
              std::string::npos)
        << Out;
}

TEST_F(RegionCheckTest, UsageErrorsAndHelp)
{
    std::string Out;
    EXPECT_EQ(TestSupport::RunCommand(Command("--help"), Out), 0);
    EXPECT_NE(Out.find("Usage: regioncheck"), std::string::npos);
    for (const char* Arguments :
         {"", "--bogus x.mcr", "-x x.mcr", "-j 0 x.mcr", "-j 257 x.mcr", "-j x.mcr", "-j",
          "--jobs=0 x.mcr", "--jobs", "-j ' 4' x.mcr", "--json=yes x.mcr", "--salvage=no x.mcr"})
    {
        EXPECT_EQ(TestSupport::RunCommand(Command(Arguments), Out), 2) << Arguments;
        EXPECT_EQ(Out, "") << Arguments;
    }
    // Options go anywhere among the paths; after "--" everything is a path.
    const std::string Good = TestSupport::Quote(
        m_Temp.Write("r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk())))));
    for (const std::string& Arguments :
         {"-j 256 " + Good, "-j4 " + Good, "--jobs=2 " + Good, "--jobs 2 " + Good, Good + " --json",
          "--sal " + Good, "-- " + Good})
    {
        EXPECT_EQ(TestSupport::RunCommand(Command(Arguments), Out), 0) << Arguments;
    }
    EXPECT_EQ(TestSupport::RunCommand(Command(Good + " --json"), Out), 0);
    EXPECT_EQ(Out.rfind("{\"file\":", 0), 0u) << Out;
    EXPECT_EQ(TestSupport::RunCommand(Command("-- --json"), Out), 1);
    EXPECT_NE(Out.find("--json: unreadable: No such file or directory"), std::string::npos) << Out;
}

TEST_F(RegionCheckTest, TextReportNamesEachProblemAndCountsStatuses)
{
    m_Temp.Write("r.0.0.mcr", RegionWithRecord(Zlib(cNbtBytes().Raw({13}).Take())));
    std::string Out;
    ASSERT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(m_Temp.Dir().string())), Out), 3);
    std::string Line = (m_Temp.Dir() / REGION_NAME).string() +
                       ": chunk 5, 1 (slot 37): document not whole: unknown tag: UNKNOWN TAG d";
    EXPECT_NE(Out.find(Line), std::string::npos) << Out;
    EXPECT_NE(Out.find("; left out\n"), std::string::npos) << Out;
    // The sound chunk has no line of its own; the table counts both.
    EXPECT_EQ(Out.find("(slot 0)"), std::string::npos) << Out;
    EXPECT_NE(Out.find("\nok "), std::string::npos) << Out;
    EXPECT_NE(Out.find("\ndocument not whole "), std::string::npos) << Out;
    EXPECT_NE(Out.find("\ntotal                                               2\n"),
              std::string::npos)
        << Out;
}

TEST_F(RegionCheckTest, JsonHasOneObjectPerFileWithItsChunks)
{
    // In a file whose name gives no region numbers, a chunk without xPos has no x at all.
    m_Temp.Write("a.mcr", RegionWithRecord(Zlib(LevelNbt(false, true))));
    m_Temp.Write("b.mcr", std::string(10, '\0'));
    std::string Out;
    ASSERT_EQ(TestSupport::RunCommand(
                  Command("--json " + TestSupport::Quote(m_Temp.Dir().string())), Out),
              3);
    std::istringstream Lines(Out);
    std::vector<nlohmann::json> Files;
    for (std::string Line; std::getline(Lines, Line);)
    {
        Files.push_back(nlohmann::json::parse(Line));
    }
    ASSERT_EQ(Files.size(), 2u) << Out;
    EXPECT_EQ(Files[0]["file"], (m_Temp.Dir() / "a.mcr").string());
    EXPECT_EQ(Files[0]["state"], "ok");
    const nlohmann::json& Chunks = Files[0]["chunks"];
    ASSERT_EQ(Chunks.size(), 2u);
    EXPECT_EQ(Chunks[0]["slot"], GOOD_SLOT);
    EXPECT_EQ(Chunks[0]["x"], 0);
    EXPECT_EQ(Chunks[0]["status"], "ok");
    EXPECT_EQ(Chunks[0]["verdict"], "entered");
    EXPECT_EQ(Chunks[1]["slot"], SLOT);
    EXPECT_TRUE(Chunks[1]["x"].is_null());
    EXPECT_EQ(Chunks[1]["z"], 1);
    EXPECT_EQ(Chunks[1]["status"], "no-position");
    EXPECT_EQ(Chunks[1]["verdict"], "entered");
    EXPECT_EQ(Files[1]["state"], "too-small");
    EXPECT_TRUE(Files[1]["chunks"].is_array() && Files[1]["chunks"].empty());
}

TEST_F(RegionCheckTest, OutputDoesNotDependOnTheNumberOfThreads)
{
    std::vector<sStatusCase> Cases = StatusCases();
    for (size_t Index = 0; Index < Cases.size(); ++Index)
    {
        m_Temp.Write("r." + std::to_string(Index) + ".0.mcr", Cases[Index].m_Bytes);
    }
    m_Temp.Write("r.-1.2.mcr", WorldKit::MakeRegion(-1, 2, 40, 3).m_Bytes);
    std::string Dir = TestSupport::Quote(m_Temp.Dir().string());
    for (const char* Format : {"", "--json "})
    {
        std::string One, Four;
        EXPECT_EQ(TestSupport::RunCommand(Command(std::string(Format) + "-j 1 " + Dir), One), 3);
        EXPECT_EQ(TestSupport::RunCommand(Command(std::string(Format) + "-j4 " + Dir), Four), 3);
        EXPECT_GT(One.size(), 1000u);
        EXPECT_EQ(One, Four) << Format;
    }
}

TEST(RegionCheckAgreement, StatusCases)
{
    for (const sStatusCase& Case : StatusCases())
    {
        ExpectAgreement(Case.m_Bytes, Case.m_Name);
    }
}

// A stream past the NBT library's cap: a chunk of zeros one byte too long.
TEST(RegionCheckAgreement, StreamBeyondTheLibrarysCap)
{
    const std::string Bytes = RegionWithRecord(WorldKit::ChunkRecord(WorldKit::ZlibCompress(
        std::string(size_t(cNBTData::SCRATCH_CAPACITY) + 1, '\0'), Z_BEST_SPEED)));
    TestSupport::cTempDir Temp("regioncheck-cap");
    RegionCheck::sFileResult File = RegionCheck::CheckFile(Temp.Write(REGION_NAME, Bytes), false);
    const RegionCheck::sChunkResult* Damaged = FindSlot(File, SLOT);
    ASSERT_NE(Damaged, nullptr);
    EXPECT_EQ(Damaged->m_Status, eStatus::StreamBroken);
    EXPECT_EQ(Damaged->m_Verdict, eVerdict::LeftOut);
    EXPECT_EQ(Damaged->m_Detail, "zlib -5 (inflates to more than 125829120 bytes)");
    ExpectAgreement(Bytes, "beyond the cap");
}

TEST(RegionCheckAgreement, GeneratedRegions)
{
    ExpectAgreement(WorldKit::MakeRegion(0, 0, 64, 11).m_Bytes, "64 chunks");
    ExpectAgreement(WorldKit::MakeRegion(0, 0, 5, 12).m_Bytes, "5 chunks");
}

// Cuts at every sector boundary and across the records, and flipped bytes in the tables, the
// record headers and the streams.
TEST(RegionCheckAgreement, DamagedFiles)
{
    const std::string Full = WorldKit::MakeRegion(0, 0, 3, 21).m_Bytes;
    std::vector<size_t> Cuts;
    for (size_t Boundary = 0; Boundary <= Full.size(); Boundary += Region::SECTOR_BYTES)
    {
        for (size_t Size = (Boundary < 3) ? 0 : Boundary - 3; Size <= Boundary + 6; ++Size)
        {
            Cuts.push_back(Size);
        }
    }
    for (size_t Size = 8192; Size < Full.size(); Size += 1021)
    {
        Cuts.push_back(Size);
    }
    for (size_t Size : Cuts)
    {
        if (Size <= Full.size())
        {
            ExpectAgreement(Full.substr(0, Size), "cut to " + std::to_string(Size));
        }
    }
    for (size_t Offset = 0; Offset < Full.size(); Offset += 397)
    {
        std::string Flipped = Full;
        Flipped[Offset] = static_cast<char>(Flipped[Offset] ^ 0x5a);
        ExpectAgreement(Flipped, "byte " + std::to_string(Offset) + " flipped");
    }
    // Every byte of the used location entries, sector counts included.
    const size_t ENTRY_BYTES = Region::TABLE_BYTES / Region::CHUNK_SLOTS;
    TestSupport::cTempDir Temp("regioncheck-table");
    for (const RegionCheck::sChunkResult& Chunk :
         RegionCheck::CheckFile(Temp.Write(REGION_NAME, Full), false).m_Chunks)
    {
        for (size_t Offset = Chunk.m_Slot * ENTRY_BYTES; Offset < (Chunk.m_Slot + 1) * ENTRY_BYTES;
             ++Offset)
        {
            std::string Flipped = Full;
            Flipped[Offset] = static_cast<char>(Flipped[Offset] ^ 0x21);
            ExpectAgreement(Flipped, "table byte " + std::to_string(Offset) + " flipped");
        }
    }
}

} // namespace
