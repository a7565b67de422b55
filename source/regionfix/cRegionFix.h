// Mends a damaged region file: the chunks region2pak --salvage enters are kept, each record
// and timestamp byte for byte, in sectors laid out afresh; the rest are removed, moved to their
// own slot or taken from a backup. What a chunk is comes from the region check, whose verdicts
// are the converter's.
#pragma once

#include "regioncheck/cRegionCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace RegionFix
{

enum class eAction
{
    Removed,    // a chunk region2pak --salvage leaves out; its slot is empty now
    Moved,      // a chunk moved from a slot of this file to its own slot
    FromBackup, // a damaged or missing chunk taken from the backup, record and timestamp
    Relaid,     // a chunk whose table entry gave it too few sectors, in sectors of its own
};
constexpr int ACTION_COUNT = static_cast<int>(eAction::Relaid) + 1;

enum class eOutcome
{
    Sound,     // nothing to mend
    Fixed,     // a repaired file is (or, in a dry run, would be) written
    CannotFix, // problems only a repair that this tool does not make could mend; not written
    Failed,    // a file could not be read or written
};

// Stable names for scripts, and words for people.
const char* ActionKey(eAction a_Action);
const char* ActionWords(eAction a_Action);
const char* OutcomeKey(eOutcome a_Outcome);

// A chunk a report names: its slot and its coordinates as regioncheck gives them.
struct sChunkName
{
    int m_Slot = 0;
    bool m_bHasX = false;
    bool m_bHasZ = false;
    int64_t m_X = 0;
    int64_t m_Z = 0;
};

struct sAction
{
    eAction m_Action = eAction::Removed;
    sChunkName m_Chunk;  // the slot the chunk ends in (Removed: the slot emptied)
    int m_FromSlot = -1; // Moved: the slot it stood at
    // The input's problem at the slot, in regioncheck's words.
    RegionCheck::eStatus m_Status = RegionCheck::eStatus::Ok;
    std::string m_Detail;
};

// A problem the repair leaves in the file, and why.
struct sLeft
{
    sChunkName m_Chunk;
    RegionCheck::eStatus m_Status = RegionCheck::eStatus::Ok;
    std::string m_Detail;
    std::string m_Why;
};

struct sOptions
{
    bool m_bDryRun = false;
    bool m_bRelocate = false;
    std::string m_BackupDir; // "" for none
    std::string m_OutDir;    // where repaired files go; "" in place or in a dry run
    bool m_bInPlace = false;
};

struct sResult
{
    std::string m_Path;
    eOutcome m_Outcome = eOutcome::Sound;
    RegionCheck::eState m_State = RegionCheck::eState::Ok;
    std::string m_Why; // a file that cannot be fixed as a whole, or that failed: why
    std::vector<sAction> m_Actions;
    std::vector<sLeft> m_Left;
    std::string m_Backup;  // the backup file the chunks came from
    std::string m_Written; // the repaired file; "" when none was written
    std::string m_Kept;    // in place: the copy of the original's bytes

    size_t Count(eAction a_Action) const;
};

// A repair worked out: the report, and the repaired file's bytes when it changes the file.
struct sPlan
{
    sResult m_Result;
    std::string m_Bytes;
};

// Reads the file (and its backup) and works out the repair; writes nothing.
sPlan PlanRepair(const std::string& a_Path, const sOptions& a_Options);

// Plans the repair and, unless a dry run, writes it as the options say.
sResult RepairFile(const std::string& a_Path, const sOptions& a_Options);

// Where -o OUTDIR puts the repair of a_Path: OUTDIR/<its name>, or for a file of the nether's
// or the end's region folder OUTDIR/DIM-1/<its name> or OUTDIR/DIM1/<its name>, so that the
// dimensions of a save folder keep apart.
std::string OutputPathFor(const std::string& a_Path, const std::string& a_OutDir);

// The backup's region file that --from-backup DIR takes chunks of a_Path from: DIR/<its name>,
// or the file of that name in DIR's region folder of a_Path's dimension; "" when neither is.
std::string BackupFileFor(const std::string& a_Path, const std::string& a_BackupDir);

// The folder that keeps an original repaired in place: beside the one holding it, named
// "<folder>.damaged" (region/ gives region.damaged/).
std::string KeptFolderFor(const std::string& a_Path);

} // namespace RegionFix
