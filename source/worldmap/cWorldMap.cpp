#include "worldmap/cWorldMap.h"

#include "support/Endian.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "chunk/cChunkStep.h"
#include "worldmap/cMapRenderer.h"
#include "nbt/cNBTData.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace Map
{

namespace
{

bool EndsWith(const std::string& a_Text, const std::string& a_End)
{
    return (a_Text.size() >= a_End.size()) &&
           (a_Text.compare(a_Text.size() - a_End.size(), a_End.size(), a_End) == 0);
}

bool IsPackName(const std::string& a_Name)
{
    return EndsWith(a_Name, ".pak");
}

bool IsDirectory(const std::string& a_Path)
{
    struct stat Info;
    return (stat(a_Path.c_str(), &Info) == 0) && S_ISDIR(Info.st_mode);
}

// The names in a folder, in byte order; false (errno kept) when it cannot be listed.
bool ListFolder(const std::string& a_Path, std::vector<std::string>& a_Names)
{
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(opendir(a_Path.c_str()), closedir);
    if (!Dir)
    {
        return false;
    }
    while (const dirent* Entry = readdir(Dir.get()))
    {
        std::string Name = Entry->d_name;
        if ((Name != ".") && (Name != ".."))
        {
            a_Names.push_back(Name);
        }
    }
    std::sort(a_Names.begin(), a_Names.end());
    return true;
}

std::string JoinPath(const std::string& a_Folder, const std::string& a_Name)
{
    return (!a_Folder.empty() && (a_Folder.back() == '/')) ? a_Folder + a_Name
                                                           : a_Folder + "/" + a_Name;
}

// What one source gave in the first pass.
struct sCollected
{
    std::vector<sChunkRef> m_Chunks;
    std::vector<std::string> m_Problems;
    size_t m_LeftOut = 0;
    bool m_bStamped = false;
    Support::sFileStamp m_Stamp;
};

// The first pass over one region file: every chunk record the salvaging walk can read.
class cRegionCollector : public Region::cWalkVisitor
{
  public:
    cRegionCollector(uint32_t a_Source, const std::string& a_Path, sCollected& a_Out)
        : m_Source(a_Source), m_Path(a_Path), m_Out(a_Out), m_Block(Pack::BLOCK_BYTES)
    {
    }

    void OnFailure(const Region::sFailure& a_Failure) override
    {
        if (a_Failure.m_Errno != 0)
        {
            Problem(std::string("cannot read: ") + strerror(a_Failure.m_Errno));
            return;
        }
        std::string Where;
        if (a_Failure.m_Slot >= 0)
        {
            Where = " at slot " + std::to_string(a_Failure.m_Slot) + ", offset " +
                    std::to_string(a_Failure.m_Offset);
        }
        Problem(std::string("ERROR ") + a_Failure.m_Code + Where + ": " +
                Region::Code::Meaning(a_Failure.m_Code));
    }

    void OnSectorOutOfRange(int a_Slot, uint32_t a_Sector) override
    {
        Problem("slot " + std::to_string(a_Slot) + " names sector " + std::to_string(a_Sector) +
                ", beyond 2 GiB; skipped");
    }

    void OnOverlap(int a_Slot, uint32_t a_Offset) override
    {
        Problem("slot " + std::to_string(a_Slot) + " at offset " + std::to_string(a_Offset) +
                " overlaps the chunk before it; skipped");
    }

    bool OnRecord(const Region::sRecord& a_Record) override
    {
        const std::string Where = "chunk at offset " + std::to_string(a_Record.m_Offset);
        if (a_Record.m_Stored.size() > Region::MAX_RECORD_BYTES)
        {
            Problem(Where + " claims " + std::to_string(a_Record.m_Stored.size()) +
                    " bytes, more than 255 sectors; not drawn");
            return true;
        }
        int InflateResult = m_Step.Inflate(a_Record.m_Stored.data(), a_Record.m_Stored.size());
        if (InflateResult != Z_OK)
        {
            // Left out, as the converter leaves it out.
            Problem(Where + " does not inflate (zlib " + std::to_string(InflateResult) + ")");
            return true;
        }
        sChunkContent Content = m_Step.Read(m_Block.data());
        m_Step.Leave();
        if (!Content.m_bComplete)
        {
            m_Out.m_LeftOut++;
            return true;
        }
        m_Out.m_Chunks.push_back({Content.m_X, Content.m_Z, m_Source,
                                  static_cast<uint32_t>(a_Record.m_Stored.size()),
                                  uint64_t(a_Record.m_Offset) + Region::RECORD_HEADER_BYTES});
        return true;
    }

  private:
    void Problem(const std::string& a_Text) { m_Out.m_Problems.push_back(m_Path + ": " + a_Text); }

    uint32_t m_Source;
    const std::string& m_Path;
    sCollected& m_Out;
    cChunkStep m_Step{true}; // the library's messages are no part of the map's output
    std::vector<unsigned char> m_Block;
};

void CollectRegion(uint32_t a_Source, const std::string& a_Path, sCollected& a_Out)
{
    Support::cInputFile File;
    if (!File.Open(a_Path))
    {
        a_Out.m_Problems.push_back(a_Path + ": cannot open: " + File.Error());
        return;
    }
    a_Out.m_bStamped = true;
    a_Out.m_Stamp = File.Stamp();
    const std::string Short = Region::ShortFileWords(File.Size());
    if (!Short.empty())
    {
        a_Out.m_Problems.push_back(a_Path + ": " + Short + ", so it holds no chunk");
        return;
    }
    cRegionCollector Collector(a_Source, a_Path, a_Out);
    Region::cWalk Walk(File.Descriptor(), true);
    Walk.Run(Collector);
}

// The first pass over one pack: only its head and entries are read, and Pack::Parse checks
// them against the file's size. Parse reads nothing beyond the entries (blocks are never
// looked at there), so the buffer holds just the head and entries; the sanitizer tests
// would show a read past them.
void CollectPack(uint32_t a_Source, const std::string& a_Path, sCollected& a_Out)
{
    Support::cInputFile File;
    if (!File.Open(a_Path))
    {
        a_Out.m_Problems.push_back(a_Path + ": cannot open: " + File.Error());
        return;
    }
    a_Out.m_bStamped = true;
    a_Out.m_Stamp = File.Stamp();
    const uint64_t FileSize = File.Size();
    std::vector<unsigned char> Head;
    if (!File.ReadAt(0, std::min<uint64_t>(FileSize, Pack::HEAD_BYTES), Head))
    {
        a_Out.m_Problems.push_back(a_Path + ": cannot read: " + File.Error());
        return;
    }
    uint64_t HeadAndEntries = Pack::HEAD_BYTES;
    if (Head.size() == Pack::HEAD_BYTES)
    {
        HeadAndEntries += Pack::ENTRY_BYTES * uint64_t(Endian::ReadLittle16(Head.data() + 2));
    }
    if (!File.ReadAt(0, std::min(FileSize, HeadAndEntries), Head))
    {
        a_Out.m_Problems.push_back(a_Path + ": cannot read: " + File.Error());
        return;
    }
    Pack::sPack Parsed;
    std::string Problem = Pack::Parse(Head.data(), FileSize, Parsed);
    if (!Problem.empty())
    {
        a_Out.m_Problems.push_back(a_Path + ": malformed pack: " + Problem);
        return;
    }
    for (const Pack::sEntry& Entry : Parsed.m_Entries)
    {
        a_Out.m_Chunks.push_back(
            {Entry.m_X, Entry.m_Z, a_Source, Entry.m_CompressedSize, Entry.m_FileOffset});
    }
}

} // namespace

// Threads kept for a whole pass: Run(count, work, batch) calls work(item, worker) for items 0
// to count - 1 on them and on the calling thread, each thread taking runs of batch consecutive
// items; each worker index is used by one thread at a time.
class cWorkerPool
{
  public:
    explicit cWorkerPool(int a_Threads)
    {
        for (int Helper = 1; Helper < a_Threads; ++Helper)
        {
            m_Helpers.emplace_back(&cWorkerPool::Help, this, Helper);
        }
    }
    ~cWorkerPool()
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_bStopping = true;
        }
        m_Start.notify_all();
        for (std::thread& Helper : m_Helpers)
        {
            Helper.join();
        }
    }
    cWorkerPool(const cWorkerPool&) = delete;
    cWorkerPool& operator=(const cWorkerPool&) = delete;

    void Run(size_t a_Count, const std::function<void(size_t, int)>& a_Work, size_t a_Batch = 1)
    {
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            m_Work = &a_Work;
            m_Count = a_Count;
            m_Batch = std::max<size_t>(a_Batch, 1);
            m_Next = 0;
            m_Busy = m_Helpers.size();
            ++m_Round;
        }
        m_Start.notify_all();
        Take(a_Work, 0);
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_Finished.wait(Lock, [this] { return m_Busy == 0; });
        m_Work = nullptr;
    }

  private:
    void Take(const std::function<void(size_t, int)>& a_Work, int a_Worker)
    {
        for (size_t First = m_Next.fetch_add(m_Batch); First < m_Count;
             First = m_Next.fetch_add(m_Batch))
        {
            const size_t End = std::min(m_Count, First + m_Batch);
            for (size_t Item = First; Item < End; ++Item)
            {
                a_Work(Item, a_Worker);
            }
        }
    }

    void Help(int a_Worker)
    {
        uint64_t Seen = 0;
        for (;;)
        {
            const std::function<void(size_t, int)>* Work = nullptr;
            {
                std::unique_lock<std::mutex> Lock(m_Mutex);
                m_Start.wait(Lock, [&] { return m_bStopping || (m_Round != Seen); });
                if (m_bStopping)
                {
                    return;
                }
                Seen = m_Round;
                Work = m_Work;
            }
            Take(*Work, a_Worker);
            {
                std::lock_guard<std::mutex> Lock(m_Mutex);
                --m_Busy;
            }
            m_Finished.notify_one();
        }
    }

    std::vector<std::thread> m_Helpers;
    std::mutex m_Mutex;
    std::condition_variable m_Start;
    std::condition_variable m_Finished;
    const std::function<void(size_t, int)>* m_Work = nullptr;
    size_t m_Count = 0;
    size_t m_Batch = 1;
    std::atomic<size_t> m_Next{0};
    size_t m_Busy = 0;
    uint64_t m_Round = 0;
    bool m_bStopping = false;
};

// One worker's buffers and open file for the second pass.
class cDecoder
{
  public:
    cDecoder() : m_Block(Pack::BLOCK_BYTES) {}

    // Fetches and decodes one chunk into Block(); "" on success, otherwise what is wrong.
    std::string Decode(const std::vector<sSource>& a_Sources, const sChunkRef& a_Chunk)
    {
        const sSource& Source = a_Sources[a_Chunk.m_Source];
        if (m_OpenSource != a_Chunk.m_Source)
        {
            m_OpenSource = UINT32_MAX;
            if (!m_File.Open(Source.m_Path))
            {
                return "cannot open: " + m_File.Error();
            }
            m_OpenSource = a_Chunk.m_Source;
        }
        if (!m_File.ReadAt(a_Chunk.m_Offset, a_Chunk.m_Length, m_Stored))
        {
            // A file that ends early changed since the first pass; a failed read did not.
            return "cannot read the chunk at offset " + std::to_string(a_Chunk.m_Offset) +
                   ((m_File.Errno() != 0) ? ": " + m_File.Error() : "; the file changed");
        }
        m_bRegion = (Source.m_Kind == eSourceKind::Region);
        return m_bRegion ? DecodeRegionChunk(a_Chunk) : DecodePackBlock(a_Chunk);
    }

    const unsigned char* Block() const { return m_Block.data(); }
    // The document of the last region chunk decoded; null after a pack's.
    const cNBTData* Document() const { return m_bRegion ? m_Step.Document() : nullptr; }

  private:
    std::string DecodePackBlock(const sChunkRef& a_Chunk)
    {
        // The stored block alone is in m_Stored, so the entry points at its start.
        Pack::sEntry Entry{a_Chunk.m_X, a_Chunk.m_Z, a_Chunk.m_Length, Pack::BLOCK_BYTES, 0};
        std::string Problem = Pack::InflateBlock(m_Stored.data(), Entry, m_Block);
        if (!Problem.empty())
        {
            return "chunk " + std::to_string(a_Chunk.m_X) + ", " + std::to_string(a_Chunk.m_Z) +
                   ": " + Problem;
        }
        return Problem;
    }

    std::string DecodeRegionChunk(const sChunkRef& a_Chunk)
    {
        sChunkContent Content;
        if (m_Step.Inflate(m_Stored.data(), m_Stored.size()) == Z_OK)
        {
            Content = m_Step.Read(m_Block.data());
            m_Step.Leave();
        }
        if (!Content.m_bComplete || (Content.m_X != a_Chunk.m_X) || (Content.m_Z != a_Chunk.m_Z))
        {
            return "the chunk at offset " + std::to_string(a_Chunk.m_Offset) +
                   " changed while the map was drawn";
        }
        return std::string();
    }

    Support::cInputFile m_File;
    uint32_t m_OpenSource = UINT32_MAX;
    std::vector<unsigned char> m_Stored;
    cChunkStep m_Step{true};
    bool m_bRegion = false;
    std::vector<unsigned char> m_Block;
};

// The edges of the chunks drawn so far, for the relief of their neighbours. A worker records a
// chunk's edges once it has drawn it; one that needs them before then computes its own copy,
// so no entry is ever written twice or read while it is written.
class cWorldMap::cEdgeStore
{
  public:
    explicit cEdgeStore(size_t a_Chunks)
        : m_Edges(a_Chunks), m_State(new std::atomic<uint8_t>[a_Chunks])
    {
        for (size_t Index = 0; Index < a_Chunks; ++Index)
        {
            m_State[Index].store(EMPTY, std::memory_order_relaxed);
        }
    }

    bool Get(size_t a_Index, sEdgeHeights& a_Edges) const
    {
        if (m_State[a_Index].load(std::memory_order_acquire) != READY)
        {
            return false;
        }
        a_Edges = m_Edges[a_Index];
        return true;
    }

    void Put(size_t a_Index, const sEdgeHeights& a_Edges)
    {
        uint8_t Expected = EMPTY;
        if (m_State[a_Index].compare_exchange_strong(Expected, WRITING, std::memory_order_acq_rel))
        {
            m_Edges[a_Index] = a_Edges;
            m_State[a_Index].store(READY, std::memory_order_release);
        }
    }

  private:
    static constexpr uint8_t EMPTY = 0, WRITING = 1, READY = 2;
    std::vector<sEdgeHeights> m_Edges;
    std::unique_ptr<std::atomic<uint8_t>[]> m_State;
};

namespace
{

bool SamePlace(const sChunkRef& a_One, const sChunkRef& a_Other)
{
    return (a_One.m_X == a_Other.m_X) && (a_One.m_Z == a_Other.m_Z);
}

int64_t FloorDiv(int64_t a_Value, int64_t a_Divisor)
{
    return (a_Value >= 0) ? a_Value / a_Divisor : -((-a_Value + a_Divisor - 1) / a_Divisor);
}

// The chunks an area overlaps and the blocks of them it keeps.
sExtent AreaExtent(const sArea& a_Area)
{
    sExtent Extent;
    Extent.m_MinX = FloorDiv(a_Area.m_MinX, CHUNK_SIDE);
    Extent.m_MinZ = FloorDiv(a_Area.m_MinZ, CHUNK_SIDE);
    Extent.m_ChunksWide = FloorDiv(a_Area.m_MaxX, CHUNK_SIDE) - Extent.m_MinX + 1;
    Extent.m_ChunksHigh = FloorDiv(a_Area.m_MaxZ, CHUNK_SIDE) - Extent.m_MinZ + 1;
    Extent.m_Left = a_Area.m_MinX - Extent.m_MinX * CHUNK_SIDE;
    Extent.m_Top = a_Area.m_MinZ - Extent.m_MinZ * CHUNK_SIDE;
    Extent.m_BlocksWide = a_Area.m_MaxX - a_Area.m_MinX + 1;
    Extent.m_BlocksHigh = a_Area.m_MaxZ - a_Area.m_MinZ + 1;
    return Extent;
}

// Widens a_Into by a_Other's rectangle and adds its chunks.
void Grow(sCluster& a_Into, const sCluster& a_Other)
{
    a_Into.m_Blocks.m_MinX = std::min(a_Into.m_Blocks.m_MinX, a_Other.m_Blocks.m_MinX);
    a_Into.m_Blocks.m_MinZ = std::min(a_Into.m_Blocks.m_MinZ, a_Other.m_Blocks.m_MinZ);
    a_Into.m_Blocks.m_MaxX = std::max(a_Into.m_Blocks.m_MaxX, a_Other.m_Blocks.m_MaxX);
    a_Into.m_Blocks.m_MaxZ = std::max(a_Into.m_Blocks.m_MaxZ, a_Other.m_Blocks.m_MaxZ);
    a_Into.m_Chunks += a_Other.m_Chunks;
}

// Darkens the region borders that cross a band: its top row when the band starts a region
// row, and the first pixel column of every region.
void DrawGrid(const sExtent& a_Extent, int64_t a_ChunkZ, int a_Scale, size_t a_Rows,
              unsigned char* a_Band)
{
    const size_t Width = static_cast<size_t>(a_Extent.BandWidth(a_Scale));
    const size_t Stride = Width * BYTES_PER_PIXEL;
    auto Darken = [&](size_t a_Row, size_t a_Column)
    {
        unsigned char* Pixel = a_Band + a_Row * Stride + a_Column * BYTES_PER_PIXEL;
        sRgba Grid = GridColour({Pixel[0], Pixel[1], Pixel[2], Pixel[3]});
        Pixel[0] = Grid.m_R;
        Pixel[1] = Grid.m_G;
        Pixel[2] = Grid.m_B;
        Pixel[3] = Grid.m_A;
    };
    // The first chunk column at or right of the picture's left edge that starts a region.
    const int64_t Remainder = ((a_Extent.m_MinX % REGION_CHUNKS) + REGION_CHUNKS) % REGION_CHUNKS;
    const int64_t First = (Remainder == 0) ? 0 : REGION_CHUNKS - Remainder;
    const bool bTopBorder = ((a_ChunkZ % REGION_CHUNKS) == 0);
    for (size_t Row = 0; Row < a_Rows; ++Row)
    {
        if (bTopBorder && (Row == 0))
        {
            for (size_t Column = 0; Column < Width; ++Column)
            {
                Darken(Row, Column);
            }
            continue;
        }
        for (int64_t Chunk = First; Chunk < a_Extent.m_ChunksWide; Chunk += REGION_CHUNKS)
        {
            Darken(Row, static_cast<size_t>(Chunk * sExtent::CHUNK_PIXELS * a_Scale));
        }
    }
}

} // namespace

void cWorldMap::AddInput(const std::string& a_Path)
{
    struct stat Info;
    if (stat(a_Path.c_str(), &Info) != 0)
    {
        m_Problems.push_back(a_Path + ": cannot open: " + strerror(errno));
        return;
    }
    if (S_ISDIR(Info.st_mode))
    {
        const size_t SourcesBefore = m_Sources.size();
        const size_t ProblemsBefore = m_Problems.size();
        AddFolder(a_Path);
        if ((m_Sources.size() == SourcesBefore) && (m_Problems.size() == ProblemsBefore))
        {
            // Nothing drawn from a folder the user named is no success.
            m_Problems.push_back(a_Path + ": holds no region file or pack");
        }
        return;
    }
    const size_t Slash = a_Path.rfind('/');
    const std::string Name = (Slash == std::string::npos) ? a_Path : a_Path.substr(Slash + 1);
    AddSource(a_Path, IsPackName(Name) ? eSourceKind::Pack : eSourceKind::Region);
}

void cWorldMap::AddFolder(const std::string& a_Path)
{
    std::vector<std::string> Names;
    if (!ListFolder(a_Path, Names))
    {
        m_Problems.push_back(a_Path + ": cannot list the folder: " + strerror(errno));
        return;
    }
    bool bFound = false;
    std::vector<std::string> NewerFormat;
    for (const std::string& Name : Names)
    {
        const std::string Path = JoinPath(a_Path, Name);
        // A folder or FIFO of such a name is a source too, refused when it is opened.
        if (IsPackName(Name) || Support::IsRegionName(Name))
        {
            AddSource(Path, IsPackName(Name) ? eSourceKind::Pack : eSourceKind::Region);
            bFound = true;
        }
        else if (Support::IsNewerRegionName(Name))
        {
            NewerFormat.push_back(Name);
        }
    }
    if (!NewerFormat.empty())
    {
        std::sort(NewerFormat.begin(), NewerFormat.end());
        m_Notes.push_back(Support::NewerFormatNote(a_Path, NewerFormat));
    }
    if (!bFound)
    {
        AddSaveFolder(a_Path);
    }
}

void cWorldMap::AddSaveFolder(const std::string& a_Path)
{
    m_SaveFolders.push_back(a_Path);
    // The converted world when there is one, else the regions, of the dimension asked for.
    const size_t SourcesBefore = m_Sources.size();
    const std::string Folder = Support::DimensionFolder(a_Path, *m_Dimension);
    for (const char* Sub : {"world", "region"})
    {
        const std::string SubPath = JoinPath(Folder, Sub);
        if (IsDirectory(SubPath) && (m_Sources.size() == SourcesBefore))
        {
            AddFolder(SubPath);
        }
    }
    std::string Others;
    for (const Support::sDimension* Dimension : Support::DimensionsIn(a_Path))
    {
        if (Dimension != m_Dimension)
        {
            Others += (Others.empty() ? "" : ", ") + Support::DimensionWords(*Dimension) +
                      " (--dimension " + Dimension->m_Name + ")";
        }
    }
    if (Others.empty())
    {
        return;
    }
    if (m_Sources.size() > SourcesBefore)
    {
        m_Notes.push_back(a_Path + ": " + Support::DimensionWords(*m_Dimension) +
                          " drawn; also in this save folder: " + Others);
    }
    else
    {
        m_Notes.push_back(a_Path + ": " + Support::DimensionWords(*m_Dimension) +
                          " is not in this save folder (no world/ or region/ in " +
                          JoinPath(Folder, "") + "); it holds " + Others);
    }
}

void cWorldMap::AddSource(const std::string& a_Path, eSourceKind a_Kind)
{
    sSource Source;
    Source.m_Path = a_Path;
    Source.m_Kind = a_Kind;
    m_Sources.push_back(std::move(Source));
}

void cWorldMap::SetArea(const sArea& a_Area)
{
    m_bArea = true;
    m_Area = a_Area;
}

void cWorldMap::Collect(int a_Threads)
{
    std::vector<sCollected> Collected(m_Sources.size());
    cWorkerPool Pool(std::min<int>(a_Threads, static_cast<int>(m_Sources.size())));
    Pool.Run(m_Sources.size(),
             [&](size_t a_Item, int)
             {
                 const sSource& Source = m_Sources[a_Item];
                 const uint32_t Index = static_cast<uint32_t>(a_Item);
                 if (Source.m_Kind == eSourceKind::Pack)
                 {
                     CollectPack(Index, Source.m_Path, Collected[a_Item]);
                 }
                 else
                 {
                     CollectRegion(Index, Source.m_Path, Collected[a_Item]);
                 }
             });
    size_t Total = 0;
    for (const sCollected& Source : Collected)
    {
        Total += Source.m_Chunks.size();
    }
    m_Chunks.clear();
    m_Chunks.reserve(Total);
    std::vector<size_t> Runs = {0}; // where each source's chunks start, then the end
    for (size_t Item = 0; Item < Collected.size(); ++Item)
    {
        sCollected& Source = Collected[Item];
        m_Sources[Item].m_bStamped = Source.m_bStamped;
        m_Sources[Item].m_Stamp = Source.m_Stamp;
        m_Chunks.insert(m_Chunks.end(), Source.m_Chunks.begin(), Source.m_Chunks.end());
        Runs.push_back(m_Chunks.size());
        m_Problems.insert(m_Problems.end(), Source.m_Problems.begin(), Source.m_Problems.end());
        m_LeftOut += Source.m_LeftOut;
        Source = sCollected();
    }
    // Input order breaks ties, so the later of two chunks at one place is the one kept: what a
    // stable sort of all the chunks gives, here for a fraction of its cost by sorting each
    // source's chunks (a pack's and a region's are in order already) and merging the sources
    // two by two, the earlier first.
    auto Before = [](const sChunkRef& a_One, const sChunkRef& a_Other)
    { return (a_One.m_Z != a_Other.m_Z) ? (a_One.m_Z < a_Other.m_Z) : (a_One.m_X < a_Other.m_X); };
    const auto Start = m_Chunks.begin();
    for (size_t Run = 0; Run + 1 < Runs.size(); ++Run)
    {
        if (!std::is_sorted(Start + Runs[Run], Start + Runs[Run + 1], Before))
        {
            std::stable_sort(Start + Runs[Run], Start + Runs[Run + 1], Before);
        }
    }
    while (Runs.size() > 2)
    {
        std::vector<size_t> Merged = {Runs[0]};
        for (size_t Run = 0; Run + 2 < Runs.size(); Run += 2)
        {
            std::inplace_merge(Start + Runs[Run], Start + Runs[Run + 1], Start + Runs[Run + 2],
                               Before);
            Merged.push_back(Runs[Run + 2]);
        }
        if ((Runs.size() - 1) % 2 == 1)
        {
            Merged.push_back(Runs.back()); // the odd one out, merged in the next pass
        }
        Runs.swap(Merged);
    }
    const sExtent Area = AreaExtent(m_Area);
    auto Outside = [&](const sChunkRef& a_Chunk)
    {
        return m_bArea &&
               ((a_Chunk.m_X < Area.m_MinX) || (a_Chunk.m_X >= Area.m_MinX + Area.m_ChunksWide) ||
                (a_Chunk.m_Z < Area.m_MinZ) || (a_Chunk.m_Z >= Area.m_MinZ + Area.m_ChunksHigh));
    };
    std::vector<sChunkRef> Unique;
    Unique.reserve(m_Chunks.size());
    for (size_t Index = 0; Index < m_Chunks.size(); ++Index)
    {
        if (((Index + 1 == m_Chunks.size()) || !SamePlace(m_Chunks[Index], m_Chunks[Index + 1])) &&
            !Outside(m_Chunks[Index]))
        {
            Unique.push_back(m_Chunks[Index]);
        }
    }
    m_Chunks.swap(Unique);
}

void cWorldMap::SetDrawRule(const sDrawRule& a_Rule)
{
    m_Draw = a_Rule;
}

size_t cWorldMap::FindChunk(int64_t a_X, int64_t a_Z) const
{
    auto Before = [](const sChunkRef& a_Chunk, const std::pair<int64_t, int64_t>& a_At) {
        return (a_Chunk.m_Z != a_At.first) ? (a_Chunk.m_Z < a_At.first)
                                           : (a_Chunk.m_X < a_At.second);
    };
    auto Found = std::lower_bound(m_Chunks.begin(), m_Chunks.end(), std::pair(a_Z, a_X), Before);
    if ((Found == m_Chunks.end()) || (Found->m_Z != a_Z) || (Found->m_X != a_X))
    {
        return NO_CHUNK;
    }
    return static_cast<size_t>(Found - m_Chunks.begin());
}

void cWorldMap::FindMarkersAsDrawn()
{
    m_bFindMarkers = true;
    m_MarkersFound.assign(m_Chunks.size(), 0);
    m_Markers.assign(m_Chunks.size(), {});
}

void cWorldMap::ResetEdges()
{
    m_Edges = m_Draw.m_bRelief ? std::make_shared<cEdgeStore>(m_Chunks.size()) : nullptr;
}

bool cWorldMap::EdgesOf(size_t a_Index, cDecoder& a_Decoder, sEdgeHeights& a_Edges)
{
    if (m_Edges->Get(a_Index, a_Edges))
    {
        return true;
    }
    if (!a_Decoder.Decode(m_Sources, m_Chunks[a_Index]).empty())
    {
        return false; // named when it is drawn itself
    }
    a_Edges = ChunkEdges(a_Decoder.Block(), m_Draw);
    return true;
}

sNeighbourHeights cWorldMap::NeighbourHeights(size_t a_Index, cDecoder& a_Decoder)
{
    sNeighbourHeights Around = NoNeighbours();
    const sChunkRef& Chunk = m_Chunks[a_Index];
    sEdgeHeights Edges;
    const size_t West = FindChunk(int64_t(Chunk.m_X) - 1, Chunk.m_Z);
    if ((West != NO_CHUNK) && EdgesOf(West, a_Decoder, Edges))
    {
        std::copy(Edges.m_East, Edges.m_East + CHUNK_SIDE, Around.m_West);
    }
    const size_t North = FindChunk(Chunk.m_X, int64_t(Chunk.m_Z) - 1);
    if ((North != NO_CHUNK) && EdgesOf(North, a_Decoder, Edges))
    {
        std::copy(Edges.m_South, Edges.m_South + CHUNK_SIDE, Around.m_North);
    }
    return Around;
}

std::string cWorldMap::DrawChunk(size_t a_Index, cDecoder& a_Decoder, int a_Scale,
                                 unsigned char* a_Pixels, size_t a_Stride,
                                 const sColumnWindow& a_Shown, cIdCounts& a_Unknown,
                                 sColumn* a_Drawn)
{
    const sNeighbourHeights Around =
        m_Draw.m_bRelief ? NeighbourHeights(a_Index, a_Decoder) : NoNeighbours();
    const sChunkRef& Chunk = m_Chunks[a_Index];
    std::string Problem = a_Decoder.Decode(m_Sources, Chunk);
    if (!Problem.empty())
    {
        return m_Sources[Chunk.m_Source].m_Path + ": " + Problem;
    }
    sEdgeHeights Edges;
    RenderChunk(a_Decoder.Block(), Around, a_Scale, a_Pixels, a_Stride, m_Draw, a_Shown, a_Unknown,
                &Edges, a_Drawn);
    // Each chunk is drawn by one worker at a time, so its entries are its own.
    if (m_bFindMarkers && (m_MarkersFound[a_Index] == 0))
    {
        Map::FindMarkers(a_Decoder.Block(), Chunk.m_X, Chunk.m_Z, m_Markers[a_Index]);
        if (a_Decoder.Document() != nullptr)
        {
            AddDetails(*a_Decoder.Document(), m_Markers[a_Index]);
        }
        m_MarkersFound[a_Index] = 1;
    }
    if (m_Draw.m_bRelief)
    {
        m_Edges->Put(a_Index, Edges);
    }
    return Problem;
}

bool cWorldMap::HasCeiling() const
{
    constexpr size_t SAMPLED_CHUNKS = 64;
    const size_t Sampled = std::min(SAMPLED_CHUNKS, m_Chunks.size());
    cDecoder Decoder;
    uint64_t Columns = 0, Roofed = 0;
    constexpr uint64_t COLUMNS_PER_CHUNK = uint64_t(CHUNK_SIDE) * CHUNK_SIDE;
    for (size_t Sample = 0; Sample < Sampled; ++Sample)
    {
        // Done once the chunks left cannot change the answer, whatever they hold and whether
        // they can be read: at most every one of their columns roofed, or none.
        const uint64_t Left = COLUMNS_PER_CHUNK * (Sampled - Sample);
        if ((2 * Roofed > Columns + Left) || (2 * Roofed + Left <= Columns))
        {
            break;
        }
        // Spread over the whole list, so that one corner of the world does not decide.
        const sChunkRef& Chunk = m_Chunks[Sample * m_Chunks.size() / Sampled];
        if (!Decoder.Decode(m_Sources, Chunk).empty())
        {
            continue; // Render names it
        }
        for (int X = 0; X < CHUNK_SIDE; ++X)
        {
            for (int Z = 0; Z < CHUNK_SIDE; ++Z)
            {
                Roofed += (Decoder.Block()[Pack::BLOCKS_OFFSET +
                                           BlockIndex(X, CHUNK_HEIGHT - 1, Z)] == BEDROCK)
                              ? 1
                              : 0;
                ++Columns;
            }
        }
    }
    return 2 * Roofed > Columns;
}

std::vector<sCluster> cWorldMap::Clusters() const
{
    // One cell per region that holds chunks. m_Chunks runs along chunk rows, so a cell is
    // started for each run of a row within one region, and equal cells are merged once sorted.
    struct sCell
    {
        int64_t m_RegionX;
        int64_t m_RegionZ;
        sCluster m_Cluster;

        bool operator<(const sCell& a_Other) const
        {
            return (m_RegionZ != a_Other.m_RegionZ) ? (m_RegionZ < a_Other.m_RegionZ)
                                                    : (m_RegionX < a_Other.m_RegionX);
        }
    };
    std::vector<sCell> Cells;
    for (const sChunkRef& Chunk : m_Chunks)
    {
        const int64_t RegionX = FloorDiv(Chunk.m_X, REGION_CHUNKS);
        const int64_t RegionZ = FloorDiv(Chunk.m_Z, REGION_CHUNKS);
        const int64_t X = int64_t(Chunk.m_X) * CHUNK_SIDE;
        const int64_t Z = int64_t(Chunk.m_Z) * CHUNK_SIDE;
        const sCluster One = {{X, Z, X + CHUNK_SIDE - 1, Z + CHUNK_SIDE - 1}, 1};
        if (Cells.empty() || (Cells.back().m_RegionX != RegionX) ||
            (Cells.back().m_RegionZ != RegionZ))
        {
            Cells.push_back({RegionX, RegionZ, {One.m_Blocks, 0}});
        }
        Grow(Cells.back().m_Cluster, One);
    }
    std::sort(Cells.begin(), Cells.end());
    size_t Kept = 0;
    for (size_t Index = 0; Index < Cells.size(); ++Index)
    {
        if ((Kept > 0) && !(Cells[Kept - 1] < Cells[Index]))
        {
            Grow(Cells[Kept - 1].m_Cluster, Cells[Index].m_Cluster);
        }
        else
        {
            Cells[Kept++] = Cells[Index];
        }
    }
    Cells.resize(Kept);

    // Cells that touch, side or corner, are joined (a union-find over the sorted cells).
    std::vector<size_t> Parent(Cells.size());
    for (size_t Index = 0; Index < Parent.size(); ++Index)
    {
        Parent[Index] = Index;
    }
    auto Root = [&Parent](size_t a_Index)
    {
        while (Parent[a_Index] != a_Index)
        {
            Parent[a_Index] = Parent[Parent[a_Index]];
            a_Index = Parent[a_Index];
        }
        return a_Index;
    };
    // Each pair of neighbours is met once, from the one above or to the left.
    const int64_t NEIGHBOURS[][2] = {{1, 0}, {-1, 1}, {0, 1}, {1, 1}};
    for (size_t Index = 0; Index < Cells.size(); ++Index)
    {
        for (const int64_t(&Step)[2] : NEIGHBOURS)
        {
            sCell Key = {Cells[Index].m_RegionX + Step[0], Cells[Index].m_RegionZ + Step[1], {}};
            auto Found = std::lower_bound(Cells.begin(), Cells.end(), Key);
            if ((Found != Cells.end()) && !(Key < *Found))
            {
                Parent[Root(Index)] = Root(static_cast<size_t>(Found - Cells.begin()));
            }
        }
    }
    for (size_t Index = 0; Index < Cells.size(); ++Index)
    {
        const size_t Top = Root(Index);
        if (Top != Index)
        {
            Grow(Cells[Top].m_Cluster, Cells[Index].m_Cluster);
        }
    }
    std::vector<sCluster> Clusters;
    for (size_t Index = 0; Index < Cells.size(); ++Index)
    {
        if (Root(Index) == Index)
        {
            Clusters.push_back(Cells[Index].m_Cluster);
        }
    }
    std::stable_sort(Clusters.begin(), Clusters.end(),
                     [](const sCluster& a_One, const sCluster& a_Other)
                     {
                         if (a_One.m_Chunks != a_Other.m_Chunks)
                         {
                             return a_One.m_Chunks > a_Other.m_Chunks;
                         }
                         return (a_One.m_Blocks.m_MinZ != a_Other.m_Blocks.m_MinZ)
                                    ? (a_One.m_Blocks.m_MinZ < a_Other.m_Blocks.m_MinZ)
                                    : (a_One.m_Blocks.m_MinX < a_Other.m_Blocks.m_MinX);
                     });
    return Clusters;
}

sExtent cWorldMap::Extent() const
{
    if (m_bArea)
    {
        return AreaExtent(m_Area);
    }
    sExtent Extent;
    if (m_Chunks.empty())
    {
        return Extent;
    }
    int64_t MinX = INT64_MAX, MaxX = INT64_MIN;
    for (const sChunkRef& Chunk : m_Chunks)
    {
        MinX = std::min<int64_t>(MinX, Chunk.m_X);
        MaxX = std::max<int64_t>(MaxX, Chunk.m_X);
    }
    Extent.m_MinX = MinX;
    Extent.m_MinZ = m_Chunks.front().m_Z;
    Extent.m_ChunksWide = MaxX - MinX + 1;
    Extent.m_ChunksHigh = int64_t(m_Chunks.back().m_Z) - m_Chunks.front().m_Z + 1;
    Extent.m_BlocksWide = Extent.m_ChunksWide * CHUNK_SIDE;
    Extent.m_BlocksHigh = Extent.m_ChunksHigh * CHUNK_SIDE;
    return Extent;
}

std::string cWorldMap::CheckSize(int a_Scale) const
{
    return CheckSize(Extent(), a_Scale);
}

std::string cWorldMap::CheckSize(const sExtent& a_Extent, int a_Scale)
{
    const sExtent& Extent = a_Extent;
    // Each side is at most 2^32 chunks times 256 pixels, so the product cannot overflow once
    // both sides are known to be within MAX_SIDE_PIXELS.
    const int64_t Width = Extent.Width(a_Scale);
    const int64_t Height = Extent.Height(a_Scale);
    const std::string Size = std::to_string(Width) + " x " + std::to_string(Height) + " pixels";
    if ((Width > MAX_SIDE_PIXELS) || (Height > MAX_SIDE_PIXELS))
    {
        return "the picture would be " + Size + "; a side may have at most " +
               std::to_string(MAX_SIDE_PIXELS);
    }
    if (Width * Height > MAX_PIXELS)
    {
        return "the picture would be " + Size + "; it may have at most " +
               std::to_string(MAX_PIXELS) + " pixels";
    }
    return std::string();
}

// The bands being drawn: chunks are decoded into the band of their chunk row while a writer
// sends finished bands to the sink in order. With several slots, band n's slot is reused for
// band n + slots once n is written, so decoding need not wait at the end of each band.
class cBandPipeline
{
  public:
    cBandPipeline(const sExtent& a_Extent, int a_Scale, size_t a_Slots)
        : m_Stride(static_cast<size_t>(a_Extent.BandWidth(a_Scale)) * BYTES_PER_PIXEL),
          m_Rows(static_cast<size_t>(sExtent::CHUNK_PIXELS * a_Scale)), m_Bands(a_Slots),
          m_Done(a_Slots, 0)
    {
        for (std::vector<unsigned char>& Band : m_Bands)
        {
            Band.resize(m_Stride * m_Rows);
        }
    }

    size_t Stride() const { return m_Stride; }
    size_t Rows() const { return m_Rows; }

    // Waits until band a_Band has its slot; nullptr once the run stopped.
    unsigned char* BandFor(int64_t a_Band)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_SlotFree.wait(Lock, [&] { return m_bStopped || (a_Band < m_Written + Slots()); });
        return m_bStopped ? nullptr : m_Bands[Slot(a_Band)].data();
    }

    // One of the band's a_Chunks chunks is drawn; the writer wakes for the last one only.
    void ChunkDone(int64_t a_Band, size_t a_Chunks)
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        if (++m_Done[Slot(a_Band)] == a_Chunks)
        {
            m_BandDone.notify_one();
        }
    }

    // Waits until the band's a_Chunks chunks are drawn; nullptr once the run stopped.
    unsigned char* WaitForBand(int64_t a_Band, size_t a_Chunks)
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_BandDone.wait(Lock, [&] { return m_bStopped || (m_Done[Slot(a_Band)] == a_Chunks); });
        return m_bStopped ? nullptr : m_Bands[Slot(a_Band)].data();
    }

    // The band was written: its slot is cleared for the band that comes after it.
    void Release(int64_t a_Band)
    {
        std::vector<unsigned char>& Band = m_Bands[Slot(a_Band)];
        std::fill(Band.begin(), Band.end(), 0);
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_Done[Slot(a_Band)] = 0;
        m_Written = a_Band + 1;
        m_SlotFree.notify_all();
    }

    void Stop()
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_bStopped = true;
        m_SlotFree.notify_all();
        m_BandDone.notify_all();
    }

  private:
    int64_t Slots() const { return static_cast<int64_t>(m_Bands.size()); }
    size_t Slot(int64_t a_Band) const { return static_cast<size_t>(a_Band % Slots()); }

    const size_t m_Stride;
    const size_t m_Rows;
    std::vector<std::vector<unsigned char>> m_Bands;
    std::vector<size_t> m_Done; // chunks drawn into each slot's band
    std::mutex m_Mutex;
    std::condition_variable m_SlotFree;
    std::condition_variable m_BandDone;
    int64_t m_Written = 0;
    bool m_bStopped = false;
};

bool cWorldMap::Render(int a_Scale, bool a_Grid, int a_Threads, cRowSink& a_Sink)
{
    if (m_Chunks.empty() || !CheckSize(a_Scale).empty())
    {
        return false;
    }
    const sExtent Extent = this->Extent();
    ResetEdges();
    const size_t BandBytes = static_cast<size_t>(Extent.BandWidth(a_Scale)) * BYTES_PER_PIXEL *
                             static_cast<size_t>(sExtent::CHUNK_PIXELS * a_Scale);
    // With workers, further bands within MAX_MORE_BANDS_BYTES let them run ahead of the
    // writer and of each band's last chunks.
    const size_t Slots =
        (a_Threads > 1) ? 1 + std::min(MAX_MORE_BANDS_BYTES / BandBytes, size_t(7)) : 1;
    cBandPipeline Bands(Extent, a_Scale, Slots);
    // Where each band's chunks start in m_Chunks (sorted by z, then x).
    std::vector<size_t> BandStart(static_cast<size_t>(Extent.m_ChunksHigh) + 1, m_Chunks.size());
    for (size_t Index = m_Chunks.size(); Index-- > 0;)
    {
        BandStart[static_cast<size_t>(m_Chunks[Index].m_Z - Extent.m_MinZ)] = Index;
    }
    for (size_t Band = BandStart.size() - 1; Band-- > 0;)
    {
        BandStart[Band] = std::min(BandStart[Band], BandStart[Band + 1]);
    }

    auto ChunksIn = [&BandStart](int64_t a_Band)
    { return BandStart[static_cast<size_t>(a_Band) + 1] - BandStart[static_cast<size_t>(a_Band)]; };

    std::mutex ProblemsMutex;
    std::vector<std::pair<size_t, std::string>> Problems;
    const size_t ChunkBytes =
        static_cast<size_t>(sExtent::CHUNK_PIXELS * a_Scale) * BYTES_PER_PIXEL;
    const int Threads = std::max(1, a_Threads);
    std::vector<cDecoder> Decoders(static_cast<size_t>(Threads));
    std::vector<cIdCounts> Unknown(static_cast<size_t>(Threads), cIdCounts{});
    // The picture's first and last block, relative to the chunk area's corner: only chunks on
    // its edges have columns outside it.
    const int64_t LastX = Extent.m_Left + Extent.m_BlocksWide - 1;
    const int64_t LastZ = Extent.m_Top + Extent.m_BlocksHigh - 1;
    auto ShownColumns = [&](const sChunkRef& a_Chunk)
    {
        const int64_t X = (a_Chunk.m_X - Extent.m_MinX) * CHUNK_SIDE;
        const int64_t Z = (a_Chunk.m_Z - Extent.m_MinZ) * CHUNK_SIDE;
        auto Clamp = [](int64_t a_Value)
        { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(a_Value, 0), 15)); };
        return sColumnWindow{Clamp(Extent.m_Left - X), Clamp(Extent.m_Top - Z), Clamp(LastX - X),
                             Clamp(LastZ - Z)};
    };
    auto DrawInBand = [&](size_t a_Item, int a_Worker, unsigned char* a_Pixels)
    {
        const sChunkRef& Chunk = m_Chunks[a_Item];
        const size_t Column = static_cast<size_t>(Chunk.m_X - Extent.m_MinX);
        std::string Problem =
            DrawChunk(a_Item, Decoders[static_cast<size_t>(a_Worker)], a_Scale,
                      a_Pixels + Column * ChunkBytes, Bands.Stride(), ShownColumns(Chunk),
                      Unknown[static_cast<size_t>(a_Worker)]);
        if (Problem.empty())
        {
            return;
        }
        std::lock_guard<std::mutex> Lock(ProblemsMutex);
        Problems.emplace_back(a_Item, std::move(Problem));
    };
    // An area cuts the picture out of the bands: rows above and below it in the first and
    // last band, and the pixels left of it in every row.
    const size_t Scale = static_cast<size_t>(a_Scale);
    const size_t LastBandRows = static_cast<size_t>(Extent.m_Top + Extent.m_BlocksHigh -
                                                    (Extent.m_ChunksHigh - 1) * CHUNK_SIDE);
    const size_t LeftBytes = static_cast<size_t>(Extent.m_Left) * Scale * BYTES_PER_PIXEL;
    auto WriteBand = [&](int64_t a_Band, unsigned char* a_Pixels)
    {
        if (a_Grid)
        {
            DrawGrid(Extent, Extent.m_MinZ + a_Band, a_Scale, Bands.Rows(), a_Pixels);
        }
        const size_t FirstRow = (a_Band == 0) ? static_cast<size_t>(Extent.m_Top) * Scale : 0;
        const size_t EndRow =
            (a_Band + 1 == Extent.m_ChunksHigh) ? LastBandRows * Scale : Bands.Rows();
        for (size_t Row = FirstRow; Row < EndRow; ++Row)
        {
            if (!a_Sink.WriteRow(a_Pixels + Row * Bands.Stride() + LeftBytes))
            {
                return false;
            }
        }
        Bands.Release(a_Band);
        return true;
    };

    bool bWritten = true;
    if (Threads == 1)
    {
        for (int64_t Band = 0; bWritten && (Band < Extent.m_ChunksHigh); ++Band)
        {
            unsigned char* Pixels = Bands.BandFor(Band);
            for (size_t Item = BandStart[static_cast<size_t>(Band)];
                 Item < BandStart[static_cast<size_t>(Band) + 1]; ++Item)
            {
                DrawInBand(Item, 0, Pixels);
            }
            bWritten = WriteBand(Band, Pixels);
        }
    }
    else
    {
        // The writer sends finished bands on while the workers decode the next ones.
        std::thread Writer(
            [&]
            {
                for (int64_t Band = 0; bWritten && (Band < Extent.m_ChunksHigh); ++Band)
                {
                    unsigned char* Pixels = Bands.WaitForBand(Band, ChunksIn(Band));
                    bWritten = (Pixels != nullptr) && WriteBand(Band, Pixels);
                }
                if (!bWritten)
                {
                    Bands.Stop();
                }
            });
        // Neighbouring chunks of a row mostly lie in one file, so each worker takes runs of
        // them and keeps its file open instead of reopening it for nearly every chunk.
        const size_t RunOfChunks = 16;
        cWorkerPool Pool(Threads);
        Pool.Run(
            m_Chunks.size(),
            [&](size_t a_Item, int a_Worker)
            {
                const int64_t Band = m_Chunks[a_Item].m_Z - Extent.m_MinZ;
                unsigned char* Pixels = Bands.BandFor(Band);
                if (Pixels != nullptr)
                {
                    DrawInBand(a_Item, a_Worker, Pixels);
                    Bands.ChunkDone(Band, ChunksIn(Band));
                }
            },
            RunOfChunks);
        Writer.join();
    }
    m_Unknown = cIdCounts{};
    for (const cIdCounts& Counts : Unknown)
    {
        for (size_t Id = 0; Id < Counts.size(); ++Id)
        {
            m_Unknown[Id] += Counts[Id];
        }
    }
    // In chunk order, whichever thread met them first.
    std::sort(Problems.begin(), Problems.end());
    for (std::pair<size_t, std::string>& Problem : Problems)
    {
        m_Problems.push_back(std::move(Problem.second));
    }
    return bWritten;
}

cChunkPainter::cChunkPainter(cWorldMap& a_World, int a_Threads)
    : m_World(a_World), m_Decoders(static_cast<size_t>(std::max(1, a_Threads))),
      m_Unknown(m_Decoders.size(), cIdCounts{}), m_Problems(m_Decoders.size())
{
    m_World.ResetEdges();
}

cChunkPainter::~cChunkPainter() = default;

bool cChunkPainter::Paint(size_t a_Index, int a_Worker, int a_Scale, unsigned char* a_Pixels,
                          size_t a_Stride, const sColumnWindow& a_Shown, sColumn* a_Drawn)
{
    const size_t Worker = static_cast<size_t>(a_Worker);
    std::string Problem = m_World.DrawChunk(a_Index, m_Decoders[Worker], a_Scale, a_Pixels,
                                            a_Stride, a_Shown, m_Unknown[Worker], a_Drawn);
    if (!Problem.empty())
    {
        m_Problems[Worker].emplace_back(a_Index, std::move(Problem));
        return false;
    }
    return true;
}

bool cChunkPainter::FindMarkers(size_t a_Index, int a_Worker)
{
    if (m_World.m_MarkersFound[a_Index] != 0)
    {
        return true;
    }
    cDecoder& Decoder = m_Decoders[static_cast<size_t>(a_Worker)];
    const sChunkRef& Chunk = m_World.m_Chunks[a_Index];
    if (!Decoder.Decode(m_World.m_Sources, Chunk).empty())
    {
        return false;
    }
    Map::FindMarkers(Decoder.Block(), Chunk.m_X, Chunk.m_Z, m_World.m_Markers[a_Index]);
    if (Decoder.Document() != nullptr)
    {
        AddDetails(*Decoder.Document(), m_World.m_Markers[a_Index]);
    }
    m_World.m_MarkersFound[a_Index] = 1;
    return true;
}

void cChunkPainter::Finish()
{
    std::vector<std::pair<size_t, std::string>> Problems;
    for (size_t Worker = 0; Worker < m_Decoders.size(); ++Worker)
    {
        for (size_t Id = 0; Id < m_Unknown[Worker].size(); ++Id)
        {
            m_World.m_Unknown[Id] += m_Unknown[Worker][Id];
        }
        m_Unknown[Worker] = cIdCounts{};
        Problems.insert(Problems.end(), m_Problems[Worker].begin(), m_Problems[Worker].end());
        m_Problems[Worker].clear();
    }
    std::sort(Problems.begin(), Problems.end());
    for (std::pair<size_t, std::string>& Problem : Problems)
    {
        m_World.m_Problems.push_back(std::move(Problem.second));
    }
}

} // namespace Map
