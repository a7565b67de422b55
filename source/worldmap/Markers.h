// Markers: the blocks a player looks for on a map, found by their ids in a chunk block.
//
//   spawner   id 52            chest   ids 54 and 146 (trapped)     sign   ids 63 and 68
//   bed       id 26, the head half only (Data bit 8), so a bed is one marker
//   portal    ids 90 (nether) and 119 (end): one marker per run of portal blocks, at its
//             lowest block with no portal block west or north of it in the chunk
// What a chunk's tile entities add (from its region document, or the side file beside its
// pack): a sign's four lines, a spawner's kind of mob, a chest's count of item stacks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class cNBTData;

namespace Map
{

struct sMarker
{
    int64_t m_X;
    int m_Y;
    int64_t m_Z;
    const char* m_Kind; // "spawner", "chest", "sign", "bed", "portal"
    uint8_t m_Id;       // the block's id
    std::string m_Text; // a sign's lines, joined by newlines
    std::string m_Mob;  // a spawner's EntityId
    int m_Items = -1;   // a chest's item stacks, -1 when not known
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

// Adds what the tile entities of a parsed chunk document (its root "", then "Level") say of
// the markers at their places.
void AddDetails(const cNBTData& a_Document, std::vector<sMarker>& a_Markers);

// The same from the side file a_RestPath: a_ByChunk's markers get the details of their
// chunks' documents there. Chunks without a document in it are left as they are.
void AddDetailsFromSideFile(const std::string& a_RestPath,
                            const std::vector<std::vector<sMarker>*>& a_ByChunk);

} // namespace Map
