// The map tool: the colour rules on known columns, and pakmap run on generated packs and
// region files whose columns are known, its pictures read back pixel by pixel.
#include "formats/PackFormat.h"
#include "TestSupport.h"
#include "worldmap/cMapRenderer.h"
#include "worldkit/cNbtBytes.h"
#include "worldkit/cWorldWriter.h"
#include "worldmap/cWorldMap.h"

#include <gtest/gtest.h>
#include <png.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace Map
{
// Colours print as r, g, b, a in failures.
void PrintTo(const sRgba& a_Colour, std::ostream* a_Out)
{
    *a_Out << int(a_Colour.m_R) << ", " << int(a_Colour.m_G) << ", " << int(a_Colour.m_B) << ", "
           << int(a_Colour.m_A);
}
} // namespace Map

namespace fs = std::filesystem;
using Map::sRgba;
using TestSupport::Quote;
using WorldKit::sChunk;

namespace
{

constexpr uint8_t STONE = 1, GRASS = 2, SAND = 12, WATER = 9, WOOL = 35, UNKNOWN = 200;

// A chunk of grass at height 70 everywhere, with a few columns set by the tests.
sChunk FlatChunk(int32_t a_X, int32_t a_Z)
{
    sChunk Chunk;
    Chunk.m_X = a_X;
    Chunk.m_Z = a_Z;
    Chunk.m_Blocks.assign(32768, '\0');
    Chunk.m_Data.assign(16384, '\0');
    Chunk.m_BlockLight.assign(16384, '\0');
    Chunk.m_SkyLight.assign(16384, '\0');
    Chunk.m_HeightMap.assign(256, '\0');
    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            for (int Y = 0; Y <= 70; ++Y)
            {
                Chunk.m_Blocks[Map::BlockIndex(X, Y, Z)] =
                    static_cast<char>((Y < 70) ? STONE : GRASS);
            }
        }
    }
    return Chunk;
}

// Replaces column (x, z) with a_Below up to a_Floor, then a_Top up to a_Height, air above.
void SetColumn(sChunk& a_Chunk, int a_X, int a_Z, uint8_t a_Below, int a_Floor, uint8_t a_Top,
               int a_Height, uint8_t a_Data = 0)
{
    for (int Y = 0; Y < Map::CHUNK_HEIGHT; ++Y)
    {
        uint8_t Id = (Y <= a_Floor) ? a_Below : (Y <= a_Height) ? a_Top : Map::AIR;
        a_Chunk.m_Blocks[Map::BlockIndex(a_X, Y, a_Z)] = static_cast<char>(Id);
    }
    size_t Index = Map::BlockIndex(a_X, a_Height, a_Z);
    char& Pair = a_Chunk.m_Data[Index / 2];
    Pair = static_cast<char>((Index % 2 == 0) ? ((Pair & 0xf0) | a_Data)
                                              : ((Pair & 0x0f) | (a_Data << 4)));
}

// The chunk every end-to-end case draws: known columns along its first row.
sChunk KnownChunk(int32_t a_X, int32_t a_Z)
{
    sChunk Chunk = FlatChunk(a_X, a_Z);
    SetColumn(Chunk, 0, 0, STONE, 63, STONE, 64);       // stone at sea level
    SetColumn(Chunk, 1, 0, STONE, 126, GRASS, 127);     // grass at the top
    SetColumn(Chunk, 2, 0, SAND, 60, WATER, 63);        // 3 blocks of water over sand
    SetColumn(Chunk, 3, 0, WOOL, 63, WOOL, 64, 14);     // red wool
    SetColumn(Chunk, 4, 0, STONE, 63, UNKNOWN, 64);     // an id the palette does not know
    SetColumn(Chunk, 5, 0, Map::AIR, -1, Map::AIR, -1); // nothing but air
    return Chunk;
}

// The expected colour of each known column, by the documented rules.
struct sColumnCase
{
    const char* m_Name;
    int m_X;
    sRgba m_Colour;
};
const sColumnCase KNOWN_COLUMNS[] = {
    {"stone at sea level keeps its palette colour", 0, {125, 125, 125, 255}},
    {"grass at 127 is brightened by 255/192", 1, {126, 211, 70, 255}},
    {"water 3 deep is darkened by 224/256", 2, {41, 58, 175, 255}},
    {"red wool takes its Data colour", 3, {150, 52, 48, 255}},
    {"an unknown id is magenta", 4, {255, 0, 255, 255}},
    {"a column of air is opaque black", 5, {0, 0, 0, 255}},
    {"grass at 70", 6, {97, 163, 54, 255}},
};

std::string BlockOf(const sChunk& a_Chunk)
{
    return a_Chunk.BlockArrays();
}

TEST(MapColours, KnownColumnsGiveTheirDocumentedColours)
{
    const std::string Block = BlockOf(KnownChunk(0, 0));
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(Block.data());
    for (const sColumnCase& Case : KNOWN_COLUMNS)
    {
        EXPECT_EQ(Map::ColumnColour(Map::FindColumn(Bytes, Case.m_X, 0)), Case.m_Colour)
            << Case.m_Name;
    }
}

TEST(MapColours, WaterDarkensWithDepthDownToAFloor)
{
    struct sCase
    {
        int m_Depth;
        sRgba m_Colour;
    } const CASES[] = {
        {1, {47, 67, 200, 255}},
        {2, {44, 62, 187, 255}},
        {11, {17, 25, 75, 255}},
        {40, {17, 25, 75, 255}}, // no darker than 11 blocks deep
    };
    for (const sCase& Case : CASES)
    {
        sChunk Chunk = FlatChunk(0, 0);
        SetColumn(Chunk, 7, 9, SAND, 63 - Case.m_Depth, WATER, 63);
        const std::string Block = BlockOf(Chunk);
        Map::sColumn Column =
            Map::FindColumn(reinterpret_cast<const unsigned char*>(Block.data()), 7, 9);
        EXPECT_EQ(Column.m_WaterDepth, Case.m_Depth);
        EXPECT_EQ(Map::ColumnColour(Column), Case.m_Colour) << "depth " << Case.m_Depth;
    }
}

TEST(MapColours, GridHalvesColoursAndShowsOverNothing)
{
    EXPECT_EQ(Map::GridColour({125, 125, 125, 255}), (sRgba{62, 62, 62, 255}));
    EXPECT_EQ(Map::GridColour(Map::TRANSPARENT), (sRgba{0, 0, 0, 128}));
}

// An RGBA picture read back with libpng.
struct sPicture
{
    unsigned m_Width = 0;
    unsigned m_Height = 0;
    std::vector<unsigned char> m_Pixels;

    sRgba At(unsigned a_X, unsigned a_Y) const
    {
        const unsigned char* Pixel = m_Pixels.data() + 4 * (size_t(a_Y) * m_Width + a_X);
        return {Pixel[0], Pixel[1], Pixel[2], Pixel[3]};
    }
};

bool ReadPng(const std::string& a_Path, sPicture& a_Picture)
{
    png_image Image{};
    Image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&Image, a_Path.c_str()))
    {
        return false;
    }
    Image.format = PNG_FORMAT_RGBA;
    a_Picture.m_Width = Image.width;
    a_Picture.m_Height = Image.height;
    a_Picture.m_Pixels.resize(PNG_IMAGE_SIZE(Image));
    bool Read = png_image_finish_read(&Image, nullptr, a_Picture.m_Pixels.data(), 0, nullptr);
    png_image_free(&Image);
    return Read;
}

// A scratch save folder with generated chunks as region files and as converted packs.
class PakmapTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_FALSE(m_Dir.Dir().empty());
        fs::create_directories(m_Dir.Dir() / "region");
        fs::create_directories(m_Dir.Dir() / "world");
    }

    // Writes the chunks as one region file each (by their region) and as their packs.
    void WriteWorld(const std::vector<sChunk>& a_Chunks)
    {
        for (const sChunk& Chunk : a_Chunks)
        {
            const int32_t RegionX = (Chunk.m_X >= 0) ? Chunk.m_X / 32 : -((-Chunk.m_X + 31) / 32);
            const int32_t RegionZ = (Chunk.m_Z >= 0) ? Chunk.m_Z / 32 : -((-Chunk.m_Z + 31) / 32);
            const std::string Name = std::to_string(RegionX) + "." + std::to_string(RegionZ);
            WorldKit::cRegionWriter Writer;
            Writer.AddChunk(int((Chunk.m_X & 31) + 32 * (Chunk.m_Z & 31)), Chunk);
            ASSERT_TRUE(
                WorldKit::WriteWholeFile(m_Dir.Path("region/r." + Name + ".mcr"), Writer.Bytes()));
            WritePack("world/X" + std::to_string(RegionX) + "_Z" + std::to_string(RegionZ) + ".pak",
                      {Chunk});
        }
    }

    std::string WritePack(const std::string& a_Name, const std::vector<sChunk>& a_Chunks)
    {
        Pack::cWriter Writer;
        for (const sChunk& Chunk : a_Chunks)
        {
            const std::string Block = Chunk.BlockArrays();
            EXPECT_EQ(Writer.Add(Chunk.m_X, Chunk.m_Z,
                                 reinterpret_cast<const unsigned char*>(Block.data())),
                      0);
        }
        const std::string Path = m_Dir.Path(a_Name);
        FILE* File = fopen(Path.c_str(), "wb");
        EXPECT_NE(File, nullptr);
        EXPECT_TRUE(Writer.Write(File));
        fclose(File);
        return Path;
    }

    // Runs pakmap with the arguments (paths relative to the scratch folder); returns its exit
    // status, with what it printed on both streams in m_Output.
    int Run(const std::string& a_Arguments)
    {
        return TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                           Quote(PAKMAP_PATH) + " " + a_Arguments + " 2>&1",
                                       m_Output);
    }

    sPicture Picture(const std::string& a_Name)
    {
        sPicture Result;
        EXPECT_TRUE(ReadPng(m_Dir.Path(a_Name), Result)) << a_Name;
        return Result;
    }

    bool Exists(const std::string& a_Name) const { return fs::exists(m_Dir.Path(a_Name)); }

    // Files in the scratch folder whose names start with a_Prefix: a leftover temporary file
    // shows here.
    int CountStartingWith(const std::string& a_Prefix) const
    {
        int Count = 0;
        for (const fs::directory_entry& Entry : fs::directory_iterator(m_Dir.Dir()))
        {
            Count += (Entry.path().filename().string().rfind(a_Prefix, 0) == 0) ? 1 : 0;
        }
        return Count;
    }

    TestSupport::cTempDir m_Dir{"pakmap-test"};
    std::string m_Output;
};

// Chunks in three regions, two of them at negative coordinates; the picture covers chunks
// x -1 to 1 and z -1 to 0, so (0, -1), (-1, 0) and (0, 0) are absent.
const std::vector<sChunk> THREE_REGIONS = {KnownChunk(-1, -1), KnownChunk(1, -1), KnownChunk(1, 0)};

void ExpectKnownChunkAt(const sPicture& a_Picture, unsigned a_Left, unsigned a_Top, int a_Scale = 1)
{
    for (const sColumnCase& Case : KNOWN_COLUMNS)
    {
        for (int Copy = 0; Copy < a_Scale * a_Scale; ++Copy)
        {
            EXPECT_EQ(
                a_Picture.At(a_Left + Case.m_X * a_Scale + Copy % a_Scale, a_Top + Copy / a_Scale),
                Case.m_Colour)
                << Case.m_Name << " at " << a_Left << ", " << a_Top;
        }
    }
    // The rest of the chunk is grass at 70.
    EXPECT_EQ(a_Picture.At(a_Left + 15 * a_Scale, a_Top + 15 * a_Scale + a_Scale - 1),
              (sRgba{97, 163, 54, 255}));
}

TEST_F(PakmapTest, PacksAndRegionsDrawTheSameKnownPixels)
{
    WriteWorld(THREE_REGIONS);
    for (const char* Input : {"world", "region", "."})
    {
        ASSERT_EQ(Run(std::string("-o map.png ") + Input), 0) << Input << ": " << m_Output;
        sPicture Map = Picture("map.png");
        ASSERT_EQ(Map.m_Width, 48u) << Input;
        ASSERT_EQ(Map.m_Height, 32u) << Input;
        ExpectKnownChunkAt(Map, 0, 0);
        ExpectKnownChunkAt(Map, 32, 0);
        ExpectKnownChunkAt(Map, 32, 16);
        for (auto [X, Y] : {std::pair{16u, 0u}, {31u, 15u}, {0u, 16u}, {31u, 31u}})
        {
            EXPECT_EQ(Map.At(X, Y), Map::TRANSPARENT)
                << Input << " absent chunk at " << X << ", " << Y;
        }
    }
    EXPECT_EQ(CountStartingWith(".map.png"), 0);
}

TEST_F(PakmapTest, ScaleTwoRepeatsEveryBlockTwoByTwo)
{
    WriteWorld(THREE_REGIONS);
    ASSERT_EQ(Run("--scale 2 -o map.png world"), 0) << m_Output;
    sPicture Map = Picture("map.png");
    ASSERT_EQ(Map.m_Width, 96u);
    ASSERT_EQ(Map.m_Height, 64u);
    ExpectKnownChunkAt(Map, 0, 0, 2);
    ExpectKnownChunkAt(Map, 64, 32, 2);
    EXPECT_EQ(Map.At(32, 0), Map::TRANSPARENT);
}

TEST_F(PakmapTest, GridDarkensRegionBordersOverChunksAndHoles)
{
    WriteWorld(THREE_REGIONS);
    ASSERT_EQ(Run("--grid -o map.png world"), 0) << m_Output;
    sPicture Map = Picture("map.png");
    const sRgba Grass = {97, 163, 54, 255};
    // x = 0 and z = 0 start regions: pixel column 16 and pixel row 16.
    EXPECT_EQ(Map.At(16, 3), Map::GridColour(Map::TRANSPARENT));
    EXPECT_EQ(Map.At(3, 16), Map::GridColour(Map::TRANSPARENT));
    EXPECT_EQ(Map.At(40, 16), Map::GridColour(Grass));
    EXPECT_EQ(Map.At(16, 16), Map::GridColour(Map::TRANSPARENT));
    // Off the borders nothing changes.
    EXPECT_EQ(Map.At(15, 15), Grass);
    EXPECT_EQ(Map.At(40, 17), Grass);
    EXPECT_EQ(Map.At(17, 3), Map::TRANSPARENT);
}

TEST_F(PakmapTest, SingleChunksAtTheIntLimitsDrawAlone)
{
    for (auto [X, Z] : {std::pair{INT32_MAX, INT32_MIN}, {INT32_MIN, INT32_MAX}, {0, 0}})
    {
        WritePack("one.pak", {KnownChunk(X, Z)});
        ASSERT_EQ(Run("-o map.png one.pak"), 0) << m_Output;
        sPicture Map = Picture("map.png");
        ASSERT_EQ(Map.m_Width, 16u);
        ASSERT_EQ(Map.m_Height, 16u);
        ExpectKnownChunkAt(Map, 0, 0);
    }
}

TEST_F(PakmapTest, OutputDoesNotDependOnTheThreads)
{
    std::vector<sChunk> Chunks;
    for (int Index = 0; Index < 40; ++Index)
    {
        Chunks.push_back(WorldKit::MakeChunk(Index % 7 - 3, Index / 7 - 2, 5));
    }
    WritePack("world/many.pak", Chunks);
    // At scale 4 the picture's stream spans several compressed pieces.
    for (const char* Scale : {"1", "4"})
    {
        const std::string Options = std::string(" --scale ") + Scale;
        ASSERT_EQ(Run("-j 1" + Options + " -o one.png world"), 0) << m_Output;
        ASSERT_EQ(Run("-j 5 --grid" + Options + " -o five.png world"), 0) << m_Output;
        ASSERT_EQ(Run("-j 5" + Options + " -o five.png world"), 0) << m_Output;
        std::string One, Five;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("one.png"), One));
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("five.png"), Five));
        EXPECT_EQ(One, Five) << "scale " << Scale;
        // Another zlib level gives other bytes, never other pixels.
        ASSERT_EQ(Run("-j 3 -z 9" + Options + " -o small.png world"), 0) << m_Output;
        const sPicture Small = Picture("small.png");
        EXPECT_FALSE(Small.m_Pixels.empty()) << "scale " << Scale;
        EXPECT_EQ(Small.m_Pixels, Picture("one.png").m_Pixels) << "scale " << Scale;
    }
}

// Takes a_Limit rows, then refuses the next one.
class cStoppingSink : public Map::cRowSink
{
  public:
    explicit cStoppingSink(int64_t a_Limit) : m_Limit(a_Limit) {}
    bool WriteRow(const unsigned char*) override { return m_Rows++ < m_Limit; }
    int64_t m_Rows = 0;

  private:
    int64_t m_Limit;
};

TEST_F(PakmapTest, ASinkThatStopsEndsTheRenderingWhateverTheThreads)
{
    std::vector<sChunk> Chunks;
    for (int Index = 0; Index < 60; ++Index)
    {
        Chunks.push_back(FlatChunk(Index % 3, Index / 3));
    }
    WritePack("world/tall.pak", Chunks);
    for (int Threads : {1, 2, 6})
    {
        for (int64_t Limit : {0, 40, 319})
        {
            Map::cWorldMap World;
            World.AddInput(m_Dir.Path("world"));
            World.Collect(Threads);
            cStoppingSink Sink(Limit);
            EXPECT_FALSE(World.Render(1, false, Threads, Sink)) << Threads << " " << Limit;
            EXPECT_EQ(Sink.m_Rows, Limit + 1) << Threads << " threads";
        }
        Map::cWorldMap World;
        World.AddInput(m_Dir.Path("world"));
        World.Collect(Threads);
        cStoppingSink Sink(320);
        EXPECT_TRUE(World.Render(1, false, Threads, Sink)) << Threads;
        EXPECT_EQ(Sink.m_Rows, 320) << Threads;
    }
}

TEST_F(PakmapTest, ARegionChunkTheConverterLeavesOutIsAHole)
{
    sChunk NoBlocks = KnownChunk(1, 0);
    NoBlocks.m_Blocks.clear();
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, KnownChunk(0, 0));
    Writer.AddChunk(1, NoBlocks);
    Writer.AddChunk(2, KnownChunk(2, 0));
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), Writer.Bytes()));
    ASSERT_EQ(Run("-o map.png region"), 0) << m_Output;
    EXPECT_NE(m_Output.find("1 region chunks without full block arrays left out"),
              std::string::npos)
        << m_Output;
    sPicture Map = Picture("map.png");
    ASSERT_EQ(Map.m_Width, 48u);
    ExpectKnownChunkAt(Map, 0, 0);
    EXPECT_EQ(Map.At(20, 5), Map::TRANSPARENT);
    ExpectKnownChunkAt(Map, 32, 0);
}

// Region chunks go through the converter's chunk step: a chunk past the first inflate buffer is
// drawn, a stream that does not inflate whole is a hole and a problem, and the NBT library's
// warnings about a chunk without "Level" never reach the output.
TEST_F(PakmapTest, RegionChunksAreReadAsTheConverterReadsThem)
{
    sChunk Large = KnownChunk(3, 0);
    Large.m_PaddingBytes = 200000;
    std::string Flipped = WorldKit::ZlibCompress(WorldKit::ChunkNbt(KnownChunk(2, 0)));
    Flipped[Flipped.size() / 2] = static_cast<char>(Flipped[Flipped.size() / 2] ^ 0x08);
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, KnownChunk(0, 0));
    Writer.AddRecord(1, WorldKit::ChunkRecord(WorldKit::ZlibCompress(
                            cNbtBytes().Compound("").Int("xPos", 1).End().Take())));
    Writer.AddRecord(2, WorldKit::ChunkRecord(Flipped));
    Writer.AddChunk(3, Large);
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), Writer.Bytes()));
    for (const char* Threads : {"-j 1", "-j 3"})
    {
        ASSERT_EQ(Run(std::string(Threads) + " -o map.png region"), 1) << m_Output;
        EXPECT_EQ(m_Output.find("WARNING"), std::string::npos) << m_Output;
        EXPECT_NE(m_Output.find("does not inflate (zlib -3)"), std::string::npos) << m_Output;
        EXPECT_NE(m_Output.find("1 region chunks without full block arrays left out"),
                  std::string::npos)
            << m_Output;
        sPicture Map = Picture("map.png");
        ASSERT_EQ(Map.m_Width, 64u);
        ExpectKnownChunkAt(Map, 0, 0);
        EXPECT_EQ(Map.At(20, 5), Map::TRANSPARENT);
        EXPECT_EQ(Map.At(36, 5), Map::TRANSPARENT);
        ExpectKnownChunkAt(Map, 48, 0);
    }
}

TEST_F(PakmapTest, DamagedInputsAreNamedAndTheRestIsDrawn)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    std::string Truncated;
    ASSERT_TRUE(WorldKit::ReadWholeFile(WritePack("cut.pak", {KnownChunk(1, 0)}), Truncated));
    Truncated.resize(Truncated.size() - 1);
    m_Dir.Write("cut.pak", Truncated);
    // A region whose only chunk runs past the end of the file, after a good one.
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, KnownChunk(0, 1));
    Writer.AddChunk(1, KnownChunk(1, 1));
    std::string Region = Writer.Bytes(false);
    Region.resize(Region.size() - 10);
    m_Dir.Write("r.0.0.mcr", Region);
    m_Dir.Write("bad.pak", std::string("\x01\x02\x00\x00", 4));

    ASSERT_EQ(Run("-o map.png good.pak cut.pak missing.pak bad.pak r.0.0.mcr"), 1);
    for (const char* Named : {"cut.pak: malformed pack", "missing.pak: cannot open",
                              "bad.pak: malformed pack", "r.0.0.mcr: ERROR rf22"})
    {
        EXPECT_NE(m_Output.find(Named), std::string::npos) << Named << " in " << m_Output;
    }
    sPicture Map = Picture("map.png");
    ASSERT_EQ(Map.m_Width, 16u);
    ASSERT_EQ(Map.m_Height, 32u);
    ExpectKnownChunkAt(Map, 0, 0);
    ExpectKnownChunkAt(Map, 0, 16);
}

TEST_F(PakmapTest, NoChunkWritesNothing)
{
    m_Dir.Write("world/empty.pak", std::string("\x01\x01\x00\x00", 4));
    fs::create_directories(m_Dir.Dir() / "nothing");
    for (const char* Input : {"world", "nothing", "region", "world/empty.pak", "missing"})
    {
        EXPECT_EQ(Run(std::string("-o map.png ") + Input), 1) << Input;
        EXPECT_NE(m_Output.find("no chunks in the input"), std::string::npos) << m_Output;
        EXPECT_FALSE(Exists("map.png")) << Input;
    }
    EXPECT_EQ(CountStartingWith(".map.png"), 0);
}

TEST_F(PakmapTest, AnAbsurdPictureIsRefused)
{
    WritePack("far.pak", {KnownChunk(INT32_MIN, 0), KnownChunk(INT32_MAX, 0)});
    EXPECT_EQ(Run("-o map.png far.pak"), 1);
    EXPECT_NE(m_Output.find("the picture would be 68719476736 x 16 pixels"), std::string::npos)
        << m_Output;
    EXPECT_FALSE(Exists("map.png"));
    // 1024 x 1024 chunks is 2^28 pixels at scale 1, beyond the limit at scale 4.
    WritePack("wide.pak", {KnownChunk(0, 0), KnownChunk(1023, 1023)});
    EXPECT_EQ(Run("--scale 4 -o map.png wide.pak"), 1);
    EXPECT_NE(m_Output.find("at most 1073741824 pixels"), std::string::npos) << m_Output;
    EXPECT_FALSE(Exists("map.png"));
}

TEST_F(PakmapTest, UsageErrorsExitTwoAndHelpExitsZero)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    for (const char* Arguments :
         {"", "--scale 0 good.pak", "--scale 17 good.pak", "--scale x good.pak", "-j 0 good.pak",
          "-j 257 good.pak", "-z 0 good.pak", "-z 10 good.pak", "--bogus good.pak", "-o",
          "-o '' good.pak"})
    {
        EXPECT_EQ(Run(Arguments), 2) << Arguments << ": " << m_Output;
        EXPECT_NE(m_Output.find("Usage: pakmap"), std::string::npos) << Arguments;
    }
    EXPECT_FALSE(Exists("map.png"));
    EXPECT_EQ(Run("--help"), 0);
    EXPECT_EQ(m_Output.rfind("Usage: pakmap", 0), 0u);
}

TEST_F(PakmapTest, DefaultOutputIsMapPngInTheWorkingFolder)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    ASSERT_EQ(Run("good.pak"), 0) << m_Output;
    ExpectKnownChunkAt(Picture("map.png"), 0, 0);
}

TEST_F(PakmapTest, AnUnwritableOutputLeavesNothing)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    EXPECT_EQ(Run("-o no/such/folder/map.png good.pak"), 1);
    EXPECT_NE(m_Output.find("no/such/folder/map.png"), std::string::npos) << m_Output;
}

} // namespace
