// Night: each column's colour scaled by the light on its top block, the sun down. The light
// on a block is the larger of its own and that of the block above it (an opaque block holds
// none; the air over it holds what reaches it), each the larger of the block light and the
// sky light scaled to NIGHT_SKY of 15 (the moon); y 127 has the open sky above it.
//
// Scale: (NIGHT_DARK + (256 - NIGHT_DARK) * light / 15) / 256, so a block lit at 15 (a torch,
// glowstone, lava) keeps its day colour and unlit land keeps NIGHT_DARK / 256 of it.
#pragma once

#include "formats/PackFormat.h"

#include <cstddef>
#include <cstdint>

namespace Map
{

constexpr int NIGHT_SKY = 4;
constexpr int NIGHT_DARK = 40;
constexpr int FULL_LIGHT = 15;

// The nibble of block a_Index (BlockIndex) in the array that starts a_Offset into a chunk
// block: Data, BlockLight or SkyLight, the low nibble first.
inline uint8_t NibbleAt(const unsigned char* a_Block, size_t a_Offset, size_t a_Index)
{
    const uint8_t Pair = a_Block[a_Offset + a_Index / 2];
    return ((a_Index % 2) == 0) ? (Pair & 0x0f) : (Pair >> 4);
}

inline uint8_t BlockLightAt(const unsigned char* a_Block, size_t a_Index)
{
    return NibbleAt(a_Block, Pack::BLOCK_LIGHT_OFFSET, a_Index);
}

inline uint8_t SkyLightAt(const unsigned char* a_Block, size_t a_Index)
{
    return NibbleAt(a_Block, Pack::SKY_LIGHT_OFFSET, a_Index);
}

// The night light, 0 to 15, on block y of the column whose y 0 is at a_Base (BlockIndex of
// x, 0, z).
int NightLight(const unsigned char* a_Block, size_t a_Base, int a_Y);

// The numerator over 256 a colour lit at a_Light is scaled by.
inline int NightNumerator(int a_Light)
{
    return NIGHT_DARK + (256 - NIGHT_DARK) * a_Light / FULL_LIGHT;
}

} // namespace Map
