// The region fixer, held to agreement with the checker and the converter: on every damaged
// fixture the repaired file checks clean but for what the report leaves, converts without
// salvage to exactly the entries salvage gave from the damaged file, and is left alone by a
// second run. Then the backup, in-place repair, signals, failures of our own and the program.
#include "ConvertInProcess.h"
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "regioncheck/cRegionCheck.h"
#include "regionfix/cRegionFix.h"
#include "support/Endian.h"
#include "worldkit/cNbtBytes.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using RegionCheck::eStatus;
using RegionCheck::eVerdict;
using RegionFix::eAction;
using RegionFix::eOutcome;
using TestSupport::Quote;
using WorldKit::cRegionWriter;
using WorldKit::sChunk;

// The macro expands to an if without braces, and the semicolon at the call ends it, so an else
// written after a call would bind to this if. ADD_FAILURE is not fatal: the caller goes on and can
// name several left-over files in one pass.
#define ADD_FAILURE_IF_TEMPORARY(a_bTemporary, a_Path)                                             \
    if (a_bTemporary)                                                                              \
    ADD_FAILURE() << "left: " << (a_Path)

namespace
{

const char* const REGION_NAME = "r.0.0.mcr";
// A slot is x + 32 * z within the region, so chunk 5, 1 is 5 + 32 = 37 and SLOT + 1 is chunk 6, 1.
// Several tests compare with texts that spell out slot 37 or slot 38, so this number cannot change
// without them.
constexpr int SLOT = 37; // chunk 5, 1: the slot the fixtures damage
// The base of the sound chunks' timestamps: slot 40 gets 0x5eed0028. These lie far from the small
// stamps the damaged records carry (9, 11, 12 and so on), so a stamp that ended up at another slot
// shows at once.
constexpr uint32_t STAMP = 0x5eed0000;

// The position is the one the chunk itself names, not where it will be stored: storing ChunkAt(6,
// 1) at slot 37 is how a wrongly located chunk is made. A different seed gives a chunk of the same
// position that can be told from the first, as the backup tests need.
sChunk ChunkAt(int32_t a_X, int32_t a_Z, uint64_t a_Seed = 7)
{
    return WorldKit::MakeChunk(a_X, a_Z, a_Seed);
}

// The NBT is compressed with zlib whatever a_Type says, so the type is just the label written on
// the record. 2 is the label that matches zlib.
std::string Record(const sChunk& a_Chunk, uint8_t a_Type = 2)
{
    return WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(a_Chunk)), a_Type);
}

// The a_Width lowest bytes of a_Value, highest first, as region files store numbers. Big(0, 4) is
// a length field that says zero.
std::string Big(uint64_t a_Value, int a_Width)
{
    std::string Bytes;
    Endian::AppendBig(Bytes, a_Value, a_Width);
    return Bytes;
}

// Sound chunks at slots 0, 1 and 40 (each its own, with a timestamp of its own), then what
// a_Damage adds.
std::string RegionWith(const std::function<void(cRegionWriter&)>& a_Damage)
{
    // The writer starts empty, and what is added to it first comes first in the file. The tables
    // fill sectors 0 and 1, so the record of slot 0 stands at sector 2, which is where the fixture
    // that shares the first chunk's sector points.
    cRegionWriter Writer;
    for (int Slot : {0, 1, 40})
    {
        // Slot and position agree here: slot 40 gets chunk 40 % 32 = 8, 40 / 32 = 1. A sound chunk
        // that named another position would be reported as wrongly located in every fixture built
        // on this one.
        Writer.AddRecord(Slot, Record(ChunkAt(Slot % 32, Slot / 32)), STAMP + Slot);
    }
    // The damage comes last so that it can refer to the sound records by their sectors and does
    // not shift them.
    a_Damage(Writer);
    return Writer.Bytes();
}

std::string WithRecord(const std::string& a_Record, int a_Slot = SLOT)
{
    // The timestamp 9 is small and not zero, so it differs from the stamps of the sound chunks and
    // from that of an empty slot.
    return RegionWith([&](cRegionWriter& a_Writer) { a_Writer.AddRecord(a_Slot, a_Record, 9); });
}

std::string WithLocation(uint32_t a_Sector, uint8_t a_Count)
{
    // Only the table entry is set and no record is added, so the entry names whatever bytes happen
    // to be at that sector: a table, another chunk's record or nothing at all.
    return RegionWith([&](cRegionWriter& a_Writer)
                      { a_Writer.SetLocation(SLOT, a_Sector, a_Count); });
}

struct sCase
{
    // Not owned. For the fixtures it points to a literal; for the swept cases it points into the
    // vector of names the caller passed to SweptCases, which has to live and stay unchanged as
    // long as the cases are used.
    const char* m_Name;
    std::string m_Bytes;
};

// The damaged fixtures: one per status the checker gives, and the layouts a fixer meets.
std::vector<sCase> Cases()
{
    // The sound content of slot 37's own chunk. The fixtures below wrap it in different ways, so
    // that each differs from a good record in one respect: its label, its length or its stream.
    const std::string Nbt = WorldKit::ChunkNbt(ChunkAt(5, 1));
    const std::string Stream = WorldKit::ZlibCompress(Nbt);
    std::string Flipped = Stream;
    // One bit is flipped in the middle of the stream. The zlib header at its start stays as it
    // was, so the record looks right from outside and the damage shows when the stream is
    // inflated.
    Flipped[Stream.size() / 2] = static_cast<char>(Flipped[Stream.size() / 2] ^ 0x08);
    sChunk ShortBlocks = ChunkAt(5, 1);
    // The block array is cut to 100 bytes. The stream still inflates and the NBT still parses, so
    // the damage can be found only by looking at the size of the array.
    ShortBlocks.m_Blocks.resize(100);
    sChunk NoSkyLight = ChunkAt(5, 1);
    NoSkyLight.m_SkyLight.clear();
    sChunk Huge = ChunkAt(5, 1);
    // An entry's sector count is one byte, at most 255 sectors of 4096 bytes, or 1,044,480 bytes.
    // 1,100,000 bytes of padding alone need 269 sectors.
    Huge.m_PaddingBytes = 1100000; // stored, it needs more sectors than an entry can count
    const sChunk Full = ChunkAt(5, 1);
    // Written tag by tag, because MakeChunk's chunks have both coordinates. All four block arrays
    // are there in full, so the lack of zPos is the one thing wrong with it.
    cNbtBytes NoZ;
    NoZ.Compound("").Compound("Level").Int("xPos", 5);
    NoZ.ByteArray("Blocks", Full.m_Blocks).ByteArray("Data", Full.m_Data);
    NoZ.ByteArray("BlockLight", Full.m_BlockLight).ByteArray("SkyLight", Full.m_SkyLight);
    // The two End calls close Level and then the root, in the reverse order of the Compound calls.
    // Without them the bytes would be cut NBT and the fixture would show another kind of damage.
    const std::string NoZNbt = NoZ.End().End().Take();
    return {
        {"Sound", RegionWith([](cRegionWriter&) {})},
        {"OffsetInTheTables", WithLocation(1, 1)},
        {"TablesCut", RegionWith([](cRegionWriter&) {}).substr(0, 6000)},
        {"BeyondTheFile", WithLocation(1000, 1)},
        {"BeyondTwoGiB", WithLocation(0xffffff, 1)},
        {"SharesTheFirstChunksSector", WithLocation(2, 1)},
        {"LengthZero", WithRecord(Big(0, 4) + std::string(200, '\2'))},
        {"LengthPastItsSectors",
         RegionWith(
             [&](cRegionWriter& a_Writer)
             { a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Record(ChunkAt(5, 1))), 0); })},
        {"LongerThanAnEntryCounts",
         RegionWith(
             [&](cRegionWriter& a_Writer)
             {
                 // Level 0 stores without compressing. At a higher level the padding could shrink
                 // until the record fits in 255 sectors, and the fixture would no longer be too
                 // long.
                 const std::string Stored =
                     WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Huge), 0));
                 // AddRecord returns the sector where the record begins. The entry is then set
                 // again with that sector and 255, the largest count one byte can hold, which is
                 // still too small for this record.
                 a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Stored), 255);
             })},
        {"StoredAsGzip", WithRecord(WorldKit::ChunkRecord(WorldKit::GzipCompress(Nbt), 1))},
        {"ZlibUnderTypeOne", WithRecord(WorldKit::ChunkRecord(Stream, 1))},
        {"StreamCut", WithRecord(WorldKit::ChunkRecord(Stream.substr(0, 12)))},
        {"StreamBitFlipped", WithRecord(WorldKit::ChunkRecord(Flipped))},
        {"UnknownTag",
         WithRecord(WorldKit::ChunkRecord(WorldKit::ZlibCompress(cNbtBytes().Raw({13}).Take())))},
        {"ShortBlocks", WithRecord(Record(ShortBlocks))},
        {"NoSkyLight", WithRecord(Record(NoSkyLight))},
        {"NoZPos", WithRecord(WorldKit::ChunkRecord(WorldKit::ZlibCompress(NoZNbt)))},
        // Chunk 6, 1 belongs to slot 38, which is empty.
        {"WronglyLocated", WithRecord(Record(ChunkAt(6, 1)))},
        {"Swapped", RegionWith(
                        [](cRegionWriter& a_Writer)
                        {
                            // Each of the two slots holds the other's chunk, so neither own slot
                            // is free until the other chunk has left it. The stamps 11 and 12 are
                            // what MovedChunksTakeTheirTimestampsAlong follows.
                            a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                            a_Writer.AddRecord(SLOT + 1, Record(ChunkAt(5, 1)), 12);
                        })},
        // Slots 37 and 38 name one record, chunk 6, 1's: the walk reads it for 37.
        {"TwoEntriesOneRecord", RegionWith(
                                    [](cRegionWriter& a_Writer)
                                    {
                                        // The record is written once, and the second entry is
                                        // pointed at its sector. Slot 38 is the one that matches
                                        // the chunk inside, yet the walk meets slot 37 first, so
                                        // the repair has to give the record to the later entry.
                                        const uint32_t Sector =
                                            a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                                        a_Writer.SetLocation(SLOT + 1, Sector, 1);
                                    })},
        // Its own slot holds a sound chunk of its own: it stays.
        {"OwnSlotTaken", RegionWith(
                             [](cRegionWriter& a_Writer)
                             {
                                 // Chunk 1, 1 belongs at slot 1 + 32 = 33, which the third record
                                 // fills with a sound chunk of that position. The seeds differ, so
                                 // the two can be told apart and a lost or exchanged one would
                                 // change the converted entries.
                                 a_Writer.AddRecord(SLOT, Record(ChunkAt(1, 1, 3)), 11);
                                 a_Writer.AddRecord(SLOT + 1, Record(ChunkAt(6, 1)), 12);
                                 a_Writer.AddRecord(33, Record(ChunkAt(1, 1)), 13);
                             })},
        // Its own slot holds a chunk the converter leaves out: it takes the slot.
        {"OwnSlotDamaged", RegionWith(
                               [&](cRegionWriter& a_Writer)
                               {
                                   a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                                   // The broken stream cannot tell which chunk it was, so nothing
                                   // in slot 38 can be kept. The report has two lines for this
                                   // slot: the chunk moved in and the damaged one removed.
                                   a_Writer.AddRecord(SLOT + 1, WorldKit::ChunkRecord(Flipped), 12);
                               })},
        {"OfAnotherRegion", WithRecord(Record(ChunkAt(40, 1)))},
        // The bad length hides the wrong location until the record has sectors of its own.
        {"WronglyLocatedPastItsSectors",
         RegionWith(
             [&](cRegionWriter& a_Writer)
             { a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1))), 0); })},
        // Slots 37 and 39 both hold a chunk whose own slot is 38: the lower one takes it.
        {"TwoWantOneSlot", RegionWith(
                               [](cRegionWriter& a_Writer)
                               {
                                   // Both chunks name 6, 1 but differ in seed, so the converted
                                   // entries show which one was used. The one at slot 39 finds its
                                   // place taken and is left where it is.
                                   a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                                   a_Writer.AddRecord(SLOT + 2, Record(ChunkAt(6, 1, 5)), 13);
                               })},
        // 37 holds 38's chunk, 38 holds 39's, 39 is empty: both move.
        {"ChainOfMoves", RegionWith(
                             [](cRegionWriter& a_Writer)
                             {
                                 // Slot 38 is both the goal of the first chunk and the place of
                                 // the second. The first can move only because the second moves
                                 // away, so a slot has to be judged by whether it will be free,
                                 // not by whether it is free now.
                                 a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                                 a_Writer.AddRecord(SLOT + 1, Record(ChunkAt(7, 1)), 12);
                             })},
        // The same chain ending at a slot whose own chunk region2pak enters: neither moves.
        {"ChainEndsAtATakenSlot", RegionWith(
                                      [](cRegionWriter& a_Writer)
                                      {
                                          // Slot 39 holds a sound chunk 7, 1 of its own, so the
                                          // chunk at 38 cannot leave, and therefore the one at 37
                                          // cannot move in. One taken slot at the end stops the
                                          // whole chain.
                                          a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                                          a_Writer.AddRecord(SLOT + 1, Record(ChunkAt(7, 1)), 12);
                                          a_Writer.AddRecord(SLOT + 2, Record(ChunkAt(7, 1, 5)), 13);
                                      })},
        // Slot 0 holds chunk 1, 0 and slot 1 chunk 0, 0.
        {"SwapWithSlotZero", []
         {
             // Built without RegionWith, which would put sound chunks at slots 0 and 1. Slot 0 is
             // source and goal of a move here, so code that took 0 to mean no slot would fail on
             // it. Chunk 8, 1 at slot 40 is in its place and must stay.
             cRegionWriter Writer;
             Writer.AddRecord(0, Record(ChunkAt(1, 0)), 10);
             Writer.AddRecord(1, Record(ChunkAt(0, 0)), 11);
             Writer.AddRecord(40, Record(ChunkAt(8, 1)), 12);
             return Writer.Bytes();
         }()},
        // Chunk 5, 33 has slot 37's x but belongs to r.0.1.mcr.
        {"OfAnotherRegionSameX", WithRecord(Record(ChunkAt(5, 33)))},
        {"SeveralAtOnce", RegionWith(
                              [&](cRegionWriter& a_Writer)
                              {
                                  // Four kinds of damage in one file: a chunk at the wrong slot, a
                                  // broken stream, an entry that names the sector of the sound
                                  // chunk of slot 1, and one past the end of the file. The repair
                                  // of one must not disturb that of another.
                                  a_Writer.AddRecord(SLOT, Record(ChunkAt(6, 1)), 11);
                                  a_Writer.AddRecord(100, WorldKit::ChunkRecord(Flipped), 12);
                                  a_Writer.SetLocation(200, 3, 1);
                                  a_Writer.SetLocation(201, 5000, 1);
                              })},
    };
}

// The bytes of the fixture named a_Name.
const std::string& CaseBytes(const std::string& a_Name)
{
    // Built at the first call and kept until the program ends, so the reference returned stays
    // valid, and the compression is done once and not for each test that asks.
    static const std::map<std::string, std::string> BY_NAME = []
    {
        std::map<std::string, std::string> Named;
        for (const sCase& Case : Cases())
        {
            Named[Case.m_Name] = Case.m_Bytes;
        }
        return Named;
    }();
    // at throws for a name that is not there, so a misspelled fixture fails its test instead of
    // giving an empty file. Two fixtures of one name would leave just the later one here.
    return BY_NAME.at(a_Name);
}

// Cuts across every sector boundary and flipped bytes of a generated region, as the checker's
// own agreement test makes them.
std::vector<sCase> SweptCases(std::vector<std::string>& a_Names)
{
    // Three chunks keep the file small. Each case is a full copy of it and goes through several
    // conversions and repairs, so a larger region would make the sweep much slower.
    const std::string Full = WorldKit::MakeRegion(0, 0, 3, 21).m_Bytes;
    std::vector<std::pair<std::string, std::string>> Made;
    // 8192 is the end of the two tables, the first place where a record can begin; the later steps
    // are the sector boundaries after it.
    for (size_t Boundary = 8192; Boundary <= Full.size(); Boundary += Region::SECTOR_BYTES)
    {
        // Ten sizes around each boundary, for the first one 8189 to 8198. The ones above a
        // boundary cut a record that begins there within its four length bytes, after them, after
        // the type byte and after the first byte of the stream. The second condition stops at the
        // whole file.
        for (size_t Size = Boundary - 3; (Size <= Boundary + 6) && (Size <= Full.size()); ++Size)
        {
            Made.emplace_back("cut to " + std::to_string(Size), Full.substr(0, Size));
        }
    }
    // 397 leaves 1 when divided by 4, so offsets 0, 397, 794 and 1191 hit the first, second, third
    // and fourth byte of a table entry in turn. Further on the flips land in lengths, types,
    // streams and unused bytes alike.
    for (size_t Offset = 0; Offset < Full.size(); Offset += 397)
    {
        std::string Flipped = Full;
        // The mask is not zero, so the byte is sure to change and no case is the sound file under
        // another name.
        Flipped[Offset] = static_cast<char>(Flipped[Offset] ^ 0x5a);
        Made.emplace_back("byte " + std::to_string(Offset) + " flipped", Flipped);
    }
    std::vector<sCase> Swept;
    a_Names.clear();
    // The names are collected in full before the loop below takes pointers into them. Growing the
    // vector moves its strings, and a pointer taken before that would no longer be valid.
    for (const auto& Entry : Made)
    {
        a_Names.push_back(Entry.first);
    }
    for (size_t Index = 0; Index < Made.size(); ++Index)
    {
        // m_Name points into a_Names, which belongs to the caller, and not into Made, which is
        // gone when the function returns.
        Swept.push_back({a_Names[Index].c_str(), Made[Index].second});
    }
    return Swept;
}

using tEntries = std::multiset<std::tuple<int32_t, int32_t, std::string>>;

// The entries of the pack region2pak writes from a_Bytes, through the pack reader, blocks
// inflated; a_Result and a_LeftOut are the conversion's.
tEntries ConvertedEntries(const std::string& a_Bytes, bool a_bSalvage, int& a_Result,
                          int& a_LeftOut)
{
    // The layout of a save folder: the converter reads from region/ and writes its pack to world/,
    // so both have to exist before it runs. Each call has a folder of its own, and no earlier pack
    // can be taken for this one.
    TestSupport::cTempDir Dir("regionfix-convert");
    fs::create_directory(Dir.Dir() / "region");
    fs::create_directory(Dir.Dir() / "world");
    EXPECT_TRUE(WorldKit::WriteWholeFile(Dir.Path("region/r.0.0.mcr"), a_Bytes));
    TestSupport::sConversion Conversion =
        TestSupport::ConvertInProcess(Dir.Dir(), REGION_NAME, "X0_Z0.pak", a_bSalvage);
    a_Result = Conversion.m_Result;
    a_LeftOut = Conversion.m_Report.m_LeftOut;
    tEntries Entries;
    Pack::sPack Parsed;
    // No pack gives no entries, which compares equal to a pack that holds none. That is why
    // ExpectAgreement also checks the result of the strict conversion and not just its entries.
    if (Conversion.m_Pack.empty())
    {
        return Entries;
    }
    // Parse and InflateBlock return the text of what went wrong, so the empty string means
    // success.
    EXPECT_EQ(Pack::Parse(Conversion.m_Pack, Parsed), "");
    for (const Pack::sEntry& Entry : Parsed.m_Entries)
    {
        std::string Block;
        EXPECT_EQ(Pack::InflateBlock(Conversion.m_Pack, Entry, Block), "");
        // The block is compared inflated, so two packs that compress it differently still agree.
        // The set is not ordered by place in the pack, and it keeps duplicates, so a chunk entered
        // twice is not equal to one entered once.
        Entries.emplace(Entry.m_X, Entry.m_Z, Block);
    }
    return Entries;
}

// The record a location entry names, read by its own length field; "" for an empty slot.
std::string StoredRecord(const std::string& a_File, int a_Slot)
{
    // An entry is four bytes, a sector number of three and a count of one; that of slot 37 begins
    // at byte 148. The file must be long enough to hold the table, as the entry is read without a
    // check.
    const auto* Bytes = reinterpret_cast<const unsigned char*>(a_File.data());
    const size_t Offset = size_t(Endian::ReadBig24(Bytes + 4 * a_Slot)) * Region::SECTOR_BYTES;
    // Sector 0 marks an empty slot. An entry whose four length bytes would lie past the end also
    // gives "", so the length below is read from within the file.
    if ((Offset == 0) || (Offset + 4 > a_File.size()))
    {
        return "";
    }
    // The result begins with the length field itself, hence the 4. substr stops at the end of the
    // file, so a record cut short comes back as far as it goes. The count in the entry plays no
    // part, which lets records with a wrong count be compared too.
    return a_File.substr(Offset, 4 + Endian::ReadBig32(Bytes + Offset));
}

uint32_t Timestamp(const std::string& a_File, int a_Slot)
{
    // The timestamps follow the location table, in the same slot order and four bytes each: slot
    // 37's is 148 bytes into the second table. Both tables must be in a_File, because nothing is
    // checked here.
    return Endian::ReadBig32(reinterpret_cast<const unsigned char*>(a_File.data()) +
                             Region::TABLE_BYTES + 4 * a_Slot);
}

// Sectors laid out afresh: each record from the sector after the one before, in whole
// sectors, nothing shared, the file ending with the last.
void ExpectFreshLayout(const std::string& a_File, const std::string& a_Case)
{
    // A file that is not made of whole sectors ends this helper, but not the test that called it:
    // a fatal assertion leaves just the function it stands in.
    ASSERT_EQ(a_File.size() % Region::SECTOR_BYTES, 0u) << a_Case;
    std::vector<std::pair<uint32_t, uint32_t>> Used; // sector, sectors its record fills
    const auto* Bytes = reinterpret_cast<const unsigned char*>(a_File.data());
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        const uint32_t Sector = Endian::ReadBig24(Bytes + 4 * Slot);
        if (Sector == 0)
        {
            // An empty slot has to be empty throughout. A count or a timestamp left behind there
            // would be a trace of a chunk that was removed or moved away.
            EXPECT_EQ(Bytes[4 * Slot + 3], 0) << a_Case << ": slot " << Slot;
            EXPECT_EQ(Timestamp(a_File, Slot), 0u) << a_Case << ": slot " << Slot;
            continue;
        }
        const size_t Length = StoredRecord(a_File, Slot).size();
        // Rounds up to whole sectors: a record of 4096 bytes takes (4096 + 4095) / 4096 = 1, one
        // of 4097 takes 2. Length already includes the four bytes of the length field.
        const uint32_t Sectors =
            static_cast<uint32_t>((Length + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES);
        // The count has one byte, so a record of more than 255 sectors could at most be entered
        // with 255.
        EXPECT_EQ(Bytes[4 * Slot + 3], std::min<uint32_t>(Sectors, 255)) << a_Case << ": " << Slot;
        Used.emplace_back(Sector, Sectors);
    }
    // The records are sorted by where they lie, as the order in the file need not be the order of
    // the slots.
    std::sort(Used.begin(), Used.end());
    // Sectors 0 and 1 hold the tables. With records of 1 and 2 sectors Next goes from 2 to 3 to 5.
    // A gap makes the next record begin too late, and a shared or overlapping sector makes it
    // begin too early; both break the equality.
    uint32_t Next = 2;
    for (const auto& Record : Used)
    {
        EXPECT_EQ(Record.first, Next) << a_Case;
        Next = Record.first + Record.second;
    }
    // Nothing may follow the last record. With no records Next is still 2, so the file has to be
    // the 8192 bytes of its tables.
    EXPECT_EQ(a_File.size(), size_t(Next) * Region::SECTOR_BYTES) << a_Case;
}

std::set<std::pair<int, eStatus>> Problems(const RegionCheck::sFileResult& a_File)
{
    // Slot and status make the pair, so the right status at the wrong slot is a difference. As a
    // set it does not depend on the order in which the checker lists the chunks.
    std::set<std::pair<int, eStatus>> Found;
    for (const RegionCheck::sChunkResult& Chunk : a_File.m_Chunks)
    {
        if (Chunk.m_Status != eStatus::Ok)
        {
            Found.emplace(Chunk.m_Slot, Chunk.m_Status);
        }
    }
    return Found;
}

std::set<std::pair<int, eStatus>> Problems(const RegionFix::sResult& a_Result)
{
    // The same form as the checker's problems above, so that what the repair says it left can be
    // compared directly with what a check of its output finds.
    std::set<std::pair<int, eStatus>> Left;
    for (const RegionFix::sLeft& Problem : a_Result.m_Left)
    {
        Left.emplace(Problem.m_Chunk.m_Slot, Problem.m_Status);
    }
    return Left;
}

// The slot chunk a_X, a_Z of region 0, 0 stands for.
int OwnSlot(int64_t a_X, int64_t a_Z)
{
    // Holds only for coordinates 0 to 31, those of region 0, 0: chunk 6, 1 gives 6 + 32 = 38.
    // Chunks of another region would first have to be brought into that range.
    return static_cast<int>(a_X + Region::SLOTS_PER_ROW * a_Z);
}

// Every agreement on one damaged file, with and without --relocate.
void ExpectAgreement(const std::string& a_Bytes, const std::string& a_Case)
{
    int Result = 0, LeftOut = 0;
    // Taken once and used for both settings: moving chunks to their own slots may change the
    // region file but not the pack that comes from it.
    const tEntries Salvaged = ConvertedEntries(a_Bytes, true, Result, LeftOut);
    for (bool bRelocate : {false, true})
    {
        const std::string Case = a_Case + (bRelocate ? ", --relocate" : "");
        TestSupport::cTempDir Dir("regionfix-agree");
        const std::string Input = Dir.Write(REGION_NAME, a_Bytes);
        RegionFix::sOptions Options;
        Options.m_bRelocate = bRelocate;
        Options.m_OutDir = Dir.Path("out");
        fs::create_directory(Options.m_OutDir);
        const RegionFix::sResult Repair = RegionFix::RepairFile(Input, Options);
        // Damage is no reason to fail: whatever is wrong with the bytes, the outcome must be one
        // of the others. The assertion is fatal because the checks below rest on a finished
        // repair.
        ASSERT_NE(Repair.m_Outcome, eOutcome::Failed) << Case << ": " << Repair.m_Why;
        std::string Unchanged;
        ASSERT_TRUE(WorldKit::ReadWholeFile(Input, Unchanged));
        EXPECT_EQ(Unchanged, a_Bytes) << Case;
        const std::string Output = Dir.Path("out/" + std::string(REGION_NAME));
        // A file that was sound or could not be repaired gets no output at all, not even a copy,
        // and the report may not list actions that nobody can find on disk.
        if (Repair.m_Outcome != eOutcome::Fixed)
        {
            EXPECT_FALSE(fs::exists(Output)) << Case;
            EXPECT_TRUE(Repair.m_Actions.empty()) << Case;
            const RegionCheck::sFileResult Checked = RegionCheck::CheckFile(Input, false);
            // A reason given for the file as a whole, as when an entry points into the tables,
            // comes without a list of chunks left, so there is nothing to compare. Without such a
            // reason the list must match the checker's findings.
            if (Repair.m_Why.empty())
            {
                EXPECT_EQ(Problems(Checked), Problems(Repair)) << Case;
            }
            // Sound has to mean the same to both: the fixer may not call a file sound in which the
            // checker finds a problem, nor refuse one in which it finds none.
            EXPECT_EQ(Repair.m_Outcome == eOutcome::Sound, !Checked.HasProblem()) << Case;
            continue;
        }
        ASSERT_EQ(Repair.m_Written, Output) << Case;
        std::string Repaired;
        ASSERT_TRUE(WorldKit::ReadWholeFile(Output, Repaired)) << Case;
        ExpectFreshLayout(Repaired, Case);

        // regioncheck finds only what the report leaves.
        const RegionCheck::sFileResult Checked = RegionCheck::CheckFile(Output, false);
        EXPECT_EQ(Problems(Checked), Problems(Repair)) << Case;
        // region2pak converts it whole, to the very entries salvage gave.
        int StrictResult = 0, StrictLeftOut = 0;
        // The conversion is strict, so it would not pass over a chunk that is still damaged. Equal
        // entries show both that no chunk salvage could use was lost and that no other was brought
        // in.
        EXPECT_EQ(ConvertedEntries(Repaired, false, StrictResult, StrictLeftOut), Salvaged) << Case;
        EXPECT_EQ(StrictResult, 1) << Case;
        EXPECT_EQ(StrictLeftOut, 0) << Case;
        for (const RegionFix::sAction& Action : Repair.m_Actions)
        {
            if (Action.m_Action == eAction::Moved)
            {
                // For a move m_Chunk.m_Slot is the slot the chunk ended in, not the one it came
                // from, so it has to match the position the chunk names.
                EXPECT_EQ(OwnSlot(Action.m_Chunk.m_X, Action.m_Chunk.m_Z), Action.m_Chunk.m_Slot)
                    << Case;
                // The search runs over plain pointers, so the end is data() + size(). The
                // assertion after it has to be fatal, since Found is dereferenced next.
                const auto* Found = std::find_if(Checked.m_Chunks.data(),
                                                 Checked.m_Chunks.data() + Checked.m_Chunks.size(),
                                                 [&](const RegionCheck::sChunkResult& a_Chunk) {
                                                     return a_Chunk.m_Slot == Action.m_Chunk.m_Slot;
                                                 });
                ASSERT_NE(Found, Checked.m_Chunks.data() + Checked.m_Chunks.size()) << Case;
                EXPECT_EQ(Found->m_Status, eStatus::Ok) << Case;
            }
        }
        // A second run finds nothing to do and leaves the bytes as they are.
        RegionFix::sOptions Again = Options;
        Again.m_OutDir = Dir.Path("again");
        fs::create_directory(Again.m_OutDir);
        const RegionFix::sResult Second = RegionFix::RepairFile(Output, Again);
        // Not simply Sound: what the first run had to leave is still there, so the second may say
        // that it cannot be repaired. What it may not do is find something to change.
        EXPECT_NE(Second.m_Outcome, eOutcome::Fixed) << Case;
        EXPECT_TRUE(fs::is_empty(Again.m_OutDir)) << Case;
        std::string After;
        ASSERT_TRUE(WorldKit::ReadWholeFile(Output, After));
        EXPECT_EQ(After, Repaired) << Case;
    }
}

const RegionFix::sAction* FindAction(const RegionFix::sResult& a_Result, eAction a_Action,
                                     int a_Slot)
{
    // Returns the first match or null. a_Slot is the slot where a chunk ends, also for a move. The
    // pointer leads into a_Result and must not be used after that is gone, so a temporary should
    // not be passed.
    for (const RegionFix::sAction& Action : a_Result.m_Actions)
    {
        if ((Action.m_Action == a_Action) && (Action.m_Chunk.m_Slot == a_Slot))
        {
            return &Action;
        }
    }
    return nullptr;
}

TEST(RegionFixAgreement, DamagedFixtures)
{
    for (const sCase& Case : Cases())
    {
        // A fatal assertion inside ends ExpectAgreement for this fixture and the loop goes on, so
        // one run shows every fixture that does not agree.
        ExpectAgreement(Case.m_Bytes, Case.m_Name);
    }
}

TEST(RegionFixAgreement, CutsAndFlippedBytes)
{
    // Declared outside the loop because the cases' names point into it for as long as the loop
    // runs.
    std::vector<std::string> Names;
    for (const sCase& Case : SweptCases(Names))
    {
        ExpectAgreement(Case.m_Bytes, Case.m_Name);
        // The cases differ little from one another, so one fault would tend to show in very many
        // of them. The fixtures above are few and different, and there the loop does not stop.
        if (::testing::Test::HasFailure())
        {
            return; // one report is enough
        }
    }
    ExpectAgreement(WorldKit::MakeRegion(0, 0, 64, 11).m_Bytes, "64 chunks");
}

// What each fixture's repair does, by action and slot; a table of the choices a user sees.
TEST(RegionFixPlan, EachFixtureGetsItsRepair)
{
    // One row is one repair. The actions are compared in order, as they are what the report
    // prints, while the chunks left are compared as a set. A fixture may have a row for each
    // setting of m_bRelocate.
    struct sExpected
    {
        const char* m_Case;
        bool m_bRelocate;
        eOutcome m_Outcome;
        std::vector<std::pair<eAction, int>> m_Actions; // in report order
        std::vector<std::pair<int, eStatus>> m_Left;
    };
    const eAction Removed = eAction::Removed;
    const eAction Moved = eAction::Moved;
    // The slot of a Moved pair is where the chunk ends: WronglyLocated is stored at SLOT and its
    // row says SLOT + 1. An empty m_Left beside CannotFix means that the reason concerns the file
    // as a whole. Not every fixture has a row; the agreement test above runs them all.
    const std::vector<sExpected> Expected = {
        {"Sound", false, eOutcome::Sound, {}, {}},
        {"OffsetInTheTables", false, eOutcome::CannotFix, {}, {}},
        // Shorter than its tables, it holds no chunk: it becomes a region file of empty tables.
        {"TablesCut", false, eOutcome::Fixed, {}, {}},
        {"BeyondTheFile", false, eOutcome::Fixed, {{Removed, SLOT}}, {}},
        {"SharesTheFirstChunksSector", false, eOutcome::Fixed, {{Removed, SLOT}}, {}},
        {"LengthPastItsSectors", false, eOutcome::Fixed, {{eAction::Relaid, SLOT}}, {}},
        {"LongerThanAnEntryCounts", false, eOutcome::CannotFix, {}, {{SLOT, eStatus::BadLength}}},
        {"ZlibUnderTypeOne", false, eOutcome::CannotFix, {}, {{SLOT, eStatus::CompressionType}}},
        {"NoZPos", false, eOutcome::CannotFix, {}, {{SLOT, eStatus::NoPosition}}},
        {"WronglyLocated", false, eOutcome::CannotFix, {}, {{SLOT, eStatus::WrongLocation}}},
        {"WronglyLocated", true, eOutcome::Fixed, {{Moved, SLOT + 1}}, {}},
        {"Swapped", true, eOutcome::Fixed, {{Moved, SLOT}, {Moved, SLOT + 1}}, {}},
        // The table lost its way: the chunk goes to its own slot without --relocate.
        {"TwoEntriesOneRecord", false, eOutcome::Fixed, {{Moved, SLOT + 1}}, {}},
        {"TwoEntriesOneRecord", true, eOutcome::Fixed, {{Moved, SLOT + 1}}, {}},
        {"OwnSlotTaken", true, eOutcome::CannotFix, {}, {{SLOT, eStatus::WrongLocation}}},
        {"OwnSlotDamaged", true, eOutcome::Fixed, {{Moved, SLOT + 1}, {Removed, SLOT + 1}}, {}},
        {"OfAnotherRegion", true, eOutcome::CannotFix, {}, {{SLOT, eStatus::WrongLocation}}},
        {"WronglyLocatedPastItsSectors",
         true,
         eOutcome::Fixed,
         {{eAction::Relaid, SLOT}, {Moved, SLOT + 1}},
         {}},
        {"WronglyLocatedPastItsSectors",
         false,
         eOutcome::Fixed,
         {{eAction::Relaid, SLOT}},
         {{SLOT, eStatus::WrongLocation}}},
        {"SeveralAtOnce",
         true,
         eOutcome::Fixed,
         {{Moved, SLOT + 1}, {Removed, 100}, {Removed, 200}, {Removed, 201}},
         {}},
    };
    for (const sExpected& Row : Expected)
    {
        const std::string Name = std::string(Row.m_Case) + (Row.m_bRelocate ? ", --relocate" : "");
        TestSupport::cTempDir Dir("regionfix-plan");
        RegionFix::sOptions Options;
        Options.m_bDryRun = true;
        Options.m_bRelocate = Row.m_bRelocate;
        // PlanRepair works out the result and the new bytes and leaves the writing to others, so
        // the table can be checked without an output folder.
        const RegionFix::sPlan Plan =
            RegionFix::PlanRepair(Dir.Write(REGION_NAME, CaseBytes(Row.m_Case)), Options);
        EXPECT_EQ(Plan.m_Result.m_Outcome, Row.m_Outcome) << Name << ": " << Plan.m_Result.m_Why;
        std::vector<std::pair<eAction, int>> Actions;
        for (const RegionFix::sAction& Action : Plan.m_Result.m_Actions)
        {
            Actions.emplace_back(Action.m_Action, Action.m_Chunk.m_Slot);
        }
        EXPECT_EQ(Actions, Row.m_Actions) << Name;
        const std::set<std::pair<int, eStatus>> Left(Row.m_Left.begin(), Row.m_Left.end());
        EXPECT_EQ(Problems(Plan.m_Result), Left) << Name;
        // The plan has bytes exactly when the outcome is Fixed. Whoever writes a plan can go by
        // either, and an empty plan can never replace a file.
        EXPECT_EQ(Plan.m_Bytes.empty(), Row.m_Outcome != eOutcome::Fixed) << Name;
        EXPECT_TRUE(fs::is_empty(Dir.Dir()) ||
                    (fs::directory_iterator(Dir.Dir())->path().filename() == REGION_NAME))
            << Name << ": a dry run writes nothing";
    }
}

// Each moved chunk keeps its own timestamp; removed slots have none.
TEST(RegionFixPlan, MovedChunksTakeTheirTimestampsAlong)
{
    TestSupport::cTempDir Dir("regionfix-stamps");
    RegionFix::sOptions Options;
    Options.m_bRelocate = true;
    const std::string Input = CaseBytes("Swapped");
    // In the fixture slot 37 holds chunk 6, 1 with stamp 11 and slot 38 holds chunk 5, 1 with
    // stamp 12. After the exchange slot 37 must have the record of slot 38 and 12, and slot 38 the
    // other record and 11.
    const RegionFix::sPlan Plan = RegionFix::PlanRepair(Dir.Write(REGION_NAME, Input), Options);
    ASSERT_EQ(Plan.m_Result.m_Outcome, eOutcome::Fixed);
    EXPECT_EQ(StoredRecord(Plan.m_Bytes, SLOT), StoredRecord(Input, SLOT + 1));
    EXPECT_EQ(StoredRecord(Plan.m_Bytes, SLOT + 1), StoredRecord(Input, SLOT));
    EXPECT_EQ(Timestamp(Plan.m_Bytes, SLOT), 12u);
    EXPECT_EQ(Timestamp(Plan.m_Bytes, SLOT + 1), 11u);
    // The sound chunks may get other sectors when the file is laid out afresh, but their records
    // and timestamps must come through byte for byte.
    for (int Slot : {0, 1, 40})
    {
        EXPECT_EQ(StoredRecord(Plan.m_Bytes, Slot), StoredRecord(Input, Slot)) << Slot;
        EXPECT_EQ(Timestamp(Plan.m_Bytes, Slot), STAMP + Slot) << Slot;
    }
}

// A file of one chunk, stored at a_Slot, that names chunk a_X, a_Z.
std::string LoneChunk(int a_Slot, int32_t a_X, int32_t a_Z)
{
    // The slot and the position are given separately and may disagree, and the position may be
    // negative or lie in another region. The stamp 21 shows that the record brought its timestamp
    // along.
    cRegionWriter Writer;
    Writer.AddRecord(a_Slot, Record(ChunkAt(a_X, a_Z)), 21);
    return Writer.Bytes();
}

// --relocate: where each wrongly located chunk ends, and why one that stays stays. Nothing is
// lost on the way: every record of the input is in the repaired file, at its own slot or where
// it stood, with its timestamp.
TEST(RegionFixPlan, RelocationMovesEachChunkToItsOwnSlotOrSaysWhyNot)
{
    // The slots on both sides are worked out by hand in the table and not by a helper, so an error
    // in the arithmetic for negative coordinates cannot hide in both.
    struct sRow
    {
        const char* m_Name;
        const char* m_File;
        std::string m_Bytes;
        std::vector<std::pair<int, int>> m_Moves;       // from slot, to slot, in report order
        std::vector<std::pair<int, std::string>> m_Left; // slot, words of why it stays
    };
    // The region comes from the file's name, by division that rounds down. Chunk -31, -1 lies in
    // region -1, -1 at 1, 31, so its slot is 1 + 32 * 31 = 993; x of -33 gives region -2. Chunks
    // 37, 1 and 5, 33 both come out at slot 37 of their own regions, so a test of the slot alone
    // would take them for well placed. Moves are listed by the slot they end in.
    const std::vector<sRow> Rows = {
        {"the lower of two slots wins", REGION_NAME, CaseBytes("TwoWantOneSlot"),
         {{SLOT, SLOT + 1}},
         {{SLOT + 2, "the chunk at slot 37 is moved to its own slot 38 first"}}},
        {"a chain of moves", REGION_NAME, CaseBytes("ChainOfMoves"),
         {{SLOT, SLOT + 1}, {SLOT + 1, SLOT + 2}}, {}},
        {"a chain that ends at a taken slot", REGION_NAME, CaseBytes("ChainEndsAtATakenSlot"), {},
         {{SLOT, "its own slot 38 holds chunk 7, 1, which region2pak enters"},
          {SLOT + 1, "its own slot 39 holds chunk 7, 1, which region2pak enters"}}},
        {"a swap with slot 0", REGION_NAME, CaseBytes("SwapWithSlotZero"), {{1, 0}, {0, 1}}, {}},
        {"same x, another region's z", REGION_NAME, CaseBytes("OfAnotherRegionSameX"), {},
         {{SLOT, "it belongs to r.0.1.mcr"}}},
        {"same z, another region's x", REGION_NAME, WithRecord(Record(ChunkAt(37, 1))), {},
         {{SLOT, "it belongs to r.1.0.mcr"}}},
        {"-1, -1 goes to the last slot", "r.-1.-1.mcr", LoneChunk(0, -1, -1), {{0, 1023}}, {}},
        {"-31, -1", "r.-1.-1.mcr", LoneChunk(5, -31, -1), {{5, 993}}, {}},
        {"-32, -32 goes to slot 0", "r.-1.-1.mcr", LoneChunk(900, -32, -32), {{900, 0}}, {}},
        {"-33 is the next region's", "r.-1.-1.mcr", LoneChunk(3, -33, -1), {},
         {{3, "it belongs to r.-2.-1.mcr"}}},
        {"0 is the next region's", "r.-1.-1.mcr", LoneChunk(3, -1, 0), {},
         {{3, "it belongs to r.-1.0.mcr"}}},
        {"x of region 0, z negative", "r.0.-1.mcr", LoneChunk(2, 31, -1), {{2, 1023}}, {}},
        {"x negative, z of region 0", "r.-1.0.mcr", LoneChunk(2, -32, 31), {{2, 992}}, {}},
    };
    for (const sRow& Row : Rows)
    {
        SCOPED_TRACE(Row.m_Name);
        TestSupport::cTempDir Dir("regionfix-relocate");
        RegionFix::sOptions Options;
        Options.m_bDryRun = true;
        Options.m_bRelocate = true;
        const RegionFix::sPlan Plan =
            RegionFix::PlanRepair(Dir.Write(Row.m_File, Row.m_Bytes), Options);
        const RegionFix::sResult& Result = Plan.m_Result;
        // Wrong location is the one kind of damage in these files, so the outcome depends only on
        // whether a chunk could move.
        ASSERT_EQ(Result.m_Outcome, Row.m_Moves.empty() ? eOutcome::CannotFix : eOutcome::Fixed)
            << Result.m_Why;
        std::vector<std::pair<int, int>> Moves;
        for (const RegionFix::sAction& Action : Result.m_Actions)
        {
            // With nothing damaged there is nothing to remove or relay: an action of another kind
            // would mean that a sound chunk was lost or treated as broken.
            ASSERT_EQ(Action.m_Action, eAction::Moved) << Action.m_Chunk.m_Slot;
            Moves.emplace_back(Action.m_FromSlot, Action.m_Chunk.m_Slot);
        }
        EXPECT_EQ(Moves, Row.m_Moves);
        // Fatal, because the loop below reads both lists by the same index. The chunks left are
        // expected in slot order.
        ASSERT_EQ(Result.m_Left.size(), Row.m_Left.size());
        for (size_t Index = 0; Index < Row.m_Left.size(); ++Index)
        {
            EXPECT_EQ(Result.m_Left[Index].m_Chunk.m_Slot, Row.m_Left[Index].first);
            EXPECT_EQ(Result.m_Left[Index].m_Status, eStatus::WrongLocation);
            EXPECT_NE(Result.m_Left[Index].m_Why.find(Row.m_Left[Index].second), std::string::npos)
                << Result.m_Left[Index].m_Why;
        }
        if (Plan.m_Bytes.empty())
        {
            continue; // not written: the file stays as it is
        }
        std::map<int, int> Ends; // input slot -> slot in the repaired file
        for (const auto& Move : Row.m_Moves)
        {
            Ends[Move.first] = Move.second;
        }
        int Stored = 0;
        for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
        {
            // Sound chunks count here too, so the loop follows each record of the input and not
            // just those that move.
            if (StoredRecord(Row.m_Bytes, Slot).empty())
            {
                continue;
            }
            Stored++;
            // A slot that is not in the map is one whose chunk stays, whether because it was right
            // or because it could not move.
            const int End = Ends.count(Slot) ? Ends[Slot] : Slot;
            EXPECT_EQ(StoredRecord(Plan.m_Bytes, End), StoredRecord(Row.m_Bytes, Slot)) << Slot;
            EXPECT_EQ(Timestamp(Plan.m_Bytes, End), Timestamp(Row.m_Bytes, Slot)) << Slot;
        }
        int Kept = 0;
        for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
        {
            // The loop above shows that each record is where it should be; this count shows that
            // there are no others. Two records sent to one slot would give fewer than Stored, and
            // one left behind as well as moved would give more.
            Kept += StoredRecord(Plan.m_Bytes, Slot).empty() ? 0 : 1;
        }
        EXPECT_EQ(Kept, Stored);
        // The checker, by the file's own name, finds only what the report leaves.
        fs::create_directories(Dir.Dir() / "again");
        // The checker tells from the file's name which chunks belong in it, so the repaired bytes
        // go into another folder under the same name. Under another name chunks in their proper
        // place could count as wrongly located.
        const std::string Repaired = Dir.Path("again/" + std::string(Row.m_File));
        ASSERT_TRUE(WorldKit::WriteWholeFile(Repaired, Plan.m_Bytes));
        EXPECT_EQ(Problems(RegionCheck::CheckFile(Repaired, false)), Problems(Result));
    }
}

// The backup gives only chunks it holds soundly; one damaged there too is not taken.
TEST(RegionFixPlan, ADamagedChunkInTheBackupIsNotTaken)
{
    // Chunk 5, 1 again, but with the backup's seed 3 and a bit flipped: a record that is in its
    // place in the backup and still cannot be used.
    std::string Stream = WorldKit::ZlibCompress(WorldKit::ChunkNbt(ChunkAt(5, 1, 3)));
    Stream[Stream.size() / 2] = static_cast<char>(Stream[Stream.size() / 2] ^ 0x08);
    // Each backup that is not taken is unfit for one reason. Chunk 5, 33 would have slot 37 too,
    // but in another region's file; the record with too few sectors has a good stream and a wrong
    // entry; in the last row the backup has nothing at slot 37.
    struct
    {
        const char* m_Name;
        std::string m_Backup;
        bool m_bTaken;
    } Rows[] = {
        {"sound there", WithRecord(Record(ChunkAt(5, 1, 3))), true},
        {"its stream broken", WithRecord(WorldKit::ChunkRecord(Stream)), false},
        {"another chunk's record", WithRecord(Record(ChunkAt(6, 1, 3))), false},
        {"another region's chunk", WithRecord(Record(ChunkAt(5, 33, 3))), false},
        {"zlib under another type", WithRecord(WorldKit::ChunkRecord(
                                        WorldKit::ZlibCompress(WorldKit::ChunkNbt(ChunkAt(5, 1))),
                                        1)),
         false},
        {"too few sectors", CaseBytes("LengthPastItsSectors"), false},
        {"missing", CaseBytes("Sound"), false},
    };
    for (const auto& Row : Rows)
    {
        SCOPED_TRACE(Row.m_Name);
        TestSupport::cTempDir Dir("regionfix-backup");
        fs::create_directories(Dir.Dir() / "backup");
        Dir.Write("backup/r.0.0.mcr", Row.m_Backup);
        RegionFix::sOptions Options;
        Options.m_bDryRun = true;
        Options.m_BackupDir = Dir.Path("backup");
        // The same damaged input for each row: slot 37 does not inflate, so its chunk is either
        // replaced from the backup or removed.
        const RegionFix::sPlan Plan =
            RegionFix::PlanRepair(Dir.Write(REGION_NAME, CaseBytes("StreamBitFlipped")), Options);
        ASSERT_EQ(Plan.m_Result.m_Outcome, eOutcome::Fixed) << Plan.m_Result.m_Why;
        // Exactly one of the two actions may appear. Both together would report as lost a chunk
        // that was restored, and neither would hide a loss.
        EXPECT_EQ(FindAction(Plan.m_Result, eAction::FromBackup, SLOT) != nullptr, Row.m_bTaken);
        EXPECT_EQ(FindAction(Plan.m_Result, eAction::Removed, SLOT) != nullptr, !Row.m_bTaken);
        // The record is taken over as it stands in the backup, byte for byte and not compressed
        // again. When it is not taken the slot has to be empty.
        EXPECT_EQ(StoredRecord(Plan.m_Bytes, SLOT),
                  Row.m_bTaken ? StoredRecord(Row.m_Backup, SLOT) : "");
    }
}

// Runs the program itself in a scratch folder. gtest makes a new object for each test, so each has
// a folder of its own and leaves nothing for the next.
class RegionFixTest : public ::testing::Test
{
  protected:
    // A fatal failure here keeps gtest from running the test. With an empty path the names built
    // below would be relative, and remove_all would work in the folder the tests were started
    // from.
    void SetUp() override { ASSERT_FALSE(m_Dir.Dir().empty()); }

    std::string Bytes(const std::string& a_Name) const
    {
        // A file that cannot be read counts as a failure, but the test goes on with what was read.
        // The expectation names the file, since the comparison that follows would just show two
        // texts that differ.
        std::string Read;
        EXPECT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path(a_Name), Read)) << a_Name;
        return Read;
    }

    // Runs regionfix in the scratch folder; standard error goes with standard output.
    int Run(const std::string& a_Arguments, const std::string& a_Prefix = "")
    {
        // The change of folder lets the tests use short relative names, which the messages then
        // repeat. a_Arguments goes to the shell unquoted and is split at spaces. A run that hangs
        // is ended after 60 seconds, and timeout then gives 124, a status no test here expects.
        return TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " + a_Prefix +
                                           "timeout 60 " + Quote(REGIONFIX_PATH) + " " +
                                           a_Arguments + " 2>&1",
                                       m_Output);
    }

    // Temporaries of the writer left anywhere in the scratch folder.
    int Temporaries() const
    {
        int Count = 0;
        for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(m_Dir.Dir()))
        {
            // rfind with position 0 looks at the start of the name only, so this asks whether it
            // begins with the prefix. A file that merely contains it does not count.
            const bool bTemporary = Entry.path().filename().string().rfind(".regionfix-", 0) == 0;
            ADD_FAILURE_IF_TEMPORARY(bTemporary, Entry.path());
            Count += bTemporary ? 1 : 0;
        }
        return Count;
    }

    // A save folder whose region/ holds a_Count copies of one damaged file; their names.
    std::vector<std::string> WriteDamagedWorld(int a_Count)
    {
        // The same bytes go under every name. Their sound chunks belong to region 0, 0, so in
        // r.0.1.mcr and the later files they count as another region's and are left where they
        // are. Each file still loses just slot 37, and all come out with the same bytes.
        fs::create_directories(m_Dir.Dir() / "world" / "region");
        std::vector<std::string> Names;
        for (int Index = 0; Index < a_Count; ++Index)
        {
            Names.push_back("r.0." + std::to_string(Index) + ".mcr");
            m_Dir.Write("world/region/" + Names.back(), CaseBytes("StreamBitFlipped"));
        }
        return Names;
    }

    // A save folder: region/ with a damaged file, one that only relays, and a sound one.
    void WriteWorld()
    {
        fs::create_directories(m_Dir.Dir() / "world" / "region");
        for (const auto& File : World())
        {
            m_Dir.Write("world/region/" + File.first, File.second);
        }
    }
    // One file with a broken stream and two generated ones that are sound. The tests call this
    // again to get the originals to compare with, so it has to give the same bytes each time. The
    // map is sorted by name, which is also the order of the report.
    static std::map<std::string, std::string> World()
    {
        return {{"r.0.0.mcr", CaseBytes("StreamBitFlipped")}, // StreamBitFlipped
                {"r.0.1.mcr", WorldKit::MakeRegion(0, 1, 20, 3).m_Bytes},
                {"r.1.0.mcr", WorldKit::MakeRegion(1, 0, 30, 4).m_Bytes}};
    }

    TestSupport::cTempDir m_Dir{"regionfix-test"};
    std::string m_Output;
};

TEST_F(RegionFixTest, ABackupGivesDamagedAndMissingChunksOnly)
{
    // The input: slot 37 damaged, slot 1 sound, slot 38 wrongly holding chunk 5, 1. The
    // backup is older: other chunks (seed 3) and other timestamps in every slot.
    const std::string Flipped = []
    {
        // The broken record holds the chunk of slot 37. It is used for slot 50 too, where it makes
        // no difference which chunk it was, because the stream cannot be read.
        std::string Stream = WorldKit::ZlibCompress(WorldKit::ChunkNbt(ChunkAt(5, 1)));
        Stream[Stream.size() / 2] = static_cast<char>(Stream[Stream.size() / 2] ^ 0x08);
        return WorldKit::ChunkRecord(Stream);
    }();
    cRegionWriter Input;
    Input.AddRecord(1, Record(ChunkAt(1, 0)), 100);
    Input.AddRecord(SLOT, Flipped, 101);
    // The wanted chunk of slot 37 is in the input itself, one slot further on. It is newer than
    // the one in the backup, so moving it has to come before asking the backup.
    Input.AddRecord(SLOT + 1, Record(ChunkAt(5, 1)), 102);
    Input.AddRecord(50, Flipped, 103);
    cRegionWriter Backup;
    for (int Slot : {1, SLOT, SLOT + 1})
    {
        // Each chunk stands at its own slot in the backup. Seed 3 and the stamps from 7000 on tell
        // its records from the input's: slot 38 has chunk 6, 1 with 7038.
        Backup.AddRecord(Slot, Record(ChunkAt(Slot % 32, Slot / 32, 3)), 7000 + Slot);
    }
    Backup.AddRecord(50, Flipped, 7050); // damaged there too
    fs::create_directories(m_Dir.Dir() / "in");
    fs::create_directories(m_Dir.Dir() / "backup" / "region");
    const std::string InputPath = m_Dir.Write("in/r.0.0.mcr", Input.Bytes());
    const std::string BackupBytes = Backup.Bytes();
    m_Dir.Write("backup/region/r.0.0.mcr", BackupBytes);

    // A backup may be given as a save folder or as the folder that holds the region files. Both
    // must lead to the same file and the same repair.
    for (const char* Folder : {"backup", "backup/region"})
    {
        RegionFix::sOptions Options;
        Options.m_bDryRun = true;
        Options.m_bRelocate = true;
        Options.m_BackupDir = m_Dir.Path(Folder);
        const RegionFix::sPlan Plan = RegionFix::PlanRepair(InputPath, Options);
        ASSERT_EQ(Plan.m_Result.m_Outcome, eOutcome::Fixed) << Folder << Plan.m_Result.m_Why;
        EXPECT_EQ(Plan.m_Result.m_Backup, m_Dir.Path("backup/region/r.0.0.mcr")) << Folder;
        // Slot 37 gets its own chunk back from the input's slot 38; slot 38, whose entry
        // named another chunk, gets the backup's; slot 50 is damaged in both and goes.
        EXPECT_NE(FindAction(Plan.m_Result, eAction::Moved, SLOT), nullptr) << Folder;
        // Slot 38 is free once its chunk has moved to 37. Its own chunk is then missing, and the
        // backup has a sound one.
        EXPECT_NE(FindAction(Plan.m_Result, eAction::FromBackup, SLOT + 1), nullptr) << Folder;
        EXPECT_NE(FindAction(Plan.m_Result, eAction::Removed, 50), nullptr) << Folder;
        // Slot 1 is sound in the input, so the backup's older chunk must not take its place,
        // though it is sound as well. Slot 37 was already served by the move.
        EXPECT_EQ(FindAction(Plan.m_Result, eAction::FromBackup, 1), nullptr) << Folder;
        EXPECT_EQ(FindAction(Plan.m_Result, eAction::FromBackup, SLOT), nullptr) << Folder;
        EXPECT_EQ(StoredRecord(Plan.m_Bytes, SLOT + 1), StoredRecord(BackupBytes, SLOT + 1));
        EXPECT_EQ(Timestamp(Plan.m_Bytes, SLOT + 1), 7000u + SLOT + 1);
        EXPECT_EQ(StoredRecord(Plan.m_Bytes, 1), StoredRecord(Input.Bytes(), 1));
        EXPECT_EQ(Timestamp(Plan.m_Bytes, 1), 100u);
        EXPECT_EQ(StoredRecord(Plan.m_Bytes, SLOT), StoredRecord(Input.Bytes(), SLOT + 1));
        EXPECT_EQ(StoredRecord(Plan.m_Bytes, 50), "");
        // Three chunks are left, at slots 1, 37 and 38. The one at slot 50 was damaged in both
        // files and is gone.
        EXPECT_TRUE(
            RegionCheck::CheckFile(m_Dir.Write("check.mcr", Plan.m_Bytes), false).m_Chunks.size() ==
            3);
    }
    // Without a backup file of that name nothing is taken; one that cannot be read fails.
    RegionFix::sOptions Options;
    Options.m_bDryRun = true;
    Options.m_BackupDir = m_Dir.Path("in");
    fs::create_directories(m_Dir.Dir() / "empty");
    Options.m_BackupDir = m_Dir.Path("empty");
    EXPECT_EQ(RegionFix::PlanRepair(InputPath, Options).m_Result.Count(eAction::FromBackup), 0u);
    // A folder under the name of the backup file: it is there but cannot be read. That must not
    // pass for a backup that has no such file, or chunks would be removed that the backup might
    // have given back.
    fs::create_directories(m_Dir.Dir() / "odd" / "r.0.0.mcr");
    Options.m_BackupDir = m_Dir.Path("odd");
    const RegionFix::sResult Unreadable = RegionFix::PlanRepair(InputPath, Options).m_Result;
    EXPECT_EQ(Unreadable.m_Outcome, eOutcome::Failed);
    EXPECT_NE(Unreadable.m_Why.find("cannot read the backup"), std::string::npos)
        << Unreadable.m_Why;
}

TEST_F(RegionFixTest, InPlaceKeepsEveryOriginalAndASecondRunWritesNothing)
{
    WriteWorld();
    // Fetched before the runs, so that the files on disk are compared with bytes the program had
    // no hand in.
    const auto Originals = World();
    // The -o result of the same run, to compare the in-place files with.
    ASSERT_EQ(Run("-o expected world"), 3) << m_Output;
    // 3 is the status of a run that had to remove or leave chunks. It tells that data was lost,
    // although the repair itself worked.
    EXPECT_EQ(Run("--in-place world"), 3) << m_Output;
    EXPECT_NE(m_Output.find("world/region/r.0.0.mcr: fixed: 1 removed"), std::string::npos)
        << m_Output;
    for (const auto& File : Originals)
    {
        const std::string Now = Bytes("world/region/" + File.first);
        if (File.first == "r.0.0.mcr")
        {
            EXPECT_EQ(Now, Bytes("expected/" + File.first));
            EXPECT_EQ(Bytes("world/region.damaged/" + File.first), File.second);
        }
        else
        {
            // A sound file stays as it was and leaves no trace elsewhere: no copy among the kept
            // originals and none in the output folder.
            EXPECT_EQ(Now, File.second) << File.first;
            EXPECT_FALSE(fs::exists(m_Dir.Dir() / "world/region.damaged" / File.first));
            EXPECT_FALSE(fs::exists(m_Dir.Dir() / "expected" / File.first));
        }
    }
    EXPECT_EQ(Temporaries(), 0);
    // Left-overs of a run killed outright, in each folder a run writes, go with the next.
    const std::string LeftOver = ".regionfix-" + TestSupport::ThisHost() + "-" +
                                 std::to_string(TestSupport::EndedProcess()) + "-AbCdEf";
    // The name has the form of the writer's own temporaries and carries this host and the number
    // of a process that has ended, so the file cannot belong to a run still at work.
    for (const char* Folder : {"world/region/", "world/region.damaged/"})
    {
        m_Dir.Write(Folder + LeftOver, "half");
    }
    // Nothing is left to repair and the status is 0, so this also shows that clearing away
    // left-overs does not wait for a file that needs a repair.
    ASSERT_EQ(Run("--in-place world"), 0) << m_Output;
    EXPECT_EQ(Temporaries(), 0);
    // The programs themselves: regioncheck finds nothing wrong, region2pak converts it all.
    std::string Out;
    EXPECT_EQ(TestSupport::RunCommand(
                  Quote(REGIONCHECK_PATH) + " " + Quote(m_Dir.Path("world")) + " 2>&1", Out),
              0)
        << Out;
    // region2pak writes its packs to a folder named world inside the save folder it is run in, and
    // that has to be there.
    fs::create_directory(m_Dir.Dir() / "world" / "world");
    EXPECT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Path("world")) + " && " +
                                          Quote(REGION2PAK_PATH) + " -q 2>&1",
                                      Out),
              0)
        << Out;
    const std::string Repaired = Bytes("world/region/r.0.0.mcr");
    EXPECT_EQ(Run("--in-place world"), 0) << m_Output;
    EXPECT_EQ(Bytes("world/region/r.0.0.mcr"), Repaired);
    // The folder holds one file, the original of the first repair. The later runs found the file
    // sound and kept nothing more.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_Dir.Dir() / "world/region.damaged"),
                            fs::directory_iterator()),
              1);
    // region2pak reads region/ only, so the kept original is no region file of the world.
    EXPECT_TRUE(fs::is_directory(m_Dir.Dir() / "world/region.damaged"));
}

TEST_F(RegionFixTest, ASignalLeavesEachFileAsItWasOrRepairedWithItsOriginalKept)
{
    // Six damaged files; the run is held in the open of the fourth and then ended.
    const std::vector<std::string> Names = WriteDamagedWorld(6);
    // The complete repair of the same files, to tell after the signal whether a changed file was
    // written in full.
    ASSERT_EQ(Run("-o expected world"), 3) << m_Output;
    // Another process that opens a leased file waits in the open until the lease is given up. This
    // stops the run at a known place, with three files done and the fourth not begun, without
    // relying on timing.
    TestSupport::cLease Lease(m_Dir.Path("world/region/" + Names[3]));
    // Not every file system grants leases. Without one the run could not be held and the count of
    // repaired files would be a matter of chance.
    if (!Lease.Held())
    {
        GTEST_SKIP() << "no file leases in " << m_Dir.Dir();
    }
    for (int Signal : {SIGTERM})
    {
        pid_t Child = fork();
        ASSERT_GE(Child, 0);
        if (Child == 0)
        {
            // The child has to enter the scratch folder itself, since it is started without the
            // shell that Run uses.
            if (chdir(m_Dir.Dir().c_str()) != 0)
            {
                // _exit and not exit: the child is a copy of the test program, and exit would
                // write out its buffered output a second time and run its exit handlers.
                _exit(127);
            }
            freopen("/dev/null", "w", stdout);
            // Returns only if the program could not be started, and then the child ends with 127.
            // The cast is needed because the list has to end with a null pointer, and a bare
            // constant may be passed to a variadic function as an integer.
            execl(REGIONFIX_PATH, REGIONFIX_PATH, "--in-place", "world",
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        // Without this wait the signal could arrive before the first file is done, and the count
        // below would not hold.
        ASSERT_TRUE(Lease.WaitUntilAnOpenWaits());
        // The signal ends the wait in the open; the lease stays until the run has ended.
        kill(Child, Signal);
        int Status = 0;
        // The lease is released only after the child has ended. Released earlier, it would let the
        // open go through, and the run might get to work on the fourth file.
        ASSERT_EQ(waitpid(Child, &Status, 0), Child);
        Lease.Release();
        // The run has to end by the signal itself, so that whoever started it can see why. A
        // normal exit, also the 127 of a failed start, does not satisfy this.
        EXPECT_TRUE(WIFSIGNALED(Status) && (WTERMSIG(Status) == Signal)) << Status;
    }
    int Repaired = 0;
    for (const std::string& Name : Names)
    {
        const std::string Now = Bytes("world/region/" + Name);
        // A file that still has its damaged bytes was not reached, which is allowed. One that
        // differs must be the whole repair, with its original kept; a half-written file would fail
        // both comparisons.
        if (Now == CaseBytes("StreamBitFlipped"))
        {
            continue;
        }
        Repaired++;
        EXPECT_EQ(Now, Bytes("expected/" + Name)) << Name;
        EXPECT_EQ(Bytes("world/region.damaged/" + Name), CaseBytes("StreamBitFlipped")) << Name;
    }
    // The files are taken in the order of their names, so r.0.0 to r.0.2 are done when the run
    // stops at r.0.3. The number also shows that the loop did not pass merely because no file had
    // changed.
    EXPECT_EQ(Repaired, 3);
    EXPECT_EQ(Temporaries(), 0);
}

// Several jobs at once share the kept folder; each file is repaired as one job repairs it.
TEST_F(RegionFixTest, InPlaceWithJobsKeepsEachOriginal)
{
    const std::vector<std::string> Names = WriteDamagedWorld(6);
    ASSERT_EQ(Run("-o expected world"), 3) << m_Output;
    // WriteDamagedWorld gives all files the same bytes, so one expected result serves for all six.
    const std::string Expected = Bytes("expected/" + Names[0]);
    ASSERT_EQ(Run("--in-place -j 4 world"), 3) << m_Output;
    for (const std::string& Name : Names)
    {
        EXPECT_EQ(Bytes("world/region/" + Name), Expected) << Name;
        EXPECT_EQ(Bytes("world/region.damaged/" + Name), CaseBytes("StreamBitFlipped")) << Name;
    }
    EXPECT_EQ(Temporaries(), 0);
}

// Failures of our own, through the fault shim: exit 1, the inputs as they were, no temporary.
TEST_F(RegionFixTest, AFailureOfOurOwnFailsTheFileAndLeavesTheInput)
{
    // Each rule names an operation and a part of the path on which it is to fail. The rows follow
    // the order of the work: in place the original is first written, synced and renamed into the
    // kept folder, that folder's parent is synced, and only then is the repair written, synced and
    // renamed.
    struct
    {
        const char* m_Name;
        const char* m_Mode;
        const char* m_Rules;
    } Rows[] = {
        {"OutputWrite", "-o out", "write:out/"},
        {"OutputFull", "-o out", "write:out/=ENOSPC"},
        {"OutputSync", "-o out", "fsync:out/"},
        {"OutputRename", "-o out", "rename:out/"},
        {"KeptWrite", "--in-place", "write:region.damaged"},
        {"KeptSync", "--in-place", "fsync:region.damaged"},
        {"KeptRename", "--in-place", "rename:region.damaged"},
        {"KeptFolderSync", "--in-place", "dirsync:world#1"},
        {"ReplaceWrite", "--in-place", "write:world/region/"},
        {"ReplaceSync", "--in-place", "fsync:world/region/"},
        {"ReplaceRename", "--in-place", "rename:world/region/r.0.0"},
        // A read error is the file's failure, never damage to mend.
        {"InputRead", "-o out", "read:world/region/r.0.0.mcr"},
    };
    const auto Originals = World();
    for (const auto& Row : Rows)
    {
        // Made afresh for each row. The kept folder lies inside world and goes with it, so no row
        // finds an original that an earlier one kept.
        fs::remove_all(m_Dir.Dir() / "world");
        fs::remove_all(m_Dir.Dir() / "out");
        WriteWorld();
        // 1 and not 3: the same world gives 3 when the run succeeds, so a failure outranks the
        // loss of chunks.
        EXPECT_EQ(Run(std::string(Row.m_Mode) + " world", TestSupport::WithFaults(Row.m_Rules)), 1)
            << Row.m_Name << ": " << m_Output;
        EXPECT_NE(m_Output.find("r.0.0.mcr: failed: "), std::string::npos)
            << Row.m_Name << ": " << m_Output;
        for (const auto& File : Originals)
        {
            // The sound files are checked as well as the damaged one: trouble with one file must
            // not touch its neighbours.
            EXPECT_EQ(Bytes("world/region/" + File.first), File.second)
                << Row.m_Name << ": " << File.first;
        }
        EXPECT_FALSE(fs::exists(m_Dir.Dir() / "out" / "r.0.0.mcr")) << Row.m_Name;
        EXPECT_EQ(Temporaries(), 0) << Row.m_Name;
    }
}

// A link, or anything but a regular file, where a run would write is refused: nothing is
// written through it or over it, the line says so and the file fails.
TEST_F(RegionFixTest, NeverWritesThroughALinkNorReplacesOne)
{
    // m_Place puts the link or folder in the way, after the world, the output folder and bk have
    // been laid out. m_Words is the part of the message that has to name the path and the reason.
    struct
    {
        const char* m_Name;
        const char* m_Arguments;
        std::function<void(const TestSupport::cTempDir&)> m_Place;
        const char* m_Words;
    } Rows[] = {
        // With --from-backup bk the link names an input, refused before any file (exit 2).
        {"-o: a link to a backup file not in use", "-o out world",
         [](const TestSupport::cTempDir& a_Dir)
         { fs::create_symlink(a_Dir.Path("bk/r.0.0.mcr"), a_Dir.Path("out/r.0.0.mcr")); },
         "out/r.0.0.mcr is a symbolic link; not replaced"},
        {"-o: a relative link to another file", "-o out world",
         [](const TestSupport::cTempDir& a_Dir)
         { fs::create_symlink("../bk/notes.txt", a_Dir.Path("out/r.0.0.mcr")); },
         "out/r.0.0.mcr is a symbolic link; not replaced"},
        {"-o: a dangling link", "-o out world",
         [](const TestSupport::cTempDir& a_Dir)
         { fs::create_symlink("../bk/none.mcr", a_Dir.Path("out/r.0.0.mcr")); },
         "out/r.0.0.mcr is a symbolic link; not replaced"},
        {"-o: a folder", "-o out world",
         [](const TestSupport::cTempDir& a_Dir)
         { fs::create_directory(a_Dir.Path("out/r.0.0.mcr")); },
         "out/r.0.0.mcr is not a regular file; not replaced"},
        {"-o, dry run: says so too", "-n -o out world",
         [](const TestSupport::cTempDir& a_Dir)
         { fs::create_symlink(a_Dir.Path("bk/r.0.0.mcr"), a_Dir.Path("out/r.0.0.mcr")); },
         "out/r.0.0.mcr is a symbolic link; not replaced"},
        {"--in-place: the region file is a link", "--in-place world",
         [](const TestSupport::cTempDir& a_Dir)
         {
             // The region file is moved away and a link put in its place. A relative link starts
             // from the folder it lies in, so from world/region two steps up lead to the scratch
             // folder, where bk is.
             fs::rename(a_Dir.Path("world/region/r.0.0.mcr"), a_Dir.Path("bk/elsewhere.mcr"));
             fs::create_symlink("../../bk/elsewhere.mcr", a_Dir.Path("world/region/r.0.0.mcr"));
         },
         "world/region/r.0.0.mcr is a symbolic link; not replaced"},
        {"--in-place: the kept folder is a link", "--in-place world",
         [](const TestSupport::cTempDir& a_Dir)
         { fs::create_directory_symlink("bk", a_Dir.Path("world/region.damaged")); },
         "region.damaged: it is there but is a symbolic link; not followed"},
    };
    for (const auto& Row : Rows)
    {
        SCOPED_TRACE(Row.m_Name);
        for (const char* Folder : {"world", "out", "bk"})
        {
            // remove_all deletes a link itself and does not follow it, so a link from the row
            // before cannot make it empty another folder.
            fs::remove_all(m_Dir.Dir() / Folder);
        }
        WriteDamagedWorld(1);
        fs::create_directories(m_Dir.Dir() / "out");
        fs::create_directories(m_Dir.Dir() / "bk");
        m_Dir.Write("bk/r.0.0.mcr", CaseBytes("Sound"));
        m_Dir.Write("bk/notes.txt", "notes");
        Row.m_Place(m_Dir);
        // A picture of the whole scratch folder before the run. Besides the path that was refused
        // it covers what a link points to, so a write through the link would show as a change in
        // bk.
        std::map<std::string, std::string> Before;
        for (const auto& Entry : fs::recursive_directory_iterator(m_Dir.Dir()))
        {
            std::error_code Error;
            const std::string Link = fs::read_symlink(Entry.path(), Error).string();
            // A link has to be recognised first, because is_regular_file follows it and would
            // answer for its target. Recorded by its target and not by content, a link that was
            // replaced with a regular file of the same bytes still counts as a change. For other
            // entries read_symlink just sets Error, and Link is not used.
            Before[Entry.path().string()] = Entry.is_symlink()      ? "link to " + Link
                                            : Entry.is_regular_file() ? Bytes(Entry.path().string())
                                                                      : "folder";
        }
        EXPECT_EQ(Run(Row.m_Arguments), 1) << m_Output;
        EXPECT_NE(m_Output.find(Row.m_Words), std::string::npos) << m_Output;
        EXPECT_NE(m_Output.find(" 1 failed"), std::string::npos) << m_Output;
        // Nothing was written, so the chunk that would have been removed may not be counted, also
        // in the dry run.
        EXPECT_NE(m_Output.find("chunks: 0 removed"), std::string::npos) << m_Output;
        std::map<std::string, std::string> After;
        for (const auto& Entry : fs::recursive_directory_iterator(m_Dir.Dir()))
        {
            std::error_code Error;
            const std::string Link = fs::read_symlink(Entry.path(), Error).string();
            After[Entry.path().string()] = Entry.is_symlink()      ? "link to " + Link
                                           : Entry.is_regular_file() ? Bytes(Entry.path().string())
                                                                     : "folder";
        }
        // The kept folder, made empty before the refusal, is all a run may add.
        After.erase(m_Dir.Path("world/region.damaged"));
        // Just the entry of the folder itself is taken out, on both sides. A file put into it has
        // a path of its own and would still show up as a difference.
        Before.erase(m_Dir.Path("world/region.damaged"));
        EXPECT_EQ(After, Before);
    }
    // A regular file there is replaced, and the words name the very path written.
    fs::remove(m_Dir.Dir() / "out" / "r.0.0.mcr");
    // World is still the one of the last row, with a link as its kept folder. That does not matter
    // here, because -o keeps no originals.
    m_Dir.Write("out/r.0.0.mcr", "an earlier repair");
    EXPECT_EQ(Run("-o out world"), 3) << m_Output;
    EXPECT_NE(m_Output.find("; written to out/r.0.0.mcr\n"), std::string::npos) << m_Output;
    EXPECT_EQ(RegionCheck::CheckFile(m_Dir.Path("out/r.0.0.mcr"), false).HasProblem(), false);
}

// What the report counts is on disk: a file whose rename failed is as it was and counts no
// chunk; one whose folder could not be synced after the rename is in place, and said so in
// region2pak's words, with a failure's exit status.
TEST_F(RegionFixTest, TheWordsCountOnlyWhatIsOnDisk)
{
    // The failures come on both sides of the rename. Before it the file on disk is the old one and
    // nothing may be counted; after it the repaired file is there and its chunk has to be counted,
    // although the file has failed.
    struct
    {
        const char* m_Name;
        const char* m_Mode;
        const char* m_Rules;
        bool m_bInPlace; // the repaired files stand at their names
        const char* m_Words;
    } Rows[] = {
        {"-o, every rename fails", "-o out", "rename:out/#1+", false, "failed: cannot write"},
        {"--in-place, every rename fails", "--in-place", "rename:world/region/r.0.#1+", false,
         "failed: cannot write"},
        {"-o, the folder sync fails", "-o out", "dirsync:/out$#1+", true,
         "out/ could not be synced after the rename: Input/output error; the repaired file is in "
         "place but not known to be on disk"},
        {"--in-place, the folder sync fails", "--in-place", "dirsync:/world/region$#1+", true,
         "world/region/r.0.0.mcr: failed: world/region/ could not be synced after the rename: Input/output error; the repaired "
         "file is in place but not known to be on disk; original kept as "},
    };
    for (const auto& Row : Rows)
    {
        SCOPED_TRACE(Row.m_Name);
        fs::remove_all(m_Dir.Dir() / "world");
        fs::remove_all(m_Dir.Dir() / "out");
        const std::vector<std::string> Names = WriteDamagedWorld(3);
        ASSERT_EQ(Run("-o expected world"), 3) << m_Output;
        for (bool bJson : {false, true})
        {
            // Set up again for the second pass, because in place the first pass may have repaired
            // the files, and then there would be nothing left to do.
            fs::remove_all(m_Dir.Dir() / "world");
            WriteDamagedWorld(3);
            const std::string Arguments = std::string(Row.m_Mode) + (bJson ? " --json" : "");
            EXPECT_EQ(Run(Arguments + " world", TestSupport::WithFaults(Row.m_Rules)), 1)
                << m_Output;
            // Each of the three files has one damaged chunk, so 3 when they were put in place and
            // 0 when the rename failed.
            const long Removed = Row.m_bInPlace ? 3 : 0;
            if (bJson)
            {
                // The output ends with a newline. Searching back from the character before it
                // finds the end of the last line but one, so Last + 1 is where the summary begins.
                const size_t Last = m_Output.rfind('\n', m_Output.size() - 2);
                const nlohmann::json Summary =
                    nlohmann::json::parse(m_Output.substr(Last + 1))["summary"];
                EXPECT_EQ(Summary["removed"], Removed) << m_Output;
                // The files count as failed in both cases, also where the repaired file stands at
                // its name.
                EXPECT_EQ(Summary["failed"], 3) << m_Output;
                const nlohmann::json First = nlohmann::json::parse(m_Output.substr(0, m_Output.find('\n')));
                // Removed / 3 is the share of one file: one action when it was put in place,
                // otherwise an empty list. The first line belongs to the first file.
                EXPECT_EQ(First["actions"].size(), size_t(Removed / 3)) << m_Output;
                EXPECT_EQ(First.contains("written"), Row.m_bInPlace) << m_Output;
                continue;
            }
            EXPECT_NE(m_Output.find(Row.m_Words), std::string::npos) << m_Output;
            EXPECT_NE(m_Output.find("chunks: " + std::to_string(Removed) + " removed"),
                      std::string::npos)
                << m_Output;
            // The line for the chunk itself follows the same rule as the totals: it is printed
            // only when the removal is on disk.
            EXPECT_EQ(m_Output.find("(slot 37) removed") != std::string::npos, Row.m_bInPlace)
                << m_Output;
            const std::string Written = (std::string(Row.m_Mode) == "-o out") ? "out/" : "world/region/";
            for (const std::string& Name : Names)
            {
                if (Row.m_bInPlace)
                {
                    // The sync of the folder comes after the rename, so its failure does not undo
                    // anything: the file at its name is the complete repair.
                    EXPECT_EQ(Bytes(Written + Name), Bytes("expected/" + Name)) << Name;
                }
                else
                {
                    EXPECT_EQ(Bytes("world/region/" + Name), CaseBytes("StreamBitFlipped"));
                    EXPECT_FALSE(fs::exists(m_Dir.Dir() / "out" / Name));
                }
            }
            EXPECT_EQ(Temporaries(), 0);
        }
    }
}

// A file that changes at any step (after its check, after its original is kept, while its
// repair is synced) is left as it is, and the run says so.
TEST_F(RegionFixTest, AFileThatChangesOnTheWayIsLeftAsItIs)
{
    // The rules below name this path after the sign >, as the file that is changed while the named
    // step is under way. The run does not know of it and has to notice by itself.
    const std::string Watched = m_Dir.Path("world/region/r.0.0.mcr");
    // The rows go through the work from its start to the last sync. m_bKept tells whether the copy
    // of the original was finished by then: in the first row it was not yet begun, and with -o
    // there is none.
    struct
    {
        const char* m_Name;
        const char* m_Mode;
        std::string m_Rules;
        const char* m_Words;
        bool m_bKept; // its original, as checked, is kept
    } Rows[] = {
        {"before its original is kept", "--in-place", "dirsync:/world$>" + Watched,
         "it changed while it was checked; run again", false},
        {"once its original is kept", "--in-place", "fsync:region.damaged/>" + Watched,
         "it changed while it was repaired; run again", true},
        {"while its repair is synced", "--in-place", "fsync:world/region/.regionfix>" + Watched,
         "it changed while it was repaired; run again", true},
        {"-o, while its repair is synced", "-o out", "fsync:out/.regionfix>" + Watched,
         "it changed while it was repaired; run again", false},
    };
    for (const auto& Row : Rows)
    {
        SCOPED_TRACE(Row.m_Name);
        fs::remove_all(m_Dir.Dir() / "world");
        fs::remove_all(m_Dir.Dir() / "out");
        // One file is enough, and it is written anew for each row, because the change made in the
        // row before is still in it.
        WriteDamagedWorld(1);
        EXPECT_EQ(Run(std::string(Row.m_Mode) + " world", TestSupport::WithFaults(Row.m_Rules)), 1)
            << m_Output;
        EXPECT_NE(m_Output.find("r.0.0.mcr: failed: " + std::string(Row.m_Words)),
                  std::string::npos)
            << m_Output;
        // The change is one "!" added at the end. The file must hold just that: replacing it with
        // the repair would throw away what someone else wrote meanwhile.
        EXPECT_EQ(Bytes("world/region/r.0.0.mcr"), CaseBytes("StreamBitFlipped") + "!");
        EXPECT_FALSE(fs::exists(m_Dir.Dir() / "out" / "r.0.0.mcr"));
        EXPECT_EQ(fs::exists(m_Dir.Dir() / "world/region.damaged/r.0.0.mcr"), Row.m_bKept);
        if (Row.m_bKept)
        {
            // What is kept are the bytes that were checked, without the "!", since the copy was
            // made before the change.
            EXPECT_EQ(Bytes("world/region.damaged/r.0.0.mcr"), CaseBytes("StreamBitFlipped"));
        }
        EXPECT_EQ(Temporaries(), 0);
    }
}

// A second repair in place keeps a second original beside the first; the folder holding the
// kept folder is synced, and when that sync fails, so does the file.
TEST_F(RegionFixTest, EachRepairInPlaceKeepsItsOwnOriginal)
{
    WriteDamagedWorld(1);
    ASSERT_EQ(Run("--in-place world"), 3) << m_Output;
    const std::string Damaged = CaseBytes("BeyondTheFile");
    // Damages the repaired file in another way, so that the two kept originals differ and neither
    // can be taken for the other.
    m_Dir.Write("world/region/r.0.0.mcr", Damaged);
    ASSERT_EQ(Run("--in-place world"), 3) << m_Output;
    EXPECT_NE(m_Output.find("; original kept as " +
                            m_Dir.Path("world/region.damaged/r.0.0.mcr.1") + "\n"),
              std::string::npos)
        << m_Output;
    // The name of the first original was in use, so the second got ".1". Had it been written over
    // the first, this comparison would fail.
    EXPECT_EQ(Bytes("world/region.damaged/r.0.0.mcr"), CaseBytes("StreamBitFlipped"));
    EXPECT_EQ(Bytes("world/region.damaged/r.0.0.mcr.1"), Damaged);
    EXPECT_FALSE(RegionCheck::CheckFile(m_Dir.Path("world/region/r.0.0.mcr"), false).HasProblem());

    // Removed together with the kept folder, so that the next run has to create that again and
    // sync the folder it is in.
    fs::remove_all(m_Dir.Dir() / "world");
    WriteDamagedWorld(1);
    // Until world is synced the new kept folder might not outlast a crash, and the original in it
    // would be lost with it. So the run stops before it replaces anything.
    EXPECT_EQ(Run("--in-place world", TestSupport::WithFaults("dirsync:/world$")), 1) << m_Output;
    EXPECT_NE(m_Output.find("r.0.0.mcr: failed: cannot sync " + m_Dir.Path("world")),
              std::string::npos)
        << m_Output;
    EXPECT_EQ(Bytes("world/region/r.0.0.mcr"), CaseBytes("StreamBitFlipped"));
    EXPECT_FALSE(fs::exists(m_Dir.Dir() / "world/region.damaged/r.0.0.mcr"));
    EXPECT_EQ(Temporaries(), 0);
}

// Writes a_Bytes to a_Path leaving every all-zero sector a hole.
bool WriteSparse(const std::string& a_Path, const std::string& a_Bytes)
{
    const int Descriptor = open(a_Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Gives the file its full size before anything is written. Sectors that are skipped below then
    // read as zeros, and a hole at the very end still counts towards the size.
    bool bDone = (Descriptor >= 0) && (ftruncate(Descriptor, off_t(a_Bytes.size())) == 0);
    const std::string Zeros(Region::SECTOR_BYTES, '\0');
    for (size_t At = 0; bDone && (At < a_Bytes.size()); At += Region::SECTOR_BYTES)
    {
        const std::string Sector = a_Bytes.substr(At, Region::SECTOR_BYTES);
        // The last piece may be shorter than a sector and is compared with as many zeros. pwrite
        // writes at a given place, so skipped sectors need no seek; a short write counts as a
        // failure.
        bDone = (Sector == Zeros.substr(0, Sector.size())) ||
                (pwrite(Descriptor, Sector.data(), Sector.size(), off_t(At)) ==
                 ssize_t(Sector.size()));
    }
    // close stands before bDone so that the descriptor is closed even when a write failed, and its
    // own error counts too.
    return (Descriptor >= 0) && (close(Descriptor) == 0) && bDone;
}

// The kept original of a sparse file is as sparse: its holes are not written out.
TEST_F(RegionFixTest, ASparseOriginalStaysSparseWhenKept)
{
    // About 96 MiB with just a few sectors of data. The broken chunk makes sure that the file is
    // repaired and its original therefore kept.
    const std::string Bytes64 = RegionWith(
        [](cRegionWriter& a_Writer)
        {
            std::string Stream = WorldKit::ZlibCompress(WorldKit::ChunkNbt(ChunkAt(5, 1)));
            Stream[Stream.size() / 2] = static_cast<char>(Stream[Stream.size() / 2] ^ 0x08);
            a_Writer.AddRecord(SLOT, WorldKit::ChunkRecord(Stream), 9);
            a_Writer.SkipSectors(16384); // 64 MiB of nothing
            // Slot 100 is chunk 4, 3: 4 + 32 * 3. A record behind the long gap makes the copy go
            // on after the hole and not stop at it.
            a_Writer.AddRecord(100, Record(ChunkAt(4, 3)), 10);
            a_Writer.SkipSectors(8192);  // and 32 MiB more at the end
        });
    fs::create_directories(m_Dir.Dir() / "world" / "region");
    const std::string Original = m_Dir.Path("world/region/r.0.0.mcr");
    ASSERT_TRUE(WriteSparse(Original, Bytes64));
    struct stat Info;
    ASSERT_EQ(stat(Original.c_str(), &Info), 0);
    // st_blocks counts units of 512 bytes whatever the block size of the file system. If more than
    // a quarter of the size is allocated the holes were not kept, and the comparison below would
    // say nothing.
    if (off_t(Info.st_blocks) * 512 > Info.st_size / 4)
    {
        GTEST_SKIP() << "the file system under " << m_Dir.Dir() << " keeps no holes";
    }
    ASSERT_EQ(Run("--in-place world"), 3) << m_Output;
    const std::string Kept = m_Dir.Path("world/region.damaged/r.0.0.mcr");
    // The bytes and the size have to be equal as well: a copy that stopped at the last data would
    // be sparse too, but 32 MiB too short.
    EXPECT_EQ(Bytes("world/region.damaged/r.0.0.mcr"), Bytes64);
    struct stat KeptInfo;
    ASSERT_EQ(stat(Kept.c_str(), &KeptInfo), 0);
    EXPECT_EQ(KeptInfo.st_size, Info.st_size);
    // 64 units are 32 KiB, room for small differences in how the file system allocates. The holes
    // written out would be about 96 MiB.
    EXPECT_LE(KeptInfo.st_blocks, Info.st_blocks + 64) << "the copy took the holes as data";
    EXPECT_FALSE(RegionCheck::CheckFile(Original, false).HasProblem());
}

TEST_F(RegionFixTest, ExitStatusesAndReports)
{
    // 0 means that no chunk was lost and none left damaged, so relaying and moving count as full
    // success. 3 means that chunks were removed or left or the file could not be repaired, and a
    // dry run gives the status of what it would do.
    struct
    {
        const char* m_Name;
        std::string m_Bytes;
        const char* m_Options;
        int m_Status;
        const char* m_Words;
    } Rows[] = {
        {"Sound", CaseBytes("Sound"), "-o out", 0, "r.0.0.mcr: sound"},
        {"OnlyRelaid", CaseBytes("LengthPastItsSectors"), "-o out", 0,
         "1 given sectors of its own"},
        {"Moved", CaseBytes("WronglyLocated"), "--relocate -o out", 0,
         "moved from slot 37 to its own slot 38"},
        {"Removed", CaseBytes("StreamBitFlipped"), "-o out", 3,
         "(slot 37) removed: stream does not inflate"},
        {"LeftOnly", CaseBytes("ZlibUnderTypeOne"), "-o out", 3,
         "left: compression type other than zlib"},
        {"WholeFile", CaseBytes("OffsetInTheTables"), "-o out", 3,
         "cannot fix: the entry of slot 37 points"},
        {"DryRun", CaseBytes("StreamBitFlipped"), "-n", 3, "would be removed"},
    };
    for (const auto& Row : Rows)
    {
        fs::remove_all(m_Dir.Dir() / "out");
        m_Dir.Write(REGION_NAME, Row.m_Bytes);
        EXPECT_EQ(Run(std::string(Row.m_Options) + " " + REGION_NAME), Row.m_Status)
            << Row.m_Name << ": " << m_Output;
        EXPECT_NE(m_Output.find(Row.m_Words), std::string::npos) << Row.m_Name << ": " << m_Output;
        EXPECT_EQ(Bytes(REGION_NAME), Row.m_Bytes) << Row.m_Name;
        const bool bWritten = fs::exists(m_Dir.Dir() / "out" / REGION_NAME);
        // The words and the disk have to agree in each row. With -n nothing is written, so its
        // text may not say fixed in this form either.
        EXPECT_EQ(bWritten, (m_Output.find(": fixed: ") != std::string::npos)) << Row.m_Name;
    }
    // OUTDIR that holds the input itself would replace it without keeping the original: a
    // usage error, before anything is read or written.
    m_Dir.Write(REGION_NAME, CaseBytes("StreamBitFlipped"));
    EXPECT_EQ(Run(std::string("-o . ") + REGION_NAME), 2) << m_Output;
    EXPECT_NE(m_Output.find("would replace the input r.0.0.mcr; nothing written"),
              std::string::npos)
        << m_Output;
    EXPECT_EQ(Bytes(REGION_NAME), CaseBytes("StreamBitFlipped"));
    // A backup beside the file that writes its pack is passed over, as region2pak does.
    fs::create_directories(m_Dir.Dir() / "pair");
    m_Dir.Write("pair/r.0.0.mcr", CaseBytes("Sound"));
    // The .bak file is damaged, so had it been taken in, the status below would be 3 and not 0.
    m_Dir.Write("pair/r.0.0.mcr.bak", CaseBytes("StreamBitFlipped"));
    EXPECT_EQ(Run("-o out pair"), 0) << m_Output;
    EXPECT_NE(m_Output.find("pair/r.0.0.mcr.bak: passed over: pair/r.0.0.mcr writes the same pack"),
              std::string::npos)
        << m_Output;
    EXPECT_FALSE(fs::exists(m_Dir.Dir() / "out" / "r.0.0.mcr.bak"));
    // A file named on the command line that is not there counts as failed, with status 1. The
    // arguments themselves are in order, so it is no usage error.
    EXPECT_EQ(Run("-o out missing.mcr"), 1) << m_Output;
    EXPECT_NE(m_Output.find("missing.mcr: failed: cannot read it"), std::string::npos) << m_Output;
    fs::create_directory(m_Dir.Dir() / "nothing");
    EXPECT_EQ(Run("-o out nothing"), 1) << m_Output;
    EXPECT_NE(m_Output.find("holds no region file"), std::string::npos) << m_Output;
}

TEST_F(RegionFixTest, UsageErrorsHelpAndVersion)
{
    m_Dir.Write(REGION_NAME, CaseBytes("Sound"));
    // In turn: no place to write to, two of them, no input, a number of jobs out of range, one
    // that is no number, an unknown option, two options without their value, a value for one that
    // takes none, and an unknown short option.
    for (const char* Arguments :
         {"r.0.0.mcr", "-o out --in-place r.0.0.mcr", "-o out", "-j 300 -o out r.0.0.mcr",
          "-j x -o out r.0.0.mcr", "--bogus -o out r.0.0.mcr", "-o", "--from-backup",
          "--in-place=yes r.0.0.mcr", "-x r.0.0.mcr"})
    {
        EXPECT_EQ(Run(Arguments), 2) << Arguments << ": " << m_Output;
        EXPECT_NE(m_Output.find("Usage: regionfix"), std::string::npos) << Arguments;
    }
    EXPECT_EQ(Run("--help"), 0);
    // Position 0 makes rfind ask whether the output begins with these words, so nothing may be
    // printed before the help.
    EXPECT_EQ(m_Output.rfind("Usage: regionfix", 0), 0u) << m_Output;
    EXPECT_NE(m_Output.find("\nExit status:\n  0  "), std::string::npos);
    EXPECT_EQ(Run("--version"), 0);
    EXPECT_EQ(m_Output.rfind("regionfix ", 0), 0u) << m_Output;
}

TEST_F(RegionFixTest, JsonLinesInTheCheckersWordsTheSameForAnyJobs)
{
    WriteWorld();
    ASSERT_EQ(Run("-n --json world"), 3) << m_Output;
    const std::string One = m_Output;
    ASSERT_EQ(Run("-n --json -j 3 world"), 3);
    // Equal byte for byte, so the lines come in the order of the files and not in the order in
    // which the jobs finish.
    EXPECT_EQ(m_Output, One);
    std::vector<nlohmann::json> Lines;
    size_t Start = 0;
    // Takes each line up to its newline. A last line without one would not be counted, so the
    // number expected below also shows that the output ends properly.
    for (size_t End; (End = One.find('\n', Start)) != std::string::npos; Start = End + 1)
    {
        Lines.push_back(nlohmann::json::parse(One.substr(Start, End - Start)));
    }
    // One line for each of the three files and the summary after them.
    ASSERT_EQ(Lines.size(), 4u) << One;
    EXPECT_EQ(Lines[0]["file"], "world/region/r.0.0.mcr");
    EXPECT_EQ(Lines[0]["state"], "ok");
    EXPECT_EQ(Lines[0]["outcome"], "fixed");
    EXPECT_EQ(Lines[0]["dry_run"], true);
    ASSERT_EQ(Lines[0]["actions"].size(), 1u);
    const nlohmann::json& Action = Lines[0]["actions"][0];
    EXPECT_EQ(Action["action"], "removed");
    EXPECT_EQ(Action["slot"], SLOT);
    // The stream is broken, so the chunk cannot say where it belongs. The position comes from the
    // slot: 37 % 32 = 5 and 37 / 32 = 1.
    EXPECT_EQ(Action["x"], 5);
    EXPECT_EQ(Action["z"], 1);
    EXPECT_EQ(Action["status"], RegionCheck::StatusKey(eStatus::StreamBroken));
    EXPECT_EQ(Lines[1]["outcome"], "sound");
    EXPECT_TRUE(Lines[1]["actions"].empty());
    const nlohmann::json& Summary = Lines[3]["summary"];
    EXPECT_EQ(Summary["files"], 3);
    EXPECT_EQ(Summary["fixed"], 1);
    EXPECT_EQ(Summary["sound"], 2);
    EXPECT_EQ(Summary["removed"], 1);
    EXPECT_EQ(Summary["left"], 0);
    // The outcome says fixed although this was a dry run, so dry_run is what tells the two apart.
    // On disk not even the kept folder may have been made.
    EXPECT_FALSE(fs::exists(m_Dir.Dir() / "world" / "region.damaged"));
}

} // namespace
