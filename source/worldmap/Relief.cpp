/*
 * Fills both borders with NO_HEIGHT, so ReliefNumerator drops their terms from the slope.
 */
#include "worldmap/Relief.h"

namespace Map
{

sNeighbourHeights NoNeighbours()
{
    sNeighbourHeights None;
    for (int Index = 0; Index < 16; ++Index)
    {
        None.m_West[Index] = NO_HEIGHT;
        None.m_North[Index] = NO_HEIGHT;
    }
    return None;
}

} // namespace Map
