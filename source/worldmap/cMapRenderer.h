// How a chunk block looks from above: the palette, the column rule and the shading that the
// map tool draws with. Everything here is pure arithmetic on a block, so tests compute the
// pixels they expect with the same rules.
//
// Rules:
//   column   the top-most block that is not air (id 0); a column of air only is drawn in
//            VOID_COLOUR, so a chunk that is there but empty differs from an absent one
//   colour   PaletteColour(id, data): every id 0-255 has one; wool takes its Data colour;
//            ids this palette does not know are UNKNOWN_COLOUR
//   shading  a column at height h is drawn at (128 + h) / 192 of its colour, each channel
//            capped at 255: sea level (64) is the palette colour itself
//   water    a water column is drawn by depth instead: the water blocks down to the first
//            block that is not water; depth d gives (256 - 16 min(d - 1, 10)) / 256
//   grid     a region border pixel keeps half of each colour channel and is at least half
//            opaque, so it shows over land, water and absent chunks alike
#pragma once

#include <cstddef>
#include <cstdint>

namespace Map
{

constexpr int CHUNK_SIDE = 16;    // blocks along x and z
constexpr int CHUNK_HEIGHT = 128; // blocks along y
constexpr int REGION_CHUNKS = 32; // chunks along a region's side (512 blocks)
constexpr int BYTES_PER_PIXEL = 4;

constexpr uint8_t AIR = 0;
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

// The top of one column of a chunk block.
struct sColumn
{
    uint8_t m_Id = AIR;
    uint8_t m_Data = 0;
    int m_Height = -1;    // y of the top block, -1 for a column of air
    int m_WaterDepth = 0; // water blocks from the top down, 0 when the top is not water
};

inline bool IsWater(uint8_t a_Id)
{
    return (a_Id == FLOWING_WATER) || (a_Id == WATER);
}

// Reads column (x, z), both 0-15, of a chunk block (Pack::BLOCK_BYTES bytes).
sColumn FindColumn(const unsigned char* a_Block, int a_X, int a_Z);

// The map colour of a block id with its Data value (only wool looks at it).
sRgba PaletteColour(uint8_t a_Id, uint8_t a_Data);

// The palette colour of the column's top, shaded by height or by water depth.
sRgba ColumnColour(const sColumn& a_Column);

// A pixel on a region border.
sRgba GridColour(sRgba a_Under);

// Draws a chunk block into a_Pixels: 16 a_Scale by 16 a_Scale RGBA pixels, x to the right and z
// downward, a_Stride bytes from one pixel row to the next.
void RenderChunk(const unsigned char* a_Block, int a_Scale, unsigned char* a_Pixels,
                 size_t a_Stride);

} // namespace Map
