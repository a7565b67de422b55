/*
 * Finds the markers of a chunk by scanning its block ids, then fills in what the ids cannot tell
 * from parsed NBT. FindMarkers comes first and leaves text, mob and item count open; AddDetails
 * matches tile entities to those markers by world position, and AddDetailsFromSideFile feeds it
 * one inflated document per chunk. ReadSpawn stands apart and takes the spawn point from
 * level.dat. Input that fails to read or lacks the expected tags adds nothing.
 */
#include "worldmap/Markers.h"

#include "formats/PackFormat.h"
#include "formats/RestFormat.h"
#include "nbt/cNBTData.h"
#include "support/cInputFile.h"
#include "worldmap/Light.h"
#include "worldmap/cMapRenderer.h"

#include <algorithm>
#include <map>

namespace Map
{

namespace
{

constexpr uint8_t BED = 26, SPAWNER = 52, CHEST = 54, SIGN_POST = 63, WALL_SIGN = 68, PORTAL = 90,
                  END_PORTAL = 119, TRAPPED_CHEST = 146;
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
    // A run keeps the block with no like block below, west or north of it: a portal over X 4 to 5
    // and Y 60 to 62 is marked at X 4, Y 60 alone. The > 0 tests stay inside this chunk, so a run
    // across a chunk border gets a marker on each side.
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
                // The table look-up goes first, so the neighbour tests run only for the few ids
                // that make markers.
                if ((Kind != nullptr) && !MadeElsewhere(a_Block, X, Y, Z, Column[Y]))
                {
                    // Widened before the multiplication, so far chunks do not overflow 32 bits.
                    // Chunk -1 with X 15 gives -16 + 15 = -1.
                    a_Markers.push_back({int64_t(a_ChunkX) * CHUNK_SIDE + X, Y,
                                         int64_t(a_ChunkZ) * CHUNK_SIDE + Z, Kind, Column[Y], "",
                                         "", -1});
                }
            }
        }
    }
}

// a_Spawn is written only after both compounds have opened, so a false return leaves the caller's
// values alone.
bool ReadSpawn(const std::string& a_SaveFolder, sSpawn& a_Spawn)
{
    // A level.dat is a few KiB; anything far larger is not one.
    constexpr size_t MAX_LEVEL_BYTES = size_t(16) << 20;
    std::string Bytes;
    // ReadWholeFile answers with an error text, empty on success; a file of no bytes counts as a
    // failure too.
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
    // Each call steps one level in, from the unnamed root to Data, where the three GetInteger
    // calls then look.
    if (!Level.OpenCompound("") || !Level.OpenCompound("Data"))
    {
        return false;
    }
    a_Spawn.m_X = Level.GetInteger("SpawnX");
    a_Spawn.m_Y = Level.GetInteger("SpawnY");
    a_Spawn.m_Z = Level.GetInteger("SpawnZ");
    return true;
}

namespace
{

template <typename tValue>
const tValue* Find(const std::map<std::string, tValue>& a_Map, const std::string& a_Name)
{
    auto Found = a_Map.find(a_Name);
    return (Found == a_Map.end()) ? nullptr : &Found->second;
}

// Accepts a null parent and passes the null on, so calls can be nested and tested once at the end.
const cNBTCompound* Child(const cNBTCompound* a_Parent, const std::string& a_Name)
{
    cNBTCompound* const* Found =
        (a_Parent == nullptr) ? nullptr : Find(a_Parent->m_Compounds, a_Name);
    return (Found == nullptr) ? nullptr : *Found;
}

void AddDetailsOf(const cNBTCompound& a_Entity, std::vector<sMarker>& a_Markers)
{
    const int* X = Find(a_Entity.m_Integers, "x");
    const int* Y = Find(a_Entity.m_Integers, "y");
    const int* Z = Find(a_Entity.m_Integers, "z");
    if ((X == nullptr) || (Y == nullptr) || (Z == nullptr))
    {
        return;
    }
    // Runs through all markers for each tile entity, so the cost is the product of both counts.
    for (sMarker& Marker : a_Markers)
    {
        if ((Marker.m_X != *X) || (Marker.m_Y != *Y) || (Marker.m_Z != *Z))
        {
            continue;
        }
        // Made a std::string so that == compares the text and not the pointers.
        const std::string Kind = Marker.m_Kind;
        if (Kind == "sign")
        {
            std::string Text;
            for (const char* Line : {"Text1", "Text2", "Text3", "Text4"})
            {
                const std::string* Found = Find(a_Entity.m_Strings, Line);
                // The newline comes only once there is text: lines of "", "Hello", "", "Bye" give
                // "Hello", an empty line and "Bye", with nothing before "Hello".
                Text += std::string(Text.empty() ? "" : "\n") + ((Found != nullptr) ? *Found : "");
            }
            Marker.m_Text = Text;
        }
        else if (Kind == "spawner")
        {
            const std::string* Mob = Find(a_Entity.m_Strings, "EntityId");
            Marker.m_Mob = (Mob != nullptr) ? *Mob : "";
        }
        else if (Kind == "chest")
        {
            cNBTList* const* Items = Find(a_Entity.m_Lists, "Items");
            // A chest whose entity has no Items list gets 0; -1 remains only where no entity
            // matched.
            Marker.m_Items = (Items != nullptr) ? static_cast<int>((*Items)->m_List.size()) : 0;
        }
    }
}

} // namespace

void AddDetails(const cNBTData& a_Document, std::vector<sMarker>& a_Markers)
{
    if (a_Markers.empty())
    {
        return;
    }
    const cNBTCompound* Level = Child(Child(&a_Document, ""), "Level");
    cNBTList* const* Entities = (Level == nullptr) ? nullptr : Find(Level->m_Lists, "TileEntities");
    // m_List holds untyped pointers, so the cast below is valid only for a list of compounds.
    if ((Entities == nullptr) || ((*Entities)->m_TagType != cNBTCompound::TAG_Compound))
    {
        return;
    }
    for (void* Item : (*Entities)->m_List)
    {
        AddDetailsOf(*static_cast<const cNBTCompound*>(Item), a_Markers);
    }
}

void AddDetailsFromSideFile(const std::string& a_RestPath,
                            const std::vector<std::vector<sMarker>*>& a_ByChunk)
{
    Rest::sRest Rest;
    if (!Rest::Read(a_RestPath, Rest).empty())
    {
        return; // a missing or damaged side file adds nothing
    }
    // Each inner vector must hold the markers of a single chunk, as its first marker decides which
    // document is read for all.
    for (std::vector<sMarker>* Markers : a_ByChunk)
    {
        if (Markers->empty())
        {
            continue;
        }
        // A region's slot of a chunk is its place in the region.
        const sMarker& First = Markers->front();
        // Rounds down for negative positions as well: -1 gives -(16 / 16) = -1 and -17 gives -(32
        // / 16) = -2, where plain division would put -1 in chunk 0.
        const int64_t ChunkX = (First.m_X >= 0) ? First.m_X / 16 : -((-First.m_X + 15) / 16);
        const int64_t ChunkZ = (First.m_Z >= 0) ? First.m_Z / 16 : -((-First.m_Z + 15) / 16);
        // The masks wrap negative chunks into 0 to 31: chunk (-1, 2) is slot 31 + 32 * 2 = 95.
        const size_t Slot = static_cast<size_t>((ChunkX & 31) + 32 * (ChunkZ & 31));
        const Rest::sSlot& Kept = Rest.m_Slots[Slot];
        if ((Kept.m_Kind != Rest::eKind::Cut) && (Kept.m_Kind != Rest::eKind::Whole))
        {
            continue;
        }
        std::vector<unsigned char> Document;
        if (!Rest::InflateDocument(Kept, Document).empty() || Document.empty())
        {
            continue;
        }
        char* Buffer = new char[Document.size()];
        std::copy(Document.begin(), Document.end(), Buffer);
        cNBTData Parsed(Buffer, static_cast<unsigned int>(Document.size()));
        std::string Ignored;
        Parsed.CaptureMessages(&Ignored);
        // No Decompress call as in ReadSpawn, because InflateDocument has already unpacked the
        // bytes.
        Parsed.ParseData();
        AddDetails(Parsed, *Markers);
    }
}

} // namespace Map
