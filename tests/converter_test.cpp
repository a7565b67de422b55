// The converter end to end: region2pak run in scratch directories on generated and damaged
// regions, with its exact output and the packs checked byte for byte.
#include "ConvertInProcess.h"
#include "support/Endian.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "TestSupport.h"
#include "nbt/cNBTData.h"
#include "worldkit/cNbtBytes.h"
#include "worldkit/cWorldWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <atomic>
#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using WorldKit::RegionOf;
using WorldKit::sChunk;

// Linked with --wrap=libdeflate_zlib_compress: a test can make the n-th stream come out longer
// than a pack may hold. (The fault shim fails a compressor; it cannot lengthen a stream.)
// Atomic: the converter's threads compress at once.
std::atomic<int> g_DeflateCallsBeforeOverrun{-1};
extern "C" size_t __real_libdeflate_zlib_compress(libdeflate_compressor*, const void*, size_t,
                                                  void*, size_t);
extern "C" size_t __wrap_libdeflate_zlib_compress(libdeflate_compressor* a_Compressor,
                                                  const void* a_In, size_t a_InBytes, void* a_Out,
                                                  size_t a_OutRoom)
{
    size_t Length =
        __real_libdeflate_zlib_compress(a_Compressor, a_In, a_InBytes, a_Out, a_OutRoom);
    int Seen = g_DeflateCallsBeforeOverrun.load();
    while ((Seen > 0) && !g_DeflateCallsBeforeOverrun.compare_exchange_weak(Seen, Seen - 1))
    {
    }
    int Due = 0;
    if ((Seen == 0) && (a_OutRoom > Pack::MaxCompressedSize()) &&
        g_DeflateCallsBeforeOverrun.compare_exchange_strong(Due, -1))
    {
        return Pack::MaxCompressedSize() + 1;
    }
    return Length;
}

namespace
{

constexpr uint64_t SEED = 20240607;
const std::string REGION = "r.0.0.mcr";
const std::string PACK = "X0_Z0.pak";
const std::string EMPTY_PACK("\x01\x01\x00\x00", 4);
// What every conversion ends with once its messages are printed: the two time lines.
const std::string TIME_LINE = "|T\n";
const std::string TOTAL_LINE = "|TOTAL\n";

using TestSupport::Quote;

// The time lines with their seconds replaced, so outputs compare exactly.
std::string WithoutTimes(const std::string& a_Output)
{
    static const std::regex CONVERT("Time to convert chunk: -?[0-9.]+(e[-+][0-9]+)? Seconds\n");
    static const std::regex TOTAL("Time to complete converter: -?[0-9.]+(e[-+][0-9]+)? Seconds\n");
    return std::regex_replace(std::regex_replace(a_Output, CONVERT, TIME_LINE), TOTAL, TOTAL_LINE);
}

// A scratch working directory with "region/" and "world/", removed afterwards.
class cScratch
{
  public:
    explicit cScratch(bool a_Region = true, bool a_World = true)
    {
        if (a_Region)
        {
            fs::create_directory(m_Temp.Dir() / "region");
        }
        if (a_World)
        {
            fs::create_directory(m_Temp.Dir() / "world");
        }
    }
    const fs::path& Dir() const { return m_Temp.Dir(); }
    void Region(const std::string& a_Name, const std::string& a_Bytes) const
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile((m_Temp.Dir() / "region" / a_Name).string(), a_Bytes));
    }
    std::string Pack(const std::string& a_Name = PACK) const
    {
        std::string Bytes;
        EXPECT_TRUE(WorldKit::ReadWholeFile((m_Temp.Dir() / "world" / a_Name).string(), Bytes))
            << a_Name << " missing";
        return Bytes;
    }

    // Runs a program here (shell words, already quoted) and returns its standard output.
    std::string RunCommand(const std::string& a_Command, int* a_Status = nullptr) const
    {
        std::string Output;
        int Status = TestSupport::RunCommand(
            "cd " + Quote(m_Temp.Dir().string()) + " && " + a_Command, Output);
        if (a_Status != nullptr)
        {
            *a_Status = Status;
        }
        return Output;
    }
    // Runs the converter here with a_Arguments (shell words); a_Setup runs in the same shell
    // first (limits, traps). A run in which any file fails exits 1.
    std::string Convert(const std::string& a_Setup = "", int a_ExitStatus = 0,
                        const std::string& a_Arguments = "") const
    {
        int Status = -1;
        std::string Output =
            WithoutTimes(RunCommand(a_Setup + Quote(REGION2PAK_PATH) + a_Arguments, &Status));
        EXPECT_EQ(Status, a_ExitStatus) << Output;
        return Output;
    }

  private:
    TestSupport::cTempDir m_Temp;
};

std::string Converting(const std::string& a_Region = REGION, const std::string& a_Pack = PACK)
{
    return "Now Converting " + a_Region + " to " + a_Pack + "\n";
}

std::string ReadError(const std::string& a_Code, const std::string& a_Region = REGION)
{
    return "ERROR " + a_Code + " READING FROM FILE region/" + a_Region;
}

std::string Compress2(const std::string& a_Block)
{
    std::string Out(compressBound(a_Block.size()), '\0');
    uLongf Length = Out.size();
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&Out[0]), &Length,
                        reinterpret_cast<const Bytef*>(a_Block.data()), a_Block.size(), -1),
              Z_OK);
    Out.resize(Length);
    return Out;
}

// a_Value as its a_Width low bytes, least significant first: the pack's byte order, spelled
// out here rather than taken from the code under test.
std::string LittleBytes(int64_t a_Value, int a_Width)
{
    std::string Bytes;
    for (int Index = 0; Index < a_Width; ++Index)
    {
        Bytes += static_cast<char>((static_cast<uint64_t>(a_Value) >> (8 * Index)) & 0xff);
    }
    return Bytes;
}

// The pack holds exactly these chunks, in this order: the head 1, 1 and the count, each entry
// x, z, compressed size and 81920 as little-endian bytes, each block at the running sum of the
// sizes before it, the compressed bytes of compress2 at the default level, and the four arrays
// inflated back.
void ExpectPack(const std::string& a_Bytes, const std::vector<sChunk>& a_Chunks)
{
    ASSERT_EQ(a_Bytes.substr(0, 4), "\1\1" + LittleBytes(static_cast<int64_t>(a_Chunks.size()), 2));
    size_t Offset = 4 + 16 * a_Chunks.size();
    for (size_t Index = 0; Index < a_Chunks.size(); ++Index)
    {
        const std::string Expected = a_Chunks[Index].BlockArrays();
        const std::string Compressed = Compress2(Expected);
        const std::string Entry = LittleBytes(a_Chunks[Index].m_X, 4) +
                                  LittleBytes(a_Chunks[Index].m_Z, 4) +
                                  LittleBytes(static_cast<int64_t>(Compressed.size()), 4) +
                                  LittleBytes(81920, 4);
        EXPECT_EQ(a_Bytes.substr(4 + 16 * Index, 16), Entry) << "entry " << Index;
        EXPECT_EQ(a_Bytes.substr(Offset, Compressed.size()), Compressed) << "entry " << Index;
        Offset += Compressed.size();
    }
    EXPECT_EQ(a_Bytes.size(), Offset) << "bytes after the last block";
    // And the pack reader reads the same entries back.
    Pack::sPack Pack;
    ASSERT_EQ(Pack::Parse(a_Bytes, Pack), "");
    ASSERT_EQ(Pack.m_Count, a_Chunks.size());
    for (size_t Index = 0; Index < a_Chunks.size(); ++Index)
    {
        const Pack::sEntry& Entry = Pack.m_Entries[Index];
        std::string Expected = a_Chunks[Index].BlockArrays();
        EXPECT_EQ(Entry.m_X, a_Chunks[Index].m_X) << "entry " << Index;
        EXPECT_EQ(Entry.m_Z, a_Chunks[Index].m_Z) << "entry " << Index;
        std::string Block;
        ASSERT_EQ(Pack::InflateBlock(a_Bytes, Entry, Block), "");
        EXPECT_TRUE(Block == Expected) << "entry " << Index << " block differs";
    }
}

sChunk Chunk(int32_t a_X, int32_t a_Z)
{
    return WorldKit::MakeChunk(a_X, a_Z, SEED);
}

// ---------------------------------------------------------------------------
// Batch driver: listing, pack names, directories

TEST(BatchDriver, PackNamesFromEntryNames)
{
    struct
    {
        const char* m_Entry;
        const char* m_Pack;
    } const Cases[] = {
        {"r.-3.12.mcr", "X-3_Z12.pak"},
        {".mcr", "Xcr_Zcr.pak"},
        {"ab.mcr", "X_Zmcr.pak"},
        {"r.0.-1.mcr.bak", "X0_Z-1.pak"},
        {"r.-1000.20000.mcr", "X-1000_Z20000.pak"},
    };
    for (const auto& Case : Cases)
    {
        cScratch Scratch;
        Scratch.Region(Case.m_Entry, WorldKit::cRegionWriter().Bytes());
        Scratch.Region("readme.txt", "passed over");
        EXPECT_EQ(Scratch.Convert(),
                  Converting(Case.m_Entry, Case.m_Pack) + TIME_LINE + TOTAL_LINE);
        EXPECT_EQ(Scratch.Pack(Case.m_Pack), EMPTY_PACK) << Case.m_Entry;
        EXPECT_EQ(std::distance(fs::directory_iterator(Scratch.Dir() / "world"), {}), 1);
    }
}

TEST(BatchDriver, DirectoriesMissingOrEmpty)
{
    cScratch Empty;
    EXPECT_EQ(Empty.Convert(), TOTAL_LINE);
    cScratch NoRegion(false, true);
    EXPECT_EQ(NoRegion.Convert("", 1), TOTAL_LINE);
    cScratch NoWorld(true, false);
    NoWorld.Region("r.1.1.mcr", RegionOf({Chunk(32, 32)}));
    NoWorld.Region(REGION, RegionOf({Chunk(0, 0)}));
    EXPECT_EQ(NoWorld.Convert("", 1), "uhoh!\n" + TIME_LINE + "uhoh!\n" + TIME_LINE + TOTAL_LINE);
    // An entry that is not a regular file fails as one that cannot be opened, never read.
    for (const char* Kind : {"folder", "FIFO"})
    {
        SCOPED_TRACE(Kind);
        cScratch Entry;
        const fs::path Path = Entry.Dir() / "region" / "d.0.0.mcr";
        ASSERT_TRUE((std::string(Kind) == "folder") ? fs::create_directory(Path)
                                                    : (mkfifo(Path.c_str(), 0600) == 0));
        EXPECT_EQ(Entry.Convert("timeout 10 ", 1),
                  Converting("d.0.0.mcr") + TIME_LINE + TOTAL_LINE);
        EXPECT_EQ(Entry.Pack(), "");
    }
}

TEST(BatchDriver, TimeLinesUseDefaultDoubleFormatting)
{
    cScratch Scratch;
    Scratch.Region(REGION, RegionOf({Chunk(0, 0)}));
    std::string Output = Scratch.RunCommand(Quote(REGION2PAK_PATH));
    std::smatch Match;
    std::regex Expected("Now Converting r\\.0\\.0\\.mcr to X0_Z0\\.pak\n"
                        "Time to convert chunk: (\\S+) Seconds\n"
                        "Time to complete converter: (\\S+) Seconds\n");
    ASSERT_TRUE(std::regex_match(Output, Match, Expected)) << Output;
    for (size_t Group : {1, 2})
    {
        // Printed as the stream prints a double by default, so it reads back and prints the same.
        std::ostringstream Reprinted;
        Reprinted << std::stod(Match[Group].str());
        EXPECT_EQ(Reprinted.str(), Match[Group].str());
    }
}

// ---------------------------------------------------------------------------
// Region walk: every failed read names its field and leaves the pack empty

// One chunk at sector 3 (12288), sector 2 left empty, so every field has its own offset.
std::string SmallRegion()
{
    WorldKit::cRegionWriter Writer;
    Writer.SkipSectors(1);
    Writer.AddChunk(0, Chunk(0, 0));
    return Writer.Bytes();
}

TEST(RegionWalk, EachFailedReadHasItsCode)
{
    const std::string Full = SmallRegion();
    const size_t Chunk = 12288;
    const size_t Length = Endian::ReadBig32(reinterpret_cast<const unsigned char*>(&Full[Chunk]));
    struct
    {
        size_t m_Size;
        const char* m_Code;
    } const Cases[] = {
        {0, "21hs"},
        {1, "ks93"},
        {2, "2s5f"},
        {3, "dhj3"},
        {4, "21hs"},
        {4095, "dhj3"},
        {4096, "2jkd"},
        {8191, "2jkd"},
        {8192, "2nkd"},
        {Chunk - 1, "2nkd"},
        {Chunk, "2t32"},
        {Chunk + 1, "2y51"},
        {Chunk + 2, "3424"},
        {Chunk + 3, "sd22"},
        {Chunk + 4, "2341"},
        {Chunk + 5, "rf22"},
        {Chunk + 4 + Length - 1, "rf22"},
    };
    for (const auto& Case : Cases)
    {
        cScratch Scratch;
        Scratch.Region(REGION, Full.substr(0, Case.m_Size));
        EXPECT_EQ(Scratch.Convert("", 1),
                  Converting() + ReadError(Case.m_Code) + TIME_LINE + TOTAL_LINE)
            << "cut at " << Case.m_Size;
        // Shorter than its tables, the file holds no chunk: its pack is a pack of none.
        EXPECT_EQ(Scratch.Pack(), (Case.m_Size < Region::HEADER_BYTES)
                                      ? std::string("\x01\x01\x00\x00", 4)
                                      : std::string())
            << "cut at " << Case.m_Size;
    }
}

TEST(RegionWalk, LengthsThatCannotBeSatisfied)
{
    // Below 2 there are no compressed bytes; the large ones exceed what the file holds and
    // must fail before any buffer of that size is attempted.
    for (uint32_t Length : {0u, 1u, 5000u, 0x7fffffffu, 0xffffffffu})
    {
        WorldKit::cRegionWriter Writer;
        std::string Record;
        Endian::AppendBig(Record, Length, 4);
        Record += std::string(4000, '\x02');
        Writer.AddRecord(0, Record);
        cScratch Scratch;
        Scratch.Region(REGION, Writer.Bytes());
        EXPECT_EQ(Scratch.Convert("", 1), Converting() + ReadError("rf22") + TIME_LINE + TOTAL_LINE)
            << Length;
        EXPECT_EQ(Scratch.Pack(), "");
    }
}

TEST(RegionWalk, SectorOneEndsBeforeAnyChunk)
{
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, Chunk(0, 0));
    Writer.SetLocation(700, 1, 1);
    cScratch Scratch;
    Scratch.Region(REGION, Writer.Bytes());
    EXPECT_EQ(Scratch.Convert("", 1),
              Converting() + "ERROR 2s31 IN COLLECTED CHUNK OFFSETS 4096" + TIME_LINE + TOTAL_LINE);
    EXPECT_EQ(Scratch.Pack(), "");
}

TEST(RegionWalk, SkipsReachEveryChunkInFileOrder)
{
    const std::vector<sChunk> Chunks = {Chunk(-5, 3), Chunk(7, -9), Chunk(0, 0)};
    const std::string Stored = WorldKit::ZlibCompress(WorldKit::ChunkNbt(Chunks[1]));
    struct
    {
        const char* m_Label;
        std::string m_Region;
    } Cases[3];

    // First chunk at sector 5; slots deliberately not in file order.
    WorldKit::cRegionWriter AtSectorFive;
    AtSectorFive.SkipSectors(3);
    AtSectorFive.AddChunk(900, Chunks[0]);
    AtSectorFive.AddChunk(3, Chunks[1]);
    AtSectorFive.AddChunk(512, Chunks[2]);
    Cases[0] = {"FirstChunkAtSectorFive", AtSectorFive.Bytes()};

    // The middle record fills its two sectors exactly (zeros after the stream stay unread
    // by zlib), so the next header follows directly.
    WorldKit::cRegionWriter BackToBack;
    BackToBack.AddChunk(1, Chunks[0]);
    BackToBack.AddRecord(
        2, WorldKit::ChunkRecord(Stored + std::string(8192 - 5 - Stored.size(), '\0')));
    BackToBack.AddChunk(0, Chunks[2]);
    Cases[1] = {"BackToBack", BackToBack.Bytes()};

    // The file ends with the last chunk's last byte.
    WorldKit::cRegionWriter EndsWithChunk;
    EndsWithChunk.AddChunk(5, Chunks[0]);
    EndsWithChunk.AddChunk(6, Chunks[1]);
    EndsWithChunk.AddChunk(4, Chunks[2]);
    Cases[2] = {"LastChunkEndsTheFile", EndsWithChunk.Bytes(false)};

    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cScratch Scratch;
        Scratch.Region(REGION, Case.m_Region);
        EXPECT_EQ(Scratch.Convert(), Converting() + TIME_LINE + TOTAL_LINE);
        ExpectPack(Scratch.Pack(), Chunks);
    }
}

// ---------------------------------------------------------------------------
// Inflate: a stream that does not inflate whole is reported and left out, nothing else printed
// for it; a chunk past the first buffer is inflated again into a larger one and entered

TEST(RegionWalk, InflateFailures)
{
    const std::string Corrupt =
        "ERROR: Decompressing chunk data! -3Input data corrupted or incomplete\n";
    sChunk Big = Chunk(1, 2);
    Big.m_PaddingBytes = 200000; // more than the first inflate buffer holds
    std::string Whole = WorldKit::ZlibCompress(WorldKit::ChunkNbt(Chunk(3, 4)));
    std::string Flipped = Whole;
    Flipped[Whole.size() / 2] = static_cast<char>(Flipped[Whole.size() / 2] ^ 0x08);
    // One byte more than the NBT library takes; zeros, so the stream stays small.
    std::string BeyondTheCap = WorldKit::ZlibCompress(
        std::string(size_t(cNBTData::SCRATCH_CAPACITY) + 1, '\0'), Z_BEST_SPEED);
    sChunk After = Chunk(-1, -1);
    struct
    {
        const char* m_Label;
        std::string m_Stored;
        std::string m_Output;
        std::vector<sChunk> m_Entered;
        int m_ExitStatus; // 3 when a chunk is left out
    } const Cases[] = {
        {"GzipStored", WorldKit::GzipCompress(WorldKit::ChunkNbt(Chunk(1, 2))), Corrupt, {After}, 3},
        {"InflatesBeyondTheFirstBuffer",
         WorldKit::ZlibCompress(WorldKit::ChunkNbt(Big)),
         "",
         {Big, After},
         0},
        {"StreamCutAfterTheArrays", Whole.substr(0, Whole.size() - 40), Corrupt, {After}, 3},
        {"StreamWithoutItsChecksum", Whole.substr(0, Whole.size() - 4), Corrupt, {After}, 3},
        {"StreamBitFlipped", Flipped, Corrupt, {After}, 3},
        {"BeyondTheLibrarysCap",
         BeyondTheCap,
         "ERROR: Decompressing chunk data! -5Not enough room in output buffer\n",
         {After},
         3},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        WorldKit::cRegionWriter Writer;
        Writer.AddRecord(0, WorldKit::ChunkRecord(Case.m_Stored));
        Writer.AddChunk(1, After);
        cScratch Scratch;
        Scratch.Region(REGION, Writer.Bytes());
        EXPECT_EQ(Scratch.Convert("", Case.m_ExitStatus),
                  Converting() + Case.m_Output + TIME_LINE + TOTAL_LINE);
        ExpectPack(Scratch.Pack(), Case.m_Entered);
    }
}

// ---------------------------------------------------------------------------
// Pack exactness

TEST(ChunkPack, GeneratedRegionsConvertExactly)
{
    struct
    {
        int32_t m_RegionX;
        int32_t m_RegionZ;
        int m_Chunks;
    } const Cases[] = {{-1, -2, 37}, {0, 0, 1}, {0, 0, 0}, {3, -1, 1024}};
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Chunks);
        WorldKit::sRegionPlan Plan =
            WorldKit::MakeRegion(Case.m_RegionX, Case.m_RegionZ, Case.m_Chunks, SEED);
        std::vector<sChunk> Chunks;
        for (const auto& Coordinates : Plan.m_Chunks)
        {
            Chunks.push_back(Chunk(Coordinates.first, Coordinates.second));
        }
        cScratch Scratch;
        Scratch.Region(REGION, Plan.m_Bytes);
        EXPECT_EQ(Scratch.Convert(), Converting() + TIME_LINE + TOTAL_LINE);
        std::string Pack = Scratch.Pack();
        ExpectPack(Pack, Chunks);
        if (Case.m_Chunks == 0)
        {
            EXPECT_EQ(Pack, EMPTY_PACK);
        }
        if (Case.m_Chunks == 1024)
        {
            EXPECT_EQ(Pack.substr(2, 2), std::string("\x00\x04", 2));
            EXPECT_GT(Pack.size() - 4 - 16 * 1024, 5242880u) << "the data area must outgrow 5 MiB";
        }
    }
}

TEST(ChunkPack, DuplicateExtremeAndMissingPositionsAreEntered)
{
    const int32_t MIN = std::numeric_limits<int32_t>::min();
    const int32_t MAX = std::numeric_limits<int32_t>::max();
    sChunk NoPosition = Chunk(9, 9);
    std::string Nbt = WorldKit::ChunkNbt(NoPosition);
    // Rename "xPos" so it is not found: the entry gets x = 0.
    Nbt.replace(Nbt.find("xPos"), 4, "xPoz");
    NoPosition.m_X = 0;
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, Chunk(4, 4));
    Writer.AddChunk(1, Chunk(4, 4));
    Writer.AddRecord(2, WorldKit::ChunkRecord(WorldKit::ZlibCompress(Nbt)));
    Writer.AddChunk(3, Chunk(MIN, MAX));
    Writer.AddChunk(4, Chunk(MAX, MIN));
    cScratch Scratch;
    Scratch.Region(REGION, Writer.Bytes());
    EXPECT_EQ(Scratch.Convert(), Converting() + TIME_LINE + TOTAL_LINE);
    ExpectPack(Scratch.Pack(),
               {Chunk(4, 4), Chunk(4, 4), NoPosition, Chunk(MIN, MAX), Chunk(MAX, MIN)});
}

// Later saves keep "HeightMap" as an int array ahead of "Blocks"; such chunks are entered whole
// and print nothing, and chunks of the older layout beside them are unaffected.
TEST(ChunkPack, ChunksWithIntArraysAreEntered)
{
    sChunk Later = Chunk(1, 2);
    Later.m_bIntHeightMap = true;
    sChunk LaterWithLongs = Chunk(3, 4);
    LaterWithLongs.m_bIntHeightMap = true;
    std::string Nbt = WorldKit::ChunkNbt(LaterWithLongs);
    // A long array inside "Level", before its end byte and the root's.
    cNbtBytes Longs;
    Longs.LongArray("Stamps", {1, -1, INT64_MIN});
    Nbt.insert(Nbt.size() - 2, Longs.Take());
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, Later);
    Writer.AddRecord(1, WorldKit::ChunkRecord(WorldKit::ZlibCompress(Nbt)));
    Writer.AddChunk(2, Chunk(5, 6));
    cScratch Scratch;
    Scratch.Region(REGION, Writer.Bytes());
    EXPECT_EQ(Scratch.Convert(), Converting() + TIME_LINE + TOTAL_LINE);
    ExpectPack(Scratch.Pack(), {Later, LaterWithLongs, Chunk(5, 6)});
}

// ---------------------------------------------------------------------------
// Damage the converter survives: the chunk is skipped with a line, the walk goes on

TEST(Choices, DamagedEntriesAndChunksAreSkipped)
{
    const std::string Path = " IN FILE region/r.0.0.mcr\n";
    auto WithArray = [](std::string sChunk::*a_Array, size_t a_Size)
    {
        sChunk Damaged = Chunk(50, 50);
        (Damaged.*a_Array).resize(a_Size);
        return Damaged;
    };
    struct
    {
        const char* m_Label;
        sChunk m_Damaged;
    } const ShortArrays[] = {
        {"BlocksMissing", WithArray(&sChunk::m_Blocks, 0)},
        {"DataShort", WithArray(&sChunk::m_Data, 100)},
        {"BlockLightMissing", WithArray(&sChunk::m_BlockLight, 0)},
        {"SkyLightOneByteShort", WithArray(&sChunk::m_SkyLight, 16383)},
    };
    for (const auto& Case : ShortArrays)
    {
        SCOPED_TRACE(Case.m_Label);
        WorldKit::cRegionWriter Writer;
        Writer.AddChunk(10, Chunk(1, 1));
        uint32_t Sector = Writer.AddChunk(11, Case.m_Damaged);
        Writer.AddChunk(12, Chunk(2, 2));
        cScratch Scratch;
        Scratch.Region(REGION, Writer.Bytes());
        EXPECT_EQ(Scratch.Convert("", 3),
                  Converting() + "ERROR 2b01 CHUNK AT OFFSET " + std::to_string(Sector * 4096) +
                      " LACKS FULL BLOCK ARRAYS, SKIPPED" + Path + TIME_LINE + TOTAL_LINE);
        ExpectPack(Scratch.Pack(), {Chunk(1, 1), Chunk(2, 2)});
    }

    // Sectors from 524288 on lie beyond 2 GiB; a second entry naming a sector already read,
    // or one inside the chunk before it, cannot be reached by the forward pass.
    WorldKit::cRegionWriter Writer;
    uint32_t First = Writer.AddChunk(0, Chunk(1, 1));
    Writer.AddChunk(1, Chunk(2, 2));
    Writer.SetLocation(2, 524288, 1);
    Writer.SetLocation(3, 0xffffff, 1);
    Writer.SetLocation(4, First, 1);
    Writer.SetLocation(5, First + 1, 1);
    cScratch Scratch;
    Scratch.Region(REGION, Writer.Bytes());
    EXPECT_EQ(Scratch.Convert("", 3),
              Converting() + "ERROR 2s32 SECTOR 524288 OUT OF RANGE, CHUNK SKIPPED" + Path +
                  "ERROR 2s32 SECTOR 16777215 OUT OF RANGE, CHUNK SKIPPED" + Path +
                  "ERROR 2s33 CHUNK AT OFFSET 8192 OVERLAPS THE CHUNK BEFORE IT, SKIPPED" + Path +
                  "ERROR 2s33 CHUNK AT OFFSET 12288 OVERLAPS THE CHUNK BEFORE IT, SKIPPED" + Path +
                  TIME_LINE + TOTAL_LINE);
    ExpectPack(Scratch.Pack(), {Chunk(1, 1), Chunk(2, 2)});
}

// What a walk reports: the slots of the records it read whole, and its failure codes.
class cWalkLog : public Region::cWalkVisitor
{
  public:
    void OnFailure(const Region::sFailure& a_Failure) override
    {
        m_Failures.push_back(a_Failure.m_Code);
    }
    void OnSectorOutOfRange(int, uint32_t) override {}
    void OnOverlap(int, uint32_t) override {}
    bool OnRecord(const Region::sRecord& a_Record) override
    {
        m_Slots.push_back(a_Record.m_Slot);
        return true;
    }

    std::vector<int> m_Slots;
    std::vector<std::string> m_Failures;
};

TEST(Choices, PipedRegionsReadWithoutTrustingTheLength)
{
    // A pipe has no size to check a length against: the buffer grows only with what arrives.
    // The programs read only regular files; the walk takes any stream.
    WorldKit::cRegionWriter Lying;
    Lying.AddRecord(0, WorldKit::ChunkRecord(std::string(3000, '\x07')));
    std::string LyingBytes = Lying.Bytes();
    LyingBytes.replace(8192, 4, "\xff\xff\xff\xff");
    struct
    {
        const char* m_Label;
        std::string m_Bytes;
        std::vector<int> m_Slots;
        std::vector<std::string> m_Failures;
    } const Cases[] = {
        {"Good", RegionOf({Chunk(0, 0), Chunk(1, 1)}), {0, 1}, {}},
        {"LengthBeyondTheData", LyingBytes, {}, {"rf22"}},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        int Pipe[2];
        ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
        // The whole fixture fits in the pipe, so it is written before the walk reads it.
        ASSERT_GE(fcntl(Pipe[1], F_SETPIPE_SZ, 1 << 20), static_cast<int>(Case.m_Bytes.size()));
        ASSERT_EQ(write(Pipe[1], Case.m_Bytes.data(), Case.m_Bytes.size()),
                  static_cast<ssize_t>(Case.m_Bytes.size()));
        close(Pipe[1]);
        FILE* Stream = fdopen(Pipe[0], "rb");
        ASSERT_NE(Stream, nullptr);
        Region::cWalk Walk(Stream, false);
        cWalkLog Log;
        Walk.Run(Log);
        fclose(Stream);
        EXPECT_EQ(Walk.Reader().Size(), -1);
        EXPECT_EQ(Log.m_Slots, Case.m_Slots);
        EXPECT_EQ(Log.m_Failures, Case.m_Failures);
    }
}

TEST(Choices, NamesBeyondTheOldPathBuffersConvert)
{
    const std::string Long(200, '7');
    const std::string Region = "r.-1." + Long + ".mcr";
    const std::string Pack = "X-1_Z" + Long + ".pak";
    cScratch Scratch;
    Scratch.Region(Region, RegionOf({Chunk(0, 0)}));
    EXPECT_EQ(Scratch.Convert(), Converting(Region, Pack) + TIME_LINE + TOTAL_LINE);
    ExpectPack(Scratch.Pack(Pack), {Chunk(0, 0)});
}

// ---------------------------------------------------------------------------
// Mended faults: a region that cannot be opened and a pack that cannot be written fail

TEST(MendedFaults, WriteFailuresLeaveAnEmptyPack)
{
    // A symlink where the pack goes is replaced by the pack, never written through.
    cScratch Linked;
    Linked.Region(REGION, RegionOf({Chunk(0, 0)}));
    fs::create_symlink("/dev/full", Linked.Dir() / "world" / PACK);
    EXPECT_EQ(Linked.Convert(), Converting() + TIME_LINE + TOTAL_LINE);
    EXPECT_FALSE(fs::is_symlink(Linked.Dir() / "world" / PACK));
    ExpectPack(Linked.Pack(), {Chunk(0, 0)});

    // A file-size limit lets the first 8 KiB reach the disk; the pack is truncated after.
    cScratch Limited;
    Limited.Region(REGION, RegionOf({Chunk(0, 0), Chunk(0, 1), Chunk(0, 2), Chunk(0, 3)}));
    EXPECT_EQ(Limited.Convert("trap '' XFSZ; ulimit -f 16; ", 1),
              Converting() + "ERROR wr31 WRITING TO FILE world/X0_Z0.pak" + TIME_LINE + TOTAL_LINE);
    EXPECT_EQ(Limited.Pack(), "");
}

// Converter's result, called in-process in a scratch directory.
TEST(MendedFaults, ResultsOfConverter)
{
    WorldKit::cRegionWriter Truncated;
    struct
    {
        const char* m_Label;
        const char* m_Region; // null: no region file at all
        std::string m_Bytes;
        bool m_World;
        int m_Result;
    } const Cases[] = {
        {"Converted", "r.0.0.mcr", RegionOf({Chunk(0, 0)}), true, 1},
        {"RegionCannotBeOpened", nullptr, "", true, 0},
        {"ReadFails", "r.0.0.mcr", RegionOf({Chunk(0, 0)}).substr(0, 100), true, 0},
        {"PackCannotBeCreated", "r.0.0.mcr", RegionOf({Chunk(0, 0)}), false, 0},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cScratch Scratch(true, Case.m_World);
        if (Case.m_Region != nullptr)
        {
            Scratch.Region(Case.m_Region, Case.m_Bytes);
        }
        TestSupport::sConversion Conversion =
            TestSupport::ConvertInProcess(Scratch.Dir(), REGION, PACK);
        EXPECT_EQ(Conversion.m_Result, Case.m_Result) << Conversion.m_Output;
        EXPECT_EQ(Conversion.m_Report.m_Failure.empty(), Case.m_Result == 1)
            << Conversion.m_Report.m_Failure;
        if (Case.m_Region == nullptr)
        {
            EXPECT_EQ(Conversion.m_Output, Converting());
            EXPECT_EQ(Scratch.Pack(), "");
        }
    }
}

// What a failed conversion says it leaves: "kept the earlier" only for the very file that stood
// at the name when it began, of the size it had; whatever took its place, or changed it, is not.
TEST(FailedPack, OnlyTheEarlierFileAsItWasIsKept)
{
    const std::string Earlier = "an earlier pack";
    const std::string Path = "world/" + PACK;
    const struct
    {
        const char* m_Label;
        bool m_bBefore; // a file at the name when the conversion begins
        std::function<void()> m_Meanwhile;
        ePackLeft m_Left;
    } Cases[] = {
        {"Unchanged", true, [] {}, ePackLeft::KeptEarlier},
        {"GrownInPlace", true,
         [&] { std::ofstream(Path, std::ios::binary | std::ios::app) << "+"; },
         ePackLeft::NewNotSynced},
        {"CutInPlace", true, [&] { fs::resize_file(Path, Earlier.size() - 1); },
         ePackLeft::NewNotSynced},
        // A new file of the earlier one's size renamed over it: only the inode tells.
        {"ReplacedByOneOfItsSize", true,
         [&]
         {
             ASSERT_TRUE(WorldKit::WriteWholeFile("world/new", std::string(Earlier.size(), 'n')));
             fs::rename("world/new", Path);
         },
         ePackLeft::NewNotSynced},
        {"AppearedMeanwhile", false, [&] { ASSERT_TRUE(WorldKit::WriteWholeFile(Path, Earlier)); },
         ePackLeft::NewNotSynced},
        {"RemovedMeanwhile", true, [&] { fs::remove(Path); }, ePackLeft::EmptyPack},
        {"NoneAtAll", false, [] {}, ePackLeft::EmptyPack},
    };
    const fs::path Start = fs::current_path();
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cScratch Scratch;
        fs::current_path(Scratch.Dir());
        if (Case.m_bBefore)
        {
            ASSERT_TRUE(WorldKit::WriteWholeFile(Path, Earlier));
        }
        const sPackIdentity Before = sPackIdentity::Of(Path);
        Case.m_Meanwhile();
        sConversionReport Report;
        EXPECT_TRUE(cDeOrvash::LeaveFailedPack(PACK, Before, Report));
        EXPECT_EQ(static_cast<int>(Report.m_PackLeft), static_cast<int>(Case.m_Left));
        const bool bKept = Report.m_PackLeft == ePackLeft::KeptEarlier;
        EXPECT_EQ(PackLeftWords(Report.m_PackLeft, PACK) == "kept the earlier " + PACK, bKept);
        if (Report.m_PackLeft == ePackLeft::EmptyPack)
        {
            // An empty file, which no reader takes for a pack of no chunks.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Path)));
            EXPECT_EQ(Scratch.Pack(), "");
        }
        fs::current_path(Start);
    }
}

// Three chunks, the file ending inside the third: reading it would fail the whole conversion,
// so a walk that gets there stops early or fails.
std::string RegionCutInItsThirdChunk()
{
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, Chunk(1, 1));
    Writer.AddChunk(1, Chunk(2, 2));
    uint32_t Third = Writer.AddChunk(2, Chunk(3, 3));
    return Writer.Bytes().substr(0, Third * 4096 + 100);
}

// A pack short of a chunk the walk would enter is no pack: the file fails, as on a failed read,
// and the chunks after are not read.
TEST(ChunkPack, AFailedCompressionFailsTheFile)
{
    cScratch Scratch;
    Scratch.Region(REGION, RegionCutInItsThirdChunk());
    TestSupport::sConversion Conversion;
    {
        TestSupport::cFaults Faults("compress2#2");
        Conversion = TestSupport::ConvertInProcess(Scratch.Dir(), REGION, PACK);
    }
    EXPECT_EQ(Conversion.m_Result, 0);
    EXPECT_EQ(Conversion.m_Output, Converting() + "Error compressing data (-4)");
    EXPECT_EQ(Conversion.m_Report.m_Failure,
              "the chunk at slot 1, offset 16384 could not be compressed (zlib -4)");
    EXPECT_EQ(Conversion.m_Report.m_Entered, 0);
    EXPECT_EQ(Conversion.m_Report.m_LeftOut, 3);
    EXPECT_EQ(Conversion.m_Pack, "");
}

// ---------------------------------------------------------------------------
// Compression levels: other bytes, the same blocks

// The pack's blocks inflated by zlib alone, as any reader of the format inflates them.
std::vector<std::string> BlocksByZlib(const std::string& a_Pack)
{
    Pack::sPack Pack;
    EXPECT_EQ(Pack::Parse(a_Pack, Pack), "");
    std::vector<std::string> Blocks;
    for (const Pack::sEntry& Entry : Pack.m_Entries)
    {
        std::string Block(Pack::BLOCK_BYTES + 1, '\0');
        uLongf Length = Block.size();
        EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(&Block[0]), &Length,
                             reinterpret_cast<const Bytef*>(a_Pack.data()) + Entry.m_FileOffset,
                             Entry.m_CompressedSize),
                  Z_OK);
        Block.resize(Length);
        Blocks.push_back(Block);
    }
    return Blocks;
}

// Two regions, so that -j 2 runs two workers; each level's packs against the default's.
TEST(CompressionLevel, EachLevelGivesTheDefaultBlocks)
{
    struct sRegion
    {
        std::string m_Name;
        std::string m_Pack;
        WorldKit::sRegionPlan m_Plan;
    };
    const std::vector<sRegion> Regions = {
        {"r.0.0.mcr", "X0_Z0.pak", WorldKit::MakeRegion(0, 0, 60, SEED)},
        {"r.-1.2.mcr", "X-1_Z2.pak", WorldKit::MakeRegion(-1, 2, 3, SEED)},
    };
    auto Fill = [&Regions](const cScratch& a_Scratch)
    {
        for (const sRegion& Region : Regions)
        {
            a_Scratch.Region(Region.m_Name, Region.m_Plan.m_Bytes);
        }
    };
    cScratch Default;
    Fill(Default);
    const std::string Output = Default.Convert();
    std::vector<std::string> DefaultPacks;
    for (const sRegion& Region : Regions)
    {
        DefaultPacks.push_back(Default.Pack(Region.m_Pack));
        // Without the option the bytes are compress2's at the default level, as ever.
        std::vector<sChunk> Chunks;
        for (const auto& Coordinates : Region.m_Plan.m_Chunks)
        {
            Chunks.push_back(Chunk(Coordinates.first, Coordinates.second));
        }
        ExpectPack(DefaultPacks.back(), Chunks);
    }

    struct
    {
        int m_Level;
        const char* m_Jobs;
    } const Cases[] = {{1, "1"}, {4, "2"}, {6, "1"}, {9, "2"}, {12, "1"}};
    for (const auto& Case : Cases)
    {
        const std::string Arguments =
            " --level " + std::to_string(Case.m_Level) + " -j " + Case.m_Jobs;
        SCOPED_TRACE(Arguments);
        cScratch Scratch;
        Fill(Scratch);
        EXPECT_EQ(Scratch.Convert("", 0, Arguments), Output);
        for (size_t Index = 0; Index < Regions.size(); ++Index)
        {
            const std::string& Name = Regions[Index].m_Pack;
            std::string Pack = Scratch.Pack(Name);
            EXPECT_NE(Pack, DefaultPacks[Index]) << Name << ": the level had no effect";
            Pack::sPack Parsed, DefaultParsed;
            ASSERT_EQ(Pack::Parse(Pack, Parsed), "");
            ASSERT_EQ(Pack::Parse(DefaultPacks[Index], DefaultParsed), "");
            ASSERT_EQ(Parsed.m_Count, DefaultParsed.m_Count);
            for (size_t Entry = 0; Entry < Parsed.m_Count; ++Entry)
            {
                EXPECT_EQ(Parsed.m_Entries[Entry].m_X, DefaultParsed.m_Entries[Entry].m_X);
                EXPECT_EQ(Parsed.m_Entries[Entry].m_Z, DefaultParsed.m_Entries[Entry].m_Z);
            }
            EXPECT_TRUE(BlocksByZlib(Pack) == BlocksByZlib(DefaultPacks[Index]))
                << Name << ": blocks differ from the default's";
            int Status = -1;
            std::string Check =
                Scratch.RunCommand(Quote(PAKCHECK_PATH) + " --summary world/" + Name, &Status);
            EXPECT_EQ(Status, 0) << Check;
        }
    }
}

TEST(CompressionLevel, AStreamBeyondThePackBoundIsRefused)
{
    // As a failed compress2: the file fails.
    cScratch Scratch;
    Scratch.Region(REGION, RegionCutInItsThirdChunk());
    // On threads the walk reads past the chunk that fails, up to the cut: nothing of that is
    // said, as in a run that takes one chunk at a time.
    for (int Threads : {1, 4})
    {
        SCOPED_TRACE(std::to_string(Threads) + " threads");
        g_DeflateCallsBeforeOverrun = 1;
        TestSupport::sConversion Conversion = TestSupport::ConvertOnce(
            Scratch.Dir(), REGION, PACK, false, Pack::sCompression{9}, false, {Threads, false});
        g_DeflateCallsBeforeOverrun = -1;
        EXPECT_EQ(Conversion.m_Result, 0);
        EXPECT_EQ(Conversion.m_Output, Converting() + "Error compressing data (-5)");
        EXPECT_EQ(Conversion.m_Report.m_LeftOut, 3);
        EXPECT_EQ(Conversion.m_Pack, "");
    }
}

// ---------------------------------------------------------------------------
// The tools

TEST(Tools, SampleWorldConvertsAndInspects)
{
    cScratch Scratch(false, false);
    int Status = -1;
    Scratch.RunCommand(Quote(GENWORLD_PATH) + " --out sample --regions 2 --chunks 5 --seed 9",
                       &Status);
    ASSERT_EQ(Status, 0);
    std::string Region;
    ASSERT_TRUE(
        WorldKit::ReadWholeFile((Scratch.Dir() / "sample/region/r.0.-1.mcr").string(), Region));
    EXPECT_TRUE(Region == WorldKit::MakeRegion(0, -1, 5, 9).m_Bytes)
        << "generator not deterministic";
    Scratch.RunCommand("cd sample && " + Quote(REGION2PAK_PATH), &Status);
    ASSERT_EQ(Status, 0);
    std::string Summary = Scratch.RunCommand(
        Quote(PAKCHECK_PATH) + " --summary sample/world/X-1_Z-1.pak sample/world/X0_Z-1.pak",
        &Status);
    EXPECT_EQ(Status, 0) << Summary;
    EXPECT_NE(Summary.find("2 packs, 10 chunks, 0 malformed"), std::string::npos) << Summary;
}

TEST(Tools, InspectorWarnsAboutRepeatedCoordinates)
{
    const int32_t MIN = std::numeric_limits<int32_t>::min();
    const int32_t MAX = std::numeric_limits<int32_t>::max();
    const std::string Warning = "pakcheck: p.pak: ";
    const std::string Unseen = "; a reader sees only one of them\n";
    struct
    {
        const char* m_Label;
        std::vector<std::pair<int32_t, int32_t>> m_Entries;
        std::string m_Warnings;
    } const Cases[] = {
        {"NoneRepeated", {{0, 0}, {1, 2}, {2, 1}, {-1, -1}}, ""},
        {"OnePairApart", {{4, 4}, {0, 0}, {4, 4}}, Warning + "2 entries hold x 4, z 4" + Unseen},
        {"EachInCoordinateOrder",
         {{7, -2}, {MAX, MIN}, {-3, 5}, {7, -2}, {-3, 5}, {7, -2}, {5, -3}, {MAX, MIN}},
         Warning + "2 entries hold x -3, z 5" + Unseen + Warning + "3 entries hold x 7, z -2" +
             Unseen + Warning + "2 entries hold x 2147483647, z -2147483648" + Unseen},
    };
    const std::string Block = Chunk(0, 0).BlockArrays();
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cScratch Scratch(false, false);
        Pack::cWriter Writer;
        for (const auto& Entry : Case.m_Entries)
        {
            ASSERT_EQ(Writer.Add(Entry.first, Entry.second,
                                 reinterpret_cast<const unsigned char*>(Block.data())),
                      Z_OK);
        }
        FILE* File = fopen((Scratch.Dir() / "p.pak").c_str(), "wb");
        ASSERT_NE(File, nullptr);
        EXPECT_TRUE(Writer.Write(File));
        ASSERT_EQ(fclose(File), 0);
        for (const char* Options : {"", "--summary "})
        {
            int Status = -1;
            std::string Output =
                Scratch.RunCommand(Quote(PAKCHECK_PATH) + " " + Options + "p.pak 2>err", &Status);
            EXPECT_EQ(Status, 0) << Output;
            std::string Errors;
            ASSERT_TRUE(WorldKit::ReadWholeFile((Scratch.Dir() / "err").string(), Errors));
            EXPECT_EQ(Errors, Case.m_Warnings) << Options;
            // The entries are all there to list, repeats included.
            EXPECT_NE(Output.find(std::to_string(Case.m_Entries.size()) + " chunks"),
                      std::string::npos)
                << Output;
        }
    }
}

TEST(Tools, InspectorRejectsMalformedPacks)
{
    const std::string Good = []
    {
        cScratch Scratch;
        Scratch.Region(REGION, RegionOf({Chunk(0, 0), Chunk(1, 0)}));
        Scratch.Convert();
        return Scratch.Pack();
    }();
    auto Changed = [&Good](size_t a_At, char a_Byte)
    {
        std::string Bytes = Good;
        Bytes[a_At] = a_Byte;
        return Bytes;
    };
    // The last block's entry given a_Size compressed bytes, the data area padded to match.
    auto LastBlockSized = [&Good](uint32_t a_Size)
    {
        std::vector<unsigned char> Bytes(Good.begin(), Good.end());
        const size_t SizeAt = 4 + 16 + 8;
        Bytes.resize(Bytes.size() - Endian::ReadLittle32(Bytes.data() + SizeAt) + a_Size, 0);
        Endian::WriteLittle32(Bytes.data() + SizeAt, a_Size);
        return std::string(Bytes.begin(), Bytes.end());
    };
    const uint32_t Bound = static_cast<uint32_t>(Pack::MaxCompressedSize());
    struct
    {
        const char* m_Label;
        std::string m_Bytes;
        int m_Status;
        std::string m_Reason; // the row's own, in pakcheck's output; "" for a good pack
    } const Cases[] = {
        {"Good", Good, 0, ""},
        {"Empty", "", 1, "p.pak: MALFORMED: shorter than the 4-byte head\n"},
        {"WrongHead", Changed(1, 2), 1, "p.pak: MALFORMED: head does not start with 01 01\n"},
        // A third entry is read where the data area begins.
        {"CountAboveEntries", Changed(2, 3), 1, "p.pak: MALFORMED: entry 2 has uncompressed size"},
        {"OneByteMissing", Good.substr(0, Good.size() - 1), 1, "p.pak: MALFORMED: file size " + std::to_string(Good.size() - 1) +
             " does not match the entries (" + std::to_string(Good.size()) + ")\n"},
        {"UncompressedSizeWrong", Changed(4 + 14, 0), 1, "p.pak: MALFORMED: entry 0 has uncompressed size 16384\n"},
        {"OneByteExtra", Good + '\0', 1, "p.pak: MALFORMED: file size " + std::to_string(Good.size() + 1) +
             " does not match the entries (" + std::to_string(Good.size()) + ")\n"},
        // A stream followed by padding inflates; the size only has to be possible.
        {"CompressedSizeAtTheBound", LastBlockSized(Bound), 0, ""},
        {"CompressedSizeAboveTheBound", LastBlockSized(Bound + 1), 1, "p.pak: MALFORMED: entry 1 has an impossible compressed size\n"},
        {"BlockCorrupted", Changed(4 + 32 + 2, static_cast<char>(Good[4 + 32 + 2] ^ 0x55)), 1,
         "p.pak: MALFORMED: entry 0: block does not inflate (zlib -3)\n"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cScratch Scratch(false, false);
        ASSERT_TRUE(WorldKit::WriteWholeFile((Scratch.Dir() / "p.pak").string(), Case.m_Bytes));
        int Status = -1;
        std::string Output = Scratch.RunCommand(Quote(PAKCHECK_PATH) + " p.pak 2>&1", &Status);
        EXPECT_EQ(Status, Case.m_Status) << Output;
        if (Case.m_Reason.empty())
        {
            EXPECT_EQ(Output.find("malformed"), std::string::npos) << Output;
        }
        else
        {
            EXPECT_NE(Output.find(Case.m_Reason), std::string::npos) << Output;
        }
    }
}

TEST(Tools, InspectorReadsOnlyRegularFiles)
{
    cScratch Scratch(false, false);
    ASSERT_EQ(mkfifo((Scratch.Dir() / "fifo.pak").c_str(), 0600), 0);
    fs::create_directory(Scratch.Dir() / "folder.pak");
    for (const char* Path : {"fifo.pak", "folder.pak", "/dev/null"})
    {
        int Status = -1;
        std::string Output =
            Scratch.RunCommand("timeout 10 " + Quote(PAKCHECK_PATH) + " " + Path, &Status);
        EXPECT_EQ(Status, 1) << Path;
        EXPECT_EQ(Output,
                  std::string(Path) + ": MALFORMED: cannot read the file (not a regular file)\n");
    }
}

} // namespace
