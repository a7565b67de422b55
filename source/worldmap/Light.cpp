/*
 * Works out a block's brightness at night from its chunk's light nibbles.
 */
#include "worldmap/Light.h"

#include <algorithm>

namespace Map
{

namespace
{

int LightOf(const unsigned char* a_Block, size_t a_Index)
{
    // Multiplied before dividing: sky light 7 gives 28 / 15 = 1.
    return std::max<int>(BlockLightAt(a_Block, a_Index),
                         SkyLightAt(a_Block, a_Index) * NIGHT_SKY / FULL_LIGHT);
}

} // namespace

int NightLight(const unsigned char* a_Block, size_t a_Base, int a_Y)
{
    const int Own = LightOf(a_Block, a_Base + static_cast<size_t>(a_Y));
    // At y 127 the next index would leave the column.
    const int Above =
        (a_Y + 1 < 128) ? LightOf(a_Block, a_Base + static_cast<size_t>(a_Y) + 1) : NIGHT_SKY;
    return std::max(Own, Above);
}

} // namespace Map
