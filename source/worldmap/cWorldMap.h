// A top-down picture of a world, built in two passes so that memory does not grow with the
// picture: Collect finds every chunk of the inputs and keeps only where its stored bytes are
// (a 24-byte record each); Render then draws one band of chunk rows at a time, decoding that
// band's chunks on worker threads, and hands the band's pixel rows on in order.
//
// Inputs are chunk packs and region files, or folders holding them. Region chunks go through
// the region walk (salvaging: a damaged file still gives its readable chunks) and the
// converter's own chunk step, so a chunk the converter leaves out is a hole here as well.
// Every chunk is drawn at its own coordinates; where two share a place, the later input wins.
// An area cuts the picture to a rectangle of blocks; the top rule chooses which block of each
// column is drawn.
#pragma once

#include "support/SaveFolder.h"
#include "support/cInputFile.h"
#include "worldmap/Markers.h"
#include "worldmap/cMapRenderer.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Map
{

// Memory for the bands drawn ahead of the one being written.
constexpr size_t MAX_MORE_BANDS_BYTES = size_t(32) << 20;

// The largest picture drawn: a side that common PNG readers still open, and a pixel count
// whose raw size (4 GiB) stays within reason.
constexpr int64_t MAX_SIDE_PIXELS = 1000000;
constexpr int64_t MAX_PIXELS = int64_t(1) << 30;
constexpr int MAX_SCALE = 16;

enum class eSourceKind
{
    Pack,
    Region,
};

struct sSource
{
    std::string m_Path;
    eSourceKind m_Kind;
    // The file as Collect opened it; not stamped when it could not be opened.
    bool m_bStamped = false;
    Support::sFileStamp m_Stamp;
};

// Where one chunk's stored bytes are: a pack entry's compressed block, or a region record's
// compressed document.
struct sChunkRef
{
    int32_t m_X;
    int32_t m_Z;
    uint32_t m_Source;
    uint32_t m_Length;
    uint64_t m_Offset;
};

// Receives the picture's pixel rows, top to bottom; false stops the rendering.
class cDecoder;

class cRowSink
{
  public:
    virtual ~cRowSink() = default;
    virtual bool WriteRow(const unsigned char* a_Rgba) = 0;
};

// A rectangle of blocks, both corners inclusive, m_MinX <= m_MaxX and m_MinZ <= m_MaxZ.
struct sArea
{
    int64_t m_MinX = 0;
    int64_t m_MinZ = 0;
    int64_t m_MaxX = 0;
    int64_t m_MaxZ = 0;
};

// Block coordinates an area may name: those of chunks at int32 chunk coordinates.
constexpr int64_t MIN_BLOCK = int64_t(INT32_MIN) * 16;
constexpr int64_t MAX_BLOCK = int64_t(INT32_MAX) * 16 + 15;

// The chunk area a picture is drawn from and the blocks of it the picture shows (all of it,
// unless an area cuts it), with its size in pixels (64-bit: chunk coordinates span the whole
// int32 range).
struct sExtent
{
    int64_t m_MinX = 0;
    int64_t m_MinZ = 0;
    int64_t m_ChunksWide = 0;
    int64_t m_ChunksHigh = 0;
    int64_t m_Left = 0; // blocks of the first chunk column left of the picture
    int64_t m_Top = 0;  // blocks of the first chunk row above the picture
    int64_t m_BlocksWide = 0;
    int64_t m_BlocksHigh = 0;

    int64_t Width(int a_Scale) const { return m_BlocksWide * a_Scale; }
    int64_t Height(int a_Scale) const { return m_BlocksHigh * a_Scale; }
    // The width of a band of whole chunks.
    int64_t BandWidth(int a_Scale) const { return m_ChunksWide * CHUNK_PIXELS * a_Scale; }
    static constexpr int64_t CHUNK_PIXELS = 16;
};

// Chunks whose regions touch (side or corner) and the block rectangle they span.
struct sCluster
{
    sArea m_Blocks;
    uint64_t m_Chunks = 0;
};

class cWorldMap
{
  public:
    // Resolves a path into sources: a pack (name ending ".pak"), a region file (any other
    // file; a name containing ".mcr" is the usual form), or a folder. A folder's packs and
    // region files are taken in name order; a folder holding neither but the world/ or
    // region/ of a dimension is a save folder: of the dimension SetDimension chose (the
    // overworld unless told), its world/ packs when it has any, else its region/ files; the
    // other dimensions it holds are named in Notes(). A folder that yields neither is a
    // problem ("holds no region file or pack").
    void AddInput(const std::string& a_Path);

    // The dimension of a save folder that AddInput draws. Set before AddInput.
    void SetDimension(const Support::sDimension& a_Dimension) { m_Dimension = &a_Dimension; }

    // Draws only a_Area: the picture is that rectangle, and Collect keeps only the chunks
    // that overlap it. Set before Collect.
    void SetArea(const sArea& a_Area);
    // Which block of each column Render draws.
    void SetTopRule(const sTopRule& a_Rule)
    {
        SetDrawRule({a_Rule, m_Draw.m_View, m_Draw.m_bRelief});
    }
    // The view, the top rule and whether relief shades it.
    void SetDrawRule(const sDrawRule& a_Rule);
    const sDrawRule& DrawRule() const { return m_Draw; }

    // The first pass over every source, a_Threads files at a time.
    void Collect(int a_Threads);

    // Chunks found, one per place.
    size_t ChunkCount() const { return m_Chunks.size(); }
    const std::vector<sSource>& Sources() const { return m_Sources; }
    // Only meaningful once Collect found a chunk, or with an area.
    sExtent Extent() const;
    // "" when the picture at this scale is within the bounds, otherwise why it is not.
    std::string CheckSize(int a_Scale) const;
    static std::string CheckSize(const sExtent& a_Extent, int a_Scale);
    // The chunks found, grouped by the regions they lie in, where regions that touch belong
    // together: largest (most chunks) first, then by z and x. Costs a sort of the chunks'
    // regions, nothing is read.
    std::vector<sCluster> Clusters() const;

    // Whether most columns of the chunks found start with bedrock at the top of the chunk
    // (y 127), as the nether's roof does. Decodes a sample of at most 64 chunks spread over
    // the map; chunks that cannot be decoded are left out of it.
    bool HasCeiling() const;

    // Draws the picture into a_Sink, band by band; false when the sink stopped it. The
    // output does not depend on a_Threads.
    bool Render(int a_Scale, bool a_Grid, int a_Threads, cRowSink& a_Sink);

    // The chunks found, sorted by z, then x; one per place.
    const std::vector<sChunkRef>& Chunks() const { return m_Chunks; }
    // The index in Chunks() of the chunk at (x, z); NO_CHUNK when there is none.
    size_t FindChunk(int64_t a_X, int64_t a_Z) const;
    static constexpr size_t NO_CHUNK = SIZE_MAX;

    // What went wrong with which input, in input order: "path: what". Any entry means the
    // map is incomplete.
    const std::vector<std::string>& Problems() const { return m_Problems; }
    // What the inputs hold that is not drawn, and how to draw it: the other dimensions of a
    // save folder, .mca files beside region files. Not a problem.
    const std::vector<std::string>& Notes() const { return m_Notes; }
    // Region chunks left out because they lack a full block array, as the converter leaves
    // them out; not a problem.
    size_t LeftOut() const { return m_LeftOut; }
    // From now on, each chunk drawn (by a cChunkPainter) has its markers found, once.
    void FindMarkersAsDrawn();
    // Whether chunk a_Index had its markers found, and those it has.
    bool MarkersFound(size_t a_Index) const { return m_MarkersFound[a_Index] != 0; }
    const std::vector<sMarker>& MarkersOf(size_t a_Index) const { return m_Markers[a_Index]; }
    std::vector<sMarker>& MarkersOf(size_t a_Index) { return m_Markers[a_Index]; }
    // The save folders AddInput took, in input order.
    const std::vector<std::string>& SaveFolders() const { return m_SaveFolders; }
    // Columns that Render drew in UNKNOWN_COLOUR, by block id; the same whatever a_Threads.
    const cIdCounts& UnknownColumns() const { return m_Unknown; }

  private:
    friend class cChunkPainter;
    class cEdgeStore;

    // Decodes chunk a_Index with a_Decoder and draws it, its neighbours' edges first (decoded
    // with the same decoder where no worker has recorded them yet); "" or the problem.
    std::string DrawChunk(size_t a_Index, cDecoder& a_Decoder, int a_Scale, unsigned char* a_Pixels,
                          size_t a_Stride, const sColumnWindow& a_Shown, cIdCounts& a_Unknown,
                          sColumn* a_Drawn = nullptr);
    sNeighbourHeights NeighbourHeights(size_t a_Index, cDecoder& a_Decoder);
    // The edges of chunk a_Index: recorded, or decoded now; false when it cannot be decoded.
    bool EdgesOf(size_t a_Index, cDecoder& a_Decoder, sEdgeHeights& a_Edges);
    // Forgets the recorded edges: before each drawing, since the rule or chunks may differ.
    void ResetEdges();

    void AddFolder(const std::string& a_Path);
    void AddSaveFolder(const std::string& a_Path);
    void AddSource(const std::string& a_Path, eSourceKind a_Kind);

    std::vector<sSource> m_Sources;
    std::vector<sChunkRef> m_Chunks; // sorted by z, then x; one per place
    std::vector<std::string> m_Problems;
    std::vector<std::string> m_Notes;
    const Support::sDimension* m_Dimension = &Support::Overworld();
    size_t m_LeftOut = 0;
    bool m_bArea = false;
    sArea m_Area;
    sDrawRule m_Draw;
    std::vector<std::string> m_SaveFolders;
    bool m_bFindMarkers = false;
    std::vector<uint8_t> m_MarkersFound;         // by chunk, once m_bFindMarkers
    std::vector<std::vector<sMarker>> m_Markers; // by chunk
    std::shared_ptr<cEdgeStore> m_Edges;         // for the chunks found, under m_Draw
    cIdCounts m_Unknown = {};
};

// Draws single chunks of a collected map for layouts other than Render's bands (tiles), each
// worker index used by one thread at a time. What went wrong and the unknown columns are
// added to the map's Problems() (in chunk order) and UnknownColumns() by Finish.
class cChunkPainter
{
  public:
    cChunkPainter(cWorldMap& a_World, int a_Threads);
    ~cChunkPainter();
    cChunkPainter(const cChunkPainter&) = delete;
    cChunkPainter& operator=(const cChunkPainter&) = delete;

    // Decodes chunk a_Index of Chunks() and draws its a_Shown columns at a_Scale, its first
    // pixel at a_Pixels and a_Stride bytes from one pixel row to the next; false (its pixels
    // left as they were) when it cannot be drawn. a_Drawn, when given, gets the column each
    // shown column is drawn from (RenderChunk).
    bool Paint(size_t a_Index, int a_Worker, int a_Scale, unsigned char* a_Pixels, size_t a_Stride,
               const sColumnWindow& a_Shown, sColumn* a_Drawn = nullptr);
    void Finish();
    // Decodes chunk a_Index only to find its markers, unless they are found already; false
    // when it cannot be decoded.
    bool FindMarkers(size_t a_Index, int a_Worker);

  private:
    cWorldMap& m_World;
    std::vector<cDecoder> m_Decoders;
    std::vector<cIdCounts> m_Unknown;
    std::vector<std::vector<std::pair<size_t, std::string>>> m_Problems; // by worker
};

} // namespace Map
