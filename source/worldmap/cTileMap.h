// A world drawn as a zoomable map of 256 x 256 pixel tiles that a browser opens from a folder,
// with no server and no network: DIR/<zoom>/<x>/<z>.png, DIR/index.html (Leaflet, copied into
// DIR/leaflet/), DIR/tiles.js (the deepest tiles, so the page asks for no absent one) and
// DIR/map.json.
//
// Layout:
//   zooms    0 is the coarsest, the deepest (the largest number) has a_Scale pixels per block;
//            each zoom above it halves the resolution, up to the first at which the world
//            lies in one tile, or (a world across block x 0 or z 0) stops shrinking to fewer
//            tiles, which is at most 2 x 2 tiles no larger than the world
//   tiles    tile (x, z) of the deepest zoom holds blocks x * 256 / scale to
//            (x + 1) * 256 / scale - 1 and the same along z, so tile (0, 0) starts at block
//            (0, 0) and tiles left of or above it have negative numbers; x runs right and z
//            down, as in the picture. Tile (x, z) of a coarser zoom is made of tiles
//            (2x, 2z) to (2x + 1, 2z + 1) of the zoom below. Only tiles holding a chunk exist
//   coarser  each pixel stands for two by two of the tile below: transparent where all four
//            are; otherwise the colour is the four colours' average weighted by their alpha
//            and the alpha is the largest of the four, so the world's edges and holes stay
//            sharp instead of fading at every zoom. A tile just drawn hands its halved
//            pixels to the one above; a kept one is read back. Chunks are never re-decoded
//   order    the deepest tiles are drawn in quadtree order and a coarser tile as soon as all
//            of those below it are, so that few coarser tiles are half made at any time (a
//            few per thread and zoom) and no zoom waits for the whole zoom below
//   again    a tile is kept when its file is still the one the last run wrote and synced (the
//            record holds each tile's size, modification time to the nanosecond and inode, so
//            a tile cut short, changed or replaced since is told by one fstatat, unread), the
//            last run into the folder finished, drew with the same settings and the inputs in
//            the same order, and each of the tile's inputs (packs or region files) is exactly
//            the file the record names: size, modification time to the nanosecond and inode
//            as it was read, whatever its date. An input that is not, or is gone, has the
//            tiles it was drawn in then (recorded as a rectangle) drawn again too; a tile with
//            a hole is named in the record and drawn again. A coarser tile is kept when its
//            four below were kept and its own file is as written
//   locking  one run at a time: an flock on DIR/.pakmap.lock from before the inputs are read
//            until the complete record is written; a second run is refused at once
//   owning   DIR is the map's only by its record, map.json: a folder that is not empty and
//            holds no record is refused untouched. The record names every tile written; a
//            tile of an earlier run no longer in the map is removed only when the record names
//            it and it is a regular file, and no other file is removed or replaced. Nothing
//            below DIR is reached through a symlink: one where the map writes is refused
//            before anything is drawn, as is any entry the page needs that is not of its kind
//   writing  before the first tile drawn or removed the record is replaced by one that marks
//            the run under way (a run that finds it draws every tile again); every tile goes
//            through the writer of whole files, so none is ever half there; the disk is synced
//            once for the whole folder after the last tile rather than per tile, and only then
//            is the complete record written. The page's files are written only when their
//            bytes change
#pragma once

#include "support/cInputFile.h"
#include "worldmap/MapFolder.h"
#include "worldmap/cWorldMap.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Map
{

class cColumnData;

constexpr int TILE_PIXELS = 256;

// One layer of the tiles: a view of the world in its own tile tree, the day's at DIR's top
// and each other one in DIR/<name>/.
struct sTileLayer
{
    std::string m_Name;
    eView m_View = eView::Day;
};

struct sTileOptions
{
    std::string m_Dir;
    std::string m_LeafletDir; // where leaflet.js, leaflet.css and images/ are
    int m_Scale = 1;          // pixels per block at the deepest zoom: 1, 2, 4, 8 or 16
    int m_Level = 2;          // libdeflate level of the tiles
    int m_Threads = 1;
    bool m_bProgress = false; // a line on standard error, redrawn as tiles are done
    std::string m_Settings;   // what else the pixels depend on (top rule, area), in words
    std::vector<sTileLayer> m_Layers = {{"day", eView::Day}};
};

// What a run did.
struct sTileCounts
{
    int m_DeepestZoom = 0;
    uint64_t m_Drawn = 0;
    uint64_t m_Kept = 0;
    uint64_t m_Removed = 0; // tiles of an earlier run no longer in the map
};

// The deepest tiles an input's chunks were drawn in: a rectangle of tile numbers.
struct sTileBox
{
    bool m_bAny = false; // none when it had no chunk drawn
    int64_t m_MinX = 0;
    int64_t m_MinZ = 0;
    int64_t m_MaxX = 0;
    int64_t m_MaxZ = 0;

    void Add(int64_t a_X, int64_t a_Z);
};
// An input as the record names it: the file as it was read, and where it was drawn.
struct sRecordedInput
{
    std::string m_Name;
    bool m_bStamped = false; // it could be read
    Support::sFileStamp m_Stamp;
    sTileBox m_Tiles;
};

// Whether a scale can be used for tiles: a power of two that divides a chunk's side.
bool IsTileScale(int a_Scale);

class cTileMap
{
  public:
    cTileMap(cWorldMap& a_World, const sTileOptions& a_Options);
    // A run that wrote nothing leaves the folder as it found it: the lock file it made and
    // the folder it made go.
    ~cTileMap();
    cTileMap(const cTileMap&) = delete;
    cTileMap& operator=(const cTileMap&) = delete;

    // Before the world is collected: reads Leaflet, opens (or makes) DIR, takes its lock for
    // the rest of the run and reads its record; false with Error() when the folder is not the
    // map's or another run holds it. Nothing is written but the lock file.
    bool Open();
    // What else the pixels depend on, known once the world is collected.
    void SetSettings(const std::string& a_Settings) { m_Options.m_Settings = a_Settings; }
    // Once the world is collected and holds a chunk: draws what is out of date, then the page
    // and map.json; false with Error() when the map could not be written (problems of single
    // chunks go to the world's Problems()).
    bool Draw();
    const std::string& Error() const { return m_Error; }
    // Whether the folder was written to: false when the run was refused before the first file.
    bool Started() const { return m_bStarted; }
    const sTileCounts& Counts() const { return m_Counts; }

  private:
    static constexpr size_t NO_PARENT = SIZE_MAX;

    struct sTile
    {
        int64_t m_X;
        int64_t m_Z;
        size_t m_First; // the deepest zoom: its chunks, m_Order[m_First] to m_Order[m_End - 1]
        size_t m_End;
        bool m_bRedraw;
        size_t m_Parent = NO_PARENT; // its index in the next coarser level
        bool m_bThere = false;       // its file is there, a regular file
        Support::sFileStamp m_Stamp = {}; // and is this file
        bool m_bDataThere = false;   // a deepest day tile's column data, the same
        Support::sFileStamp m_DataStamp = {};

        bool operator<(const sTile& a_Other) const
        {
            return (m_Z != a_Other.m_Z) ? (m_Z < a_Other.m_Z) : (m_X < a_Other.m_X);
        }
    };
    using cLevel = std::vector<sTile>; // sorted by z, then x

    // Reads Leaflet's files to copy, so that a missing one stops the run before it starts.
    bool ReadLeaflet();
    // Opens (or makes) DIR, locks it and reads its record; refuses a folder that is not the
    // map's, before the lock when it can be told.
    bool OpenFolder();
    // Whether the folder holds nothing but the lock file.
    bool IsEmptyFolder() const;
    // The entries the page is written to, checked before anything is drawn.
    bool CheckPageEntries();
    // Each tile's file as it stands: its stamp, or why it may not be written.
    bool SurveyTiles();
    // The same for a_Tiles, the tiles of column a_X of a zoom, in the zoom's folder.
    bool SurveyColumn(int a_Zoom, int a_ZoomFolder, int64_t a_X,
                      const std::vector<sTile*>& a_Tiles);
    bool MakeZoomFolders();
    void PlanDeepest();
    static cLevel Parents(const cLevel& a_Children);
    std::string TilePath(int a_Zoom, int64_t a_X, int64_t a_Z) const;
    // "<zoom>/<x>/<z>.png", as the record names it.
    static std::string TileName(int a_Zoom, int64_t a_X, int64_t a_Z);
    std::string Shown(const std::string& a_Name) const { return m_Options.m_Dir + "/" + a_Name; }
    // The tile's file (or, with a_Suffix, its column data), opened to read without following a
    // symlink; empty when it cannot be.
    cDescriptor OpenTile(int a_Zoom, int64_t a_X, int64_t a_Z, const char* a_Suffix = ".png") const;
    // Whether a tile's file (and a deepest day tile's column data) is the very one the last
    // run wrote, by its stamp in the record.
    bool IsWrittenTile(size_t a_Level, const sTile& a_Tile) const;
    // The day layer's deepest tiles have their column data (ColumnData.h) beside them.
    bool HasColumnData(size_t a_Layer) const
    {
        return m_Options.m_Layers[a_Layer].m_View == eView::Day;
    }
    bool HasColumnData() const { return HasColumnData(m_Layer); }
    // Whether a layer of the map has column data.
    bool DayLayer() const;
    int ColumnSide() const { return TILE_PIXELS / m_Options.m_Scale; }
    // "<zoom>/<x>/<z>.js", as the record names it.
    static std::string ColumnScriptName(int a_Zoom, int64_t a_X, int64_t a_Z);
    // Puts a chunk's a_Shown columns into a tile's, the chunk at a_ChunkColumn, a_ChunkRow of
    // it: those it was drawn from (RenderChunk's a_Drawn), or holes when a_Drawn is null.
    static void AddColumns(cColumnData& a_Columns, int a_ChunkColumn, int a_ChunkRow,
                           const sColumnWindow& a_Shown, const sColumn* a_Drawn);
    bool WriteColumnData(const sTile& a_Tile, const cColumnData& a_Columns);
    int ZoomOf(size_t a_Level) const { return static_cast<int>(m_Levels.size() - 1 - a_Level); }
    // What map.json says of the last run into the folder.
    struct sEarlierRun
    {
        bool m_bOurs = false;     // a record of pakmap's is there
        bool m_bComplete = false; // and the run that wrote it finished
        std::string m_Settings;
        std::map<std::string, std::string> m_LayerSettings; // by layer name
        std::vector<sRecordedInput> m_Inputs; // in the order drawn
        std::set<std::string> m_Tiles;        // TileName()s
        std::set<std::string> m_Holed;        // deepest tiles where a chunk could not be drawn
        std::map<std::string, Support::sFileStamp> m_TileStamps; // by TileName(), as written
    };

    sEarlierRun ReadEarlierRun() const;
    bool SameInputOrder() const;
    std::string Settings() const;
    // Settings() with the view of the layer being drawn.
    std::string LayerSettings() const;
    // "" for the day's tiles at DIR's top, "<name>/" for those of another layer.
    std::string Prefix(size_t a_Layer) const;
    // Makes a_Layer the one surveyed or drawn: its folder opened (made with a_bMake), its
    // tiles' state and zoom folders swapped in for the last layer's.
    bool SelectLayer(size_t a_Layer, bool a_bMake);
    // The markers of every chunk, and the spawn point, as markers.json holds them.
    void CollectMarkers();
    // What the side files beside the packs say of the markers found in this run.
    void AddSideFileDetails();
    bool ReadEarlierMarkers(std::map<std::pair<int64_t, int64_t>, nlohmann::json>& a_ByChunk) const;
    // The damaged chunks of the region files drawn, as damage.json holds them: found again
    // for files not exactly as the last run's record names them, the others' kept.
    void CollectDamage();
    // By source: whether the input is not exactly the file the last run's record names.
    std::vector<bool> ChangedInputs() const;
    // The names the record gives every tile of the map, of every layer.
    std::set<std::string> TileNames() const;
    std::vector<std::string> InputNames() const; // the inputs' resolved paths

    void LinkParents();
    // Each input's deepest tiles, by source.
    std::vector<sTileBox> SourceTiles() const;
    void MarkRedrawn();
    // Whether the run draws or removes a tile of any layer, once every layer is marked.
    bool ChangesTiles() const;
    // Marks the tiles of level a_Level over any of the deepest tiles in a_Box.
    void MarkBox(size_t a_Level, const sTileBox& a_Box);
    // Draws every tile to redraw on the threads, each coarser one as soon as those below it
    // are done.
    void DrawRedrawn();
    bool DrawDeepest(const sTile& a_Tile, int a_Worker, cChunkPainter& a_Painter,
                     std::vector<unsigned char>& a_Pixels);
    // a_Pixels holds the quarters of the tiles below that were redrawn; the kept ones are
    // read back from their files.
    bool DrawCoarser(size_t a_Level, const sTile& a_Tile, std::vector<unsigned char>& a_Pixels,
                     std::vector<unsigned char>& a_Child);
    bool WriteTile(int a_Zoom, const sTile& a_Tile, const std::vector<unsigned char>& a_Pixels);
    // Writes a_Bytes as file a_File of the tile's column folder, made when it is not there.
    bool WriteInColumn(int a_Zoom, const sTile& a_Tile, const std::string& a_File,
                       const std::string& a_Bytes);
    void Fail(const std::string& a_Error);
    void RemoveStale();
    // Removes the temporaries that runs on this host, no longer alive, left in the map's
    // folders (a power cut, a kill).
    void RemoveLeftOvers();
    bool WritePage();
    // The record: a_bComplete false marks the run under way, and names the earlier run's
    // tiles too, since they are still there.
    bool WriteMapJson(bool a_bComplete);
    bool WriteFile(int a_Folder, const std::string& a_Name, const std::string& a_Bytes,
                   const std::string& a_Shown);
    // WriteFile, unless the file holds a_Bytes already.
    bool WritePageFile(int a_Folder, const std::string& a_Name, const std::string& a_Bytes,
                       const std::string& a_Shown);

    cWorldMap& m_World;
    sTileOptions m_Options;
    sExtent m_Extent;
    int64_t m_ChunksPerTile;
    std::vector<std::string> m_InputNames; // InputNames(), by source
    std::vector<sTileBox> m_SourceTiles;   // SourceTiles()
    cDescriptor m_Folder;                  // DIR
    bool m_bMadeFolder = false;
    cFolderLock m_Lock;
    // The layer selected: its index in m_Options.m_Layers and its folder (DIR for the day's);
    // every other layer's tiles and zoom folders are kept in m_OtherLayers meanwhile.
    struct sLayerState
    {
        std::vector<cLevel> m_Levels;
        std::vector<cDescriptor> m_ZoomFolders;
    };
    size_t m_Layer = 0;
    cDescriptor m_LayerFolder;
    std::vector<sLayerState> m_OtherLayers;
    std::vector<cDescriptor> m_ZoomFolders; // by zoom; empty until made
    sEarlierRun m_Earlier;
    std::set<std::string> m_Unremoved; // recorded tiles no longer in the map, still there
    // "<layer prefix><zoom>/<x>" of the columns the survey found without a hidden name.
    std::set<std::string> m_CleanColumns;
    std::set<std::string> m_Holed;     // deepest tiles drawn with a hole, under m_ErrorMutex
    // The stamps of the tiles written by this run, by TileName(), under m_ErrorMutex.
    std::map<std::string, Support::sFileStamp> m_Written;
    // Leaflet's files by their names in DIR/leaflet, then those in DIR/leaflet/images.
    std::vector<std::pair<std::string, std::string>> m_LeafletFiles, m_LeafletImages;
    bool m_bStarted = false;
    std::vector<size_t> m_Order;  // chunk indices grouped by deepest tile
    std::vector<cLevel> m_Levels; // [0] the deepest zoom, then each coarser one
    sTileCounts m_Counts;
    std::string m_MarkersJson;
    std::string m_DamageJson;
    std::mutex m_ErrorMutex;
    std::string m_Error;
    std::atomic<bool> m_bFailed{false};
};

} // namespace Map
