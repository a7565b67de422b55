// Caves: for each column, the highest floor under air that the sky does not reach, coloured
// by its height on one scale from the deep (red) to the high (blue); a column without such a
// floor is NO_CAVE_COLOUR. With lit caves only, a floor counts only when the air over it holds
// block light (a torch, lava, glowstone near it).
//
// Floor: a block that is not air, at y below the search's start (y 127 or --max-y), under a
// block of air whose sky light is 0.
// Scale: CAVE_STOPS, linear between neighbouring stops.
#pragma once

#include "worldmap/cMapRenderer.h"

namespace Map
{

constexpr sRgba NO_CAVE_COLOUR = {40, 40, 40, 255};

struct sCaveStop
{
    int m_Y;
    sRgba m_Colour;
};

constexpr sCaveStop CAVE_STOPS[] = {
    {0, {180, 40, 40, 255}},  {16, {220, 120, 40, 255}}, {32, {220, 200, 60, 255}},
    {48, {80, 190, 70, 255}}, {64, {50, 170, 200, 255}}, {127, {70, 80, 220, 255}},
};

// The floor of column (x, z), both 0-15, as a sColumn (m_Height -1 when there is none).
sColumn FindCaveFloor(const unsigned char* a_Block, int a_X, int a_Z, int a_MaxY, bool a_bLitOnly);

// The colour of a cave floor at height a_Y, 0 to 127.
sRgba CaveColour(int a_Y);

} // namespace Map
