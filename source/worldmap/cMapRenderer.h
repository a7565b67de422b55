// How a chunk block looks from above: the palette, the column rule and the shading that the
// map tool draws with. Everything here is pure arithmetic on a block, so tests compute the
// pixels they expect with the same rules.
//
// Rules:
//   top      a column is searched from its start, y 127 or --max-y when lower, downward: the
//            first block that is not air (id 0) is drawn. With the ceiling skipped, the
//            search first passes the run of non-air blocks at the start down to the first
//            air (an empty run when the start is air). A column with nothing to draw (air
//            only, or ceiling down to y 0, or nothing but air below the ceiling) is drawn in
//            VOID_COLOUR, so a chunk that is there but empty differs from an absent one
//   colour   PaletteColour(id, data): one table of every id a block ever had while ids
//            were numbers (0-255, all but 253 and 254) with the Data variants that change the
//            look from above (wool, stained clay, glass and panes, carpets, concrete, logs,
//            leaves, planks, slabs, saplings, flowers, stone kinds, huge mushrooms); an id
//            outside it is UNKNOWN_COLOUR, and RenderChunk counts such columns by id
//   shading  a column drawn at height h is drawn at (128 + h) / 192 of its colour, each
//            channel capped at 255: sea level (64) is the palette colour itself
//   water    a water column is drawn by depth instead: the water blocks from the drawn one
//            down to the first block that is not water; depth d gives
//            (256 - 16 min(d - 1, 10)) / 256
//   grid     a region border pixel keeps half of each colour channel and is at least half
//            opaque, so it shows over land, water and absent chunks alike
//   views    day draws the rules above; night scales day's colour by the light on the drawn
//            block (Light.h); caves draws each column's cave floor by depth instead (Caves.h);
//            relief (Relief.h) shades any of them by the heights drawn around each column
#pragma once

#include "worldmap/Relief.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Map
{

constexpr int CHUNK_SIDE = 16;    // blocks along x and z
constexpr int CHUNK_HEIGHT = 128; // blocks along y
constexpr int REGION_CHUNKS = 32; // chunks along a region's side (512 blocks)
constexpr int BYTES_PER_PIXEL = 4;

constexpr uint8_t AIR = 0;
constexpr uint8_t BEDROCK = 7;
constexpr uint8_t FLOWING_WATER = 8;
constexpr uint8_t WATER = 9;
constexpr uint8_t WOOL = 35;

struct sRgba
{
    uint8_t m_R;
    uint8_t m_G;
    uint8_t m_B;
    uint8_t m_A;

    bool operator==(const sRgba& a_Other) const
    {
        return (m_R == a_Other.m_R) && (m_G == a_Other.m_G) && (m_B == a_Other.m_B) &&
               (m_A == a_Other.m_A);
    }
    bool operator!=(const sRgba& a_Other) const { return !(*this == a_Other); }
};

constexpr sRgba TRANSPARENT = {0, 0, 0, 0};
constexpr sRgba VOID_COLOUR = {0, 0, 0, 255};
constexpr sRgba UNKNOWN_COLOUR = {255, 0, 255, 255};

// Index of block (x, y, z) in the Blocks array and of its nibble in the Data array.
inline size_t BlockIndex(int a_X, int a_Y, int a_Z)
{
    return static_cast<size_t>(a_Y + CHUNK_HEIGHT * (a_Z + CHUNK_SIDE * a_X));
}

// Which block of a column is drawn.
struct sTopRule
{
    int m_MaxY = CHUNK_HEIGHT - 1; // where the search starts, 0 to 127
    bool m_bSkipCeiling = false;   // pass the non-air run at the start first
};

// What a map shows of each column.
enum class eView
{
    Day,
    Night,
    Caves,
    LitCaves, // caves whose air holds block light
};

// The views by the names the command line and the tiles' layers give them.
struct sViewName
{
    const char* m_Name;
    eView m_View;
};
constexpr sViewName VIEW_NAMES[] = {
    {"day", eView::Day},
    {"night", eView::Night},
    {"caves", eView::Caves},
    {"lit-caves", eView::LitCaves},
};
const char* ViewName(eView a_View);

struct sDrawRule
{
    sTopRule m_Top;
    eView m_View = eView::Day;
    bool m_bRelief = true;
};

// The drawn block of one column of a chunk block.
struct sColumn
{
    uint8_t m_Id = AIR;
    uint8_t m_Data = 0;
    int m_Height = -1;    // y of the drawn block, -1 when there is none
    int m_WaterDepth = 0; // water blocks from the drawn one down, 0 when it is not water
};

// Columns drawn in UNKNOWN_COLOUR, by block id.
using cIdCounts = std::array<uint64_t, 256>;

inline bool IsWater(uint8_t a_Id)
{
    return (a_Id == FLOWING_WATER) || (a_Id == WATER);
}

// Reads column (x, z), both 0-15, of a chunk block (Pack::BLOCK_BYTES bytes); a_Rule's
// m_MaxY must be 0 to 127.
sColumn FindColumn(const unsigned char* a_Block, int a_X, int a_Z, const sTopRule& a_Rule = {});

// Whether the palette has the id (every Data value of a known id has a colour).
bool IsKnownBlock(uint8_t a_Id);

// The map colour of a block id with its Data value (only its low four bits count).
sRgba PaletteColour(uint8_t a_Id, uint8_t a_Data);

// The name of a block id with its Data value, from the palette's own rows, so that a name
// and its colour cannot part; "" for an id the palette does not have.
const std::string& BlockName(uint8_t a_Id, uint8_t a_Data);

// The palette colour of the column's top, shaded by height or by water depth.
sRgba ColumnColour(const sColumn& a_Column);

// A pixel on a region border.
sRgba GridColour(sRgba a_Under);

// The columns of a chunk that a picture shows, each bound 0-15 and inclusive.
struct sColumnWindow
{
    int m_MinX = 0;
    int m_MinZ = 0;
    int m_MaxX = CHUNK_SIDE - 1;
    int m_MaxZ = CHUNK_SIDE - 1;
};

// Draws the a_Shown columns of a chunk block into a_Pixels, which holds the whole chunk: 16
// a_Scale by 16 a_Scale RGBA pixels, x to the right and z downward, a_Stride bytes from one
// pixel row to the next; the other pixels are left as they are. Each column drawn in
// UNKNOWN_COLOUR adds one to a_Unknown at its id.
// Draws in the day view without relief.
void RenderChunk(const unsigned char* a_Block, int a_Scale, unsigned char* a_Pixels,
                 size_t a_Stride, const sTopRule& a_Rule, const sColumnWindow& a_Shown,
                 cIdCounts& a_Unknown);

// The same in any view; relief reads the heights of the chunks west and north of it from
// a_Around. With relief, a_Edges gets the chunk's own edges (ChunkEdges) as a by-product.
// a_Drawn, when given, gets the column each shown column is drawn from, at z * 16 + x; the
// others are left as they are.
void RenderChunk(const unsigned char* a_Block, const sNeighbourHeights& a_Around, int a_Scale,
                 unsigned char* a_Pixels, size_t a_Stride, const sDrawRule& a_Rule,
                 const sColumnWindow& a_Shown, cIdCounts& a_Unknown,
                 sEdgeHeights* a_Edges = nullptr, sColumn* a_Drawn = nullptr);

// The height a view draws column (x, z) at, NO_HEIGHT where nothing is drawn.
int DrawnHeight(const unsigned char* a_Block, int a_X, int a_Z, const sDrawRule& a_Rule);

// The heights of the chunk's last row and column that its neighbours are shaded against.
sEdgeHeights ChunkEdges(const unsigned char* a_Block, const sDrawRule& a_Rule);

} // namespace Map
