// What is wrong in a region file, chunk by chunk, and what the converter will do with each
// chunk. The check runs the converter's own walk and chunk step, never a copy of them, so its
// verdicts are the converter's by construction.
#pragma once

#include "chunk/cChunkStep.h"
#include "formats/RegionFormat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace RegionCheck
{

// One status per chunk slot. A chunk gets the first of these that applies, in this order
// (Empty and Ok aside): the order in which the converter meets the chunk's parts.
enum class eStatus
{
    Empty,            // no chunk stored in the slot
    Ok,               // none of the problems below
    OffsetInTables,   // the location entry points into the tables
    BeyondEnd,        // the record, or part of its header, lies beyond the end of the file
    SharedSectors,    // the record starts inside another chunk's record
    BadLength,        // length below 2, beyond the file, or past the sectors the table gives
    CompressionType,  // a compression type other than zlib
    StreamBroken,     // the stored bytes do not inflate whole
    DocumentNotWhole, // the NBT parse ended early
    NoLevel,          // no root compound, or no "Level" in it
    NoPosition,       // no "xPos" or no "zPos"
    BlockArrays,      // a block array missing or short
    WrongLocation,    // xPos/zPos are not the chunk the slot stands for
    Unreadable,       // a read of its bytes failed with an error: the disk's fault, no damage
    NotReached,       // the conversion ends before the walk gets to the chunk
};
constexpr int STATUS_COUNT = static_cast<int>(eStatus::NotReached) + 1;

// What the converter does with a chunk, in the words of its summary.
enum class eVerdict
{
    Entered,      // the chunk gets an entry in the pack
    LeftOut,      // the pack is written without it
    InFailedFile, // the file fails; the chunk is lost with its pack
    PassedOver,   // another file writes the pack; this one is not converted
};
constexpr int VERDICT_COUNT = static_cast<int>(eVerdict::PassedOver) + 1;

// What region2pak does with a whole file, in the words of its summary.
enum class eFileVerdict
{
    Converted,  // its pack is written, maybe with chunks left out
    Fails,      // the file fails: no new pack, the earlier one is kept
    PassedOver, // another file writes the pack
    UpToDate,   // with -u: its pack was made from this very file, so it is not converted
};
constexpr int FILE_VERDICT_COUNT = static_cast<int>(eFileVerdict::UpToDate) + 1;

// region2pak's exit statuses, as its help gives them.
constexpr int REGION2PAK_CONVERTED = 0; // every file converted, every chunk entered
constexpr int REGION2PAK_FAILED = 1;    // a file failed
constexpr int REGION2PAK_LEFT_OUT = 3;  // every file converted, some chunks left out

// The status of a run from the statuses of its parts: a failure outweighs chunks left out.
int WorseStatus(int a_Status, int a_Other);

enum class eState
{
    Ok,
    TooSmall,   // the file ends inside its tables
    Unreadable, // it cannot be opened or read
};
constexpr int STATE_COUNT = static_cast<int>(eState::Unreadable) + 1;

// Stable names for scripts, and words for people.
const char* StatusKey(eStatus a_Status);
const char* StatusWords(eStatus a_Status);
const char* VerdictKey(eVerdict a_Verdict);
const char* VerdictWords(eVerdict a_Verdict);
const char* FileVerdictKey(eFileVerdict a_Verdict);
const char* FileVerdictWords(eFileVerdict a_Verdict);
const char* StateKey(eState a_State);
const char* StateWords(eState a_State);

// Most bytes of detail kept per chunk; captured library messages are cut to fit.
constexpr size_t MAX_DETAIL = 240;

struct sChunkResult
{
    int m_Slot = 0;
    uint32_t m_Offset = 0; // byte offset the location entry gives (0 when beyond 2 GiB)
    eStatus m_Status = eStatus::Empty;
    std::string m_Detail; // what exactly, in words; at most MAX_DETAIL bytes
    eVerdict m_Verdict = eVerdict::LeftOut;
    // The chunk's own coordinates, as far as its document gives them; a pack entry takes 0
    // for a missing one.
    bool m_bHasX = false;
    bool m_bHasZ = false;
    int32_t m_X = 0;
    int32_t m_Z = 0;
    int m_RecordIndex = -1; // position among the records the walk read whole, file order
    // What the chunk holds that a pack entry does not keep.
    size_t m_TileEntities = 0;
    size_t m_Entities = 0;
    bool m_bHasBiomes = false;
};

struct sFileResult
{
    std::string m_Path;
    eState m_State = eState::Ok;
    std::string m_Detail; // why the state is not Ok
    // The region numbers the name gives, when it has the form r.X.Z.mcr.
    bool m_bNamed = false;
    int64_t m_RegionX = 0;
    int64_t m_RegionZ = 0;
    std::vector<sChunkResult> m_Chunks; // every used slot, in slot order
    // Whether the conversion of the file fails, and the slot whose read ends it (-1 for the
    // tables, or when it does not fail).
    bool m_bFails = false;
    int m_FailSlot = -1;
    // The file that writes this file's pack instead of it; "" when this file writes it.
    std::string m_PassedOverFor;
    // Set by the caller where region2pak -u would call the file up to date (the converter's
    // own question, asked of the file and its pack).
    bool m_bUpToDate = false;

    eFileVerdict Verdict() const;
    // Why the file fails, in words: the state of the file, or the status of the chunk at
    // m_FailSlot with its detail. "" unless the verdict is Fails.
    std::string FailReason() const;
    // The status a region2pak run over this file alone would exit with.
    int Region2pakStatus() const;
    // Chunks with each verdict.
    long Chunks(eVerdict a_Verdict) const;

    // Anything short of a readable file whose every chunk is ok and entered. A file passed
    // over is no problem: the file that writes its pack is checked in its place.
    bool HasProblem() const;
    // What the entered chunks hold that the pack does not keep.
    sLeftInRegion LeftInRegion() const;
    // Gives every chunk the verdict PassedOver, a_Writer being the file that writes the pack.
    void PassOver(const std::string& a_Writer);
    // The coordinates a report gives a chunk: its own where it has them, else those its slot
    // stands for when the name gives them; false for a coordinate known neither way.
    bool ReportX(const sChunkResult& a_Chunk, int64_t& a_X) const;
    bool ReportZ(const sChunkResult& a_Chunk, int64_t& a_Z) const;
};

// Sees the walk's tables, for a caller that needs them beside the verdicts.
class cCheckObserver
{
  public:
    virtual ~cCheckObserver() = default;
    // Once the walk has ended (valid only when the file's state is Ok).
    virtual void OnTables(const Region::cWalk& a_Walk) = 0;
    // Each record the walk read whole, in file order, once the chunk step has taken it: the
    // chunk (slot, offset, verdict, coordinates set; a later failure of the file may still
    // make its verdict InFailedFile), the record, its inflated document (a_Length bytes; null
    // when the stream did not inflate whole) and, for a chunk the walk enters, its block
    // (Pack::BLOCK_BYTES bytes; null otherwise). All valid during the call.
    virtual void OnRecord(const sChunkResult& /*a_Chunk*/, const Region::sRecord& /*a_Record*/,
                          const unsigned char* /*a_Document*/, size_t /*a_Length*/,
                          const unsigned char* /*a_Block*/)
    {
    }
};

// Checks one region file as the converter, with or without salvage, would convert it. Reads
// the file once, forward; nothing is printed.
sFileResult CheckFile(const std::string& a_Path, bool a_bSalvage);
// The same, telling a_Observer every record and the walk's tables.
sFileResult CheckFile(const std::string& a_Path, bool a_bSalvage, cCheckObserver* a_Observer);
// The same over a stream already open; a_Path names it (its name gives the region numbers).
sFileResult CheckStream(FILE* a_Stream, const std::string& a_Path, bool a_bSalvage,
                        cCheckObserver* a_Observer = nullptr);

// The pack entries the converter writes for the file (x, z as entered), in pack order.
std::vector<std::pair<int32_t, int32_t>> PredictedEntries(const sFileResult& a_Result);

} // namespace RegionCheck
