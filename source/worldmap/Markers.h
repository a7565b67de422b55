// Markers: the blocks a player looks for on a map, found by their ids in a chunk block.
//
//   spawner   id 52            chest   ids 54 and 146 (trapped)     sign   ids 63 and 68
//   bed       id 26, the head half only (Data bit 8), so a bed is one marker
//   portal    ids 90 (nether) and 119 (end): one marker per run of portal blocks, at its
//             lowest block with no portal block west or north of it in the chunk
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Map
{

struct sMarker
{
    int64_t m_X;
    int m_Y;
    int64_t m_Z;
    const char* m_Kind; // "spawner", "chest", "sign", "bed", "portal"
    uint8_t m_Id;       // the block's id
};

// Adds the markers of chunk (a_ChunkX, a_ChunkZ), its block a_Block, to a_Markers in block
// order.
void FindMarkers(const unsigned char* a_Block, int32_t a_ChunkX, int32_t a_ChunkZ,
                 std::vector<sMarker>& a_Markers);

} // namespace Map

namespace Map
{

// The spawn point of a save folder, from its level.dat (gzip NBT, Data: SpawnX, SpawnY,
// SpawnZ); false when there is none or it cannot be read.
struct sSpawn
{
    int64_t m_X = 0;
    int m_Y = 0;
    int64_t m_Z = 0;
};
bool ReadSpawn(const std::string& a_SaveFolder, sSpawn& a_Spawn);

} // namespace Map
