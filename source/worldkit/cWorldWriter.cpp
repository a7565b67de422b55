/*
 * Builds sample chunks and region files in memory from seeds. MakeChunk or MakeFlatChunk fills the
 * block, light and height arrays, ChunkNbt turns them into NBT, ZlibCompress and ChunkRecord wrap
 * that, and cRegionWriter places the record in sectors and enters it in the tables at the front.
 * MakeRegion runs this whole path for a shuffled choice of slots. Randomness comes from cRandom,
 * seeded through Mix from the world seed and a position, so the order of draws is part of the
 * result: one draw added or moved changes what follows it in that chunk.
 */
#include "worldkit/cWorldWriter.h"

#include "support/Endian.h"
#include "support/cInputFile.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "worldkit/cNbtBytes.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>

namespace WorldKit
{

namespace
{

// The array sizes in AirChunk (32768, 16384) are written out for this height, so the two must
// change together.
constexpr int CHUNK_HEIGHT = 128;
// The highest layer of water; columns whose ground is lower are filled up to and including it.
constexpr int SEA_LEVEL = 63;

// Each value is below 128, so it keeps its value when cast to the char the block strings hold.
enum eBlock : uint8_t
{
    AIR = 0,
    STONE = 1,
    GRASS = 2,
    DIRT = 3,
    BEDROCK = 7,
    WATER = 9,
    LAVA = 11,
    SAND = 12,
    GRAVEL = 13,
    GOLD_ORE = 14,
    IRON_ORE = 15,
    COAL_ORE = 16,
    TALL_GRASS = 31,
    TORCH = 50,
    GEM_ORE = 56,
    RUBY_ORE = 73,
};

// splitmix64: a small, portable, seeded generator.
class cRandom
{
  public:
    explicit cRandom(uint64_t a_Seed) : m_State(a_Seed) {}
    uint64_t Next()
    {
        // The state only steps by a constant; the shifts and multiplications below scramble a
        // copy, so the scrambling never feeds back into the state.
        uint64_t Z = (m_State += 0x9e3779b97f4a7c15ULL);
        Z = (Z ^ (Z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        Z = (Z ^ (Z >> 27)) * 0x94d049bb133111ebULL;
        return Z ^ (Z >> 31);
    }
    // In [0, a_Bound).
    uint32_t Below(uint32_t a_Bound) { return static_cast<uint32_t>(Next() % a_Bound); }
    // Keeps the top 53 bits and divides by 2^53, which a double holds exactly, so the result is in
    // [0, 1) and never rounds up to 1.
    double Unit() { return static_cast<double>(Next() >> 11) / 9007199254740992.0; }

  private:
    uint64_t m_State;
};

// Hashes a seed and two coordinates into one number. Each coordinate has its own multiplier, so
// that (1, 2) and (2, 1) do not cancel into the same seed, and the casts to unsigned make negative
// coordinates wrap in a defined way.
uint64_t Mix(uint64_t a_Seed, int64_t a_A, int64_t a_B)
{
    cRandom Random(a_Seed ^ (static_cast<uint64_t>(a_A) * 0x9e3779b97f4a7c15ULL) ^
                   (static_cast<uint64_t>(a_B) * 0xc2b2ae3d27d4eb4fULL));
    return Random.Next();
}

// Smooth value noise in [0, 1) over a lattice of a_Scale blocks.
double ValueNoise(uint64_t a_Seed, double a_X, double a_Z, double a_Scale)
{
    double FX = a_X / a_Scale;
    double FZ = a_Z / a_Scale;
    // floor, not a plain cast, which would round towards zero and give the cells on both sides of
    // 0 the same corner: -0.5 must fall in cell -1 with a fraction of 0.5.
    int64_t X0 = static_cast<int64_t>(std::floor(FX));
    int64_t Z0 = static_cast<int64_t>(std::floor(FZ));
    double TX = FX - X0;
    double TZ = FZ - Z0;
    // A corner's value depends on the seed and its lattice place alone, so neighbouring chunks
    // compute the same corners and the terrain meets without a seam.
    auto Corner = [&](int64_t a_CX, int64_t a_CZ)
    { return static_cast<double>(Mix(a_Seed, a_CX, a_CZ) >> 11) / 9007199254740992.0; };
    // Eases the fraction so that the slope is 0 at both ends and no crease shows at lattice lines:
    // 0.25 becomes 0.15625, 0.5 stays 0.5.
    auto Smooth = [](double a_T) { return a_T * a_T * (3 - 2 * a_T); };
    double SX = Smooth(TX);
    double SZ = Smooth(TZ);
    double Top = Corner(X0, Z0) + (Corner(X0 + 1, Z0) - Corner(X0, Z0)) * SX;
    double Bottom = Corner(X0, Z0 + 1) + (Corner(X0 + 1, Z0 + 1) - Corner(X0, Z0 + 1)) * SX;
    return Top + (Bottom - Top) * SZ;
}

// Y runs fastest, then Z, then X, so a column is one contiguous run of 128. For X 1, Y 2, Z 3 the
// index is 2 + 128 * (3 + 16) = 2434.
int BlockIndex(int a_X, int a_Y, int a_Z)
{
    return a_Y + CHUNK_HEIGHT * (a_Z + 16 * a_X);
}

// Two values share a byte, the even index in the low half, and the other half is kept. Index 5
// with value 14 sets the high half of byte 2 to 0xe. Values are cut to four bits, so callers must
// clamp first.
void SetNibble(std::string& a_Nibbles, int a_Index, int a_Value)
{
    char& Byte = a_Nibbles[a_Index / 2];
    if ((a_Index % 2) == 0)
    {
        Byte = static_cast<char>((Byte & 0xf0) | (a_Value & 0x0f));
    }
    else
    {
        Byte = static_cast<char>((Byte & 0x0f) | ((a_Value & 0x0f) << 4));
    }
}

int NibbleAt(const std::string& a_Nibbles, int a_Index)
{
    // Read as unsigned, since where char is signed a byte such as 0xe0 is negative and the shift
    // below would give -2 instead of 14.
    const uint8_t Byte = static_cast<uint8_t>(a_Nibbles[a_Index / 2]);
    return ((a_Index % 2) == 0) ? (Byte & 0x0f) : (Byte >> 4);
}

// One roll is compared with rising limits, so each rate is the gap between two of them: iron is 50
// to 84, or 3.5 percent. A roll of 150 gives gold below layer 32 and stone above it. Exactly one
// draw is taken whatever the outcome.
uint8_t UndergroundBlock(cRandom& a_Random, int a_Y)
{
    // Ore and pocket rates in parts per thousand; deeper layers hold the rarer ores.
    uint32_t Roll = a_Random.Below(1000);
    if (Roll < 50)
    {
        return COAL_ORE;
    }
    if (Roll < 85)
    {
        return IRON_ORE;
    }
    if (Roll < 115)
    {
        return GRAVEL;
    }
    if (Roll < 145)
    {
        return DIRT;
    }
    if ((a_Y < 32) && (Roll < 155))
    {
        return GOLD_ORE;
    }
    if ((a_Y < 16) && (Roll < 175))
    {
        return (Roll < 163) ? GEM_ORE : RUBY_ORE;
    }
    return STONE;
}

// An NBT list states its element type and count up front and its compounds carry no header of
// their own, so exactly m_Entities runs of tags must follow, each closed by End.
void WriteEntities(cNbtBytes& a_Nbt, const sChunk& a_Chunk, cRandom& a_Random)
{
    static const char* const MOBS[] = {"Boar", "Goat", "Deer", "Hen", "Ghoul", "Wisp"};
    a_Nbt.List("Entities", cNBTCompound::TAG_Compound, a_Chunk.m_Entities);
    for (int Index = 0; Index < a_Chunk.m_Entities; ++Index)
    {
        // Both horizontal draws are made before the kind and the height are drawn; moving them
        // into the list below would change the order of draws and so the entities.
        double X = a_Chunk.m_X * 16.0 + a_Random.Unit() * 16;
        double Z = a_Chunk.m_Z * 16.0 + a_Random.Unit() * 16;
        a_Nbt.String("id", MOBS[a_Random.Below(6)]);
        a_Nbt.DoubleList("Pos", {X, 64 + a_Random.Unit() * 8, Z});
        a_Nbt.DoubleList("Motion", {a_Random.Unit() - 0.5, -0.0784000015258789, 0.0});
        a_Nbt.FloatList("Rotation", {static_cast<float>(a_Random.Unit() * 360), 0.0f});
        a_Nbt.Float("FallDistance", 0.0f);
        a_Nbt.Short("Fire", -1);
        a_Nbt.Short("Air", 300);
        a_Nbt.Byte("OnGround", 1);
        a_Nbt.Short("Health", 10);
        a_Nbt.End();
    }
}

// A block inside the chunk; chunks near the int limits wrap instead of overflowing.
int32_t BlockCoordinate(int32_t a_Chunk, cRandom& a_Random)
{
    // Unsigned arithmetic wraps where int would overflow, and negative chunks still come out
    // right: chunk -1 with a draw of 5 gives 0xfffffff5, which is -11.
    uint32_t Block =
        static_cast<uint32_t>(a_Chunk) * 16u + static_cast<uint32_t>(a_Random.Below(16));
    return static_cast<int32_t>(Block);
}

void WriteTileEntities(cNbtBytes& a_Nbt, const sChunk& a_Chunk, cRandom& a_Random)
{
    a_Nbt.List("TileEntities", cNBTCompound::TAG_Compound, a_Chunk.m_TileEntities);
    for (int Index = 0; Index < a_Chunk.m_TileEntities; ++Index)
    {
        a_Nbt.String("id", "Chest");
        a_Nbt.Int("x", BlockCoordinate(a_Chunk.m_X, a_Random));
        a_Nbt.Int("y", 20 + static_cast<int>(a_Random.Below(40)));
        a_Nbt.Int("z", BlockCoordinate(a_Chunk.m_Z, a_Random));
        int Items = 1 + static_cast<int>(a_Random.Below(5));
        a_Nbt.List("Items", cNBTCompound::TAG_Compound, Items);
        for (int Item = 0; Item < Items; ++Item)
        {
            a_Nbt.Short("id", 256 + static_cast<int>(a_Random.Below(100)));
            a_Nbt.Short("Damage", 0);
            a_Nbt.Byte("Count", 1 + static_cast<int>(a_Random.Below(64)));
            // The running number serves as the slot, so no two stacks of a chest claim the same
            // one.
            a_Nbt.Byte("Slot", Item);
            a_Nbt.End();
        }
        a_Nbt.End();
    }
}

// a_WindowBits also chooses the wrapping: MAX_WBITS gives a zlib stream, 16 more a gzip one. An
// empty result means failure and nothing else, since even empty input compresses to a few bytes.
std::string Deflate(const std::string& a_Bytes, int a_Level, int a_WindowBits)
{
    z_stream Stream{};
    if (deflateInit2(&Stream, a_Level, Z_DEFLATED, a_WindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    {
        return std::string();
    }
    // deflateBound covers the worst case, so a single deflate call with Z_FINISH can complete and
    // no output loop is needed.
    std::string Out(deflateBound(&Stream, a_Bytes.size()) + 32, '\0');
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(a_Bytes.data()));
    Stream.avail_in = static_cast<uInt>(a_Bytes.size());
    Stream.next_out = reinterpret_cast<Bytef*>(&Out[0]);
    Stream.avail_out = static_cast<uInt>(Out.size());
    int Result = deflate(&Stream, Z_FINISH);
    Out.resize(Stream.total_out);
    deflateEnd(&Stream);
    return (Result == Z_STREAM_END) ? Out : std::string();
}

// A chunk of air at a_X, a_Z, every height a_Height, its time of last update the first draw
// of a_Random.
sChunk AirChunk(int32_t a_X, int32_t a_Z, cRandom& a_Random, char a_Height)
{
    sChunk Chunk;
    Chunk.m_X = a_X;
    Chunk.m_Z = a_Z;
    Chunk.m_LastUpdate = 1000 + static_cast<int64_t>(a_Random.Below(1000000));
    // One byte for each of 16 * 16 * 128 blocks, half a byte each for data and the two lights, and
    // one height per column.
    Chunk.m_Blocks.assign(32768, AIR);
    Chunk.m_Data.assign(16384, 0);
    Chunk.m_BlockLight.assign(16384, 0);
    Chunk.m_SkyLight.assign(16384, 0);
    Chunk.m_HeightMap.assign(256, a_Height);
    return Chunk;
}

} // namespace

// For a generated chunk the parts start at 0, 32768, 49152 and 65536. Block light comes before sky
// light here, while ChunkNbt writes them the other way round.
std::string sChunk::BlockArrays() const
{
    return m_Blocks + m_Data + m_BlockLight + m_SkyLight;
}

// Works on its own copy, so the caller's chunk stays as it was. Without biomes the string is
// empty, and ChunkNbt then leaves the tag out.
sChunk WithContents(sChunk a_Chunk, int a_TileEntities, int a_Entities, bool a_bBiomes)
{
    a_Chunk.m_TileEntities = a_TileEntities;
    a_Chunk.m_Entities = a_Entities;
    a_Chunk.m_Biomes = a_bBiomes ? std::string(256, '\1') : std::string();
    return a_Chunk;
}

// Whether a cave floor at (a_X, a_Y, a_Z) of the world holds a torch: one in about 1000, by the
// place alone, so that the rest of the chunk is what it would be without them.
bool HoldsTorch(uint64_t a_Seed, int64_t a_X, int a_Y, int64_t a_Z)
{
    // As Y is below 128, X * 128 + Y gives each pair of X and Y its own number. Seed + 3 keeps
    // torches apart from the height noise (seed and seed + 1) and the caves (seed + 2).
    return (Mix(a_Seed + 3, a_X * CHUNK_HEIGHT + a_Y, a_Z) % 1000) == 0;
}

// Block light from each torch into the air around it within the chunk, one level less per
// block of distance, as the game spreads it (walls are not looked at: a sample's light).
void LightAroundTorches(sChunk& a_Chunk, const std::vector<int>& a_Torches)
{
    constexpr int TORCH_LIGHT = 14;
    for (int Torch : a_Torches)
    {
        // Undoes BlockIndex: 2434 gives X 1, Z 19 % 16 = 3 and Y 2.
        const int TX = Torch / (16 * CHUNK_HEIGHT);
        const int TZ = (Torch / CHUNK_HEIGHT) % 16;
        const int TY = Torch % CHUNK_HEIGHT;
        // The torch's own cell is not air, so the loop below would pass over it.
        SetNibble(a_Chunk.m_BlockLight, BlockIndex(TX, TY, TZ), TORCH_LIGHT);
        // Light reaches 13 blocks, where 14 - 13 leaves 1; the bounds also stop at the chunk's
        // edges.
        for (int X = std::max(0, TX - TORCH_LIGHT + 1); X < std::min(16, TX + TORCH_LIGHT); ++X)
        {
            for (int Z = std::max(0, TZ - TORCH_LIGHT + 1); Z < std::min(16, TZ + TORCH_LIGHT); ++Z)
            {
                for (int Y = std::max(0, TY - TORCH_LIGHT + 1);
                     Y < std::min(CHUNK_HEIGHT, TY + TORCH_LIGHT); ++Y)
                {
                    const int Index = BlockIndex(X, Y, Z);
                    const int Light = TORCH_LIGHT - std::abs(X - TX) - std::abs(Y - TY) - std::abs(Z - TZ);
                    // Only a brighter value is stored, so where torches overlap the strongest wins
                    // and their order does not matter.
                    if ((a_Chunk.m_Blocks[Index] == static_cast<char>(AIR)) && (Light > 0) &&
                        (Light > NibbleAt(a_Chunk.m_BlockLight, Index)))
                    {
                        SetNibble(a_Chunk.m_BlockLight, Index, Light);
                    }
                }
            }
        }
    }
}

// Fills the chunk column by column from the bottom up. Heights, caves and torches come from the
// world position, so they do not depend on the chunk's generator; bedrock, ores and tall grass
// draw from it, so the order of the X, Z and Y loops fixes them.
sChunk MakeChunk(int32_t a_X, int32_t a_Z, uint64_t a_Seed)
{
    cRandom Random(Mix(a_Seed, a_X, a_Z));
    sChunk Chunk = AirChunk(a_X, a_Z, Random, 0);
    std::vector<int> Torches;

    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            double WX = a_X * 16.0 + X;
            double WZ = a_Z * 16.0 + Z;
            // The noise adds 0 to 29, so the ground lies between 50 and 79, well under
            // CHUNK_HEIGHT. The wide scale of 48 makes hills and the narrow one of 9 roughens
            // them.
            int Height = 50 + static_cast<int>(24 * ValueNoise(a_Seed, WX, WZ, 48) +
                                               6 * ValueNoise(a_Seed + 1, WX, WZ, 9));
            int Top = std::max(Height, SEA_LEVEL);
            for (int Y = 0; Y <= Top; ++Y)
            {
                int Index = BlockIndex(X, Y, Z);
                uint8_t Block = AIR;
                // Layer 0 is solid bedrock and takes no draw; layers 1 to 3 are bedrock one time
                // in four.
                if ((Y == 0) || ((Y < 4) && (Random.Below(4) == 0)))
                {
                    Block = BEDROCK;
                }
                else if (Y < Height - 3)
                {
                    // The noise is flat, so the sample point is shifted with Y to make caves
                    // differ from layer to layer.
                    bool Cave = (ValueNoise(a_Seed + 2, WX + Y * 7.0, WZ - Y * 5.0, 6) > 0.78);
                    Block = Cave ? static_cast<uint8_t>((Y < 11) ? LAVA : AIR)
                                 : UndergroundBlock(Random, Y);
                    // Y is at least 1 here, since layer 0 took the first branch, and the cell
                    // below is already filled in. A torch needs a floor that is neither air nor
                    // lava.
                    const char Below = Chunk.m_Blocks[BlockIndex(X, Y - 1, Z)];
                    if ((Block == AIR) && (Below != static_cast<char>(AIR)) &&
                        (Below != static_cast<char>(LAVA)) &&
                        HoldsTorch(a_Seed, static_cast<int64_t>(WX), Y, static_cast<int64_t>(WZ)))
                    {
                        Block = TORCH;
                        Torches.push_back(Index);
                    }
                }
                else if (Y < Height)
                {
                    Block = (Height <= SEA_LEVEL + 1) ? SAND : DIRT;
                }
                else if (Y == Height)
                {
                    Block = (Height <= SEA_LEVEL) ? SAND : GRASS;
                }
                else
                {
                    Block = (Y <= SEA_LEVEL) ? WATER : AIR;
                }
                Chunk.m_Blocks[Index] = static_cast<char>(Block);
                if (Block == LAVA)
                {
                    SetNibble(Chunk.m_BlockLight, Index, 15);
                }
                if (Block == WATER)
                {
                    // Each layer of water takes 3 off: 15 at Y 63, 6 at Y 60, 0 from Y 58 down.
                    // Without the clamp, Y 51 would give -21, which SetNibble would store as 11.
                    SetNibble(Chunk.m_SkyLight, Index, std::max(0, 15 - 3 * (SEA_LEVEL - Y)));
                }
            }
            if ((Height > SEA_LEVEL) && (Random.Below(8) == 0))
            {
                // On land Top equals Height, so this is the first air cell, at most 80. The height
                // map below does not count the plant.
                int Index = BlockIndex(X, Height + 1, Z);
                Chunk.m_Blocks[Index] = static_cast<char>(TALL_GRASS);
                SetNibble(Chunk.m_Data, Index, 1);
            }
            for (int Y = Top + 1; Y < CHUNK_HEIGHT; ++Y)
            {
                SetNibble(Chunk.m_SkyLight, BlockIndex(X, Y, Z), 15);
            }
            // This map runs Z first, then X, unlike the blocks. It holds the first Y above ground
            // or water, 64 to 80, which fits a char.
            Chunk.m_HeightMap[Z * 16 + X] = static_cast<char>(Top + 1);
        }
    }
    // Must wait until all columns are filled, because light goes only into cells that are air and
    // reaches into neighbouring columns.
    LightAroundTorches(Chunk, Torches);
    Chunk.m_Entities = static_cast<int>(Random.Below(4));
    Chunk.m_TileEntities = (Random.Below(5) == 0) ? 1 + static_cast<int>(Random.Below(2)) : 0;
    // ChunkNbt seeds its own generator with this, so the entities and chests can be written later,
    // and repeatedly, with the same result.
    Chunk.m_DetailSeed = Random.Next();
    return Chunk;
}

sChunk MakeFlatChunk(int32_t a_X, int32_t a_Z, uint64_t a_Seed)
{
    static const uint8_t LAYERS[] = {BEDROCK, DIRT, DIRT, GRASS};
    // The layers are single bytes, so their size is their number: 4, which is also the first Y of
    // air and the height given to each column.
    constexpr int TOP = static_cast<int>(sizeof(LAYERS));
    cRandom Random(Mix(a_Seed, a_X, a_Z));
    sChunk Chunk = AirChunk(a_X, a_Z, Random, static_cast<char>(TOP));
    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            for (int Y = 0; Y < CHUNK_HEIGHT; ++Y)
            {
                const int Index = BlockIndex(X, Y, Z);
                if (Y < TOP)
                {
                    Chunk.m_Blocks[Index] = static_cast<char>(LAYERS[Y]);
                }
                else
                {
                    SetNibble(Chunk.m_SkyLight, Index, 15);
                }
            }
        }
    }
    Chunk.m_Entities = static_cast<int>(Random.Below(2));
    Chunk.m_DetailSeed = Random.Next();
    return Chunk;
}

// The same chunk gives the same bytes each time. Entities, tile entities and padding share one
// generator in that order, so changing the number of entities also changes the chests and padding
// after them.
std::string ChunkNbt(const sChunk& a_Chunk)
{
    cNbtBytes Nbt;
    cRandom Random(a_Chunk.m_DetailSeed);
    Nbt.Compound("");
    Nbt.Compound("Level");
    Nbt.Int("xPos", a_Chunk.m_X);
    Nbt.Int("zPos", a_Chunk.m_Z);
    Nbt.Long("LastUpdate", a_Chunk.m_LastUpdate);
    Nbt.Byte("TerrainPopulated", 1);
    if (a_Chunk.m_bIntHeightMap)
    {
        Nbt.IntArray("HeightMap",
                     std::vector<int32_t>(a_Chunk.m_HeightMap.begin(), a_Chunk.m_HeightMap.end()));
    }
    const std::pair<const char*, const std::string*> Arrays[] = {
        {"Blocks", &a_Chunk.m_Blocks},
        {"Data", &a_Chunk.m_Data},
        {"SkyLight", &a_Chunk.m_SkyLight},
        {"BlockLight", &a_Chunk.m_BlockLight},
        {"HeightMap", a_Chunk.m_bIntHeightMap ? nullptr : &a_Chunk.m_HeightMap},
        {"Biomes", &a_Chunk.m_Biomes},
    };
    for (const auto& Array : Arrays)
    {
        if ((Array.second != nullptr) && !Array.second->empty())
        {
            Nbt.ByteArray(Array.first, *Array.second);
        }
    }
    WriteEntities(Nbt, a_Chunk, Random);
    WriteTileEntities(Nbt, a_Chunk, Random);
    if (a_Chunk.m_PaddingBytes > 0)
    {
        std::string Padding(a_Chunk.m_PaddingBytes, '\0');
        for (char& Byte : Padding)
        {
            // Random bytes hardly compress, so the padding enlarges the stored record by about its
            // own length.
            Byte = static_cast<char>(Random.Below(256));
        }
        Nbt.ByteArray("Padding", Padding);
    }
    Nbt.End();
    Nbt.End();
    return Nbt.Take();
}

std::string ZlibCompress(const std::string& a_Bytes, int a_Level)
{
    return Deflate(a_Bytes, a_Level, MAX_WBITS);
}

std::string GzipCompress(const std::string& a_Bytes)
{
    return Deflate(a_Bytes, Z_DEFAULT_COMPRESSION, MAX_WBITS + 16);
}

// The length counts the type byte as well as the data: 100 stored bytes give a length of 101 and a
// record of 105 bytes.
std::string ChunkRecord(const std::string& a_Stored, uint8_t a_Type)
{
    std::string Record;
    Endian::AppendBig(Record, a_Stored.size() + 1, 4);
    Record.push_back(static_cast<char>(a_Type));
    return Record + a_Stored;
}

// The first two sectors are the tables, locations then timestamps, all zero until a slot is
// filled, so the first record starts at sector 2.
cRegionWriter::cRegionWriter() : m_Bytes(2 * Region::SECTOR_BYTES, '\0') {}

// Pads the previous record to a sector boundary, since locations count whole sectors, then appends
// this one unpadded. 4 * a_Slot must stay below SECTOR_BYTES, or the entry lands in the wrong
// table. Using a slot again redirects it; the earlier record's bytes remain.
uint32_t cRegionWriter::AddRecord(int a_Slot, const std::string& a_Record, uint32_t a_Timestamp)
{
    m_Bytes.resize((m_Bytes.size() + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES *
                       Region::SECTOR_BYTES,
                   '\0');
    uint32_t Sector = static_cast<uint32_t>(m_Bytes.size() / Region::SECTOR_BYTES);
    uint32_t Count =
        static_cast<uint32_t>((a_Record.size() + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES);
    // The count has one byte, so it stops at 255; a count of 256 would otherwise be stored as 0.
    // The record itself is appended whole.
    SetLocation(a_Slot, Sector, static_cast<uint8_t>(std::min<uint32_t>(Count, 255)));
    std::string Stamp;
    Endian::AppendBig(Stamp, a_Timestamp, 4);
    m_Bytes.replace(Region::SECTOR_BYTES + 4 * a_Slot, 4, Stamp);
    m_Bytes += a_Record;
    return Sector;
}

uint32_t cRegionWriter::AddChunk(int a_Slot, const sChunk& a_Chunk)
{
    return AddRecord(a_Slot, ChunkRecord(ZlibCompress(ChunkNbt(a_Chunk))),
                     static_cast<uint32_t>(a_Chunk.m_LastUpdate));
}

// Changes only the table entry, three bytes of sector and one of count, and does not check that a
// record stands there.
void cRegionWriter::SetLocation(int a_Slot, uint32_t a_Sector, uint8_t a_Count)
{
    std::string Entry;
    Endian::AppendBig(Entry, a_Sector, 3);
    Entry.push_back(static_cast<char>(a_Count));
    m_Bytes.replace(4 * a_Slot, 4, Entry);
}

// Finishes the current sector first, so the gap is a_Count whole sectors that no table entry
// names: on a new writer, skipping 3 puts the next record at sector 5.
void cRegionWriter::SkipSectors(uint32_t a_Count)
{
    m_Bytes.resize((m_Bytes.size() + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES *
                       Region::SECTOR_BYTES,
                   '\0');
    m_Bytes.append(a_Count * Region::SECTOR_BYTES, '\0');
}

// Pads a copy, so records can still be added afterwards. Without padding the bytes end where the
// last record does.
std::string cRegionWriter::Bytes(bool a_PadLastSector) const
{
    std::string Out = m_Bytes;
    if (a_PadLastSector)
    {
        Out.resize((Out.size() + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES *
                       Region::SECTOR_BYTES,
                   '\0');
    }
    return Out;
}

// The slot is the place in the vector, not derived from the chunk's coordinates, so the vector may
// hold no more chunks than there are slots.
std::string RegionOf(const std::vector<sChunk>& a_Chunks)
{
    cRegionWriter Writer;
    for (size_t Index = 0; Index < a_Chunks.size(); ++Index)
    {
        Writer.AddChunk(static_cast<int>(Index), a_Chunks[Index]);
    }
    return Writer.Bytes();
}

void PlayOn(sChunk& a_Chunk, uint64_t a_Seed)
{
    // MakeChunk seeds from the same Mix, so the xor is what gives these changes a sequence of
    // their own.
    cRandom Random(Mix(a_Seed, a_Chunk.m_X, a_Chunk.m_Z) ^ 0x91a7);
    // Twelve blocks, one in each twelfth of the array, so that no two changes undo each other.
    constexpr uint32_t CHANGES = 12;
    // 32768 / 12 is 2730, so the last 8 blocks are never touched. With fewer than 12 blocks it is
    // 0, and the loop is skipped before Below could divide by zero.
    const uint32_t Part = static_cast<uint32_t>(a_Chunk.m_Blocks.size()) / CHANGES;
    for (uint32_t Change = 0; (Change < CHANGES) && (Part > 0); ++Change)
    {
        char& Block = a_Chunk.m_Blocks[Change * Part + Random.Below(Part)];
        Block = (Block == 4) ? 1 : 4; // cobblestone, or stone where there was cobblestone
    }
}

// The shuffle does not depend on a_Count, so a smaller count with the same seed picks the first of
// the chunks a larger one would. Records and m_Chunks both follow the shuffled order, not slot
// order.
sRegionPlan MakeRegion(int32_t a_RegionX, int32_t a_RegionZ, int a_Count, uint64_t a_Seed,
                       eTerrain a_Terrain, int a_Played)
{
    cRandom Random(Mix(a_Seed, a_RegionX, a_RegionZ) ^ 0x5eed);
    std::vector<int> Slots(Region::CHUNK_SLOTS);
    std::iota(Slots.begin(), Slots.end(), 0);
    // Fisher-Yates with our own generator, so the order is the same on every platform.
    for (int Index = Region::CHUNK_SLOTS - 1; Index > 0; --Index)
    {
        std::swap(Slots[Index], Slots[Random.Below(Index + 1)]);
    }
    cRegionWriter Writer;
    sRegionPlan Plan;
    int Count = std::max(0, std::min(a_Count, Region::CHUNK_SLOTS));
    for (int Index = 0; Index < Count; ++Index)
    {
        int Slot = Slots[Index];
        // Slots run along X first: slot 33 in region (-1, 0) is chunk (-31, 1).
        int32_t X = a_RegionX * 32 + Slot % 32;
        int32_t Z = a_RegionZ * 32 + Slot / 32;
        sChunk Chunk = (a_Terrain == eTerrain::Flat) ? MakeFlatChunk(X, Z, a_Seed)
                                                     : MakeChunk(X, Z, a_Seed);
        // 7919 is a prime beyond any count: k -> 7919 k mod Count visits each chunk once.
        if (static_cast<int>((7919LL * Index) % Count) < a_Played)
        {
            // As many chunks as a_Played says get here, or all of them when it reaches Count: with
            // 10 chunks and a_Played 3 they are those at Index 0, 8 and 9.
            PlayOn(Chunk, a_Seed);
        }
        Writer.AddChunk(Slot, Chunk);
        Plan.m_Chunks.emplace_back(X, Z);
    }
    Plan.m_Bytes = Writer.Bytes();
    return Plan;
}

bool ReadWholeFile(const std::string& a_Path, std::string& a_Bytes)
{
    return Support::ReadWholeFile(a_Path, MAX_FILE_BYTES, a_Bytes).empty();
}

bool WriteWholeFile(const std::string& a_Path, const std::string& a_Bytes)
{
    FILE* File = fopen(a_Path.c_str(), "wb");
    if (File == nullptr)
    {
        return false;
    }
    // The bytes go out as one item, so 1 means all were taken. Empty input needs its own case, as
    // fwrite returns 0 for a size of 0.
    bool Written = a_Bytes.empty() || (fwrite(a_Bytes.data(), a_Bytes.size(), 1, File) == 1);
    // fclose comes first so that it runs even after a failed write; it also reports bytes that
    // fail only when the buffer is flushed.
    return (fclose(File) == 0) && Written;
}

} // namespace WorldKit
