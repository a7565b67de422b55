#include "regionfix/cRegionFix.h"

#include "formats/RegionFormat.h"
#include "support/Endian.h"
#include "support/SaveFolder.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;
using RegionCheck::eStatus;
using RegionCheck::eVerdict;
using RegionCheck::sChunkResult;
using RegionCheck::sFileResult;

namespace RegionFix
{

namespace
{

// One record as stored: 4-byte length, type byte, stream.
using tRecord = std::vector<unsigned char>;

// The timestamps the check's walk read, and the records of the chunks a repair keeps, read
// again at their offsets only when a repair needs them: a sound file costs its check alone.
class cRecords : public RegionCheck::cCheckObserver
{
  public:
    // The records of the file at a_Path, or of a_Bytes (its bytes in memory) when given.
    explicit cRecords(const std::string& a_Path, const std::string* a_Bytes = nullptr)
        : m_Path(a_Path), m_Bytes(a_Bytes)
    {
    }

    void OnTables(const Region::cWalk& a_Walk) override
    {
        for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
        {
            m_Timestamps[Slot] = a_Walk.Timestamp(Slot);
        }
    }

    uint32_t Timestamp(int a_Slot) const { return m_Timestamps[a_Slot]; }

    // The record of a_Slot at a_Offset, read on the first call: its length field, then as
    // many bytes as that gives. False, with Error() saying why, when it cannot be read whole.
    bool Load(int a_Slot, uint32_t a_Offset)
    {
        tRecord& Record = m_Records[a_Slot];
        if (!Record.empty())
        {
            return true;
        }
        std::vector<unsigned char> Length;
        if (!Read(a_Offset, 4, Length) ||
            !Read(a_Offset, 4 + uint64_t(Endian::ReadBig32(Length.data())), Record) ||
            (Record.size() < Region::RECORD_HEADER_BYTES + 1))
        {
            Record.clear();
            m_Error = m_Error.empty() ? "the record at offset " + std::to_string(a_Offset) +
                                            " is no longer there; run again"
                                      : m_Error;
            return false;
        }
        return true;
    }
    tRecord& Record(int a_Slot) { return m_Records[a_Slot]; }
    const std::string& Error() const { return m_Error; }

  private:
    bool Read(uint64_t a_Offset, uint64_t a_Count, std::vector<unsigned char>& a_Dest)
    {
        if (m_Bytes != nullptr)
        {
            if ((a_Offset > m_Bytes->size()) || (a_Count > m_Bytes->size() - a_Offset))
            {
                return false;
            }
            a_Dest.assign(m_Bytes->begin() + a_Offset, m_Bytes->begin() + a_Offset + a_Count);
            return true;
        }
        if (!m_File && !m_File.Open(m_Path))
        {
            m_Error = "cannot read it again: " + m_File.Error();
            return false;
        }
        if ((a_Offset > m_File.Size()) || (a_Count > m_File.Size() - a_Offset))
        {
            return false;
        }
        errno = 0;
        if (!m_File.ReadAt(a_Offset, static_cast<size_t>(a_Count), a_Dest))
        {
            m_Error = (errno != 0) ? "cannot read it again: " + std::string(strerror(errno)) : "";
            return false;
        }
        return true;
    }

    std::string m_Path;
    const std::string* m_Bytes;
    Support::cInputFile m_File;
    tRecord m_Records[Region::CHUNK_SLOTS];
    uint32_t m_Timestamps[Region::CHUNK_SLOTS] = {};
    std::string m_Error;
};

// A chunk of the repaired file.
struct sKept
{
    int m_Slot;
    uint32_t m_Timestamp;
    tRecord* m_Record; // owned by a collector
};

std::string BaseName(const std::string& a_Path)
{
    return fs::path(a_Path).filename().string();
}

// A file that failed is as it was: the chunks its repair would have touched and the problems
// the repair would have left are not said, for nothing of them is on disk.
sResult Fail(sResult a_Result, const std::string& a_Why)
{
    a_Result.m_Outcome = eOutcome::Failed;
    a_Result.m_Why = a_Why;
    a_Result.m_Actions.clear();
    a_Result.m_Left.clear();
    return a_Result;
}

// Both tables, then each record from its own sector on, padded to whole sectors, in slot order.
std::string LayOut(const std::vector<sKept>& a_Kept)
{
    size_t Total = Region::HEADER_BYTES;
    for (const sKept& Kept : a_Kept)
    {
        Total += (Kept.m_Record->size() + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES *
                 Region::SECTOR_BYTES;
    }
    std::string Bytes;
    Bytes.reserve(Total);
    Bytes.resize(Region::HEADER_BYTES, '\0');
    uint32_t Sector = Region::HEADER_BYTES / Region::SECTOR_BYTES;
    for (const sKept& Kept : a_Kept)
    {
        const tRecord& Record = *Kept.m_Record;
        const uint32_t Sectors = static_cast<uint32_t>((Record.size() + Region::SECTOR_BYTES - 1) /
                                                       Region::SECTOR_BYTES);
        std::string Location;
        Endian::AppendBig(Location, Sector, 3);
        Endian::AppendBig(Location, std::min(Sectors, Region::MAX_RECORD_SECTORS), 1);
        Bytes.replace(4 * Kept.m_Slot, 4, Location);
        std::string Timestamp;
        Endian::AppendBig(Timestamp, Kept.m_Timestamp, 4);
        Bytes.replace(Region::TABLE_BYTES + 4 * Kept.m_Slot, 4, Timestamp);
        Bytes.append(reinterpret_cast<const char*>(Record.data()), Record.size());
        Bytes.resize(size_t(Sector + Sectors) * Region::SECTOR_BYTES, '\0');
        Sector += Sectors;
    }
    return Bytes;
}

sChunkName NameOf(const sFileResult& a_File, const sChunkResult& a_Chunk)
{
    sChunkName Name;
    Name.m_Slot = a_Chunk.m_Slot;
    Name.m_bHasX = a_File.ReportX(a_Chunk, Name.m_X);
    Name.m_bHasZ = a_File.ReportZ(a_Chunk, Name.m_Z);
    return Name;
}

// Chunk coordinates of a slot of the file, in words.
std::string ChunkText(int64_t a_X, int64_t a_Z)
{
    return std::to_string(a_X) + ", " + std::to_string(a_Z);
}

int64_t RegionOf(int64_t a_Chunk)
{
    return (a_Chunk >= 0) ? a_Chunk / Region::SLOTS_PER_ROW
                          : -((-a_Chunk + Region::SLOTS_PER_ROW - 1) / Region::SLOTS_PER_ROW);
}

// Where each entered chunk of a file ends: at its own slot when it moves there, else where
// it stands; a_Why[slot] says why a wrongly located chunk stays.
class cPlacement
{
  public:
    cPlacement(const sFileResult& a_File, const sChunkResult* const* a_Slots, bool a_bRelocate,
               cRecords& a_Records)
        : m_File(a_File), m_Slots(a_Slots)
    {
        std::fill(std::begin(m_Target), std::end(m_Target), -1);
        std::fill(std::begin(m_Source), std::end(m_Source), -1);
        std::fill(std::begin(m_SharedWith), std::end(m_SharedWith), -1);
        for (const sChunkResult& Chunk : a_File.m_Chunks)
        {
            if (Chunk.m_Verdict != eVerdict::Entered)
            {
                continue;
            }
            m_Source[Chunk.m_Slot] = Chunk.m_Slot;
            if (Chunk.m_Status == eStatus::WrongLocation)
            {
                Claim(Chunk, a_bRelocate, a_Records.Record(Chunk.m_Slot).size());
            }
        }
        Settle();
        for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
        {
            if (m_Target[Slot] >= 0)
            {
                m_Source[Slot] = (m_Source[Slot] == Slot) ? -1 : m_Source[Slot];
            }
        }
        for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
        {
            if (m_Target[Slot] >= 0)
            {
                m_Source[m_Target[Slot]] = Slot;
            }
        }
    }

    // The input slot whose chunk ends at a_Slot; -1 for none.
    int Source(int a_Slot) const { return m_Source[a_Slot]; }
    // The slot a chunk moves to; -1 when it stays.
    int Target(int a_Slot) const { return m_Target[a_Slot]; }
    const std::string& Why(int a_Slot) const { return m_Why[a_Slot]; }
    // The entry of a_Slot named sectors of the record that now stands there: nothing of its
    // own is lost with it.
    bool SharedWithSource(int a_Slot) const
    {
        return (m_Source[a_Slot] >= 0) && (m_SharedWith[a_Slot] == m_Source[a_Slot]);
    }

  private:
    void Claim(const sChunkResult& a_Chunk, bool a_bRelocate, size_t a_RecordBytes)
    {
        const int Slot = a_Chunk.m_Slot;
        const int64_t RegionX = RegionOf(a_Chunk.m_X);
        const int64_t RegionZ = RegionOf(a_Chunk.m_Z);
        if ((RegionX != m_File.m_RegionX) || (RegionZ != m_File.m_RegionZ))
        {
            m_Why[Slot] = "it belongs to r." + std::to_string(RegionX) + "." +
                          std::to_string(RegionZ) +
                          ".mcr; a chunk is moved only within its own file";
            return;
        }
        const int Own = static_cast<int>((a_Chunk.m_X - RegionX * Region::SLOTS_PER_ROW) +
                                         Region::SLOTS_PER_ROW *
                                             (a_Chunk.m_Z - RegionZ * Region::SLOTS_PER_ROW));
        const sChunkResult* There = m_Slots[Own];
        // An entry of its own slot that points into this very record: the table lost its way.
        const bool bShared = (There != nullptr) && (There->m_Status == eStatus::SharedSectors) &&
                             (There->m_Offset >= a_Chunk.m_Offset) &&
                             (There->m_Offset - a_Chunk.m_Offset < a_RecordBytes);
        if (bShared)
        {
            m_SharedWith[Own] = Slot;
        }
        if (!a_bRelocate && !bShared)
        {
            m_Why[Slot] = "its own slot is " + std::to_string(Own) + "; --relocate moves it there";
            return;
        }
        for (int Other = 0; Other < Region::CHUNK_SLOTS; ++Other)
        {
            if (m_Target[Other] == Own)
            {
                m_Why[Slot] = "the chunk at slot " + std::to_string(Other) +
                              " is moved to its own slot " + std::to_string(Own) + " first";
                return;
            }
        }
        m_Target[Slot] = Own;
    }

    // A move into a slot whose entered chunk stays is no move; repeated until none is left, so
    // that chains and swaps of wrongly located chunks all move.
    void Settle()
    {
        for (bool bChanged = true; bChanged;)
        {
            bChanged = false;
            for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
            {
                const int Own = m_Target[Slot];
                if ((Own < 0) || (m_Source[Own] < 0) || (m_Target[Own] >= 0))
                {
                    continue;
                }
                const sChunkResult& There = *m_Slots[Own];
                m_Why[Slot] = "its own slot " + std::to_string(Own) + " holds chunk " +
                              ChunkText(There.m_X, There.m_Z) + ", which region2pak enters";
                m_Target[Slot] = -1;
                bChanged = true;
            }
        }
    }

    const sFileResult& m_File;
    const sChunkResult* const* m_Slots;
    int m_Target[Region::CHUNK_SLOTS];
    int m_Source[Region::CHUNK_SLOTS];
    int m_SharedWith[Region::CHUNK_SLOTS];
    std::string m_Why[Region::CHUNK_SLOTS];
};

// Why a problem a repaired (or unchanged) file still has is left, by its status.
std::string WhyLeft(eStatus a_Status, const std::string& a_PlacementWhy)
{
    switch (a_Status)
    {
    case eStatus::WrongLocation:
        return a_PlacementWhy.empty() ? "it stays where region2pak enters it" : a_PlacementWhy;
    case eStatus::CompressionType:
        return "its record is kept byte for byte; region2pak reads the stream as zlib";
    case eStatus::BadLength:
        return "the record is longer than the 255 sectors a table entry can count";
    default:
        return "region2pak enters it as it is; mending it would mean rewriting the chunk's "
               "document";
    }
}

} // namespace

// The backup's region file of the same name: under DIR, or under DIR/region/; "" for none.
std::string BackupFileFor(const std::string& a_Path, const std::string& a_BackupDir)
{
    const std::string Name = BaseName(a_Path);
    // Of a backup save folder, the region/ of the file's own dimension: a nether file is never
    // mended from the overworld's file of the same name.
    const Support::sDimension& Dimension =
        Support::DimensionOfRegionFolder(fs::path(a_Path).parent_path().string());
    for (const fs::path& Candidate :
         {fs::path(a_BackupDir) / Name,
          fs::path(Support::DimensionRegionFolder(a_BackupDir, Dimension)) / Name})
    {
        struct stat Info;
        if (lstat(Candidate.c_str(), &Info) == 0)
        {
            return Candidate.string();
        }
    }
    return "";
}

namespace
{

// The check of a file's bytes in memory (an anonymous file holds them, for the walk reads a
// descriptor), a_Path giving its name; unreadable when they cannot be read.
sFileResult CheckBytes(const std::string& a_Bytes, const std::string& a_Path, bool a_bSalvage,
                       RegionCheck::cCheckObserver* a_Observer)
{
    sFileResult Unreadable;
    Unreadable.m_Path = a_Path;
    Unreadable.m_State = RegionCheck::eState::Unreadable;
    const int Descriptor = memfd_create("regionfix", MFD_CLOEXEC);
    std::unique_ptr<FILE, int (*)(FILE*)> Stream(
        (Descriptor >= 0) ? fdopen(Descriptor, "rb") : nullptr, fclose);
    if (!Stream)
    {
        Unreadable.m_Detail = strerror(errno);
        if (Descriptor >= 0)
        {
            close(Descriptor);
        }
        return Unreadable;
    }
    for (size_t Done = 0; Done < a_Bytes.size();)
    {
        const ssize_t Wrote = write(Descriptor, a_Bytes.data() + Done, a_Bytes.size() - Done);
        if (Wrote <= 0)
        {
            Unreadable.m_Detail = strerror((Wrote < 0) ? errno : EIO);
            return Unreadable;
        }
        Done += static_cast<size_t>(Wrote);
    }
    if (lseek(Descriptor, 0, SEEK_SET) != 0)
    {
        Unreadable.m_Detail = strerror(errno);
        return Unreadable;
    }
    return RegionCheck::CheckStream(Stream.get(), a_Path, a_bSalvage, a_Observer);
}

// Takes the chunks of the wanted slots that are sound in the backup; false when the backup
// file is there but cannot be read.
bool TakeFromBackup(const std::string& a_BackupPath, std::vector<bool>& a_Wanted,
                    std::unique_ptr<cRecords>& a_Backup, sResult& a_Result)
{
    a_Backup.reset(new cRecords(a_BackupPath));
    const sFileResult Backup = RegionCheck::CheckFile(a_BackupPath, true, a_Backup.get());
    if (Backup.m_State == RegionCheck::eState::Unreadable)
    {
        a_Result.m_Why = "cannot read the backup " + a_BackupPath + ": " + Backup.m_Detail;
        return false;
    }
    a_Result.m_Backup = a_BackupPath;
    std::vector<bool> Sound(Region::CHUNK_SLOTS, false);
    for (const sChunkResult& Chunk : Backup.m_Chunks)
    {
        if (!a_Wanted[Chunk.m_Slot] || (Chunk.m_Status != eStatus::Ok) ||
            (Chunk.m_Verdict != eVerdict::Entered))
        {
            continue;
        }
        if (!a_Backup->Load(Chunk.m_Slot, Chunk.m_Offset))
        {
            a_Result.m_Why = "cannot read the backup " + a_BackupPath + ": " + a_Backup->Error();
            return false;
        }
        Sound[Chunk.m_Slot] = true;
    }
    a_Wanted = Sound;
    return true;
}

} // namespace

const char* ActionKey(eAction a_Action)
{
    switch (a_Action)
    {
    case eAction::Removed:
        return "removed";
    case eAction::Moved:
        return "moved";
    case eAction::FromBackup:
        return "from-backup";
    case eAction::Relaid:
        return "relaid";
    }
    return "";
}

const char* ActionWords(eAction a_Action)
{
    switch (a_Action)
    {
    case eAction::Removed:
        return "removed";
    case eAction::Moved:
        return "moved";
    case eAction::FromBackup:
        return "taken from the backup";
    case eAction::Relaid:
        return "given sectors of its own";
    }
    return "";
}

const char* OutcomeKey(eOutcome a_Outcome)
{
    switch (a_Outcome)
    {
    case eOutcome::Sound:
        return "sound";
    case eOutcome::Fixed:
        return "fixed";
    case eOutcome::CannotFix:
        return "cannot-fix";
    case eOutcome::Failed:
        return "failed";
    }
    return "";
}

size_t sResult::Count(eAction a_Action) const
{
    return static_cast<size_t>(std::count_if(m_Actions.begin(), m_Actions.end(),
                                             [a_Action](const sAction& a_Done)
                                             { return a_Done.m_Action == a_Action; }));
}

namespace
{

// One round of planning over a file as the check found it, its records in a_Input. True when
// the repaired file needs a check of its own: a chunk whose first problem was its length may
// have others behind it. Otherwise what the repair leaves follows from the input's statuses,
// the first that applies to each chunk: a kept chunk keeps its own, a moved one or one from
// the backup has none.
bool PlanChecked(const sFileResult& File, cRecords& Input, const sOptions& a_Options, sPlan& Plan)
{
    sResult& Result = Plan.m_Result;
    if (!File.HasProblem())
    {
        Result.m_Outcome = eOutcome::Sound;
        return false;
    }
    const sChunkResult* Slots[Region::CHUNK_SLOTS] = {};
    for (const sChunkResult& Chunk : File.m_Chunks)
    {
        Slots[Chunk.m_Slot] = &Chunk;
        if ((Chunk.m_Verdict == eVerdict::Entered) && !Input.Load(Chunk.m_Slot, Chunk.m_Offset))
        {
            Result.m_Outcome = eOutcome::Failed;
            Result.m_Why = Input.Error();
            return false;
        }
    }
    std::unique_ptr<cPlacement> Placement(
        new cPlacement(File, Slots, a_Options.m_bRelocate, Input));

    // Slots whose entry names no chunk of their own that is entered: damaged or missing.
    std::vector<bool> Damaged(Region::CHUNK_SLOTS, false);
    for (const sChunkResult& Chunk : File.m_Chunks)
    {
        Damaged[Chunk.m_Slot] = (Placement->Source(Chunk.m_Slot) < 0);
    }
    std::unique_ptr<cRecords> Backup;
    const std::string BackupPath =
        a_Options.m_BackupDir.empty() ? "" : BackupFileFor(Result.m_Path, a_Options.m_BackupDir);
    if (!BackupPath.empty() && !TakeFromBackup(BackupPath, Damaged, Backup, Result))
    {
        Result.m_Outcome = eOutcome::Failed;
        return false;
    }
    auto TakenFromBackup = [&](int a_Slot) { return Backup && Damaged[a_Slot]; };

    std::vector<sKept> Kept;
    std::vector<sLeft> Left;
    bool bHidden = false;
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        const sChunkResult* Chunk = Slots[Slot];
        const int Source = Placement->Source(Slot);
        if (TakenFromBackup(Slot))
        {
            Result.m_Actions.push_back(
                {eAction::FromBackup, NameOf(File, *Chunk), -1, Chunk->m_Status, Chunk->m_Detail});
            Kept.push_back({Slot, Backup->Timestamp(Slot), &Backup->Record(Slot)});
        }
        else if (Source >= 0)
        {
            const sChunkResult& From = *Slots[Source];
            if (Source != Slot)
            {
                sChunkName Name = NameOf(File, From);
                Name.m_Slot = Slot;
                Result.m_Actions.push_back(
                    {eAction::Moved, Name, Source, From.m_Status, From.m_Detail});
            }
            else if (From.m_Status != eStatus::Ok)
            {
                bHidden = bHidden || (From.m_Status == eStatus::BadLength);
                if ((From.m_Status == eStatus::BadLength) &&
                    (Input.Record(Slot).size() <= Region::MAX_RECORD_BYTES))
                {
                    Result.m_Actions.push_back(
                        {eAction::Relaid, NameOf(File, From), -1, From.m_Status, From.m_Detail});
                }
                else
                {
                    Left.push_back({NameOf(File, From), From.m_Status, From.m_Detail,
                                    WhyLeft(From.m_Status, Placement->Why(Slot))});
                }
            }
            Kept.push_back({Slot, Input.Timestamp(Source), &Input.Record(Source)});
        }
        if ((Chunk != nullptr) && (Chunk->m_Verdict != eVerdict::Entered) &&
            !TakenFromBackup(Slot) && !Placement->SharedWithSource(Slot))
        {
            Result.m_Actions.push_back(
                {eAction::Removed, NameOf(File, *Chunk), -1, Chunk->m_Status, Chunk->m_Detail});
        }
    }
    Result.m_Left = std::move(Left);
    if (Result.m_Actions.empty())
    {
        // Nothing changes: the file stays as it is, with whatever it has.
        Result.m_Outcome = Result.m_Left.empty() ? eOutcome::Sound : eOutcome::CannotFix;
        return false;
    }
    Plan.m_Bytes = LayOut(Kept);
    Result.m_Outcome = eOutcome::Fixed;
    return bHidden;
}

} // namespace

sPlan PlanRepair(const std::string& a_Path, const sOptions& a_Options)
{
    sPlan Plan;
    sResult& Result = Plan.m_Result;
    Result.m_Path = a_Path;
    std::unique_ptr<cRecords> Input(new cRecords(a_Path));
    const sFileResult File = RegionCheck::CheckFile(a_Path, true, Input.get());
    Result.m_State = File.m_State;
    if (File.m_State == RegionCheck::eState::Unreadable)
    {
        Result.m_Outcome = eOutcome::Failed;
        Result.m_Why = "cannot read it: " + File.m_Detail;
        return Plan;
    }
    if ((File.m_State != RegionCheck::eState::Ok) || File.m_bFails)
    {
        // Nothing of such a file converts, so there is nothing to keep.
        Result.m_Outcome = eOutcome::CannotFix;
        Result.m_Why =
            (File.m_State != RegionCheck::eState::Ok)
                ? std::string(RegionCheck::StateWords(File.m_State)) + ": " + File.m_Detail
                : "the entry of slot " + std::to_string(File.m_FailSlot) +
                      " points into the tables, so region2pak fails the file "
                      "even with --salvage";
        return Plan;
    }
    // Where a problem may hide behind a bad length, the repaired bytes are checked and planned
    // again until nothing more changes; the last check says what is left.
    for (bool bCheck = PlanChecked(File, *Input, a_Options, Plan); bCheck;)
    {
        sPlan Again;
        Again.m_Result.m_Path = a_Path;
        std::unique_ptr<cRecords> Repaired(new cRecords(a_Path, &Plan.m_Bytes));
        const sFileResult Checked = CheckBytes(Plan.m_Bytes, a_Path, true, Repaired.get());
        const bool bWhole = (Checked.m_State == RegionCheck::eState::Ok) && !Checked.m_bFails &&
                            std::all_of(Checked.m_Chunks.begin(), Checked.m_Chunks.end(),
                                        [](const sChunkResult& a_Chunk)
                                        { return a_Chunk.m_Verdict == eVerdict::Entered; });
        bCheck = bWhole && PlanChecked(Checked, *Repaired, a_Options, Again);
        if (!bWhole || (Again.m_Result.m_Outcome == eOutcome::Failed))
        {
            // Never, unless this code errs: a repair must convert whole.
            Result = Fail(Result, "the repaired file would not convert whole; it is not written");
            Plan.m_Bytes.clear();
            return Plan;
        }
        Result.m_Left = std::move(Again.m_Result.m_Left);
        if (Again.m_Result.m_Outcome == eOutcome::Fixed)
        {
            Result.m_Actions.insert(Result.m_Actions.end(), Again.m_Result.m_Actions.begin(),
                                    Again.m_Result.m_Actions.end());
            Result.m_Backup = Result.m_Backup.empty() ? Again.m_Result.m_Backup : Result.m_Backup;
            Plan.m_Bytes = std::move(Again.m_Bytes);
        }
    }
    return Plan;
}

std::string OutputPathFor(const std::string& a_Path, const std::string& a_OutDir)
{
    const Support::sDimension& Dimension =
        Support::DimensionOfRegionFolder(fs::path(a_Path).parent_path().string());
    return (fs::path(Support::DimensionFolder(a_OutDir, Dimension)) / BaseName(a_Path)).string();
}

std::string KeptFolderFor(const std::string& a_Path)
{
    const fs::path Folder = fs::absolute(a_Path).lexically_normal().parent_path();
    return (Folder.parent_path() / (Folder.filename().string() + ".damaged")).string();
}

namespace
{

// What identifies a file's contents as they were checked.
struct sIdentity
{
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    off_t m_Size = 0;
    timespec m_Modified = {};

    bool operator==(const sIdentity& a_Other) const
    {
        return (m_Device == a_Other.m_Device) && (m_Inode == a_Other.m_Inode) &&
               (m_Size == a_Other.m_Size) && (m_Modified.tv_sec == a_Other.m_Modified.tv_sec) &&
               (m_Modified.tv_nsec == a_Other.m_Modified.tv_nsec);
    }
};

sIdentity IdentityOf(const struct stat& a_Info)
{
    return {a_Info.st_dev, a_Info.st_ino, a_Info.st_size, a_Info.st_mtim};
}

bool IdentityOf(const std::string& a_Path, sIdentity& a_Identity)
{
    struct stat Info;
    if (stat(a_Path.c_str(), &Info) != 0)
    {
        return false;
    }
    a_Identity = IdentityOf(Info);
    return true;
}

std::string SystemWords(int a_Errno)
{
    return strerror((a_Errno != 0) ? a_Errno : EIO);
}

// Why the name a_Path must not be replaced: a symbolic link is someone's pointer to a file
// elsewhere, and anything else but a regular file is no region file of ours. "" for a regular
// file or no file at all. Asked up front and again right before the rename.
std::string NotReplaceable(const std::string& a_Path)
{
    struct stat Info;
    if (lstat(a_Path.c_str(), &Info) != 0)
    {
        return "";
    }
    if (S_ISLNK(Info.st_mode))
    {
        return a_Path + " is a symbolic link; not replaced";
    }
    return S_ISREG(Info.st_mode) ? "" : a_Path + " is not a regular file; not replaced";
}

// Makes a_Folder where it is missing and syncs the folder holding it, so that its entry is on
// disk (also when another job of this run made it a moment ago); "" when it is there, otherwise
// why not. A symbolic link standing there is not followed.
std::string MakeDurableFolder(const std::string& a_Folder)
{
    if ((mkdir(a_Folder.c_str(), 0777) != 0) && (errno != EEXIST))
    {
        return "cannot make " + a_Folder + ": " + SystemWords(errno);
    }
    struct stat Info;
    if (lstat(a_Folder.c_str(), &Info) != 0)
    {
        return "cannot make " + a_Folder + ": " + SystemWords(errno);
    }
    if (!S_ISDIR(Info.st_mode))
    {
        return "cannot make " + a_Folder + ": it is there but is " +
               (S_ISLNK(Info.st_mode) ? "a symbolic link; not followed" : "not a folder");
    }
    const std::string Parent = fs::path(a_Folder).parent_path().string();
    int Descriptor = open(Parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int Synced = (Descriptor >= 0) ? fsync(Descriptor) : -1;
    int Error = errno;
    if (Descriptor >= 0)
    {
        close(Descriptor);
    }
    return (Synced == 0) ? "" : "cannot sync " + Parent + ": " + SystemWords(Error);
}

// A name in a_Folder that nothing holds yet: a_Name, else a_Name.1, a_Name.2, ...
std::string FreeName(const std::string& a_Folder, const std::string& a_Name)
{
    std::string Candidate = (fs::path(a_Folder) / a_Name).string();
    for (int Count = 1;; ++Count)
    {
        struct stat Info;
        if (lstat(Candidate.c_str(), &Info) != 0)
        {
            return Candidate;
        }
        Candidate = (fs::path(a_Folder) / (a_Name + "." + std::to_string(Count))).string();
    }
}

// The data extents of a_Source's first a_Size bytes: from a_From, where the next data starts
// and where the hole after it starts, both at most a_Size. Where the file system cannot tell,
// all is data. False (errno kept) when the file cannot be asked.
bool NextExtent(int a_Source, off_t a_From, off_t a_Size, off_t& a_Data, off_t& a_Hole)
{
    a_Data = lseek(a_Source, a_From, SEEK_DATA);
    if ((a_Data < 0) && (errno == ENXIO))
    {
        a_Data = a_Hole = a_Size; // a hole to the end
        return true;
    }
    if ((a_Data < 0) && (errno == EINVAL))
    {
        a_Data = a_From;
        a_Hole = a_Size;
        return true;
    }
    a_Hole = (a_Data < 0) ? -1 : lseek(a_Source, a_Data, SEEK_HOLE);
    if (a_Hole < 0)
    {
        return false;
    }
    a_Data = std::min(a_Data, a_Size);
    a_Hole = std::min(a_Hole, a_Size);
    return true;
}

// Copies a_Size bytes of a_Source into a_Kept, data as data and holes as holes: a sparse
// original costs no more disk kept than it did. "" when done, otherwise why not.
std::string CopyExtents(int a_Source, off_t a_Size, cWholeFileWriter& a_Kept,
                        const std::string& a_KeptPath)
{
    std::vector<unsigned char> Buffer(65536);
    for (off_t At = 0; At < a_Size;)
    {
        off_t Data = 0, Hole = 0;
        if (!NextExtent(a_Source, At, a_Size, Data, Hole))
        {
            return "cannot read it again: " + SystemWords(errno);
        }
        if ((Data > At) && !a_Kept.Skip(static_cast<uint64_t>(Data - At)))
        {
            return "cannot keep the original as " + a_KeptPath + ": " + SystemWords(errno);
        }
        for (At = Data; At < Hole;)
        {
            const size_t Want = static_cast<size_t>(std::min<off_t>(Hole - At, Buffer.size()));
            const ssize_t Got = pread(a_Source, Buffer.data(), Want, At);
            if ((Got < 0) && (errno == EINTR))
            {
                continue;
            }
            if (Got <= 0)
            {
                return (Got < 0) ? "cannot read it again: " + SystemWords(errno)
                                 : std::string("it changed while it was kept; run again");
            }
            if (!a_Kept.Write(Buffer.data(), static_cast<size_t>(Got)))
            {
                return "cannot keep the original as " + a_KeptPath + ": " + SystemWords(errno);
            }
            At += Got;
        }
        At = std::max(At, Hole);
    }
    return "";
}

// Copies the original's bytes into the kept folder, whole and synced; "" when done. The copy
// is of the file exactly as it was checked.
std::string KeepOriginal(const std::string& a_Path, const sIdentity& a_Checked, sResult& a_Result)
{
    const std::string Folder = KeptFolderFor(a_Path);
    std::string Error = MakeDurableFolder(Folder);
    if (!Error.empty())
    {
        return Error;
    }
    Support::cInputFile Original;
    if (!Original.Open(a_Path))
    {
        return "cannot read it again: " + Original.Error();
    }
    struct stat Info;
    if ((fstat(Original.Descriptor(), &Info) != 0) || !(IdentityOf(Info) == a_Checked))
    {
        return "it changed while it was checked; run again";
    }
    const std::string KeptPath = FreeName(Folder, BaseName(a_Path));
    cWholeFileWriter Kept(KeptPath);
    if (!Kept)
    {
        return "cannot keep the original in " + Folder + ": " + SystemWords(Kept.Errno());
    }
    Error = CopyExtents(Original.Descriptor(), Info.st_size, Kept, KeptPath);
    if (!Error.empty())
    {
        Kept.Discard();
        return Error;
    }
    if (!Kept.Commit())
    {
        return "cannot keep the original as " + KeptPath + ": " + SystemWords(Kept.Errno());
    }
    a_Result.m_Kept = KeptPath;
    return "";
}

// Where the repaired file goes; "" with a_Error set when it cannot go there.
std::string TargetFor(const std::string& a_Path, const sOptions& a_Options, std::string& a_Error)
{
    // "-" would be standard output to the writer.
    const std::string Target = a_Options.m_bInPlace ? ((a_Path == "-") ? "./-" : a_Path)
                                                    : OutputPathFor(a_Path, a_Options.m_OutDir);
    if (!a_Options.m_bInPlace && !a_Options.m_bDryRun)
    {
        std::error_code Ignored; // a folder that cannot be made fails the write, which names it
        fs::create_directory(fs::path(Target).parent_path(), Ignored);
    }
    a_Error = NotReplaceable(Target);
    if (!a_Error.empty())
    {
        return "";
    }
    struct stat Input, Output;
    if (!a_Options.m_bInPlace && (stat(a_Path.c_str(), &Input) == 0) &&
        (stat(Target.c_str(), &Output) == 0) && (Input.st_dev == Output.st_dev) &&
        (Input.st_ino == Output.st_ino))
    {
        a_Error = Target + " is the input itself; repair it with --in-place";
        return "";
    }
    return Target;
}

// The repaired file stands at its name, but the folder's sync after the rename failed: its
// changes are on disk as far as anyone can tell, so they are said, and the file fails.
sResult NotKnownOnDisk(sResult a_Result, const std::string& a_Target, int a_Errno)
{
    const std::string Folder = fs::path(a_Target).parent_path().string();
    a_Result.m_Outcome = eOutcome::Failed;
    a_Result.m_Written = a_Target;
    a_Result.m_Why = (Folder.empty() ? std::string(".") : Folder) +
                     "/ could not be synced after the rename: " + SystemWords(a_Errno) +
                     "; the repaired file is in place but not known to be on disk";
    return a_Result;
}

} // namespace

sResult RepairFile(const std::string& a_Path, const sOptions& a_Options)
{
    sIdentity Checked;
    const bool bIdentified = IdentityOf(a_Path, Checked);
    const int IdentifyErrno = errno;
    sPlan Plan = PlanRepair(a_Path, a_Options);
    sResult& Result = Plan.m_Result;
    const bool bWrites = a_Options.m_bInPlace || !a_Options.m_OutDir.empty();
    if ((Result.m_Outcome != eOutcome::Fixed) || !bWrites)
    {
        return Result;
    }
    // A dry run says what the run would refuse.
    std::string Error;
    const std::string Target = TargetFor(a_Path, a_Options, Error);
    if (Target.empty())
    {
        return Fail(Result, Error);
    }
    if (a_Options.m_bDryRun)
    {
        return Result;
    }
    if (!bIdentified)
    {
        return Fail(Result, "cannot read it: " + SystemWords(IdentifyErrno));
    }
    if (a_Options.m_bInPlace)
    {
        Error = KeepOriginal(a_Path, Checked, Result);
        if (!Error.empty())
        {
            return Fail(Result, Error);
        }
    }
    // The plain writer: a name that turns into a link is replaced by the rename, never
    // written through.
    cWholeFileWriter Repaired(Target);
    if (!Repaired || !Repaired.Write(Plan.m_Bytes.data(), Plan.m_Bytes.size()) ||
        !Repaired.Sync())
    {
        int WriteError = Repaired.Errno() ? Repaired.Errno() : errno;
        Repaired.Discard();
        return Fail(Result, "cannot write " + Target + ": " + SystemWords(WriteError));
    }
    // The last look, right before the rename.
    Error = NotReplaceable(Target);
    sIdentity Now;
    if (Error.empty() && (!IdentityOf(a_Path, Now) || !(Now == Checked)))
    {
        Error = "it changed while it was repaired; run again";
    }
    if (!Error.empty())
    {
        Repaired.Discard();
        return Fail(Result, Error);
    }
    if (!Repaired.Commit())
    {
        return Repaired.InPlace()
                   ? NotKnownOnDisk(Result, Target, Repaired.Errno())
                   : Fail(Result, "cannot write " + Target + ": " + SystemWords(Repaired.Errno()));
    }
    Result.m_Written = Target;
    return Result;
}

} // namespace RegionFix
