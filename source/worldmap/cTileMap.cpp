/*
 * Keeps a folder of square map tiles, with a Leaflet page, marker and damage lists and the record
 * map.json, in step with a world. Open comes first: it reads Leaflet's files, opens the folder,
 * judges the earlier record and takes the lock. Draw then plans the levels from the deepest (index
 * 0) upward, surveys each layer without writing, marks what must be drawn again and draws it on
 * worker threads, where a finished tile is halved into its parent. m_Levels and m_ZoomFolders
 * belong to the selected layer, and SelectLayer swaps the other layers' in and out. The record is
 * marked incomplete before tiles change and complete after the final sync, so that the next run
 * can tell a stopped one.
 */
#include "worldmap/cTileMap.h"

#include "formats/RestFormat.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"
#include "worldmap/Caves.h"
#include "worldmap/ColumnData.h"
#include "worldmap/Damage.h"
#include "worldmap/TilesPage.h"
#include "worldmap/cPngWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <thread>

namespace Map
{

namespace
{

// Size of one decoded tile without padding between rows. Drawing, halving and decoding all use
// buffers of this size with TILE_STRIDE as the row step, so a buffer can pass from one to the
// other.
constexpr size_t TILE_BYTES = size_t(TILE_PIXELS) * TILE_PIXELS * BYTES_PER_PIXEL;
constexpr size_t TILE_STRIDE = size_t(TILE_PIXELS) * BYTES_PER_PIXEL;
const char* const MAP_JSON = "map.json";
const char* const LEAFLET_FOLDER = "leaflet";
const char* const IMAGES_FOLDER = "images";
const char* const LEAFLET_FILES[] = {"leaflet.js", "leaflet.css"};
const char* const MARKERS_JSON = "markers.json";
const char* const MARKERS_JS = "markers.js";
const char* const DAMAGE_JSON = "damage.json";
const char* const DAMAGE_JS = "damage.js";
// CheckPageEntries looks at these names before anything is written, so a file that WritePage
// starts to write in the map's folder belongs here too. map.json is not listed because OpenFolder
// checks it before reading it.
const char* const PAGE_FILES[] = {"index.html", "tiles.js",  MARKERS_JSON,
                                  MARKERS_JS,   DAMAGE_JSON, DAMAGE_JS};
// Bounds of what is read whole: a record names every tile (some 70 bytes each, with its
// stamp); Leaflet's files are a few hundred KiB.
constexpr size_t MAX_RECORD_BYTES = size_t(1) << 30;
constexpr size_t MAX_LEAFLET_BYTES = size_t(64) << 20;

// Division that rounds down, so that negative coordinates fall into the right tile: -1 by 16 gives
// -((1 + 15) / 16) = -1, where plain division would give 0 and merge it with the tile at the
// origin. a_Divisor must be above 0.
int64_t FloorDiv(int64_t a_Value, int64_t a_Divisor)
{
    return (a_Value >= 0) ? a_Value / a_Divisor : -((-a_Value + a_Divisor - 1) / a_Divisor);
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
    // The longest int64 text, -9223372036854775808, has 20 characters, so nothing longer can be a
    // number that fits.
    if (a_Text.empty() || (a_Text.size() > 20))
    {
        return false;
    }
    char* End = nullptr;
    errno = 0;
    const long long Value = strtoll(a_Text.c_str(), &End, 10);
    // strtoll also takes leading spaces, a plus sign and leading zeros. Writing the value out
    // again and comparing catches these: "012" reads as 12, which prints as "12" and differs, and
    // "-0" prints as "0". One number thus has one accepted spelling, and one file name.
    if ((errno != 0) || (*End != '\0') || (std::to_string(Value) != a_Text))
    {
        return false;
    }
    a_Value = Value;
    return true;
}

// This thread's tile encoder for a_Level; the tiles' rows are one libdeflate stream.
cPngEncoder& TileEncoder(int a_Level)
{
    // Encode works in buffers that the encoder owns, so threads cannot share one; each thread
    // keeps its own and reuses it from tile to tile until the level asked for changes.
    thread_local std::unique_ptr<cPngEncoder> Encoder;
    thread_local int Level = 0;
    if (!Encoder || (Level != a_Level))
    {
        Encoder = std::make_unique<cPngEncoder>(a_Level);
        Level = a_Level;
    }
    return *Encoder;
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
    // The buffer below is sized for exactly one tile, so the dimensions must be checked before
    // libpng writes pixels into it. A picture given up after a successful begin has to be freed
    // here, since finish_read is not reached.
    if ((Image.width != TILE_PIXELS) || (Image.height != TILE_PIXELS))
    {
        png_image_free(&Image);
        return "the tile is not " + std::to_string(TILE_PIXELS) + " x " +
               std::to_string(TILE_PIXELS) + " pixels";
    }
    // The file may be indexed, RGB or RGBA, as cPngEncoder picks what is smallest; libpng converts
    // each of them to the RGBA that HalveInto expects. The stride of 0 passed below means rows
    // packed without padding.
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
        // One output row takes child rows 2 Row and 2 Row + 1. The output steps by a whole
        // TILE_STRIDE as well, because a_Quarter points into the full parent picture and the other
        // half of each row belongs to the neighbouring quarter.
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
                    // Colours are weighted by alpha, so that transparent pixels do not darken the
                    // map's edge. One pixel of red 200 at alpha 255 beside three transparent ones
                    // sums to 51000, and (51000 + 127) / 255 is 200; a plain mean would give 50.
                    Sum[Channel] += unsigned(Pixel[Channel]) * Pixel[3];
                }
            }
            unsigned char* Pixel = Out + 4 * Column;
            // Four transparent pixels leave nothing to divide by, so the result is written as
            // transparent black directly.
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
            // The largest alpha is kept, not the mean: one opaque pixel of four stays opaque, so a
            // lone chunk does not fade out a little more at each coarser zoom.
            Pixel[3] = static_cast<unsigned char>(AlphaMax);
        }
    }
}

// Seconds in UTC, for the record's "drawn" entry. ReadEarlierRun does not look at that entry, so
// the time has no say in which tiles are kept.
std::string NowUtc()
{
    const time_t Now = time(nullptr);
    struct tm Parts;
    gmtime_r(&Now, &Parts);
    char Text[32];
    strftime(Text, sizeof(Text), "%Y-%m-%dT%H:%M:%SZ", &Parts);
    return Text;
}

// A tile as the record names it, "<zoom>/<x>/<z>.png", or its column data,
// "<zoom>/<x>/<z>.js", split; false for any other name, so that a record cannot lead anywhere
// else.
bool ParseTileName(const std::string& a_Name, std::string& a_Zoom, std::string& a_Column,
                   std::string& a_File)
{
    // "3/-2/7.png" splits into zoom "3", column "-2" and file "7.png". A dot before the second
    // slash is refused, so the ending that is compared belongs to the file and not to a folder.
    const size_t First = a_Name.find('/');
    const size_t Second = (First == std::string::npos) ? First : a_Name.find('/', First + 1);
    const size_t Dot = a_Name.rfind('.');
    if ((Second == std::string::npos) || (Dot == std::string::npos) || (Dot < Second) ||
        ((a_Name.compare(Dot, std::string::npos, ".png") != 0) &&
         (a_Name.compare(Dot, std::string::npos, COLUMN_SCRIPT_SUFFIX) != 0)))
    {
        return false;
    }
    a_Zoom = a_Name.substr(0, First);
    a_Column = a_Name.substr(First + 1, Second - First - 1);
    a_File = a_Name.substr(Second + 1);
    // All three parts must be numbers in their one accepted spelling. A part such as "..", an
    // empty one or one with a further slash fails in ParseTileNumber, which matters because
    // RemoveStale deletes what these names lead to.
    int64_t Number = 0;
    return ParseTileNumber(a_Zoom, Number) && (Number >= 0) && ParseTileNumber(a_Column, Number) &&
           ParseTileNumber(a_Name.substr(Second + 1, Dot - Second - 1), Number);
}

// Interleaves the bits of x and z, so that sorting by it walks the tiles as a quadtree: the
// four tiles of any coarser tile come one after another. The bias keeps negative numbers in
// order and is a multiple of every power of two a zoom divides by.
uint64_t QuadtreeKey(int64_t a_X, int64_t a_Z)
{
    // Moves bit n of a 32-bit value to bit 2n by spreading ever smaller groups apart, which leaves
    // a gap after each bit for the other coordinate. With biased x 3 and z 1, x spreads to 5, z to
    // 1 and then shifts to 2, and the key is 7.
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
    // Tile numbers must lie in the int32 range, as Spread keeps 32 bits. The bias turns -1 into
    // 0x7fffffff and 0 into 0x80000000, so negative tiles sort before the others instead of after
    // them.
    const int64_t BIAS = int64_t(1) << 31;
    return (Spread(static_cast<uint64_t>(a_Z + BIAS)) << 1) |
           Spread(static_cast<uint64_t>(a_X + BIAS));
}

// Where in its parent a tile's halved pixels go.
size_t QuarterOffset(int64_t a_X, int64_t a_Z)
{
    // The difference from twice the parent's number is 0 or 1 for negative tiles too: tile -3 has
    // parent -2, and -3 + 4 = 1, so it goes into the second half. z picks the upper or lower half,
    // x the left or right one.
    return size_t(a_Z - 2 * FloorDiv(a_Z, 2)) * (TILE_PIXELS / 2) * TILE_STRIDE +
           size_t(a_X - 2 * FloorDiv(a_X, 2)) * (TILE_PIXELS / 2) * BYTES_PER_PIXEL;
}

} // namespace

// Accepts 1, 2, 4, 8 and 16. A power of two has a single bit set, so ANDing it with one less gives
// 0, while 6 & 5 is 4 and is refused. Powers of two let a whole number of chunks fill a tile's
// side.
bool IsTileScale(int a_Scale)
{
    return (a_Scale >= 1) && (a_Scale <= CHUNK_SIDE) && ((a_Scale & (a_Scale - 1)) == 0);
}

// The scale must be one that IsTileScale accepts: 0 would divide by zero here, and other values
// need not fit whole chunks into a tile. No file is touched until Open.
cTileMap::cTileMap(cWorldMap& a_World, const sTileOptions& a_Options)
    : m_World(a_World), m_Options(a_Options),
      m_ChunksPerTile(TILE_PIXELS / (CHUNK_SIDE * a_Options.m_Scale))
{
}

// The day view's tiles lie directly in the map's folder, and each other layer's in a folder of its
// own name, for example "night/". The slash at the end lets callers put a tile name straight after
// it.
std::string cTileMap::Prefix(size_t a_Layer) const
{
    const sTileLayer& Layer = m_Options.m_Layers[a_Layer];
    return (Layer.m_View == eView::Day) ? std::string() : Layer.m_Name + "/";
}

// MarkRedrawn compares this text with what the last run recorded for the layer. WriteMapJson puts
// the same text together for all layers, so the two must stay alike, or each run would draw the
// layer again.
std::string cTileMap::LayerSettings() const
{
    return Settings() + ", view " + m_Options.m_Layers[m_Layer].m_Name;
}

// Makes a_Layer the one that m_Levels, m_ZoomFolders and m_LayerFolder describe. The first swap
// puts the current layer's state back in its slot, and the second takes the new one out. The
// selected layer's own slot is not up to date meanwhile, so readers must use m_Levels for it, as
// ChangesTiles does. With a_bMake false a missing folder is no error and m_LayerFolder stays
// empty.
bool cTileMap::SelectLayer(size_t a_Layer, bool a_bMake)
{
    if (m_OtherLayers.size() < m_Options.m_Layers.size())
    {
        // The first layer selected: every layer starts with the planned tiles.
        m_OtherLayers.resize(m_Options.m_Layers.size());
        for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
        {
            m_OtherLayers[Layer].m_Levels = m_Levels;
        }
        m_Layer = a_Layer;
    }
    std::swap(m_OtherLayers[m_Layer].m_Levels, m_Levels);
    std::swap(m_OtherLayers[m_Layer].m_ZoomFolders, m_ZoomFolders);
    m_Layer = a_Layer;
    std::swap(m_OtherLayers[m_Layer].m_Levels, m_Levels);
    std::swap(m_OtherLayers[m_Layer].m_ZoomFolders, m_ZoomFolders);
    const std::string Name = Prefix(a_Layer);
    if (Name.empty())
    {
        // Opening "." gives the day layer a descriptor of its own, so that m_LayerFolder can be
        // replaced or closed without closing m_Folder.
        m_LayerFolder = OpenFolderIn(m_Folder.Get(), ".", false);
        return true;
    }
    const std::string Folder = Name.substr(0, Name.size() - 1);
    m_Error = CheckEntry(m_Folder.Get(), Folder, eEntry::Folder, Shown(Folder));
    if (!m_Error.empty())
    {
        return false;
    }
    m_LayerFolder = OpenFolderIn(m_Folder.Get(), Folder, a_bMake);
    if (a_bMake && !m_LayerFolder)
    {
        m_Error = "cannot make " + Shown(Folder) + ": " + strerror(errno);
        return false;
    }
    return true;
}

// A run that was refused before it began to write leaves no folder behind: what OpenFolder made is
// taken away again. The lock's entry is dealt with first, since rmdir fails on a folder that still
// holds anything. Once m_bStarted is set, everything stays.
cTileMap::~cTileMap()
{
    if (m_bStarted || !m_Folder)
    {
        return;
    }
    m_Lock.RemoveMade(m_Folder.Get());
    if (m_bMadeFolder)
    {
        rmdir(m_Options.m_Dir.c_str()); // only when it is still empty
    }
}

// Leaflet is read first, so that when it is missing the run ends before a folder is made or
// locked.
bool cTileMap::Open()
{
    return ReadLeaflet() && OpenFolder();
}

// A path for error messages. The files themselves are reached through open folder descriptors, not
// through this text.
std::string cTileMap::TilePath(int a_Zoom, int64_t a_X, int64_t a_Z) const
{
    return m_Options.m_Dir + "/" + Prefix(m_Layer) + std::to_string(a_Zoom) + "/" +
           std::to_string(a_X) + "/" + std::to_string(a_Z) + ".png";
}

// Callable from the drawing threads. The first failure is kept, since later ones may just follow
// from it, and m_bFailed makes the workers in DrawRedrawn stop before they take another tile.
void cTileMap::Fail(const std::string& a_Error)
{
    std::lock_guard<std::mutex> Lock(m_ErrorMutex);
    if (!m_bFailed)
    {
        m_Error = a_Error;
        m_bFailed = true;
    }
}

// Loads all of Leaflet into memory before the folder is touched, and WritePage copies it out at
// the end. A missing images folder is no error here, as ListFolder then returns no names; a
// missing leaflet.js or leaflet.css is. Names are sorted because readdir promises no order.
bool cTileMap::ReadLeaflet()
{
    std::vector<std::string> Images = ListFolder(m_Options.m_LeafletDir + "/" + IMAGES_FOLDER);
    std::sort(Images.begin(), Images.end());
    auto Read = [this](const std::string& a_Name, const std::string& a_Source,
                       std::vector<std::pair<std::string, std::string>>& a_Files)
    {
        std::string Bytes;
        const std::string Unread = Support::ReadWholeFile(a_Source, MAX_LEAFLET_BYTES, Bytes);
        if (!Unread.empty())
        {
            m_Error = "Leaflet is not found: cannot read " + a_Source + " (" + Unread +
                      "; install libjs-leaflet, or name its folder with --leaflet or "
                      "PAKMAP_LEAFLET)";
            return false;
        }
        a_Files.emplace_back(a_Name, std::move(Bytes));
        return true;
    };
    for (const char* Name : LEAFLET_FILES)
    {
        if (!Read(Name, m_Options.m_LeafletDir + "/" + Name, m_LeafletFiles))
        {
            return false;
        }
    }
    for (const std::string& Name : Images)
    {
        if (!Read(Name, m_Options.m_LeafletDir + "/" + IMAGES_FOLDER + "/" + Name,
                  m_LeafletImages))
        {
            return false;
        }
    }
    return true;
}

bool cTileMap::OpenFolder()
{
    const std::string& Dir = m_Options.m_Dir;
    m_Folder = cDescriptor(open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!m_Folder && (errno == ENOENT) && (mkdir(Dir.c_str(), 0777) == 0))
    {
        m_bMadeFolder = true;
    }
    // EEXIST comes from mkdir when another process made the folder between the two calls. It is
    // then opened like an existing one, and m_bMadeFolder stays unset so that the destructor does
    // not remove a folder this run did not make.
    if (!m_Folder && ((errno == EEXIST) || m_bMadeFolder))
    {
        m_Folder = cDescriptor(open(Dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!m_Folder)
    {
        m_Error = "cannot open " + Dir + ": " + strerror(errno);
        return false;
    }
    const std::string NotAMap = Dir + " is not empty and holds no map.json that pakmap wrote: "
                                      "refusing to draw into a folder that is not a map (name "
                                      "an empty or new folder)";
    // Told before the lock, so that a folder that is not the map's is left untouched; read
    // again under it when a run that held it has replaced the record since.
    auto RecordStamp = [this]()
    {
        // Inode, size and modification time identify the record without reading it; an empty text
        // stands for no map.json. A symlink is stamped as itself, not as its target.
        struct stat Info;
        return (fstatat(m_Folder.Get(), MAP_JSON, &Info, AT_SYMLINK_NOFOLLOW) != 0)
                   ? std::string()
                   : std::to_string(Info.st_ino) + " " + std::to_string(Info.st_size) + " " +
                         std::to_string(Info.st_mtim.tv_sec) + "." +
                         std::to_string(Info.st_mtim.tv_nsec);
    };
    std::string Read;
    // The first round judges the record without the lock and then takes it. The second, under the
    // lock, ends at once when the stamp is unchanged and otherwise judges the new record. Each
    // stamp is taken before the read it belongs to, so that a record replaced during the read
    // shows up as changed.
    for (bool bLocked : {false, true})
    {
        const std::string Stamp = RecordStamp();
        if (bLocked && (Stamp == Read))
        {
            break;
        }
        Read = Stamp;
        m_Error = CheckEntry(m_Folder.Get(), MAP_JSON, eEntry::File, Shown(MAP_JSON));
        if (!m_Error.empty())
        {
            return false;
        }
        m_Earlier = ReadEarlierRun();
        // Two kinds of folder are accepted: one whose record pakmap wrote, and one with nothing in
        // it but perhaps the lock's file. Anything else could be a user's folder that the map
        // would mix its files into.
        if (!m_Earlier.m_bOurs && !IsEmptyFolder())
        {
            m_Error = NotAMap;
            return false;
        }
        if (!bLocked)
        {
            m_Error = m_Lock.Take(m_Folder.Get(), Dir);
            if (!m_Error.empty())
            {
                return false;
            }
        }
    }
    return true;
}

// A folder that cannot be listed counts as not empty, so it is refused rather than drawn into. The
// lock's own file is overlooked, since it can be there before any map is.
bool cTileMap::IsEmptyFolder() const
{
    std::vector<std::string> Names;
    return NamesIn(m_Folder.Get(), Names) &&
           std::all_of(Names.begin(), Names.end(),
                       [](const std::string& a_Name) { return a_Name == cFolderLock::NAME; });
}

// Draw calls this before it plans anything, so that a name taken by the wrong kind of entry stops
// the run while the folder is still unchanged. An empty text means no problem; the first one that
// is not empty becomes the error.
bool cTileMap::CheckPageEntries()
{
    std::vector<std::string> Problems;
    for (const char* Name : PAGE_FILES)
    {
        Problems.push_back(CheckEntry(m_Folder.Get(), Name, eEntry::File, Shown(Name)));
    }
    Problems.push_back(
        CheckEntry(m_Folder.Get(), LEAFLET_FOLDER, eEntry::Folder, Shown(LEAFLET_FOLDER)));
    const cDescriptor Leaflet = OpenFolderIn(m_Folder.Get(), LEAFLET_FOLDER, false);
    const std::string LeafletShown = Shown(LEAFLET_FOLDER) + "/";
    if (Leaflet)
    {
        for (const auto& File : m_LeafletFiles)
        {
            Problems.push_back(
                CheckEntry(Leaflet.Get(), File.first, eEntry::File, LeafletShown + File.first));
        }
        Problems.push_back(CheckEntry(Leaflet.Get(), IMAGES_FOLDER, eEntry::Folder,
                                      LeafletShown + IMAGES_FOLDER));
        const cDescriptor Images = OpenFolderIn(Leaflet.Get(), IMAGES_FOLDER, false);
        for (const auto& File : m_LeafletImages)
        {
            // Without an images folder there is nothing inside it that could be in the way, so
            // each name counts as free.
            Problems.push_back(Images ? CheckEntry(Images.Get(), File.first, eEntry::File,
                                                   LeafletShown + IMAGES_FOLDER + "/" +
                                                       File.first)
                                      : std::string());
        }
    }
    for (const std::string& Problem : Problems)
    {
        if (!Problem.empty())
        {
            m_Error = Problem;
            return false;
        }
    }
    return true;
}

// Records for each planned tile of the selected layer whether its file is there and with what
// stamp, without writing. m_ZoomFolders is indexed by zoom and m_Levels by level, which run in
// opposite directions: with four levels, level 0 is zoom 3.
bool cTileMap::SurveyTiles()
{
    m_ZoomFolders.resize(m_Levels.size());
    for (size_t Level = 0; Level < m_Levels.size(); ++Level)
    {
        const int Zoom = ZoomOf(Level);
        const std::string ZoomName = std::to_string(Zoom);
        if (!m_LayerFolder)
        {
            continue; // the layer's folder is not there, nor any of its tiles
        }
        m_Error = CheckEntry(m_LayerFolder.Get(), ZoomName, eEntry::Folder,
                             Shown(Prefix(m_Layer) + ZoomName));
        if (!m_Error.empty())
        {
            return false;
        }
        m_ZoomFolders[size_t(Zoom)] = OpenFolderIn(m_LayerFolder.Get(), ZoomName, false);
        const int Folder = m_ZoomFolders[size_t(Zoom)].Get();
        if (Folder < 0)
        {
            continue; // none of its tiles is there
        }
        // Column by column, so that each column's folder is opened once.
        std::map<int64_t, std::vector<sTile*>> Columns;
        // A level is sorted by z and then x, so the tiles of one x are scattered over it. The map
        // gathers them, and the pointers stay valid because the level is not resized while they
        // are in use.
        for (sTile& Tile : m_Levels[Level])
        {
            Columns[Tile.m_X].push_back(&Tile);
        }
        for (const auto& Column : Columns)
        {
            if (!SurveyColumn(Zoom, Folder, Column.first, Column.second))
            {
                return false;
            }
        }
    }
    return true;
}

bool cTileMap::SurveyColumn(int a_Zoom, int a_ZoomFolder, int64_t a_X,
                            const std::vector<sTile*>& a_Tiles)
{
    const std::string Column = std::to_string(a_X);
    const std::string ColumnName = Prefix(m_Layer) + std::to_string(a_Zoom) + "/" + Column;
    // Each tile is looked at inside its column, reached without a symlink, never by a path
    // that a column swapped for a symlink could lead elsewhere.
    const cDescriptor ColumnFolder = OpenFolderIn(a_ZoomFolder, Column, false);
    if (!ColumnFolder)
    {
        // Nothing there, so no tile of it; or what stands there is told (a symlink, or
        // something other than a folder, gives ENOTDIR with O_DIRECTORY, ELOOP without).
        const eEntry Found = ((errno == ENOTDIR) || (errno == ELOOP))
                                 ? EntryAt(a_ZoomFolder, Column)
                                 : eEntry::Missing;
        m_Error = EntryProblem(Found, eEntry::Folder, Shown(ColumnName));
        return m_Error.empty();
    }
    // A column without a hidden name holds no temporary of a dead run to look for later.
    std::vector<std::string> Names;
    if (ListOwnFolder(ColumnFolder.Get(), Names) &&
        std::none_of(Names.begin(), Names.end(),
                     [](const std::string& a_Name) { return a_Name[0] == '.'; }))
    {
        // The name includes the layer's prefix and the zoom, and RemoveLeftOvers must build it in
        // the same way to find it and skip the column.
        m_CleanColumns.insert(ColumnName);
    }
    // A file there that the record does not name is a user's, never replaced.
    auto Look = [&](const std::string& a_File, bool& a_bThere, Support::sFileStamp& a_Stamp)
    {
        const bool bTile = (a_File.find(COLUMN_SCRIPT_SUFFIX) == std::string::npos);
        const std::string Name = ColumnName + "/" + a_File;
        const eEntry Found = EntryAt(ColumnFolder.Get(), a_File, &a_Stamp);
        a_bThere = (Found == eEntry::File);
        m_Error = EntryProblem(Found, eEntry::File, Shown(Name));
        // The record's names carry the layer's prefix, as Name does here. This check comes before
        // any drawing, so a picture that a user put at a tile's place stops the run instead of
        // being overwritten.
        if (m_Error.empty() && a_bThere && (m_Earlier.m_Tiles.count(Name) == 0))
        {
            m_Error = Shown(Name) + " is not a " + (bTile ? "tile" : "file") +
                      " that pakmap recorded in map.json: refusing to replace it";
        }
        return m_Error.empty();
    };
    // Column data goes with the deepest tiles of a layer that has it. HasColumnData without an
    // argument answers for the selected layer.
    const bool bColumnData = (a_Zoom == ZoomOf(0)) && HasColumnData();
    for (sTile* Tile : a_Tiles)
    {
        if (!Look(std::to_string(Tile->m_Z) + ".png", Tile->m_bThere, Tile->m_Stamp) ||
            (bColumnData && !Look(std::to_string(Tile->m_Z) + COLUMN_SCRIPT_SUFFIX,
                                  Tile->m_bDataThere, Tile->m_DataStamp)))
        {
            return false;
        }
    }
    return true;
}

// Makes the folders that the survey did not find and keeps those it already opened. SurveyTiles
// must have sized m_ZoomFolders for this layer, and SelectLayer must have been called with
// a_bMake, so that m_LayerFolder is open.
bool cTileMap::MakeZoomFolders()
{
    for (size_t Zoom = 0; Zoom < m_ZoomFolders.size(); ++Zoom)
    {
        if (!m_ZoomFolders[Zoom])
        {
            m_ZoomFolders[Zoom] = OpenFolderIn(m_LayerFolder.Get(), std::to_string(Zoom), true);
        }
        if (!m_ZoomFolders[Zoom])
        {
            m_Error = "cannot make " + Shown(Prefix(m_Layer) + std::to_string(Zoom)) + ": " +
                      strerror(errno);
            return false;
        }
    }
    return true;
}

// Tells whether any chosen layer has column data, whichever is selected now. The page's "columns"
// setting and the record's "column_data_path" depend on it and are null otherwise.
bool cTileMap::DayLayer() const
{
    for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
    {
        if (HasColumnData(Layer))
        {
            return true;
        }
    }
    return false;
}

// Has no layer prefix, while WriteInColumn records the file under the prefix of the selected
// layer. The two names agree as long as the layer with column data is one whose Prefix is empty.
std::string cTileMap::ColumnScriptName(int a_Zoom, int64_t a_X, int64_t a_Z)
{
    return std::to_string(a_Zoom) + "/" + std::to_string(a_X) + "/" + std::to_string(a_Z) +
           COLUMN_SCRIPT_SUFFIX;
}

std::string cTileMap::TileName(int a_Zoom, int64_t a_X, int64_t a_Z)
{
    return std::to_string(a_Zoom) + "/" + std::to_string(a_X) + "/" + std::to_string(a_Z) +
           ".png";
}

// Goes down from the open zoom folder one step at a time instead of resolving a whole path, and
// returns an empty descriptor when a step is not there.
cDescriptor cTileMap::OpenTile(int a_Zoom, int64_t a_X, int64_t a_Z, const char* a_Suffix) const
{
    const cDescriptor& Zoom = m_ZoomFolders[size_t(a_Zoom)];
    const cDescriptor Column =
        Zoom ? OpenFolderIn(Zoom.Get(), std::to_string(a_X), false) : cDescriptor();
    return Column ? OpenFileIn(Column.Get(), std::to_string(a_Z) + a_Suffix) : cDescriptor();
}

// Compares the stamps that the survey took with those the record holds, so that no picture has to
// be read. A file that was touched, replaced or never recorded does not match and is drawn again.
// A deepest tile with column data needs both of its files to match.
bool cTileMap::IsWrittenTile(size_t a_Level, const sTile& a_Tile) const
{
    if (!a_Tile.m_bThere)
    {
        return false;
    }
    auto AsWritten = [this](const std::string& a_Name, const Support::sFileStamp& a_Stamp)
    {
        const auto Written = m_Earlier.m_TileStamps.find(a_Name);
        return (Written != m_Earlier.m_TileStamps.end()) && (Written->second == a_Stamp);
    };
    const int Zoom = ZoomOf(a_Level);
    return AsWritten(Prefix(m_Layer) + TileName(Zoom, a_Tile.m_X, a_Tile.m_Z), a_Tile.m_Stamp) &&
           ((a_Level != 0) || !HasColumnData() ||
            (a_Tile.m_bDataThere &&
             AsWritten(ColumnScriptName(Zoom, a_Tile.m_X, a_Tile.m_Z), a_Tile.m_DataStamp)));
}

// The text that two runs must share for tiles to be kept. The deepest zoom is part of it because
// one more level renames the folders: what was 3/0/0.png is then 4/0/0.png. m_DeepestZoom must
// therefore be set before this is compared or recorded.
std::string cTileMap::Settings() const
{
    return "scale " + std::to_string(m_Options.m_Scale) + ", deepest zoom " +
           std::to_string(m_Counts.m_DeepestZoom) + ", " + m_Options.m_Settings;
}

// One name for each source, at the same index as in Sources(). Resolved paths let a later run
// recognise a file that is named by another route; a path that cannot be resolved stands as it was
// given.
std::vector<std::string> cTileMap::InputNames() const
{
    std::vector<std::string> Names;
    Support::cPathResolver Resolver;
    for (const sSource& Source : m_World.Sources())
    {
        std::string Resolved;
        struct stat Info;
        Resolver.Resolve(Source.m_Path, Resolved, Info);
        Names.push_back(!Resolved.empty() ? Resolved : Source.m_Path);
    }
    return Names;
}

namespace
{

// Tile numbers a record may hold: those of chunks at int32 coordinates, with room to spare.
constexpr int64_t MAX_TILE_NUMBER = int64_t(1) << 32;

// Whether a JSON value is a whole number that int64_t holds.
bool IsInt64(const nlohmann::json& a_Value)
{
    // The JSON parser stores numbers without a minus sign as unsigned, and one above INT64_MAX
    // would turn negative when read as int64_t.
    return a_Value.is_number_integer() &&
           !(a_Value.is_number_unsigned() && (a_Value.get<uint64_t>() > uint64_t(INT64_MAX)));
}

// An input of the record: {"path", "size", "modified_seconds", "modified_nanoseconds",
// "inode", "deepest_tiles"}, the four numbers of the file missing when it could not be read,
// the tiles null when none of its chunks was drawn. False for anything else.
bool ReadRecordedInput(const nlohmann::json& a_Item, sRecordedInput& a_Input)
{
    auto Unsigned = [&a_Item](const char* a_Key, uint64_t& a_Value)
    {
        if (!a_Item.contains(a_Key) || !a_Item[a_Key].is_number_unsigned())
        {
            return false;
        }
        a_Value = a_Item[a_Key].get<uint64_t>();
        return true;
    };
    auto Signed = [&a_Item](const char* a_Key, int64_t& a_Value)
    {
        if (!a_Item.contains(a_Key) || !IsInt64(a_Item[a_Key]))
        {
            return false;
        }
        a_Value = a_Item[a_Key].get<int64_t>();
        return true;
    };
    if (!a_Item.is_object() || !a_Item.contains("path") || !a_Item["path"].is_string() ||
        !UnescapeName(a_Item["path"].get<std::string>(), a_Input.m_Name))
    {
        return false;
    }
    // "size" alone decides whether the input counts as stamped. Once it is there, the other three
    // numbers must be too, or the whole record of inputs is dropped by the caller.
    a_Input.m_bStamped = a_Item.contains("size");
    Support::sFileStamp& Stamp = a_Input.m_Stamp;
    if (a_Input.m_bStamped &&
        (!Unsigned("size", Stamp.m_Size) || !Signed("modified_seconds", Stamp.m_ModifiedSeconds) ||
         !Signed("modified_nanoseconds", Stamp.m_ModifiedNanoseconds) ||
         !Unsigned("inode", Stamp.m_Inode) || (Stamp.m_ModifiedNanoseconds < 0) ||
         (Stamp.m_ModifiedNanoseconds > 999999999)))
    {
        return false;
    }
    if (!a_Item.contains("deepest_tiles"))
    {
        return false;
    }
    const nlohmann::json& Tiles = a_Item["deepest_tiles"];
    // Null is what WriteMapJson writes for an input that no deepest tile was drawn from, so there
    // is no box to read.
    if (Tiles.is_null())
    {
        return true;
    }
    if (!Tiles.is_array() || (Tiles.size() != 4))
    {
        return false;
    }
    int64_t Corners[4];
    for (size_t Index = 0; Index < 4; ++Index)
    {
        if (!IsInt64(Tiles[Index]))
        {
            return false;
        }
        Corners[Index] = Tiles[Index].get<int64_t>();
        // The limit keeps later arithmetic far from overflow: MarkRedrawn adds 1 to the upper
        // corners, and MarkBox subtracts the lower z from the upper, which stays near 2^33 at
        // most.
        if ((Corners[Index] < -MAX_TILE_NUMBER) || (Corners[Index] > MAX_TILE_NUMBER))
        {
            return false;
        }
    }
    // The corners come as least x, least z, greatest x, greatest z. A box the wrong way round is
    // refused, since MarkBox turns the difference of its z bounds into an unsigned number.
    if ((Corners[0] > Corners[2]) || (Corners[1] > Corners[3]))
    {
        return false;
    }
    a_Input.m_Tiles = {true, Corners[0], Corners[1], Corners[2], Corners[3]};
    return true;
}

// The record's "tile_stamps": {name: [size, modified seconds, nanoseconds, inode]} for every
// tile it names, as written. None at all when one is not of that form: no tile is then kept.
void ReadTileStamps(const nlohmann::json& a_Json,
                    std::map<std::string, Support::sFileStamp>& a_Stamps)
{
    if (!a_Json.contains("tile_stamps") || !a_Json["tile_stamps"].is_object())
    {
        return;
    }
    for (const auto& Item : a_Json["tile_stamps"].items())
    {
        const nlohmann::json& Numbers = Item.value();
        if (!Numbers.is_array() || (Numbers.size() != 4) || !Numbers[0].is_number_unsigned() ||
            !IsInt64(Numbers[1]) || !IsInt64(Numbers[2]) || !Numbers[3].is_number_unsigned())
        {
            a_Stamps.clear();
            return;
        }
        Support::sFileStamp& Stamp = a_Stamps[Item.key()];
        Stamp.m_Size = Numbers[0].get<uint64_t>();
        Stamp.m_ModifiedSeconds = Numbers[1].get<int64_t>();
        Stamp.m_ModifiedNanoseconds = Numbers[2].get<int64_t>();
        Stamp.m_Inode = Numbers[3].get<uint64_t>();
    }
}

} // namespace

// Reads as much of the record as can be relied on. When it is missing or not pakmap's, nothing is
// filled in; when just the details are unusable, the tile names remain. Each early return comes
// before m_bComplete is assigned, and MarkRedrawn draws all tiles when that flag is not set.
cTileMap::sEarlierRun cTileMap::ReadEarlierRun() const
{
    sEarlierRun Earlier;
    std::string Bytes;
    const cDescriptor File = OpenFileIn(m_Folder.Get(), MAP_JSON);
    if (!File || !Support::ReadWholeFile(PathIn(File.Get(), ""), MAX_RECORD_BYTES, Bytes).empty())
    {
        return Earlier;
    }
    // Parsing without exceptions: broken text gives a discarded value, which is not an object and
    // so fails the test below.
    const nlohmann::json Json = nlohmann::json::parse(Bytes, nullptr, false);
    auto IsArrayOf = [&Json](const char* a_Key, bool (nlohmann::json::*a_bIs)() const)
    {
        return Json.contains(a_Key) && Json[a_Key].is_array() &&
               std::all_of(Json[a_Key].begin(), Json[a_Key].end(),
                           [a_bIs](const nlohmann::json& a_Item) { return (a_Item.*a_bIs)(); });
    };
    // is_object has to come first, because value() throws on anything that is not an object. A
    // null default makes a missing "made_by" simply unequal.
    if (!Json.is_object() || (Json.value("made_by", nlohmann::json()) != MADE_BY) ||
        !IsArrayOf("tile_files", &nlohmann::json::is_string))
    {
        return Earlier;
    }
    // From here on the folder counts as a map. The tile names are taken even from a record whose
    // details fail below, because SurveyColumn needs them to recognise its own files and
    // RemoveStale to find old ones.
    Earlier.m_bOurs = true;
    for (const nlohmann::json& Name : Json["tile_files"])
    {
        Earlier.m_Tiles.insert(Name.get<std::string>());
    }
    // A record of an older form (inputs named without how they were) keeps no tile.
    if (!IsArrayOf("inputs", &nlohmann::json::is_object) ||
        !IsArrayOf("tiles_with_holes", &nlohmann::json::is_string) ||
        !Json.contains("drawn_with") || !Json["drawn_with"].is_string())
    {
        return Earlier;
    }
    for (const nlohmann::json& Item : Json["inputs"])
    {
        sRecordedInput Input;
        if (!ReadRecordedInput(Item, Input))
        {
            Earlier.m_Inputs.clear();
            return Earlier;
        }
        Earlier.m_Inputs.push_back(std::move(Input));
    }
    for (const nlohmann::json& Name : Json["tiles_with_holes"])
    {
        Earlier.m_Holed.insert(Name.get<std::string>());
    }
    ReadTileStamps(Json, Earlier.m_TileStamps);
    Earlier.m_Settings = Json["drawn_with"].get<std::string>();
    if (Json.contains("layers") && Json["layers"].is_object())
    {
        for (const auto& Layer : Json["layers"].items())
        {
            // A layer without usable settings is left out, and MarkRedrawn takes a layer that it
            // does not find here as one to draw in full.
            if (Layer.value().is_object() && Layer.value().contains("drawn_with") &&
                Layer.value()["drawn_with"].is_string())
            {
                Earlier.m_LayerSettings[Layer.key()] =
                    Layer.value()["drawn_with"].get<std::string>();
            }
        }
    }
    // Comparing JSON values needs no type check: a missing entry is null, and null or a text is
    // not equal to true.
    Earlier.m_bComplete = (Json.value("complete", nlohmann::json()) == true);
    return Earlier;
}

// Whether the inputs of both runs come in the same order: where two hold a chunk, the later
// one is drawn.
bool cTileMap::SameInputOrder() const
{
    // Inputs that were added or dropped are ignored here, as ChangedInputs and the recorded boxes
    // deal with them. Before A, B, C and now A, D, C leaves A, C on both sides, which is the same
    // order; before A, B and now B, A is not.
    std::vector<std::string> Before;
    for (const sRecordedInput& Input : m_Earlier.m_Inputs)
    {
        Before.push_back(Input.m_Name);
    }
    const std::set<std::string> InBoth(m_InputNames.begin(), m_InputNames.end());
    const std::set<std::string> Earlier(Before.begin(), Before.end());
    std::vector<std::string> Shared, SharedBefore;
    std::copy_if(m_InputNames.begin(), m_InputNames.end(), std::back_inserter(Shared),
                 [&Earlier](const std::string& a_Name) { return Earlier.count(a_Name) > 0; });
    std::copy_if(Before.begin(), Before.end(), std::back_inserter(SharedBefore),
                 [&InBoth](const std::string& a_Name) { return InBoth.count(a_Name) > 0; });
    return Shared == SharedBefore;
}

// Fills m_Order with chunk indices grouped by tile and gives each deepest tile its range in it,
// m_First up to but not including m_End. The tiles come out sorted by z and then x, which the
// binary searches in LinkParents, MarkBox and DrawCoarser depend on.
void cTileMap::PlanDeepest()
{
    // Chunks are sorted by z, then x: each band of tile rows is together, and in it each chunk
    // row is split into runs of one tile. Sorting the runs of a band by tile, rows kept in
    // order, groups every tile's chunks in the order they are listed, at a sixteenth of the
    // cost of sorting the chunks themselves.
    struct sRun
    {
        int64_t m_TileX;
        size_t m_First;
        size_t m_End;
    };
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    m_Order.clear();
    m_Order.reserve(Chunks.size());
    cLevel Deepest;
    std::vector<sRun> Runs;
    for (size_t Band = 0; Band < Chunks.size();)
    {
        // With 8 chunks to a tile's side, chunk rows -8 to -1 form band -1 and rows 0 to 7 band 0.
        const int64_t TileZ = FloorDiv(Chunks[Band].m_Z, m_ChunksPerTile);
        Runs.clear();
        size_t At = Band;
        while ((At < Chunks.size()) && (FloorDiv(Chunks[At].m_Z, m_ChunksPerTile) == TileZ))
        {
            const int64_t TileX = FloorDiv(Chunks[At].m_X, m_ChunksPerTile);
            size_t End = At + 1;
            // A run ends where the row ends or the next tile begins. With 8 chunks to a tile, a
            // row with chunks 6 to 9 gives two runs: 6 and 7 for tile 0, 8 and 9 for tile 1.
            while ((End < Chunks.size()) && (Chunks[End].m_Z == Chunks[At].m_Z) &&
                   (FloorDiv(Chunks[End].m_X, m_ChunksPerTile) == TileX))
            {
                ++End;
            }
            Runs.push_back({TileX, At, End});
            At = End;
        }
        Band = At;
        std::stable_sort(Runs.begin(), Runs.end(), [](const sRun& a_One, const sRun& a_Other)
                         { return a_One.m_TileX < a_Other.m_TileX; });
        for (size_t Run = 0; Run < Runs.size(); ++Run)
        {
            // After the sort, the runs of one tile stand together, so a change of m_TileX starts a
            // new tile. Its end moves on with each run that is appended to m_Order.
            if ((Run == 0) || (Runs[Run].m_TileX != Runs[Run - 1].m_TileX))
            {
                Deepest.push_back({Runs[Run].m_TileX, TileZ, m_Order.size(), 0, false});
            }
            for (size_t Index = Runs[Run].m_First; Index < Runs[Run].m_End; ++Index)
            {
                m_Order.push_back(Index);
            }
            Deepest.back().m_End = m_Order.size();
        }
    }
    m_Levels.clear();
    m_Levels.push_back(std::move(Deepest));
}

// Lists each tile that has at least one child, once. Up to four children give the same parent, and
// sorting brings these together for unique to drop. The result is in the order the searches need;
// the chunk range stays 0 to 0, as coarser tiles are drawn from tiles and not from chunks.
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

// Stores the parent as an index, which stays right when SelectLayer copies the levels for each
// layer; a pointer would lead back into the first copy. The search finds an exact match because
// each level above was made by Parents from the one below. The top level gets no parent.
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

// Grows the box to hold one more tile. All bounds are inclusive, so the first tile sets both
// corners.
void sTileBox::Add(int64_t a_X, int64_t a_Z)
{
    if (!m_bAny)
    {
        *this = {true, a_X, a_Z, a_X, a_Z};
        return;
    }
    m_MinX = std::min(m_MinX, a_X);
    m_MinZ = std::min(m_MinZ, a_Z);
    m_MaxX = std::max(m_MaxX, a_X);
    m_MaxZ = std::max(m_MaxZ, a_Z);
}

// For each source, the box of deepest tiles that show one of its chunks. The record keeps it, and
// if the source changes or disappears, the next run draws that box again. A box may also cover
// tiles without any chunk of the source; those are drawn again needlessly, but none is missed.
std::vector<sTileBox> cTileMap::SourceTiles() const
{
    std::vector<sTileBox> Boxes(m_World.Sources().size());
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    for (const sTile& Tile : m_Levels[0])
    {
        for (size_t Item = Tile.m_First; Item < Tile.m_End; ++Item)
        {
            Boxes[Chunks[m_Order[Item]].m_Source].Add(Tile.m_X, Tile.m_Z);
        }
    }
    return Boxes;
}

// Marks the tiles of one level that cover a box given in deepest tiles. Each level up doubles the
// side of a tile: at level 2 the side is 4, so x from -3 to 5 becomes -1 to 1.
void cTileMap::MarkBox(size_t a_Level, const sTileBox& a_Box)
{
    const int64_t Side = int64_t(1) << a_Level;
    const int64_t MinX = FloorDiv(a_Box.m_MinX, Side), MaxX = FloorDiv(a_Box.m_MaxX, Side);
    const int64_t MinZ = FloorDiv(a_Box.m_MinZ, Side), MaxZ = FloorDiv(a_Box.m_MaxZ, Side);
    cLevel& Tiles = m_Levels[a_Level];
    // Row by row where the box has fewer rows than the level has tiles, else tile by tile.
    if (uint64_t(MaxZ - MinZ) >= Tiles.size())
    {
        for (sTile& Tile : Tiles)
        {
            Tile.m_bRedraw = Tile.m_bRedraw || ((Tile.m_X >= MinX) && (Tile.m_X <= MaxX) &&
                                                (Tile.m_Z >= MinZ) && (Tile.m_Z <= MaxZ));
        }
        return;
    }
    for (int64_t Z = MinZ; Z <= MaxZ; ++Z)
    {
        // The search lands on the first tile of row Z that is not west of the box. As the level is
        // sorted by z and then x, the walk can stop at the first tile that is past the box or in
        // another row.
        const sTile Key = {MinX, Z, 0, 0, false};
        for (auto It = std::lower_bound(Tiles.begin(), Tiles.end(), Key);
             (It != Tiles.end()) && (It->m_Z == Z) && (It->m_X <= MaxX); ++It)
        {
            It->m_bRedraw = true;
        }
    }
}

// One flag for each source. An input counts as changed when the record does not name it, when
// either side has no stamp to compare, or when the stamps differ, so doubt leads to drawing and
// not to keeping.
std::vector<bool> cTileMap::ChangedInputs() const
{
    const std::vector<sSource>& Sources = m_World.Sources();
    std::map<std::string, const sRecordedInput*> Recorded;
    for (const sRecordedInput& Input : m_Earlier.m_Inputs)
    {
        Recorded[Input.m_Name] = &Input;
    }
    std::vector<bool> Changed(Sources.size());
    for (size_t Source = 0; Source < Sources.size(); ++Source)
    {
        const auto Found = Recorded.find(m_InputNames[Source]);
        Changed[Source] = (Found == Recorded.end()) || !Found->second->m_bStamped ||
                          !Sources[Source].m_bStamped ||
                          (Found->second->m_Stamp != Sources[Source].m_Stamp);
    }
    return Changed;
}

// A deepest tile is kept only when each of its inputs is exactly the file the record names
// (size, modification time to the nanosecond, inode), none of its chunks was a hole and its
// file is whole; a coarser one when the four below it are kept and it is whole. An input
// that changed or is gone also has the tiles it was drawn in last time drawn again, since
// its chunks there may be gone. Every tile is drawn again when the last run did not finish,
// the settings changed or the inputs come in another order.
void cTileMap::MarkRedrawn()
{
    const std::vector<sSource>& Sources = m_World.Sources();
    const std::vector<bool> Changed = ChangedInputs();
    std::map<std::string, bool> ChangedByName;
    for (size_t Source = 0; Source < Sources.size(); ++Source)
    {
        ChangedByName[m_InputNames[Source]] =
            ChangedByName[m_InputNames[Source]] || Changed[Source];
    }
    const bool bRelief = m_World.DrawRule().m_bRelief;
    for (const sRecordedInput& Input : m_Earlier.m_Inputs)
    {
        const auto Now = ChangedByName.find(Input.m_Name);
        if (Input.m_Tiles.m_bAny && ((Now == ChangedByName.end()) || Now->second))
        {
            // Relief shades the tiles east and south of the box against its chunks too.
            sTileBox Box = Input.m_Tiles;
            Box.m_MaxX += bRelief ? 1 : 0;
            Box.m_MaxZ += bRelief ? 1 : 0;
            // The box is marked at all levels and not left to rise from the children: a deepest
            // tile that is no longer in the map has no entry to mark, yet the tiles above it must
            // still lose its pixels.
            for (size_t Level = 0; Level < m_Levels.size(); ++Level)
            {
                MarkBox(Level, Box);
            }
        }
    }
    const auto Earlier = m_Earlier.m_LayerSettings.find(m_Options.m_Layers[m_Layer].m_Name);
    const bool bAll = !m_Earlier.m_bComplete || (Earlier == m_Earlier.m_LayerSettings.end()) ||
                      (Earlier->second != LayerSettings()) || !SameInputOrder();
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    for (sTile& Tile : m_Levels[0])
    {
        bool bInputChanged = false;
        for (size_t Item = Tile.m_First; (Item < Tile.m_End) && !bInputChanged; ++Item)
        {
            const sChunkRef& Chunk = Chunks[m_Order[Item]];
            bInputChanged = Changed[Chunk.m_Source];
            if (!bRelief)
            {
                continue;
            }
            // Relief shades the tile's first row and column against the chunks beyond them.
            const size_t West = (Chunk.m_X == Tile.m_X * m_ChunksPerTile)
                                    ? m_World.FindChunk(int64_t(Chunk.m_X) - 1, Chunk.m_Z)
                                    : cWorldMap::NO_CHUNK;
            const size_t North = (Chunk.m_Z == Tile.m_Z * m_ChunksPerTile)
                                     ? m_World.FindChunk(Chunk.m_X, int64_t(Chunk.m_Z) - 1)
                                     : cWorldMap::NO_CHUNK;
            for (size_t Beyond : {West, North})
            {
                bInputChanged = bInputChanged || ((Beyond != cWorldMap::NO_CHUNK) &&
                                                  Changed[Chunks[Beyond].m_Source]);
            }
        }
        // Marks set by the boxes above are kept, and the other reasons are added to them. The
        // holes are tested for being empty first, so that in the usual case no name is built for
        // each tile.
        Tile.m_bRedraw = Tile.m_bRedraw || bAll || bInputChanged ||
                         (!m_Earlier.m_Holed.empty() &&
                          (m_Earlier.m_Holed.count(Prefix(m_Layer) +
                                                   TileName(ZoomOf(0), Tile.m_X, Tile.m_Z)) > 0)) ||
                         !IsWrittenTile(0, Tile);
    }
    // Levels are taken from fine to coarse, so a single deepest mark reaches the top. A coarser
    // tile whose children are all kept can still be marked, when its own file is missing or
    // altered.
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
            Tile.m_bRedraw = Tile.m_bRedraw || bAll || !IsWrittenTile(Level, Tile);
        }
    }
}

// Draws the marked tiles of the selected layer, with the calling thread as worker 0. A coarser
// tile becomes ready when the last of its marked children has been halved into it. All helpers are
// joined on return, after a failure too, and the failure is then told by m_bFailed.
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
                    // Only children that are drawn again are counted. Kept ones hand nothing up;
                    // DrawCoarser reads them from their files.
                    ++Pending[Level + 1][Tiles[Index].m_Parent];
                }
            }
        }
    }
    for (size_t Level = 1; Level < m_Levels.size(); ++Level)
    {
        for (size_t Index = 0; Index < m_Levels[Level].size(); ++Index)
        {
            // A coarser tile with no child to wait for, for instance one whose own file was lost,
            // would not be queued by any worker, so it goes into the queue here.
            if (m_Levels[Level][Index].m_bRedraw && (Pending[Level][Index] == 0))
            {
                Ready.push_back({Level, Index});
            }
        }
    }
    size_t Tiles = 0;
    for (const cLevel& Level : m_Levels)
    {
        Tiles += Level.size();
    }
    // Added to and not assigned, as this runs once for each layer.
    m_Counts.m_Drawn += Total;
    m_Counts.m_Kept += Tiles - Total;
    if (Total == 0)
    {
        return; // every tile kept: no painter, no threads
    }
    const cLevel& Bottom = m_Levels[0];
    // In this order the four children of a parent are drawn close together, so few half-filled
    // parents wait in memory at a time. In plain row order a whole row of them would be open at
    // once.
    std::sort(Deepest.begin(), Deepest.end(),
              [&Bottom](size_t a_One, size_t a_Other)
              {
                  return QuadtreeKey(Bottom[a_One].m_X, Bottom[a_One].m_Z) <
                         QuadtreeKey(Bottom[a_Other].m_X, Bottom[a_Other].m_Z);
              });

    // No more workers than tiles to draw, and at least one even when the options ask for none.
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
            // Both queues can be empty while other workers still draw tiles whose parents are not
            // ready. A waiting worker goes on when a parent is queued, and leaves when all tiles
            // are done or one has failed.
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
            // Taken under the lock together with the job. It is empty for a deepest tile, which
            // uses the worker's own buffer, and for a coarser one to which no child has handed
            // anything.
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
            // A tile that could not be drawn hands nothing up, so its parent's count does not
            // reach 0. The others do not wait for it in vain, because the drawing code has called
            // Fail by then and m_bFailed ends their wait.
            const bool bHandUp = bDrawn && (Tile.m_Parent != NO_PARENT);
            if (bHandUp)
            {
                // The lock covers making the parent's buffer, as up to four workers may arrive for
                // the same parent. The slower halving happens without it, through a pointer into
                // the buffer, whose memory stays in place.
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
            // Failed tiles are counted as well. The parent's count is lowered only after HalveInto
            // has finished, so whoever takes the parent finds all of its quarters filled.
            ++Done;
            if (bHandUp && (--Pending[Job.m_Level + 1][Tile.m_Parent] == 0))
            {
                Ready.push_back({Job.m_Level + 1, Tile.m_Parent});
            }
            Changed.notify_all();
            const auto Now = std::chrono::steady_clock::now();
            // At most one line in 200 ms, and one for the last tile. It is printed under the lock,
            // so lines from two workers do not mix.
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
    if (m_Options.m_bProgress)
    {
        fprintf(stderr, "\n");
    }
}

bool cTileMap::WriteTile(int a_Zoom, const sTile& a_Tile,
                         const std::vector<unsigned char>& a_Pixels)
{
    // One buffer for each thread, so that its memory is reused from tile to tile.
    thread_local std::string Png;
    if (!TileEncoder(m_Options.m_Level).Encode(a_Pixels.data(), TILE_PIXELS, TILE_PIXELS, Png))
    {
        Fail("cannot compress a tile");
        return false;
    }
    return WriteInColumn(a_Zoom, a_Tile, std::to_string(a_Tile.m_Z) + ".png", Png);
}

// Writes a tile's picture or its column data below the selected layer, making the column's folder
// when it is missing. Called by several workers at once, each for its own tile.
bool cTileMap::WriteInColumn(int a_Zoom, const sTile& a_Tile, const std::string& a_File,
                             const std::string& a_Bytes)
{
    const std::string Column = std::to_string(a_Tile.m_X);
    const std::string ColumnShown = Prefix(m_Layer) + std::to_string(a_Zoom) + "/" + Column;
    const cDescriptor Folder = OpenFolderIn(m_ZoomFolders[size_t(a_Zoom)].Get(), Column, true);
    if (!Folder)
    {
        Fail("cannot make " + Shown(ColumnShown) + ": " + strerror(errno));
        return false;
    }
    if (!WriteFile(Folder.Get(), a_File, a_Bytes, Shown(ColumnShown + "/" + a_File)))
    {
        return false;
    }
    // The record holds what the file is now, so that the next run tells it unread.
    Support::sFileStamp Stamp;
    if (EntryAt(Folder.Get(), a_File, &Stamp) == eEntry::File)
    {
        // m_ErrorMutex guards m_Written and m_Holed too, which the workers fill while they draw.
        // The key has the layer's prefix, since the same zoom, x and z occur in each layer.
        std::lock_guard<std::mutex> Lock(m_ErrorMutex);
        m_Written[ColumnShown + "/" + a_File] = Stamp;
    }
    return true;
}

bool cTileMap::WritePageFile(int a_Folder, const std::string& a_Name, const std::string& a_Bytes,
                             const std::string& a_Shown)
{
    // A run with nothing new finds the page as the last one left it: reading a file costs
    // less than replacing it, and one that holds these bytes needs neither a write nor a sync.
    return HoldsBytes(a_Folder, a_Name, a_Bytes) || WriteFile(a_Folder, a_Name, a_Bytes, a_Shown);
}

bool cTileMap::WriteFile(int a_Folder, const std::string& a_Name, const std::string& a_Bytes,
                         const std::string& a_Shown)
{
    int Errno = 0;
    if (!WriteFileIn(a_Folder, a_Name, a_Bytes, Errno))
    {
        Fail("cannot write " + a_Shown + ": " + strerror(Errno));
        return false;
    }
    return true;
}

bool cTileMap::DrawDeepest(const sTile& a_Tile, int a_Worker, cChunkPainter& a_Painter,
                           std::vector<unsigned char>& a_Pixels)
{
    // Clears what the worker's last tile left in the buffer. Places without a chunk, or outside
    // the drawn area, stay fully transparent.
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
    const bool bColumnData = HasColumnData();
    cColumnData Columns(bColumnData ? ColumnSide() : 0);
    sColumn Drawn[CHUNK_SIDE * CHUNK_SIDE];
    for (size_t Item = a_Tile.m_First; Item < a_Tile.m_End; ++Item)
    {
        const sChunkRef& Chunk = Chunks[m_Order[Item]];
        const int64_t X = int64_t(Chunk.m_X) * CHUNK_SIDE;
        const int64_t Z = int64_t(Chunk.m_Z) * CHUNK_SIDE;
        // The drawn area measured inside this chunk. For the chunk that begins at block -32 and an
        // area from -27, the window starts at 5; for chunks further in, the difference is negative
        // and is clamped to 0, and the far end likewise to 15.
        const sColumnWindow Shown = {Clamp(FirstX - X), Clamp(FirstZ - Z), Clamp(LastX - X),
                                     Clamp(LastZ - Z)};
        // The chunk's place within the tile, from 0: in tile -1 with 8 chunks to a side, chunk -3
        // has column -3 + 8 = 5.
        const size_t Column = static_cast<size_t>(Chunk.m_X - a_Tile.m_X * m_ChunksPerTile);
        const size_t Row = static_cast<size_t>(Chunk.m_Z - a_Tile.m_Z * m_ChunksPerTile);
        const bool bDrawn = a_Painter.Paint(m_Order[Item], a_Worker, Scale,
                                            a_Pixels.data() + Row * ChunkPixels * TILE_STRIDE +
                                                Column * ChunkPixels * BYTES_PER_PIXEL,
                                            TILE_STRIDE, Shown, bColumnData ? Drawn : nullptr);
        // The painted result comes first in the condition and has already been computed, so one
        // chunk that fails does not keep the rest from being painted. The tile is still written,
        // with a hole.
        bAllDrawn = bDrawn && bAllDrawn;
        if (bColumnData)
        {
            AddColumns(Columns, int(Column), int(Row), Shown, bDrawn ? Drawn : nullptr);
        }
    }
    if (!WriteTile(ZoomOf(0), a_Tile, a_Pixels) ||
        (bColumnData && !WriteColumnData(a_Tile, Columns)))
    {
        return false;
    }
    // A tile with a hole where a chunk could not be drawn is named in the record, so that the
    // next run draws it again.
    if (!bAllDrawn)
    {
        std::lock_guard<std::mutex> Lock(m_ErrorMutex);
        m_Holed.insert(Prefix(m_Layer) + TileName(ZoomOf(0), a_Tile.m_X, a_Tile.m_Z));
    }
    return true;
}

// Copies one chunk's shown columns to their place in the tile: chunk column 2 and x 3 go to 35.
// a_Drawn is indexed by z * 16 + x, as RenderChunk fills it, and null makes the columns holes.
// Columns outside the window are not set at all, which tells them from holes.
void cTileMap::AddColumns(cColumnData& a_Columns, int a_ChunkColumn, int a_ChunkRow,
                          const sColumnWindow& a_Shown, const sColumn* a_Drawn)
{
    for (int Z = a_Shown.m_MinZ; Z <= a_Shown.m_MaxZ; ++Z)
    {
        for (int X = a_Shown.m_MinX; X <= a_Shown.m_MaxX; ++X)
        {
            const int TileX = a_ChunkColumn * CHUNK_SIDE + X;
            const int TileZ = a_ChunkRow * CHUNK_SIDE + Z;
            if (a_Drawn == nullptr)
            {
                a_Columns.SetHole(TileX, TileZ);
            }
            else
            {
                a_Columns.SetDrawn(TileX, TileZ, a_Drawn[Z * CHUNK_SIDE + X]);
            }
        }
    }
}

bool cTileMap::WriteColumnData(const sTile& a_Tile, const cColumnData& a_Columns)
{
    thread_local std::string Script;
    if (!a_Columns.Script(a_Tile.m_X, a_Tile.m_Z, m_Options.m_Level, Script))
    {
        Fail("cannot compress a tile's column data");
        return false;
    }
    return WriteInColumn(ZoomOf(0), a_Tile, std::to_string(a_Tile.m_Z) + COLUMN_SCRIPT_SUFFIX,
                         Script);
}

// Completes and writes a coarser tile. a_Pixels already holds the quarters of the children drawn
// in this run, and this adds the kept ones from their files. a_Child is scratch space that the
// caller keeps to save allocations.
bool cTileMap::DrawCoarser(size_t a_Level, const sTile& a_Tile,
                           std::vector<unsigned char>& a_Pixels,
                           std::vector<unsigned char>& a_Child)
{
    const cLevel& Below = m_Levels[a_Level - 1];
    for (int64_t Step = 0; Step < 4; ++Step)
    {
        // Steps 0 to 3 visit the children at (0, 0), (1, 0), (0, 1) and (1, 1): for tile -1 the
        // two x numbers are -2 and -1.
        const sTile Key = {2 * a_Tile.m_X + Step % 2, 2 * a_Tile.m_Z + Step / 2, 0, 0, false};
        auto Found = std::lower_bound(Below.begin(), Below.end(), Key);
        // lower_bound returns the first tile not before Key, so Key being smaller means that there
        // is no such child and its quarter stays transparent. A child drawn in this run has handed
        // its pixels up already.
        if ((Found == Below.end()) || (Key < *Found) || Found->m_bRedraw)
        {
            continue;
        }
        const cDescriptor File = OpenTile(ZoomOf(a_Level - 1), Key.m_X, Key.m_Z);
        const std::string Problem =
            File ? DecodeTile(PathIn(File.Get(), ""), a_Child) : std::string(strerror(errno));
        // A kept child that cannot be read ends the run, because the coarser tile would otherwise
        // be written, and recorded as whole, without that quarter.
        if (!Problem.empty())
        {
            Fail(TilePath(ZoomOf(a_Level - 1), Key.m_X, Key.m_Z) + ": " + Problem);
            return false;
        }
        HalveInto(a_Child, a_Pixels.data() + QuarterOffset(Key.m_X, Key.m_Z));
    }
    return WriteTile(ZoomOf(a_Level), a_Tile, a_Pixels);
}

// Needs a successful Open. Until m_bStarted is set, a refusal leaves the tiles as they are; after
// that, a failure returns without the final record, so when tiles were to change the mark stays
// and the next run draws them all again.
bool cTileMap::Draw()
{
    if (!m_Folder)
    {
        m_Error = "the folder is not open";
        return false;
    }
    m_Extent = m_World.Extent();
    if (!CheckPageEntries())
    {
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
        // Equal spans must end the loop, because a world around the origin does not shrink to one
        // tile: tiles -1 and 0 have the parents -1 and 0 again, without end. Both directions must
        // have stopped shrinking.
        if ((Top.size() == 1) ||
            ((Span(Next, true) == Span(Top, true)) && (Span(Next, false) == Span(Top, false))))
        {
            break;
        }
        m_Levels.push_back(std::move(Next));
    }
    // The zoom count and the parent links have to be in place before the first SelectLayer, which
    // copies the levels for each layer, and before MarkRedrawn, whose comparison of settings
    // includes the deepest zoom.
    m_Counts.m_DeepestZoom = static_cast<int>(m_Levels.size() - 1);
    LinkParents();
    m_InputNames = InputNames();
    m_SourceTiles = SourceTiles();
    // Every layer is looked at before anything is written, so that a refusal leaves the
    // folder untouched; each is drawn with its own view, the others' tiles kept aside.
    const sDrawRule Rule = m_World.DrawRule();
    m_World.FindMarkersAsDrawn();
    for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
    {
        // Only the view differs between layers; the top rule and relief stay those the world came
        // with. Marking and drawing must both run with the layer's own rule set.
        m_World.SetDrawRule({Rule.m_Top, m_Options.m_Layers[Layer].m_View, Rule.m_bRelief});
        if (!SelectLayer(Layer, false) || !SurveyTiles())
        {
            return false;
        }
        MarkRedrawn();
    }
    // A run that draws and removes no tile leaves the tiles as the record names them: stopped
    // at any point, the record stays true of them, so it needs no mark.
    if (ChangesTiles() && !WriteMapJson(false))
    {
        return false;
    }
    m_bStarted = true;
    // Tiles may be drawn again, so one sync of the whole folder after them stands for a sync
    // per tile, which would cost more than drawing them.
    cWholeFileWriter::SetSync(false);
    for (size_t Layer = 0; (Layer < m_Options.m_Layers.size()) && !m_bFailed; ++Layer)
    {
        m_World.SetDrawRule({Rule.m_Top, m_Options.m_Layers[Layer].m_View, Rule.m_bRelief});
        if (!SelectLayer(Layer, true) || !MakeZoomFolders())
        {
            // The sync setting belongs to all writers and not to this object, so each way out
            // after it was switched off must switch it on again.
            cWholeFileWriter::SetSync(true);
            return false;
        }
        // Leftover temporaries go before the first worker starts, so that none of this run's own
        // can be mistaken for one.
        RemoveLeftOvers();
        DrawRedrawn();
    }
    m_World.SetDrawRule(Rule);
    if (!m_bFailed)
    {
        // Both come after drawing, which finds the markers of the chunks it decodes, and before
        // WritePage, because they read back the last run's markers.json and damage.json that it
        // replaces.
        CollectMarkers();
        CollectDamage();
    }
    if (!m_bFailed)
    {
        // Old tiles are removed only after all layers are drawn, so a run that fails while drawing
        // has not deleted any.
        RemoveStale();
    }
    const bool bWritten = !m_bFailed && WritePage();
    cWholeFileWriter::SetSync(true);
    if (!bWritten)
    {
        return false;
    }
    // The record may call the map complete only when the tiles it names have reached the disk.
    // Were it written first, a power cut could leave a complete record beside missing tiles.
    if (syncfs(m_Folder.Get()) != 0)
    {
        m_Error = "cannot sync " + m_Options.m_Dir + ": " + strerror(errno);
        return false;
    }
    return WriteMapJson(true);
}

// Tells whether this run would write or delete any tile of any layer. The selected layer's marks
// are in m_Levels and the others' in their slots. A recorded name that the new map lacks is a tile
// to remove; std::includes needs both ranges sorted, as sets are.
bool cTileMap::ChangesTiles() const
{
    for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
    {
        for (const cLevel& Level : (Layer == m_Layer) ? m_Levels : m_OtherLayers[Layer].m_Levels)
        {
            if (std::any_of(Level.begin(), Level.end(),
                            [](const sTile& a_Tile) { return a_Tile.m_bRedraw; }))
            {
                return true;
            }
        }
    }
    const std::set<std::string> InMap = TileNames();
    return !std::includes(InMap.begin(), InMap.end(), m_Earlier.m_Tiles.begin(),
                          m_Earlier.m_Tiles.end());
}

// Clears temporaries from the page's folders and from the selected layer's columns. Columns that
// the survey found without a hidden name are skipped, which spares opening them all again.
void cTileMap::RemoveLeftOvers()
{
    // The folders that temporaries are made in, none reached through a symlink.
    std::vector<cDescriptor> Folders;
    Folders.push_back(OpenFolderIn(m_Folder.Get(), ".", false));
    Folders.push_back(OpenFolderIn(m_Folder.Get(), LEAFLET_FOLDER, false));
    if (Folders.back())
    {
        Folders.push_back(OpenFolderIn(Folders.back().Get(), IMAGES_FOLDER, false));
    }
    for (const cDescriptor& Folder : Folders)
    {
        if (Folder)
        {
            cWholeFileWriter::RemoveLeftOvers(PathIn(Folder.Get(), ""));
        }
    }
    std::vector<std::string> Names;
    for (size_t Zoom = 0; Zoom < m_ZoomFolders.size(); ++Zoom)
    {
        if (NamesIn(m_ZoomFolders[Zoom].Get(), Names))
        {
            for (const std::string& Name : Names)
            {
                int64_t X = 0;
                if (m_CleanColumns.count(Prefix(m_Layer) + std::to_string(Zoom) + "/" + Name) > 0)
                {
                    continue; // listed by the survey, under the lock since
                }
                // A folder whose name is not a tile number was not made for tiles and is left
                // alone.
                const cDescriptor Column = ParseTileNumber(Name, X)
                                               ? OpenFolderIn(m_ZoomFolders[Zoom].Get(), Name, false)
                                               : cDescriptor();
                if (Column)
                {
                    cWholeFileWriter::RemoveLeftOvers(PathIn(Column.Get(), ""));
                }
            }
        }
    }
}

// Deletes the files that the last record names and the new map does not have. Only recorded names
// are considered, so other files in these folders stay.
void cTileMap::RemoveStale()
{
    const std::set<std::string> InMap = TileNames();
    for (const std::string& Name : m_Earlier.m_Tiles)
    {
        // A layer's tiles are named below its folder, which is a view's name.
        std::string Layer, Zoom, Column, File;
        const size_t Slash = Name.find('/');
        // Compared with all view names and not just the chosen layers, so that the tiles of a
        // layer left out this time are removed too. "night/3/0/-1.png" splits into the layer
        // "night" and "3/0/-1.png", while the "3" that begins a day tile's name is no view.
        const bool bLayered = (Slash != std::string::npos) &&
                              std::any_of(std::begin(VIEW_NAMES), std::end(VIEW_NAMES),
                                          [&](const sViewName& a_View)
                                          {
                                              return (a_View.m_View != eView::Day) &&
                                                     (Name.compare(0, Slash, a_View.m_Name) == 0) &&
                                                     (std::string(a_View.m_Name).size() == Slash);
                                          });
        if (bLayered)
        {
            Layer = Name.substr(0, Slash);
        }
        if ((InMap.count(Name) > 0) ||
            !ParseTileName(bLayered ? Name.substr(Slash + 1) : Name, Zoom, Column, File))
        {
            continue;
        }
        const cDescriptor LayerFolder = OpenFolderIn(m_Folder.Get(), bLayered ? Layer : ".", false);
        const cDescriptor ZoomFolder =
            LayerFolder ? OpenFolderIn(LayerFolder.Get(), Zoom, false) : cDescriptor();
        const cDescriptor Folder =
            ZoomFolder ? OpenFolderIn(ZoomFolder.Get(), Column, false) : cDescriptor();
        // A file not of the map's kind, or not reached without a symlink, is not the map's.
        if (!Folder || (EntryAt(Folder.Get(), File) != eEntry::File))
        {
            continue;
        }
        if (unlinkat(Folder.Get(), File.c_str(), 0) != 0)
        {
            // A file that could not be deleted stays in the final record, so that the next run
            // still knows it as its own and tries again.
            m_Unremoved.insert(Name);
            continue;
        }
        // Column data goes with its tile, and is not one.
        const bool bTile = (File.size() > 4) && (File.compare(File.size() - 4, 4, ".png") == 0);
        m_Counts.m_Removed += bTile ? 1 : 0;
        // Only when they are empty now.
        unlinkat(ZoomFolder.Get(), Column.c_str(), AT_REMOVEDIR);
        // The folders go from the inside out, as one that still holds another cannot be removed. A
        // refusal because something is left inside is expected and ignored.
        unlinkat(LayerFolder.Get(), Zoom.c_str(), AT_REMOVEDIR);
        if (bLayered)
        {
            unlinkat(m_Folder.Get(), Layer.c_str(), AT_REMOVEDIR);
        }
    }
}

namespace
{

// A marker as markers.json holds it; false for anything else, so that a changed file cannot
// put more than markers into the page.
bool IsMarker(const nlohmann::json& a_Marker)
{
    static const std::set<std::string> KINDS = {"spawner", "chest", "sign", "bed", "portal"};
    auto Whole = [&](const char* a_Key)
    { return a_Marker.contains(a_Key) && a_Marker[a_Key].is_number_integer(); };
    auto Optional = [&](const char* a_Key, bool (nlohmann::json::*a_Is)() const noexcept)
    { return !a_Marker.contains(a_Key) || (a_Marker[a_Key].*a_Is)(); };
    // Five entries are required: x, y, z, block and kind. Each optional one that is present raises
    // the number, so the comparison of sizes below fails when the marker has any key not listed
    // here.
    size_t Known = 5;
    for (const char* Key : {"text", "mob", "items"})
    {
        Known += a_Marker.contains(Key) ? 1 : 0;
    }
    return a_Marker.is_object() && (a_Marker.size() == Known) && Whole("x") && Whole("y") &&
           Whole("z") && Whole("block") && a_Marker.contains("kind") &&
           a_Marker["kind"].is_string() && (KINDS.count(a_Marker["kind"].get<std::string>()) > 0) &&
           Optional("text", &nlohmann::json::is_string) &&
           Optional("mob", &nlohmann::json::is_string) &&
           Optional("items", &nlohmann::json::is_number_integer);
}

} // namespace

// Sorts the last run's markers by chunk, so that CollectMarkers can take them over chunk by chunk.
// One bad marker rejects them all; a_ByChunk may then be partly filled, and the caller goes by the
// result and ignores it.
bool cTileMap::ReadEarlierMarkers(
    std::map<std::pair<int64_t, int64_t>, nlohmann::json>& a_ByChunk) const
{
    std::string Bytes;
    if (!m_Earlier.m_bComplete ||
        !Support::ReadWholeFile(PathIn(m_Folder.Get(), MARKERS_JSON), MAX_RECORD_BYTES, Bytes)
             .empty())
    {
        return false;
    }
    const nlohmann::json Json = nlohmann::json::parse(Bytes, nullptr, false);
    if (!Json.is_object() || (Json.value("made_by", nlohmann::json()) != MADE_BY) ||
        !Json.contains("markers") || !Json["markers"].is_array())
    {
        return false;
    }
    for (const nlohmann::json& Marker : Json["markers"])
    {
        if (!IsMarker(Marker))
        {
            return false;
        }
        // Rounding down matters for blocks below 0: x -1 belongs to chunk -1, the same number that
        // CollectMarkers looks up.
        const std::pair<int64_t, int64_t> Chunk = {
            FloorDiv(Marker["x"].get<int64_t>(), CHUNK_SIDE),
            FloorDiv(Marker["z"].get<int64_t>(), CHUNK_SIDE)};
        nlohmann::json& List = a_ByChunk[Chunk];
        if (List.is_null())
        {
            List = nlohmann::json::array();
        }
        List.push_back(Marker);
    }
    return true;
}

void cTileMap::AddSideFileDetails()
{
    // Pack chunks found this run, by their pack: their side file, where there is one, is read
    // once for all of them.
    std::map<uint32_t, std::vector<std::vector<sMarker>*>> BySource;
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    for (size_t Index = 0; Index < Chunks.size(); ++Index)
    {
        const uint32_t Source = Chunks[Index].m_Source;
        // A pack from which no marker was found in this run is left out, so its side file is not
        // opened.
        if (m_World.MarkersFound(Index) && !m_World.MarkersOf(Index).empty() &&
            (m_World.Sources()[Source].m_Kind == eSourceKind::Pack))
        {
            BySource[Source].push_back(&m_World.MarkersOf(Index));
        }
    }
    for (const auto& Source : BySource)
    {
        AddDetailsFromSideFile(Rest::NameForPack(m_World.Sources()[Source.first].m_Path),
                               Source.second);
    }
}

// Builds the text of markers.json from three sources, chunk by chunk: markers found while drawing,
// the last run's for chunks that were not decoded, and a search now when neither is there. Only
// those found in this run are tested against the drawn area.
void cTileMap::CollectMarkers()
{
    // Chunks whose tiles were all kept were not decoded: their markers are the last run's,
    // or, without those, found now.
    std::map<std::pair<int64_t, int64_t>, nlohmann::json> Earlier;
    const bool bEarlier = ReadEarlierMarkers(Earlier);
    std::unique_ptr<cChunkPainter> Finder;
    const int64_t FirstX = m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left;
    const int64_t FirstZ = m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top;
    auto Shown = [&](int64_t a_X, int64_t a_Z)
    {
        return (a_X >= FirstX) && (a_X < FirstX + m_Extent.m_BlocksWide) && (a_Z >= FirstZ) &&
               (a_Z < FirstZ + m_Extent.m_BlocksHigh);
    };
    const std::vector<sChunkRef>& Chunks = m_World.Chunks();
    AddSideFileDetails();
    nlohmann::json Markers = nlohmann::json::array();
    for (size_t Index = 0; Index < Chunks.size(); ++Index)
    {
        if (!m_World.MarkersFound(Index) && bEarlier)
        {
            // When the last run's list was accepted, a chunk missing from it had no markers, so it
            // is not searched again.
            auto Found = Earlier.find({Chunks[Index].m_X, Chunks[Index].m_Z});
            if (Found != Earlier.end())
            {
                Markers.insert(Markers.end(), Found->second.begin(), Found->second.end());
            }
            continue;
        }
        if (!m_World.MarkersFound(Index))
        {
            // Made on first use, because a run that can rely on the earlier markers needs no
            // painter here.
            if (!Finder)
            {
                Finder = std::make_unique<cChunkPainter>(m_World, 1);
            }
            Finder->FindMarkers(Index, 0);
        }
        for (const sMarker& Marker : m_World.MarkersOf(Index))
        {
            if (Shown(Marker.m_X, Marker.m_Z))
            {
                nlohmann::json Entry = {{"x", Marker.m_X},
                                        {"y", Marker.m_Y},
                                        {"z", Marker.m_Z},
                                        {"kind", Marker.m_Kind},
                                        {"block", Marker.m_Id}};
                if (!Marker.m_Text.empty())
                {
                    Entry["text"] = Marker.m_Text;
                }
                if (!Marker.m_Mob.empty())
                {
                    Entry["mob"] = Marker.m_Mob;
                }
                // Negative means that no number of items is known; an empty chest has 0 and is
                // written. IsMarker must accept each key that is added here, or the next run
                // rejects the whole list.
                if (Marker.m_Items >= 0)
                {
                    Entry["items"] = Marker.m_Items;
                }
                Markers.push_back(Entry);
            }
        }
    }
    nlohmann::json Json = {{"made_by", MADE_BY}, {"markers", Markers}};
    for (const std::string& Save : m_World.SaveFolders())
    {
        sSpawn Spawn;
        // The first save folder whose spawn can be read provides it; the page gets one spawn at
        // most.
        if (ReadSpawn(Save, Spawn))
        {
            Json["spawn"] = {{"x", Spawn.m_X}, {"y", Spawn.m_Y}, {"z", Spawn.m_Z}};
            break;
        }
    }
    m_MarkersJson = Json.dump();
}

// Builds the text of damage.json for the region files in the world. A file that is unchanged since
// a finished run with the same settings keeps its earlier result, and the others are checked on
// several threads.
void cTileMap::CollectDamage()
{
    // The last run's damage stands for the files it checked that are as they were, when it
    // finished and drew the same area.
    std::vector<sDamagedFile> Earlier;
    std::string Bytes;
    const bool bEarlier =
        m_Earlier.m_bComplete && (m_Earlier.m_Settings == Settings()) &&
        Support::ReadWholeFile(PathIn(m_Folder.Get(), DAMAGE_JSON), MAX_RECORD_BYTES, Bytes)
            .empty() &&
        ReadDamageJson(Bytes, Earlier);
    std::map<std::string, const sDamagedFile*> EarlierByInput;
    for (const sDamagedFile& File : Earlier)
    {
        EarlierByInput[File.m_Input] = &File;
    }
    const std::vector<bool> Changed = ChangedInputs();
    const std::vector<sSource>& Sources = m_World.Sources();
    // Each region file once, in input order: checked again, or kept.
    std::vector<sDamagedFile> Files;
    std::vector<size_t> ToCheck;
    std::vector<std::string> Paths;
    std::set<std::string> Seen;
    for (size_t Source = 0; Source < Sources.size(); ++Source)
    {
        // A region file given twice, or by two routes, has one resolved name and is checked once.
        // Sources of other kinds have no damage list.
        if ((Sources[Source].m_Kind != eSourceKind::Region) ||
            !Seen.insert(m_InputNames[Source]).second)
        {
            continue;
        }
        sDamagedFile File;
        File.m_Input = m_InputNames[Source];
        // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is taken as
        // the name.
        File.m_Name = Sources[Source].m_Path.substr(Sources[Source].m_Path.rfind('/') + 1);
        const auto Found = EarlierByInput.find(File.m_Input);
        if (bEarlier && !Changed[Source])
        {
            // An unchanged file that the earlier list does not name was checked then and had no
            // damage, so an empty list is its result.
            File.m_Chunks = (Found != EarlierByInput.end()) ? Found->second->m_Chunks
                                                            : std::vector<sDamagedChunk>();
        }
        else
        {
            // ToCheck holds the place in Files for each entry of Paths, so that the results, which
            // are matched by index, find their file again.
            ToCheck.push_back(Files.size());
            Paths.push_back(Sources[Source].m_Path);
        }
        Files.push_back(std::move(File));
    }
    std::vector<std::vector<sDamagedChunk>> Found = FindDamage(Paths, m_Options.m_Threads);
    for (size_t Index = 0; Index < ToCheck.size(); ++Index)
    {
        Files[ToCheck[Index]].m_Chunks = std::move(Found[Index]);
    }
    // Only what the map shows: chunks of the drawn area, files with such a chunk.
    const int64_t FirstX = m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left;
    const int64_t FirstZ = m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top;
    auto Hidden = [&](const sDamagedChunk& a_Chunk)
    {
        // A chunk is hidden only when it lies wholly outside. With the area starting at block -27,
        // chunk -3 ends before -32 and is hidden, while chunk -2 covers -32 to -17 and is kept.
        return (a_Chunk.m_X * CHUNK_SIDE + CHUNK_SIDE <= FirstX) ||
               (a_Chunk.m_X * CHUNK_SIDE >= FirstX + m_Extent.m_BlocksWide) ||
               (a_Chunk.m_Z * CHUNK_SIDE + CHUNK_SIDE <= FirstZ) ||
               (a_Chunk.m_Z * CHUNK_SIDE >= FirstZ + m_Extent.m_BlocksHigh);
    };
    for (sDamagedFile& File : Files)
    {
        File.m_Chunks.erase(std::remove_if(File.m_Chunks.begin(), File.m_Chunks.end(), Hidden),
                            File.m_Chunks.end());
    }
    Files.erase(std::remove_if(Files.begin(), Files.end(),
                               [](const sDamagedFile& a_File) { return a_File.m_Chunks.empty(); }),
                Files.end());
    m_DamageJson = DamageJson(Files);
}

// The names of all files the finished map consists of, layer prefix included. All layers have
// tiles at the same places, so the selected layer's m_Levels serves for each of them.
std::set<std::string> cTileMap::TileNames() const
{
    std::set<std::string> Names;
    for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
    {
        const std::string LayerPrefix = Prefix(Layer);
        for (size_t Level = 0; Level < m_Levels.size(); ++Level)
        {
            for (const sTile& Tile : m_Levels[Level])
            {
                Names.insert(LayerPrefix + TileName(ZoomOf(Level), Tile.m_X, Tile.m_Z));
                if ((Level == 0) && HasColumnData(Layer))
                {
                    Names.insert(ColumnScriptName(ZoomOf(Level), Tile.m_X, Tile.m_Z));
                }
            }
        }
    }
    return Names;
}

// Writes Leaflet, the data files and, last, index.html, which loads them. Files go through
// WritePageFile where an unchanged one should be left as it is.
bool cTileMap::WritePage()
{
    const cDescriptor Leaflet = OpenFolderIn(m_Folder.Get(), LEAFLET_FOLDER, true);
    const cDescriptor Images =
        Leaflet ? OpenFolderIn(Leaflet.Get(), IMAGES_FOLDER, true) : cDescriptor();
    const std::string LeafletShown = Shown(LEAFLET_FOLDER) + "/";
    if (!Images)
    {
        m_Error = "cannot make " + LeafletShown + IMAGES_FOLDER + ": " + strerror(errno);
        return false;
    }
    for (const auto& Copy : m_LeafletFiles)
    {
        if (!WritePageFile(Leaflet.Get(), Copy.first, Copy.second, LeafletShown + Copy.first))
        {
            return false;
        }
    }
    for (const auto& Copy : m_LeafletImages)
    {
        if (!WritePageFile(Images.Get(), Copy.first, Copy.second,
                           LeafletShown + IMAGES_FOLDER + "/" + Copy.first))
        {
            return false;
        }
    }
    nlohmann::json Layers = nlohmann::json::array();
    for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
    {
        Layers.push_back({{"name", m_Options.m_Layers[Layer].m_Name}, {"path", Prefix(Layer)}});
    }
    // Clusters of chunks far apart, to jump between; the page opens on the first.
    constexpr size_t MAX_CLUSTERS_LISTED = 100;
    nlohmann::json Clusters = nlohmann::json::array();
    for (const sCluster& Cluster : m_World.Clusters())
    {
        // Keeps the settings that are put into the page small for a world with many scattered
        // pieces; the clusters after the hundredth are not listed.
        if (Clusters.size() == MAX_CLUSTERS_LISTED)
        {
            break;
        }
        Clusters.push_back({Cluster.m_Blocks.m_MinX, Cluster.m_Blocks.m_MinZ,
                            Cluster.m_Blocks.m_MaxX, Cluster.m_Blocks.m_MaxZ, Cluster.m_Chunks});
    }
    nlohmann::json CaveStops = nlohmann::json::array();
    for (const sCaveStop& Stop : CAVE_STOPS)
    {
        CaveStops.push_back({Stop.m_Y, Stop.m_Colour.m_R, Stop.m_Colour.m_G, Stop.m_Colour.m_B});
    }
    // Everything the page's script has to know about this map. The bounds are inclusive block
    // numbers, least x, least z, greatest x, greatest z: a first block of -27 and a width of 100
    // give -27 to 72.
    nlohmann::json Settings = {
        {"deepestZoom", m_Counts.m_DeepestZoom},
        {"clusters", Clusters},
        {"caveStops", CaveStops},
        {"scale", m_Options.m_Scale},
        {"tileSize", TILE_PIXELS},
        {"layers", Layers},
        {"columns", DayLayer()
                        ? nlohmann::json({{"path", std::to_string(m_Counts.m_DeepestZoom) + "/"},
                                          {"side", ColumnSide()}})
                        : nlohmann::json()},
        {"blockNames", BlockNamesJson()},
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
    // Numbers stand in pairs, x then z, each followed by a comma, and the last comma is dropped.
    // Without tiles the text ends in the bracket and nothing may be cut off.
    if (List.back() == ',')
    {
        List.pop_back();
    }
    List += "];\n";
    if (!WritePageFile(m_Folder.Get(), "tiles.js", List, Shown("tiles.js")))
    {
        return false;
    }
    // The same data twice: as plain JSON, which ReadEarlierMarkers reads back in the next run, and
    // as a script that sets a variable.
    if (!WritePageFile(m_Folder.Get(), MARKERS_JSON, m_MarkersJson + "\n", Shown(MARKERS_JSON)) ||
        !WritePageFile(m_Folder.Get(), MARKERS_JS, "var MARKERS = " + m_MarkersJson + ";\n",
                       Shown(MARKERS_JS)))
    {
        return false;
    }
    if (!WriteFile(m_Folder.Get(), DAMAGE_JSON, m_DamageJson + "\n", Shown(DAMAGE_JSON)) ||
        !WriteFile(m_Folder.Get(), DAMAGE_JS, "var DAMAGE = " + m_DamageJson + ";\n",
                   Shown(DAMAGE_JS)))
    {
        return false;
    }
    std::string Page = TILES_PAGE;
    const std::string PLACE = "/*MAP*/";
    // The settings take the place of the marker text in the page's template, which is a valid
    // comment in a script. A template without it is written as it is.
    const size_t At = Page.find(PLACE);
    if (At != std::string::npos)
    {
        Page.replace(At, PLACE.size(), Settings.dump());
    }
    return WritePageFile(m_Folder.Get(), "index.html", Page, Shown("index.html"));
}

// Writes the record that ReadEarlierRun reads. With a_bComplete false it is the mark set before
// tiles change: it names the old tiles and the new, so that after a stop at any point the next run
// knows whichever files it finds as its own. With true it describes the finished map.
bool cTileMap::WriteMapJson(bool a_bComplete)
{
    nlohmann::json Inputs = nlohmann::json::array();
    for (size_t Source = 0; Source < m_InputNames.size(); ++Source)
    {
        // Names are escaped because a path can hold bytes that are not UTF-8, which JSON cannot
        // carry. ReadRecordedInput undoes it, so that the names compare equal with the next run's.
        nlohmann::json Input = {{"path", EscapeName(m_InputNames[Source])}};
        const sSource& Read = m_World.Sources()[Source];
        if (Read.m_bStamped)
        {
            Input["size"] = Read.m_Stamp.m_Size;
            Input["modified_seconds"] = Read.m_Stamp.m_ModifiedSeconds;
            Input["modified_nanoseconds"] = Read.m_Stamp.m_ModifiedNanoseconds;
            Input["inode"] = Read.m_Stamp.m_Inode;
        }
        const sTileBox& Box = m_SourceTiles[Source];
        Input["deepest_tiles"] =
            Box.m_bAny ? nlohmann::json({Box.m_MinX, Box.m_MinZ, Box.m_MaxX, Box.m_MaxZ})
                       : nlohmann::json();
        Inputs.push_back(std::move(Input));
    }
    // A finished map names its own tiles and those that could not be deleted.
    std::set<std::string> Tiles = a_bComplete ? m_Unremoved : m_Earlier.m_Tiles;
    const std::set<std::string> InMap = TileNames();
    Tiles.insert(InMap.begin(), InMap.end());
    // Each tile of the map as written, by this run or (kept) by an earlier one; a run under
    // way has every tile drawn again, so its mark holds none.
    nlohmann::json Stamps = nlohmann::json::object();
    for (const std::string& Name : a_bComplete ? InMap : std::set<std::string>())
    {
        // A stamp from this run goes before the earlier one, which belongs to the file that was
        // replaced. A tile with neither gets no entry, and IsWrittenTile then has it drawn again
        // next time.
        auto Stamp = m_Written.find(Name);
        if (Stamp == m_Written.end())
        {
            Stamp = m_Earlier.m_TileStamps.find(Name);
            if (Stamp == m_Earlier.m_TileStamps.end())
            {
                continue;
            }
        }
        Stamps[Name] = {Stamp->second.m_Size, Stamp->second.m_ModifiedSeconds,
                        Stamp->second.m_ModifiedNanoseconds, Stamp->second.m_Inode};
    }
    nlohmann::json Layers = nlohmann::json::object();
    for (size_t Layer = 0; Layer < m_Options.m_Layers.size(); ++Layer)
    {
        // Must match LayerSettings letter for letter, as that is what the next run compares it
        // with. The layer's name is the key it is looked up by.
        Layers[m_Options.m_Layers[Layer].m_Name] = {
            {"drawn_with", Settings() + ", view " + m_Options.m_Layers[Layer].m_Name},
            {"tile_path", Prefix(Layer) + "{zoom}/{x}/{z}.png"}};
    }
    const int64_t MinX = m_Extent.m_MinX * CHUNK_SIDE + m_Extent.m_Left;
    const int64_t MinZ = m_Extent.m_MinZ * CHUNK_SIDE + m_Extent.m_Top;
    nlohmann::json Json = {
        {"made_by", MADE_BY},
        {"complete", a_bComplete},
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
        {"column_data_path", DayLayer() ? nlohmann::json(std::to_string(m_Counts.m_DeepestZoom) +
                                                         "/{x}/{z}" + COLUMN_SCRIPT_SUFFIX)
                                        : nlohmann::json()},
        {"tiles", m_Levels.empty() ? 0 : m_Levels[0].size()},
        {"chunks", m_World.ChunkCount()},
        {"drawn", NowUtc()},
        {"drawn_with", Settings()},
        {"layers", Layers},
        {"inputs", Inputs},
        {"tile_files", Tiles},
        {"tiles_with_holes", a_bComplete ? m_Holed : std::set<std::string>()},
        {"tile_stamps", Stamps},
        {"lock_file", cFolderLock::NAME},
    };
    // Every name is escaped to UTF-8 already; a stray byte must still not end the run.
    const std::string Text =
        Json.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    int Errno = 0;
    // The file is written whole in one call, with the errors set directly in m_Error, as no worker
    // is running at either of the two times this is called.
    if (!WriteFileIn(m_Folder.Get(), MAP_JSON, Text, Errno))
    {
        m_Error = "cannot write " + Shown(MAP_JSON) + ": " + strerror(Errno);
        return false;
    }
    return true;
}

} // namespace Map
