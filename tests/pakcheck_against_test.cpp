// pakcheck --against: right after a conversion every pack verifies and the counts are the
// converter's; every kind of tampered pack is caught with its chunk named; any single change to
// a block's bytes is caught; missing, orphan and unreadable files fail.
#include "ConvertInProcess.h"
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "formats/RestFormat.h"
#include "pakcheck/cAgainst.h"
#include "support/Endian.h"
#include "support/ProgramSupport.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Against::eOutcome;
using TestSupport::Quote;
using WorldKit::sChunk;

namespace
{

// Builds region files from generated chunks, converts them to packs, damages one side or the
// other, and checks what the comparison says of the pair. Chunks and BlockOf give the expected
// contents; sPackParts takes a converter's pack apart, lets a test change entries or blocks, and
// writes it back with sizes that agree. AgainstTest holds the save folder the tests work in: a
// region file is written first, then converted, then the pack is altered, and only then compared,
// either in process through Compare or by running pakcheck and reading its exit status and output.
// ExpectAgreement instead sets the converter's own report beside the comparison.
const char* const REGION_NAME = "r.0.0.mcr";
const char* const PACK_NAME = "X0_Z0.pak";

// Chunks of region (0, a_RegionZ) in slots 0, 1, 2, ..., each where its slot says.
std::vector<sChunk> Chunks(int a_Count, int32_t a_RegionZ = 0, uint64_t a_Seed = 7)
{
    std::vector<sChunk> Result;
    for (int Index = 0; Index < a_Count; ++Index)
    {
        Result.push_back(WorldKit::MakeChunk(Index, 32 * a_RegionZ, a_Seed));
    }
    return Result;
}

// A pack taken apart into its entries and compressed blocks, to be tampered with and put
// together again.
struct sPackParts
{
    // m_Blocks[i] is the compressed stream of m_Entries[i]. A change that adds or removes one must
    // do the same to the other, as Bytes() walks both by the same index.
    std::vector<Pack::sEntry> m_Entries;
    std::vector<std::string> m_Blocks;
    size_t m_CutBytes = 0; // bytes cut off the end of the file

    // a_Bytes has to be a well-formed pack. A parse error is recorded as a test failure, but does
    // not stop the constructor.
    explicit sPackParts(const std::string& a_Bytes)
    {
        Pack::sPack Parsed;
        EXPECT_EQ(Pack::Parse(a_Bytes, Parsed), "");
        for (const Pack::sEntry& Entry : Parsed.m_Entries)
        {
            m_Entries.push_back(Entry);
            // Copies the stream by the offset and size that Parse found, so later changes to the
            // parts leave the source bytes alone.
            m_Blocks.push_back(a_Bytes.substr(Entry.m_FileOffset, Entry.m_CompressedSize));
        }
    }

    // Erases the entry together with its block, so the entries after it move down by one and still
    // match their blocks. a_Index must be below the number of entries.
    void Remove(size_t a_Index)
    {
        m_Entries.erase(m_Entries.begin() + a_Index);
        m_Blocks.erase(m_Blocks.begin() + a_Index);
    }

    // Head, entries as little-endian bytes, blocks back to back.
    std::string Bytes() const
    {
        // The head is filled with 1s and its bytes from offset 2 are then overwritten with the
        // 16-bit entry count, so the first two bytes stay 1.
        std::string Out(Pack::HEAD_BYTES, '\1');
        Endian::WriteLittle16(reinterpret_cast<unsigned char*>(&Out[2]),
                              static_cast<uint16_t>(m_Entries.size()));
        for (size_t Index = 0; Index < m_Entries.size(); ++Index)
        {
            unsigned char Raw[Pack::ENTRY_BYTES];
            Endian::WriteLittle32(Raw, static_cast<uint32_t>(m_Entries[Index].m_X));
            Endian::WriteLittle32(Raw + 4, static_cast<uint32_t>(m_Entries[Index].m_Z));
            // The size comes from the block as it is now, not from the entry's m_CompressedSize. A
            // test can therefore swap in a longer or shorter stream and still get a pack whose
            // sizes add up, so that the comparison gets as far as the blocks.
            Endian::WriteLittle32(Raw + 8, static_cast<uint32_t>(m_Blocks[Index].size()));
            Endian::WriteLittle32(Raw + 12, Pack::BLOCK_BYTES);
            Out.append(reinterpret_cast<const char*>(Raw), sizeof(Raw));
        }
        for (const std::string& Block : m_Blocks)
        {
            Out += Block;
        }
        // Cutting happens after the entries are written, so they still promise the full blocks and
        // the file is m_CutBytes too short for them. m_CutBytes must not exceed the size of the
        // whole pack.
        return Out.substr(0, Out.size() - m_CutBytes);
    }
};

// Inflates a zlib stream that should hold exactly one block. A damaged stream and one of the wrong
// length both give an empty string, which can never equal a block.
std::string Inflated(const std::string& a_Stream)
{
    // The spare byte lets a stream that is one byte too long show itself by its length; a longer
    // one does not fit and makes uncompress fail.
    std::string Out(Pack::BLOCK_BYTES + 1, '\0');
    uLongf Length = Out.size();
    int Result = uncompress(reinterpret_cast<Bytef*>(&Out[0]), &Length,
                            reinterpret_cast<const Bytef*>(a_Stream.data()), a_Stream.size());
    return ((Result == Z_OK) && (Length == Pack::BLOCK_BYTES)) ? Out.substr(0, Length) : "";
}

// A block's zlib stream at level 0, which stores the bytes as they are, with bit a_Bit of each
// of a_Bytes flipped in the stored bytes and the Adler-32 made to match: a stream that inflates
// whole to the block with those bits changed.
std::string StoredWithBitsFlipped(const std::string& a_Block, const std::vector<size_t>& a_Bytes,
                                  int a_Bit)
{
    std::string Stream(compressBound(Pack::BLOCK_BYTES), '\0');
    uLongf Length = Stream.size();
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(&Stream[0]), &Length,
                        reinterpret_cast<const Bytef*>(a_Block.data()), a_Block.size(), 0),
              Z_OK);
    Stream.resize(Length);
    // The 2-byte zlib header, then stored blocks of at most 65535 bytes behind 5-byte headers.
    const size_t MOST_STORED = 65535;
    std::string Changed = a_Block;
    for (size_t Byte : a_Bytes)
    {
        const size_t At = 2 + 5 + Byte + ((Byte >= MOST_STORED) ? 5 : 0);
        Changed[Byte] = static_cast<char>(Changed[Byte] ^ (1 << a_Bit));
        Stream[At] = static_cast<char>(Stream[At] ^ (1 << a_Bit));
    }
    uLong Adler = adler32(adler32(0, nullptr, 0), reinterpret_cast<const Bytef*>(Changed.data()),
                          Changed.size());
    Stream.resize(Stream.size() - 4);
    Endian::AppendBig(Stream, Adler, 4);
    EXPECT_EQ(Inflated(Stream), Changed) << "the stored layout is not as assumed";
    return Stream;
}

std::string StoredWithBitFlipped(const std::string& a_Block, size_t a_Byte, int a_Bit)
{
    return StoredWithBitsFlipped(a_Block, {a_Byte}, a_Bit);
}

// The region's block (what the converter enters) of a_Chunk, as the pack would hold it.
std::string BlockOf(const sChunk& a_Chunk)
{
    return a_Chunk.BlockArrays();
}

// Packs the chunks in the order given, so entry i is a_Chunks[i]. The writer writes to a stdio
// stream, hence the detour through a scratch file. An empty list gives a pack without entries,
// which the tests use as a pack that no region file accounts for.
std::string PackOf(const std::vector<sChunk>& a_Chunks, Pack::sCompression a_Compression = {})
{
    Pack::cWriter Writer(a_Compression);
    for (const sChunk& Chunk : a_Chunks)
    {
        const std::string Block = BlockOf(Chunk);
        EXPECT_EQ(
            Writer.Add(Chunk.m_X, Chunk.m_Z, reinterpret_cast<const unsigned char*>(Block.data())),
            Z_OK);
    }
    TestSupport::cTempDir Temp("against-pack");
    const std::string Path = Temp.Path("pack");
    FILE* Stream = fopen(Path.c_str(), "wb");
    EXPECT_TRUE((Stream != nullptr) && Writer.Write(Stream));
    if (Stream != nullptr)
    {
        // Closing flushes what stdio still buffers; the file is read back only after that, so that
        // the bytes are complete.
        fclose(Stream);
    }
    return TestSupport::FileBytes(Path);
}

// A save folder: region/ and world/ inside a scratch directory.
class AgainstTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so nothing is written under
        // an empty path.
        ASSERT_FALSE(m_Temp.Dir().empty());
        fs::create_directory(m_Temp.Dir() / "region");
        fs::create_directory(m_Temp.Dir() / "world");
    }

    std::string RegionPath(const std::string& a_Name = REGION_NAME) const
    {
        return (m_Temp.Dir() / "region" / a_Name).string();
    }
    std::string PackPath(const std::string& a_Name = PACK_NAME) const
    {
        return (m_Temp.Dir() / "world" / a_Name).string();
    }
    void WriteRegion(const std::string& a_Bytes, const std::string& a_Name = REGION_NAME) const
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(RegionPath(a_Name), a_Bytes));
    }
    void WritePack(const std::string& a_Bytes, const std::string& a_Name = PACK_NAME) const
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(PackPath(a_Name), a_Bytes));
    }
    std::string ReadPack(const std::string& a_Name = PACK_NAME) const
    {
        return TestSupport::FileBytes(PackPath(a_Name));
    }
    TestSupport::sConversion Convert(const std::string& a_Region = REGION_NAME,
                                     bool a_bSalvage = false,
                                     Pack::sCompression a_Compression = {},
                                     bool a_bKeepRest = false) const
    {
        return TestSupport::ConvertInProcess(m_Temp.Dir(), a_Region, Support::PackNameFor(a_Region),
                                             a_bSalvage, a_Compression, a_bKeepRest);
    }
    Against::sPairResult Compare(bool a_bSalvage = false) const
    {
        return Against::Compare({RegionPath(), PackPath(), PACK_NAME, ""}, a_bSalvage);
    }

    // Runs a program in the save folder; its exit status, standard output in a_Out, standard
    // error in a_Err.
    int Run(const std::string& a_Command, std::string& a_Out, std::string* a_Err = nullptr) const
    {
        const std::string ErrPath = m_Temp.Path("stderr.txt");
        int Status =
            TestSupport::RunCommand("cd " + Quote(m_Temp.Dir().string()) + " && timeout 60 " +
                                        a_Command + " 2>" + Quote(ErrPath),
                                    a_Out);
        if (a_Err != nullptr)
        {
            *a_Err = TestSupport::FileBytes(ErrPath);
        }
        return Status;
    }
    // a_Prefix goes directly before the program's path; tests use it to put fault rules on this
    // one run.
    int Pakcheck(const std::string& a_Arguments, std::string& a_Out, std::string* a_Err = nullptr,
                 const std::string& a_Prefix = "") const
    {
        return Run(a_Prefix + PAKCHECK_PATH + std::string(" ") + a_Arguments, a_Out, a_Err);
    }

    // googletest makes a new fixture object for each test, so each has its own scratch directory
    // and cannot see another's files.
    TestSupport::cTempDir m_Temp{"against-test"};
};

// The converter's verdicts and counts, file by file, agree with the comparison that follows it,
// and so does the side file it writes with --keep-rest.
void ExpectAgreement(const fs::path& a_Dir, const std::string& a_Bytes, const std::string& a_Case)
{
    ASSERT_TRUE(WorldKit::WriteWholeFile((a_Dir / "region" / REGION_NAME).string(), a_Bytes));
    for (int Mode = 0; Mode < 4; ++Mode)
    {
        const bool bSalvage = (Mode & 1) != 0;
        const bool bKeepRest = (Mode & 2) != 0;
        const std::string Case = a_Case + (bSalvage ? ", with salvage" : ", without salvage") +
                                 (bKeepRest ? ", with its side file" : "");
        fs::remove(a_Dir / "world" / PACK_NAME);
        fs::remove(a_Dir / "world" / Rest::NameForPack(PACK_NAME));
        TestSupport::sConversion Conversion =
            TestSupport::ConvertInProcess(a_Dir, REGION_NAME, PACK_NAME, bSalvage, {}, bKeepRest);
        Against::sPairResult Result =
            Against::Compare({(a_Dir / "region" / REGION_NAME).string(),
                              (a_Dir / "world" / PACK_NAME).string(), PACK_NAME, ""},
                             bSalvage);
        if (Conversion.m_Result == 1)
        {
            EXPECT_EQ(Result.RestKept(), bKeepRest)
                << Case << ": " << Result.m_Rest.DifferencesText(8);
            EXPECT_EQ(Against::OutcomeKey(Result.m_Outcome), std::string("equal"))
                << Case << ": " << Against::FailureLine(Result);
            EXPECT_EQ(Result.Entered(), Conversion.m_Report.m_Entered) << Case;
            EXPECT_EQ(Result.LeftOut(), Conversion.m_Report.m_LeftOut) << Case;
            EXPECT_EQ(Result.LeftInRegion().Text(), Conversion.m_Report.m_LeftInRegion.Text())
                << Case;
        }
        else if (Conversion.m_Report.m_bShortRegion)
        {
            // Shorter than its tables, the file holds no chunk, and so does the pack left.
            EXPECT_EQ(Against::OutcomeKey(Result.m_Outcome), std::string("equal"))
                << Case << ": " << Against::FailureLine(Result);
            EXPECT_EQ(Result.Entered(), 0) << Case;
        }
        else
        {
            EXPECT_TRUE(Result.Failed()) << Case;
            EXPECT_EQ(Result.m_Outcome, eOutcome::RegionFails) << Case;
        }
    }
}

TEST(AgainstAgreement, GeneratedAndDamagedRegions)
{
    TestSupport::cTempDir Temp("against-agree");
    fs::create_directory(Temp.Dir() / "region");
    fs::create_directory(Temp.Dir() / "world");
    ExpectAgreement(Temp.Dir(), WorldKit::MakeRegion(0, 0, 64, 11).m_Bytes, "64 chunks");
    ExpectAgreement(Temp.Dir(), WorldKit::MakeRegion(0, 0, 300, 12).m_Bytes, "300 chunks");

    // Chunks the converter leaves out or enters under a problem, beside sound ones.
    std::vector<sChunk> Damaged = Chunks(6);
    // Chunks 1 and 2 get block arrays of the wrong length, one cut to 100 bytes and one emptied.
    Damaged[1].m_Blocks.resize(100);
    Damaged[2].m_SkyLight.clear();
    Damaged[3].m_X = 9; // wrongly located: entered where its xPos says
    Damaged[4].m_X = 0; // the same coordinates as chunk 0: both entered
    WorldKit::cRegionWriter Writer;
    for (size_t Slot = 0; Slot < Damaged.size(); ++Slot)
    {
        Writer.AddChunk(static_cast<int>(Slot), Damaged[Slot]);
    }
    // Slots 6 and 7 reuse chunk 5's contents, so its coordinates turn up in three slots. Slot 6
    // holds it as gzip, which region files mark as compression type 1; slot 7 holds a zlib stream
    // broken off after 40 bytes.
    Writer.AddRecord(
        6, WorldKit::ChunkRecord(WorldKit::GzipCompress(WorldKit::ChunkNbt(Damaged[5])), 1));
    Writer.AddRecord(7, WorldKit::ChunkRecord(
                            WorldKit::ZlibCompress(WorldKit::ChunkNbt(Damaged[5])).substr(0, 40)));
    // The largest sector number that a location's three bytes can hold, far past the end of this
    // file.
    Writer.SetLocation(8, 0xffffff, 1);
    Writer.SetLocation(9, 2, 1); // shares the sector of slot 0
    ExpectAgreement(Temp.Dir(), Writer.Bytes(), "damaged chunks");

    // Cuts across the records and flipped bytes everywhere, as the region checker's agreement
    // test makes them.
    const std::string Full = WorldKit::MakeRegion(0, 0, 3, 21).m_Bytes;
    // Starts with an empty file. The first six sizes, 0 to 7655, end inside the 8192-byte header
    // and the later ones from 9186 on among the records. The step does not divide the 4096-byte
    // sector, so the cuts fall at varying places within sectors.
    for (size_t Size = 0; Size <= Full.size(); Size += 1531)
    {
        ExpectAgreement(Temp.Dir(), Full.substr(0, Size), "cut to " + std::to_string(Size));
    }
    for (size_t Offset = 0; Offset < Full.size(); Offset += 397)
    {
        std::string Flipped = Full;
        // The mask is not zero, so the byte really changes. Offsets from 0 to 7940 hit the header,
        // later ones the records.
        Flipped[Offset] = static_cast<char>(Flipped[Offset] ^ 0x5a);
        ExpectAgreement(Temp.Dir(), Flipped, "byte " + std::to_string(Offset) + " flipped");
    }
}

// The programs side by side on whole worlds: pakcheck --against counts the chunks region2pak
// left out as its summary does, and exits 0 only where side files keep what the packs do not.
TEST_F(AgainstTest, CountsWhatTheConverterLeftOutAndExitsOnWhatRegionHoldsAlone)
{
    std::vector<sChunk> Short = Chunks(4, 1);
    Short[2].m_Blocks.resize(10);
    const struct
    {
        const char* m_Name;
        std::function<void()> m_Damage;
        int m_Converted;
        const char* m_LeftOut; // the converter's count
        int m_Status;          // pakcheck's, without side files
        int m_StatusKept;      // with them
    } CASES[] = {
        {"SoundWorld", [] {}, 0, "0 left out", 3, 0},
        {"AChunkLeftOut", [&] { WriteRegion(WorldKit::RegionOf(Short), "r.5.5.mcr"); }, 3,
         "1 left out", 3, 0},
        {"AFailedFile",
         [&]
         { WriteRegion(WorldKit::MakeRegion(1, 1, 8, 3).m_Bytes.substr(0, 9000), "r.6.6.mcr"); },
         1, "in failed files", 1, 1},
    };
    for (const auto& Case : CASES)
    {
        for (bool bKeepRest : {false, true})
        {
            SCOPED_TRACE(std::string(Case.m_Name) + (bKeepRest ? ", with side files" : ""));
            fs::remove_all(m_Temp.Dir() / "region");
            fs::remove_all(m_Temp.Dir() / "world");
            std::string Out, Err;
            ASSERT_EQ(Run(std::string(GENWORLD_PATH) + " --out . --regions 3 --chunks 40", Out), 0);
            Case.m_Damage();
            const int Converted =
                Run(std::string(REGION2PAK_PATH) + (bKeepRest ? " --keep-rest" : ""), Out, &Err);
            EXPECT_EQ(Converted, Case.m_Converted);
            EXPECT_NE(Err.find(Case.m_LeftOut), std::string::npos) << Err;
            std::smatch Counts;
            ASSERT_TRUE(std::regex_search(Err, Counts, std::regex("(\\d+) left out")));
            const int Status = bKeepRest ? Case.m_StatusKept : Case.m_Status;
            EXPECT_EQ(Pakcheck("--against region world/*.pak", Out), Status) << Out;
            EXPECT_EQ(Out.find("\nsafe to delete region/") != std::string::npos, Status == 0) << Out;
            EXPECT_NE(Out.find("verified against region/: every entered chunk equal; " +
                               Counts[1].str() + " chunk"),
                      std::string::npos)
                << Out;
            // What the packs do not keep, where the converter says it is.
            const std::string Where =
                bKeepRest ? "kept in the side files beside the packs: " : "left in region/ only: ";
            std::smatch LeftIn;
            if (std::regex_search(Err, LeftIn, std::regex(Where + "(.*)\n")))
            {
                EXPECT_NE(Out.find(Where + LeftIn[1].str() + "\n"), std::string::npos) << Out;
            }
            // Given as a save folder and a folder of packs, the same.
            std::string Again;
            EXPECT_EQ(Pakcheck("--against . world", Again), Status);
            EXPECT_EQ(Again, Out);
        }
    }
}

// Each way a pack can differ from its region file is caught, with the chunk named.
TEST_F(AgainstTest, TamperedPacksAreCaughtWithTheChunkNamed)
{
    const std::vector<sChunk> Region = Chunks(5);
    const std::vector<sChunk> Other = Chunks(5, 1);
    const struct
    {
        const char* m_Name;
        std::function<void(sPackParts&)> m_Tamper; // on the converter's pack
        int m_Status;
        std::vector<std::string> m_Words; // each in the output
    } CASES[] = {
        // Right packs without side files: region/ still holds the rest of the chunks.
        {"Untouched", [](sPackParts&) {}, 3, {"1 pack verified"}},
        {"OneBitFlippedWithItsAdlerFixed",
         [&](sPackParts& a_Pack)
         { a_Pack.m_Blocks[3] = StoredWithBitFlipped(BlockOf(Region[3]), 40000, 5); },
         1,
         {"(1 different blocks): chunk 3, 0 (slot 3, entry 3) different blocks: 1 byte differs, "
          "the first at byte 7232 of Data"}},
        {"BlockDoesNotInflate",
         [](sPackParts& a_Pack) { a_Pack.m_Blocks[1][a_Pack.m_Blocks[1].size() - 1] ^= 1; },
         1,
         {"chunk 1, 0 (slot 1, entry 1) does not inflate"}},
        {"EntryRemoved",
         [](sPackParts& a_Pack) { a_Pack.Remove(2); },
         1,
         {"(1 missing): chunk 2, 0 (slot 2) missing"}},
        {"EntryDuplicated",
         [](sPackParts& a_Pack)
         {
             a_Pack.m_Entries.push_back(a_Pack.m_Entries[4]);
             a_Pack.m_Blocks.push_back(a_Pack.m_Blocks[4]);
         },
         1,
         {"(1 extra): chunk 4, 0 (entry 5) extra"}},
        {"PackOfAnotherRegionFile",
         [&](sPackParts& a_Pack) { a_Pack = sPackParts(PackOf(Other)); },
         1,
         {"(5 missing, 5 extra): chunk 0, 0 (slot 0) missing", "and 2 more"}},
        {"EntryMovedToOtherCoordinates",
         [](sPackParts& a_Pack) { a_Pack.m_Entries[0].m_Z = 7; },
         1,
         {"chunk 0, 0 (slot 0) missing; chunk 0, 7 (entry 0) extra"}},
        // Another compressor's bytes for the same blocks.
        {"LibdeflateLevelOne",
         [&](sPackParts& a_Pack) { a_Pack = sPackParts(PackOf(Region, Pack::sCompression{1})); },
         3,
         {"1 pack verified"}},
        {"Cut",
         [](sPackParts& a_Pack) { a_Pack.m_CutBytes = 3; },
         1,
         {"world/X0_Z0.pak: malformed: file size"}},
    };
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    const std::string Converted = ReadPack();
    for (const auto& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        sPackParts Parts(Converted);
        Case.m_Tamper(Parts);
        WritePack(Parts.Bytes());
        std::string Out;
        EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), Case.m_Status) << Out;
        for (const std::string& Words : Case.m_Words)
        {
            EXPECT_NE(Out.find(Words), std::string::npos) << "'" << Words << "' not in\n" << Out;
        }
    }
}

// A pack converted before its region file changed: a chunk changed and one added since.
TEST_F(AgainstTest, APackFromBeforeTheRegionFileChangedIsCaught)
{
    std::vector<sChunk> Region = Chunks(4);
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    // Adding 1 changes exactly one byte. Blocks is the first array of the block, so index 100 is
    // also the byte the message names.
    Region[1].m_Blocks[100] = static_cast<char>(Region[1].m_Blocks[100] + 1);
    // Only the region file gets this chunk: the pack is not converted again, so the chunk is
    // missing from it.
    Region.push_back(WorldKit::MakeChunk(4, 0, 7));
    WriteRegion(WorldKit::RegionOf(Region));
    std::string Out;
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 1);
    EXPECT_NE(Out.find("world/X0_Z0.pak: differs from region/r.0.0.mcr (1 missing, 1 different "
                       "blocks): chunk 1, 0 (slot 1, entry 1) different blocks: 1 byte differs, "
                       "the first at byte 100 of Blocks; chunk 4, 0 (slot 4) missing\n"),
              std::string::npos)
        << Out;
    EXPECT_NE(Out.find("1 file failed against region/ (named above): keep region/\n"
                       "0 packs verified against region/"),
              std::string::npos)
        << Out;
}

TEST_F(AgainstTest, PacksOfEveryLevelVerify)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 30, 5).m_Bytes);
    for (int Level : {1, 6, 12})
    {
        fs::remove(PackPath(Rest::NameForPack(PACK_NAME)));
        ASSERT_EQ(Convert(REGION_NAME, false, Pack::sCompression{Level}).m_Result, 1);
        std::string Out;
        EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 3) << Level << ": " << Out;
        EXPECT_EQ(Out, "1 pack verified against region/: every entered chunk equal; 0 chunks left "
                       "out; left in region/ only: " +
                           Compare().LeftInRegion().Text() +
                           "\nnot safe to delete region/: it alone holds the tile entities, "
                           "entities and every other tag of 30 chunks and the timestamps of 1 "
                           "region file without a side file (region2pak --keep-rest keeps "
                           "them)\n");
        ASSERT_EQ(Convert(REGION_NAME, false, Pack::sCompression{Level}, true).m_Result, 1);
        EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 0) << Level << ": " << Out;
        EXPECT_EQ(Out, "1 pack verified against region/: every entered chunk equal; 0 chunks left "
                       "out; 1 side file equal to their region files; kept in the side files "
                       "beside the packs: " +
                           Compare().LeftInRegion().Text() +
                           "\nsafe to delete region/: the packs and their side files hold all of "
                           "it\n");
    }
}

// Files on one side only, and files that cannot be read, fail with the system's reason.
TEST_F(AgainstTest, MissingOrphanAndUnreadableFilesFail)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 6, 5).m_Bytes);
    WriteRegion(WorldKit::MakeRegion(1, 0, 6, 6).m_Bytes, "r.1.0.mcr");
    ASSERT_EQ(Convert().m_Result, 1);
    ASSERT_EQ(Convert("r.1.0.mcr").m_Result, 1);
    WritePack(PackOf({}), "X9_Z9.pak");
    const struct
    {
        const char* m_Name;
        std::string m_Prefix; // fault rules
        std::string m_Packs;
        std::string m_Line;
    } CASES[] = {
        {"MissingPack", "", "world/X1_Z0.pak",
         "region/r.0.0.mcr: no pack X0_Z0.pak given; its 6 entered chunks are in no pack\n"},
        {"OrphanPack", "", "world/X0_Z0.pak world/X1_Z0.pak world/X9_Z9.pak",
         "world/X9_Z9.pak: no region file writes this pack\n"},
        {"PackReadFails", TestSupport::WithFaults("read:X0_Z0.pak=EIO"),
         "world/X0_Z0.pak world/X1_Z0.pak", "world/X0_Z0.pak: cannot read: Input/output error\n"},
        // Region files are read through a stdio stream, whose reads the shim cannot reach;
        // their open can fail.
        {"RegionOpenFails", TestSupport::WithFaults("open:r.1.0.mcr=EIO"),
         "world/X0_Z0.pak world/X1_Z0.pak", "region/r.1.0.mcr: cannot read: Input/output error\n"},
    };
    for (const auto& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        std::string Out;
        EXPECT_EQ(Pakcheck("--against region " + Case.m_Packs, Out, nullptr, Case.m_Prefix), 1);
        EXPECT_NE(Out.find(Case.m_Line), std::string::npos) << Out;
        EXPECT_NE(Out.find("1 file failed against region/"), std::string::npos) << Out;
    }
    std::string Out;
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak world/X1_Z0.pak", Out), 3) << Out;
    // A pack given twice, in its folder and by its path, is one pack, an orphan named once.
    EXPECT_EQ(Pakcheck("--against region world world/X0_Z0.pak world/X9_Z9.pak", Out), 1) << Out;
    EXPECT_NE(Out.find("2 packs verified against region/"), std::string::npos) << Out;
    const std::string Orphan = "world/X9_Z9.pak: no region file writes this pack\n";
    ASSERT_NE(Out.find(Orphan), std::string::npos) << Out;
    EXPECT_EQ(Out.find(Orphan), Out.rfind(Orphan)) << Out;
    EXPECT_NE(Out.find("1 file failed against region/"), std::string::npos) << Out;
    // A pack given under two paths of one name cannot be paired.
    fs::create_directory(m_Temp.Dir() / "copy");
    fs::copy_file(PackPath(), m_Temp.Dir() / "copy" / PACK_NAME);
    std::string Err;
    EXPECT_EQ(Pakcheck("--against region world copy/X0_Z0.pak", Out, &Err), 1);
    EXPECT_NE(Err.find("two packs of one name"), std::string::npos) << Err;
}

// A conversion cut short by a failure of its own (the third compress fails) leaves no pack
// that holds the region file's chunks, whatever the converter says of it.
TEST_F(AgainstTest, TheEmptyPackOfAConversionCutShortIsCaught)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 6, 5).m_Bytes);
    std::string Out;
    // A compress failure fails the file, which leaves an empty pack where there was none.
    EXPECT_EQ(Run(TestSupport::WithFaults("compress2#3=ENOMEM") + REGION2PAK_PATH, Out), 1);
    // The file left behind lacks even the head. That makes it malformed, unlike a pack with a head
    // and no entries.
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 1);
    EXPECT_NE(Out.find("world/X0_Z0.pak: malformed: shorter than the 4-byte head\n"),
              std::string::npos)
        << Out;
}

// Of region files that give one pack, the one region2pak converts is compared; the other is
// named and not counted as failed.
TEST_F(AgainstTest, TheWriterOfASharedPackNameIsCompared)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 6, 5).m_Bytes);
    WriteRegion(WorldKit::MakeRegion(0, 0, 9, 8).m_Bytes, "r.0.0.mcr.bak");
    std::string Out, Err;
    ASSERT_EQ(Run(std::string(REGION2PAK_PATH) + " --keep-rest", Out), 0);
    // The backup is in no pack: region/ cannot go with it.
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out, &Err), 3) << Out;
    EXPECT_NE(Out.find("1 pack verified against region/: every entered chunk equal; 0 chunks "
                       "left out; 1 side file equal to their region files"),
              std::string::npos)
        << Out;
    EXPECT_NE(Out.find("; 1 region file passed over\nnot safe to delete region/: it alone holds "
                       "1 region file passed over, in no pack (move it away first)\n"),
              std::string::npos)
        << Out;
    EXPECT_NE(Err.find("pakcheck: warning: region/r.0.0.mcr.bak not compared: region/r.0.0.mcr "
                       "writes the same pack X0_Z0.pak\n"),
              std::string::npos)
        << Err;
    // The file passed over fails nothing by itself.
    std::vector<Against::sPair> Pairs;
    Against::sCoverage Coverage;
    ASSERT_EQ(Against::PairUp(m_Temp.Path("region"), {PackPath()}, Pairs, Coverage), "");
    ASSERT_EQ(Pairs.size(), 2u);
    const Against::sPairResult Backup = Against::Compare(Pairs[1], false);
    EXPECT_EQ(Backup.m_Outcome, eOutcome::PassedOver);
    EXPECT_FALSE(Backup.Failed());
    // The backup's pack under that name is not the writer's.
    ASSERT_EQ(Convert("r.0.0.mcr.bak").m_Result, 1);
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 1);
    EXPECT_NE(Out.find("world/X0_Z0.pak: differs from region/r.0.0.mcr ("), std::string::npos)
        << Out;
}

TEST_F(AgainstTest, JsonLinesInTheRegionCheckersWords)
{
    std::vector<sChunk> Region = Chunks(3);
    Region[1].m_Data.clear(); // left out
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    sPackParts Parts(ReadPack());
    Parts.Remove(1); // chunk 2, 0
    WritePack(Parts.Bytes());
    WritePack(PackOf({}), "X5_Z5.pak");
    std::string Out;
    EXPECT_EQ(Pakcheck("--against region --json world/X0_Z0.pak world/X5_Z5.pak", Out), 1);
    std::vector<nlohmann::json> Lines;
    std::istringstream Stream(Out);
    for (std::string Line; std::getline(Stream, Line);)
    {
        Lines.push_back(nlohmann::json::parse(Line));
    }
    ASSERT_EQ(Lines.size(), 3u) << Out;
    const nlohmann::json& File = Lines[0];
    EXPECT_EQ(File["file"], "region/r.0.0.mcr");
    EXPECT_EQ(File["pack"], "world/X0_Z0.pak");
    EXPECT_EQ(File["against"], "differs");
    EXPECT_EQ(File["state"], "ok");
    EXPECT_EQ(File["entered"], 2);
    EXPECT_EQ(File["left_out"], 1);
    ASSERT_EQ(File["differences"].size(), 1u);
    EXPECT_EQ(
        File["differences"][0],
        nlohmann::json::parse(R"({"x":2,"z":0,"slot":2,"entry":null,"difference":"missing"})"));
    ASSERT_EQ(File["chunks"].size(), 1u);
    EXPECT_EQ(File["chunks"][0]["slot"], 1);
    EXPECT_EQ(File["chunks"][0]["status"], "block-arrays");
    EXPECT_EQ(File["chunks"][0]["verdict"], "left-out");
    EXPECT_EQ(Lines[1]["file"], nullptr);
    EXPECT_EQ(Lines[1]["against"], "no-region-file");
    EXPECT_EQ(Lines[2]["summary"], "region/");
    EXPECT_EQ(Lines[2]["verified"], 0);
    EXPECT_EQ(Lines[2]["failed"], 2);
    EXPECT_EQ(Lines[2]["exit"], 1);

    // Slot 0 and entry 0 are numbers like any other.
    sPackParts Shifted(Parts.Bytes());
    Shifted.m_Entries[0].m_Z = 7;
    WritePack(Shifted.Bytes());
    EXPECT_EQ(Pakcheck("--against region --json world/X0_Z0.pak", Out), 1);
    const nlohmann::json Moved = nlohmann::json::parse(Out.substr(0, Out.find('\n')));
    ASSERT_EQ(Moved["differences"].size(), 3u) << Out;
    EXPECT_EQ(
        Moved["differences"][0],
        nlohmann::json::parse(R"({"x":0,"z":0,"slot":0,"entry":null,"difference":"missing"})"));
    EXPECT_EQ(
        Moved["differences"][2],
        nlohmann::json::parse(R"({"x":0,"z":7,"slot":null,"entry":0,"difference":"extra"})"));
}

// Only a file that differs lists differences: one region2pak fails lists none, though the
// chunks before its failure were compared with a pack that holds others.
TEST_F(AgainstTest, AFailedRegionFileListsNoDifferences)
{
    WriteRegion(WorldKit::MakeRegion(0, 0, 8, 3).m_Bytes);
    ASSERT_EQ(Convert().m_Result, 1);
    WriteRegion(WorldKit::MakeRegion(0, 0, 8, 4).m_Bytes.substr(0, 9000));
    ASSERT_TRUE(Compare().m_Differences.empty());
    std::string Out;
    EXPECT_EQ(Pakcheck("--against region --json world/X0_Z0.pak", Out), 1);
    const nlohmann::json File = nlohmann::json::parse(Out.substr(0, Out.find('\n')));
    EXPECT_EQ(File["against"], "in-failed-file") << Out;
    EXPECT_EQ(File["differences"], nlohmann::json::array()) << Out;
}

// Region chunks of one coordinate beyond the pack's entries there are missing, the k-th
// entry held against the k-th chunk.
TEST_F(AgainstTest, MoreChunksThanEntriesAtOneCoordinateAreMissing)
{
    std::vector<sChunk> Region = Chunks(3);
    Region.push_back(Region[0]); // slot 3: a copy of slot 0's chunk, entered again
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    sPackParts Parts(ReadPack());
    ASSERT_EQ(Parts.m_Entries.size(), 4u);
    Parts.Remove(3);
    WritePack(Parts.Bytes());
    std::string Out;
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 1);
    EXPECT_NE(Out.find("world/X0_Z0.pak: differs from region/r.0.0.mcr (1 missing): chunk 0, 0 "
                       "(slot 3) missing\n"),
              std::string::npos)
        << Out;
}

TEST_F(AgainstTest, OutputDoesNotDependOnTheJobs)
{
    for (int Region = 0; Region < 6; ++Region)
    {
        const std::string Name = "r." + std::to_string(Region) + ".0.mcr";
        WriteRegion(WorldKit::MakeRegion(Region, 0, 5 + Region, Region).m_Bytes, Name);
        // Side files beside every other pack, one of them damaged.
        ASSERT_EQ(Convert(Name, false, {}, Region % 2 == 1).m_Result, 1);
    }
    sPackParts Parts(ReadPack("X2_Z0.pak"));
    Parts.Remove(0);
    WritePack(Parts.Bytes(), "X2_Z0.pak");
    fs::remove(PackPath("X4_Z0.pak"));
    std::string Rest = ReadPack("X3_Z0.rest");
    Rest[Rest.size() - 1] ^= 1;
    WritePack(Rest, "X3_Z0.rest");
    for (const char* Format : {"", "--json "})
    {
        std::string One, Many;
        EXPECT_EQ(Pakcheck(std::string(Format) + "--against region world", One), 1);
        EXPECT_EQ(Pakcheck(std::string(Format) + "-j 4 --against region world", Many), 1);
        EXPECT_EQ(One, Many);
        EXPECT_NE(One.find("X2_Z0"), std::string::npos);
        EXPECT_NE(One.find("X3_Z0.rest"), std::string::npos);
        EXPECT_NE(One.find("X4_Z0"), std::string::npos);
    }
}

TEST_F(AgainstTest, UsageErrors)
{
    const struct
    {
        const char* m_Arguments;
        const char* m_Words;
    } CASES[] = {
        {"--json world", "--json, -j and --salvage go with --against"},
        {"-j 2 world", "--json, -j and --salvage go with --against"},
        {"--against region", "no pack given"},
        {"--against region -j 300 world", "-j takes a number of files from 1 to 256"},
        {"--against region -j 257 world", "-j takes a number of files from 1 to 256"},
        {"--against region -j -1 world", "-j takes a number of files from 1 to 256"},
        {"--against region --summary world", "--summary does not go with --against"},
        {"--against", "requires an argument"},
    };
    for (const auto& Case : CASES)
    {
        std::string Out, Err;
        EXPECT_EQ(Pakcheck(Case.m_Arguments, Out, &Err), 2) << Case.m_Arguments;
        EXPECT_NE(Err.find(Case.m_Words), std::string::npos) << Case.m_Arguments << ": " << Err;
    }
    std::string Out;
    EXPECT_EQ(Pakcheck("--help", Out), 0);
    EXPECT_NE(Out.find("--against REGION"), std::string::npos);
    // The ends of -j's range: 0 (one per core) and 256.
    WriteRegion(WorldKit::MakeRegion(0, 0, 3, 5).m_Bytes);
    ASSERT_EQ(Convert(REGION_NAME, false, {}, true).m_Result, 1);
    for (const char* Jobs : {"-j 0", "-j 256"})
    {
        EXPECT_EQ(Pakcheck(std::string("--against region ") + Jobs + " world", Out), 0) << Jobs;
        EXPECT_EQ(Out.rfind("1 pack verified against region/", 0), 0u) << Jobs << ": " << Out;
    }
    std::string Err;
    EXPECT_EQ(Pakcheck("--against empty world", Out, &Err), 1);
    fs::create_directory(m_Temp.Dir() / "empty");
    EXPECT_EQ(Pakcheck("--against empty world", Out, &Err), 1);
    EXPECT_NE(Err.find("empty holds no region file"), std::string::npos) << Err;
}

// Of the bytes that differ, the first in the block is named, by its array and its place in it,
// whatever comes after it; at each end of each array the right one is named.
TEST_F(AgainstTest, TheFirstDifferingByteIsNamedByItsArray)
{
    const std::vector<sChunk> Region = Chunks(2);
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    const std::string Converted = ReadPack();
    const struct
    {
        std::vector<size_t> m_Bytes;
        std::string m_Detail;
    } Cases[] = {
        {{100, 40000}, "2 bytes differ, the first at byte 100 of Blocks"},
        {{40000, 100}, "2 bytes differ, the first at byte 100 of Blocks"},
        {{81919, 0}, "2 bytes differ, the first at byte 0 of Blocks"},
        {{32767, 32768}, "2 bytes differ, the first at byte 32767 of Blocks"},
        {{32768}, "1 byte differs, the first at byte 0 of Data"},
        {{49151}, "1 byte differs, the first at byte 16383 of Data"},
        {{49152, 65536, 70000}, "3 bytes differ, the first at byte 0 of BlockLight"},
        {{65535}, "1 byte differs, the first at byte 16383 of BlockLight"},
        {{65536}, "1 byte differs, the first at byte 0 of SkyLight"},
        {{81919}, "1 byte differs, the first at byte 16383 of SkyLight"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Detail + " (" + std::to_string(Case.m_Bytes[0]) + ")");
        sPackParts Parts(Converted);
        Parts.m_Blocks[1] = StoredWithBitsFlipped(BlockOf(Region[1]), Case.m_Bytes, 2);
        WritePack(Parts.Bytes());
        const Against::sPairResult Result = Compare();
        ASSERT_EQ(Result.m_Outcome, eOutcome::Differs);
        ASSERT_EQ(Result.m_Differences.size(), 1u);
        EXPECT_EQ(Result.m_Differences[0].m_Entry, 1);
        EXPECT_EQ(Result.m_Differences[0].m_Detail, Case.m_Detail);
    }
    // The program's line names it as the comparison does.
    sPackParts Parts(Converted);
    Parts.m_Blocks[0] = StoredWithBitsFlipped(BlockOf(Region[0]), {50000, 20}, 0);
    WritePack(Parts.Bytes());
    std::string Out;
    EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak", Out), 1);
    EXPECT_NE(Out.find("world/X0_Z0.pak: differs from region/r.0.0.mcr (1 different blocks): "
                       "chunk 0, 0 (slot 0, entry 0) different blocks: 2 bytes differ, the first "
                       "at byte 20 of Blocks\n"),
              std::string::npos)
        << Out;
}

// A region file that gives the pack no chunk, and no pack beside it: region2pak writes a pack
// for every file it converts, so the pack is missing like any other and the file fails (exit
// 1, region/ to be kept); the line says that no chunk is lost with it.
TEST_F(AgainstTest, ARegionFileThatEntersNoChunkStillWantsItsPack)
{
    std::vector<sChunk> LeftOut = Chunks(1);
    LeftOut[0].m_Blocks.resize(10);
    const struct
    {
        const char* m_Name;
        std::string m_Bytes;
        int m_LeftOut;
    } Cases[] = {
        {"NoChunkAtAll", WorldKit::cRegionWriter().Bytes(), 0},
        {"EveryChunkLeftOut", WorldKit::RegionOf(LeftOut), 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Name);
        std::error_code Ignored;
        for (const char* Side : {"X0_Z0.rest", "X1_Z0.rest"})
        {
            fs::remove(m_Temp.Dir() / "world" / Side, Ignored);
        }
        WriteRegion(Case.m_Bytes);
        WriteRegion(WorldKit::MakeRegion(1, 0, 3, 6).m_Bytes, "r.1.0.mcr");
        ASSERT_EQ(Convert("r.1.0.mcr").m_Result, 1);
        fs::remove(PackPath(), Ignored);
        std::string Out;
        EXPECT_EQ(Pakcheck("--against region world/X1_Z0.pak", Out), 1);
        EXPECT_EQ(Out, "region/r.0.0.mcr: no pack X0_Z0.pak given; its 0 entered chunks are in "
                       "no pack\n"
                       "1 file failed against region/ (named above): keep region/\n"
                       "1 pack verified against region/: every entered chunk equal; 0 chunks "
                       "left out; left in region/ only: " +
                           Against::Compare({RegionPath("r.1.0.mcr"), PackPath("X1_Z0.pak"),
                                             "X1_Z0.pak", ""},
                                            false)
                               .LeftInRegion()
                               .Text() +
                           "\nnot safe to delete region/: it alone holds the tile entities, "
                           "entities and every other tag of 3 chunks and the timestamps of 1 "
                           "region file without a side file (region2pak --keep-rest keeps them)\n");
        EXPECT_EQ(Pakcheck("--json --against region world/X1_Z0.pak", Out), 1);
        const nlohmann::json File = nlohmann::json::parse(Out.substr(0, Out.find('\n')));
        EXPECT_EQ(File["against"], "no-pack");
        EXPECT_EQ(File["entered"], 0);
        EXPECT_EQ(File["left_out"], Case.m_LeftOut);
        // With its pack and side files, the file verifies: exit 0, or 3 for a chunk left out
        // that no side file keeps.
        ASSERT_EQ(Convert(REGION_NAME, false, {}, Case.m_LeftOut == 0).m_Result, 1);
        ASSERT_EQ(Convert("r.1.0.mcr", false, {}, true).m_Result, 1);
        EXPECT_EQ(Pakcheck("--against region world/X0_Z0.pak world/X1_Z0.pak", Out),
                  (Case.m_LeftOut > 0) ? 3 : 0)
            << Out;
    }
}

// Any single change to the bytes a block inflates to is caught and named, wherever it lies.
TEST_F(AgainstTest, EverySingleBitChangeOfABlockIsCaught)
{
    const std::vector<sChunk> Region = Chunks(3);
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    const std::string Converted = ReadPack();
    // A fixed seed repeats the same 150 changes on every run. The standard fixes this generator's
    // output, and taking remainders avoids the distributions, whose results differ between
    // libraries.
    std::mt19937 Random(20261225);
    for (int Round = 0; Round < 150; ++Round)
    {
        const size_t Entry = Random() % Region.size();
        const size_t Byte = Random() % Pack::BLOCK_BYTES;
        const int Bit = static_cast<int>(Random() % 8);
        sPackParts Parts(Converted);
        Parts.m_Blocks[Entry] = StoredWithBitFlipped(BlockOf(Region[Entry]), Byte, Bit);
        WritePack(Parts.Bytes());
        const Against::sPairResult Result = Compare();
        const std::string Case = "entry " + std::to_string(Entry) + ", byte " +
                                 std::to_string(Byte) + ", bit " + std::to_string(Bit);
        // These two checks stop the test at once, since the lines below read the first difference.
        ASSERT_EQ(Result.m_Outcome, eOutcome::Differs) << Case;
        ASSERT_EQ(Result.m_Differences.size(), 1u) << Case;
        const Against::sDifference& Difference = Result.m_Differences[0];
        EXPECT_EQ(Difference.m_Kind, Against::eDifference::DifferentBlocks) << Case;
        // The chunks were put in slots 0, 1 and 2 and the pack keeps that order, so the index into
        // Region is also the entry number.
        EXPECT_EQ(Difference.m_Entry, static_cast<int>(Entry)) << Case;
        EXPECT_EQ(Difference.m_X, Region[Entry].m_X) << Case;
        const Pack::sBlockArray* Array = &Pack::BLOCK_ARRAYS[0];
        for (const Pack::sBlockArray& Each : Pack::BLOCK_ARRAYS)
        {
            // Keeps the last array that starts at or before Byte, which relies on BLOCK_ARRAYS
            // being in order of rising offset. For byte 40000, Blocks at 0 and Data at 32768
            // qualify and Data stays, giving 40000 - 32768 = 7232.
            Array = (Byte >= Each.m_Offset) ? &Each : Array;
        }
        EXPECT_EQ(Difference.m_Detail, "1 byte differs, the first at byte " +
                                           std::to_string(Byte - Array->m_Offset) + " of " +
                                           Array->m_Name)
            << Case;
    }
}

// Any single byte changed anywhere in a pack: the comparison passes exactly when zlib alone
// still inflates every entry to its chunk's block (a change that leaves the blocks as they
// were, in a header bit no inflate reads, is no difference).
TEST_F(AgainstTest, AnySingleByteChangeOfAPackIsJudgedAsZlibSees)
{
    const std::vector<sChunk> Region = Chunks(3);
    WriteRegion(WorldKit::RegionOf(Region));
    ASSERT_EQ(Convert().m_Result, 1);
    const std::string Converted = ReadPack();
    const sPackParts Original(Converted);
    std::mt19937 Random(7);
    int Passed = 0;
    for (int Round = 0; Round < 200; ++Round)
    {
        const size_t At = Random() % Converted.size();
        std::string Changed = Converted;
        // The mask runs from 1 to 255 and is never 0, so every round changes the byte.
        Changed[At] = static_cast<char>(Changed[At] ^ (1 + Random() % 255));
        bool bStillEqual = false;
        // A change in the head or the entries, here the first 4 + 3 * 16 = 52 bytes, is expected
        // to fail whatever it does. Past them the entries are intact, so the original offsets and
        // sizes still find each stream.
        if (At >= Pack::HEAD_BYTES + Pack::ENTRY_BYTES * Original.m_Entries.size())
        {
            bStillEqual = true;
            for (size_t Entry = 0; Entry < Original.m_Entries.size(); ++Entry)
            {
                const Pack::sEntry& Of = Original.m_Entries[Entry];
                bStillEqual = bStillEqual &&
                              (Inflated(Changed.substr(Of.m_FileOffset, Of.m_CompressedSize)) ==
                               BlockOf(Region[Entry]));
            }
        }
        WritePack(Changed);
        const Against::sPairResult Result = Compare();
        // Checks both directions: a changed block must not pass, and a pack whose blocks all
        // inflate as before must not be refused.
        EXPECT_EQ(Result.m_Outcome == eOutcome::Equal, bStillEqual)
            << "byte " << At << ": " << Against::FailureLine(Result);
        Passed += bStillEqual ? 1 : 0;
    }
    // Fewer than 20 of the 200 changes may be harmless; otherwise the rounds would say little
    // about catching differences.
    EXPECT_LT(Passed, 20);
}

// A side file taken apart, changed and put together again (its head still names the pack).
std::string ChangedRest(const std::string& a_Bytes,
                        const std::function<void(Rest::sRest&)>& a_Change)
{
    Rest::sRest Kept;
    EXPECT_EQ(Rest::Parse(a_Bytes, Kept), "");
    a_Change(Kept);
    return Rest::Format(Kept);
}

// Where the first item count of a chunk's first tile entity lies in a document.
size_t FirstItemCount(const std::string& a_Document)
{
    const std::string COUNT_TAG("\x01\x00\x05"
                                "Count",
                                8);
    const size_t TileEntities = a_Document.find("TileEntities");
    const size_t Tag = a_Document.find(COUNT_TAG, TileEntities);
    EXPECT_TRUE((TileEntities != std::string::npos) && (Tag != std::string::npos));
    return Tag + COUNT_TAG.size();
}

// What the side files make of the exit: each way a side file can fail to hold its region file,
// or be missing, gets its status and is named; only when every one holds its region file whole
// does the summary say region/ can go.
TEST_F(AgainstTest, SideFilesDecideWhetherRegionCanGo)
{
    // r.0.0.mcr: sound chunks with chests, mobs and biomes; r.1.0.mcr: one chunk left out as
    // stored, one whose sectors lie beyond what a region file can address.
    std::vector<sChunk> Sound;
    WorldKit::cRegionWriter SoundWriter;
    for (int Slot = 0; Slot < 4; ++Slot)
    {
        Sound.push_back(WorldKit::WithContents(WorldKit::MakeChunk(Slot, 0, 7), 2, 3, true));
        SoundWriter.AddRecord(
            Slot, WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Sound.back()))),
            1700000000u + Slot);
    }
    WriteRegion(SoundWriter.Bytes());
    std::vector<sChunk> Damaged = Chunks(3, 0);
    for (sChunk& Chunk : Damaged)
    {
        Chunk.m_X += 32;
    }
    Damaged[1].m_Blocks.resize(100);
    WorldKit::cRegionWriter DamagedWriter;
    for (int Slot = 0; Slot < 3; ++Slot)
    {
        DamagedWriter.AddChunk(Slot, Damaged[Slot]);
    }
    DamagedWriter.SetLocation(5, 0xffffff, 1);
    WriteRegion(DamagedWriter.Bytes(), "r.1.0.mcr");

    std::string Out;
    ASSERT_EQ(Run(std::string(REGION2PAK_PATH) + " --level=1 --keep-rest", Out), 3) << Out;
    const std::string OtherRun = TestSupport::FileBytes(PackPath("X0_Z0.rest"));
    ASSERT_EQ(Run(std::string(REGION2PAK_PATH) + " --keep-rest", Out), 3) << Out;
    const std::vector<std::string> NAMES = {"X0_Z0.pak", "X0_Z0.rest", "X1_Z0.pak", "X1_Z0.rest"};
    std::vector<std::string> Converted;
    for (const std::string& Name : NAMES)
    {
        Converted.push_back(TestSupport::FileBytes(PackPath(Name)));
    }
    const std::string& SoundRest = Converted[1];
    const std::string& DamagedRest = Converted[3];

    // One item count of a chest changed in slot 1's kept document.
    const size_t CountAt = FirstItemCount(WorldKit::ChunkNbt(Sound[1]));
    const std::string ChestChanged =
        ChangedRest(SoundRest,
                    [](Rest::sRest& a_Rest)
                    {
                        Rest::sSlot& Slot = a_Rest.m_Slots[1];
                        std::vector<unsigned char> Document;
                        ASSERT_EQ(Rest::InflateDocument(Slot, Document), "");
                        std::string Text(Document.begin(), Document.end());
                        Text[FirstItemCount(Text)] ^= 1;
                        const std::string Stream = WorldKit::ZlibCompress(Text);
                        Slot.m_Document.assign(Stream.begin(), Stream.end());
                    });

    const struct
    {
        const char* m_Name;
        std::function<void()> m_Change; // of the converted files in world/
        std::string m_Prefix;           // fault rules
        int m_Status;
        std::vector<std::string> m_Words; // each in the output
        const char* m_Against;            // what the JSON line of X0_Z0.pak says
    } CASES[] = {
        {"AllHeldWithChunksLeftOutKept",
         [] {},
         "",
         0,
         {"2 packs verified against region/: every entered chunk equal; 2 chunks left out; 2 side "
          "files equal to their region files; kept in the side files beside the packs: ",
          "\nsafe to delete region/: the packs and their side files hold all of it\n"},
         "equal"},
        {"SideFileMissing",
         [&] { fs::remove(PackPath("X0_Z0.rest")); },
         "",
         3,
         {"; 1 side file equal to their region files; kept in the side files beside the packs: ",
          "; left in region/ only: 8 tile entities, 12 entities, biomes in 4 chunks\nnot safe to delete region/: it alone holds the tile "
          "entities, entities and every other tag of 4 chunks and the timestamps of 1 region "
          "file without a side file (region2pak --keep-rest keeps them)\n"},
         "equal"},
        {"ChunkLeftOutNotKept",
         [&] { fs::remove(PackPath("X1_Z0.rest")); },
         "",
         3,
         {"; kept in the side files beside the packs: 8 tile entities, 12 entities, biomes in 4 "
          "chunks; left in region/ only: ",
          "not safe to delete region/: it alone holds the tile entities, entities and every other "
          "tag of 2 chunks and the timestamps of 1 region file without a side file (region2pak "
          "--keep-rest keeps them); 2 chunks left out (regionfix mends them, or regionfix "
          "--from-backup DIR from a backup, before region2pak runs again; region2pak --keep-rest "
          "keeps them as stored)\n"},
         "equal"},
        {"SideFileFromAnotherRun",
         [&] { WritePack(OtherRun, "X0_Z0.rest"); },
         "",
         1,
         {"world/X0_Z0.rest: does not hold region/r.0.0.mcr: written with another pack than "
          "world/X0_Z0.pak (its head names a pack of ",
          "a side file from another run\n",
          "1 file failed against region/ (named above): keep "
          "region/\n"},
         "rest-differs"},
        {"OneChestChanged",
         [&] { WritePack(ChestChanged, "X0_Z0.rest"); },
         "",
         1,
         {"world/X0_Z0.rest: does not hold region/r.0.0.mcr: slot 1 document: the document put "
          "back is not the chunk's: they part at byte " +
          std::to_string(CountAt) + " ("},
         "rest-differs"},
        {"TimestampChanged",
         [&]
         {
             WritePack(ChangedRest(SoundRest,
                                   [](Rest::sRest& a_Rest) { a_Rest.m_Slots[2].m_Timestamp++; }),
                       "X0_Z0.rest");
         },
         "",
         1,
         {"world/X0_Z0.rest: does not hold region/r.0.0.mcr: slot 2 tables: timestamp "
          "1700000003, the region file's 1700000002\n"},
         "rest-differs"},
        {"StoredRecordChanged",
         [&]
         {
             WritePack(ChangedRest(DamagedRest, [](Rest::sRest& a_Rest)
                                   { a_Rest.m_Slots[1].m_Record[40] ^= 4; }),
                       "X1_Z0.rest");
         },
         "",
         1,
         {"world/X1_Z0.rest: does not hold region/r.1.0.mcr: slot 1 record: the bytes kept are "
          "not the region file's: they part at byte 40 ("},
         "equal"},
        {"UnreadBytesChanged",
         [&]
         {
             WritePack(ChangedRest(DamagedRest, [](Rest::sRest& a_Rest)
                                   { a_Rest.m_Slots[5].m_Record.push_back(0); }),
                       "X1_Z0.rest");
         },
         "",
         1,
         {"world/X1_Z0.rest: does not hold region/r.1.0.mcr: slot 5 record: the bytes kept are "
          "not the region file's: they part at byte 0 (1 byte in the side file, 0 in the region "
          "file)\n"},
         "equal"},
        {"EnteredChunkKeptAsLeftOut",
         [&]
         {
             WritePack(ChangedRest(DamagedRest,
                                   [](Rest::sRest& a_Rest)
                                   {
                                       Rest::sSlot Left = a_Rest.m_Slots[1];
                                       Left.m_Timestamp = a_Rest.m_Slots[0].m_Timestamp;
                                       Left.m_Location = a_Rest.m_Slots[0].m_Location;
                                       a_Rest.m_Slots[0] = Left;
                                   }),
                       "X1_Z0.rest");
         },
         "",
         1,
         {"world/X1_Z0.rest: does not hold region/r.1.0.mcr: slot 0 kind: it keeps a left-out "
          "chunk's record, the region file holds an entered chunk\n"},
         "equal"},
        {"DamagedSideFile",
         [&]
         {
             std::string Bytes = SoundRest;
             Bytes[Bytes.size() / 2] ^= 0x10;
             WritePack(Bytes, "X0_Z0.rest");
         },
         "",
         1,
         {"world/X0_Z0.rest: does not hold region/r.0.0.mcr: damaged: the file's checksum does "
          "not match: it is damaged or cut short\n"},
         "rest-differs"},
        {"SideFileUnreadable",
         [] {},
         TestSupport::WithFaults("read:X0_Z0.rest=EIO"),
         1,
         {"world/X0_Z0.rest: cannot read: Input/output error\n"},
         "unreadable"},
    };
    for (const auto& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        for (size_t Index = 0; Index < NAMES.size(); ++Index)
        {
            WritePack(Converted[Index], NAMES[Index]);
        }
        Case.m_Change();
        EXPECT_EQ(Pakcheck("--against region world", Out, nullptr, Case.m_Prefix), Case.m_Status)
            << Out;
        for (const std::string& Words : Case.m_Words)
        {
            EXPECT_NE(Out.find(Words), std::string::npos) << "'" << Words << "' not in\n" << Out;
        }
        EXPECT_EQ(Out.find("\nsafe to delete region/") != std::string::npos, Case.m_Status == 0)
            << Out;
        std::string Json;
        EXPECT_EQ(Pakcheck("--json --against region world", Json, nullptr, Case.m_Prefix),
                  Case.m_Status);
        std::vector<nlohmann::json> Lines;
        std::istringstream Stream(Json);
        for (std::string Line; std::getline(Stream, Line);)
        {
            Lines.push_back(nlohmann::json::parse(Line));
        }
        ASSERT_EQ(Lines.size(), 3u) << Json;
        EXPECT_EQ(Lines[0]["pack"], "world/X0_Z0.pak");
        EXPECT_EQ(Lines[0]["against"], Case.m_Against);
        EXPECT_EQ(Lines[2]["exit"], Case.m_Status);
        EXPECT_EQ(Lines[2]["safe_to_delete"], Case.m_Status == 0);
    }
}

} // namespace
