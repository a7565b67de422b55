#include "converter/cDeOrvash.h"

#include "converter/PackRecord.h"
#include "converter/cEarlierPack.h"
#include "converter/cOrderedPool.h"

#include "chunk/cChunkStep.h"

#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "formats/RestFormat.h"
#include "nbt/cNBTData.h"
#include "support/Endian.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace
{

// "ERROR <code> at slot S, offset O: <meaning>", the words a summary gives a failure.
std::string DescribeFailure(const Region::sFailure& a_Failure)
{
    std::string Text = std::string("ERROR ") + a_Failure.m_Code;
    // A negative slot marks a failure that belongs to no slot, and the text then goes straight
    // from the code to its meaning. Slot 5 with offset 12 adds " at slot 5, offset 12".
    if (a_Failure.m_Slot >= 0)
    {
        Text += " at slot " + std::to_string(a_Failure.m_Slot) + ", offset " +
                std::to_string(a_Failure.m_Offset);
    }
    return Text + ": " + Region::Code::Meaning(a_Failure.m_Code);
}

// "printf" into a string: the converter's words for a chunk, printed later in the chunk's turn.
std::string Words(const char* a_Format, ...) __attribute__((format(printf, 1, 2)));
std::string Words(const char* a_Format, ...)
{
    va_list Args;
    va_start(Args, a_Format);
    va_list Measure;
    va_copy(Measure, Args);
    const int Length = vsnprintf(nullptr, 0, a_Format, Measure);
    va_end(Measure);
    std::string Text((Length > 0) ? static_cast<size_t>(Length) : 0, '\0');
    if (Length > 0)
    {
        vsnprintf(&Text[0], Text.size() + 1, a_Format, Args);
    }
    va_end(Args);
    return Text;
}

// One chunk record on its way through the threads: what the walk read, and what became of it.
struct sChunkJob
{
    int m_Slot = 0;
    uint32_t m_Offset = 0;
    uint32_t m_Length = 0;
    uint8_t m_Type = 0;
    std::vector<unsigned char> m_Stored;

    // What the chunk prints (the library's messages and the converter's), in the order a
    // one-chunk-at-a-time run prints them.
    std::string m_Output;
    bool m_bEnters = false;
    sChunkContent m_Content;
    int m_Compress = Z_OK;
    std::vector<unsigned char> m_Stream;     // the block compressed now
    const unsigned char* m_Reused = nullptr; // or the earlier pack's stream of the same block
    size_t m_ReusedLength = 0;
    int m_KeepRest = Z_OK; // the side file's compression of the rest (--keep-rest)
};

// What each thread keeps from chunk to chunk.
struct sChunkThread
{
    // Captured, so that the library's messages are printed in the chunk's turn.
    cChunkStep m_Step{true};
    std::vector<unsigned char> m_Block = std::vector<unsigned char>(Pack::BLOCK_BYTES);
    std::vector<unsigned char> m_Scratch; // the earlier block, inflated for the compare
};

// One call of Converter: the walk's messages, the chunk step and the pack state. The walk reads
// records in this thread; inflating, reading and compressing each one runs on the pool's
// threads, and the results are taken in walk order: the pack, the side file and the messages
// are those of a run that takes one chunk at a time. Nothing is printed past a chunk that
// fails the file, as nothing would be. Up to 8 chunks per thread are in flight (16 at least):
// room for a thread the system holds back while the others go on past its chunk.
class cConversion : public Region::cWalkVisitor
{
  public:
    // a_Rest, when given, gets the rest of every chunk. a_Earlier, when given, offers the
    // streams of unchanged blocks. a_Threads: this one and a_Threads - 1 helpers; 1 does every
    // chunk in this thread, as it comes.
    cConversion(const std::string& a_RegionPath, Pack::sCompression a_Compression,
                sConversionReport& a_Report, Rest::cWriter* a_Rest, const cEarlierPack* a_Earlier,
                int a_Threads)
        : m_RegionPath(a_RegionPath), m_Report(a_Report), m_Pack(a_Compression), m_Rest(a_Rest),
          m_Earlier(a_Earlier), m_Threads(static_cast<size_t>(std::max(a_Threads, 1))),
          m_Pool(static_cast<int>(m_Threads.size()) - 1,
                 std::max<size_t>(16, 8 * m_Threads.size()),
                 [this](sChunkJob& a_Job, int a_Thread) { Work(a_Job, m_Threads[a_Thread]); })
    {
    }

    // Converter reads the pack through this after the walk, so the conversion object has to stay
    // alive until the pack is written and its chunks are counted.
    const Pack::cWriter& Pack() const { return m_Pack; }

    // A chunk whose record the walk could not read, to be kept Unread with what the file holds.
    struct sUnread
    {
        int m_Slot;
        std::string m_Code;
        std::string m_Reason;
    };
    const std::vector<sUnread>& Unread() const { return m_Unread; }

    // Takes every chunk still in flight; false when one of them (or one before) failed the
    // file.
    bool CatchUp()
    {
        while (std::unique_ptr<sChunkJob> Job = m_Pool.TakeOldest(true))
        {
            Collect(*Job);
        }
        return !m_bFailed;
    }

    void OnFailure(const Region::sFailure& a_Failure) override
    {
        if (!CatchUp())
        {
            return;
        }
        if (a_Failure.m_Errno != 0)
        {
            // The file could not be read, which says nothing of the bytes in it.
            const std::string Reason = strerror(a_Failure.m_Errno);
            std::cout << "ERROR " << ConverterCode::REGION_READ << " READING FROM FILE "
                      << m_RegionPath << ": " << Reason;
            m_Report.m_Failure = "cannot read " + m_RegionPath + ": " + Reason;
            return;
        }
        if (Region::Code::IsCode(a_Failure.m_Code, Region::Code::OFFSET_IN_TABLES))
        {
            std::cout << "ERROR " << a_Failure.m_Code << " IN COLLECTED CHUNK OFFSETS "
                      << a_Failure.m_Offset;
        }
        else
        {
            std::cout << "ERROR " << a_Failure.m_Code << " READING FROM FILE " << m_RegionPath;
        }
        if (a_Failure.m_bSkipped)
        {
            std::cout << "\n";
            m_Report.m_LeftOut++;
            NoteUnread(a_Failure.m_Slot, a_Failure.m_Code);
        }
        else
        {
            m_Report.m_Failure = DescribeFailure(a_Failure);
        }
    }

    void OnSectorOutOfRange(int a_Slot, uint32_t a_Sector) override
    {
        if (!CatchUp())
        {
            return;
        }
        printf("ERROR %s SECTOR %u OUT OF RANGE, CHUNK SKIPPED IN FILE %s\n",
               Region::Code::SECTOR_OUT_OF_RANGE, a_Sector, m_RegionPath.c_str());
        m_Report.m_LeftOut++;
        NoteUnread(a_Slot, Region::Code::SECTOR_OUT_OF_RANGE);
    }

    void OnOverlap(int a_Slot, uint32_t a_Offset) override
    {
        if (!CatchUp())
        {
            return;
        }
        printf("ERROR %s CHUNK AT OFFSET %u OVERLAPS THE CHUNK BEFORE IT, SKIPPED IN FILE %s\n",
               Region::Code::OVERLAP, a_Offset, m_RegionPath.c_str());
        m_Report.m_LeftOut++;
        NoteUnread(a_Slot, Region::Code::OVERLAP);
    }

    bool OnRecord(const Region::sRecord& a_Record) override
    {
        if (m_bFailed)
        {
            return false;
        }
        std::unique_ptr<sChunkJob> Job(new sChunkJob);
        Job->m_Slot = a_Record.m_Slot;
        Job->m_Offset = a_Record.m_Offset;
        Job->m_Length = a_Record.m_Length;
        Job->m_Type = a_Record.m_Type;
        Job->m_Stored = a_Record.m_Stored;
        bool bFull = m_Pool.Give(std::move(Job), m_Done);
        for (const std::unique_ptr<sChunkJob>& Done : m_Done)
        {
            Collect(*Done);
        }
        m_Done.clear();
        while (bFull)
        {
            Collect(*m_Pool.TakeOldest(true));
            bFull = m_Pool.Full();
        }
        return !m_bFailed;
    }

  private:
    // On a pool thread: everything one chunk needs that depends on no other chunk.
    void Work(sChunkJob& a_Job, sChunkThread& a_Thread) const
    {
        cChunkStep& Step = a_Thread.m_Step;
        unsigned char* Block = a_Thread.m_Block.data();
        // The type is not interpreted: every chunk is inflated as a zlib stream. The arrays
        // stay in the document until a block is wanted: an unchanged one is compared there.
        const sTaken Taken = Step.Take(a_Job.m_Stored.data(), a_Job.m_Stored.size(), nullptr);
        a_Job.m_Output = Step.Messages();
        if (!Taken.Enters())
        {
            a_Job.m_Output += LeftOutWords(Taken, a_Job.m_Offset);
            KeepStored(Taken, a_Job);
            LeaveChunk(Step, a_Job);
            return;
        }
        a_Job.m_bEnters = true;
        a_Job.m_Content = Taken.m_Content;
        if (m_Earlier != nullptr)
        {
            a_Job.m_Reused =
                m_Earlier->Find(Taken.m_Content.m_X, Taken.m_Content.m_Z, Step.Arrays(),
                                a_Job.m_ReusedLength, a_Thread.m_Scratch);
        }
        if ((a_Job.m_Reused == nullptr) || (m_Rest != nullptr))
        {
            Step.LayOut(Block);
        }
        if (a_Job.m_Reused == nullptr)
        {
            a_Job.m_Compress = m_Pack.Compress(Block, a_Job.m_Stream);
            if (a_Job.m_Compress != Z_OK)
            {
                // A pack short of a chunk the walk would enter is no pack: the file fails.
                a_Job.m_Output += Words("Error compressing data (%i)", a_Job.m_Compress);
                return;
            }
        }
        LeaveChunk(Step, a_Job);
        if (m_Rest != nullptr)
        {
            // Its place in the pack is known once the chunks before it are taken.
            const cNBTData& Document = *Step.Document();
            a_Job.m_KeepRest =
                m_Rest->AddEntered(a_Job.m_Slot, a_Job.m_Type, 0,
                                   reinterpret_cast<const unsigned char*>(Document.m_Buffer),
                                   Document.m_BufferSize, Block);
        }
    }

    // Leave, with what the library says on the way out.
    static void LeaveChunk(cChunkStep& a_Step, sChunkJob& a_Job)
    {
        const size_t Said = a_Step.Messages().size();
        a_Step.Leave();
        a_Job.m_Output += a_Step.Messages().substr(Said);
    }

    // In walk order, in this thread: prints the chunk's words and enters it.
    void Collect(const sChunkJob& a_Job)
    {
        if (m_bFailed)
        {
            return;
        }
        fwrite(a_Job.m_Output.data(), 1, a_Job.m_Output.size(), stdout);
        if (!a_Job.m_bEnters)
        {
            m_Report.m_LeftOut++;
            return;
        }
        if (a_Job.m_Compress != Z_OK)
        {
            m_Report.m_Failure = "the chunk at slot " + std::to_string(a_Job.m_Slot) +
                                 ", offset " + std::to_string(a_Job.m_Offset) +
                                 " could not be compressed (zlib " +
                                 std::to_string(a_Job.m_Compress) + ")";
            m_bFailed = true;
            return;
        }
        const uint32_t Entry = m_Pack.Count();
        if (a_Job.m_Reused != nullptr)
        {
            m_Pack.AddCompressed(a_Job.m_Content.m_X, a_Job.m_Content.m_Z, a_Job.m_Reused,
                                 a_Job.m_ReusedLength);
            m_Report.m_Reused++;
        }
        else
        {
            m_Pack.AddCompressed(a_Job.m_Content.m_X, a_Job.m_Content.m_Z, a_Job.m_Stream.data(),
                                 a_Job.m_Stream.size());
            m_Report.m_Compressed++;
        }
        m_Report.m_LeftInRegion.Add(a_Job.m_Content);
        if (m_Rest == nullptr)
        {
            return;
        }
        if (a_Job.m_KeepRest != Z_OK)
        {
            // A side file short of a chunk keeps less than the region holds: the file fails.
            m_Report.m_Failure = "the rest of the chunk at slot " + std::to_string(a_Job.m_Slot) +
                                 " could not be compressed (zlib " +
                                 std::to_string(a_Job.m_KeepRest) + ")";
            m_bFailed = true;
            return;
        }
        m_Rest->SetEntry(a_Job.m_Slot, Entry);
    }

    void NoteUnread(int a_Slot, const char* a_Code)
    {
        if (m_Rest != nullptr)
        {
            m_Unread.push_back({a_Slot, a_Code, Region::Code::Meaning(a_Code)});
        }
    }

    // A left-out chunk's record as the region file holds it: length field, type, stored bytes.
    void KeepStored(const sTaken& a_Taken, const sChunkJob& a_Job) const
    {
        if (m_Rest == nullptr)
        {
            return;
        }
        std::string Record;
        Endian::AppendBig(Record, a_Job.m_Length, 4);
        Record.push_back(static_cast<char>(a_Job.m_Type));
        Record.append(reinterpret_cast<const char*>(a_Job.m_Stored.data()), a_Job.m_Stored.size());
        const bool bInflated = (a_Taken.m_Inflate == Z_OK);
        const std::string Reason = bInflated ? "the chunk lacks full block arrays"
                                             : "the chunk's bytes do not inflate (zlib " +
                                                   std::to_string(a_Taken.m_Inflate) + ")";
        m_Rest->AddStored(a_Job.m_Slot,
                          bInflated ? ConverterCode::LACKS_BLOCK_ARRAYS : ConverterCode::INFLATE,
                          Reason, reinterpret_cast<const unsigned char*>(Record.data()),
                          Record.size());
    }

    static std::string InflateFailureWords(int a_Result)
    {
        std::string Text = Words("ERROR: Decompressing chunk data! %i", a_Result);
        switch (a_Result)
        {
        case Z_MEM_ERROR:
            Text += "Not enough memory";
            break;
        case Z_DATA_ERROR:
            Text += "Input data corrupted or incomplete";
            break;
        case Z_BUF_ERROR:
            Text += "Not enough room in output buffer";
            break;
        default:
            break;
        }
        return Text + "\n";
    }

    // Never enter what a broken stream gave before it broke, nor a block of short arrays.
    std::string LeftOutWords(const sTaken& a_Taken, uint32_t a_Offset) const
    {
        if (a_Taken.m_Inflate != Z_OK)
        {
            return InflateFailureWords(a_Taken.m_Inflate);
        }
        return Words("ERROR %s CHUNK AT OFFSET %u LACKS FULL BLOCK ARRAYS, SKIPPED IN FILE %s\n",
                     ConverterCode::LACKS_BLOCK_ARRAYS, a_Offset, m_RegionPath.c_str());
    }

    const std::string& m_RegionPath;
    sConversionReport& m_Report;
    Pack::cWriter m_Pack;
    Rest::cWriter* m_Rest;
    const cEarlierPack* m_Earlier;
    std::vector<sUnread> m_Unread;
    bool m_bFailed = false; // a chunk failed the file: nothing more is taken or printed
    std::vector<sChunkThread> m_Threads;
    std::vector<std::unique_ptr<sChunkJob>> m_Done; // taken from the pool, to be collected
    // Last, so that its threads end before anything they use.
    cOrderedPool<sChunkJob> m_Pool;
};

// The side file's bytes, once the walk is complete: every slot's tables, the unread chunks
// with what the file holds of them (their sectors, up to its end), and the pack it goes with.
std::string RestOf(Rest::cWriter& a_Rest, const Region::cWalk& a_Walk,
                   const cConversion& a_Conversion, Support::cInputFile& a_Region)
{
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        a_Rest.SetTables(Slot, a_Walk.Timestamp(Slot), a_Walk.Location(Slot));
    }
    for (const cConversion::sUnread& Unread : a_Conversion.Unread())
    {
        std::vector<unsigned char> Bytes;
        Rest::HeldSectors(a_Region, a_Walk.Location(Unread.m_Slot), Bytes);
        a_Rest.AddUnread(Unread.m_Slot, Unread.m_Code, Unread.m_Reason, Bytes.data(),
                         Bytes.size());
    }
    a_Rest.SetPack(a_Conversion.Pack().Bytes(), a_Conversion.Pack().Crc32());
    return a_Rest.Bytes();
}

// Chunk records the location table names, for a failed conversion's count of lost chunks;
// a_LocationOf(slot) gives each slot's entry.
template <typename tLocationOf> int UsedSlots(tLocationOf a_LocationOf)
{
    int Used = 0;
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        // Sector 0 marks a slot without a chunk, so a table with three nonzero sectors gives 3.
        Used += (a_LocationOf(Slot).m_Sector != 0) ? 1 : 0;
    }
    return Used;
}

// For a cWalk argument this overload is preferred to the template, which would try to call the
// walk itself as a function.
int UsedSlots(const Region::cWalk& a_Walk)
{
    return UsedSlots([&a_Walk](int a_Slot) { return a_Walk.Location(a_Slot); });
}

} // namespace

sPackIdentity sPackIdentity::Of(const std::string& a_Path)
{
    sPackIdentity Identity;
    struct stat Info;
    // lstat describes a symlink itself, not its target. Any error, not just a missing name, leaves
    // m_bExists false.
    if (lstat(a_Path.c_str(), &Info) == 0)
    {
        Identity.m_bExists = true;
        // The mask drops the permission bits so that the type compares directly: octal 100644
        // becomes 100000, which is S_IFREG.
        Identity.m_Type = Info.st_mode & S_IFMT;
        Identity.m_Device = Info.st_dev;
        Identity.m_Inode = Info.st_ino;
        Identity.m_Size = Info.st_size;
    }
    return Identity;
}

bool sPackIdentity::IsSameRegularFile(const sPackIdentity& a_Other) const
{
    // Device and inode together name the file, and the size shows an earlier file that has grown
    // or shrunk in place. A rewrite in place at the same length still counts as the same file.
    return m_bExists && a_Other.m_bExists && (m_Type == S_IFREG) && (a_Other.m_Type == S_IFREG) &&
           (m_Device == a_Other.m_Device) && (m_Inode == a_Other.m_Inode) &&
           (m_Size == a_Other.m_Size);
}

std::string PackLeftWords(ePackLeft a_Left, const std::string& a_PackName,
                          const std::string& a_Folder)
{
    const std::string Path = a_Folder + "world/" + a_PackName;
    switch (a_Left)
    {
    case ePackLeft::KeptEarlier:
        return "kept the earlier " + a_PackName;
    case ePackLeft::NewNotSynced:
        return "the new " + a_PackName + " is in place but not known to be on disk";
    case ePackLeft::Folder:
        return Path + " is a folder, left as it was";
    case ePackLeft::Symlink:
        return Path + " is a symlink, left as it was";
    case ePackLeft::DanglingSymlink:
        return Path + " is a dangling symlink, left as it was";
    case ePackLeft::NotAFile:
        return Path + " is not a regular file, left as it was";
    case ePackLeft::PackOfNoChunks:
        return Path + " is left as a pack of no chunks";
    case ePackLeft::Nothing:
    case ePackLeft::EmptyPack:
        break;
    }
    return "";
}

bool cDeOrvash::LeaveFailedPack(const std::string& a_PackName, const sPackIdentity& a_Before,
                                sConversionReport& a_Report, const std::string& a_Folder)
{
    const std::string Path = a_Folder + "world/" + a_PackName;
    const sPackIdentity Now = sPackIdentity::Of(Path);
    struct stat Target;
    switch (Now.m_bExists ? Now.m_Type : 0)
    {
    case 0:
    {
        // An empty file, which no reader takes for a pack: the chunks the region file holds
        // are in no pack. A region file that holds none has its pack all the same.
        cWholeFileWriter Empty(Path);
        const bool bNoChunks = a_Report.m_bShortRegion;
        const bool bLeft = (!bNoChunks || Pack::cWriter().Write(Empty)) && Empty.Commit();
        a_Report.m_PackLeft = !bLeft      ? ePackLeft::Nothing
                              : bNoChunks ? ePackLeft::PackOfNoChunks
                                          : ePackLeft::EmptyPack;
        return bLeft;
    }
    case S_IFREG:
        // Anything but the earlier file is a pack this run put there (a commit whose folder
        // sync failed, a worker killed after its rename), or one put there meanwhile.
        a_Report.m_PackLeft =
            Now.IsSameRegularFile(a_Before) ? ePackLeft::KeptEarlier : ePackLeft::NewNotSynced;
        return true;
    case S_IFDIR:
        a_Report.m_PackLeft = ePackLeft::Folder;
        return true;
    case S_IFLNK:
        a_Report.m_PackLeft = (stat(Path.c_str(), &Target) == 0) ? ePackLeft::Symlink
                                                                 : ePackLeft::DanglingSymlink;
        return true;
    default:
        a_Report.m_PackLeft = ePackLeft::NotAFile;
        return true;
    }
}

int cDeOrvash::ChunksNamedIn(const std::string& a_RegionName, const std::string& a_Folder)
{
    Support::cInputFile File;
    std::vector<unsigned char> Table;
    if (!File.Open(a_Folder + "region/" + a_RegionName) ||
        !File.ReadAt(0, Region::TABLE_BYTES, Table))
    {
        return 0;
    }
    return UsedSlots([&Table](int a_Slot) { return Region::LocationIn(Table.data(), a_Slot); });
}

int cDeOrvash::Converter(std::string a_RegionName, std::string a_PackName)
{
    m_Report = sConversionReport();
    // Paths are unbounded: any name the directory can hold converts.
    const std::string RegionPath = m_Folder + "region/" + a_RegionName;
    const std::string PackPath = m_Folder + "world/" + a_PackName;

    const sPackIdentity Before = sPackIdentity::Of(PackPath);
    cWholeFileWriter PackFile(PackPath);
    if (!PackFile)
    {
        printf("uhoh!\n");
        fflush(stdout);
        m_Report.m_Failure =
            "cannot create a pack in " + m_Folder + "world/: " + strerror(PackFile.Errno());
        return 0;
    }
    printf("Now Converting %s to %s\n", (m_Folder.empty() ? a_RegionName : RegionPath).c_str(),
           (m_Folder.empty() ? a_PackName : PackPath).c_str());

    Support::cInputFile RegionFile;
    if (!RegionFile.Open(RegionPath))
    {
        m_Report.m_Failure = "cannot open " + RegionPath + ": " + RegionFile.Error();
        return Fail(PackFile, a_PackName, Before);
    }
    // The file as opened: a later change or replacement does not match the pack's record.
    struct stat RegionAsOpened = {};
    const bool bKnown = (fstat(RegionFile.Descriptor(), &RegionAsOpened) == 0);
    Region::cWalk Walk(RegionFile.Descriptor(), m_bSalvage);
    int64_t RegionX = 0;
    int64_t RegionZ = 0;
    Region::ParseName(a_RegionName, RegionX, RegionZ);
    Rest::cWriter Rest(RegionX, RegionZ);
    cEarlierPack Earlier;
    const bool bReuse =
        m_bReuse && Earlier.Load(PackPath, Before, Pack::cWriter(m_Compression).Coding());
    cConversion Conversion(RegionPath, m_Compression, m_Report, m_bKeepRest ? &Rest : nullptr,
                           bReuse ? &Earlier : nullptr, m_Threads);
    const Region::eWalkEnd End = Walk.Run(Conversion);
    if (!Conversion.CatchUp() || (End != Region::eWalkEnd::Complete))
    {
        // A failed read, a damaged table or a chunk that could not be compressed: every chunk
        // of the file is lost with it.
        m_Report.m_LeftOut = UsedSlots(Walk);
        const std::string Short = (bKnown && S_ISREG(RegionAsOpened.st_mode))
                                      ? Region::ShortFileWords(RegionAsOpened.st_size)
                                      : "";
        if (!Short.empty() && (Walk.Reader().Errno() == 0))
        {
            m_Report.m_bShortRegion = true;
            m_Report.m_Failure = Short + ", so it holds no chunk: " + m_Report.m_Failure;
        }
        return Fail(PackFile, a_PackName, Before);
    }
    const std::string RestBytes =
        m_bKeepRest ? RestOf(Rest, Walk, Conversion, RegionFile) : std::string();
    if (bKnown)
    {
        KeepRecord(PackFile, a_RegionName, RegionAsOpened, Conversion.Pack(), RestBytes);
    }
    const std::string RestPath = m_Folder + "world/" + Rest::NameForPack(a_PackName);
    if (!WritePair(PackFile, Conversion.Pack(), PackPath, m_bKeepRest ? &RestBytes : nullptr,
                   RestPath))
    {
        m_Report.m_LeftOut = UsedSlots(Walk);
        return Fail(PackFile, a_PackName, Before);
    }
    m_Report.m_Entered = Conversion.Pack().Count();
    return 1;
}

bool cDeOrvash::WritePair(cWholeFileWriter& a_PackFile, const Pack::cWriter& a_Pack,
                          const std::string& a_PackPath, const std::string* a_Rest,
                          const std::string& a_RestPath)
{
    if (a_Rest != nullptr)
    {
        // Both files' bytes are on disk before either is renamed, and the side file goes
        // first: a failure up to its rename keeps the earlier pair as it was.
        cWholeFileWriter RestFile(a_RestPath);
        if (!a_Pack.Write(a_PackFile) || !a_PackFile.Sync())
        {
            return PackWriteFailed(a_PackFile, a_PackPath);
        }
        if (!RestFile || !RestFile.Write(a_Rest->data(), a_Rest->size()) || !RestFile.Commit())
        {
            const std::string Reason = strerror(RestFile.Errno() != 0 ? RestFile.Errno() : errno);
            std::cout << "ERROR " << ConverterCode::REST_WRITE << " WRITING TO FILE " << a_RestPath;
            m_Report.m_Failure = std::string("ERROR ") + ConverterCode::REST_WRITE + ": " +
                                 (RestFile.InPlace() ? m_Folder + "world/ could not be synced after the "
                                                                  "side file's rename: "
                                                     : "the side file could not be written: ") +
                                 Reason;
            if (!RestFile.InPlace())
            {
                RestFile.Discard();
                m_Report.m_Failure += RestLeftWords(a_RestPath);
                return false;
            }
            // The new side file stands at its name: its pack goes beside it all the same.
            if (!a_PackFile.Commit())
            {
                m_Report.m_Failure += "; " + a_RestPath + " is newer than the pack left";
            }
            return false;
        }
        if (!a_PackFile.Commit())
        {
            PackWriteFailed(a_PackFile, a_PackPath);
            if (!a_PackFile.InPlace())
            {
                m_Report.m_Failure += "; " + a_RestPath + " is newer than the pack left: "
                                      "convert the file again";
            }
            return false;
        }
        return true;
    }
    if (!a_Pack.Write(a_PackFile) || !a_PackFile.Commit())
    {
        return PackWriteFailed(a_PackFile, a_PackPath);
    }
    return true;
}

bool cDeOrvash::PackWriteFailed(cWholeFileWriter& a_PackFile, const std::string& a_PackPath)
{
    const std::string Reason = strerror(a_PackFile.Errno() != 0 ? a_PackFile.Errno() : errno);
    std::cout << "ERROR " << ConverterCode::PACK_WRITE << " WRITING TO FILE " << a_PackPath;
    m_Report.m_Failure = std::string("ERROR ") + ConverterCode::PACK_WRITE + ": " +
                         (a_PackFile.InPlace() ? m_Folder + "world/ could not be synced after the rename: "
                                               : "the pack could not be written: ") +
                         Reason;
    return false;
}

std::string cDeOrvash::RestLeftWords(const std::string& a_RestPath)
{
    const sPackIdentity Rest = sPackIdentity::Of(a_RestPath);
    if (!Rest.m_bExists)
    {
        return "; no side file is left";
    }
    return "; the earlier " + a_RestPath + " is kept with its pack";
}

void cDeOrvash::KeepRecord(cWholeFileWriter& a_PackFile, const std::string& a_RegionName,
                           const struct stat& a_Region, const Pack::cWriter& a_Pack,
                           const std::string& a_Rest)
{
    PackRecord::sRecord Record = PackRecord::Of(a_RegionName, a_Region);
    Record.m_PackBytes = a_Pack.Bytes();
    Record.m_Entered = a_Pack.Count();
    Record.m_LeftOut = m_Report.m_LeftOut;
    Record.m_LeftInRegion = m_Report.m_LeftInRegion;
    Record.m_Coding = a_Pack.Coding();
    Record.m_PackCrc = a_Pack.Crc32();
    if (a_Rest.size() >= Rest::TRAILER_BYTES)
    {
        Record.m_RestBytes = a_Rest.size();
        Record.m_RestCrc = Endian::ReadLittle32(reinterpret_cast<const unsigned char*>(
            a_Rest.data() + a_Rest.size() - Rest::TRAILER_BYTES));
    }
    m_Report.m_RecordErrno = PackRecord::Keep(a_PackFile, Record);
}

int cDeOrvash::Fail(cWholeFileWriter& a_PackFile, const std::string& a_PackName,
                    const sPackIdentity& a_Before)
{
    a_PackFile.Discard();
    m_Report.m_Entered = 0;
    m_Report.m_Reused = 0;
    m_Report.m_Compressed = 0;
    m_Report.m_LeftInRegion = sLeftInRegion();
    LeaveFailedPack(a_PackName, a_Before, m_Report, m_Folder);
    return 0;
}
