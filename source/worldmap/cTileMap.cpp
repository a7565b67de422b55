#include "worldmap/cTileMap.h"

#include "support/cWholeFileWriter.h"
#include "worldmap/TilesPage.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace Map
{

namespace
{

constexpr size_t TILE_BYTES = size_t(TILE_PIXELS) * TILE_PIXELS * BYTES_PER_PIXEL;
constexpr size_t TILE_STRIDE = size_t(TILE_PIXELS) * BYTES_PER_PIXEL;
const char* const MAP_JSON = "map.json";
const char* const LEAFLET_FILES[] = {"leaflet.js", "leaflet.css"};

int64_t FloorDiv(int64_t a_Value, int64_t a_Divisor)
{
    return (a_Value >= 0) ? a_Value / a_Divisor : -((-a_Value + a_Divisor - 1) / a_Divisor);
}

// Nanoseconds since the epoch of a file's last change; -1 when it cannot be seen.
int64_t ChangedAt(const std::string& a_Path)
{
    struct stat Info;
    if (stat(a_Path.c_str(), &Info) != 0)
    {
        return -1;
    }
    return int64_t(Info.st_mtim.tv_sec) * 1000000000 + Info.st_mtim.tv_nsec;
}

bool MakeFolder(const std::string& a_Path)
{
    return (mkdir(a_Path.c_str(), 0777) == 0) || (errno == EEXIST);
}

// The names in a folder; empty when it cannot be listed.
std::vector<std::string> ListFolder(const std::string& a_Path)
{
    std::vector<std::string> Names;
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(opendir(a_Path.c_str()), closedir);
    if (!Dir)
    {
        return Names;
    }
    while (const dirent* Entry = readdir(Dir.get()))
    {
        const std::string Name = Entry->d_name;
        if ((Name != ".") && (Name != ".."))
        {
            Names.push_back(Name);
        }
    }
    return Names;
}

// A whole number as pakmap writes it in tile paths: "0", "-12", never "+1" or "012".
bool ParseTileNumber(const std::string& a_Text, int64_t& a_Value)
{
    if (a_Text.empty() || (a_Text.size() > 20))
    {
        return false;
    }
    char* End = nullptr;
    errno = 0;
    const long long Value = strtoll(a_Text.c_str(), &End, 10);
    if ((errno != 0) || (*End != '\0') || (std::to_string(Value) != a_Text))
    {
        return false;
    }
    a_Value = Value;
    return true;
}

void AppendChunk(std::string& a_Png, const char* a_Type, const unsigned char* a_Bytes,
                 size_t a_Size)
{
    const uint32_t Size = static_cast<uint32_t>(a_Size);
    const unsigned char Length[4] = {
        static_cast<unsigned char>(Size >> 24), static_cast<unsigned char>(Size >> 16),
        static_cast<unsigned char>(Size >> 8), static_cast<unsigned char>(Size)};
    a_Png.append(reinterpret_cast<const char*>(Length), 4);
    a_Png.append(a_Type, 4);
    a_Png.append(reinterpret_cast<const char*>(a_Bytes), a_Size);
    uLong Crc = crc32(0, reinterpret_cast<const Bytef*>(a_Type), 4);
    Crc = crc32(Crc, a_Bytes, static_cast<uInt>(a_Size));
    const unsigned char CrcBytes[4] = {
        static_cast<unsigned char>(Crc >> 24), static_cast<unsigned char>(Crc >> 16),
        static_cast<unsigned char>(Crc >> 8), static_cast<unsigned char>(Crc)};
    a_Png.append(reinterpret_cast<const char*>(CrcBytes), 4);
}

// A tile as a PNG: RGBA, 8 bits, each row unfiltered (maps are runs of equal pixels, which
// deflate finds without a filter), the rows one zlib stream at a_Level. a_Raw is scratch.
bool EncodeTile(const std::vector<unsigned char>& a_Pixels, int a_Level,
                std::vector<unsigned char>& a_Raw, std::vector<unsigned char>& a_Packed,
                std::string& a_Png)
{
    a_Raw.resize(TILE_PIXELS * (1 + TILE_STRIDE));
    for (size_t Row = 0; Row < TILE_PIXELS; ++Row)
    {
        unsigned char* Out = a_Raw.data() + Row * (1 + TILE_STRIDE);
        Out[0] = 0;
        std::memcpy(Out + 1, a_Pixels.data() + Row * TILE_STRIDE, TILE_STRIDE);
    }
    uLongf Packed = compressBound(static_cast<uLong>(a_Raw.size()));
    a_Packed.resize(Packed);
    if (compress2(a_Packed.data(), &Packed, a_Raw.data(), static_cast<uLong>(a_Raw.size()),
                  a_Level) != Z_OK)
    {
        return false;
    }
    static const unsigned char SIGNATURE[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // 256 x 256, bit depth 8, colour type 6 (RGBA), deflate, adaptive filters, no interlace.
    static const unsigned char HEADER[13] = {0, 0, 1, 0, 0, 0, 1, 0, 8, 6, 0, 0, 0};
    a_Png.assign(reinterpret_cast<const char*>(SIGNATURE), sizeof(SIGNATURE));
    AppendChunk(a_Png, "IHDR", HEADER, sizeof(HEADER));
    AppendChunk(a_Png, "IDAT", a_Packed.data(), Packed);
    AppendChunk(a_Png, "IEND", nullptr, 0);
    return true;
}

// Reads a tile back as 256 x 256 RGBA pixels; "" on success, otherwise why not.
std::string DecodeTile(const std::string& a_Path, std::vector<unsigned char>& a_Pixels)
{
    png_image Image{};
    Image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&Image, a_Path.c_str()))
    {
        return std::string("cannot read the tile: ") + Image.message;
    }
    if ((Image.width != TILE_PIXELS) || (Image.height != TILE_PIXELS))
    {
        png_image_free(&Image);
        return "the tile is not " + std::to_string(TILE_PIXELS) + " x " +
               std::to_string(TILE_PIXELS) + " pixels";
    }
    Image.format = PNG_FORMAT_RGBA;
    a_Pixels.resize(TILE_BYTES);
    if (!png_image_finish_read(&Image, nullptr, a_Pixels.data(), 0, nullptr))
    {
        std::string Why = std::string("cannot read the tile: ") + Image.message;
        png_image_free(&Image);
        return Why;
    }
    return std::string();
}

// Halves a tile into one quarter of its parent: each pixel from two by two of the child.
void HalveInto(const std::vector<unsigned char>& a_Child, unsigned char* a_Quarter)
{
    const size_t Half = TILE_PIXELS / 2;
    for (size_t Row = 0; Row < Half; ++Row)
    {
        const unsigned char* Upper = a_Child.data() + 2 * Row * TILE_STRIDE;
        const unsigned char* Lower = Upper + TILE_STRIDE;
        unsigned char* Out = a_Quarter + Row * TILE_STRIDE;
        for (size_t Column = 0; Column < Half; ++Column)
        {
            const unsigned char* Four[4] = {Upper + 8 * Column, Upper + 8 * Column + 4,
                                            Lower + 8 * Column, Lower + 8 * Column + 4};
            unsigned AlphaSum = 0, AlphaMax = 0, Sum[3] = {0, 0, 0};
            for (const unsigned char* Pixel : Four)
            {
                AlphaSum += Pixel[3];
                AlphaMax = std::max<unsigned>(AlphaMax, Pixel[3]);
                for (int Channel = 0; Channel < 3; ++Channel)
                {
                    Sum[Channel] += unsigned(Pixel[Channel]) * Pixel[3];
                }
            }
            unsigned char* Pixel = Out + 4 * Column;
            if (AlphaSum == 0)
            {
                std::memset(Pixel, 0, 4);
                continue;
            }
            for (int Channel = 0; Channel < 3; ++Channel)
            {
                Pixel[Channel] =
                    static_cast<unsigned char>((Sum[Channel] + AlphaSum / 2) / AlphaSum);
            }
            Pixel[3] = static_cast<unsigned char>(AlphaMax);
        }
    }
}

std::string NowUtc()
{
    const time_t Now = time(nullptr);
    struct tm Parts;
    gmtime_r(&Now, &Parts);
    char Text[32];
    strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
    return Text;
}

bool ReadWholeFile(const std::string& a_Path, std::string& a_Bytes)
{
    std::ifstream File(a_Path, std::ios::binary);
    if (!File)
    {
        return false;
    }
    std::ostringstream Bytes;
    Bytes << File.rdbuf();
    a_Bytes = Bytes.str();
    return !File.bad();
}

// Interleaves the bits of x and z, so that sorting by it walks the tiles as a quadtree: the
// four tiles of any coarser tile come one after another. The bias keeps negative numbers in
// order and is a multiple of every power of two a zoom divides by.
uint64_t QuadtreeKey(int64_t a_X, int64_t a_Z)
{
    auto Spread = [](uint64_t a_Value)
    {
        a_Value &= 0xffffffffu;
        a_Value = (a_Value | (a_Value << 16)) & 0x0000ffff0000ffffull;
        a_Value = (a_Value | (a_Value << 8)) & 0x00ff00ff00ff00ffull;
        a_Value = (a_Value | (a_Value << 4)) & 0x0f0f0f0f0f0f0f0full;
        a_Value = (a_Value | (a_Value << 2)) & 0x3333333333333333ull;
        a_Value = (a_Value | (a_Value << 1)) & 0x5555555555555555ull;
        return a_Value;
    };
    const int64_t BIAS = int64_t(1) << 31;
    return (Spread(static_cast<uint64_t>(a_Z + BIAS)) << 1) |
           Spread(static_cast<uint64_t>(a_X + BIAS));
}

// Where in its parent a tile's halved pixels go.
size_t QuarterOffset(int64_t a_X, int64_t a_Z)
{
    return size_t(a_Z - 2 * FloorDiv(a_Z, 2)) * (TILE_PIXELS / 2) * TILE_STRIDE +
           size_t(a_X - 2 * FloorDiv(a_X, 2)) * (TILE_PIXELS / 2) * BYTES_PER_PIXEL;
}

} // namespace

bool IsTileScale(int a_Scale)
{
    return (a_Scale >= 1) && (a_Scale <= CHUNK_SIDE) && ((a_Scale & (a_Scale - 1)) == 0);
}

cTileMap::cTileMap(cWorldMap& a_World, const sTileOptions& a_Options)
    : m_World(a_World), m_Options(a_Options), m_Extent(a_World.Extent()),
      m_ChunksPerTile(TILE_PIXELS / (CHUNK_SIDE * a_Options.m_Scale))
{
}

std::string cTileMap::TilePath(int a_Zoom, int64_t a_X, int64_t a_Z) const
{
    return m_Options.m_Dir + "/" + std::to_string(a_Zoom) + "/" + std::to_string(a_X) + "/" +
           std::to_string(a_Z) + ".png";
}

void cTileMap::Fail(const std::string& a_Error)
{
    std::lock_guard<std::mutex> Lock(m_ErrorMutex);
    if (!m_bFailed)
    {
        m_Error = a_Error;
        m_bFailed = true;
    }
}

bool cTileMap::CheckLeaflet()
{
    for (const char* Name : LEAFLET_FILES)
    {
        const std::string Path = m_Options.m_LeafletDir + "/" + Name;
        if (access(Path.c_str(), R_OK) != 0)
        {
            m_Error = "Leaflet is not found: cannot read " + Path +
                      " (install libjs-leaflet, or name its folder with --leaflet or "
                      "PAKMAP_LEAFLET)";
            return false;
        }
    }
    return true;
}

std::string cTileMap::Settings() const
{
    return "scale " + std::to_string(m_Options.m_Scale) + ", deepest zoom " +
           std::to_string(m_Counts.m_DeepestZoom) + ", " + m_Options.m_Settings;
}

std::vector<std::string> cTileMap::InputNames() const
{
    std::vector<std::string> Names;
    for (const sSource& Source : m_World.Sources())
    {
        std::unique_ptr<char, void (*)(void*)> Resolved(realpath(Source.m_Path.c_str(), nullptr),
                                                        free);
        Names.push_back(Resolved ? std::string(Resolved.get()) : Source.m_Path);
    }
    return Names;
}

cTileMap::sEarlierRun cTileMap::ReadEarlierRun() const
{
    sEarlierRun Earlier;
    std::string Bytes;
    if (!ReadWholeFile(m_Options.m_Dir + "/" + MAP_JSON, Bytes))
    {
        return Earlier;
    }
    nlohmann::json Json = nlohmann::json::parse(Bytes, nullptr, false);
    if (!Json.is_object() || !Json.contains("drawn_with") || !Json["drawn_with"].is_string() ||
        !Json.contains("inputs") || !Json["inputs"].is_array())
    {
        return Earlier;
    }
    for (const nlohmann::json& Input : Json["inputs"])
    {
        if (!Input.is_string())
        {
            return sEarlierRun();
        }
        Earlier.m_Inputs.insert(Input.get<std::string>());
    }
    Earlier.m_Settings = Json["drawn_with"].get<std::string>();
    Earlier.m_bKnown = true;
    return Earlier;
}

void cTileMap::PlanDeepest()
{
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    auto TileOf = [this](const sChunkRef& a_Chunk)
    {
        return std::pair(FloorDiv(a_Chunk.m_Z, m_ChunksPerTile),
                         FloorDiv(a_Chunk.m_X, m_ChunksPerTile));
    };
    m_Order.resize(Chunks.size());
    for (size_t Index = 0; Index < Chunks.size(); ++Index)
    {
        m_Order[Index] = Index;
    }
    // Chunks are sorted by z, then x, so one tile row's chunks are already together.
    std::stable_sort(m_Order.begin(), m_Order.end(),
                     [&](size_t a_One, size_t a_Other)
                     { return TileOf(Chunks[a_One]) < TileOf(Chunks[a_Other]); });
    cLevel Deepest;
    for (size_t First = 0; First < m_Order.size();)
    {
        const std::pair<int64_t, int64_t> Tile = TileOf(Chunks[m_Order[First]]);
        size_t End = First;
        while ((End < m_Order.size()) && (TileOf(Chunks[m_Order[End]]) == Tile))
        {
            ++End;
        }
        Deepest.push_back({Tile.second, Tile.first, First, End, false});
        First = End;
    }
    m_Levels.clear();
    m_Levels.push_back(std::move(Deepest));
}

cTileMap::cLevel cTileMap::Parents(const cLevel& a_Children)
{
    cLevel Parents;
    for (const sTile& Child : a_Children)
    {
        Parents.push_back({FloorDiv(Child.m_X, 2), FloorDiv(Child.m_Z, 2), 0, 0, false});
    }
    std::sort(Parents.begin(), Parents.end());
    Parents.erase(std::unique(Parents.begin(), Parents.end(),
                              [](const sTile& a_One, const sTile& a_Other)
                              { return !(a_One < a_Other) && !(a_Other < a_One); }),
                  Parents.end());
    return Parents;
}

void cTileMap::LinkParents()
{
    for (size_t Level = 0; Level + 1 < m_Levels.size(); ++Level)
    {
        cLevel& Above = m_Levels[Level + 1];
        for (sTile& Tile : m_Levels[Level])
        {
            const sTile Key = {FloorDiv(Tile.m_X, 2), FloorDiv(Tile.m_Z, 2), 0, 0, false};
            Tile.m_Parent =
                static_cast<size_t>(std::lower_bound(Above.begin(), Above.end(), Key) - Above.begin());
        }
    }
}

// The deepest tiles by their inputs, each coarser one when one below it is redrawn or its
// file is missing. Every tile is drawn again when the settings changed or an input of the
// last run is gone (which tiles held its chunks is not known); the tiles of an input new
// since then are drawn whatever its date, which may be older than the tiles.
void cTileMap::MarkRedrawn(const sEarlierRun& a_Earlier)
{
    const std::vector<std::string>& Inputs = m_InputNames;
    bool bAll = !a_Earlier.m_bKnown || (a_Earlier.m_Settings != Settings());
    const std::set<std::string> Now(Inputs.begin(), Inputs.end());
    for (const std::string& Input : a_Earlier.m_Inputs)
    {
        bAll = bAll || (Now.count(Input) == 0);
    }
    std::vector<int64_t> SourceChanged;
    for (size_t Source = 0; Source < Inputs.size(); ++Source)
    {
        const int64_t Changed = ChangedAt(m_World.Sources()[Source].m_Path);
        const bool bNew = (a_Earlier.m_Inputs.count(Inputs[Source]) == 0);
        SourceChanged.push_back(((Changed < 0) || bNew) ? INT64_MAX : Changed);
    }
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    for (sTile& Tile : m_Levels[0])
    {
        int64_t Newest = -1;
        for (size_t Item = Tile.m_First; Item < Tile.m_End; ++Item)
        {
            Newest = std::max(Newest, SourceChanged[Chunks[m_Order[Item]].m_Source]);
        }
        const int64_t Drawn = ChangedAt(TilePath(ZoomOf(0), Tile.m_X, Tile.m_Z));
        Tile.m_bRedraw = bAll || (Drawn < 0) || (Newest > Drawn);
    }
    for (size_t Level = 1; Level < m_Levels.size(); ++Level)
    {
        for (const sTile& Child : m_Levels[Level - 1])
        {
            if (Child.m_bRedraw)
            {
                m_Levels[Level][Child.m_Parent].m_bRedraw = true;
            }
        }
        for (sTile& Tile : m_Levels[Level])
        {
            Tile.m_bRedraw = Tile.m_bRedraw || bAll ||
                             (ChangedAt(TilePath(ZoomOf(Level), Tile.m_X, Tile.m_Z)) < 0);
        }
    }
}

void cTileMap::DrawRedrawn()
{
    using cPixels = std::vector<unsigned char>;
    struct sJob
    {
        size_t m_Level;
        size_t m_Index;
    };
    // For each coarser tile: how many below it are still to be drawn, and its pixels so far.
    std::vector<std::vector<int>> Pending(m_Levels.size());
    std::vector<std::vector<std::unique_ptr<cPixels>>> Made(m_Levels.size());
    std::vector<sJob> Ready;
    std::vector<size_t> Deepest;
    size_t Total = 0;
    for (size_t Level = 0; Level < m_Levels.size(); ++Level)
    {
        Pending[Level].assign(m_Levels[Level].size(), 0);
        Made[Level].resize(m_Levels[Level].size());
    }
    for (size_t Level = 0; Level < m_Levels.size(); ++Level)
    {
        const cLevel& Tiles = m_Levels[Level];
        for (size_t Index = 0; Index < Tiles.size(); ++Index)
        {
            if (Tiles[Index].m_bRedraw)
            {
                ++Total;
                if (Level == 0)
                {
                    Deepest.push_back(Index);
                }
                if (Tiles[Index].m_Parent != NO_PARENT)
                {
                    ++Pending[Level + 1][Tiles[Index].m_Parent];
                }
            }
        }
    }
    for (size_t Level = 1; Level < m_Levels.size(); ++Level)
    {
        for (size_t Index = 0; Index < m_Levels[Level].size(); ++Index)
        {
            if (m_Levels[Level][Index].m_bRedraw && (Pending[Level][Index] == 0))
            {
                Ready.push_back({Level, Index});
            }
        }
    }
    const cLevel& Bottom = m_Levels[0];
    std::sort(Deepest.begin(), Deepest.end(),
              [&Bottom](size_t a_One, size_t a_Other)
              {
                  return QuadtreeKey(Bottom[a_One].m_X, Bottom[a_One].m_Z) <
                         QuadtreeKey(Bottom[a_Other].m_X, Bottom[a_Other].m_Z);
              });

    const int Threads = static_cast<int>(std::min<size_t>(
        static_cast<size_t>(std::max(1, m_Options.m_Threads)), std::max<size_t>(Total, 1)));
    cChunkPainter Painter(m_World, Threads);
    std::mutex Mutex; // guards everything above and the counts below
    std::condition_variable Changed;
    size_t NextDeepest = 0, Done = 0;
    auto LastShown = std::chrono::steady_clock::now();
    auto Run = [&](int a_Worker)
    {
        cPixels DeepPixels, Child;
        std::unique_lock<std::mutex> Lock(Mutex);
        for (;;)
        {
            Changed.wait(Lock,
                         [&]
                         {
                             return m_bFailed || (Done == Total) || !Ready.empty() ||
                                    (NextDeepest < Deepest.size());
                         });
            if (m_bFailed || (Done == Total))
            {
                break;
            }
            // Coarser tiles first: each one done frees its pixels.
            sJob Job = {0, 0};
            if (!Ready.empty())
            {
                Job = Ready.back();
                Ready.pop_back();
            }
            else
            {
                Job.m_Index = Deepest[NextDeepest++];
            }
            std::unique_ptr<cPixels> Own = std::move(Made[Job.m_Level][Job.m_Index]);
            Lock.unlock();

            const sTile& Tile = m_Levels[Job.m_Level][Job.m_Index];
            bool bDrawn = false;
            cPixels* Pixels = &DeepPixels;
            if (Job.m_Level == 0)
            {
                bDrawn = DrawDeepest(Tile, a_Worker, Painter, DeepPixels);
            }
            else
            {
                if (!Own)
                {
                    Own = std::make_unique<cPixels>(TILE_BYTES, 0);
                }
                Pixels = Own.get();
                bDrawn = DrawCoarser(Job.m_Level, Tile, *Own, Child);
            }
            const bool bHandUp = bDrawn && (Tile.m_Parent != NO_PARENT);
            if (bHandUp)
            {
                Lock.lock();
                std::unique_ptr<cPixels>& Parent = Made[Job.m_Level + 1][Tile.m_Parent];
                if (!Parent)
                {
                    Parent = std::make_unique<cPixels>(TILE_BYTES, 0);
                }
                unsigned char* Quarter = Parent->data() + QuarterOffset(Tile.m_X, Tile.m_Z);
                Lock.unlock();
                // Each tile has its own quarter, and the parent is not taken before the
                // count below says all four are in.
                HalveInto(*Pixels, Quarter);
            }
            Own.reset();

            Lock.lock();
            ++Done;
            if (bHandUp && (--Pending[Job.m_Level + 1][Tile.m_Parent] == 0))
            {
                Ready.push_back({Job.m_Level + 1, Tile.m_Parent});
            }
            Changed.notify_all();
            const auto Now = std::chrono::steady_clock::now();
            if (m_Options.m_bProgress &&
                ((Now - LastShown > std::chrono::milliseconds(200)) || (Done == Total)))
            {
                LastShown = Now;
                fprintf(stderr, "\rpakmap: %zu of %zu tiles drawn", Done, Total);
            }
        }
        // Whoever stops on a failure wakes the others, so that they stop too.
        Changed.notify_all();
    };
    std::vector<std::thread> Helpers;
    for (int Worker = 1; Worker < Threads; ++Worker)
    {
        Helpers.emplace_back(Run, Worker);
    }
    Run(0);
    for (std::thread& Helper : Helpers)
    {
        Helper.join();
    }
    Painter.Finish();
    if (m_Options.m_bProgress && (Total > 0))
    {
        fprintf(stderr, "\n");
    }
    size_t Tiles = 0;
    for (const cLevel& Level : m_Levels)
    {
        Tiles += Level.size();
    }
    m_Counts.m_Drawn += Total;
    m_Counts.m_Kept += Tiles - Total;
}

bool cTileMap::WriteTile(int a_Zoom, const sTile& a_Tile,
                         const std::vector<unsigned char>& a_Pixels)
{
    thread_local std::vector<unsigned char> Raw, Packed;
    thread_local std::string Png;
    if (!EncodeTile(a_Pixels, m_Options.m_Level, Raw, Packed, Png))
    {
        Fail("cannot compress a tile");
        return false;
    }
    const std::string Column =
        m_Options.m_Dir + "/" + std::to_string(a_Zoom) + "/" + std::to_string(a_Tile.m_X);
    if (!MakeFolder(Column))
    {
        Fail("cannot make " + Column + ": " + strerror(errno));
        return false;
    }
    return WriteFile(TilePath(a_Zoom, a_Tile.m_X, a_Tile.m_Z), Png);
}

bool cTileMap::WriteFile(const std::string& a_Path, const std::string& a_Bytes)
{
    cWholeFileWriter File(a_Path);
    if (!File || !File.Write(a_Bytes.data(), a_Bytes.size()) || !File.Commit())
    {
        Fail("cannot write " + a_Path + ": " + strerror(File.Errno() ? File.Errno() : errno));
        return false;
    }
    return true;
}

bool cTileMap::DrawDeepest(const sTile& a_Tile, int a_Worker, cChunkPainter& a_Painter,
                           std::vector<unsigned char>& a_Pixels)
{
    a_Pixels.assign(TILE_BYTES, 0);
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    const int Scale = m_Options.m_Scale;
    const size_t ChunkPixels = size_t(CHUNK_SIDE) * static_cast<size_t>(Scale);
    // The blocks drawn (all of them unless an area cuts the map), relative to each chunk.
    const int64_t FirstX = m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left;
    const int64_t FirstZ = m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top;
    const int64_t LastX = FirstX + m_Extent.m_BlocksWide - 1;
    const int64_t LastZ = FirstZ + m_Extent.m_BlocksHigh - 1;
    auto Clamp = [](int64_t a_Value)
    { return static_cast<int>(std::min<int64_t>(std::max<int64_t>(a_Value, 0), CHUNK_SIDE - 1)); };
    bool bAllDrawn = true;
    for (size_t Item = a_Tile.m_First; Item < a_Tile.m_End; ++Item)
    {
        const sChunkRef& Chunk = Chunks[m_Order[Item]];
        const int64_t X = int64_t(Chunk.m_X) * CHUNK_SIDE;
        const int64_t Z = int64_t(Chunk.m_Z) * CHUNK_SIDE;
        const sColumnWindow Shown = {Clamp(FirstX - X), Clamp(FirstZ - Z), Clamp(LastX - X),
                                     Clamp(LastZ - Z)};
        const size_t Column = static_cast<size_t>(Chunk.m_X - a_Tile.m_X * m_ChunksPerTile);
        const size_t Row = static_cast<size_t>(Chunk.m_Z - a_Tile.m_Z * m_ChunksPerTile);
        bAllDrawn = a_Painter.Paint(m_Order[Item], a_Worker, Scale,
                                    a_Pixels.data() + Row * ChunkPixels * TILE_STRIDE +
                                        Column * ChunkPixels * BYTES_PER_PIXEL,
                                    TILE_STRIDE, Shown) &&
                    bAllDrawn;
    }
    if (!WriteTile(ZoomOf(0), a_Tile, a_Pixels))
    {
        return false;
    }
    // A tile with a hole where a chunk could not be drawn is dated older than any input, so
    // that the next run draws it again.
    if (!bAllDrawn)
    {
        const struct timespec Epoch[2] = {{0, 0}, {0, 0}};
        utimensat(AT_FDCWD, TilePath(ZoomOf(0), a_Tile.m_X, a_Tile.m_Z).c_str(), Epoch, 0);
    }
    return true;
}

bool cTileMap::DrawCoarser(size_t a_Level, const sTile& a_Tile,
                           std::vector<unsigned char>& a_Pixels,
                           std::vector<unsigned char>& a_Child)
{
    const cLevel& Below = m_Levels[a_Level - 1];
    for (int64_t Step = 0; Step < 4; ++Step)
    {
        const sTile Key = {2 * a_Tile.m_X + Step % 2, 2 * a_Tile.m_Z + Step / 2, 0, 0, false};
        auto Found = std::lower_bound(Below.begin(), Below.end(), Key);
        if ((Found == Below.end()) || (Key < *Found) || Found->m_bRedraw)
        {
            continue;
        }
        const std::string Path = TilePath(ZoomOf(a_Level - 1), Key.m_X, Key.m_Z);
        const std::string Problem = DecodeTile(Path, a_Child);
        if (!Problem.empty())
        {
            Fail(Path + ": " + Problem);
            return false;
        }
        HalveInto(a_Child, a_Pixels.data() + QuarterOffset(Key.m_X, Key.m_Z));
    }
    return WriteTile(ZoomOf(a_Level), a_Tile, a_Pixels);
}

bool cTileMap::Draw()
{
    if (!CheckLeaflet())
    {
        return false;
    }
    if (!MakeFolder(m_Options.m_Dir))
    {
        m_Error = "cannot make " + m_Options.m_Dir + ": " + strerror(errno);
        return false;
    }
    // The zooms: coarser ones until the world is in one tile or stops shrinking.
    PlanDeepest();
    for (;;)
    {
        const cLevel& Top = m_Levels.back();
        cLevel Next = Parents(Top);
        auto Span = [](const cLevel& a_Level, bool a_bX)
        {
            int64_t Min = INT64_MAX, Max = INT64_MIN;
            for (const sTile& Tile : a_Level)
            {
                Min = std::min(Min, a_bX ? Tile.m_X : Tile.m_Z);
                Max = std::max(Max, a_bX ? Tile.m_X : Tile.m_Z);
            }
            return Max - Min;
        };
        if ((Top.size() == 1) ||
            ((Span(Next, true) == Span(Top, true)) && (Span(Next, false) == Span(Top, false))))
        {
            break;
        }
        m_Levels.push_back(std::move(Next));
    }
    m_Counts.m_DeepestZoom = static_cast<int>(m_Levels.size() - 1);
    LinkParents();
    m_InputNames = InputNames();
    MarkRedrawn(ReadEarlierRun());
    RemoveLeftOvers();
    for (size_t Level = 0; Level < m_Levels.size(); ++Level)
    {
        if (!MakeFolder(m_Options.m_Dir + "/" + std::to_string(ZoomOf(Level))))
        {
            m_Error = "cannot make a zoom folder in " + m_Options.m_Dir + ": " + strerror(errno);
            return false;
        }
    }
    // Tiles may be drawn again, so one sync of the whole folder at the end stands for a sync
    // per tile, which would cost more than drawing them.
    cWholeFileWriter::SetSync(false);
    DrawRedrawn();
    if (!m_bFailed)
    {
        RemoveStale();
    }
    const bool bWritten = !m_bFailed && WritePage() && WriteMapJson();
    cWholeFileWriter::SetSync(true);
    if (!bWritten)
    {
        return false;
    }
    const int Folder = open(m_Options.m_Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool bSynced = (Folder >= 0) && (syncfs(Folder) == 0);
    const int SyncErrno = errno;
    if (Folder >= 0)
    {
        close(Folder);
    }
    if (!bSynced)
    {
        m_Error = "cannot sync " + m_Options.m_Dir + ": " + strerror(SyncErrno);
        return false;
    }
    return true;
}

void cTileMap::RemoveLeftOvers()
{
    const std::string& Dir = m_Options.m_Dir;
    for (const std::string& Folder : {Dir, Dir + "/leaflet", Dir + "/leaflet/images"})
    {
        cWholeFileWriter::RemoveLeftOvers(Folder);
    }
    for (const std::string& ZoomName : ListFolder(Dir))
    {
        int64_t Zoom = 0;
        if (!ParseTileNumber(ZoomName, Zoom) || (Zoom < 0))
        {
            continue;
        }
        for (const std::string& XName : ListFolder(Dir + "/" + ZoomName))
        {
            int64_t X = 0;
            if (ParseTileNumber(XName, X))
            {
                cWholeFileWriter::RemoveLeftOvers(Dir + "/" + ZoomName + "/" + XName);
            }
        }
    }
}

void cTileMap::RemoveStale()
{
    for (const std::string& ZoomName : ListFolder(m_Options.m_Dir))
    {
        int64_t Zoom = 0;
        if (!ParseTileNumber(ZoomName, Zoom) || (Zoom < 0))
        {
            continue;
        }
        const std::string ZoomFolder = m_Options.m_Dir + "/" + ZoomName;
        const cLevel* Level = (Zoom < int64_t(m_Levels.size()))
                                  ? &m_Levels[m_Levels.size() - 1 - size_t(Zoom)]
                                  : nullptr;
        for (const std::string& XName : ListFolder(ZoomFolder))
        {
            int64_t X = 0;
            if (!ParseTileNumber(XName, X))
            {
                continue;
            }
            const std::string Column = ZoomFolder + "/" + XName;
            for (const std::string& Name : ListFolder(Column))
            {
                int64_t Z = 0;
                if ((Name.size() < 5) || (Name.compare(Name.size() - 4, 4, ".png") != 0) ||
                    !ParseTileNumber(Name.substr(0, Name.size() - 4), Z))
                {
                    continue;
                }
                const sTile Key = {X, Z, 0, 0, false};
                const bool bInMap =
                    (Level != nullptr) && std::binary_search(Level->begin(), Level->end(), Key);
                if (!bInMap && (unlink((Column + "/" + Name).c_str()) == 0))
                {
                    ++m_Counts.m_Removed;
                }
            }
            rmdir(Column.c_str()); // only when it is empty now
        }
        rmdir(ZoomFolder.c_str());
    }
}

bool cTileMap::WritePage()
{
    const std::string LeafletFolder = m_Options.m_Dir + "/leaflet";
    const std::string ImagesFolder = LeafletFolder + "/images";
    if (!MakeFolder(LeafletFolder) || !MakeFolder(ImagesFolder))
    {
        m_Error = "cannot make " + ImagesFolder + ": " + strerror(errno);
        return false;
    }
    std::vector<std::pair<std::string, std::string>> Copies;
    for (const char* Name : LEAFLET_FILES)
    {
        Copies.emplace_back(m_Options.m_LeafletDir + "/" + Name, LeafletFolder + "/" + Name);
    }
    for (const std::string& Name : ListFolder(m_Options.m_LeafletDir + "/images"))
    {
        Copies.emplace_back(m_Options.m_LeafletDir + "/images/" + Name, ImagesFolder + "/" + Name);
    }
    for (const std::pair<std::string, std::string>& Copy : Copies)
    {
        std::string Bytes;
        if (!ReadWholeFile(Copy.first, Bytes))
        {
            m_Error = "cannot read " + Copy.first + ": " + strerror(errno);
            return false;
        }
        if (!WriteFile(Copy.second, Bytes))
        {
            return false;
        }
    }
    nlohmann::json Settings = {
        {"deepestZoom", m_Counts.m_DeepestZoom},
        {"scale", m_Options.m_Scale},
        {"tileSize", TILE_PIXELS},
        {"bounds",
         {m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left,
          m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top,
          m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left + m_Extent.m_BlocksWide - 1,
          m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top + m_Extent.m_BlocksHigh - 1}},
    };
    // The deepest tiles that exist, so that the page asks for no others.
    std::string List = "var TILES = [";
    for (const sTile& Tile : m_Levels[0])
    {
        List += std::to_string(Tile.m_X) + "," + std::to_string(Tile.m_Z) + ",";
    }
    if (List.back() == ',')
    {
        List.pop_back();
    }
    List += "];\n";
    if (!WriteFile(m_Options.m_Dir + "/tiles.js", List))
    {
        return false;
    }
    std::string Page = TILES_PAGE;
    const std::string PLACE = "/*MAP*/";
    const size_t At = Page.find(PLACE);
    if (At != std::string::npos)
    {
        Page.replace(At, PLACE.size(), Settings.dump());
    }
    return WriteFile(m_Options.m_Dir + "/index.html", Page);
}

bool cTileMap::WriteMapJson()
{
    std::vector<std::string> Inputs = m_InputNames;
    std::sort(Inputs.begin(), Inputs.end());
    const int64_t MinX = m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left;
    const int64_t MinZ = m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top;
    nlohmann::json Json = {
        {"bounds",
         {{"min_x", MinX},
          {"min_z", MinZ},
          {"max_x", MinX + m_Extent.m_BlocksWide - 1},
          {"max_z", MinZ + m_Extent.m_BlocksHigh - 1}}},
        {"min_zoom", 0},
        {"max_zoom", m_Counts.m_DeepestZoom},
        {"tile_size", TILE_PIXELS},
        {"pixels_per_block", m_Options.m_Scale},
        {"tile_path", "{zoom}/{x}/{z}.png"},
        {"tiles", m_Levels.empty() ? 0 : m_Levels[0].size()},
        {"chunks", m_World.ChunkCount()},
        {"drawn", NowUtc()},
        {"drawn_with", Settings()},
        {"inputs", Inputs},
    };
    return WriteFile(m_Options.m_Dir + "/" + MAP_JSON, Json.dump(2) + "\n");
}

} // namespace Map
