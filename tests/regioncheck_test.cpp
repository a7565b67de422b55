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

// The numbers in the name tell the checker that the file is region 0, 0, so its slot n should hold
// chunk n % 32, n / 32. WronglyLocated depends on this, and UnnamedIsNotLocated shows the other
// side with a name that has no numbers in it.
const char* const REGION_NAME = "r.0.0.mcr";
// The slot every case damages (chunk 5, 1 of region 0, 0), and a sound chunk before it in the
// file, whose verdict shows whether the whole conversion fails.
constexpr int SLOT = 37;
// Slot 0 stands for chunk 0, 0. It also comes before SLOT in slot order, so a walk through the
// slots meets the sound chunk ahead of the damaged one.
constexpr int GOOD_SLOT = 0;

// Gives the a_Width bytes of a number with the highest byte first, the order of a record's length
// field: Big(300, 4) is the bytes 0, 0, 1, 44. The cases use it to write a length that does not
// match the record behind it.
std::string Big(uint64_t a_Value, int a_Width)
{
    std::string Bytes;
    Endian::AppendBig(Bytes, a_Value, a_Width);
    return Bytes;
}

// The defaults are the chunk that slot 37 stands for (37 = 1 * 32 + 5), so a call without
// arguments gives a chunk that sits in its right place. A case that wants a misplaced chunk passes
// other coordinates, as WronglyLocated does with 6, 1.
sChunk Chunk(int32_t a_X = 5, int32_t a_Z = 1)
{
    return WorldKit::MakeChunk(a_X, a_Z, 7);
}

// Takes a document that is not yet compressed and gives a sound record around it, so damage made
// in a_Nbt reaches the reader behind an intact stream and header. A case that damages the stream
// or the type has to call ChunkRecord itself.
std::string Zlib(const std::string& a_Nbt)
{
    return WorldKit::ChunkRecord(WorldKit::ZlibCompress(a_Nbt));
}

// A chunk's document with "Level" holding the four full arrays and only the coordinates asked.
std::string LevelNbt(bool a_bX, bool a_bZ)
{
    // The coordinates written are those of chunk 5, 1 whatever slot the record ends up in. A
    // caller that puts it elsewhere has to reckon with that, as the test for region 1, 2 does.
    sChunk Full = Chunk();
    cNbtBytes Nbt;
    // Opens the root compound and then "Level" inside it; the two End calls at the bottom close
    // them in reverse. Dropping one would make the document not whole, which is another status
    // than the missing position wanted here.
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
    // The sound chunk has to go in before a_Damage runs: it then takes the first sector after the
    // two tables, sector 2, which is the one SharesTheGoodChunksSector points SLOT at. The bytes
    // are taken last, so they hold whatever a_Damage did to the records or to the location table.
    cRegionWriter Writer;
    Writer.AddChunk(GOOD_SLOT, Chunk(0, 0));
    a_Damage(Writer);
    return Writer.Bytes();
}

// For damage that lies inside the record: the writer places a_Record after the sound chunk and
// gives it a location entry of its own. Damage to that entry goes through SetLocation instead.
std::string RegionWithRecord(const std::string& a_Record)
{
    return RegionWith([&](cRegionWriter& a_Writer) { a_Writer.AddRecord(SLOT, a_Record); });
}

// One row of the table that StatusCases builds. The rows are filled by position, so the order of
// the fields matters, and a new field has to go last with a default, or every row has to change.
struct sStatusCase
{
    const char* m_Name;
    std::string m_Bytes;
    eStatus m_Status;
    eVerdict m_Strict;    // without salvage
    eVerdict m_Salvage;   // with salvage
    std::string m_Detail; // a part of the detail words
    // With this default a row can leave the name out. The status test is where the name counts;
    // ExpectAgreement writes the bytes under REGION_NAME for every row.
    const char* m_FileName = REGION_NAME;
};

// The chunk's record, its stream stored, padded to a_Extra bytes past a whole number of sectors.
std::string SectorSizedRecord(size_t a_Extra)
{
    // Measures the record once and then adds the padding that is lacking. If the first record is
    // 1000 bytes past a whole sector, Short is 3096: with a_Extra 0 the padding grows by 3096 and
    // the record ends on a sector boundary, with a_Extra 1 it grows by 3097 and ends one byte
    // after it.
    sChunk Padded = Chunk();
    // The padding starts at one byte and not at none, so that whatever the document spends on
    // holding padding is already in the first measurement. The growth computed below is then
    // padding bytes alone.
    Padded.m_PaddingBytes = 1;
    // Padded is captured by reference, so the second call sees the new padding. Compression level
    // 0 stores the data as it is, which lets the record grow by as many bytes as the padding does;
    // a compressed stream would grow by an amount that cannot be computed beforehand.
    auto Record = [&Padded]
    { return WorldKit::ChunkRecord(WorldKit::ZlibCompress(WorldKit::ChunkNbt(Padded), 0)); };
    size_t Short = Region::SECTOR_BYTES - Record().size() % Region::SECTOR_BYTES;
    // The remainder covers the record that already fits: Short is then a full 4096, and 4096 %
    // 4096 adds nothing. With a_Extra 1 the same record gets one more byte.
    Padded.m_PaddingBytes += (Short + a_Extra) % Region::SECTOR_BYTES;
    return Record();
}

// Builds the table that three tests share: one checks status, verdict and exit code, one compares
// the output for different thread counts, and one holds the checker against the converter. A row
// added here is therefore also converted for real, in both modes, and its expected verdicts have
// to match what the converter does.
std::vector<sStatusCase> StatusCases()
{
    const eVerdict In = eVerdict::Entered;
    const eVerdict Out = eVerdict::LeftOut;
    const eVerdict Fails = eVerdict::InFailedFile;
    const std::string Nbt = WorldKit::ChunkNbt(Chunk());
    const std::string Stream = WorldKit::ZlibCompress(Nbt);
    std::string Flipped = Stream;
    // The flipped bit lies in the middle, away from the two header bytes and the four checksum
    // bytes at the end. The stream so starts like a sound one, and the error, zlib's data error
    // -3, shows while it inflates or when the checksum is compared.
    Flipped[Stream.size() / 2] = static_cast<char>(Flipped[Stream.size() / 2] ^ 0x08);
    sChunk Large = Chunk();
    Large.m_PaddingBytes = 200000; // past the first inflate buffer
    sChunk ShortBlocks = Chunk();
    // 100 bytes in place of 32768: the array is there under its name but short, so the detail
    // gives both sizes.
    ShortBlocks.m_Blocks.resize(100);
    sChunk NoSkyLight = Chunk();
    // The counterpart of the short array: with nothing in it, SkyLight is expected to be reported
    // as missing and not with a byte count.
    NoSkyLight.m_SkyLight.clear();
    auto Location = [](uint32_t a_Sector, uint8_t a_Count)
    {
        // Writes a location entry and no record at all, so what is wrong with SLOT lies in the
        // table alone. The sound chunk keeps its own entry and sectors, unless the entry points
        // into them.
        return RegionWith([=](cRegionWriter& a_Writer)
                          { a_Writer.SetLocation(SLOT, a_Sector, a_Count); });
    };
    // SLOT at a_Past sectors after the last sector of the file.
    auto AtSector = [](uint32_t a_Past)
    {
        return RegionWith(
            [=](cRegionWriter& a_Writer)
            {
                // Sectors count from 0, so the file's size in sectors is the number of the first
                // sector after its end. With a_Past 0 the offset equals the file size and with 1
                // it is 4096 bytes further, and the two rows expect different error codes.
                // RegionWith calls Bytes() again afterwards, which leaves the size unchanged
                // because no record was added.
                a_Writer.SetLocation(
                    SLOT,
                    static_cast<uint32_t>(a_Writer.Bytes().size() / Region::SECTOR_BYTES) + a_Past,
                    1);
            });
    };
    // SLOT's record is a_Start, where the file ends.
    auto EndingIn = [](const std::string& a_Start)
    {
        cRegionWriter Writer;
        Writer.AddChunk(GOOD_SLOT, Chunk(0, 0));
        Writer.AddRecord(SLOT, a_Start);
        // The argument false leaves the file ending right after a_Start. If it were filled up to a
        // whole sector, the filling would stand in for the missing bytes of the length or the
        // type, and the record would no longer end early.
        return Writer.Bytes(false);
    };
    // The pair of verdicts tells how the converter takes the damage. Fails, Out stops a strict run
    // and costs one chunk with salvage; Out, Out is skipped in both modes; Fails, Fails is damage
    // that salvage does not get past either; In, In is entered although the status may name a
    // problem. A changed pair means that the converter changed, not just the checker.
    return {
        {"Ok", RegionWithRecord(Zlib(Nbt)), eStatus::Ok, In, In, ""},
        {"OffsetInTheTables", Location(1, 1), eStatus::OffsetInTables, Fails, Fails, "2s31"},
        {"BeyondTheFile", Location(1000, 1), eStatus::BeyondEnd, Fails, Out, "2nkd"},
        {"BeyondTwoGiB", Location(0xffffff, 1), eStatus::BeyondEnd, Out, Out, "2 GiB"},
        // The last sector whose offset a signed 32-bit number holds, and the first beyond.
        {"TheLastSectorBelowTwoGiB", Location(Region::MAX_SECTOR, 1), eStatus::BeyondEnd, Fails,
         Out, "2nkd"},
        {"TheFirstSectorPastTwoGiB", Location(Region::MAX_SECTOR + 1, 1), eStatus::BeyondEnd, Out,
         Out, "2 GiB"},
        // A record at the very end of the file, a sector past it, and one the file ends inside.
        {"AtTheFilesEnd", AtSector(0), eStatus::BeyondEnd, Fails, Out, "2t32"},
        {"ASectorPastTheFilesEnd", AtSector(1), eStatus::BeyondEnd, Fails, Out, "2nkd"},
        {"EndsInsideTheLengthField", EndingIn(Big(300, 4).substr(0, 3)), eStatus::BeyondEnd, Fails,
         Out, "sd22"},
        {"EndsBeforeTheType", EndingIn(Big(300, 4)), eStatus::BeyondEnd, Fails, Out, "2341"},
        {"SharesTheGoodChunksSector", Location(2, 1), eStatus::SharedSectors, Out, Out, "2s33"},
        {"LengthZero", RegionWithRecord(Big(0, 4) + std::string(200, '\2')), eStatus::BadLength,
         Fails, Out, "rf22"},
        // The type byte alone, then the type and one stored byte: the least a record may hold.
        {"LengthOne", RegionWithRecord(Big(1, 4) + std::string(200, '\2')), eStatus::BadLength,
         Fails, Out, "rf22"},
        {"LengthTwo", RegionWithRecord(Big(2, 4) + std::string(200, '\2')), eStatus::StreamBroken,
         Out, Out, "zlib -"},
        {"LengthAtItsMost", RegionWithRecord(Big(0xffffffff, 4) + std::string(200, '\2')),
         eStatus::BadLength, Fails, Out, "rf22"},
        // The most sectors an entry can give a record, far more than it needs.
        {"TheMostSectors",
         RegionWith([&](cRegionWriter& a_Writer)
                    { a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Zlib(Nbt)), 255); }),
         eStatus::Ok, In, In, ""},
        {"LengthPastItsSectors",
         RegionWith([&](cRegionWriter& a_Writer)
                    { a_Writer.SetLocation(SLOT, a_Writer.AddRecord(SLOT, Zlib(Nbt)), 0); }),
         eStatus::BadLength, In, In, "runs past the 0 sectors"},
        {"LengthOneBytePastItsSectors",
         RegionWith(
             [](cRegionWriter& a_Writer)
             {
                 // One byte more than a whole number of sectors. The division below drops that
                 // byte, so the entry grants n sectors to a record that reaches into sector n + 1.
                 // The four block arrays alone are 81920 bytes, or 20 sectors, which leaves n well
                 // inside the 255 that one byte can hold.
                 std::string Record = SectorSizedRecord(1);
                 // AddRecord returns the sector where the record starts, and as an argument it has
                 // finished before SetLocation runs. The sound entry it made for SLOT is therefore
                 // replaced by one with the same sector and the smaller count.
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
                 // Two problems at once: a count of 0 sectors and a gzip stream of type 1. The
                 // status names the first. The verdict still differs from LengthPastItsSectors,
                 // where the same count is entered, because the converter needs a zlib stream and
                 // this is none.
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

// The pointer goes into a_File's own list, so it holds as long as a_File lives and its chunks are
// not changed. A slot without a result gives null, and the callers stop on that with ASSERT_NE
// before they read from it.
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

// Standard error is dropped, so the text a test compares is the report alone; CommandWithErrors
// keeps the messages. The arguments go to the shell as they are, which means that a caller has to
// quote its paths. A run cut off by timeout ends with status 124, which no test expects.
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
    // The converter gets bare file names, so region/ and world/ have to lie in the current
    // directory. That directory belongs to the whole process: nothing else may use relative paths
    // while this runs, and it has to be set back before Temp goes away at the end of the function.
    fs::path Previous = fs::current_path();
    fs::current_path(Temp.Dir());
    fs::create_directory("region");
    fs::create_directory("world");
    EXPECT_TRUE(WorldKit::WriteWholeFile(std::string("region/") + REGION_NAME, a_Bytes));
    // Whatever the test has printed so far leaves the buffer now. Left there, it would be flushed
    // after the switch and vanish into /dev/null.
    fflush(stdout);
    // Keeps a second descriptor for the real output, since dup2 closes the one it replaces. Null
    // can be closed straight after its dup2 because descriptor 1 then refers to /dev/null by
    // itself.
    int Saved = dup(STDOUT_FILENO);
    int Null = open("/dev/null", O_WRONLY);
    dup2(Null, STDOUT_FILENO);
    close(Null);
    // The result is 1 for a file that converted, even with chunks left out, and 0 for one that
    // failed. ExpectAgreement relies on that reading.
    int Result = cDeOrvash(a_bSalvage).Converter(REGION_NAME, "X0_Z0.pak");
    // The converter's text has to leave both buffers, the C++ stream's and stdio's, while
    // descriptor 1 still points to /dev/null. Flushed after the switch back, it would land in the
    // test's output.
    std::cout.flush();
    fflush(stdout);
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    std::string Pack;
    // The pack is expected to exist after a failed conversion too. The checks in this function are
    // EXPECTs, which carry on after a failure, so the directory is set back whatever they find.
    EXPECT_TRUE(WorldKit::ReadWholeFile("world/X0_Z0.pak", Pack));
    fs::current_path(Previous);
    a_Entries.clear();
    if (!Pack.empty())
    {
        // The string Pack hides the namespace of the same name, but a name in front of :: is
        // looked up among namespaces and types only, so Pack::sPack still means the namespace.
        Pack::sPack Parsed;
        EXPECT_EQ(Pack::Parse(Pack, Parsed), "");
        for (const Pack::sEntry& Entry : Parsed.m_Entries)
        {
            // The entries keep the order they have in the pack. The caller compares whole lists,
            // so a checker that predicts the right chunks in another order does not pass.
            a_Entries.emplace_back(Entry.m_X, Entry.m_Z);
        }
    }
    return Result;
}

// region2pak's exit status when it converts a_Bytes as region/r.0.0.mcr of a fresh save folder.
int Region2pakStatus(const std::string& a_Bytes, bool a_bSalvage,
                     const std::string& a_Name = REGION_NAME)
{
    // The real program is run on a complete save folder, with region/ and world/ in it, where
    // ConvertEntries calls the converter in process. The two together cover the conversion itself
    // and the exit status that region2pak makes of it.
    TestSupport::cTempDir Save("regioncheck-region2pak");
    fs::create_directory(Save.Dir() / "region");
    fs::create_directory(Save.Dir() / "world");
    Save.Write("region/" + a_Name, a_Bytes);
    // RunCommand needs somewhere to put the output, but the command sends all of it to /dev/null.
    // The exit status is the one thing taken from this run.
    std::string Out;
    return TestSupport::RunCommand("timeout 20 " + std::string(REGION2PAK_PATH) + " -q -C " +
                                       TestSupport::Quote(Save.Dir().string()) +
                                       (a_bSalvage ? " --salvage" : "") + " >/dev/null 2>&1",
                                   Out);
}

// The agreement on one region file, in both modes: the pack's entries, the converter's result
// and region2pak's exit status.
void ExpectAgreement(const std::string& a_Bytes, const std::string& a_Case)
{
    // The checker reads a file of its own while both conversions get the same bytes in folders of
    // their own, so none of the three can see what another left behind. A failure message carries
    // the case and the mode, as most callers run this in a loop.
    TestSupport::cTempDir Temp("regioncheck-check");
    std::string Path = Temp.Write(REGION_NAME, a_Bytes);
    for (bool bSalvage : {false, true})
    {
        RegionCheck::sFileResult Checked = RegionCheck::CheckFile(Path, bSalvage);
        std::vector<std::pair<int32_t, int32_t>> Written;
        int Result = ConvertEntries(a_Bytes, bSalvage, Written);
        std::string Mode = a_Case + (bSalvage ? ", with salvage" : ", without salvage");
        EXPECT_EQ(RegionCheck::PredictedEntries(Checked), Written) << Mode;
        // The checker has two ways to say that the conversion fails: a state for the file as a
        // whole, such as one too small for its tables, or a chunk with the verdict InFailedFile.
        // Both have to come out as the converter's 0.
        bool bFails = (Checked.m_State != RegionCheck::eState::Ok);
        for (const RegionCheck::sChunkResult& Chunk : Checked.m_Chunks)
        {
            bFails = bFails || (Chunk.m_Verdict == eVerdict::InFailedFile);
        }
        EXPECT_EQ(Result, bFails ? 0 : 1) << Mode;
        EXPECT_EQ(Checked.Region2pakStatus(), Region2pakStatus(a_Bytes, bSalvage)) << Mode;
    }
}

// Googletest makes a new fixture for each test, so every test starts with an empty folder of its
// own. A fatal failure in SetUp keeps the test body from running, so no test works with a folder
// that could not be made.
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
        // The name comes from the row, because the checker takes the region's numbers from it. The
        // same bytes give WronglyLocated and UnnamedIsNotLocated; the names r.0.0.mcr and
        // world.mcr make the difference.
        std::string Path = m_Temp.Write(Case.m_FileName, Case.m_Bytes);
        for (bool bSalvage : {false, true})
        {
            std::string Mode = std::string(Case.m_Name) + (bSalvage ? " --salvage" : "");
            eVerdict Verdict = bSalvage ? Case.m_Salvage : Case.m_Strict;
            RegionCheck::sFileResult File = RegionCheck::CheckFile(Path, bSalvage);
            EXPECT_EQ(File.m_State, RegionCheck::eState::Ok) << Mode;
            // A slot with a used entry is listed even when nothing of its record can be read, so
            // both the sound and the damaged slot have to be there in every row.
            ASSERT_EQ(File.m_Chunks.size(), 2u) << Mode;
            const RegionCheck::sChunkResult* Damaged = FindSlot(File, SLOT);
            ASSERT_NE(Damaged, nullptr) << Mode;
            // The keys are compared, not the enum values, so that a failure prints words. Making
            // one side a std::string has the texts compared and not two pointers.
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
                      (Verdict == eVerdict::InFailedFile) ? Verdict : eVerdict::Entered)
                << Mode;
            // An offset inside the tables stops the file before the sound chunk is looked at,
            // although that chunk has the lower slot. In the other rows it has been checked and is
            // Ok, even where the file then fails.
            EXPECT_EQ(Good->m_Status, (Case.m_Status == eStatus::OffsetInTables)
                                          ? eStatus::NotReached
                                          : eStatus::Ok)
                << Mode;

            bool bClean = (Case.m_Status == eStatus::Ok) && (Verdict == eVerdict::Entered);
            // A failed file gives 1, no problem at all gives 0, and anything between gives 3. A
            // chunk that is entered with a status other than Ok counts as a problem:
            // ZlibUnderTypeOne converts in both modes and still exits with 3.
            const int Exit = (Verdict == eVerdict::InFailedFile) ? 1 : (bClean ? 0 : 3);
            std::string Out;
            EXPECT_EQ(TestSupport::RunCommand(
                          Command((bSalvage ? "--salvage " : "") + TestSupport::Quote(Path)), Out),
                      Exit)
                << Mode << ":\n"
                << Out;
        }
        fs::remove(Path);
    }
}

TEST_F(RegionCheckTest, FileStatesAndExitCodes)
{
    // The source for the cut files. The location table fills bytes 0 to 4095 and the timestamps
    // bytes 4096 to 8191, so 4094 bytes end two short of the first table and 5000 bytes end inside
    // the second.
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
        {"Empty", true, "", "too-small", "21hs", 1},
        {"InsideTheLocationTable", true, Good.substr(0, 4094), "too-small", "2s5f", 1},
        {"InsideTheTimestamps", true, Good.substr(0, 5000), "too-small", "2jkd", 1},
        {"Missing", false, "", "unreadable", "No such file", 1},
    };
    for (const auto& Case : Cases)
    {
        std::string Path = m_Temp.Path(std::string(Case.m_Name) + ".mcr");
        // The Missing row has no file on purpose, so the path is built apart from the writing.
        if (Case.m_bCreate)
        {
            m_Temp.Write(std::string(Case.m_Name) + ".mcr", Case.m_Bytes);
        }
        RegionCheck::sFileResult File = RegionCheck::CheckFile(Path, false);
        EXPECT_EQ(RegionCheck::StateKey(File.m_State), std::string(Case.m_State)) << Case.m_Name;
        EXPECT_NE(File.m_Detail.find(Case.m_Detail), std::string::npos)
            << Case.m_Name << ": " << File.m_Detail;
        // The tables come before the chunks, so a file that is short of them or cannot be opened
        // must give no chunk results, not partial ones.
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
    // CheckFile is called in this process, outside the timeout that Command puts around a run.
    // Opening a FIFO that has no writer blocks, so without a limit of its own a regression here
    // would hold up the whole test run.
    TestSupport::cDeadline Deadline(20);
    const std::string Folder = m_Temp.Path("region");
    fs::create_directory(Folder);
    const struct
    {
        const char* m_Name;
        // Makes the special file at the path and tells whether that worked. The symlink's row
        // returns true because create_symlink throws when it fails.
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
    // The kind is checked twice: in process, for the state and its exact words, and through the
    // program, for the line a user reads and the exit code 1.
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
        EXPECT_NE(Out.find(Path + ": fails: unreadable: not a regular file; 0 chunks lost with it\n"),
                  std::string::npos)
            << Out;
    }
    // Found in a folder, each is named the same way beside a good file.
    m_Temp.Write("region/r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk()))));
    std::string Out;
    // One sound file beside the others does not lift the exit code: it stays 1 as long as a file
    // cannot be read.
    EXPECT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(Folder)), Out), 1);
    for (const auto& Case : Cases)
    {
        EXPECT_NE(Out.find(std::string(Case.m_Name) + ": fails: unreadable: not a regular file;"),
                  std::string::npos)
            << Out;
    }
    // The five are the four special files and r.0.0.mcr. The directory r.5.5.mcr counts as a file
    // here, since inside a folder it is picked by its name, while the same directory given as a
    // path would be searched.
    EXPECT_NE(Out.find("5 files: 1 ok, 0 too small for their tables, 4 unreadable"),
              std::string::npos)
        << Out;
}

TEST_F(RegionCheckTest, UsageErrorsAndHelp)
{
    std::string Out;
    EXPECT_EQ(TestSupport::RunCommand(Command("--help"), Out), 0);
    EXPECT_NE(Out.find("Usage: regioncheck"), std::string::npos);
    // The values around -j mark its range: -1 and 257 are refused here, 0 and 256 are accepted
    // below. In "-j x.mcr" the file name is taken as the number, and ' 4' has a leading blank that
    // strtol would have skipped. Options without a value refuse one, as in --json=yes.
    for (const char* Arguments : {"", "--bogus x.mcr", "-x x.mcr", "-j -1 x.mcr", "-j 257 x.mcr",
                                  "-j x.mcr", "-j", "--jobs=-1 x.mcr", "--jobs", "-j ' 4' x.mcr",
                                  "--json=yes x.mcr", "--salvage=no x.mcr", "--version=1"})
    {
        EXPECT_EQ(TestSupport::RunCommand(Command(Arguments), Out), 2) << Arguments;
        EXPECT_EQ(Out, "") << Arguments;
    }
    // Options go anywhere among the paths; after "--" everything is a path.
    const std::string Good = TestSupport::Quote(
        m_Temp.Write("r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk())))));
    // The same option in its different spellings, joined or apart, before or after the path.
    // "--sal" is accepted as a shortened --salvage, so a new long option that begins with the same
    // letters would make it ambiguous and break this row.
    for (const std::string& Arguments :
         {"-j 256 " + Good, "-j4 " + Good, "-j 0 " + Good, "--jobs=0 " + Good, "--jobs=2 " + Good,
          "--jobs 2 " + Good, Good + " --json", "--sal " + Good, "-- " + Good})
    {
        EXPECT_EQ(TestSupport::RunCommand(Command(Arguments), Out), 0) << Arguments;
    }
    EXPECT_EQ(TestSupport::RunCommand(Command(Good + " --json"), Out), 0);
    // rfind with position 0 looks at the start of the text and nowhere else, so this asks whether
    // Out begins with the words. The same form is used further down for first lines and reasons.
    EXPECT_EQ(Out.rfind("{\"file\":", 0), 0u) << Out;
    // After "--" the word --json is a path, and as no such file exists the run fails with 1. Taken
    // as an option, it would have left no path at all, which is a usage error with status 2.
    EXPECT_EQ(TestSupport::RunCommand(Command("-- --json"), Out), 1);
    EXPECT_NE(Out.find("--json: fails: unreadable: No such file or directory"), std::string::npos)
        << Out;
}

TEST_F(RegionCheckTest, TextReportNamesEachProblemAndCountsStatuses)
{
    // The document begins with tag 13, which the reader does not know. Its message gives the
    // number in hexadecimal, hence the "d" expected below.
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
    // The blanks are part of the expected text: they are the width of the table's columns, so a
    // wider column needs a change here. The 2 counts the sound chunk along with the damaged one.
    EXPECT_NE(Out.find("\ntotal                                               2\n"),
              std::string::npos)
        << Out;
}

TEST_F(RegionCheckTest, JsonHasOneObjectPerFileWithItsChunks)
{
    // In a file whose name gives no region numbers, a chunk without xPos has no x at all.
    m_Temp.Write("a.mcr", RegionWithRecord(Zlib(LevelNbt(false, true))));
    // a.mcr and b.mcr would give one pack; a region name gives a pack of its own.
    m_Temp.Write("r.1.0.mcr", std::string(10, '\0'));
    std::string Out;
    ASSERT_EQ(TestSupport::RunCommand(
                  Command("--json " + TestSupport::Quote(m_Temp.Dir().string())), Out),
              1);
    std::istringstream Lines(Out);
    std::vector<nlohmann::json> Files;
    for (std::string Line; std::getline(Lines, Line);)
    {
        Files.push_back(nlohmann::json::parse(Line));
    }
    // The files come out in the order of their names, a.mcr before r.1.0.mcr, which is what lets
    // the checks below use fixed indexes.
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
    // With neither xPos nor region numbers there is nothing to take x from, so it is null while z
    // comes from the document. In a file named for a region the slot fills the gap, as the test
    // with r.1.2.mcr shows.
    EXPECT_TRUE(Chunks[1]["x"].is_null());
    EXPECT_EQ(Chunks[1]["z"], 1);
    EXPECT_EQ(Chunks[1]["status"], "no-position");
    EXPECT_EQ(Chunks[1]["verdict"], "entered");
    EXPECT_EQ(Files[0]["verdict"], "converted");
    // The key has three forms: it is absent for a file that converts, null for one that fails as a
    // whole, like the second file here, and a slot number when one chunk's record makes the file
    // fail.
    EXPECT_FALSE(Files[0].contains("fail_slot"));
    // The chunk without xPos is a problem to regioncheck, yet it is entered, so region2pak has
    // nothing to complain of and the file's predicted status is 0.
    EXPECT_EQ(Files[0]["region2pak_exit"], 0);
    EXPECT_EQ(Files[1]["state"], "too-small");
    EXPECT_EQ(Files[1]["verdict"], "fails");
    EXPECT_TRUE(Files[1]["fail_slot"].is_null());
    EXPECT_EQ(Files[1]["fail_reason"],
              "cut short before its table (10 of 8192 bytes): ERROR 2s5f: the file ends inside "
              "the location table");
    EXPECT_EQ(Files[1]["region2pak_exit"], 1);
    EXPECT_TRUE(Files[1]["chunks"].is_array() && Files[1]["chunks"].empty());
}

TEST_F(RegionCheckTest, OutputDoesNotDependOnTheNumberOfThreads)
{
    std::vector<sStatusCase> Cases = StatusCases();
    for (size_t Index = 0; Index < Cases.size(); ++Index)
    {
        // The index becomes the region's number, which gives each row a file and a pack of its
        // own. Most chunks no longer match their region, which does not matter here, since the two
        // outputs are compared with each other and not with the table.
        m_Temp.Write("r." + std::to_string(Index) + ".0.mcr", Cases[Index].m_Bytes);
    }
    // A sound region with a negative number and many chunks joins the small damaged ones, so the
    // threads get files that differ in size and can finish out of order.
    m_Temp.Write("r.-1.2.mcr", WorldKit::MakeRegion(-1, 2, 40, 3).m_Bytes);
    std::string Dir = TestSupport::Quote(m_Temp.Dir().string());
    for (const char* Format : {"", "--json "})
    {
        std::string One, Four;
        EXPECT_EQ(TestSupport::RunCommand(Command(std::string(Format) + "-j 1 " + Dir), One), 1);
        EXPECT_EQ(TestSupport::RunCommand(Command(std::string(Format) + "-j4 " + Dir), Four), 1);
        // Two outputs that are equally empty would also compare equal. The minimum size makes sure
        // that there is a real report to compare.
        EXPECT_GT(One.size(), 1000u);
        EXPECT_EQ(One, Four) << Format;
    }
}

// A chunk with exactly these contents beyond its blocks.
sChunk Holding(int32_t a_X, int32_t a_Z, int a_TileEntities, int a_Entities, bool a_bBiomes)
{
    // The counts are numbers of things added to the chunk, and the arrays stay whole, so such a
    // chunk is entered and its contents counted unless the caller damages it.
    return WorldKit::WithContents(Chunk(a_X, a_Z), a_TileEntities, a_Entities, a_bBiomes);
}

// Expects one complete JSON object on each line. The parser throws on anything else, a blank line
// or a stray message included, and that fails the test, so the caller need not check the form.
std::vector<nlohmann::json> JsonLines(const std::string& a_Out)
{
    std::istringstream Lines(a_Out);
    std::vector<nlohmann::json> Files;
    for (std::string Line; std::getline(Lines, Line);)
    {
        Files.push_back(nlohmann::json::parse(Line));
    }
    return Files;
}

// Standard output and standard error together.
std::string CommandWithErrors(const std::string& a_Arguments)
{
    // For the messages that go to standard error, such as the one about a folder without region
    // files, which Command would drop.
    return "timeout 10 " + std::string(REGIONCHECK_PATH) + " " + a_Arguments + " 2>&1";
}

TEST_F(RegionCheckTest, CountsWhatTheEnteredChunksLeaveInRegion)
{
    // Only entered chunks count: the short one is left out, with its entities.
    sChunk Short = Holding(2, 0, 9, 9, true);
    // The chunk is cut after it was filled, so it carries 9 tile entities and 9 entities into the
    // file but is left out for its short Blocks. If it were counted, the first file would show 12
    // of each and not 3.
    Short.m_Blocks.resize(100);
    cRegionWriter Writer;
    Writer.AddChunk(0, Holding(0, 0, 2, 3, true));
    Writer.AddChunk(1, Holding(1, 0, 1, 0, false));
    Writer.AddChunk(2, Short);
    m_Temp.Write("r.0.0.mcr", Writer.Bytes());
    m_Temp.Write("r.1.0.mcr", WorldKit::RegionOf({Holding(32, 0, 0, 1, true)}));
    const std::string Dir = TestSupport::Quote(m_Temp.Dir().string());
    std::string Out;
    // The status is 3 because of the short chunk; the contents that stay behind are no problem by
    // themselves.
    ASSERT_EQ(TestSupport::RunCommand(Command("--json " + Dir), Out), 3) << Out;
    std::vector<nlohmann::json> Files = JsonLines(Out);
    ASSERT_EQ(Files.size(), 2u) << Out;
    const struct
    {
        // The first file has 2 + 1 tile entities, 3 + 0 entities and one chunk with biomes; the
        // second has 0, 1 and 1. The text report further down adds the two files up to 3, 4 and 2.
        int m_TileEntities, m_Entities, m_BiomeChunks;
    } Expected[] = {{3, 3, 1}, {0, 1, 1}};
    for (size_t Index = 0; Index < 2; ++Index)
    {
        const nlohmann::json& Left = Files[Index]["left_in_region"];
        EXPECT_EQ(Left["tile_entities"], Expected[Index].m_TileEntities) << Left;
        EXPECT_EQ(Left["entities"], Expected[Index].m_Entities) << Left;
        EXPECT_EQ(Left["biome_chunks"], Expected[Index].m_BiomeChunks) << Left;
    }
    ASSERT_EQ(TestSupport::RunCommand(Command(Dir), Out), 3);
    EXPECT_NE(Out.find("\nleft in region/ only: 3 tile entities, 4 entities, biomes in 2 chunks\n"),
              std::string::npos)
        << Out;
    // A failed file enters nothing, so it leaves nothing counted.
    RegionCheck::sFileResult Failed = RegionCheck::CheckFile(
        m_Temp.Write("r.2.0.mcr", RegionWith([](cRegionWriter& a_Writer)
                                             { a_Writer.SetLocation(SLOT, 1000, 1); })),
        false);
    EXPECT_FALSE(Failed.LeftInRegion().Any());
}

TEST_F(RegionCheckTest, ASaveFolderIsCheckedThroughItsRegionFolder)
{
    fs::create_directories(m_Temp.Dir() / "save/region");
    fs::create_directories(m_Temp.Dir() / "save/world");
    m_Temp.Write("save/region/r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk()))));
    std::string Out;
    // The folder given is save, not save/region. The file is found one level further down, and the
    // JSON run names it by that full path.
    EXPECT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(m_Temp.Path("save"))), Out), 0)
        << Out;
    EXPECT_NE(Out.find("2 chunks entered, 0 left out, 0 in failed files, 0 passed over; 1 file: "
                       "1 ok,"),
              std::string::npos)
        << Out;
    EXPECT_EQ(
        TestSupport::RunCommand(Command("--json " + TestSupport::Quote(m_Temp.Path("save"))), Out),
        0);
    std::vector<nlohmann::json> Files = JsonLines(Out);
    ASSERT_EQ(Files.size(), 1u);
    EXPECT_EQ(Files[0]["file"], m_Temp.Path("save/region/r.0.0.mcr"));
}

TEST_F(RegionCheckTest, APathWithoutRegionFilesExitsOne)
{
    // Four ways to hold no region file: an empty folder, a save whose region/ has nothing but an
    // .mca file, that region/ itself, and a folder of other files. "good" is checked as a
    // companion and is not one of the four.
    fs::create_directories(m_Temp.Dir() / "empty");
    fs::create_directories(m_Temp.Dir() / "save/region");
    m_Temp.Write("save/region/r.0.0.mca", "newer format");
    fs::create_directories(m_Temp.Dir() / "notes");
    m_Temp.Write("notes/readme.txt", "no region here");
    fs::create_directories(m_Temp.Dir() / "good");
    m_Temp.Write("good/r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk()))));
    for (const char* Folder : {"empty", "save", "save/region", "notes"})
    {
        SCOPED_TRACE(Folder);
        const std::string Path = m_Temp.Path(Folder);
        std::string Out;
        // The third form puts a sound folder first. The message and the status 1 have to come all
        // the same, so files found under one path do not cover up another path that has none.
        for (const std::string& Arguments :
             {TestSupport::Quote(Path), "--json " + TestSupport::Quote(Path),
              TestSupport::Quote(m_Temp.Path("good")) + " " + TestSupport::Quote(Path)})
        {
            EXPECT_EQ(TestSupport::RunCommand(CommandWithErrors(Arguments), Out), 1) << Out;
            EXPECT_NE(Out.find("regioncheck: " + Path + " holds no region file\n"),
                      std::string::npos)
                << Out;
        }
    }
}

TEST_F(RegionCheckTest, ABackupThatRegion2pakPassesOverIsPassedOver)
{
    const std::string Good = RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk())));
    const std::string Damaged =
        RegionWith([](cRegionWriter& a_Writer) { a_Writer.SetLocation(SLOT, 1000, 1); });
    const struct
    {
        // More than one of these names stands for region 0, 0, so they compete for one pack. A
        // name that ends in .mcr wins wherever it stands in the list; the last row is the one
        // where the sorting decides.
        std::vector<std::string> m_Names;
        std::string m_Writer; // of the pack X0_Z0.pak
    } Cases[] = {
        {{"r.0.0.mcr", "r.0.0.mcr.bak"}, "r.0.0.mcr"},
        {{"r.0.0.mcr~", "r.0.0.mcr", "r.0.0.mcr.bak"}, "r.0.0.mcr"},
        // None ends in .mcr: the first by name, whatever order the folder lists them in.
        {{"r.0.0.mcr~", "r.0.0.mcr.old", "r.0.0.mcr.bak"}, "r.0.0.mcr.bak"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Writer + " among " + std::to_string(Case.m_Names.size()));
        TestSupport::cTempDir Folder("regioncheck-passed-over");
        for (const std::string& Name : Case.m_Names)
        {
            // The expected writer is the one sound file. If the checker chose another, a damaged
            // file would count, and the run would end with 1 and not with 0.
            Folder.Write(Name, (Name == Case.m_Writer) ? Good : Damaged);
        }
        // Another pack in the folder is not touched.
        Folder.Write("r.1.0.mcr.bak", WorldKit::RegionOf({Chunk(32, 0)}));
        const std::string Dir = TestSupport::Quote(Folder.Dir().string());
        const std::string Writer = Folder.Path(Case.m_Writer);
        std::string Out;
        // The damaged backups are no problem: region2pak does not read them.
        ASSERT_EQ(TestSupport::RunCommand(Command("--json " + Dir), Out), 0) << Out;
        for (const nlohmann::json& File : JsonLines(Out))
        {
            const std::string Name = fs::path(File["file"].get<std::string>()).filename().string();
            // r.1.0.mcr.bak does not end in .mcr either, but no other file stands for its pack, so
            // it is converted and not passed over.
            const bool bPassedOver = (Name != Case.m_Writer) && (Name != "r.1.0.mcr.bak");
            EXPECT_EQ(File.contains("passed_over_for"), bPassedOver) << Name;
            if (bPassedOver)
            {
                EXPECT_EQ(File["passed_over_for"], Writer) << Name;
            }
            // The verdict covers the whole file: in a backup that is passed over, the sound chunk
            // and the damaged one are both "passed-over", and neither is "in-failed-file".
            for (const nlohmann::json& Entry : File["chunks"])
            {
                EXPECT_EQ(Entry["verdict"], bPassedOver ? "passed-over" : "entered") << Name;
            }
        }
        ASSERT_EQ(TestSupport::RunCommand(Command(Dir), Out), 0) << Out;
        for (const std::string& Name : Case.m_Names)
        {
            const std::string Line = Folder.Path(Name) + ": passed over: " + Writer +
                                     " writes the same pack X0_Z0.pak; 2 chunks not converted\n";
            // Two truths are compared, so the line has to be there for each file passed over and
            // must be missing for the writer itself.
            EXPECT_EQ(Out.find(Line) != std::string::npos, Name != Case.m_Writer) << Out;
        }
        // A file passed over has two chunks, the sound one and SLOT, so two names give 2 and three
        // names give 4. The 3 entered chunks are the writer's two and the one in r.1.0.mcr.bak,
        // which is also the extra file in the count.
        const size_t PassedOver = 2 * (Case.m_Names.size() - 1);
        EXPECT_NE(Out.find("3 chunks entered, 0 left out, 0 in failed files, " +
                           std::to_string(PassedOver) + " passed over; " +
                           std::to_string(Case.m_Names.size() + 1) + " files:"),
                  std::string::npos)
            << Out;
    }
    // Files named one by one are each checked as they are.
    TestSupport::cTempDir Folder("regioncheck-named");
    std::string Out;
    // The two paths would write the same pack if they were found in a folder. Given by name,
    // neither gives way to the other.
    const std::string Arguments = TestSupport::Quote(Folder.Write("r.0.0.mcr", Good)) + " " +
                                  TestSupport::Quote(Folder.Write("r.0.0.mcr.bak", Good));
    ASSERT_EQ(TestSupport::RunCommand(Command(Arguments), Out), 0) << Out;
    EXPECT_EQ(Out.find("passed over:"), std::string::npos) << Out;
}

TEST_F(RegionCheckTest, AFailedFileGetsOneLineForItsCause)
{
    // Many sound chunks, one record beyond the end of the file, one chunk with its own problem.
    cRegionWriter Writer;
    // Slots 0 to 29 are the first row of the region, chunks 0, 0 to 29, 0, each in its right
    // place, so none of them has a problem of its own.
    for (int Slot = 0; Slot < 30; ++Slot)
    {
        Writer.AddChunk(Slot, Chunk(Slot, 0));
    }
    sChunk Short = Chunk(31, 0);
    Short.m_Blocks.resize(100);
    Writer.AddChunk(31, Short);
    // Slot 37 comes after the other used slots, so their chunks are checked before the file fails,
    // and the short one in slot 31 can still get its line.
    Writer.SetLocation(SLOT, 1000, 1);
    const std::string Path = m_Temp.Write("r.0.0.mcr", Writer.Bytes());
    std::string Out;
    ASSERT_EQ(TestSupport::RunCommand(Command(TestSupport::Quote(Path)), Out), 1) << Out;
    const std::string Cause = Path + ": fails at slot 37 (chunk 5, 1): beyond the end of the "
                                     "file: ERROR 2nkd";
    // The cause has to be the very first line of the report, ahead of the line for slot 31,
    // although that slot comes earlier in the file. The 32 chunks lost are the 30 sound ones, the
    // short one and the one beyond the end.
    ASSERT_EQ(Out.rfind(Cause, 0), 0u) << Out;
    EXPECT_NE(Out.find("; 32 chunks lost with it\n"), std::string::npos) << Out;
    // The chunk with a problem of its own keeps its line; the sound ones have none.
    EXPECT_NE(Out.find(Path + ": chunk 31, 0 (slot 31): block array missing or short: Blocks "
                              "holds 100 of 32768 bytes; in a failed file\n"),
              std::string::npos)
        << Out;
    EXPECT_EQ(Out.find("(slot 0)"), std::string::npos) << Out;
    // The first and the last occurrence are at the same place, so there is exactly one such line.
    // That it exists at all is checked just above.
    EXPECT_EQ(Out.find("; in a failed file\n"), Out.rfind("; in a failed file\n")) << Out;
    EXPECT_NE(Out.find("\n0 chunks entered, 0 left out, 32 in failed files, 0 passed over; 1 "
                       "file: 1 ok,"),
              std::string::npos)
        << Out;
    // With salvage the file converts, and each problem has its line.
    ASSERT_EQ(TestSupport::RunCommand(Command("--salvage " + TestSupport::Quote(Path)), Out), 3);
    EXPECT_EQ(Out.find("fails at"), std::string::npos) << Out;
    EXPECT_NE(Out.find("(slot 37): beyond the end of the file: ERROR 2nkd"), std::string::npos)
        << Out;
    // With salvage the file no longer fails: the 30 sound chunks go in, and slots 31 and 37 are
    // left out for their own reasons.
    EXPECT_NE(Out.find("30 chunks entered, 2 left out, 0 in failed files"), std::string::npos)
        << Out;
}

TEST_F(RegionCheckTest, ChunksWithoutAPositionGiveTheSlotsAndThePacksCoordinates)
{
    cRegionWriter Writer;
    // The two damaged records are added before the chunk in slot 0. The results below are read in
    // slot order, with slot 0 first, so the order of the records in the file must not show.
    Writer.AddRecord(SLOT, Zlib(LevelNbt(false, true)));
    Writer.AddRecord(SLOT + 1, Zlib(LevelNbt(true, false)));
    Writer.AddChunk(GOOD_SLOT, Chunk(0, 0));
    m_Temp.Write("r.1.2.mcr", Writer.Bytes());
    std::string Out;
    ASSERT_EQ(TestSupport::RunCommand(
                  Command("--json " + TestSupport::Quote(m_Temp.Path("r.1.2.mcr"))), Out),
              3);
    std::vector<nlohmann::json> Files = JsonLines(Out);
    ASSERT_EQ(Files.size(), 1u);
    const nlohmann::json& Chunks = Files[0]["chunks"];
    ASSERT_EQ(Chunks.size(), 3u) << Out;
    // Slot 37 of region 1, 2 stands for chunk 37, 65, slot 38 for 38, 65; the document holds
    // the other coordinate of chunk 5, 1.
    const struct
    {
        // The first pair fills the missing coordinate from the slot, the second holds what goes
        // into the pack, where it becomes 0. Slot 37 has no xPos: x is 1 * 32 + 5 = 37 and z is 1
        // from the document, and the pack gets 0, 1. Slot 38 has no zPos: z is 2 * 32 + 1 = 65,
        // and the pack gets 5, 0.
        int m_X, m_Z, m_PackX, m_PackZ;
    } Expected[] = {{37, 1, 0, 1}, {5, 65, 5, 0}};
    for (size_t Index = 0; Index < 2; ++Index)
    {
        const nlohmann::json& Entry = Chunks[Index + 1];
        EXPECT_EQ(Entry["status"], "no-position") << Entry;
        EXPECT_EQ(Entry["x"], Expected[Index].m_X) << Entry;
        EXPECT_EQ(Entry["z"], Expected[Index].m_Z) << Entry;
        EXPECT_EQ(Entry["pack_x"], Expected[Index].m_PackX) << Entry;
        EXPECT_EQ(Entry["pack_z"], Expected[Index].m_PackZ) << Entry;
    }
    // A chunk with both has no pack coordinates of its own.
    EXPECT_FALSE(Chunks[0].contains("pack_x")) << Chunks[0];
}

// What regioncheck says region2pak will do with a file, beside what region2pak does.
TEST_F(RegionCheckTest, EachFileGetsRegion2paksVerdictAndTheRunItsExitStatus)
{
    sChunk ShortBlocks = Chunk();
    ShortBlocks.m_Blocks.resize(100);
    const std::string Good = RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk())));
    const std::string BeyondTheFile =
        RegionWith([](cRegionWriter& a_Writer) { a_Writer.SetLocation(SLOT, 1000, 1); });
    // The two statuses answer different questions and can differ: UnderTheWrongName gives 3 for
    // regioncheck, which finds wrongly located chunks, and 0 for region2pak, which enters them
    // without a word.
    const struct
    {
        const char* m_Case;
        const char* m_Name;
        std::string m_Bytes;
        bool m_bSalvage;
        const char* m_Verdict;
        std::string m_FileLine; // after "PATH: "
        int m_Exit;             // regioncheck's
        int m_Region2pak;       // region2pak's, and the one regioncheck predicts
    } Cases[] = {
        {"Sound", REGION_NAME, Good, false, "converted", "converted: 2 chunks entered, 0 left out",
         0, 0},
        {"LengthZero", REGION_NAME, RegionWithRecord(Big(0, 4) + std::string(200, '\2')), false,
         "fails", "fails at slot 37 (chunk 5, 1): length 0, or past its sectors: ERROR rf22", 1, 1},
        {"BeyondTheFile", REGION_NAME, BeyondTheFile, false, "fails",
         "fails at slot 37 (chunk 5, 1): beyond the end of the file: ERROR 2nkd", 1, 1},
        {"BeyondTheFileSalvaged", REGION_NAME, BeyondTheFile, true, "converted",
         "converted: 1 chunk entered, 1 left out", 3, 3},
        {"ShortBlocks", REGION_NAME, RegionWithRecord(Zlib(WorldKit::ChunkNbt(ShortBlocks))),
         false, "converted", "converted: 1 chunk entered, 1 left out", 3, 3},
        // Under another region's name every chunk is entered, each wrongly located.
        {"UnderTheWrongName", "r.1.0.mcr", Good, false, "converted",
         "converted: 2 chunks entered, 0 left out", 3, 0},
        {"TooSmall", REGION_NAME, std::string(5000, '\0'), false, "fails",
         "fails: cut short before its table (5000 of 8192 bytes): ERROR 2jkd", 1, 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Case);
        TestSupport::cTempDir Folder("regioncheck-verdict");
        const std::string Path = Folder.Write(Case.m_Name, Case.m_Bytes);
        const std::string Arguments = std::string(Case.m_bSalvage ? "--salvage " : "") +
                                      TestSupport::Quote(Folder.Dir().string());
        std::string Out;
        EXPECT_EQ(TestSupport::RunCommand(Command(Arguments), Out), Case.m_Exit) << Out;
        // The file's line has to open the report. For a file in a folder it appears even when
        // nothing is wrong, as the Sound row shows.
        EXPECT_EQ(Out.rfind(Path + ": " + Case.m_FileLine, 0), 0u) << Out;
        const std::string Last = "; region2pak would exit " + std::to_string(Case.m_Region2pak) + "\n";
        // Out.size() - Last.size() is unsigned: for a shorter output it would wrap round to a huge
        // position and substr would throw. The fatal check ends the test before that.
        ASSERT_GE(Out.size(), Last.size());
        EXPECT_EQ(Out.substr(Out.size() - Last.size()), Last) << Out;
        EXPECT_EQ(TestSupport::RunCommand(Command("--json " + Arguments), Out), Case.m_Exit);
        std::vector<nlohmann::json> Files = JsonLines(Out);
        ASSERT_EQ(Files.size(), 1u) << Out;
        EXPECT_EQ(Files[0]["verdict"], Case.m_Verdict) << Out;
        EXPECT_EQ(Files[0]["region2pak_exit"], Case.m_Region2pak) << Out;
        const bool bFails = (std::string(Case.m_Verdict) == "fails");
        EXPECT_EQ(Files[0].contains("fail_reason"), bFails) << Out;
        if (bFails)
        {
            // The reason is the text line's, from its first ": " on.
            const std::string Reason = Case.m_FileLine.substr(Case.m_FileLine.find(": ") + 2);
            EXPECT_EQ(Files[0]["fail_reason"].get<std::string>().rfind(Reason, 0), 0u) << Out;
            // The row holds no slot of its own; it is read from the expected text. A line with "at
            // slot 37" calls for the number, one without it for null.
            EXPECT_EQ(Files[0]["fail_slot"],
                      (Case.m_FileLine.find("at slot 37") != std::string::npos)
                          ? nlohmann::json(SLOT)
                          : nlohmann::json(nullptr))
                << Out;
        }
        // The expected number is held against the real program, run on the same bytes under the
        // same name. A wrong entry in the table fails here even if regioncheck agrees with it.
        EXPECT_EQ(Region2pakStatus(Case.m_Bytes, Case.m_bSalvage, Case.m_Name), Case.m_Region2pak);
    }
    // A failed file outweighs chunks left out in another, whichever comes first.
    TestSupport::cTempDir Folder("regioncheck-mixed");
    // The failed file stands between two that merely leave a chunk out, so neither the first nor
    // the last file alone gives the right answer. With two threads it may also finish in another
    // order.
    Folder.Write("r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(ShortBlocks))));
    Folder.Write("r.1.0.mcr", BeyondTheFile);
    Folder.Write("r.2.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(ShortBlocks))));
    for (const char* Jobs : {"-j 1 ", "-j 2 "})
    {
        std::string Out;
        EXPECT_EQ(TestSupport::RunCommand(
                      Command(Jobs + TestSupport::Quote(Folder.Dir().string())), Out),
                  1);
        EXPECT_NE(
            Out.find("\nfiles: 2 converted, 1 fails, 0 passed over; region2pak would exit 1\n"),
            std::string::npos)
            << Jobs << Out;
    }
}

// The run's prediction is the worst of its files' in whatever order they come: a failure over
// chunks left out over none, never the last file's alone. region2pak run on the same folder
// exits with it.
TEST_F(RegionCheckTest, TheRunsPredictionIsItsWorstFilesInAnyOrder)
{
    sChunk ShortBlocks = Chunk();
    ShortBlocks.m_Blocks.resize(100);
    const std::string Sound = RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk())));
    const std::string LeftOut = RegionWithRecord(Zlib(WorldKit::ChunkNbt(ShortBlocks)));
    const std::string Fails =
        RegionWith([](cRegionWriter& a_Writer) { a_Writer.SetLocation(SLOT, 1000, 1); });
    const struct
    {
        const char* m_Case;
        // Taken in order as regions 0, 1, 2 of the first row. A list with the same files in
        // another order is a case of its own, so a prediction that follows the first or the last
        // file fails in one of them.
        std::vector<std::string> m_Files; // r.0.0.mcr, r.1.0.mcr, ... in that order
        int m_Region2pak;
    } Cases[] = {
        {"SoundOnly", {Sound, Sound}, 0},
        {"LeftOutThenSound", {LeftOut, Sound}, 3},
        {"SoundThenLeftOut", {Sound, LeftOut}, 3},
        {"LeftOutThenSoundThenSound", {LeftOut, Sound, Sound}, 3},
        {"FailsThenSound", {Fails, Sound}, 1},
        {"FailsThenLeftOut", {Fails, LeftOut}, 1},
        {"LeftOutThenFails", {LeftOut, Fails}, 1},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Case);
        TestSupport::cTempDir Save("regioncheck-order");
        fs::create_directory(Save.Dir() / "region");
        fs::create_directory(Save.Dir() / "world");
        for (size_t Index = 0; Index < Case.m_Files.size(); ++Index)
        {
            Save.Write("region/r." + std::to_string(Index) + ".0.mcr", Case.m_Files[Index]);
        }
        const std::string Folder = TestSupport::Quote(Save.Path("region"));
        for (const char* Jobs : {"-j 1 ", "-j 2 "})
        {
            std::string Out;
            // The exit status is left out of this on purpose. From the second file on, the chunks
            // lie in a region they do not belong to, which regioncheck counts as a problem while
            // region2pak does not, so even SoundOnly would not exit with 0.
            TestSupport::RunCommand(Command(Jobs + Folder), Out);
            EXPECT_NE(Out.find("region2pak would exit " + std::to_string(Case.m_Region2pak) + "\n"),
                      std::string::npos)
                << Jobs << Out;
        }
        std::string Ignored;
        // The real run uses the whole save folder and no salvage, the same mode as the check
        // above, since salvage would turn the 1 of the Fails rows into a 3.
        EXPECT_EQ(TestSupport::RunCommand("timeout 20 " + std::string(REGION2PAK_PATH) + " -q -C " +
                                              TestSupport::Quote(Save.Dir().string()) +
                                              " >/dev/null 2>&1",
                                          Ignored),
                  Case.m_Region2pak);
    }
}

// Checks a_Path under the fault shim's a_Rule: the file fails as unreadable with the system's
// reason, with salvage too, and no chunk is blamed. a_bAtASlot: the read of a chunk fails,
// not the open or the tables.
void ExpectUnreadable(const std::string& a_Path, const std::string& a_Rule, bool a_bAtASlot)
{
    SCOPED_TRACE(a_Rule);
    for (const char* Salvage : {"", "--salvage "})
    {
        std::string Out;
        // WithFaults comes first because it prepares the run of the program behind it. The rule
        // names the region file, so the program's other files are left alone.
        const std::string Run =
            TestSupport::WithFaults(a_Rule) + std::string(REGIONCHECK_PATH) + " " + Salvage;
        EXPECT_EQ(TestSupport::RunCommand(Run + TestSupport::Quote(a_Path) + " 2>&1", Out), 1)
            << Out;
        const std::string Line = Out.substr(0, Out.find('\n'));
        EXPECT_EQ(Line.rfind(a_Path + ": fails", 0), 0u) << Out;
        EXPECT_NE(Line.find(": unreadable: Input/output error; "), std::string::npos) << Out;
        // Both directions are checked: the line names a slot when the read of a chunk failed, and
        // must not name one when the open or the tables did.
        EXPECT_EQ(Line.find(" at slot ") != std::string::npos, a_bAtASlot) << Out;
        // "ERROR " introduces the codes for damage found in the contents. A failed read says
        // nothing about the contents, so no code may show.
        EXPECT_EQ(Out.find("ERROR "), std::string::npos) << Out;
        EXPECT_NE(Out.find("region2pak would exit 1\n"), std::string::npos) << Out;
        EXPECT_EQ(TestSupport::RunCommand(Run + "--json " + TestSupport::Quote(a_Path), Out), 1);
        std::vector<nlohmann::json> Files = JsonLines(Out);
        ASSERT_EQ(Files.size(), 1u) << Out;
        EXPECT_EQ(Files[0]["state"], "unreadable");
        EXPECT_EQ(Files[0]["detail"], "Input/output error");
        EXPECT_EQ(Files[0]["verdict"], "fails");
        EXPECT_EQ(Files[0]["fail_reason"], "unreadable: Input/output error");
        EXPECT_EQ(Files[0]["fail_slot"].is_null(), !a_bAtASlot);
        for (const nlohmann::json& Entry : Files[0]["chunks"])
        {
            // None of the statuses that stand for damage may appear. The chunks around the failed
            // read are sound, and calling them broken would send the user to the wrong cause.
            EXPECT_TRUE((Entry["status"] == "ok") || (Entry["status"] == "unreadable") ||
                        (Entry["status"] == "not-reached"))
                << Entry;
            EXPECT_EQ(Entry["verdict"], "in-failed-file") << Entry;
        }
    }
}

// With -u a file is up to date exactly when region2pak -u calls it so: the converter's own
// question, asked of the file and the pack in world/ beside its folder.
TEST_F(RegionCheckTest, UpToDateIsWhatRegion2pakUpdateSays)
{
    fs::create_directories(m_Temp.Dir() / "save/region");
    fs::create_directories(m_Temp.Dir() / "save/world");
    const std::string Region =
        m_Temp.Write("save/region/r.0.0.mcr", RegionWithRecord(Zlib(WorldKit::ChunkNbt(Chunk()))));
    const std::string Save = TestSupport::Quote(m_Temp.Path("save"));
    std::string Out;
    // Makes the pack that the first round is compared with. Without it there would be nothing in
    // world/ that the file could be up to date with.
    ASSERT_EQ(TestSupport::RunCommand(std::string(REGION2PAK_PATH) + " -q -C " + Save, Out), 0);
    // A region file whose time moved by a nanosecond is not the file its pack was made from.
    auto MoveTime = [&Region]
    {
        struct stat Info;
        ASSERT_EQ(stat(Region.c_str(), &Info), 0);
        timespec Times[2] = {Info.st_atim, Info.st_mtim};
        // The nanoseconds wrap from 999999999 to 0, since utimensat refuses a larger value; in
        // that case the time moves back by almost a second, which is a change just as well. The
        // time of last access is put back as it was.
        Times[1].tv_nsec = (Times[1].tv_nsec + 1) % 1000000000;
        ASSERT_EQ(utimensat(AT_FDCWD, Region.c_str(), Times, 0), 0);
    };
    // Round 0 finds the pack just made, round 1 a region file whose time has moved, and round 2
    // the pack that region2pak -u made again in round 1. The expected answers are yes, no, yes.
    for (int Round = 0; Round < 3; ++Round)
    {
        SCOPED_TRACE(Round);
        if (Round == 1)
        {
            MoveTime();
        }
        // regioncheck has to be asked first: region2pak -u converts the file when it is out of
        // date, and afterwards the answer would be another one.
        ASSERT_EQ(TestSupport::RunCommand(Command("-u --json " + Save), Out), 0) << Out;
        std::vector<nlohmann::json> Files = JsonLines(Out);
        ASSERT_EQ(Files.size(), 1u) << Out;
        // The answer is taken as it comes, because it depends on whether the pack's record could
        // be kept. What is required of it is that the JSON, the text and region2pak agree.
        const bool bUpToDate = (Files[0]["verdict"] == "up-to-date");
        EXPECT_EQ(Files[0]["verdict"], bUpToDate ? "up-to-date" : "converted") << Out;
        EXPECT_EQ(TestSupport::RunCommand(Command("-u " + Save), Out), 0);
        EXPECT_NE(Out.find(std::string(bUpToDate ? "files: 0 converted, 0 fail, 0 passed over, 1 up "
                                                   "to date; "
                                                 : "files: 1 converted, 0 fail, 0 passed over; ") +
                           "region2pak would exit 0\n"),
                  std::string::npos)
            << Out;
        // region2pak -u says the same, and converts what is not up to date.
        std::string Summary;
        // The order of the redirections matters: standard error first goes where standard output
        // pointed, and then standard output alone is sent to /dev/null. Summary so holds just what
        // was written to standard error.
        ASSERT_EQ(TestSupport::RunCommand(std::string(REGION2PAK_PATH) + " -u -C " + Save +
                                              " 2>&1 >/dev/null",
                                          Summary),
                  0);
        EXPECT_EQ(Summary.find(", 1 up to date;") != std::string::npos, bUpToDate) << Summary;
        // Where the pack's record can be kept, the file is up to date except just after its
        // time moved.
        if (Summary.find("record") == std::string::npos)
        {
            EXPECT_EQ(bUpToDate, Round != 1) << Summary;
        }
    }
}

// Every status regioncheck predicts is one region2pak's help lists, with its meaning.
TEST(RegionCheckAgreement, TheStatusesPredictedAreThoseRegion2paksHelpLists)
{
    std::string Help;
    ASSERT_EQ(TestSupport::RunCommand(std::string(REGION2PAK_PATH) + " --help", Help), 0);
    const struct
    {
        int m_Status;
        // Part of the help text, with its line break and leading blanks. Rewording a status in
        // region2pak's help needs the same change here, which is the moment to ask whether the
        // checker's constant still means the same.
        const char* m_Words;
    } Statuses[] = {
        {RegionCheck::REGION2PAK_CONVERTED, "\n  0  every region file converted and every chunk "
                                            "found was entered"},
        {RegionCheck::REGION2PAK_FAILED, "\n  1  a region file failed"},
        {RegionCheck::REGION2PAK_LEFT_OUT, "\n  3  every file converted, but chunks were left out"},
    };
    for (const auto& Status : Statuses)
    {
        EXPECT_NE(Help.find(Status.m_Words), std::string::npos) << Status.m_Status << "\n" << Help;
    }
}

// A file that cannot be opened or read is the disk's fault, not damage in the file.
TEST_F(RegionCheckTest, AFailedOpenIsUnreadableWithTheSystemsReason)
{
    // The open itself fails, before a table or a chunk is read, so the third argument is false: no
    // slot may be named.
    ExpectUnreadable(m_Temp.Write(REGION_NAME, WorldKit::MakeRegion(0, 0, 5, 5).m_Bytes),
                     "open:r.0.0.mcr=EIO", false);
}

TEST_F(RegionCheckTest, AFailedReadIsUnreadableWithTheSystemsReason)
{
    // Larger than one read of the walk, so that the second read fails among the chunks.
    const std::string Path = m_Temp.Write(REGION_NAME, WorldKit::MakeRegion(0, 0, 64, 5).m_Bytes);
    // Without a number the rule strikes from the first read on, the one for the tables. With #2
    // the tables arrive and the second read fails, which the walk meets while it is at a chunk,
    // hence the slot.
    ExpectUnreadable(Path, "read:r.0.0.mcr=EIO", false);
    ExpectUnreadable(Path, "read:r.0.0.mcr#2=EIO", true);
}

TEST(RegionCheckAgreement, StatusCases)
{
    // The bytes are used and the row's file name is not, so the last row runs as r.0.0.mcr here.
    // Its expected status does not matter, since the converter's own result is the measure.
    for (const sStatusCase& Case : StatusCases())
    {
        ExpectAgreement(Case.m_Bytes, Case.m_Name);
    }
}

// A stream past the NBT library's cap: a chunk of zeros one byte too long.
TEST(RegionCheckAgreement, StreamBeyondTheLibrarysCap)
{
    // The record itself stays small, because zeros compress to almost nothing, so what is tested
    // is the size after inflating and not the length in the header. The fastest level is enough
    // for that and keeps the test short.
    const std::string Bytes = RegionWithRecord(WorldKit::ChunkRecord(WorldKit::ZlibCompress(
        std::string(size_t(cNBTData::SCRATCH_CAPACITY) + 1, '\0'), Z_BEST_SPEED)));
    TestSupport::cTempDir Temp("regioncheck-cap");
    RegionCheck::sFileResult File = RegionCheck::CheckFile(Temp.Write(REGION_NAME, Bytes), false);
    const RegionCheck::sChunkResult* Damaged = FindSlot(File, SLOT);
    ASSERT_NE(Damaged, nullptr);
    EXPECT_EQ(Damaged->m_Status, eStatus::StreamBroken);
    EXPECT_EQ(Damaged->m_Verdict, eVerdict::LeftOut);
    // -5 is zlib's buffer error: the output space is used up before the stream ends. The number in
    // the text is the library's cap, 120 * 1024 * 1024, and has to change with it.
    EXPECT_EQ(Damaged->m_Detail, "zlib -5 (inflates to more than 125829120 bytes)");
    ExpectAgreement(Bytes, "beyond the cap");
}

TEST(RegionCheckAgreement, GeneratedRegions)
{
    // Undamaged files, as a base for the damaged ones below: were the two sides to differ here,
    // the cases with cuts and flips would say nothing about damage.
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
        // Goes from 3 bytes before each boundary to 6 after it, for example 8189 to 8198. Where a
        // record starts at the boundary, this covers its four length bytes, the type byte and the
        // first byte of the stream. At boundary 0 the subtraction would wrap round, so the sizes
        // start at 0.
        for (size_t Size = (Boundary < 3) ? 0 : Boundary - 3; Size <= Boundary + 6; ++Size)
        {
            Cuts.push_back(Size);
        }
    }
    // 1021 does not divide the sector size, so the cuts drift through the sectors and hit the
    // streams at a different place each time.
    for (size_t Size = 8192; Size < Full.size(); Size += 1021)
    {
        Cuts.push_back(Size);
    }
    for (size_t Size : Cuts)
    {
        // The sizes after the last boundary can lie beyond the end of the file. substr would give
        // the whole file for them, and the same conversion would be repeated for nothing.
        if (Size <= Full.size())
        {
            ExpectAgreement(Full.substr(0, Size), "cut to " + std::to_string(Size));
        }
    }
    for (size_t Offset = 0; Offset < Full.size(); Offset += 397)
    {
        std::string Flipped = Full;
        // XOR with a value other than 0 changes the byte whatever it was, so no round tests the
        // intact file by accident.
        Flipped[Offset] = static_cast<char>(Flipped[Offset] ^ 0x5a);
        ExpectAgreement(Flipped, "byte " + std::to_string(Offset) + " flipped");
    }
    // Every byte of the used location entries, sector counts included.
    const size_t ENTRY_BYTES = Region::TABLE_BYTES / Region::CHUNK_SLOTS;
    TestSupport::cTempDir Temp("regioncheck-table");
    // The loop is bound to a member of the returned result, which keeps the whole temporary alive
    // until the loop ends. A call on the result in place of the member would not have done that
    // before C++23.
    for (const RegionCheck::sChunkResult& Chunk :
         RegionCheck::CheckFile(Temp.Write(REGION_NAME, Full), false).m_Chunks)
    {
        // The entry of slot n starts at n times the entry's width, so this walks the bytes of one
        // used entry. The steps of 397 above would miss most of them, and these few bytes decide
        // where a record is looked for and how long it may be.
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
