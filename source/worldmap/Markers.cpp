#include "worldmap/Markers.h"

#include "formats/PackFormat.h"
#include "nbt/cNBTData.h"
#include "support/cInputFile.h"
#include "worldmap/Light.h"
#include "worldmap/cMapRenderer.h"

#include <algorithm>

namespace Map
{

namespace
{

constexpr uint8_t BED = 26, SPAWNER = 52, CHEST = 54, SIGN_POST = 63, WALL_SIGN = 68,
                  PORTAL = 90, END_PORTAL = 119, TRAPPED_CHEST = 146;
constexpr uint8_t BED_HEAD = 8;

// The kind of marker a block id makes, nullptr for none.
const char* KindOf(uint8_t a_Id)
{
    switch (a_Id)
    {
    case SPAWNER:
        return "spawner";
    case CHEST:
    case TRAPPED_CHEST:
        return "chest";
    case SIGN_POST:
    case WALL_SIGN:
        return "sign";
    case BED:
        return "bed";
    case PORTAL:
    case END_PORTAL:
        return "portal";
    default:
        return nullptr;
    }
}

// Whether the marker of block (x, y, z) stands for more than that block and is made by
// another one of its run or bed.
bool MadeElsewhere(const unsigned char* a_Block, int a_X, int a_Y, int a_Z, uint8_t a_Id)
{
    const unsigned char* Ids = a_Block + Pack::BLOCKS_OFFSET;
    if (a_Id == BED)
    {
        return (NibbleAt(a_Block, Pack::DATA_OFFSET, BlockIndex(a_X, a_Y, a_Z)) & BED_HEAD) == 0;
    }
    if ((a_Id != PORTAL) && (a_Id != END_PORTAL))
    {
        return false;
    }
    return ((a_Y > 0) && (Ids[BlockIndex(a_X, a_Y - 1, a_Z)] == a_Id)) ||
           ((a_X > 0) && (Ids[BlockIndex(a_X - 1, a_Y, a_Z)] == a_Id)) ||
           ((a_Z > 0) && (Ids[BlockIndex(a_X, a_Y, a_Z - 1)] == a_Id));
}

// KindOf by id, so that each block costs one look-up.
struct sKinds
{
    const char* m_Kind[256];
    sKinds()
    {
        for (int Id = 0; Id < 256; ++Id)
        {
            m_Kind[Id] = KindOf(static_cast<uint8_t>(Id));
        }
    }
};
const sKinds KINDS;

} // namespace

void FindMarkers(const unsigned char* a_Block, int32_t a_ChunkX, int32_t a_ChunkZ,
                 std::vector<sMarker>& a_Markers)
{
    const unsigned char* Ids = a_Block + Pack::BLOCKS_OFFSET;
    for (int X = 0; X < CHUNK_SIDE; ++X)
    {
        for (int Z = 0; Z < CHUNK_SIDE; ++Z)
        {
            const unsigned char* Column = Ids + BlockIndex(X, 0, Z);
            for (int Y = 0; Y < CHUNK_HEIGHT; ++Y)
            {
                const char* Kind = KINDS.m_Kind[Column[Y]];
                if ((Kind != nullptr) && !MadeElsewhere(a_Block, X, Y, Z, Column[Y]))
                {
                    a_Markers.push_back({int64_t(a_ChunkX) * CHUNK_SIDE + X, Y,
                                         int64_t(a_ChunkZ) * CHUNK_SIDE + Z, Kind, Column[Y]});
                }
            }
        }
    }
}

bool ReadSpawn(const std::string& a_SaveFolder, sSpawn& a_Spawn)
{
    // A level.dat is a few KiB; anything far larger is not one.
    constexpr size_t MAX_LEVEL_BYTES = size_t(16) << 20;
    std::string Bytes;
    if (!Support::ReadWholeFile(a_SaveFolder + "/level.dat", MAX_LEVEL_BYTES, Bytes).empty() ||
        Bytes.empty())
    {
        return false;
    }
    char* Buffer = new char[Bytes.size()];
    std::copy(Bytes.begin(), Bytes.end(), Buffer);
    cNBTData Level(Buffer, static_cast<unsigned int>(Bytes.size()));
    std::string Ignored; // the library's messages are no part of the map's output
    Level.CaptureMessages(&Ignored);
    Level.m_bDecompressed = false; // a document is taken as inflated until told
    if (!Level.Decompress())
    {
        return false;
    }
    Level.ParseData();
    if (!Level.OpenCompound("") || !Level.OpenCompound("Data"))
    {
        return false;
    }
    a_Spawn.m_X = Level.GetInteger("SpawnX");
    a_Spawn.m_Y = Level.GetInteger("SpawnY");
    a_Spawn.m_Z = Level.GetInteger("SpawnZ");
    return true;
}

} // namespace Map
