// Sample and test data in the converter's formats: realistic chunk NBT and region files laid
// out in sectors (also damaged ones). Everything is deterministic: the same seed always gives
// the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace WorldKit
{

// One chunk's content. Arrays hold their bytes as written; an empty array is left out of the
// NBT, a short one is written short (both make damaged chunks).
struct sChunk
{
    int32_t m_X = 0;
    int32_t m_Z = 0;
    int64_t m_LastUpdate = 0;
    std::string m_Blocks;     // 32768: y + 128 * (z + 16 * x)
    std::string m_Data;       // 16384 nibbles
    std::string m_BlockLight; // 16384 nibbles
    std::string m_SkyLight;   // 16384 nibbles
    std::string m_HeightMap;  // 256
    std::string m_Biomes;     // 256 biome ids, written when not empty
    int m_Entities = 0;       // mobs: Pos and Motion lists of doubles, Rotation of floats
    int m_TileEntities = 0;   // chests: Items lists of item compounds
    uint64_t m_DetailSeed = 0;
    size_t m_PaddingBytes = 0; // an extra "Padding" byte array at the end of "Level"
    // "HeightMap" as an int array (one int per column) ahead of the block arrays, as later
    // saves store it.
    bool m_bIntHeightMap = false;

    // The 81920-byte block that a pack holds for this chunk.
    std::string BlockArrays() const;
};

// A terrain-like chunk at chunk coordinates (a_X, a_Z): bedrock, stone with ores and caves,
// dirt, grass or sand, water up to sea level, light and height map to match.
sChunk MakeChunk(int32_t a_X, int32_t a_Z, uint64_t a_Seed);
// a_Chunk with exactly these contents beyond its blocks: tile entities, entities, and biomes
// when a_bBiomes.
sChunk WithContents(sChunk a_Chunk, int a_TileEntities, int a_Entities, bool a_bBiomes);

// The terrain of generated chunks: hills, caves and ores, or a flat world (bedrock, two dirt
// layers, grass and air above, the same in every column), the kind of save whose blocks
// repeat most and so cost a high compression level the most time.
enum class eTerrain
{
    Natural,
    Flat,
};

// A chunk of a flat world at (a_X, a_Z); the seed gives only its update time and entities.
sChunk MakeFlatChunk(int32_t a_X, int32_t a_Z, uint64_t a_Seed);

// The chunk's NBT document: the root compound "" holding "Level".
std::string ChunkNbt(const sChunk& a_Chunk);

// A zlib stream (what region files store) and a gzip stream (a wrong storage type).
std::string ZlibCompress(const std::string& a_Bytes, int a_Level = -1);
std::string GzipCompress(const std::string& a_Bytes);

// A chunk record: 4-byte big-endian length (type byte included), type byte, stored bytes.
std::string ChunkRecord(const std::string& a_Stored, uint8_t a_Type = 2);

// Lays out a region file: location table, timestamp table, then records in sectors.
class cRegionWriter
{
  public:
    cRegionWriter();

    // Appends a record at the next free sector and points slot a_Slot at it; returns the sector.
    uint32_t AddRecord(int a_Slot, const std::string& a_Record, uint32_t a_Timestamp = 0);
    // Compresses the chunk's NBT and adds it as a zlib record.
    uint32_t AddChunk(int a_Slot, const sChunk& a_Chunk);
    // Sets a location entry directly (damaged layouts); sector 0 means no chunk.
    void SetLocation(int a_Slot, uint32_t a_Sector, uint8_t a_Count);
    // Leaves a_Count empty sectors before the next record.
    void SkipSectors(uint32_t a_Count);

    // The file; without a_PadLastSector it ends right after the last record.
    std::string Bytes(bool a_PadLastSector = true) const;

  private:
    std::string m_Bytes;
};

// A region holding the chunks in slots 0, 1, 2, ... in that order.
std::string RegionOf(const std::vector<sChunk>& a_Chunks);

// A generated region: the chunk coordinates in file order, which is not slot order.
struct sRegionPlan
{
    std::vector<std::pair<int32_t, int32_t>> m_Chunks;
    std::string m_Bytes;
};

// A region at region coordinates (a_RegionX, a_RegionZ) with a_Count chunks (1024 fills it);
// slots and file order are shuffled by the seed. Chunk k is MakeChunk(x_k, z_k, a_Seed), or
// MakeFlatChunk for a flat world. a_Played of the chunks, spread over the file, have a few
// blocks changed by PlayOn: the same region after some play.
sRegionPlan MakeRegion(int32_t a_RegionX, int32_t a_RegionZ, int a_Count, uint64_t a_Seed,
                       eTerrain a_Terrain = eTerrain::Natural, int a_Played = 0);

// Changes a few of the chunk's blocks, as a player would, by a_Seed; its block arrays differ
// from those it had.
void PlayOn(sChunk& a_Chunk, uint64_t a_Seed);

// The most the kit reads of one file: far more than any file a test or fuzz target makes.
constexpr size_t MAX_FILE_BYTES = size_t(1) << 30;

// Whole-file helpers; false on any failure. The read is support's, bounded by MAX_FILE_BYTES.
bool ReadWholeFile(const std::string& a_Path, std::string& a_Bytes);
bool WriteWholeFile(const std::string& a_Path, const std::string& a_Bytes);

} // namespace WorldKit
