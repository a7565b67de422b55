// Relief: a hill-shade from neighbouring heights, with the light from the north-west. A column
// higher than the one west of it or north of it shows its lit face and is drawn brighter; one
// lower than them lies in their shade and is drawn darker.
//
// Rule: the slope of a column at height h is (h - west) + (h - north), each term 0 where that
// neighbour has no height (no chunk there, or a column with nothing drawn); the colour is
// scaled by (256 + RELIEF_STEP * slope) / 256 with the slope capped at +-RELIEF_CAP. A flat
// land keeps its colour. The neighbours of a chunk's first row and column lie in the chunks
// north and west of it, so a map reads their last row and column (sEdgeHeights) to shade
// across chunk, region and tile borders alike.
#pragma once

#include <cstdint>

namespace Map
{

constexpr int RELIEF_STEP = 16;
constexpr int RELIEF_CAP = 6;
constexpr int NO_HEIGHT = -1;

// The heights of a chunk's last row (z 15, by x) and last column (x 15, by z) that its
// neighbours south and east of it shade against.
struct sEdgeHeights
{
    int8_t m_South[16];
    int8_t m_East[16];
};

// What a chunk's first row and column are shaded against: the last column of the chunk west
// of it (by z) and the last row of the chunk north of it (by x); NO_HEIGHT where there is none.
struct sNeighbourHeights
{
    int8_t m_West[16];
    int8_t m_North[16];
};

// Heights of no neighbour: the chunk's borders are shaded as if flat beyond.
sNeighbourHeights NoNeighbours();

// The numerator over 256 that a column's colour is scaled by.
inline int ReliefNumerator(int a_Height, int a_West, int a_North)
{
    if (a_Height < 0)
    {
        return 256;
    }
    int Slope = ((a_West >= 0) ? a_Height - a_West : 0) + ((a_North >= 0) ? a_Height - a_North : 0);
    Slope = (Slope > RELIEF_CAP) ? RELIEF_CAP : (Slope < -RELIEF_CAP) ? -RELIEF_CAP : Slope;
    return 256 + RELIEF_STEP * Slope;
}

} // namespace Map
