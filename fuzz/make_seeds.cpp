// Writes the seed corpora of the fuzz targets into DIR/parse, DIR/roundtrip, DIR/convert,
// DIR/pakmap, DIR/regioncheck and DIR/inflate: realistic chunks from the sample-data library,
// small and damaged variants of them, region files around them, packs, and zlib streams with
// the capacities they are inflated into. fuzz/seeds/ holds this program's output.
#include "formats/PackFormat.h"
#include "worldkit/cWorldWriter.h"
#include "worldkit/cZlibCases.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace
{

using WorldKit::sChunk;

// A chunk whose arrays are cut to a_Size bytes: small inputs that reach every kind of tag.
sChunk SmallChunk(int32_t a_X, int32_t a_Z, size_t a_Size)
{
    sChunk Chunk = WorldKit::MakeChunk(a_X, a_Z, 7);
    Chunk.m_Blocks.resize(a_Size);
    Chunk.m_Data.resize(a_Size);
    Chunk.m_BlockLight.resize(a_Size);
    Chunk.m_SkyLight.resize(a_Size);
    Chunk.m_HeightMap.resize(a_Size);
    Chunk.m_Entities = 2;
    Chunk.m_TileEntities = 1;
    return Chunk;
}

// Plain NBT documents: the converter's chunks and a few bare tag layouts.
std::vector<std::pair<std::string, std::string>> NbtSeeds()
{
    sChunk Full = WorldKit::MakeChunk(3, -2, 1);
    Full.m_Entities = 3;
    Full.m_TileEntities = 2;
    const unsigned char Compound[] = {0x0a, 0x00, 0x00, 0x03, 0x00, 0x04, 'x', 'P',
                                      'o',  's',  0x00, 0x00, 0x00, 0x05, 0x00};
    const unsigned char Lists[] = {
        0x0a, 0x00, 0x00, 0x09, 0x00, 0x01, 'f',  0x05, 0x00, 0x00, 0x00, 0x02, 0x3f, 0x80, 0x00,
        0x00, 0x40, 0x00, 0x00, 0x00, 0x09, 0x00, 0x01, 'l',  0x09, 0x00, 0x00, 0x00, 0x01, 0x0a,
        0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x01, 's',  0x00, 0x02, 'h',  'i',  0x00, 0x00};
    // An int array before the block arrays, a long array, and a list of int arrays.
    const unsigned char Arrays[] = {
        0x0a, 0x00, 0x00, 0x0a, 0x00, 0x05, 'L',  'e',  'v',  'e',  'l',  0x0b, 0x00, 0x09, 'H',
        'e',  'i',  'g',  'h',  't',  'M',  'a',  'p',  0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00,
        0x40, 0xff, 0xff, 0xff, 0xff, 0x0c, 0x00, 0x01, 'T',  0x00, 0x00, 0x00, 0x01, 0x80, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x09, 0x00, 0x01, 'I',  0x0b, 0x00, 0x00, 0x00, 0x01,
        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x07, 0x00, 0x06, 'B',  'l',  'o',  'c',
        'k',  's',  0x00, 0x00, 0x00, 0x02, 0x01, 0x02, 0x00, 0x00};
    return {
        {"chunk_full.nbt", WorldKit::ChunkNbt(Full)},
        {"chunk_small.nbt", WorldKit::ChunkNbt(SmallChunk(0, 0, 16))},
        {"chunk_no_arrays.nbt", WorldKit::ChunkNbt(SmallChunk(1, 1, 0))},
        {"chunk_extreme_position.nbt", WorldKit::ChunkNbt(SmallChunk(INT32_MIN, INT32_MIN, 16))},
        {"compound_int.nbt", std::string(Compound, Compound + sizeof(Compound))},
        {"nested_lists.nbt", std::string(Lists, Lists + sizeof(Lists))},
        {"int_long_arrays.nbt", std::string(Arrays, Arrays + sizeof(Arrays))},
    };
}

std::vector<std::pair<std::string, std::string>> RegionSeeds()
{
    WorldKit::cRegionWriter Mixed;
    Mixed.AddChunk(5, SmallChunk(5, 0, 16));
    Mixed.SkipSectors(1);
    Mixed.AddChunk(2, WorldKit::MakeChunk(2, 0, 3));
    Mixed.AddRecord(9, WorldKit::ChunkRecord(WorldKit::GzipCompress("not a chunk"), 1));
    return {
        {"region_one_chunk.mcr", WorldKit::MakeRegion(0, 0, 1, 1).m_Bytes},
        {"region_three_chunks.mcr", WorldKit::MakeRegion(-1, 2, 3, 2).m_Bytes},
        {"region_mixed_unpadded.mcr", Mixed.Bytes(false)},
        {"region_no_chunks.mcr", WorldKit::cRegionWriter().Bytes()},
    };
}

// The chunks as a pack, as the converter writes it outside fuzz builds.
std::string PackOf(const std::vector<sChunk>& a_Chunks)
{
    Pack::cWriter Writer(Z_DEFAULT_COMPRESSION);
    for (const sChunk& Chunk : a_Chunks)
    {
        const std::string Block = Chunk.BlockArrays();
        Writer.Add(Chunk.m_X, Chunk.m_Z, reinterpret_cast<const unsigned char*>(Block.data()));
    }
    char* Bytes = nullptr;
    size_t Size = 0;
    FILE* Stream = open_memstream(&Bytes, &Size);
    bool Written = (Stream != nullptr) && Writer.Write(Stream);
    if (Stream != nullptr)
    {
        fclose(Stream);
    }
    std::string Pack = Written ? std::string(Bytes, Size) : std::string();
    free(Bytes);
    return Pack;
}

// Packs for the map tool: one chunk, and three around the origin with a hole between them.
std::vector<std::pair<std::string, std::string>> PackSeeds()
{
    return {
        {"pack_one_chunk.pak", PackOf({WorldKit::MakeChunk(0, 0, 1)})},
        {"pack_three_chunks.pak", PackOf({WorldKit::MakeChunk(-1, -1, 2), SmallChunk(1, 0, 32768),
                                          WorldKit::MakeChunk(0, 1, 2)})},
    };
}

// Regions for the checker: the conversion seeds and the damage on which status and verdict
// part ways (a zlib stream under type 1, a stream without its checksum, a length past its
// sectors), a shared sector and an entry inside the tables.
std::vector<std::pair<std::string, std::string>> CheckSeeds()
{
    std::vector<std::pair<std::string, std::string>> Seeds = RegionSeeds();
    const std::string Stream =
        WorldKit::ZlibCompress(WorldKit::ChunkNbt(WorldKit::MakeChunk(1, 0, 4)));
    WorldKit::cRegionWriter Damaged;
    Damaged.AddRecord(1, WorldKit::ChunkRecord(Stream, 1));
    Damaged.AddRecord(2, WorldKit::ChunkRecord(Stream.substr(0, Stream.size() - 4)));
    Damaged.SetLocation(3, Damaged.AddRecord(3, WorldKit::ChunkRecord(Stream)), 0);
    Damaged.SetLocation(4, 2, 1);
    Seeds.emplace_back("region_status_apart.mcr", Damaged.Bytes());
    WorldKit::cRegionWriter InTables;
    InTables.AddChunk(0, SmallChunk(0, 0, 16));
    InTables.SetLocation(1, 1, 1);
    Seeds.emplace_back("region_entry_in_tables.mcr", InTables.Bytes());
    return Seeds;
}

// Each zlib case at the chunk capacity; the chunk also at its exact size and one byte less.
std::vector<std::pair<std::string, std::string>> InflateSeeds()
{
    auto Capacity = [](uint32_t a_Bytes)
    {
        return std::string{static_cast<char>(a_Bytes & 0xff),
                           static_cast<char>((a_Bytes >> 8) & 0xff),
                           static_cast<char>(a_Bytes >> 16)};
    };
    const std::string FULL = "\xff\xff\xff";
    std::vector<std::pair<std::string, std::string>> Seeds;
    for (const WorldKit::sZlibCase& Case : WorldKit::ZlibCases())
    {
        Seeds.emplace_back(std::string(Case.m_Name) + ".z", FULL + Case.m_Stream);
    }
    std::string Nbt = WorldKit::ChunkNbt(WorldKit::MakeChunk(3, -2, 1));
    std::string Chunk = WorldKit::ZlibCompress(Nbt);
    uint32_t Size = static_cast<uint32_t>(Nbt.size());
    Seeds.emplace_back("chunk_exact_capacity.z", Capacity(Size) + Chunk);
    Seeds.emplace_back("chunk_capacity_one_short.z", Capacity(Size - 1) + Chunk);
    Seeds.emplace_back("chunk_no_capacity.z", Capacity(0) + Chunk);
    return Seeds;
}

bool WriteAll(const std::string& a_Dir,
              const std::vector<std::pair<std::string, std::string>>& a_Seeds)
{
    if ((mkdir(a_Dir.c_str(), 0755) != 0) && (errno != EEXIST))
    {
        return false;
    }
    for (const auto& Seed : a_Seeds)
    {
        if (!WorldKit::WriteWholeFile(a_Dir + "/" + Seed.first, Seed.second))
        {
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        fprintf(stderr, "Usage: fuzz_make_seeds DIR\n");
        return 2;
    }
    std::string Dir = argv[1];
    std::vector<std::pair<std::string, std::string>> Nbt = NbtSeeds();
    std::vector<std::pair<std::string, std::string>> Gzip = Nbt;
    for (const auto& Seed : Nbt)
    {
        Gzip.emplace_back(Seed.first + ".gz", WorldKit::GzipCompress(Seed.second));
    }
    bool Written = ((mkdir(Dir.c_str(), 0755) == 0) || (errno == EEXIST)) &&
                   WriteAll(Dir + "/parse", Nbt) && WriteAll(Dir + "/roundtrip", Gzip) &&
                   WriteAll(Dir + "/convert", RegionSeeds()) &&
                   WriteAll(Dir + "/pakmap", PackSeeds()) &&
                   WriteAll(Dir + "/regioncheck", CheckSeeds()) &&
                   WriteAll(Dir + "/inflate", InflateSeeds());
    if (!Written)
    {
        fprintf(stderr, "fuzz_make_seeds: cannot write into %s\n", Dir.c_str());
        return 1;
    }
    return 0;
}
