// The chunk step: what every reader of region chunks does with one chunk's document.
#pragma once

#include <cstdint>

class cNBTData;

// What the chunk step found in one chunk's document.
struct sChunkContent
{
    bool m_bHasRoot = false;  // the root compound ""
    bool m_bHasLevel = false; // its "Level" compound
    bool m_bHasX = false;
    bool m_bHasZ = false;
    int32_t m_X = 0; // 0 when "xPos" is missing, as the pack enters it
    int32_t m_Z = 0;
    // Length of each block array in block order, -1 when it is missing.
    int m_ArrayLengths[4] = {-1, -1, -1, -1};
    // The four arrays are there at full length and the block holds them.
    bool m_bComplete = false;
};

// Moves into "" and "Level" of a parsed chunk document, reads the coordinates and, when all
// four arrays are there at full length, lays them out in a_Block (Pack::BLOCK_BYTES bytes).
// Prints the library's warnings through the document.
sChunkContent ReadChunk(cNBTData& a_Doc, unsigned char* a_Block);
// Moves back out of the chunk, as the chunk step does after ReadChunk.
void LeaveChunk(cNBTData& a_Doc);
