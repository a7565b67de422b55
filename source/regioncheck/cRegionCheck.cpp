/*
 * Predicts, chunk by chunk, what the converter makes of a region file, by running its walk and
 * chunk step with a visitor that only records. CheckFile and CheckStream lead to CheckOpened,
 * where the walk calls cChecker with failures, overlaps and records, and each call fills the
 * result of one slot. Only after the walk are those results copied into an sFileResult, since a
 * failure met late can change the verdict of chunks already read. The methods of sFileResult then
 * answer from the stored statuses and verdicts, without touching the file again.
 */
#include "regioncheck/cRegionCheck.h"

#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "nbt/cNBTData.h"
#include "support/cInputFile.h"

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace RegionCheck
{

namespace
{

struct sStatusName
{
    eStatus m_Status;
    const char* m_Key;
    const char* m_Words;
};

// Rows are found by position, so they must stand in the order of eStatus. A status added to the
// enum without its row here would shift the names after it, or leave null pointers at the end of
// the table.
const sStatusName STATUS_NAMES[STATUS_COUNT] = {
    {eStatus::Empty, "empty", "empty slot"},
    {eStatus::Ok, "ok", "ok"},
    {eStatus::OffsetInTables, "offset-in-tables", "offset inside the tables"},
    {eStatus::BeyondEnd, "beyond-end", "beyond the end of the file"},
    {eStatus::SharedSectors, "shared-sectors", "sharing sectors with another chunk"},
    {eStatus::BadLength, "bad-length", "length 0, or past its sectors"},
    {eStatus::CompressionType, "compression-type", "compression type other than zlib"},
    {eStatus::StreamBroken, "stream-broken", "stream does not inflate"},
    {eStatus::DocumentNotWhole, "document-not-whole", "document not whole"},
    {eStatus::NoLevel, "no-level", "no root compound or \"Level\""},
    {eStatus::NoPosition, "no-position", "no xPos/zPos"},
    {eStatus::BlockArrays, "block-arrays", "block array missing or short"},
    {eStatus::WrongLocation, "wrong-location", "wrongly located"},
    {eStatus::Unreadable, "unreadable", "unreadable"},
    {eStatus::NotReached, "not-reached", "not reached"},
};

const sStatusName& NameOf(eStatus a_Status)
{
    return STATUS_NAMES[static_cast<int>(a_Status)];
}

// Printable text of at most MAX_DETAIL bytes: line breaks become " | ", other control and
// non-ASCII bytes '?', so that a report line stays one line of plain text.
std::string Detail(const std::string& a_Text)
{
    std::string Out;
    for (size_t Index = 0; (Index < a_Text.size()) && (Out.size() < MAX_DETAIL); ++Index)
    {
        unsigned char Byte = static_cast<unsigned char>(a_Text[Index]);
        if (Byte == '\n')
        {
            // A line break that ends the text separates nothing, so it is dropped.
            if (Index + 1 < a_Text.size())
            {
                Out += " | ";
            }
        }
        else
        {
            Out += ((Byte >= 0x20) && (Byte < 0x7f)) ? static_cast<char>(Byte) : '?';
        }
    }
    // The loop tests the size before it appends, and a separator adds three bytes: from 239 bytes
    // the text can grow to 242, which is cut back to 240 here.
    if (Out.size() > MAX_DETAIL)
    {
        Out.resize(MAX_DETAIL);
    }
    if ((Out.size() == MAX_DETAIL) && (a_Text.size() > MAX_DETAIL))
    {
        // The dots replace the last three bytes instead of following them, so the limit still
        // holds.
        Out.replace(MAX_DETAIL - 3, 3, "...");
    }
    return Out;
}

// "ERROR <code>: <meaning>", as the converter's summary words a failure.
std::string CodeDetail(const char* a_Code)
{
    return std::string("ERROR ") + a_Code + ": " + Region::Code::Meaning(a_Code);
}

// The status of a chunk whose bytes the walk could not read, by the code of the read.
eStatus StatusOfFailure(const std::string& a_Code)
{
    if (a_Code == Region::Code::OFFSET_IN_TABLES)
    {
        return eStatus::OffsetInTables;
    }
    if (a_Code == Region::Code::RECORD_DATA)
    {
        return eStatus::BadLength;
    }
    // The skip to the record, its length field or its type byte ran into the end of the file.
    return eStatus::BeyondEnd;
}

// Collects what the walk reports, with salvage on so that every chunk gets a status. The
// walk without salvage visits the same records in the same order up to its first failure
// (salvage only decides whether the walk goes on after one), so the converter's outcome in
// either mode follows from what this visitor records.
class cChecker : public Region::cWalkVisitor
{
  public:
    cChecker(const Region::cWalk& a_Walk, const sFileResult& a_File, cCheckObserver* a_Observer)
        : m_Walk(a_Walk), m_File(a_File), m_Observer(a_Observer), m_Block(Pack::BLOCK_BYTES)
    {
    }

    // The index is not checked; it must lie between 0 and Region::CHUNK_SLOTS - 1. A slot no
    // callback has touched still has the status Empty, which CheckOpened relies on.
    sChunkResult& Slot(int a_Slot) { return m_Slots[a_Slot]; }
    // A failure that ends the conversion with salvage too: the tables, or 2s31.
    bool FailsAlways() const { return m_bFailsAlways; }
    // A failure that ends the conversion without salvage: any failure at all.
    bool FailsStrict() const { return m_bFailsStrict; }
    const std::string& TableFailure() const { return m_TableFailure; }
    // The first slot whose read failed, and the slot whose failure ends even a salvaging
    // conversion; -1 for none.
    int FirstFailureSlot() const { return m_FirstFailureSlot; }
    int AlwaysFailureSlot() const { return m_AlwaysFailureSlot; }
    // errno of a read that failed with an error rather than at the end of the file; 0 if none.
    int ReadErrno() const { return m_ReadErrno; }

    // Sorts a failure into one of three kinds: a read error, which outranks the rest, a failure of
    // the tables (negative slot), or a failure of one chunk. Only the last leaves a salvaging
    // conversion running, and then only when the offset does not point into the tables.
    void OnFailure(const Region::sFailure& a_Failure) override
    {
        // The first errno is kept. Once it is set, later failures take the ReadFailed branch too,
        // even if they carry no errno of their own.
        if (m_ReadErrno == 0)
        {
            m_ReadErrno = a_Failure.m_Errno;
        }
        m_bFailsStrict = true;
        if (m_ReadErrno != 0)
        {
            ReadFailed(a_Failure.m_Slot);
            return;
        }
        if (a_Failure.m_Slot < 0)
        {
            m_bFailsAlways = true;
            m_TableFailure = CodeDetail(a_Failure.m_Code);
            return;
        }
        // Only the code tells the chunk failures apart: an offset in the tables, a bad record
        // length, and anything else taken as the end of the file.
        eStatus Status = StatusOfFailure(a_Failure.m_Code);
        if (m_FirstFailureSlot < 0)
        {
            m_FirstFailureSlot = a_Failure.m_Slot;
        }
        // Just the first such slot is kept, because the conversion would have ended there.
        if ((Status == eStatus::OffsetInTables) && !m_bFailsAlways)
        {
            m_bFailsAlways = true;
            m_AlwaysFailureSlot = a_Failure.m_Slot;
        }
        Set(a_Failure.m_Slot, Status, CodeDetail(a_Failure.m_Code));
    }

    // Leaves both failure flags alone: the chunk is left out, but the file does not fail for it in
    // either mode. The same goes for OnOverlap.
    void OnSectorOutOfRange(int a_Slot, uint32_t a_Sector) override
    {
        Set(a_Slot, eStatus::BeyondEnd,
            "sector " + std::to_string(a_Sector) + " lies beyond 2 GiB (" +
                CodeDetail(Region::Code::SECTOR_OUT_OF_RANGE) + ")");
    }

    void OnOverlap(int a_Slot, uint32_t a_Offset) override
    {
        Set(a_Slot, eStatus::SharedSectors,
            "offset " + std::to_string(a_Offset) + " lies inside the chunk before it (" +
                CodeDetail(Region::Code::OVERLAP) + ")");
    }

    // Runs the chunk step on one record and stores two separate answers: the verdict, which comes
    // from Taken.Enters(), and the status, which comes from Classify. They need not agree: a chunk
    // with the wrong coordinates can be entered and still be reported as wrongly located.
    bool OnRecord(const Region::sRecord& a_Record) override
    {
        sChunkResult& Chunk = m_Slots[a_Record.m_Slot];
        // Numbers the records in the order the walk hands them over. PredictedEntries sorts by
        // this number, as slot order says nothing about the order in the file.
        Chunk.m_RecordIndex = m_Records++;
        // The converter's chunk step, back to back: a stream that does not inflate whole has
        // nothing to read and is left out.
        const sTaken Taken =
            m_Step.Take(a_Record.m_Stored.data(), a_Record.m_Stored.size(), m_Block.data());
        const sChunkContent& Content = Taken.m_Content;
        m_Step.Leave();

        Chunk.m_bHasX = Content.m_bHasX;
        Chunk.m_bHasZ = Content.m_bHasZ;
        Chunk.m_X = Content.m_X;
        Chunk.m_Z = Content.m_Z;
        Chunk.m_TileEntities = Content.m_TileEntities;
        Chunk.m_Entities = Content.m_Entities;
        Chunk.m_bHasBiomes = Content.m_bHasBiomes;
        Chunk.m_Verdict = Taken.Enters() ? eVerdict::Entered : eVerdict::LeftOut;
        Classify(Chunk, a_Record, Taken.m_Inflate, Content);
        // CheckOpened sets slot and offset for its own copies later, so they are filled in early
        // here just for the observer, which sees the chunk during the walk.
        if (m_Observer != nullptr)
        {
            Chunk.m_Slot = a_Record.m_Slot;
            Chunk.m_Offset = a_Record.m_Offset;
            // A stream that failed to inflate has no document to show, so the observer gets null
            // and length 0. Document and block live in buffers that the next record uses again,
            // hence the observer may use them only during the call.
            const cNBTData* Document = (Taken.m_Inflate == Z_OK) ? m_Step.Document() : nullptr;
            m_Observer->OnRecord(Chunk, a_Record,
                                 (Document != nullptr)
                                     ? reinterpret_cast<const unsigned char*>(Document->m_Buffer)
                                     : nullptr,
                                 (Document != nullptr) ? Document->m_BufferSize : 0,
                                 Taken.Enters() ? m_Block.data() : nullptr);
        }
        return true;
    }

  private:
    // A read that failed with an error ends the walk, with salvage too: what the walk says
    // after it is no news of the file, and the chunk whose read failed is not damaged.
    void ReadFailed(int a_Slot)
    {
        // Only the first read error counts; what follows it must not change the slot it was pinned
        // on.
        if (m_bReadFailed)
        {
            return;
        }
        m_bReadFailed = true;
        m_bFailsAlways = true;
        // Replaces a slot noted earlier, whereas m_FirstFailureSlot below keeps an earlier one:
        // without salvage the conversion would have stopped at that earlier failure and never met
        // the read error.
        m_AlwaysFailureSlot = a_Slot;
        if (a_Slot >= 0)
        {
            m_FirstFailureSlot = (m_FirstFailureSlot < 0) ? a_Slot : m_FirstFailureSlot;
            Set(a_Slot, eStatus::Unreadable, strerror(m_ReadErrno));
        }
    }

    // Records a chunk that never came to OnRecord as a whole record. Whatever the reason, it
    // cannot get an entry, so the verdict is LeftOut until CheckOpened finds that the file as a
    // whole fails.
    void Set(int a_Slot, eStatus a_Status, const std::string& a_Detail)
    {
        sChunkResult& Chunk = m_Slots[a_Slot];
        Chunk.m_Status = a_Status;
        Chunk.m_Detail = Detail(a_Detail);
        Chunk.m_Verdict = eVerdict::LeftOut;
    }

    // The first problem of a chunk read whole, in the order of eStatus.
    void Classify(sChunkResult& a_Chunk, const Region::sRecord& a_Record, int a_InflateResult,
                  const sChunkContent& a_Content) const
    {
        const Region::sLocation& Location = m_Walk.Location(a_Record.m_Slot);
        // The length does not count its own field of 4 bytes. With sectors of 4096 bytes, a length
        // of 4093 in one sector makes 4097 bytes and is too long, while 4092 just fits. The sum is
        // taken in 64 bits because a length near the 32-bit limit would wrap to a small number and
        // pass.
        uint64_t RecordBytes = uint64_t(a_Record.m_Length) + 4;
        uint64_t Given = uint64_t(Location.m_SectorCount) * Region::SECTOR_BYTES;
        std::string Text;
        eStatus Status = eStatus::Ok;
        if (RecordBytes > Given)
        {
            Status = eStatus::BadLength;
            Text = "length " + std::to_string(a_Record.m_Length) + " runs past the " +
                   std::to_string(Location.m_SectorCount) + " sectors the table gives it";
        }
        else if (a_Record.m_Type != Region::COMPRESSION_ZLIB)
        {
            Status = eStatus::CompressionType;
            Text = "type " + std::to_string(a_Record.m_Type) +
                   ((a_Record.m_Type == Region::COMPRESSION_GZIP) ? " (gzip)" : "");
        }
        else if (a_InflateResult != Z_OK)
        {
            Status = eStatus::StreamBroken;
            Text = StreamText(a_InflateResult);
        }
        else if (!m_Step.Document()->ParsedWhole())
        {
            Status = eStatus::DocumentNotWhole;
            Text = cNBTData::ParseEndText(m_Step.Document()->LastParseEnd());
            // What the parser printed says more than the bare reason the parse ended, so it is
            // added when there is any.
            if (!m_Step.Messages().empty())
            {
                Text += ": " + m_Step.Messages();
            }
        }
        else if (!a_Content.m_bHasRoot || !a_Content.m_bHasLevel)
        {
            Status = eStatus::NoLevel;
            Text = a_Content.m_bHasRoot ? "no \"Level\" compound" : "no root compound";
        }
        else if (!a_Content.m_bHasX || !a_Content.m_bHasZ)
        {
            Status = eStatus::NoPosition;
            Text = !a_Content.m_bHasX ? (!a_Content.m_bHasZ ? "no xPos, no zPos" : "no xPos")
                                      : "no zPos";
        }
        else if (ShortArray(a_Content, Text))
        {
            Status = eStatus::BlockArrays;
        }
        else if (WronglyLocated(a_Record.m_Slot, a_Content, Text))
        {
            Status = eStatus::WrongLocation;
        }
        a_Chunk.m_Status = Status;
        a_Chunk.m_Detail = Detail(Text);
    }

    // Why a stream did not inflate, with zlib's code.
    static std::string StreamText(int a_InflateResult)
    {
        // Gives, for example, "zlib -3 (data error)". Z_BUF_ERROR gets words of its own, as zlib's
        // "buffer error" would not tell the reader that the output limit was reached.
        std::string Text = "zlib " + std::to_string(a_InflateResult) + " (";
        if (a_InflateResult == Z_BUF_ERROR)
        {
            return Text + "inflates to more than " + std::to_string(cNBTData::SCRATCH_CAPACITY) +
                   " bytes)";
        }
        return Text + zError(a_InflateResult) + ")";
    }

    // The first block array missing or shorter than the block takes.
    static bool ShortArray(const sChunkContent& a_Content, std::string& a_Text)
    {
        // Stops at the first array that fails, so a_Text names one even when several are short. A
        // negative length stands for an array that is not there; one longer than m_Size passes.
        for (int Index = 0; Index < Pack::BLOCK_ARRAY_COUNT; ++Index)
        {
            const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[Index];
            int Length = a_Content.m_ArrayLengths[Index];
            if (Length < Array.m_Size)
            {
                a_Text = std::string(Array.m_Name) +
                         ((Length < 0) ? " missing"
                                       : " holds " + std::to_string(Length) + " of " +
                                             std::to_string(Array.m_Size) + " bytes");
                return true;
            }
        }
        return false;
    }

    bool WronglyLocated(int a_Slot, const sChunkContent& a_Content, std::string& a_Text) const
    {
        // Without region numbers from the file name there is nothing to compare with, so a renamed
        // file has no wrongly located chunks.
        if (!m_File.m_bNamed)
        {
            return false;
        }
        // The expected coordinates stay in 64 bits, as the region number from a name may be far
        // larger than a chunk's 32-bit coordinate; cutting it down could make two different places
        // look equal.
        int64_t X = Region::SlotChunkX(m_File.m_RegionX, a_Slot);
        int64_t Z = Region::SlotChunkZ(m_File.m_RegionZ, a_Slot);
        if ((X == a_Content.m_X) && (Z == a_Content.m_Z))
        {
            return false;
        }
        a_Text = "holds chunk " + std::to_string(a_Content.m_X) + ", " +
                 std::to_string(a_Content.m_Z) + "; the slot stands for " + std::to_string(X) +
                 ", " + std::to_string(Z);
        return true;
    }

    const Region::cWalk& m_Walk; // for the sector counts of the location table
    // Refers to the result CheckOpened is still building. Its name fields must be filled before
    // the walk starts, since WronglyLocated reads them during it.
    const sFileResult& m_File;
    cCheckObserver* m_Observer; // null when nobody asks
    cChunkStep m_Step{true};
    std::vector<unsigned char> m_Block;
    sChunkResult m_Slots[Region::CHUNK_SLOTS];
    int m_Records = 0;
    bool m_bFailsAlways = false;
    bool m_bFailsStrict = false;
    std::string m_TableFailure;
    int m_FirstFailureSlot = -1;
    int m_AlwaysFailureSlot = -1;
    int m_ReadErrno = 0;
    bool m_bReadFailed = false;
};

std::string BaseName(const std::string& a_Path)
{
    // Only '/' separates; a path without one is returned whole, and one that ends in it gives an
    // empty name.
    size_t Slash = a_Path.rfind('/');
    return (Slash == std::string::npos) ? a_Path : a_Path.substr(Slash + 1);
}

} // namespace

const char* StatusKey(eStatus a_Status)
{
    return NameOf(a_Status).m_Key;
}

const char* StatusWords(eStatus a_Status)
{
    return NameOf(a_Status).m_Words;
}

const char* VerdictKey(eVerdict a_Verdict)
{
    // The switch names each verdict, so the empty string after it is reached only by a value
    // outside the enum. The other key and word functions below work the same way.
    switch (a_Verdict)
    {
    case eVerdict::Entered:
        return "entered";
    case eVerdict::LeftOut:
        return "left-out";
    case eVerdict::InFailedFile:
        return "in-failed-file";
    case eVerdict::PassedOver:
        return "passed-over";
    }
    return "";
}

const char* VerdictWords(eVerdict a_Verdict)
{
    switch (a_Verdict)
    {
    case eVerdict::Entered:
        return "entered";
    case eVerdict::LeftOut:
        return "left out";
    case eVerdict::InFailedFile:
        return "in a failed file";
    case eVerdict::PassedOver:
        return "passed over";
    }
    return "";
}

int WorseStatus(int a_Status, int a_Other)
{
    // The larger number is not the worse one: 3 (chunks left out) and 1 (a file failed) give 1.
    // Without a failure, whichever part is not 0 wins, so 0 and 3 give 3 in either order.
    if ((a_Status == REGION2PAK_FAILED) || (a_Other == REGION2PAK_FAILED))
    {
        return REGION2PAK_FAILED;
    }
    return (a_Status == REGION2PAK_CONVERTED) ? a_Other : a_Status;
}

const char* FileVerdictKey(eFileVerdict a_Verdict)
{
    switch (a_Verdict)
    {
    case eFileVerdict::Converted:
        return "converted";
    case eFileVerdict::Fails:
        return "fails";
    case eFileVerdict::PassedOver:
        return "passed-over";
    case eFileVerdict::UpToDate:
        return "up-to-date";
    }
    return "";
}

const char* FileVerdictWords(eFileVerdict a_Verdict)
{
    switch (a_Verdict)
    {
    case eFileVerdict::Converted:
        return "converted";
    case eFileVerdict::Fails:
        return "fails";
    case eFileVerdict::PassedOver:
        return "passed over";
    case eFileVerdict::UpToDate:
        return "up to date";
    }
    return "";
}

const char* StateKey(eState a_State)
{
    switch (a_State)
    {
    case eState::Ok:
        return "ok";
    case eState::TooSmall:
        return "too-small";
    case eState::Unreadable:
        return "unreadable";
    }
    return "";
}

const char* StateWords(eState a_State)
{
    switch (a_State)
    {
    case eState::Ok:
        return "ok";
    case eState::TooSmall:
        return "too small for its tables";
    case eState::Unreadable:
        return "unreadable";
    }
    return "";
}

eFileVerdict sFileResult::Verdict() const
{
    // region2pak reads neither a file it passes over nor one it calls up to date.
    if (!m_PassedOverFor.empty())
    {
        return eFileVerdict::PassedOver;
    }
    if (m_bUpToDate)
    {
        return eFileVerdict::UpToDate;
    }
    // The state is asked as well as the flag because a file that could not be opened comes back
    // from OpenAndCheck with its state set but m_bFails still false.
    return (m_bFails || (m_State != eState::Ok)) ? eFileVerdict::Fails : eFileVerdict::Converted;
}

std::string sFileResult::FailReason() const
{
    if (Verdict() != eFileVerdict::Fails)
    {
        return "";
    }
    // The chunk whose read ended the conversion explains more than the state of the file, so it is
    // looked for first. A slot of -1 matches no chunk, and the state's own words are used instead.
    for (const sChunkResult& Chunk : m_Chunks)
    {
        if (Chunk.m_Slot == m_FailSlot)
        {
            return std::string(StatusWords(Chunk.m_Status)) +
                   (Chunk.m_Detail.empty() ? "" : ": " + Chunk.m_Detail);
        }
    }
    return std::string(StateWords(m_State)) + (m_Detail.empty() ? "" : ": " + m_Detail);
}

int sFileResult::Region2pakStatus() const
{
    switch (Verdict())
    {
    case eFileVerdict::Fails:
        return REGION2PAK_FAILED;
    case eFileVerdict::Converted:
        // Only left-out chunks raise the status. A chunk that is entered with a problem, such as a
        // wrong location, still gives REGION2PAK_CONVERTED.
        return (Chunks(eVerdict::LeftOut) > 0) ? REGION2PAK_LEFT_OUT : REGION2PAK_CONVERTED;
    case eFileVerdict::PassedOver:
    case eFileVerdict::UpToDate:
        break;
    }
    return REGION2PAK_CONVERTED;
}

long sFileResult::Chunks(eVerdict a_Verdict) const
{
    return static_cast<long>(std::count_if(m_Chunks.begin(), m_Chunks.end(),
                                           [a_Verdict](const sChunkResult& a_Chunk)
                                           { return a_Chunk.m_Verdict == a_Verdict; }));
}

bool sFileResult::HasProblem() const
{
    // Asked before the passing over, so a file that could not be read counts as a problem even
    // when another file writes the pack.
    if (m_State != eState::Ok)
    {
        return true;
    }
    if (!m_PassedOverFor.empty())
    {
        return false;
    }
    // Both tests are needed: a chunk may be entered with a status other than Ok, and in a failed
    // file a chunk with the status Ok is still lost.
    return std::any_of(m_Chunks.begin(), m_Chunks.end(),
                       [](const sChunkResult& a_Chunk) {
                           return (a_Chunk.m_Status != eStatus::Ok) ||
                                  (a_Chunk.m_Verdict != eVerdict::Entered);
                       });
}

sLeftInRegion sFileResult::LeftInRegion() const
{
    sLeftInRegion Left;
    for (const sChunkResult& Chunk : m_Chunks)
    {
        // A failed or passed-over file has no entered chunks left, so its tally stays as it was
        // constructed.
        if (Chunk.m_Verdict == eVerdict::Entered)
        {
            // Only the three fields the pack does not keep are carried over; the others stay at
            // their defaults.
            sChunkContent Content;
            Content.m_TileEntities = Chunk.m_TileEntities;
            Content.m_Entities = Chunk.m_Entities;
            Content.m_bHasBiomes = Chunk.m_bHasBiomes;
            Left.Add(Content);
        }
    }
    return Left;
}

// a_Writer must not be empty, because Verdict() knows a passed-over file by that name alone. The
// earlier verdicts are overwritten and cannot be restored, but each chunk keeps its status and
// detail.
void sFileResult::PassOver(const std::string& a_Writer)
{
    m_PassedOverFor = a_Writer;
    for (sChunkResult& Chunk : m_Chunks)
    {
        Chunk.m_Verdict = eVerdict::PassedOver;
    }
}

// The chunk's own coordinate wins even where it contradicts the slot, so a wrongly located chunk
// is reported under the place it claims. When the answer is false, a_X is left unchanged.
bool sFileResult::ReportX(const sChunkResult& a_Chunk, int64_t& a_X) const
{
    if (a_Chunk.m_bHasX || m_bNamed)
    {
        a_X = a_Chunk.m_bHasX ? a_Chunk.m_X : Region::SlotChunkX(m_RegionX, a_Chunk.m_Slot);
        return true;
    }
    return false;
}

bool sFileResult::ReportZ(const sChunkResult& a_Chunk, int64_t& a_Z) const
{
    if (a_Chunk.m_bHasZ || m_bNamed)
    {
        a_Z = a_Chunk.m_bHasZ ? a_Chunk.m_Z : Region::SlotChunkZ(m_RegionZ, a_Chunk.m_Slot);
        return true;
    }
    return false;
}

namespace
{

sFileResult NamedResult(const std::string& a_Path)
{
    sFileResult File;
    File.m_Path = a_Path;
    File.m_bNamed = Region::ParseName(BaseName(a_Path), File.m_RegionX, File.m_RegionZ);
    return File;
}

// Declared ahead because OpenAndCheck calls it and its definition stands further down; both
// unnamed namespaces are the same one within this source.
sFileResult CheckOpened(FILE* a_Stream, const std::string& a_Path, bool a_bSalvage,
                        cCheckObserver* a_Observer);

// A file that cannot be opened still gives a result with its path and region numbers, but no
// chunks. The observer hears nothing in that case, not even OnTables.
sFileResult OpenAndCheck(const std::string& a_Path, bool a_bSalvage, cCheckObserver* a_Observer)
{
    // Input stays in scope until CheckOpened has returned, as the walk reads from its stream all
    // that time.
    Support::cInputFile Input;
    FILE* Stream = Input.Open(a_Path) ? Input.Stream() : nullptr;
    if (Stream == nullptr)
    {
        sFileResult File = NamedResult(a_Path);
        File.m_State = eState::Unreadable;
        File.m_Detail = Input.Error();
        return File;
    }
    return CheckOpened(Stream, a_Path, a_bSalvage, a_Observer);
}

} // namespace

sFileResult CheckFile(const std::string& a_Path, bool a_bSalvage)
{
    return OpenAndCheck(a_Path, a_bSalvage, nullptr);
}

sFileResult CheckFile(const std::string& a_Path, bool a_bSalvage, cCheckObserver* a_Observer)
{
    return OpenAndCheck(a_Path, a_bSalvage, a_Observer);
}

// Never opens a_Path; the path goes into the result and supplies the region numbers, so any name
// in the right form will do.
sFileResult CheckStream(FILE* a_Stream, const std::string& a_Path, bool a_bSalvage,
                        cCheckObserver* a_Observer)
{
    return CheckOpened(a_Stream, a_Path, a_bSalvage, a_Observer);
}

namespace
{

sFileResult CheckOpened(FILE* a_Stream, const std::string& a_Path, bool a_bSalvage,
                        cCheckObserver* a_Observer)
{
    sFileResult File = NamedResult(a_Path);
    // The checker is large (a result per slot); keep it off the stack of a worker thread.
    Region::cWalk Walk(a_Stream, true);
    std::unique_ptr<cChecker> Checker(new cChecker(Walk, File, a_Observer));
    // An error number left over from earlier work must not be mistaken for a failed read in this
    // walk.
    errno = 0;
    Walk.Run(*Checker);
    if (a_Observer != nullptr)
    {
        // Called whatever the outcome, before the state is settled here; an observer has to wait
        // for the returned state to know whether the tables it saw are valid.
        a_Observer->OnTables(Walk);
    }
    // A read error comes before a table failure: if the bytes could not be read, nothing can be
    // said about the size of the file.
    if (Checker->ReadErrno() != 0)
    {
        File.m_State = eState::Unreadable;
        File.m_Detail = strerror(Checker->ReadErrno());
    }
    else if (!Checker->TableFailure().empty())
    {
        File.m_State = eState::TooSmall;
        File.m_Detail = Checker->TableFailure();
    }
    // The walk ran with salvage in both modes, and the mode asked for only matters here. A record
    // beyond the end of the file, for instance, fails the file without salvage but merely loses
    // its chunk with it.
    bool bFails = Checker->FailsAlways() || (!a_bSalvage && Checker->FailsStrict());
    File.m_bFails = bFails;
    if (bFails)
    {
        // Without salvage the first failure in file order ends the conversion.
        File.m_FailSlot =
            a_bSalvage ? Checker->AlwaysFailureSlot() : Checker->FirstFailureSlot();
    }
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        const Region::sLocation& Location = Walk.Location(Slot);
        // A location with sector 0 marks an unused slot, which gets no entry, so m_Chunks can be
        // shorter than the table and its index is not the slot number.
        if (Location.m_Sector == 0)
        {
            continue;
        }
        sChunkResult Chunk = Checker->Slot(Slot);
        Chunk.m_Slot = Slot;
        // The limit is tested before multiplying so that the product fits the 32-bit offset; a
        // sector past it is stored as 0, and the chunk's detail names the sector instead.
        Chunk.m_Offset = (Location.m_Sector <= Region::MAX_SECTOR)
                             ? Location.m_Sector * Region::SECTOR_BYTES
                             : 0;
        // The slot is in use, yet no callback reported it, so the walk must have ended before
        // reaching it. Left as Empty, it would look like a slot without a chunk.
        if (Chunk.m_Status == eStatus::Empty)
        {
            Chunk.m_Status = eStatus::NotReached;
            Chunk.m_Detail = (Checker->ReadErrno() != 0)
                                 ? "a read error ends the walk first"
                                 : "an offset inside the tables ends the walk first";
        }
        // Comes last so that it overrides whatever the walk decided, entered chunks included: no
        // pack is written, so none of them survives. The status is kept and still tells what is
        // wrong with the chunk itself.
        if (bFails)
        {
            Chunk.m_Verdict = eVerdict::InFailedFile;
        }
        File.m_Chunks.push_back(std::move(Chunk));
    }
    return File;
}

} // namespace

// Gives an empty list for a failed or passed-over file, whose chunks no longer have the verdict
// Entered. Two chunks with the same coordinates give two entries; nothing is merged.
std::vector<std::pair<int32_t, int32_t>> PredictedEntries(const sFileResult& a_Result)
{
    std::vector<const sChunkResult*> Entered;
    for (const sChunkResult& Chunk : a_Result.m_Chunks)
    {
        if (Chunk.m_Verdict == eVerdict::Entered)
        {
            Entered.push_back(&Chunk);
        }
    }
    // The chunks come in slot order, but the pack follows the file. If slot 0 was read as record 1
    // and slot 5 as record 0, slot 5 comes first. Each record has its own number, so there are no
    // ties to settle.
    std::sort(Entered.begin(), Entered.end(),
              [](const sChunkResult* a_A, const sChunkResult* a_B)
              { return a_A->m_RecordIndex < a_B->m_RecordIndex; });
    std::vector<std::pair<int32_t, int32_t>> Entries;
    for (const sChunkResult* Chunk : Entered)
    {
        Entries.emplace_back(Chunk->m_X, Chunk->m_Z);
    }
    return Entries;
}

} // namespace RegionCheck
