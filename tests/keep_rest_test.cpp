// The side file beside each pack, and region files made again from the two: every world the
// kit makes goes region -> region2pak --keep-rest -> pak2region -> region with every chunk's
// inflated document, timestamp and stored record as they were, and converting the result
// gives the same packs. Damaged side files are refused; failures of the pair's writes keep the
// earlier pair.
#include "ConvertInProcess.h"
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "formats/RestFormat.h"
#include "pak2region/cRebuild.h"
#include "support/Endian.h"
#include "worldkit/cNbtBytes.h"
#include "worldkit/cWorldWriter.h"
#include "worldkit/cZlibCases.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace
{

const std::string REGION_NAME = "r.0.0.mcr";
const std::string PACK_NAME = "X0_Z0.pak";
const std::string REST_NAME = "X0_Z0.rest";

// A slot of a region file as its bytes hold it: timestamp, and the record at its location
// (length field on, cut at the end of the file); empty when the slot names no sector.
struct sSlotBytes
{
    uint32_t m_Timestamp = 0;
    std::string m_Record;
};

std::vector<sSlotBytes> SlotsOf(const std::string& a_Region)
{
    std::vector<sSlotBytes> Slots(Region::CHUNK_SLOTS);
    if (a_Region.size() < Region::HEADER_BYTES)
    {
        return Slots;
    }
    const auto* Bytes = reinterpret_cast<const unsigned char*>(a_Region.data());
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        Slots[Slot].m_Timestamp = Endian::ReadBig32(Bytes + Region::TABLE_BYTES + 4 * Slot);
        const uint64_t Offset = uint64_t(Region::LocationIn(Bytes, Slot).m_Sector) * 4096;
        if ((Offset == 0) || (Offset + 4 > a_Region.size()))
        {
            continue;
        }
        const uint64_t Length = 4 + uint64_t(Endian::ReadBig32(Bytes + Offset));
        Slots[Slot].m_Record = a_Region.substr(Offset, std::min<uint64_t>(Length, a_Region.size() - Offset));
    }
    return Slots;
}

// The inflated document of a record (length field, type, zlib stream); "" when it does not
// inflate whole.
std::string Inflated(const std::string& a_Record)
{
    if (a_Record.size() < 5)
    {
        return "";
    }
    z_stream Stream = {};
    inflateInit(&Stream);
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(a_Record.data() + 5));
    Stream.avail_in = static_cast<uInt>(a_Record.size() - 5);
    std::string Out;
    int Result = Z_OK;
    char Piece[65536];
    while (Result == Z_OK)
    {
        Stream.next_out = reinterpret_cast<Bytef*>(Piece);
        Stream.avail_out = sizeof(Piece);
        Result = inflate(&Stream, Z_NO_FLUSH);
        Out.append(Piece, sizeof(Piece) - Stream.avail_out);
    }
    inflateEnd(&Stream);
    return (Result == Z_STREAM_END) ? Out : "";
}

// Two region files hold the same chunks: each slot's timestamp and inflated document.
bool SameChunks(const std::string& a_One, const std::string& a_Other)
{
    const std::vector<sSlotBytes> One = SlotsOf(a_One), Other = SlotsOf(a_Other);
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        if ((One[Slot].m_Timestamp != Other[Slot].m_Timestamp) ||
            (One[Slot].m_Record.empty() != Other[Slot].m_Record.empty()) ||
            (Inflated(One[Slot].m_Record) != Inflated(Other[Slot].m_Record)))
        {
            return false;
        }
    }
    return true;
}

// Scratch folders: one for the original, one for the region made again.
class KeepRest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (const fs::path& Dir : {m_Original.Dir(), m_Again.Dir()})
        {
            ASSERT_FALSE(Dir.empty());
            fs::create_directory(Dir / "region");
            fs::create_directory(Dir / "world");
        }
    }

    // Converts a_Region with --keep-rest in a_Dir; false when the conversion failed.
    static TestSupport::sConversion Convert(const fs::path& a_Dir, const std::string& a_Region,
                                            bool a_bSalvage, bool a_bKeepRest)
    {
        fs::remove(a_Dir / "world" / PACK_NAME);
        fs::remove(a_Dir / "world" / REST_NAME);
        EXPECT_TRUE(WorldKit::WriteWholeFile((a_Dir / "region" / REGION_NAME).string(), a_Region));
        return TestSupport::ConvertInProcess(a_Dir, REGION_NAME, PACK_NAME, a_bSalvage, {},
                                             a_bKeepRest);
    }

    // The whole round trip of one region file; the side file as read, for further checks.
    Rest::sRest ExpectRoundTrip(const std::string& a_Region, bool a_bSalvage,
                                const std::string& a_Case)
    {
        Rest::sRest Rest;
        const TestSupport::sConversion First = Convert(m_Original.Dir(), a_Region, a_bSalvage, true);
        EXPECT_EQ(First.m_Result, 1) << a_Case << ": " << First.m_Output << First.m_Report.m_Failure;
        if (First.m_Result != 1)
        {
            return Rest;
        }
        const fs::path RestPath = m_Original.Dir() / "world" / REST_NAME;
        EXPECT_EQ(Rest::Read(RestPath.string(), Rest), "") << a_Case;
        std::string Rebuilt;
        Rebuild::sCounts Counts;
        EXPECT_EQ(Rebuild::RegionBytes(First.m_Pack, Rest, Rebuilt, Counts), "") << a_Case;

        const std::vector<sSlotBytes> Before = SlotsOf(a_Region);
        const std::vector<sSlotBytes> After = SlotsOf(Rebuilt);
        for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
        {
            const Rest::sSlot& Kept = Rest.m_Slots[Slot];
            const std::string Where = a_Case + ", slot " + std::to_string(Slot);
            EXPECT_EQ(After[Slot].m_Timestamp, Before[Slot].m_Timestamp) << Where;
            switch (Kept.m_Kind)
            {
            case Rest::eKind::Cut:
            case Rest::eKind::Whole:
                EXPECT_GE(After[Slot].m_Record.size(), 5u) << Where;
                EXPECT_EQ(After[Slot].m_Record.substr(4, 1), Before[Slot].m_Record.substr(4, 1)) << Where << ": type";
                EXPECT_TRUE(Inflated(After[Slot].m_Record) == Inflated(Before[Slot].m_Record))
                    << Where << ": the document differs";
                EXPECT_FALSE(Inflated(After[Slot].m_Record).empty()) << Where;
                break;
            case Rest::eKind::Stored:
                EXPECT_TRUE(After[Slot].m_Record == Before[Slot].m_Record) << Where;
                break;
            case Rest::eKind::Unread:
                EXPECT_TRUE(After[Slot].m_Record.empty()) << Where;
                break;
            case Rest::eKind::Empty:
                EXPECT_TRUE(After[Slot].m_Record.empty()) << Where;
                EXPECT_TRUE(Before[Slot].m_Record.empty()) << Where;
                break;
            }
        }
        const TestSupport::sConversion Again = Convert(m_Again.Dir(), Rebuilt, a_bSalvage, false);
        EXPECT_EQ(Again.m_Result, 1) << a_Case;
        EXPECT_TRUE(Again.m_Pack == First.m_Pack) << a_Case << ": the pack differs";
        return Rest;
    }

    TestSupport::cTempDir m_Original{"region2pak-rest"};
    TestSupport::cTempDir m_Again{"region2pak-again"};
};

int CountKind(const Rest::sRest& a_Rest, Rest::eKind a_Kind)
{
    int Count = 0;
    for (const Rest::sSlot& Slot : a_Rest.m_Slots)
    {
        Count += (Slot.m_Kind == a_Kind) ? 1 : 0;
    }
    return Count;
}

TEST_F(KeepRest, GeneratedWorldsComeBackWhole)
{
    struct
    {
        const char* m_Name;
        int m_Chunks;
        WorldKit::eTerrain m_Terrain;
    } const CASES[] = {
        {"full natural region", 1024, WorldKit::eTerrain::Natural},
        {"37 chunks", 37, WorldKit::eTerrain::Natural},
        {"flat region", 200, WorldKit::eTerrain::Flat},
    };
    for (const auto& Case : CASES)
    {
        const WorldKit::sRegionPlan Plan = WorldKit::MakeRegion(0, 0, Case.m_Chunks, 11, Case.m_Terrain);
        const Rest::sRest Rest = ExpectRoundTrip(Plan.m_Bytes, false, Case.m_Name);
        // Every generated chunk is cut: the side file keeps no block array twice.
        EXPECT_EQ(CountKind(Rest, Rest::eKind::Cut), Case.m_Chunks) << Case.m_Name;
    }
}

// A region with every kind of slot: chunks with entities, tile entities, biomes, an int height
// map and padding; short arrays; a gzip stream; every damaged and odd zlib stream of the kit;
// a zlib stream under type 1; an overlap and a sector beyond 2 GiB; and, with salvage, a last
// record cut short.
std::string DamagedRegion(bool a_bCutLast)
{
    WorldKit::cRegionWriter Writer;
    int Slot = 0;
    uint32_t Timestamp = 1000;
    auto Add = [&](const std::string& a_Record) { return Writer.AddRecord(Slot++, a_Record, Timestamp++); };
    WorldKit::sChunk Rich = WorldKit::WithContents(WorldKit::MakeChunk(0, 0, 3), 5, 7, true);
    const uint32_t RichSector = Add(WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Rich))));
    WorldKit::sChunk Odd = WorldKit::MakeChunk(1, 0, 3);
    Odd.m_bIntHeightMap = true;
    Odd.m_PaddingBytes = 3000;
    Add(WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Odd), 1)));
    WorldKit::sChunk Short = WorldKit::MakeChunk(2, 0, 3);
    Short.m_Blocks.resize(100);
    Add(WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Short))));
    Add(WorldKit::ChunkRecord(WorldKit::GzipCompress(WorldKit::ChunkNbt(WorldKit::MakeChunk(3, 0, 3))), 1));
    Add(WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(WorldKit::MakeChunk(4, 0, 3))), 1));
    for (const WorldKit::sZlibCase& Case : WorldKit::ZlibCases())
    {
        // A record of no stored bytes ends the walk: that is a damaged table, not a chunk.
        if (!Case.m_Stream.empty())
        {
            Add(WorldKit::ChunkRecord(Case.m_Stream));
        }
    }
    Writer.SetLocation(Slot++, RichSector, 1);    // shares the rich chunk's sector
    Writer.SetLocation(Slot++, 0xfffff0, 1); // beyond 2 GiB
    const std::string Last = WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(WorldKit::MakeChunk(5, 0, 3))));
    Writer.AddRecord(900, Last, 77);
    std::string Bytes = Writer.Bytes(false);
    if (a_bCutLast)
    {
        Bytes.resize(Bytes.size() - Last.size() / 2);
    }
    return Bytes;
}

TEST_F(KeepRest, DamagedRegionsComeBackAsStored)
{
    {
        const Rest::sRest Rest = ExpectRoundTrip(DamagedRegion(false), false, "damaged");
        EXPECT_GE(CountKind(Rest, Rest::eKind::Cut), 4);
        EXPECT_GE(CountKind(Rest, Rest::eKind::Stored), 3);
        EXPECT_EQ(CountKind(Rest, Rest::eKind::Unread), 2);
        // The overlapped slot keeps the bytes its location names, the slot beyond 2 GiB none.
        int Overlapped = 5;
        for (const WorldKit::sZlibCase& Case : WorldKit::ZlibCases())
        {
            Overlapped += Case.m_Stream.empty() ? 0 : 1;
        }
        EXPECT_EQ(Rest.m_Slots[Overlapped].m_Code, Region::Code::OVERLAP);
        EXPECT_EQ(Rest.m_Slots[Overlapped].m_Record.size(), 4096u);
        EXPECT_EQ(Rest.m_Slots[Overlapped + 1].m_Code, Region::Code::SECTOR_OUT_OF_RANGE);
        EXPECT_TRUE(Rest.m_Slots[Overlapped + 1].m_Record.empty());
        EXPECT_EQ(Rest.m_Slots[2].m_Code, "2b01");
        EXPECT_EQ(Rest.m_Slots[3].m_Kind, Rest::eKind::Stored);
        EXPECT_EQ(Rest.m_Slots[4].m_Type, 1) << "a zlib stream under type 1 keeps its type";
    }
    const std::string Cut = DamagedRegion(true);
    const Rest::sRest Rest = ExpectRoundTrip(Cut, true, "damaged, last record cut, salvaged");
    const Rest::sSlot& Last = Rest.m_Slots[900];
    EXPECT_EQ(Last.m_Kind, Rest::eKind::Unread);
    EXPECT_EQ(Last.m_Code, Region::Code::RECORD_DATA);
    // What the file held of the record is kept, to the end of the file.
    const std::vector<sSlotBytes> Slots = SlotsOf(Cut);
    EXPECT_TRUE(std::string(Last.m_Record.begin(), Last.m_Record.end()) == Slots[900].m_Record);
}

// Random documents: tag order, nested lists of compounds, long lists, extra tags of every
// type, the arrays anywhere in "Level"; and documents that cannot be cut exactly.
class cRandomDocument
{
  public:
    explicit cRandomDocument(uint32_t a_Seed) : m_Random(a_Seed) {}

    enum class eTwist
    {
        None,
        DuplicateData,    // "Data" twice
        LongBlocks,       // "Blocks" one byte longer than the pack keeps
        BlocksAsIntArray, // an int array "Blocks" beside the byte array
    };

    std::string Make(eTwist a_Twist)
    {
        cNbtBytes Nbt;
        Nbt.Compound("");
        if (Below(2) == 0)
        {
            Nbt.String("Before", Text());
        }
        Nbt.Compound("Level");
        std::vector<int> Order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
        std::shuffle(Order.begin(), Order.end(), m_Random);
        for (int Part : Order)
        {
            switch (Part)
            {
            case 0:
                Nbt.ByteArray("Blocks", Bytes(a_Twist == eTwist::LongBlocks ? 32769 : 32768));
                break;
            case 1:
                Nbt.ByteArray("Data", Bytes(16384));
                break;
            case 2:
                Nbt.ByteArray("BlockLight", Bytes(16384));
                break;
            case 3:
                Nbt.ByteArray("SkyLight", Bytes(16384));
                break;
            case 4:
                Nbt.Int("xPos", static_cast<int32_t>(Below(100))).Int("zPos", -7);
                break;
            case 5:
                Compounds(Nbt, "Entities", 3);
                break;
            case 6:
            {
                const int32_t Count = static_cast<int32_t>(Below(5000));
                Nbt.List("Long", cNBTCompound::TAG_Int, Count);
                for (int32_t Item = 0; Item < Count; ++Item)
                {
                    Nbt.Big(Below(1u << 31), 4);
                }
                break;
            }
            case 7:
                Nbt.IntArray("Ints", {1, 2, 3}).LongArray("Longs", {-1, 5});
                break;
            case 8:
                Nbt.ByteArray("Blockslike", Bytes(Below(300))).Short("S", 3).Double("D", 0.5);
                break;
            default:
                if (a_Twist == eTwist::DuplicateData)
                {
                    Nbt.ByteArray("Data", Bytes(16384));
                }
                if (a_Twist == eTwist::BlocksAsIntArray)
                {
                    Nbt.IntArray("Blocks", {9});
                }
                Nbt.List("Empty", cNBTCompound::TAG_End, 0);
                break;
            }
        }
        Nbt.End();
        if (Below(2) == 0)
        {
            Nbt.Long("After", 123456789);
        }
        Nbt.End();
        return Nbt.Take();
    }

  private:
    uint32_t Below(uint32_t a_Bound) { return a_Bound == 0 ? 0 : m_Random() % a_Bound; }
    std::string Bytes(size_t a_Count)
    {
        std::string Out(a_Count, '\0');
        for (char& Byte : Out)
        {
            Byte = static_cast<char>(Below(4)); // compressible, as blocks are
        }
        return Out;
    }
    std::string Text() { return std::string(Below(40), static_cast<char>('a' + Below(26))); }
    // A list of compounds, each with a nested list of compounds down to a_Depth.
    void Compounds(cNbtBytes& a_Nbt, const std::string& a_Name, int a_Depth)
    {
        const int32_t Count = static_cast<int32_t>(Below(4));
        a_Nbt.List(a_Name, cNBTCompound::TAG_Compound, Count);
        for (int32_t Item = 0; Item < Count; ++Item)
        {
            a_Nbt.String("id", Text()).DoubleList("Pos", {1.0, 2.0, 3.0});
            if (a_Depth > 0)
            {
                Compounds(a_Nbt, "Items", a_Depth - 1);
            }
            a_Nbt.End();
        }
    }

    std::mt19937 m_Random;
};

TEST_F(KeepRest, RandomDocumentsComeBackWhole)
{
    using eTwist = cRandomDocument::eTwist;
    const eTwist TWISTS[] = {eTwist::None, eTwist::DuplicateData, eTwist::LongBlocks,
                             eTwist::BlocksAsIntArray};
    for (uint32_t Seed = 1; Seed <= 6; ++Seed)
    {
        cRandomDocument Documents(Seed);
        WorldKit::cRegionWriter Writer;
        std::vector<eTwist> Twists;
        for (int Slot = 0; Slot < 24; ++Slot)
        {
            const eTwist Twist = TWISTS[Slot % 4];
            Writer.AddRecord(Slot * 37 % 1024,
                             WorldKit::ChunkRecord(WorldKit::ZlibCompress(Documents.Make(Twist))),
                             Seed * 100 + Slot);
            Twists.push_back(Twist);
        }
        const Rest::sRest Rest = ExpectRoundTrip(Writer.Bytes(), false, "seed " + std::to_string(Seed));
        for (int Slot = 0; Slot < 24; ++Slot)
        {
            const Rest::eKind Expected = (Twists[Slot] == eTwist::None) ? Rest::eKind::Cut : Rest::eKind::Whole;
            EXPECT_EQ(Rest.m_Slots[Slot * 37 % 1024].m_Kind, Expected)
                << "seed " << Seed << ", slot " << Slot;
        }
    }
}

// Cutting and putting back on their own: what CutArrays refuses, and PutBack's checks.
TEST(RestFormat, CutsOnlyWhatPutsBackExactly)
{
    const WorldKit::sChunk Chunk = WorldKit::MakeChunk(0, 0, 9);
    const std::string Document = WorldKit::ChunkNbt(Chunk);
    const std::string Block = Chunk.BlockArrays();
    const auto* Bytes = reinterpret_cast<const unsigned char*>(Document.data());
    const auto* BlockBytes = reinterpret_cast<const unsigned char*>(Block.data());
    std::vector<Rest::sCut> Cuts;
    std::vector<unsigned char> Rest;
    ASSERT_TRUE(Rest::CutArrays(Bytes, Document.size(), BlockBytes, Cuts, Rest));
    EXPECT_EQ(Rest.size() + Pack::BLOCK_BYTES + 4 * 7 + 6 + 4 + 10 + 8, Document.size());
    std::vector<unsigned char> Back;
    ASSERT_TRUE(Rest::PutBack(Rest, Cuts, BlockBytes, Back));
    EXPECT_TRUE(std::string(Back.begin(), Back.end()) == Document);

    // Another block, a document cut anywhere: no cut.
    std::string Other = Block;
    Other[Pack::DATA_OFFSET + 5] ^= 1;
    EXPECT_FALSE(Rest::CutArrays(Bytes, Document.size(), reinterpret_cast<const unsigned char*>(Other.data()), Cuts, Rest));
    for (size_t Length : {size_t(0), size_t(1), size_t(3), Document.size() / 2, Document.size() - 1})
    {
        EXPECT_FALSE(Rest::CutArrays(Bytes, Length, BlockBytes, Cuts, Rest)) << Length;
        EXPECT_TRUE(Cuts.empty() && Rest.empty());
    }
    // Offsets that do not fit the rest are refused.
    std::vector<Rest::sCut> Wrong = {{0, static_cast<uint32_t>(Document.size())}};
    EXPECT_FALSE(Rest::PutBack(Rest, Wrong, BlockBytes, Back));
    Wrong = {{1, 100}, {2, 50}};
    EXPECT_FALSE(Rest::PutBack(Rest, Wrong, BlockBytes, Back));
}

// A good side file, made by a conversion of the damaged region (every kind of slot).
std::string SideFile()
{
    TestSupport::cTempDir Dir("region2pak-side");
    fs::create_directory(Dir.Dir() / "region");
    fs::create_directory(Dir.Dir() / "world");
    WorldKit::WriteWholeFile(Dir.Path("region/" + REGION_NAME), DamagedRegion(false));
    TestSupport::ConvertInProcess(Dir.Dir(), REGION_NAME, PACK_NAME, false, {}, true);
    std::string Bytes;
    WorldKit::ReadWholeFile(Dir.Path("world/" + REST_NAME), Bytes);
    return Bytes;
}

// The file with its trailer made to match again, so that the checks past the CRC are reached.
std::string WithTrailerFixed(std::string a_Bytes)
{
    a_Bytes.resize(a_Bytes.size() - Rest::TRAILER_BYTES);
    Endian::AppendLittle(a_Bytes, Rest::Crc32(a_Bytes.data(), a_Bytes.size()), 4);
    return a_Bytes;
}

TEST(RestFormat, DamageIsRefusedWithAMessage)
{
    const std::string Good = SideFile();
    Rest::sRest Parsed;
    ASSERT_EQ(Rest::Parse(Good, Parsed), "");
    EXPECT_EQ(WithTrailerFixed(Good), Good);
    // Cut short anywhere, or a byte flipped anywhere: the checksum says so.
    for (size_t Size : {size_t(0), size_t(4), Rest::HEAD_BYTES, Good.size() / 2, Good.size() - 1})
    {
        EXPECT_NE(Rest::Parse(Good.substr(0, Size), Parsed), "") << "cut to " << Size;
    }
    for (size_t At = 0; At < Good.size(); At += 97)
    {
        std::string Damaged = Good;
        Damaged[At] ^= 0x10;
        EXPECT_NE(Rest::Parse(Damaged, Parsed), "") << "flipped at " << At;
    }
    // Past the checksum every field is checked: flip the bytes of the head and the first slots
    // with the trailer fixed; whatever parses gives documents only within their bounds.
    std::vector<unsigned char> Block(Pack::BLOCK_BYTES, 1);
    for (size_t At = 0; At < std::min<size_t>(Good.size() - 4, 600); ++At)
    {
        for (int Bit : {0x01, 0x80})
        {
            std::string Damaged = Good;
            Damaged[At] ^= static_cast<char>(Bit);
            if (Rest::Parse(WithTrailerFixed(Damaged), Parsed) != "")
            {
                continue;
            }
            for (const Rest::sSlot& Slot : Parsed.m_Slots)
            {
                std::vector<unsigned char> Document;
                if (Slot.IsEntered())
                {
                    Rest::OriginalDocument(Slot, Block.data(), Document);
                }
            }
        }
    }
    struct
    {
        const char* m_Name;
        size_t m_At;
        char m_Byte;
        const char* m_Message;
    } const CASES[] = {
        {"magic", 0, 'X', "does not begin"},
        {"version", 4, 2, "version 2"},
        {"slot count", 6, 1, "slots"},
        {"first slot's kind", Rest::HEAD_BYTES, 9, "slot 0: unknown kind 9"},
    };
    for (const auto& Case : CASES)
    {
        std::string Damaged = Good;
        Damaged[Case.m_At] = Case.m_Byte;
        const std::string Error = Rest::Parse(WithTrailerFixed(Damaged), Parsed);
        EXPECT_NE(Error.find(Case.m_Message), std::string::npos) << Case.m_Name << ": " << Error;
    }
}

// A save folder for the programs: region/ with one region file, world/ for its pair.
class KeepRestPrograms : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Save.Dir().empty());
        fs::create_directory(m_Save.Dir() / "region");
        fs::create_directory(m_Save.Dir() / "world");
    }

    void PutRegion(uint64_t a_Seed)
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Save.Path("region/" + REGION_NAME),
                                             WorldKit::MakeRegion(0, 0, 40, a_Seed).m_Bytes));
    }
    // Runs a program in the save folder; its exit status, standard error in a_Error.
    int Run(const std::string& a_Command, std::string& a_Error)
    {
        const std::string Errors = m_Save.Path("errors.txt");
        std::string Out;
        const int Status = TestSupport::RunCommand(
            "cd " + TestSupport::Quote(m_Save.Dir().string()) + " && " + a_Command + " >/dev/null 2>" +
                TestSupport::Quote(Errors),
            Out);
        WorldKit::ReadWholeFile(Errors, a_Error);
        fs::remove(Errors);
        return Status;
    }
    std::string Bytes(const std::string& a_Name) const
    {
        std::string Out;
        WorldKit::ReadWholeFile(m_Save.Path(a_Name), Out);
        return Out;
    }

    TestSupport::cTempDir m_Save{"region2pak-pair"};
};

const std::string REGION2PAK = std::string(REGION2PAK_PATH) + " --keep-rest";
const std::string PAK2REGION = PAK2REGION_PATH;

// Any failure of a write, a sync or a rename before the side file is in place keeps the earlier
// pack and side file as they were, and the summary says which failed and what was kept.
TEST_F(KeepRestPrograms, FailedWritesKeepTheEarlierPair)
{
    struct
    {
        const char* m_Name;
        const char* m_Rules;
        const char* m_Summary;
    } const CASES[] = {
        // The pack's head, entries and blocks are three writes; the side file's is the fourth.
        {"pack write", "write:/world/.region2pak#1", "the pack could not be written"},
        {"pack sync", "fsync:/world/.region2pak#1", "the pack could not be written"},
        {"side file write", "write:/world/.region2pak#4=ENOSPC", "the side file could not be written: No space"},
        {"side file sync", "fsync:/world/.region2pak#2", "the side file could not be written"},
        {"side file rename", "rename:.rest", "the side file could not be written"},
    };
    for (const auto& Case : CASES)
    {
        PutRegion(1);
        std::string Error;
        ASSERT_EQ(Run(REGION2PAK, Error), 0) << Error;
        const std::string Pack = Bytes("world/" + PACK_NAME);
        const std::string Side = Bytes("world/" + REST_NAME);
        PutRegion(2);
        EXPECT_EQ(Run(TestSupport::WithFaults(Case.m_Rules) + REGION2PAK, Error), 1) << Case.m_Name;
        EXPECT_NE(Error.find(Case.m_Summary), std::string::npos) << Case.m_Name << ": " << Error;
        EXPECT_NE(Error.find("kept the earlier X0_Z0.pak"), std::string::npos) << Case.m_Name << ": " << Error;
        EXPECT_TRUE(Bytes("world/" + PACK_NAME) == Pack) << Case.m_Name;
        EXPECT_TRUE(Bytes("world/" + REST_NAME) == Side) << Case.m_Name;
        EXPECT_EQ(std::distance(fs::directory_iterator(m_Save.Dir() / "world"), fs::directory_iterator()), 2)
            << Case.m_Name << ": a temporary is left";
        // The earlier pair is still a pair, and is what -u makes new.
        EXPECT_EQ(Run(PAK2REGION + " -o again world/", Error), 0) << Case.m_Name << ": " << Error;
        fs::remove_all(m_Save.Dir() / "again");
        EXPECT_EQ(Run(REGION2PAK + " -u", Error), 0) << Case.m_Name;
        EXPECT_FALSE(Bytes("world/" + PACK_NAME) == Pack) << Case.m_Name;
    }
    // The one window left: the side file renamed, the pack's rename failed. The two are no pair,
    // and both the summary and pak2region say so.
    PutRegion(1);
    std::string Error;
    ASSERT_EQ(Run(REGION2PAK, Error), 0);
    PutRegion(2);
    EXPECT_EQ(Run(TestSupport::WithFaults("rename:.pak") + REGION2PAK, Error), 1);
    EXPECT_NE(Error.find("X0_Z0.rest is newer than the pack left"), std::string::npos) << Error;
    EXPECT_EQ(Run(PAK2REGION + " -o again world/", Error), 1);
    EXPECT_NE(Error.find("written by another run"), std::string::npos) << Error;
    EXPECT_FALSE(fs::exists(m_Save.Dir() / "again" / REGION_NAME));
}

// -u counts a pack up to date with --keep-rest only beside the side file written with it.
TEST_F(KeepRestPrograms, UpdateAsksForTheSideFile)
{
    PutRegion(1);
    std::string Error;
    ASSERT_EQ(Run(REGION2PAK_PATH, Error), 0);
    EXPECT_EQ(Run(std::string(REGION2PAK_PATH) + " -u", Error), 0);
    EXPECT_NE(Error.find("1 up to date"), std::string::npos) << Error;
    // No side file: converted again, now with it.
    EXPECT_EQ(Run(REGION2PAK + " -u", Error), 0);
    EXPECT_EQ(Error.find("up to date"), std::string::npos) << Error;
    ASSERT_TRUE(fs::exists(m_Save.Dir() / "world" / REST_NAME));
    EXPECT_NE(Error.find("region2pak: kept in the side files beside the packs: "), std::string::npos)
        << Error;
    EXPECT_EQ(Run(REGION2PAK + " -u", Error), 0);
    EXPECT_NE(Error.find("1 up to date"), std::string::npos) << Error;
    // A side file changed or gone: not up to date.
    for (const char* Change : {"damage", "remove"})
    {
        const fs::path Side = m_Save.Dir() / "world" / REST_NAME;
        if (std::string(Change) == "damage")
        {
            std::string Bytes = this->Bytes("world/" + REST_NAME);
            Bytes[Bytes.size() - 1] ^= 1;
            WorldKit::WriteWholeFile(Side.string(), Bytes);
        }
        else
        {
            fs::remove(Side);
        }
        EXPECT_EQ(Run(REGION2PAK + " -u", Error), 0) << Change;
        EXPECT_EQ(Error.find("up to date"), std::string::npos) << Change << ": " << Error;
        Rest::sRest Rest;
        EXPECT_EQ(Rest::Read(Side.string(), Rest), "") << Change;
    }
}

// pak2region writes only where it may, and refuses what is not a pair.
TEST_F(KeepRestPrograms, RebuildRefusesWhatItMustNotWrite)
{
    PutRegion(3);
    std::string Error;
    ASSERT_EQ(Run(REGION2PAK, Error), 0);
    const std::string Original = Bytes("region/" + REGION_NAME);
    fs::create_directory(m_Save.Dir() / "out");
    const fs::path Out = m_Save.Dir() / "out" / REGION_NAME;

    // A folder operand, and the file made again with every chunk as it was.
    EXPECT_EQ(Run(PAK2REGION + " -o out world", Error), 0) << Error;
    EXPECT_TRUE(SameChunks(Bytes("out/" + REGION_NAME), Original));
    // It stands now: refused with 2, naming it, and left alone; --force replaces it.
    WorldKit::WriteWholeFile(Out.string(), "mine");
    EXPECT_EQ(Run(PAK2REGION + " -o out world/X0_Z0.pak", Error), 2);
    EXPECT_NE(Error.find("out/r.0.0.mcr stands already"), std::string::npos) << Error;
    EXPECT_EQ(Bytes("out/" + REGION_NAME), "mine");
    EXPECT_EQ(Run(PAK2REGION + " --force -o out world/X0_Z0.pak", Error), 0) << Error;
    EXPECT_TRUE(SameChunks(Bytes("out/" + REGION_NAME), Original));
    // A symlink at the name is refused, and with --force replaced, never written through.
    fs::remove(Out);
    WorldKit::WriteWholeFile(m_Save.Path("target"), "kept");
    fs::create_symlink(m_Save.Dir() / "target", Out);
    EXPECT_EQ(Run(PAK2REGION + " -o out world", Error), 2);
    EXPECT_EQ(Run(PAK2REGION + " -f -o out world", Error), 0) << Error;
    EXPECT_EQ(Bytes("target"), "kept");
    EXPECT_FALSE(fs::is_symlink(Out));
    // One of its inputs at the name: refused even with --force.
    fs::remove(Out);
    fs::create_hard_link(m_Save.Dir() / "world" / REST_NAME, Out);
    EXPECT_EQ(Run(PAK2REGION + " -f -o out world", Error), 2);
    EXPECT_NE(Error.find("is one of the files read"), std::string::npos) << Error;
    fs::remove(Out);
    // A pack without its side file: refused, saying how to get one.
    fs::rename(m_Save.Dir() / "world" / REST_NAME, m_Save.Dir() / "side");
    EXPECT_EQ(Run(PAK2REGION + " -o out world", Error), 1);
    EXPECT_NE(Error.find("region2pak --keep-rest"), std::string::npos) << Error;
    EXPECT_FALSE(fs::exists(Out));
    // A damaged side file: refused with the reader's words.
    std::string Side = Bytes("side");
    Side[Side.size() / 2] ^= 4;
    WorldKit::WriteWholeFile(m_Save.Path("world/" + REST_NAME), Side);
    EXPECT_EQ(Run(PAK2REGION + " -o out world", Error), 1);
    EXPECT_NE(Error.find("checksum does not match"), std::string::npos) << Error;
    EXPECT_FALSE(fs::exists(Out));
    // nbtdump refuses it too, and shows the sound one slot by slot.
    EXPECT_EQ(Run(std::string(NBTDUMP_PATH) + " world/" + REST_NAME, Error), 1);
    EXPECT_NE(Error.find("not a sound side file"), std::string::npos) << Error;
    fs::rename(m_Save.Dir() / "side", m_Save.Dir() / "world" / REST_NAME);
    std::string Dump;
    EXPECT_EQ(TestSupport::RunCommand(std::string(NBTDUMP_PATH) + " " +
                                          TestSupport::Quote(m_Save.Path("world/" + REST_NAME)) +
                                          " 2>/dev/null",
                                      Dump),
              0);
    EXPECT_NE(Dump.find("entered, kept without its block arrays"), std::string::npos);
    EXPECT_NE(Dump.find("STRING id (Chest)"), std::string::npos);
    EXPECT_EQ(Dump.find("Blocks"), std::string::npos);
    // Usage errors.
    EXPECT_EQ(Run(PAK2REGION + " world", Error), 2);
    EXPECT_EQ(Run(PAK2REGION + " -o out", Error), 2);
}

} // namespace
