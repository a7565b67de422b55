// Damaged region files: every class of truncation point, and flipped bytes in the tables, the chunk
// lengths and the compressed streams. Whatever the damage, the converter prints its message and
// leaves either an empty pack (the conversion ended early) or a complete, well-formed one,
// never a partial or malformed pack. Packs are checked as the pack inspector checks them.
#include "formats/RegionFormat.h"
#include "ConvertInProcess.h"
#include "support/Endian.h"
#include "formats/PackFormat.h"
#include "TestSupport.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using WorldKit::sChunk;

namespace
{

const std::string REGION_PATH = "region/r.0.0.mcr";
const std::string PACK_PATH = "world/X0_Z0.pak";
const char* const LOCATION_CODES[4] = {"21hs", "ks93", "2s5f", "dhj3"};
const char* const LENGTH_CODES[4] = {"2t32", "2y51", "3424", "sd22"};

// A region with three chunks in file order: A, a full chunk of air (cheap to compress); a gap
// of one free sector; B, whose arrays are too short to convert; C, a full terrain chunk that
// ends the file. A and C convert, B is skipped.
struct sRegion
{
    static constexpr int SLOT_A = 700;
    static constexpr int SLOT_B = 3;
    static constexpr int SLOT_C = 512;
    static constexpr int FREE_SLOT = 10;

    std::string m_Bytes;
    size_t m_Offsets[3]; // record starts, file order
    size_t m_Ends[3];    // one past each record's last byte
    std::string m_BlockA;
    std::string m_BlockC;

    sRegion()
    {
        sChunk A = WorldKit::MakeChunk(1, 2, 5);
        std::fill(A.m_Blocks.begin(), A.m_Blocks.end(), '\0');
        A.m_Data.assign(A.m_Data.size(), '\0');
        A.m_BlockLight.assign(A.m_BlockLight.size(), '\0');
        A.m_SkyLight.assign(A.m_SkyLight.size(), '\x0f');
        sChunk B = WorldKit::MakeChunk(3, 4, 5);
        B.m_Blocks.resize(100);
        sChunk C = WorldKit::MakeChunk(5, 6, 5);
        m_BlockA = A.BlockArrays();
        m_BlockC = C.BlockArrays();

        WorldKit::cRegionWriter Writer;
        const std::string Records[3] = {
            WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(A))),
            WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(B))),
            WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(C)))};
        const int Slots[3] = {SLOT_A, SLOT_B, SLOT_C};
        for (int Index = 0; Index < 3; ++Index)
        {
            m_Offsets[Index] = Writer.AddRecord(Slots[Index], Records[Index]) * 4096;
            m_Ends[Index] = m_Offsets[Index] + Records[Index].size();
            if (Index == 0)
            {
                Writer.SkipSectors(1);
            }
        }
        m_Bytes = Writer.Bytes(false);
    }

    // The code of the read that fails when the file is cut to a_Size bytes; "" when none does.
    std::string CodeForCut(size_t a_Size) const
    {
        if (a_Size < 4096)
        {
            return LOCATION_CODES[a_Size % 4];
        }
        if (a_Size < 8192)
        {
            return "2jkd";
        }
        for (int Index = 0; Index < 3; ++Index)
        {
            if (a_Size < m_Offsets[Index])
            {
                return "2nkd";
            }
            size_t Into = a_Size - m_Offsets[Index];
            if (Into < 4)
            {
                return LENGTH_CODES[Into];
            }
            if (Into == 4)
            {
                return "2341";
            }
            if (a_Size < m_Ends[Index])
            {
                return "rf22";
            }
        }
        return "";
    }

    // The region with a_Bytes written over the bytes at a_Offset.
    std::string With(size_t a_Offset, const std::string& a_Bytes) const
    {
        std::string Damaged = m_Bytes;
        Damaged.replace(a_Offset, a_Bytes.size(), a_Bytes);
        return Damaged;
    }
};

const sRegion& Region()
{
    static const sRegion Instance;
    return Instance;
}

std::string Big(uint64_t a_Value, int a_Width)
{
    std::string Bytes;
    Endian::AppendBig(Bytes, a_Value, a_Width);
    return Bytes;
}

using sOutcome = TestSupport::sConversion;

// A scratch directory with "region/" and "world/" that the conversions run in.
class DamagedRegion : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Temp.Dir().empty());
        m_Previous = fs::current_path();
        fs::current_path(m_Temp.Dir());
        fs::create_directory("region");
        fs::create_directory("world");
    }

    void TearDown() override { fs::current_path(m_Previous); }

    // Converts a_Region with standard output captured.
    sOutcome Convert(const std::string& a_Region)
    {
        EXPECT_TRUE(WorldKit::WriteWholeFile(REGION_PATH, a_Region));
        // Each case is a first conversion: a failed one would keep the pack of the case before.
        fs::remove("world/X0_Z0.pak");
        return TestSupport::ConvertInProcess(".", "r.0.0.mcr", "X0_Z0.pak");
    }

    // An early end: result 0 and an empty pack, the output ending in a_Message. A region file
    // shorter than its tables holds no chunk, and its pack is a well-formed pack of none.
    static void ExpectEmpty(const sOutcome& a_Outcome, const std::string& a_Message,
                            const std::string& a_Case, bool a_bShortFile = false)
    {
        EXPECT_EQ(a_Outcome.m_Result, 0) << a_Case;
        // A pack that is there and empty, not one that is missing.
        std::error_code Error;
        EXPECT_TRUE(fs::is_regular_file(PACK_PATH, Error)) << a_Case << ": no pack";
        const std::string Expected = a_bShortFile ? std::string("\x01\x01\x00\x00", 4) : "";
        EXPECT_EQ(fs::file_size(PACK_PATH, Error), Expected.size()) << a_Case;
        EXPECT_EQ(a_Outcome.m_Pack, Expected) << a_Case;
        const std::string& Output = a_Outcome.m_Output;
        EXPECT_TRUE(
            (Output.size() >= a_Message.size()) &&
            (Output.compare(Output.size() - a_Message.size(), a_Message.size(), a_Message) == 0))
            << a_Case << ": output '" << Output << "' does not end in '" << a_Message << "'";
    }

    // A written pack: result 1, well formed, its blocks those of a_Blocks in order (a null
    // entry matches any block, for chunks that convert from damaged data).
    static void ExpectComplete(const sOutcome& a_Outcome,
                               const std::vector<const std::string*>& a_Blocks,
                               const std::string& a_Message, const std::string& a_Case)
    {
        EXPECT_EQ(a_Outcome.m_Result, 1) << a_Case;
        EXPECT_NE(a_Outcome.m_Output.find(a_Message), std::string::npos)
            << a_Case << ": output '" << a_Outcome.m_Output << "' lacks '" << a_Message << "'";
        Pack::sPack Pack;
        ASSERT_EQ(Pack::Parse(a_Outcome.m_Pack, Pack), "") << a_Case;
        ASSERT_EQ(Pack.m_Entries.size(), a_Blocks.size()) << a_Case;
        for (size_t Index = 0; Index < a_Blocks.size(); ++Index)
        {
            std::string Block;
            ASSERT_EQ(Pack::InflateBlock(a_Outcome.m_Pack, Pack.m_Entries[Index], Block), "")
                << a_Case << ", entry " << Index;
            if (a_Blocks[Index] != nullptr)
            {
                EXPECT_TRUE(Block == *a_Blocks[Index]) << a_Case << ", entry " << Index;
            }
        }
    }

    TestSupport::cTempDir m_Temp{"region2pak-damaged"};
    fs::path m_Previous;
};

// Every class of cut: each byte of a location entry, the timestamp table, the gap before a
// chunk, each byte of a chunk header, the compressed bytes and the end of the file; every
// size near a boundary, and a stride across the rest.
std::vector<size_t> CutPoints(const sRegion& a_Region)
{
    std::vector<size_t> Boundaries = {0, 4096, 8192, a_Region.m_Bytes.size()};
    for (int Index = 0; Index < 3; ++Index)
    {
        Boundaries.push_back(a_Region.m_Offsets[Index]);
        Boundaries.push_back(a_Region.m_Ends[Index]);
    }
    std::vector<size_t> Sizes;
    for (size_t Boundary : Boundaries)
    {
        for (size_t Size = (Boundary < 6) ? 0 : Boundary - 6; Size <= Boundary + 6; ++Size)
        {
            Sizes.push_back(Size);
        }
    }
    for (size_t Size = 0; Size < a_Region.m_Bytes.size(); Size += 251)
    {
        Sizes.push_back(Size);
    }
    std::sort(Sizes.begin(), Sizes.end());
    Sizes.erase(std::unique(Sizes.begin(), Sizes.end()), Sizes.end());
    while (Sizes.back() > a_Region.m_Bytes.size())
    {
        Sizes.pop_back();
    }
    return Sizes;
}

TEST_F(DamagedRegion, EveryClassOfTruncation)
{
    const sRegion& Full = Region();
    for (size_t Size : CutPoints(Full))
    {
        std::string Case = "cut to " + std::to_string(Size) + " bytes";
        sOutcome Outcome = Convert(Full.m_Bytes.substr(0, Size));
        std::string Code = Full.CodeForCut(Size);
        if (Code.empty())
        {
            ExpectComplete(Outcome, {&Full.m_BlockA, &Full.m_BlockC}, "LACKS FULL BLOCK ARRAYS",
                           Case);
        }
        else
        {
            ExpectEmpty(Outcome, "ERROR " + Code + " READING FROM FILE " + REGION_PATH, Case,
                        Size < ::Region::HEADER_BYTES);
        }
        if (HasFailure())
        {
            return; // one report is enough; the rest would repeat it
        }
    }
}

TEST_F(DamagedRegion, DamagedTablesAndLengths)
{
    const sRegion& Full = Region();
    const std::string* A = &Full.m_BlockA;
    const std::string* C = &Full.m_BlockC;
    const size_t SectorC = Full.m_Offsets[2] / 4096;
    const uint64_t LengthA = Full.m_Ends[0] - Full.m_Offsets[0] - 4;
    struct
    {
        const char* m_Name;
        size_t m_Offset;
        std::string m_Bytes;
        std::vector<const std::string*> m_Blocks; // empty: the conversion ends early
        std::string m_Message;
    } Cases[] = {
        {"EntryNamesSectorOne", 4 * sRegion::SLOT_A, Big(1, 3), {}, "OFFSETS 4096"},
        {"EntryBeyondTheFile",
         4 * sRegion::FREE_SLOT,
         Big(1000, 3),
         {},
         "ERROR 2nkd READING FROM FILE " + REGION_PATH},
        {"EntryOutOfRange",
         4 * sRegion::FREE_SLOT,
         Big(0xffffff, 3),
         {A, C},
         "ERROR 2s32 SECTOR 16777215 OUT OF RANGE"},
        {"EntryRepeatsAnother", 4 * sRegion::FREE_SLOT, Big(SectorC, 3), {A, C}, "ERROR 2s33"},
        {"SectorCountFlipped", 4 * sRegion::SLOT_A + 3, "\xff", {A, C}, "LACKS FULL BLOCK ARRAYS"},
        {"TimestampsFlipped", 4096, std::string(4096, '\xa5'), {A, C}, "LACKS FULL BLOCK ARRAYS"},
        {"LengthZero",
         Full.m_Offsets[0],
         Big(0, 4),
         {},
         "ERROR rf22 READING FROM FILE " + REGION_PATH},
        {"LengthOne",
         Full.m_Offsets[0],
         Big(1, 4),
         {},
         "ERROR rf22 READING FROM FILE " + REGION_PATH},
        {"LengthBeyondTheFile",
         Full.m_Offsets[0],
         Big(Full.m_Bytes.size(), 4),
         {},
         "ERROR rf22 READING FROM FILE " + REGION_PATH},
        {"LengthAllOnes",
         Full.m_Offsets[0],
         Big(0xffffffff, 4),
         {},
         "ERROR rf22 READING FROM FILE " + REGION_PATH},
        // The record then swallows B, whose entry lies behind the walk position.
        {"LengthOverlapsTheNextChunk",
         Full.m_Offsets[0],
         Big(LengthA + 8192, 4),
         {A, C},
         "ERROR 2s33"},
        {"LengthCutsTheStream",
         Full.m_Offsets[0],
         Big(12, 4),
         {C},
         "ERROR: Decompressing chunk data! -3Input data corrupted or incomplete\n"},
        {"StreamHeaderBroken",
         Full.m_Offsets[2] + 5,
         "\xff",
         {A},
         "ERROR: Decompressing chunk data! -3Input data corrupted or incomplete\n"},
        {"StoredAsGzip",
         Full.m_Offsets[2] + 5,
         "\x1f\x8b",
         {A},
         "ERROR: Decompressing chunk data! -3Input data corrupted or incomplete\n"},
    };
    for (const auto& Case : Cases)
    {
        sOutcome Outcome = Convert(Full.With(Case.m_Offset, Case.m_Bytes));
        if (Case.m_Blocks.empty())
        {
            ExpectEmpty(Outcome, Case.m_Message, Case.m_Name);
        }
        else
        {
            ExpectComplete(Outcome, Case.m_Blocks, Case.m_Message, Case.m_Name);
        }
    }
}

// The in-process output of a conversion of the region with C's stream broken: B's line, then
// the two texts of the inflate failure and a newline, and nothing else for C.
std::string BrokenStreamOutput(const sRegion& a_Region)
{
    return "Now Converting r.0.0.mcr to X0_Z0.pak\nERROR 2b01 CHUNK AT OFFSET " +
           std::to_string(a_Region.m_Offsets[1]) +
           " LACKS FULL BLOCK ARRAYS, SKIPPED IN FILE region/r.0.0.mcr\n"
           "ERROR: Decompressing chunk data! -3Input data corrupted or incomplete\n";
}

// A stream that does not inflate whole leaves its chunk out, whatever zlib wrote before it
// stopped: no entry, no block-array line, and the report counts it.
TEST_F(DamagedRegion, StreamsThatDoNotInflateWholeAreLeftOut)
{
    const sRegion& Full = Region();
    const size_t StreamC = Full.m_Offsets[2] + 5;
    const size_t EndC = Full.m_Ends[2];
    const std::string Nbt = WorldKit::ChunkNbt(WorldKit::MakeChunk(5, 6, 5));
    struct
    {
        const char* m_Name;
        size_t m_Offset;
        std::string m_Bytes;
    } const Cases[] = {
        {"CutInTheMiddle", Full.m_Offsets[2], Big((EndC - StreamC) / 2 + 1, 4)},
        {"WithoutItsChecksum", Full.m_Offsets[2], Big(EndC - StreamC - 4 + 1, 4)},
        {"BitFlippedInTheMiddle", (StreamC + EndC) / 2,
         std::string(1, static_cast<char>(Full.m_Bytes[(StreamC + EndC) / 2] ^ 0x04))},
        {"ChecksumFlipped", EndC - 1,
         std::string(1, static_cast<char>(Full.m_Bytes[EndC - 1] ^ 1))},
        {"StoredAsGzip", Full.m_Offsets[2], WorldKit::ChunkRecord(WorldKit::GzipCompress(Nbt), 1)},
    };
    for (const auto& Case : Cases)
    {
        sOutcome Outcome = Convert(Full.With(Case.m_Offset, Case.m_Bytes));
        EXPECT_EQ(Outcome.m_Output, BrokenStreamOutput(Full)) << Case.m_Name;
        EXPECT_EQ(Outcome.m_Report.m_Entered, 1) << Case.m_Name;
        EXPECT_EQ(Outcome.m_Report.m_LeftOut, 2) << Case.m_Name;
        ExpectComplete(Outcome, {&Full.m_BlockA}, "", Case.m_Name);
    }
}

// A flipped byte anywhere in C's stream either breaks it (C is left out with the inflate
// failure's line) or, rarely, still inflates, and then to C's own bytes; A always converts
// unharmed.
TEST_F(DamagedRegion, FlippedBytesInACompressedStream)
{
    const sRegion& Full = Region();
    for (size_t Offset = Full.m_Offsets[2] + 5; Offset < Full.m_Ends[2]; Offset += 61)
    {
        std::string Flipped(1, static_cast<char>(Full.m_Bytes[Offset] ^ 0x5a));
        std::string Case = "byte " + std::to_string(Offset) + " flipped";
        sOutcome Outcome = Convert(Full.With(Offset, Flipped));
        EXPECT_EQ(Outcome.m_Result, 1) << Case;
        Pack::sPack Pack;
        ASSERT_EQ(Pack::Parse(Outcome.m_Pack, Pack), "") << Case;
        ASSERT_GE(Pack.m_Entries.size(), 1u) << Case;
        ASSERT_LE(Pack.m_Entries.size(), 2u) << Case;
        std::string Block;
        ASSERT_EQ(Pack::InflateBlock(Outcome.m_Pack, Pack.m_Entries[0], Block), "") << Case;
        EXPECT_TRUE(Block == Full.m_BlockA) << Case;
        if (Pack.m_Entries.size() == 2)
        {
            ASSERT_EQ(Pack::InflateBlock(Outcome.m_Pack, Pack.m_Entries[1], Block), "") << Case;
            EXPECT_TRUE(Block == Full.m_BlockC) << Case;
        }
        else
        {
            EXPECT_EQ(Outcome.m_Output, BrokenStreamOutput(Full)) << Case;
        }
    }
}

} // namespace
