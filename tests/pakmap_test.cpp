// The map tool: the colour rules on known columns, and pakmap run on generated packs and
// region files whose columns are known, its pictures read back pixel by pixel.
#include "StrictPng.h"
#include "TestSupport.h"
#include "formats/PackFormat.h"
#include "worldkit/cNbtBytes.h"
#include "worldkit/cWorldWriter.h"
#include "worldmap/Caves.h"
#include "worldmap/ColumnData.h"
#include "worldmap/Light.h"
#include "worldmap/MapFolder.h"
#include "worldmap/PngCheck.h"
#include "worldmap/cMapRenderer.h"
#include "worldmap/cPngWriter.h"
#include "worldmap/cWorldMap.h"

#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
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

constexpr uint8_t STONE = 1, GRASS = 2, BEDROCK = 7, LAVA = 11, SAND = 12, WATER = 9, WOOL = 35,
                  NETHERRACK = 87, UNKNOWN = 253;

// The format's own rule: block (x, y, z) is byte y + 128 z + 2048 x of Blocks, and its Data
// value the nibble at that index of Data, the low nibble first.
size_t FixtureIndex(int a_X, int a_Y, int a_Z)
{
    return static_cast<size_t>(a_Y + 128 * a_Z + 2048 * a_X);
}

void SetFixtureBlock(sChunk& a_Chunk, int a_X, int a_Y, int a_Z, uint8_t a_Id, uint8_t a_Data)
{
    const size_t Index = FixtureIndex(a_X, a_Y, a_Z);
    a_Chunk.m_Blocks[Index] = static_cast<char>(a_Id);
    char& Pair = a_Chunk.m_Data[Index / 2];
    Pair = static_cast<char>((Index % 2 == 0) ? ((Pair & 0xf0) | a_Data)
                                              : ((Pair & 0x0f) | (a_Data << 4)));
}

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
                Chunk.m_Blocks[FixtureIndex(X, Y, Z)] = static_cast<char>((Y < 70) ? STONE : GRASS);
            }
        }
    }
    return Chunk;
}

// Replaces column (x, z) with a_Below up to a_Floor, then a_Top up to a_Height, air above.
void SetColumn(sChunk& a_Chunk, int a_X, int a_Z, uint8_t a_Below, int a_Floor, uint8_t a_Top,
               int a_Height, uint8_t a_Data = 0)
{
    for (int Y = 0; Y < 128; ++Y)
    {
        uint8_t Id = (Y <= a_Floor) ? a_Below : (Y <= a_Height) ? a_Top : Map::AIR;
        SetFixtureBlock(a_Chunk, a_X, Y, a_Z, Id, (Y == a_Height) ? a_Data : 0);
    }
}

// A run of one block, y a_From to a_To, of a column given from the bottom up.
struct sRun
{
    uint8_t m_Id;
    int m_From;
    int m_To;
    uint8_t m_Data = 0;
};

// Column (x, z) of a chunk of air, built from runs.
void SetRuns(sChunk& a_Chunk, int a_X, int a_Z, const std::vector<sRun>& a_Runs)
{
    for (const sRun& Run : a_Runs)
    {
        for (int Y = Run.m_From; Y <= Run.m_To; ++Y)
        {
            SetFixtureBlock(a_Chunk, a_X, Y, a_Z, Run.m_Id, Run.m_Data);
        }
    }
}

// The nether's shape: a bedrock floor and roof, a netherrack ceiling from 100 up, a lava sea
// at 31 on netherrack, and the open cave between.
const std::vector<sRun> NETHER_COLUMN = {{BEDROCK, 0, 0},
                                         {NETHERRACK, 1, 30},
                                         {LAVA, 31, 31},
                                         {NETHERRACK, 100, 126},
                                         {BEDROCK, 127, 127}};

sChunk AirChunk(int32_t a_X, int32_t a_Z)
{
    sChunk Chunk = FlatChunk(a_X, a_Z);
    std::fill(Chunk.m_Blocks.begin(), Chunk.m_Blocks.end(), '\0');
    return Chunk;
}

// A nether chunk, but column (0, 0) is netherrack from the floor to the roof.
sChunk NetherChunk(int32_t a_X, int32_t a_Z)
{
    sChunk Chunk = AirChunk(a_X, a_Z);
    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            SetRuns(Chunk, X, Z, NETHER_COLUMN);
        }
    }
    SetRuns(Chunk, 0, 0, {{NETHERRACK, 1, 126}});
    return Chunk;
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

// Every Data variant at sea level, where the colour is the palette's own.
TEST(MapColours, EveryVariantTakesItsColour)
{
    struct sCase
    {
        uint8_t m_Id;
        uint8_t m_Data;
        const char* m_Name;
        sRgba m_Colour;
    } const CASES[] = {
        {6, 0, "oak sapling", {72, 120, 32, 255}},
        {6, 1, "spruce sapling", {52, 82, 46, 255}},
        {6, 2, "birch sapling", {112, 150, 72, 255}},
        {6, 3, "jungle sapling", {58, 112, 28, 255}},
        {6, 9, "spruce sapling ready to grow", {52, 82, 46, 255}},
        {17, 0, "oak log", {102, 81, 51, 255}},
        {17, 1, "spruce log", {76, 57, 34, 255}},
        {17, 2, "birch log", {196, 180, 132, 255}},
        {17, 3, "jungle log", {150, 110, 62, 255}},
        {17, 6, "birch log, high bits set", {196, 180, 132, 255}},
        {18, 0, "oak leaves", {60, 110, 40, 255}},
        {18, 1, "spruce leaves", {46, 76, 46, 255}},
        {18, 2, "birch leaves", {98, 138, 60, 255}},
        {18, 3, "jungle leaves", {48, 124, 24, 255}},
        {18, 9, "spruce leaves, decaying", {46, 76, 46, 255}},
        {31, 0, "dead shrub", {123, 79, 25, 255}},
        {31, 1, "tall grass", {95, 159, 53, 255}},
        {31, 2, "fern", {78, 138, 50, 255}},
        {35, 0, "white wool", {221, 221, 221, 255}},
        {35, 2, "magenta wool, not the unknown magenta", {179, 80, 188, 255}},
        {35, 14, "red wool", {150, 52, 48, 255}},
        {35, 15, "black wool", {25, 22, 22, 255}},
        {43, 0, "double stone slab", {160, 160, 160, 255}},
        {43, 1, "double sandstone slab", {216, 203, 155, 255}},
        {43, 2, "double wooden slab", {157, 128, 79, 255}},
        {43, 3, "double cobblestone slab", {115, 115, 115, 255}},
        {43, 4, "double brick slab", {150, 97, 83, 255}},
        {43, 5, "double stone brick slab", {122, 121, 122, 255}},
        {43, 6, "double nether brick slab", {46, 23, 28, 255}},
        {44, 0, "stone slab", {160, 160, 160, 255}},
        {44, 1, "sandstone slab", {216, 203, 155, 255}},
        {44, 2, "wooden slab", {157, 128, 79, 255}},
        {44, 3, "cobblestone slab", {115, 115, 115, 255}},
        {44, 4, "brick slab", {150, 97, 83, 255}},
        {44, 5, "stone brick slab", {122, 121, 122, 255}},
        {44, 10, "wooden slab, high bit set", {157, 128, 79, 255}},
        {97, 1, "silverfish cobblestone", {115, 115, 115, 255}},
        {98, 0, "stone brick", {122, 121, 122, 255}},
        {98, 1, "mossy stone brick", {104, 118, 88, 255}},
        {98, 2, "cracked stone brick", {112, 109, 109, 255}},
        {99, 5, "huge brown mushroom, cap on top", {141, 106, 83, 255}},
        {99, 10, "huge brown mushroom, stem", {204, 186, 152, 255}},
        {100, 1, "huge red mushroom, cap on top", {182, 28, 28, 255}},
        {100, 0, "huge red mushroom, pores", {204, 186, 152, 255}},
        {106, 4, "vines", {52, 102, 22, 255}},
        {111, 0, "lily pad", {32, 112, 38, 255}},
        {112, 0, "nether brick", {46, 23, 28, 255}},
        {122, 0, "dragon egg, the format's last id", {22, 12, 28, 255}},
        {253, 0, "an id no block ever had", {255, 0, 255, 255}},
    };
    for (const sCase& Case : CASES)
    {
        sChunk Chunk = FlatChunk(0, 0);
        SetColumn(Chunk, 9, 4, STONE, 63, Case.m_Id, 64, Case.m_Data);
        const std::string Block = BlockOf(Chunk);
        const Map::sColumn Column =
            Map::FindColumn(reinterpret_cast<const unsigned char*>(Block.data()), 9, 4);
        EXPECT_EQ(Column.m_Data, Case.m_Data) << Case.m_Name;
        EXPECT_EQ(Map::ColumnColour(Column), Case.m_Colour) << Case.m_Name;
    }
}

TEST(MapColours, EveryIdOfTheFormatAndNoOtherHasAColour)
{
    for (int Id = 0; Id < 256; ++Id)
    {
        const bool bFormat = (Id != 253) && (Id != 254);
        EXPECT_EQ(Map::IsKnownBlock(static_cast<uint8_t>(Id)), bFormat) << "id " << Id;
        for (int Data = 0; Data < 16; ++Data)
        {
            const sRgba Colour =
                Map::PaletteColour(static_cast<uint8_t>(Id), static_cast<uint8_t>(Data));
            EXPECT_EQ(Colour == Map::UNKNOWN_COLOUR, !bFormat) << "id " << Id << " data " << Data;
            EXPECT_EQ(Colour.m_A, 255) << "id " << Id << " data " << Data;
        }
    }
}

// A name for every id and Data value that has a colour, from the same palette row, so that the
// page names what the map shows.
TEST(MapColours, EveryBlockWithAColourHasANameFromItsRow)
{
    for (int Id = 0; Id < 256; ++Id)
    {
        for (int Data = 0; Data < 16; ++Data)
        {
            EXPECT_EQ(Map::BlockName(static_cast<uint8_t>(Id), static_cast<uint8_t>(Data)).empty(),
                      !Map::IsKnownBlock(static_cast<uint8_t>(Id)))
                << "id " << Id << " data " << Data;
        }
    }
    struct sCase
    {
        uint8_t m_Id;
        uint8_t m_Data;
        const char* m_Name;
    };
    const sCase CASES[] = {
        {GRASS, 0, "grass"},        {STONE, 1, "granite"},       {STONE, 0x11, "granite"},
        {WOOL, 14, "red wool"},     {WOOL, 0, "white wool"},     {17, 5, "spruce log"},
        {222, 7, "light blue box"}, {251, 15, "black concrete"}, {9, 3, "water"},
        {UNKNOWN, 0, ""},
    };
    for (const sCase& Case : CASES)
    {
        EXPECT_EQ(Map::BlockName(Case.m_Id, Case.m_Data), Case.m_Name)
            << "id " << int(Case.m_Id) << " data " << int(Case.m_Data);
    }
}

TEST(MapColours, TopRulesChooseTheDrawnBlock)
{
    const std::vector<sRun> SOLID = {{STONE, 0, 127}};
    const std::vector<sRun> OPEN_SKY = {{STONE, 0, 63}, {GRASS, 64, 64}};
    const std::vector<sRun> FLOATING_CEILING = {{STONE, 100, 127}};
    const std::vector<sRun> HOLE_AT_THE_BOTTOM = {{STONE, 1, 127}};
    const std::vector<sRun> LAKE_UNDER_A_CEILING = {
        {SAND, 0, 59}, {WATER, 60, 69}, {STONE, 100, 127}};
    const std::vector<sRun> WOOL_UNDER_A_CEILING = {
        {STONE, 0, 40}, {WOOL, 41, 41, 14}, {STONE, 90, 127}};
    struct sCase
    {
        const char* m_Name;
        const std::vector<sRun>& m_Runs;
        Map::sTopRule m_Rule;
        uint8_t m_Id;
        int m_Height;
        int m_WaterDepth;
        uint8_t m_Data;
    } const CASES[] = {
        {"the nether's roof is its top", NETHER_COLUMN, {127, false}, BEDROCK, 127, 0, 0},
        {"past the ceiling lies the lava sea", NETHER_COLUMN, {127, true}, LAVA, 31, 0, 0},
        {"max-y in the open cave", NETHER_COLUMN, {50, false}, LAVA, 31, 0, 0},
        {"max-y in the open cave with nothing to pass", NETHER_COLUMN, {50, true}, LAVA, 31, 0, 0},
        {"max-y inside the ceiling draws it there",
         NETHER_COLUMN,
         {110, false},
         NETHERRACK,
         110,
         0,
         0},
        {"max-y inside the ceiling, passed", NETHER_COLUMN, {110, true}, LAVA, 31, 0, 0},
        {"max-y in the floor, no air below it", NETHER_COLUMN, {20, true}, Map::AIR, -1, 0, 0},
        {"max-y in the floor, kept", NETHER_COLUMN, {20, false}, NETHERRACK, 20, 0, 0},
        {"max-y 0", NETHER_COLUMN, {0, false}, BEDROCK, 0, 0, 0},
        {"solid to the bottom has nothing below its ceiling",
         SOLID,
         {127, true},
         Map::AIR,
         -1,
         0,
         0},
        {"solid to the bottom, kept", SOLID, {127, false}, STONE, 127, 0, 0},
        {"an open sky has no ceiling to pass", OPEN_SKY, {127, true}, GRASS, 64, 0, 0},
        {"air only below a ceiling", FLOATING_CEILING, {127, true}, Map::AIR, -1, 0, 0},
        {"air only at the bottom below a ceiling",
         HOLE_AT_THE_BOTTOM,
         {127, true},
         Map::AIR,
         -1,
         0,
         0},
        {"a lake below a ceiling, all its depth",
         LAKE_UNDER_A_CEILING,
         {127, true},
         WATER,
         69,
         10,
         0},
        {"max-y in the lake counts the depth from there",
         LAKE_UNDER_A_CEILING,
         {65, false},
         WATER,
         65,
         6,
         0},
        {"max-y at the lake's bottom", LAKE_UNDER_A_CEILING, {60, false}, WATER, 60, 1, 0},
        {"max-y in the lake, passed: the lake is the ceiling",
         LAKE_UNDER_A_CEILING,
         {65, true},
         Map::AIR,
         -1,
         0,
         0},
        {"the drawn block keeps its Data value",
         WOOL_UNDER_A_CEILING,
         {127, true},
         WOOL,
         41,
         0,
         14},
    };
    for (const sCase& Case : CASES)
    {
        sChunk Chunk = AirChunk(0, 0);
        SetRuns(Chunk, 5, 11, Case.m_Runs);
        const std::string Block = BlockOf(Chunk);
        const Map::sColumn Column = Map::FindColumn(
            reinterpret_cast<const unsigned char*>(Block.data()), 5, 11, Case.m_Rule);
        EXPECT_EQ(Column.m_Id, Case.m_Id) << Case.m_Name;
        EXPECT_EQ(Column.m_Height, Case.m_Height) << Case.m_Name;
        EXPECT_EQ(Column.m_WaterDepth, Case.m_WaterDepth) << Case.m_Name;
        EXPECT_EQ(Column.m_Data, Case.m_Data) << Case.m_Name;
        if (Case.m_Height < 0)
        {
            EXPECT_EQ(Map::ColumnColour(Column), Map::VOID_COLOUR) << Case.m_Name;
        }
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

// An RGBA picture read back with libpng, once the strict reader has passed it.
struct sPicture
{
    unsigned m_Width = 0;
    unsigned m_Height = 0;
    std::vector<unsigned char> m_Pixels;

    // A pixel outside the picture (any pixel of one that could not be read) fails the test
    // and reads as a colour no map has.
    sRgba At(unsigned a_X, unsigned a_Y) const
    {
        if ((a_X >= m_Width) || (a_Y >= m_Height) ||
            (m_Pixels.size() < 4 * size_t(m_Width) * m_Height))
        {
            ADD_FAILURE() << "pixel (" << a_X << ", " << a_Y << ") is outside the " << m_Width
                          << " x " << m_Height << " picture";
            return {1, 2, 3, 4};
        }
        const unsigned char* Pixel = m_Pixels.data() + 4 * (size_t(a_Y) * m_Width + a_X);
        return {Pixel[0], Pixel[1], Pixel[2], Pixel[3]};
    }
};

// False, with a failure that names the file and what is wrong, for a picture the strict
// reader or libpng refuses; a_Picture is then empty.
bool ReadPng(const std::string& a_Path, sPicture& a_Picture)
{
    a_Picture = sPicture();
    const std::string Problem = StrictPng::CheckFile(a_Path);
    if (!Problem.empty())
    {
        ADD_FAILURE() << a_Path << ": " << Problem;
        return false;
    }
    png_image Image{};
    Image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&Image, a_Path.c_str()))
    {
        ADD_FAILURE() << a_Path << ": libpng: " << Image.message;
        return false;
    }
    Image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> Pixels(PNG_IMAGE_SIZE(Image));
    const bool bRead = png_image_finish_read(&Image, nullptr, Pixels.data(), 0, nullptr);
    if (!bRead)
    {
        ADD_FAILURE() << a_Path << ": libpng: " << Image.message;
    }
    png_image_free(&Image);
    if (bRead)
    {
        a_Picture.m_Width = Image.width;
        a_Picture.m_Height = Image.height;
        a_Picture.m_Pixels = std::move(Pixels);
    }
    return bRead;
}

// A broken picture (none at all, cut short, a wrong CRC) fails the test that reads it with
// a message, and every pixel asked of it is one more failure, never a read outside it.
TEST(ReadPng, ABrokenPictureFailsTheTestCleanly)
{
    TestSupport::cTempDir Dir("broken-png");
    Map::cPngEncoder Encoder(4);
    const std::vector<unsigned char> Pixels(4 * 8 * 8, 200);
    std::string Good;
    ASSERT_TRUE(Encoder.Encode(Pixels.data(), 8, 8, Good));
    std::string BadCrc = Good;
    BadCrc[BadCrc.size() - 1] ^= 1;
    const struct
    {
        const char* m_Name;
        std::string m_Bytes;
        const char* m_Said;
    } Cases[] = {
        {"empty.png", "", "no PNG signature"},
        {"cut.png", Good.substr(0, Good.size() / 2), "the file ends inside a chunk"},
        {"crc.png", BadCrc, "has a bad CRC"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Name);
        const std::string Path = Dir.Write(Case.m_Name, Case.m_Bytes);
        testing::TestPartResultArray Failures;
        sPicture Picture;
        bool bRead = true;
        sRgba Pixel{};
        {
            testing::ScopedFakeTestPartResultReporter Reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                &Failures);
            bRead = ReadPng(Path, Picture);
            Pixel = Picture.At(0, 0);
        }
        EXPECT_FALSE(bRead);
        EXPECT_EQ(Picture.m_Width, 0u);
        EXPECT_TRUE(Picture.m_Pixels.empty());
        ASSERT_EQ(Failures.size(), 2);
        EXPECT_TRUE(Failures.GetTestPartResult(0).nonfatally_failed());
        EXPECT_NE(std::string(Failures.GetTestPartResult(0).message()).find(Case.m_Said),
                  std::string::npos)
            << Failures.GetTestPartResult(0).message();
        EXPECT_NE(std::string(Failures.GetTestPartResult(1).message()).find("outside the 0 x 0"),
                  std::string::npos)
            << Failures.GetTestPartResult(1).message();
        EXPECT_EQ(Pixel, (sRgba{1, 2, 3, 4}));
    }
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
    int Run(const std::string& a_Arguments, const std::string& a_Streams = " 2>&1")
    {
        // A run that waits (on a FIFO, say) fails instead of holding the tests.
        return TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && timeout 10 " +
                                           Quote(PAKMAP_PATH) + " " + a_Arguments + a_Streams,
                                       m_Output);
    }

    // Runs pakmap; m_Output gets only its standard error.
    int RunForErrors(const std::string& a_Arguments)
    {
        return Run(a_Arguments, " 2>&1 >/dev/null");
    }

    // Runs pakmap with a_Prefix before it (the fault shim, a limit); m_Output gets both streams.
    int RunAfter(const std::string& a_Prefix, const std::string& a_Arguments)
    {
        return TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " + a_Prefix +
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

    // Starts pakmap with a_Arguments in the scratch folder, sends a_Signal once the shell
    // test a_UnderWay holds (or after 20 s), and gives the exit status the shell saw.
    void StopWith(int a_Signal, const std::string& a_Arguments, const std::string& a_UnderWay,
                  std::string& a_Status)
    {
        ASSERT_EQ(TestSupport::RunCommand(
                      "cd " + Quote(m_Dir.Dir().string()) + " && { " + Quote(PAKMAP_PATH) + " " +
                          a_Arguments + " 2>/dev/null & pid=$!; n=0; until " + a_UnderWay +
                          " || [ $n -ge 2000 ]; do n=$((n+1)); sleep 0.01; "
                          "done; kill -" +
                          std::to_string(a_Signal) + " $pid; wait $pid; echo $?; }",
                      a_Status),
                  0);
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
        ASSERT_EQ(Run(std::string("--no-relief -o map.png ") + Input), 0)
            << Input << ": " << m_Output;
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
    EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
}

TEST_F(PakmapTest, ScaleTwoRepeatsEveryBlockTwoByTwo)
{
    WriteWorld(THREE_REGIONS);
    ASSERT_EQ(Run("--no-relief --scale 2 -o map.png world"), 0) << m_Output;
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
        ASSERT_EQ(Run("--no-relief -o map.png one.pak"), 0) << m_Output;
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
    ASSERT_EQ(Run("--no-relief -o map.png region"), 0) << m_Output;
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
        ASSERT_EQ(Run(std::string(Threads) + " --no-relief -o map.png region"), 1) << m_Output;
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

    ASSERT_EQ(Run("--no-relief -o map.png good.pak cut.pak missing.pak bad.pak r.0.0.mcr"), 1);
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

TEST_F(PakmapTest, OnlyRegularFilesAreRead)
{
    // Beside a good pack: a folder, FIFOs and a device under region and pack names.
    fs::create_directory(m_Dir.Dir() / "mixed");
    WritePack("mixed/good.pak", {KnownChunk(0, 0)});
    fs::create_directory(m_Dir.Dir() / "mixed/r.5.5.mcr");
    ASSERT_EQ(mkfifo(m_Dir.Path("mixed/r.6.6.mcr").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(m_Dir.Path("mixed/X6_Z6.pak").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", m_Dir.Dir() / "mixed/r.7.7.mcr");
    const std::vector<std::string> Refused = {"r.6.6.mcr", "X6_Z6.pak", "r.7.7.mcr"};
    // Found in the folder (the folder r.5.5.mcr too), and named one by one.
    std::string Named = "mixed/good.pak";
    for (const std::string& Name : Refused)
    {
        Named += " mixed/" + Name;
    }
    for (const std::string& Input : {std::string("mixed"), Named})
    {
        SCOPED_TRACE(Input);
        EXPECT_EQ(Run("--no-relief -o map.png " + Input), 1) << m_Output;
        std::vector<std::string> Expected = Refused;
        if (Input == "mixed")
        {
            Expected.push_back("r.5.5.mcr");
        }
        for (const std::string& Name : Expected)
        {
            EXPECT_NE(m_Output.find("mixed/" + Name + ": cannot open: not a regular file\n"),
                      std::string::npos)
                << Name << " in " << m_Output;
        }
        sPicture Map = Picture("map.png");
        ASSERT_EQ(Map.m_Width, 16u);
        ExpectKnownChunkAt(Map, 0, 0);
    }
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
    EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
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
    // Regions that touch corner to corner are one cluster, here too large itself at scale 16.
    std::vector<sChunk> Diagonal;
    for (int Region = 0; Region <= 4; ++Region)
    {
        Diagonal.push_back(KnownChunk(32 * Region, 32 * Region));
    }
    WritePack("diagonal.pak", Diagonal);
    EXPECT_EQ(Run("--scale 16 -o map.png diagonal.pak"), 1);
    EXPECT_NE(m_Output.find("the chunks lie in 1 cluster:\n"
                            "pakmap:   x 0 to 2063, z 0 to 2063: 5 chunks\n"
                            "pakmap: even the largest is too large"),
              std::string::npos)
        << m_Output;
    EXPECT_FALSE(Exists("map.png"));
}

TEST_F(PakmapTest, UsageErrorsExitTwoAndHelpExitsZero)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    for (const char* Arguments : {"",
                                  "--scale 0 good.pak",
                                  "--scale 17 good.pak",
                                  "--scale x good.pak",
                                  "-j -1 good.pak",
                                  "-j 257 good.pak",
                                  "-z 0 good.pak",
                                  "-z 10 good.pak",
                                  "--bogus good.pak",
                                  "-o",
                                  "-o '' good.pak",
                                  "--max-y -1 good.pak",
                                  "--max-y 128 good.pak",
                                  "--max-y 5x good.pak",
                                  "--area 1,2,3 good.pak",
                                  "--area 1,2,3,4,5 good.pak",
                                  "--area 1,2,,4 good.pak",
                                  "--area 1,2,3,x good.pak",
                                  "--area 34359738368,0,0,0 good.pak",
                                  "--area 0,-34359738369,0,0 good.pak"})
    {
        EXPECT_EQ(Run(Arguments), 2) << Arguments << ": " << m_Output;
        EXPECT_NE(m_Output.find("Usage: pakmap"), std::string::npos) << Arguments;
    }
    EXPECT_FALSE(Exists("map.png"));
    EXPECT_EQ(Run("--help"), 0);
    EXPECT_EQ(m_Output.rfind("Usage: pakmap", 0), 0u);
    EXPECT_NE(m_Output.find("\nExit status:\n  0  every input"), std::string::npos) << m_Output;
    // -j 0 is one job per core.
    EXPECT_EQ(Run("--no-relief -j 0 -o map.png good.pak"), 0) << m_Output;
    ExpectKnownChunkAt(Picture("map.png"), 0, 0);
}

TEST_F(PakmapTest, AFolderWithoutRegionFilesOrPacksIsNamedAndExitsOne)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    fs::create_directories(m_Dir.Dir() / "empty");
    fs::create_directories(m_Dir.Dir() / "save/world");
    fs::create_directories(m_Dir.Dir() / "save/region");
    m_Dir.Write("save/region/r.0.0.mca", "newer format");
    fs::create_directories(m_Dir.Dir() / "notes");
    m_Dir.Write("notes/readme.txt", "no region here");
    for (const char* Folder : {"empty", "save", "save/region", "notes"})
    {
        SCOPED_TRACE(Folder);
        EXPECT_EQ(Run(std::string("--no-relief -o map.png ") + Folder), 1) << m_Output;
        EXPECT_NE(
            m_Output.find(std::string("pakmap: ") + Folder + ": holds no region file or pack\n"),
            std::string::npos)
            << m_Output;
        EXPECT_FALSE(Exists("map.png"));
        // Beside an input that is drawn, the picture is written and the exit is still 1.
        EXPECT_EQ(Run(std::string("--no-relief -o map.png good.pak ") + Folder), 1) << m_Output;
        EXPECT_NE(m_Output.find(std::string(Folder) + ": holds no region file or pack"),
                  std::string::npos)
            << m_Output;
        ExpectKnownChunkAt(Picture("map.png"), 0, 0);
        fs::remove(m_Dir.Dir() / "map.png");
    }
}

TEST_F(PakmapTest, DefaultOutputIsMapPngInTheWorkingFolder)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    ASSERT_EQ(Run("--no-relief good.pak"), 0) << m_Output;
    ExpectKnownChunkAt(Picture("map.png"), 0, 0);
}

TEST_F(PakmapTest, AnUnwritableOutputLeavesNothing)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    fs::create_directory(m_Dir.Dir() / "out");
    const struct
    {
        const char* m_Faults; // the fault shim's rules, or "" for none
        const char* m_Output;
    } Cases[] = {
        {"", "no/such/folder/map.png"},
        // The temporary is written whole, then its commit fails.
        {"fsync:.pakmap-", "out/map.png"},
        {"rename:.pakmap-", "out/map.png"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(std::string(Case.m_Faults) + " " + Case.m_Output);
        const std::string Faults = *Case.m_Faults ? TestSupport::WithFaults(Case.m_Faults) : "";
        EXPECT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " + Faults +
                                              Quote(PAKMAP_PATH) + " -o " + Case.m_Output +
                                              " good.pak 2>&1",
                                          m_Output),
                  1);
        EXPECT_NE(m_Output.find(Case.m_Output), std::string::npos) << m_Output;
        EXPECT_TRUE(fs::is_empty(m_Dir.Dir() / "out")) << m_Output;
        EXPECT_FALSE(fs::exists(m_Dir.Dir() / "no")) << m_Output;
        EXPECT_EQ(CountStartingWith(".pakmap-"), 0) << m_Output;
        EXPECT_FALSE(fs::exists(m_Dir.Dir() / "map.png")) << m_Output;
    }
}

// Where the picture goes: a new or regular file through a temporary, a symlink's file replaced
// (the link kept), a FIFO or device written into and never renamed over, "-" on standard
// output with the summary beside it on standard error.
TEST_F(PakmapTest, EachKindOfOutputGetsTheWholePicture)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    struct
    {
        const char* m_Label;
        const char* m_Setup; // shell commands run first in the scratch folder
        const char* m_Output;
        const char* m_Picture; // where the picture must be found afterwards
        const char* m_Link;    // a name that must still be a symlink, or null
        const char* m_Special; // a name that must still be (or lead to) a FIFO or device
        bool m_bReader;        // a reader of the FIFO runs beside pakmap
    } const Cases[] = {
        {"New", "", "new.png", "new.png", nullptr, nullptr, false},
        {"Regular", "echo old > old.png", "old.png", "old.png", nullptr, nullptr, false},
        {"Symlink", "echo old > real.png && ln -s real.png link.png", "link.png", "real.png",
         "link.png", nullptr, false},
        {"DanglingSymlink", "ln -s made.png dangling.png", "dangling.png", "made.png",
         "dangling.png", nullptr, false},
        {"Fifo", "mkfifo pipe.png", "pipe.png", "got.png", nullptr, "pipe.png", true},
        // A node of its own where one may be made (root), else a link to the null device.
        {"Device", "mknod null.png c 1 3 2>/dev/null || ln -s /dev/null null.png", "null.png",
         nullptr, nullptr, "null.png", false},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        std::string Setup;
        ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                              (*Case.m_Setup ? Case.m_Setup : "true"),
                                          Setup),
                  0);
        // pakmap runs in the background (its folder given by cd), the reader beside it.
        const std::string Dir = Quote(m_Dir.Dir().string());
        const std::string Reader =
            Case.m_bReader ? " & cat " + Dir + "/pipe.png > " + Dir + "/got.png; wait $!" : "";
        ASSERT_EQ(Run(std::string("--no-relief -o ") + Case.m_Output + " good.pak" + Reader), 0)
            << m_Output;
        if (Case.m_Picture != nullptr)
        {
            ExpectKnownChunkAt(Picture(Case.m_Picture), 0, 0);
        }
        if (Case.m_Link != nullptr)
        {
            EXPECT_TRUE(fs::is_symlink(m_Dir.Dir() / Case.m_Link));
        }
        if (Case.m_Special != nullptr)
        {
            fs::file_status Status = fs::status(m_Dir.Dir() / Case.m_Special);
            EXPECT_TRUE(fs::is_fifo(Status) || fs::is_character_file(Status));
        }
        EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
    }

    // Standard output carries the picture alone.
    std::string Png;
    ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                          Quote(PAKMAP_PATH) +
                                          " --no-relief -o - good.pak 2>summary.txt",
                                      Png),
              0);
    EXPECT_EQ(Png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("stdout.png"), Png));
    ExpectKnownChunkAt(Picture("stdout.png"), 0, 0);
    std::string Summary;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("summary.txt"), Summary));
    EXPECT_EQ(Summary, "pakmap: block id 253: 1 column drawn magenta\n"
                       "-: 16 x 16 pixels, 1 chunks from 1 files\n");
}

// ---------------------------------------------------------------------------
// The picture's writer: failures of our own, modes, descriptors, links and left-overs

// A world whose picture is some kilobytes, more than a small file-size limit lets through.
std::vector<sChunk> SeveralChunks()
{
    std::vector<sChunk> Chunks;
    for (int Index = 0; Index < 12; ++Index)
    {
        Chunks.push_back(WorldKit::MakeChunk(Index % 4, Index / 4, 5));
    }
    return Chunks;
}

TEST_F(PakmapTest, AFailedCommitKeepsTheEarlierPictureAndLeavesNoTemporary)
{
    WritePack("many.pak", SeveralChunks());
    const struct
    {
        const char* m_Label;
        std::string m_Prefix;
        const char* m_Reason;
    } Cases[] = {
        {"Write", TestSupport::WithFaults("write:.pakmap-=ENOSPC"), "No space left on device"},
        {"Fsync", TestSupport::WithFaults("fsync:.pakmap-"), "Input/output error"},
        {"Rename", TestSupport::WithFaults("rename:.pakmap-"), "Input/output error"},
        // An oversized write fails (SIGXFSZ is ignored) and is reported as any other.
        {"FileSizeLimit", "ulimit -f 2; ", "File too large"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("map.png"), "earlier picture"));
        EXPECT_EQ(RunAfter(Case.m_Prefix, "-o map.png many.pak"), 1) << m_Output;
        EXPECT_NE(m_Output.find("pakmap: cannot write map.png: "), std::string::npos) << m_Output;
        EXPECT_NE(m_Output.find(Case.m_Reason), std::string::npos) << m_Output;
        EXPECT_NE(m_Output.find("nothing written"), std::string::npos) << m_Output;
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map.png"), Bytes));
        EXPECT_EQ(Bytes, "earlier picture");
        EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
    }
}

TEST_F(PakmapTest, AFailingCompressorKeepsTheEarlierPictureAndLeavesNoTemporary)
{
    WritePack("many.pak", SeveralChunks());
    for (const char* Jobs : {"1", "3"})
    {
        SCOPED_TRACE(Jobs);
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("map.png"), "earlier picture"));
        EXPECT_EQ(RunAfter(TestSupport::WithFaults("deflate#1+"),
                           std::string("-j ") + Jobs + " -o map.png many.pak"),
                  1)
            << m_Output;
        EXPECT_NE(m_Output.find("pakmap: cannot compress the picture"), std::string::npos)
            << m_Output;
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map.png"), Bytes));
        EXPECT_EQ(Bytes, "earlier picture");
        EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
    }
}

// A read that fails is named with the system's reason, never as a file that changed.
TEST_F(PakmapTest, AReadThatFailsIsNamedAsOne)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    WorldKit::cRegionWriter Writer;
    Writer.AddChunk(0, KnownChunk(0, 0));
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), Writer.Bytes()));
    const struct
    {
        const char* m_Rules;
        const char* m_Input;
        const char* m_Problem;
    } Cases[] = {
        // The first pass reads the head and the entries; the second, the chunk. (Each run
        // below says whether the world has a ceiling, so no chunk is read to find it out.)
        {"read:good.pak#1", "good.pak", "pakmap: good.pak: cannot read: Input/output error\n"},
        {"read:good.pak#3", "good.pak",
         "pakmap: good.pak: cannot read the chunk at offset 20: Input/output error\n"},
        {"read:r.0.0.mcr#1", "region/r.0.0.mcr",
         "pakmap: region/r.0.0.mcr: cannot read: Input/output error\n"},
        {"read:r.0.0.mcr#2", "region/r.0.0.mcr",
         "pakmap: region/r.0.0.mcr: cannot read the chunk at offset 8197: Input/output "
         "error\n"},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Rules);
        EXPECT_EQ(RunAfter(TestSupport::WithFaults(Case.m_Rules),
                           std::string("-j 1 --no-skip-ceiling -o map.png ") + Case.m_Input),
                  1);
        EXPECT_NE(m_Output.find(Case.m_Problem), std::string::npos) << m_Output;
        EXPECT_EQ(m_Output.find("changed"), std::string::npos) << m_Output;
    }
}

TEST_F(PakmapTest, AReplacedPictureKeepsItsMode)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    const struct
    {
        const char* m_Output;
        const char* m_File; // the file replaced
        mode_t m_Mode;
    } Cases[] = {
        {"priv.png", "priv.png", 0600},
        {"shared.png", "shared.png", 0640},
        {"link.png", "target.png", 0600}, // through a symlink
    };
    ASSERT_EQ(symlink("target.png", m_Dir.Path("link.png").c_str()), 0);
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Output);
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path(Case.m_File), "earlier"));
        ASSERT_EQ(chmod(m_Dir.Path(Case.m_File).c_str(), Case.m_Mode), 0);
        ASSERT_EQ(Run(std::string("--no-relief -o ") + Case.m_Output + " good.pak"), 0) << m_Output;
        struct stat Info;
        ASSERT_EQ(stat(m_Dir.Path(Case.m_File).c_str(), &Info), 0);
        EXPECT_EQ(Info.st_mode & 07777, Case.m_Mode);
        ExpectKnownChunkAt(Picture(Case.m_File), 0, 0);
    }
    EXPECT_TRUE(fs::is_symlink(m_Dir.Dir() / "link.png"));
}

// A name of this process's standard output is written into as the descriptor stands: into a
// pipe, or into the file the shell opened (never renamed over it); the summary goes beside it.
// A loop of symlinks is refused.
TEST_F(PakmapTest, DescriptorsAreWrittenIntoAndLoopsRefused)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    for (const char* Name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"})
    {
        SCOPED_TRACE(Name);
        std::string Png;
        ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                              Quote(PAKMAP_PATH) + " --no-relief -o " + Name +
                                              " good.pak 2>summary.txt",
                                          Png),
                  0);
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("piped.png"), Png));
        ExpectKnownChunkAt(Picture("piped.png"), 0, 0);
        std::string Summary;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("summary.txt"), Summary));
        EXPECT_NE(Summary.find(std::string(Name) + ": 16 x 16 pixels"), std::string::npos)
            << Summary;
    }
    // Into the file standard output is, the one the shell opened.
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("out.png"), ""));
    struct stat Before, After;
    ASSERT_EQ(stat(m_Dir.Path("out.png").c_str(), &Before), 0);
    ASSERT_EQ(Run("--no-relief -o /dev/stdout good.pak", " >out.png 2>/dev/null"), 0);
    ASSERT_EQ(stat(m_Dir.Path("out.png").c_str(), &After), 0);
    EXPECT_EQ(After.st_ino, Before.st_ino);
    ExpectKnownChunkAt(Picture("out.png"), 0, 0);

    ASSERT_EQ(symlink("loop-b.png", m_Dir.Path("loop-a.png").c_str()), 0);
    ASSERT_EQ(symlink("loop-a.png", m_Dir.Path("loop-b.png").c_str()), 0);
    EXPECT_EQ(RunForErrors("--no-relief -o loop-a.png good.pak"), 1);
    EXPECT_NE(m_Output.find("cannot write loop-a.png: Too many levels of symbolic links"),
              std::string::npos)
        << m_Output;
    EXPECT_TRUE(fs::is_symlink(m_Dir.Dir() / "loop-a.png"));
    EXPECT_TRUE(fs::is_symlink(m_Dir.Dir() / "loop-b.png"));
    EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
}

TEST_F(PakmapTest, LeftOversOfDeadRunsOnThisHostAreRemoved)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    const std::string Host = TestSupport::ThisHost();
    const std::string Dead = std::to_string(TestSupport::EndedProcess());
    const std::string Removed = ".pakmap-" + Host + "-" + Dead + "-Ab12Cd";
    const std::vector<std::string> Kept = {
        ".pakmap-" + Host + "-" + std::to_string(getpid()) + "-Ab12Cd",
        ".pakmap-elsewhere-" + Dead + "-Ab12Cd", ".region2pak-" + Host + "-" + Dead + "-Ab12Cd"};
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path(Removed), ""));
    for (const std::string& Name : Kept)
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path(Name), ""));
    }
    ASSERT_EQ(Run("-o map.png good.pak"), 0) << m_Output;
    EXPECT_FALSE(Exists(Removed));
    for (const std::string& Name : Kept)
    {
        EXPECT_TRUE(Exists(Name)) << Name;
    }
}

TEST_F(PakmapTest, EndingSignalsLeaveNoPartialPicture)
{
    // Two chunks a region apart at scale 16: a picture of 8192 x 8192 pixels, a second or more
    // of work, time enough to catch it under way.
    WritePack("far.pak", {KnownChunk(0, 0), KnownChunk(31, 31)});
    m_Dir.Write("map.png", "old picture");
    for (int Signal : {SIGTERM, SIGHUP, SIGPIPE})
    {
        SCOPED_TRACE(Signal);
        std::string Status;
        ASSERT_NO_FATAL_FAILURE(StopWith(Signal, "-j 1 -z 9 --scale 16 -o map.png far.pak",
                                         "ls -A | grep -q '^[.]pakmap-'", Status));
        EXPECT_EQ(Status, std::to_string(128 + Signal) + "\n");
        EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
        std::string Old;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map.png"), Old));
        EXPECT_EQ(Old, "old picture");
    }
}

TEST_F(PakmapTest, UnknownIdsAreCountedOncePerIdWhateverTheThreads)
{
    // 12 columns of id 253 and 3 of id 254 in each of two chunks; at scale 2 each column is
    // still counted once.
    std::vector<sChunk> Chunks;
    for (int32_t X : {0, 1})
    {
        sChunk Chunk = FlatChunk(X, 0);
        for (int Column = 0; Column < 15; ++Column)
        {
            SetColumn(Chunk, Column, 3, STONE, 63, (Column < 12) ? UNKNOWN : 254, 64);
        }
        Chunks.push_back(Chunk);
    }
    WritePack("world/unknown.pak", Chunks);
    const std::string Expected = "pakmap: block id 253: 24 columns drawn magenta\n"
                                 "pakmap: block id 254: 6 columns drawn magenta\n";
    for (const char* Options : {"-j 1", "-j 4", "-j 3 --scale 2"})
    {
        ASSERT_EQ(RunForErrors(std::string(Options) + " -o map.png world"), 0) << m_Output;
        EXPECT_EQ(m_Output, Expected) << Options;
    }
    EXPECT_EQ(Picture("map.png").At(2 * 20, 2 * 3), Map::UNKNOWN_COLOUR);
    // A world of known ids says nothing.
    WritePack("world/unknown.pak", {FlatChunk(0, 0)});
    ASSERT_EQ(RunForErrors("--no-relief -o map.png world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "");
}

TEST_F(PakmapTest, TheNetherIsDrawnBelowItsCeiling)
{
    fs::create_directories(m_Dir.Dir() / "save" / "DIM-1" / "world");
    WritePack("save/DIM-1/world/X0_Z0.pak", {NetherChunk(0, 0)});
    // Lava at 31 is drawn at (128 + 31) / 192 of its colour, the roof at 127 at 255 / 192.
    const sRgba Lava = {175, 74, 14, 255};
    const sRgba Roof = {111, 111, 111, 255};
    const std::string Notice = "an input lies in DIM-1";
    for (const char* Input : {"save/DIM-1/world", "save/DIM-1/world/X0_Z0.pak", "save/DIM-1"})
    {
        ASSERT_EQ(Run(std::string("-o map.png ") + Input), 0) << Input << ": " << m_Output;
        EXPECT_NE(m_Output.find(Notice), std::string::npos) << Input << ": " << m_Output;
        const sPicture Map = Picture("map.png");
        EXPECT_EQ(Map.At(5, 5), Lava) << Input;
        EXPECT_EQ(Map.At(0, 0), Map::VOID_COLOUR) << Input << ": netherrack to the roof";
    }
    ASSERT_EQ(Run("-o map.png --no-skip-ceiling save/DIM-1/world"), 0) << m_Output;
    EXPECT_EQ(m_Output.find(Notice), std::string::npos) << m_Output;
    EXPECT_EQ(Picture("map.png").At(5, 5), Roof);
    // Asked for, the rule needs no notice; it combines with --max-y.
    fs::create_directories(m_Dir.Dir() / "elsewhere");
    fs::copy_file(m_Dir.Path("save/DIM-1/world/X0_Z0.pak"), m_Dir.Path("elsewhere/X0_Z0.pak"));
    ASSERT_EQ(Run("-o map.png --no-skip-ceiling elsewhere"), 0) << m_Output;
    EXPECT_EQ(Picture("map.png").At(5, 5), Roof);
    ASSERT_EQ(Run("-o map.png --skip-ceiling elsewhere"), 0) << m_Output;
    EXPECT_EQ(m_Output.find(Notice), std::string::npos) << m_Output;
    EXPECT_EQ(Picture("map.png").At(5, 5), Lava);
    ASSERT_EQ(Run("-o map.png --skip-ceiling --max-y 20 elsewhere"), 0) << m_Output;
    EXPECT_EQ(Picture("map.png").At(5, 5), Map::VOID_COLOUR);
    ASSERT_EQ(Run("-o map.png --no-skip-ceiling --max-y 20 elsewhere"), 0) << m_Output;
    // Netherrack at 20: (128 + 20) / 192.
    EXPECT_EQ(Picture("map.png").At(5, 5), (sRgba{84, 38, 38, 255}));
}

// The ceiling is judged on chunks spread over the whole map, so the first chunks in the map's
// order (by z, then x) do not decide alone: a nether whose first 64 chunks are flat is still
// the nether, and a world whose first 64 are nether is not.
TEST_F(PakmapTest, TheNetherIsFoundWhereverItsChunksLie)
{
    const struct
    {
        const char* m_Case;
        int m_Chunks;
        int m_First; // the first of these, in the map's order, are of one kind, the rest other
        bool m_bFirstNether;
        bool m_bCeiling;
    } Cases[] = {
        {"FirstSampledFlatTheRestNether", 200, 64, false, true},
        {"FirstSampledNetherTheRestFlat", 200, 64, true, false},
        {"AllSampledMostlyNether", 5, 2, false, true},
        {"AllSampledMostlyFlat", 5, 2, true, false},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Case);
        std::vector<sChunk> Chunks;
        for (int Index = 0; Index < Case.m_Chunks; ++Index)
        {
            // Rows of ten along x: the map's order is that of Index.
            const bool bNether = (Index < Case.m_First) == Case.m_bFirstNether;
            Chunks.push_back(bNether ? NetherChunk(Index % 10, Index / 10)
                                     : FlatChunk(Index % 10, Index / 10));
        }
        WritePack("world/mixed.pak", Chunks);
        Map::cWorldMap World;
        World.AddInput(m_Dir.Path("world"));
        World.Collect(2);
        ASSERT_EQ(World.Chunks().size(), static_cast<size_t>(Case.m_Chunks));
        EXPECT_EQ(World.HasCeiling(), Case.m_bCeiling);
    }
}

TEST_F(PakmapTest, AnAreaDrawsOnlyItsBlocks)
{
    WriteWorld(THREE_REGIONS);
    // Blocks x -8 to 20 and z -3 to 5: columns 8-15 of chunk x -1 and 0-4 of chunk x 1, rows
    // 13-15 of chunk z -1 and 0-5 of chunk z 0.
    for (const char* Area : {"-8,-3,20,5", "20,5,-8,-3", "-8,5,20,-3"})
    {
        ASSERT_EQ(Run(std::string("--no-relief --area ") + Area + " -o map.png world"), 0)
            << m_Output;
        EXPECT_NE(m_Output.find("map.png: 29 x 9 pixels, 3 chunks from 3 files"), std::string::npos)
            << m_Output;
        // Of the three unknown columns, only that of chunk (1, 0) lies in the area.
        EXPECT_NE(m_Output.find("block id 253: 1 column drawn magenta\n"), std::string::npos)
            << m_Output;
        const sPicture Map = Picture("map.png");
        ASSERT_EQ(Map.m_Width, 29u) << Area;
        ASSERT_EQ(Map.m_Height, 9u) << Area;
        const sRgba Grass = {97, 163, 54, 255};
        EXPECT_EQ(Map.At(0, 0), Grass) << Area;            // chunk (-1, -1), block 8, 13
        EXPECT_EQ(Map.At(7, 2), Grass) << Area;            // its block 15, 15
        EXPECT_EQ(Map.At(8, 0), Map::TRANSPARENT) << Area; // chunk (0, -1) is absent
        EXPECT_EQ(Map.At(3, 3), Map::TRANSPARENT) << Area; // so is chunk (-1, 0)
        // Chunk (1, -1) from pixel column 24: its known columns 0-4 in its row z 0 are cut
        // off (they lie at z -16); its row 15 is at pixel row 2.
        EXPECT_EQ(Map.At(24, 2), Grass) << Area;
        // Chunk (1, 0) from pixel row 3: its first row holds the known columns.
        for (const sColumnCase& Case : KNOWN_COLUMNS)
        {
            if (Case.m_X <= 4)
            {
                EXPECT_EQ(Map.At(24 + Case.m_X, 3), Case.m_Colour) << Area << ": " << Case.m_Name;
            }
        }
    }
    // At scale 2 with the grid: the region border x 0 is pixel column 16.
    ASSERT_EQ(Run("--no-relief --area -8,-3,20,5 --scale 2 --grid -o map.png world"), 0)
        << m_Output;
    const sPicture Scaled = Picture("map.png");
    ASSERT_EQ(Scaled.m_Width, 58u);
    ASSERT_EQ(Scaled.m_Height, 18u);
    EXPECT_EQ(Scaled.At(16, 1), Map::GridColour(Map::TRANSPARENT));
    EXPECT_EQ(Scaled.At(48, 6 + 1), (sRgba{125, 125, 125, 255})); // stone at sea level, x 0
    // An area without chunks writes nothing.
    EXPECT_EQ(Run("--no-relief --area 100,100,200,200 -o map2.png world"), 1);
    EXPECT_NE(m_Output.find("no chunks in the area 100,100,200,200; map2.png not written"),
              std::string::npos)
        << m_Output;
    EXPECT_FALSE(Exists("map2.png"));
}

TEST_F(PakmapTest, AScatteredWorldIsRefusedWithItsClusters)
{
    // Three chunks about the origin and two more than three million blocks away.
    WritePack("world/near.pak", {KnownChunk(0, 0), KnownChunk(1, 0), KnownChunk(0, 1)});
    WritePack("world/far.pak", {KnownChunk(200000, 200001), KnownChunk(200001, 200001)});
    ASSERT_EQ(Run("--no-relief -o map.png world"), 1);
    EXPECT_NE(m_Output.find("pakmap: the picture would be 3200032 x 3200032 pixels; a side may "
                            "have at most 1000000; map.png not written\n"
                            "pakmap: the chunks lie in 2 clusters:\n"
                            "pakmap:   x 0 to 31, z 0 to 31: 3 chunks\n"
                            "pakmap:   x 3200000 to 3200031, z 3200016 to 3200031: 2 chunks\n"
                            "pakmap: draw the largest with --area 0,0,31,31, or all of it with "
                            "--tiles\n"),
              std::string::npos)
        << m_Output;
    EXPECT_FALSE(Exists("map.png"));
    ASSERT_EQ(Run("--no-relief --area 0,0,31,31 -o map.png world"), 0) << m_Output;
    const sPicture Map = Picture("map.png");
    ASSERT_EQ(Map.m_Width, 32u);
    ASSERT_EQ(Map.m_Height, 32u);
    ExpectKnownChunkAt(Map, 0, 0);
    ExpectKnownChunkAt(Map, 16, 0);
    ExpectKnownChunkAt(Map, 0, 16);
    EXPECT_EQ(Map.At(20, 20), Map::TRANSPARENT);
    ASSERT_EQ(Run("--no-relief --area 3200000,3200016,3200031,3200031 -o far.png world"), 0)
        << m_Output;
    ExpectKnownChunkAt(Picture("far.png"), 16, 0);
}

TEST_F(PakmapTest, ClustersJoinTouchingRegionsLargestFirst)
{
    // Chunk lists by cluster, regions apart: a cluster over two regions that touch only at a
    // corner, and twelve single chunks two regions from each other.
    std::vector<sChunk> Chunks = {KnownChunk(31, 31), KnownChunk(32, 32), KnownChunk(33, 32)};
    for (int Index = 0; Index < 12; ++Index)
    {
        for (int Chunk = 0; Chunk <= Index / 6; ++Chunk)
        {
            Chunks.push_back(KnownChunk(-64 * (Index + 1) + Chunk, 64 * Index));
        }
    }
    WritePack("world/many.pak", Chunks);
    Map::cWorldMap World;
    World.AddInput(m_Dir.Path("world"));
    World.Collect(2);
    const std::vector<Map::sCluster> Clusters = World.Clusters();
    ASSERT_EQ(Clusters.size(), 13u);
    EXPECT_EQ(Clusters[0].m_Chunks, 3u);
    EXPECT_EQ(Clusters[0].m_Blocks.m_MinX, 31 * 16);
    EXPECT_EQ(Clusters[0].m_Blocks.m_MinZ, 31 * 16);
    EXPECT_EQ(Clusters[0].m_Blocks.m_MaxX, 34 * 16 - 1);
    EXPECT_EQ(Clusters[0].m_Blocks.m_MaxZ, 33 * 16 - 1);
    // Then the two-chunk clusters (indices 6 to 11) by z, then the single chunks by z.
    for (size_t Index = 1; Index < Clusters.size(); ++Index)
    {
        const int Expected = (Index <= 6) ? int(Index) + 5 : int(Index) - 7;
        EXPECT_EQ(Clusters[Index].m_Chunks, (Index <= 6) ? 2u : 1u) << Index;
        EXPECT_EQ(Clusters[Index].m_Blocks.m_MinZ, 64 * 16 * Expected) << Index;
        EXPECT_EQ(Clusters[Index].m_Blocks.m_MinX, -64 * 16 * (Expected + 1)) << Index;
    }
    // The report lists ten of them.
    ASSERT_EQ(Run("--scale 16 -o map.png world"), 1);
    EXPECT_NE(m_Output.find("the chunks lie in 13 clusters; the 10 largest:\n"), std::string::npos)
        << m_Output;
    EXPECT_EQ(std::count(m_Output.begin(), m_Output.end(), '\n'), 13) << m_Output;
}

} // namespace

namespace
{

// The path of the chromium on PATH; "" when there is none.
std::string BrowserOnPath()
{
    std::string Browser;
    if (TestSupport::RunCommand("command -v chromium || command -v chromium-browser", Browser) != 0)
    {
        return "";
    }
    return Browser.substr(0, Browser.find('\n'));
}

// A deepest day tile's column data as read back: side x side columns of the drawn block.
struct sColumnPlanes
{
    int m_Side = 0;
    std::vector<uint8_t> m_Bytes; // heights, ids, Data values, each side rows of side

    uint8_t Plane(int a_Plane, int a_X, int a_Z) const
    {
        return m_Bytes[size_t(a_Plane * m_Side + a_Z) * size_t(m_Side) + size_t(a_X)];
    }
    uint8_t Height(int a_X, int a_Z) const { return Plane(0, a_X, a_Z); }
    uint8_t Id(int a_X, int a_Z) const { return Plane(1, a_X, a_Z); }
    uint8_t Data(int a_X, int a_Z) const { return Plane(2, a_X, a_Z); }
};

// Base64 as the page's atob takes it, in its one canonical form only: full groups, padding
// only at the end, the unused bits of the last group zero.
bool StrictBase64(const std::string& a_Text, std::string& a_Bytes)
{
    static const std::string ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (a_Text.size() % 4 != 0)
    {
        return false;
    }
    a_Bytes.clear();
    for (size_t At = 0; At < a_Text.size(); At += 4)
    {
        const bool bLast = (At + 4 == a_Text.size());
        uint32_t Group = 0;
        int Padding = 0;
        for (size_t Digit = 0; Digit < 4; ++Digit)
        {
            const char Letter = a_Text[At + Digit];
            const size_t Value = ALPHABET.find(Letter);
            if ((Letter == '=') && bLast && (Digit >= 2) &&
                ((Digit == 3) || (a_Text[At + 3] == '=')))
            {
                ++Padding;
            }
            else if ((Value == std::string::npos) || (Padding > 0))
            {
                return false;
            }
            Group = (Group << 6) | uint32_t((Letter == '=') ? 0 : Value);
        }
        const char Bytes[3] = {char(Group >> 16), char(Group >> 8), char(Group)};
        if ((Padding == 1 && (Group & 0xff) != 0) || (Padding == 2 && (Group & 0xffff) != 0))
        {
            return false;
        }
        a_Bytes.append(Bytes, size_t(3 - Padding));
    }
    return true;
}

// Reads the column data of deepest tile (x, z) with a_Side blocks along its side strictly:
// the exact text mapColumns(x,z,side,"BASE64");\n, canonical base64, and a zlib stream whose
// checksum holds, that ends where the text does and holds exactly 3 side^2 bytes. "" when it
// is all that, otherwise what is wrong.
std::string ReadColumnScript(const std::string& a_Path, int64_t a_X, int64_t a_Z, int a_Side,
                             sColumnPlanes& a_Planes)
{
    std::string Text;
    if (!WorldKit::ReadWholeFile(a_Path, Text))
    {
        return "cannot read " + a_Path;
    }
    const std::string Start = "mapColumns(" + std::to_string(a_X) + "," + std::to_string(a_Z) +
                              "," + std::to_string(a_Side) + ",\"";
    const std::string End = "\");\n";
    if ((Text.size() < Start.size() + End.size()) || (Text.compare(0, Start.size(), Start) != 0) ||
        (Text.compare(Text.size() - End.size(), End.size(), End) != 0))
    {
        return "not framed as " + Start + "...";
    }
    std::string Stream;
    if (!StrictBase64(Text.substr(Start.size(), Text.size() - Start.size() - End.size()), Stream))
    {
        return "not canonical base64";
    }
    a_Planes.m_Side = a_Side;
    a_Planes.m_Bytes.assign(3 * size_t(a_Side) * size_t(a_Side) + 1, 0);
    z_stream Inflater{};
    if (inflateInit(&Inflater) != Z_OK)
    {
        return "no inflater";
    }
    Inflater.next_in = reinterpret_cast<Bytef*>(&Stream[0]);
    Inflater.avail_in = static_cast<uInt>(Stream.size());
    Inflater.next_out = a_Planes.m_Bytes.data();
    Inflater.avail_out = static_cast<uInt>(a_Planes.m_Bytes.size());
    const int Result = inflate(&Inflater, Z_FINISH);
    const uLong Out = Inflater.total_out;
    const uInt Left = Inflater.avail_in;
    inflateEnd(&Inflater);
    if ((Result != Z_STREAM_END) || (Left != 0))
    {
        return "not one whole zlib stream (" + std::to_string(Result) + ", " +
               std::to_string(Left) + " bytes after it)";
    }
    if (Out != a_Planes.m_Bytes.size() - 1)
    {
        return "holds " + std::to_string(Out) + " bytes";
    }
    a_Planes.m_Bytes.pop_back();
    return "";
}

} // namespace

// The tiled map. Tile (x, z) of the deepest zoom at scale 1 holds blocks 256 x to 256 x + 255
// (16 chunks) along each axis; each coarser zoom halves it.
class PakmapTilesTest : public PakmapTest
{
  protected:
    // Two packs: a known chunk at (0, 0) and one at (40, 0), blocks 640 to 655, in deepest
    // tile (2, 0): the zooms are 2 (tiles (0, 0), (2, 0)), 1 ((0, 0), (1, 0)) and 0 ((0, 0)).
    void WriteTwoPacks()
    {
        WritePack("world/a.pak", {KnownChunk(0, 0)});
        WritePack("world/b.pak", {KnownChunk(40, 0)});
    }

    // Runs pakmap; m_Output gets only its standard output.
    int RunForSummary(const std::string& a_Arguments) { return Run(a_Arguments, " 2>/dev/null"); }

    sPicture Tile(const std::string& a_Name) { return Picture("map/" + a_Name + ".png"); }

    // Writes world/b.pak with chunk (0, 1), the last bytes of its block damaged: a hole.
    void WriteHoledPack()
    {
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(WritePack("world/b.pak", {FlatChunk(0, 1)}), Bytes));
        for (size_t Back = 1; Back <= 8; ++Back)
        {
            Bytes[Bytes.size() - Back] = static_cast<char>(~Bytes[Bytes.size() - Back]);
        }
        m_Dir.Write("world/b.pak", Bytes);
    }

    // Opens a_Page (a path below the scratch folder, with its fragment) from file:// in
    // headless a_Browser at 400 x 300, a_What saying what to make of it (--dump-dom,
    // --screenshot=FILE); its exit status, its standard output in a_Out.
    int OpenInBrowser(const std::string& a_Browser, const std::string& a_Page,
                      const std::string& a_What, std::string& a_Out)
    {
        const std::string Profile = m_Dir.Path("profile");
        fs::create_directories(Profile);
        // The sandbox cannot start as root; anyone else keeps it.
        const std::string Sandbox = (geteuid() == 0) ? " --no-sandbox" : "";
        return TestSupport::RunCommand(
            "cd " + Quote(m_Dir.Dir().string()) + " && timeout 120 " + Quote(a_Browser) +
                " --headless --disable-gpu --disable-quic --no-first-run"
                " --disable-background-networking --disable-component-update --disable-sync"
                " --hide-scrollbars --virtual-time-budget=10000 --window-size=400,300"
                " --user-data-dir=" +
                Quote(Profile) + Sandbox + " " + a_What + " " +
                Quote("file://" + m_Dir.Path(a_Page)) + " 2>/dev/null",
            a_Out);
    }

    // The page a_Page as headless Chromium leaves it, having logged no error.
    std::string CheckedDom(const std::string& a_Browser, const std::string& a_Page)
    {
        std::string Dom;
        EXPECT_EQ(OpenInBrowser(a_Browser, a_Page, "--dump-dom", Dom), 0);
        EXPECT_NE(Dom.find("<div id=\"errors\" hidden=\"\"></div>"), std::string::npos) << Dom;
        return Dom;
    }

    // The page of map/ as headless Chromium leaves it, opened from file:// with a_Fragment;
    // "" when there is no chromium on PATH.
    std::string PageDom(const std::string& a_Fragment)
    {
        const std::string Browser = BrowserOnPath();
        if (Browser.empty())
        {
            return "";
        }
        std::string Dom;
        EXPECT_EQ(OpenInBrowser(Browser, "map/index.html" + a_Fragment, "--dump-dom", Dom), 0);
        return Dom;
    }

    // The column data beside deepest tile a_Name ("<zoom>/<x>/<z>"), read strictly.
    sColumnPlanes Columns(const std::string& a_Name, int a_Side)
    {
        std::smatch Parts;
        EXPECT_TRUE(std::regex_match(a_Name, Parts, std::regex("[0-9]+/(-?[0-9]+)/(-?[0-9]+)")));
        sColumnPlanes Planes;
        EXPECT_EQ(ReadColumnScript(m_Dir.Path("map/" + a_Name + ".js"), std::stoll(Parts[1]),
                                   std::stoll(Parts[2]), a_Side, Planes),
                  "")
            << a_Name;
        return Planes;
    }

    std::vector<std::string> TileNames() const
    {
        std::vector<std::string> Names;
        for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(m_Dir.Path("map")))
        {
            const std::string Name = fs::relative(Entry.path(), m_Dir.Path("map")).string();
            if (Entry.is_regular_file() && (Name.find("leaflet") != 0) &&
                (Entry.path().extension() == ".png"))
            {
                Names.push_back(Name);
            }
        }
        std::sort(Names.begin(), Names.end());
        return Names;
    }
};

// The documented rule for a coarser pixel: alpha-weighted average of the colours, the
// largest alpha; transparent when all four are.
sRgba Halved(const std::vector<sRgba>& a_Four)
{
    unsigned Sum[3] = {0, 0, 0}, Alpha = 0, Max = 0;
    for (const sRgba& Pixel : a_Four)
    {
        Sum[0] += Pixel.m_R * Pixel.m_A;
        Sum[1] += Pixel.m_G * Pixel.m_A;
        Sum[2] += Pixel.m_B * Pixel.m_A;
        Alpha += Pixel.m_A;
        Max = std::max<unsigned>(Max, Pixel.m_A);
    }
    if (Alpha == 0)
    {
        return Map::TRANSPARENT;
    }
    auto Mean = [Alpha](unsigned a_Sum)
    { return static_cast<uint8_t>((a_Sum + Alpha / 2) / Alpha); };
    return {Mean(Sum[0]), Mean(Sum[1]), Mean(Sum[2]), static_cast<uint8_t>(Max)};
}

const sRgba GRASS_70 = {97, 163, 54, 255};

TEST_F(PakmapTilesTest, EveryZoomHoldsItsChunksWhereTheLayoutPutsThem)
{
    WriteTwoPacks();
    std::string First;
    for (const char* Jobs : {"1", "4"})
    {
        SCOPED_TRACE(Jobs);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary(std::string("--no-relief -j ") + Jobs + " --tiles map world"), 0)
            << m_Output;
        EXPECT_EQ(m_Output, "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 2 chunks from 2 files\n");
        EXPECT_EQ(TileNames(), (std::vector<std::string>{"0/0/0.png", "1/0/0.png", "1/1/0.png",
                                                         "2/0/0.png", "2/2/0.png"}));
        // The deepest zoom: one block per pixel, the chunk at its place in the tile.
        sPicture Deep = Tile("2/0/0");
        ASSERT_EQ(Deep.m_Width, 256u);
        ASSERT_EQ(Deep.m_Height, 256u);
        ExpectKnownChunkAt(Deep, 0, 0);
        EXPECT_EQ(Deep.At(16, 0), Map::TRANSPARENT);
        ExpectKnownChunkAt(Tile("2/2/0"), 128, 0);
        // Zoom 1: tile (0, 0)'s pixel 0 stands for columns (0, 0), (1, 0), (0, 1), (1, 1).
        sPicture Half = Tile("1/0/0");
        EXPECT_EQ(Half.At(0, 0), Halved({KNOWN_COLUMNS[0].m_Colour, KNOWN_COLUMNS[1].m_Colour,
                                         GRASS_70, GRASS_70}));
        EXPECT_EQ(Half.At(7, 7), GRASS_70);
        EXPECT_EQ(Half.At(8, 0), Map::TRANSPARENT);
        EXPECT_EQ(Tile("1/1/0").At(64 + 7, 7), GRASS_70);
        // Zoom 0: four blocks a pixel, block 640 at pixel 160.
        sPicture Top = Tile("0/0/0");
        EXPECT_EQ(Top.At(3, 3), GRASS_70);
        EXPECT_EQ(Top.At(160 + 3, 3), GRASS_70);
        EXPECT_EQ(Top.At(160 + 4, 3), Map::TRANSPARENT);
        EXPECT_EQ(Top.At(4, 0), Map::TRANSPARENT);
        // The same tiles whatever the threads.
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/0/0/0.png"), Bytes));
        if (First.empty())
        {
            First = Bytes;
        }
        EXPECT_EQ(Bytes, First);
    }
    EXPECT_TRUE(Exists("map/index.html"));
    EXPECT_TRUE(Exists("map/leaflet/leaflet.js"));
    EXPECT_TRUE(Exists("map/leaflet/leaflet.css"));
    std::string Json;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/map.json"), Json));
    nlohmann::json Map = nlohmann::json::parse(Json);
    ASSERT_TRUE(Map.is_object()) << Json;
    EXPECT_TRUE(std::regex_match(Map.value("drawn", std::string()),
                                 std::regex("20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:"
                                            "[0-6][0-9]Z")))
        << Json;
    Map.erase("drawn");
    nlohmann::json Expected = nlohmann::json::parse(R"({"bounds": {"min_x": 0, "min_z": 0,
        "max_x": 655, "max_z": 15}, "min_zoom": 0, "max_zoom": 2, "tile_size": 256,
        "pixels_per_block": 1, "tile_path": "{zoom}/{x}/{z}.png", "tiles": 2, "chunks": 2,
        "drawn_with": "scale 1, deepest zoom 2, top at y 127, no relief", "complete": true,
        "layers": {"day": {"drawn_with": "scale 1, deepest zoom 2, top at y 127, no relief, view day",
        "tile_path": "{zoom}/{x}/{z}.png"}},
        "made_by": "pakmap", "tile_files": ["0/0/0.png", "1/0/0.png", "1/1/0.png", "2/0/0.js",
        "2/0/0.png", "2/2/0.js", "2/2/0.png"], "column_data_path": "2/{x}/{z}.js",
        "tiles_with_holes": [], "lock_file": ".pakmap.lock"})");
    // Each input as it was read, and the deepest tiles it was drawn in.
    for (const auto& Input : {std::pair("world/a.pak", 0), std::pair("world/b.pak", 2)})
    {
        struct stat Info;
        ASSERT_EQ(stat(m_Dir.Path(Input.first).c_str(), &Info), 0);
        Expected["inputs"].push_back(
            {{"path", m_Dir.Path(Input.first)},
             {"size", Info.st_size},
             {"modified_seconds", Info.st_mtim.tv_sec},
             {"modified_nanoseconds", Info.st_mtim.tv_nsec},
             {"inode", Info.st_ino},
             {"deepest_tiles", {Input.second, 0, Input.second, 0}}});
    }
    // Each tile as it was written: size, modification time and inode.
    for (const nlohmann::json& Name : Expected["tile_files"])
    {
        struct stat Info;
        ASSERT_EQ(lstat(m_Dir.Path("map/" + Name.get<std::string>()).c_str(), &Info), 0);
        Expected["tile_stamps"][Name.get<std::string>()] = {Info.st_size, Info.st_mtim.tv_sec,
                                                            Info.st_mtim.tv_nsec, Info.st_ino};
    }
    EXPECT_EQ(Map, Expected) << Json;
    std::string List;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/tiles.js"), List));
    EXPECT_EQ(List, "var TILES = [0,0,2,0];\n");
}

TEST_F(PakmapTilesTest, PartlyTransparentGroupsKeepTheColourOfWhatIsThere)
{
    // The area cuts off the last block column of chunk 40 (block 655) and rows below z 14.
    WriteTwoPacks();
    ASSERT_EQ(Run("--tiles map --area 0,0,654,14 world"), 0) << m_Output;
    sPicture Deep = Tile("2/2/0");
    EXPECT_EQ(Deep.At(128 + 14, 14), GRASS_70);
    EXPECT_EQ(Deep.At(128 + 15, 14), Map::TRANSPARENT);
    EXPECT_EQ(Deep.At(128 + 14, 15), Map::TRANSPARENT);
    // Blocks 654-655 by 14-15 of zoom 1: one of the four is there, so it is drawn opaque.
    sPicture Half = Tile("1/1/0");
    EXPECT_EQ(Half.At(64 + 7, 7), GRASS_70);
    EXPECT_EQ(Half.At(64 + 8, 7), Map::TRANSPARENT);
}

TEST_F(PakmapTilesTest, DrawingAgainRedrawsOnlyTilesWhoseInputsChanged)
{
    WriteTwoPacks();
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 0 tiles drawn, 5 kept, 2 chunks from 2 files\n");

    // b.pak dated otherwise: its tile and those above it are drawn again.
    const auto Kept = fs::last_write_time(m_Dir.Path("map/2/0/0.png"));
    fs::last_write_time(m_Dir.Path("world/b.pak"),
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 3 tiles drawn, 2 kept, 2 chunks from 2 files\n");
    EXPECT_EQ(fs::last_write_time(m_Dir.Path("map/2/0/0.png")), Kept);
    EXPECT_GT(fs::last_write_time(m_Dir.Path("map/2/2/0.png")), Kept);

    // A missing tile is drawn again, with those above it; b.pak, dated in the future but
    // as recorded, keeps its tiles.
    fs::remove(m_Dir.Path("map/2/0/0.png"));
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 3 tiles drawn, 2 kept, 2 chunks from 2 files\n");
    ExpectKnownChunkAt(Tile("2/0/0"), 0, 0);

    // Other settings draw every tile again.
    ASSERT_EQ(RunForSummary("--no-relief --tiles map --max-y 60 world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 2 chunks from 2 files\n");

    // Without b.pak the map has one zoom; tiles of the old layout go.
    fs::remove(m_Dir.Path("world/b.pak"));
    ASSERT_EQ(RunForSummary("--no-relief --tiles map --max-y 60 world"), 0) << m_Output;
    EXPECT_EQ(m_Output,
              "map: zooms 0 to 0, 1 tiles drawn, 0 kept, 4 removed, 1 chunks from 1 files\n");
    EXPECT_EQ(TileNames(), (std::vector<std::string>{"0/0/0.png"}));
    EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
}

// The page's files are rewritten only when their bytes change: a re-run with nothing new
// leaves each one the very file it was, and one changed since gets its bytes back.
TEST_F(PakmapTilesTest, ARunWithNothingNewLeavesThePageFilesAsTheyAre)
{
    const char* const PAGE[] = {"index.html", "tiles.js",           "markers.json",
                                "markers.js", "leaflet/leaflet.js", "leaflet/leaflet.css"};
    auto Inodes = [&]()
    {
        std::map<std::string, ino_t> Found;
        for (const char* Name : PAGE)
        {
            struct stat Info;
            EXPECT_EQ(lstat(m_Dir.Path("map/" + std::string(Name)).c_str(), &Info), 0) << Name;
            Found[Name] = Info.st_ino;
        }
        return Found;
    };
    WriteTwoPacks();
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    std::string Page;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/index.html"), Page));
    const auto First = Inodes();
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(Inodes(), First);

    for (const std::string& Spoilt :
         {Page + " ", Page.substr(0, Page.size() - 1), std::string(Page.size(), 'x')})
    {
        m_Dir.Write("map/index.html", Spoilt);
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/index.html"), Bytes));
        EXPECT_EQ(Bytes, Page);
    }
    EXPECT_EQ(CountStartingWith(".pakmap-"), 0);
}

TEST_F(PakmapTilesTest, AnInputGoneOrNewWithAnOldDateIsDrawnAgain)
{
    // c.pak shares deepest tile (0, 0) with a.pak: its chunk (1, 0) is blocks 16 to 31.
    WriteTwoPacks();
    WritePack("world/c.pak", {KnownChunk(1, 0)});
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    ExpectKnownChunkAt(Tile("2/0/0"), 16, 0);

    // Gone: the tiles it was drawn in are drawn again, without it.
    fs::remove(m_Dir.Path("world/c.pak"));
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 3 tiles drawn, 2 kept, 2 chunks from 2 files\n");
    EXPECT_EQ(Tile("2/0/0").At(16, 0), Map::TRANSPARENT);

    // Back, dated before the tiles (as a copy that keeps its date would be): its tile and
    // those above it are drawn.
    WritePack("world/c.pak", {KnownChunk(1, 0)});
    fs::last_write_time(m_Dir.Path("world/c.pak"),
                        fs::file_time_type::clock::now() - std::chrono::hours(24));
    ASSERT_EQ(RunForSummary("--no-relief --tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 3 tiles drawn, 2 kept, 3 chunks from 3 files\n");
    ExpectKnownChunkAt(Tile("2/0/0"), 16, 0);

    // The same inputs named another way keep every tile.
    ASSERT_EQ(
        RunForSummary("--no-relief --tiles map world/../world/a.pak world/b.pak ./world/c.pak"), 0)
        << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 0 tiles drawn, 5 kept, 3 chunks from 3 files\n");
}

TEST_F(PakmapTilesTest, AWorldOfClustersFarApartCostsOnlyItsTiles)
{
    // Two chunks 16 million blocks apart along both axes, and one on the far negative side.
    WritePack("far.pak", {KnownChunk(0, 0), KnownChunk(1000000, 1000000), KnownChunk(-1000000, 3)});
    ASSERT_EQ(RunForSummary("--no-relief --tiles map far.pak"), 0) << m_Output;
    // Deepest tiles x -62500 to 62500 halve 16 times to -1 and 0, which halve no further.
    // Each chunk has a tile at each of the 17 zooms, but chunks (0, 0) and (1000000, 1000000)
    // share zoom 0's tile (0, 0): 50 tiles, none between them.
    EXPECT_EQ(m_Output, "map: zooms 0 to 16, 50 tiles drawn, 0 kept, 3 chunks from 1 files\n");
    EXPECT_EQ(TileNames().size(), 50u);
    ExpectKnownChunkAt(Tile("16/0/0"), 0, 0);
    ExpectKnownChunkAt(Tile("16/62500/62500"), 0, 0);
    ExpectKnownChunkAt(Tile("16/-62500/0"), 0, 48);
    EXPECT_TRUE(Exists("map/0/-1/0.png"));
    EXPECT_TRUE(Exists("map/0/0/0.png"));
}

// Chunks in deepest tiles on every side of block (0, 0), each its own pack, so that touching
// one redraws only its tiles.
TEST_F(PakmapTilesTest, EveryCoarserPixelIsMadeOfTheFourBelowItWhateverTheThreads)
{
    const std::vector<std::pair<int32_t, int32_t>> Places = {
        {0, 0}, {17, 3}, {-1, -1}, {-20, 5}, {40, 40}, {33, -17}, {5, 70}, {-50, -60}};
    for (size_t Index = 0; Index < Places.size(); ++Index)
    {
        WritePack("world/p" + std::to_string(Index) + ".pak",
                  {KnownChunk(Places[Index].first, Places[Index].second)});
    }
    // Each coarser tile against the documented halving of the tiles below, read back.
    auto ExpectEachZoomHalvesTheOneBelow = [&]
    {
        size_t Coarser = 0;
        for (const std::string& Name : TileNames())
        {
            int Zoom = 0;
            long long X = 0, Z = 0;
            ASSERT_EQ(sscanf(Name.c_str(), "%d/%lld/%lld.png", &Zoom, &X, &Z), 3) << Name;
            sPicture Below[4];
            bool bAnyBelow = false;
            for (int Step = 0; Step < 4; ++Step)
            {
                const std::string Child = std::to_string(Zoom + 1) + "/" +
                                          std::to_string(2 * X + Step % 2) + "/" +
                                          std::to_string(2 * Z + Step / 2);
                if (Exists("map/" + Child + ".png"))
                {
                    Below[Step] = Tile(Child);
                    bAnyBelow = true;
                }
            }
            if (!bAnyBelow)
            {
                continue; // the deepest zoom
            }
            ++Coarser;
            const sPicture Tiled = Tile(Name.substr(0, Name.size() - 4));
            size_t Wrong = 0;
            for (unsigned Row = 0; Row < 256; ++Row)
            {
                for (unsigned Column = 0; Column < 256; ++Column)
                {
                    const sPicture& Child = Below[(Row / 128) * 2 + Column / 128];
                    std::vector<sRgba> Four(4, Map::TRANSPARENT);
                    if (Child.m_Width == 256)
                    {
                        const unsigned CX = 2 * (Column % 128), CZ = 2 * (Row % 128);
                        Four = {Child.At(CX, CZ), Child.At(CX + 1, CZ), Child.At(CX, CZ + 1),
                                Child.At(CX + 1, CZ + 1)};
                    }
                    Wrong += (Tiled.At(Column, Row) == Halved(Four)) ? 0 : 1;
                }
            }
            EXPECT_EQ(Wrong, 0u) << Name;
        }
        EXPECT_GT(Coarser, Places.size());
    };
    auto AllTiles = [&]
    {
        std::map<std::string, std::string> Bytes;
        for (const std::string& Name : TileNames())
        {
            EXPECT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/" + Name), Bytes[Name]));
        }
        return Bytes;
    };
    ASSERT_EQ(RunForSummary("-j 1 --tiles map world"), 0) << m_Output;
    const std::map<std::string, std::string> First = AllTiles();
    ExpectEachZoomHalvesTheOneBelow();
    fs::remove_all(m_Dir.Path("map"));
    ASSERT_EQ(RunForSummary("-j 8 --tiles map world"), 0) << m_Output;
    EXPECT_EQ(AllTiles(), First);

    // Redrawn tiles next to kept ones: the coarser tiles above both come out the same.
    fs::last_write_time(m_Dir.Path("world/p1.pak"),
                        fs::file_time_type::clock::now() + std::chrono::hours(1));
    const std::string& Last = First.rbegin()->first;
    fs::remove(m_Dir.Path("map/" + Last.substr(0, Last.find('/')) + "/0/0.png"));
    ASSERT_EQ(RunForSummary("-j 8 --tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output.find(" 0 kept"), std::string::npos) << m_Output;
    EXPECT_EQ(AllTiles(), First);
    ExpectEachZoomHalvesTheOneBelow();
}

TEST_F(PakmapTilesTest, BadTileArgumentsAndAMissingLeafletAreRefused)
{
    WriteTwoPacks();
    for (const char* Arguments : {"--tiles map -o x.png world", "--tiles map --grid world",
                                  "--tiles map --scale 3 world", "--tiles '' world"})
    {
        EXPECT_EQ(RunForErrors(Arguments), 2) << Arguments << ": " << m_Output;
        EXPECT_FALSE(Exists("map")) << Arguments;
    }
    EXPECT_EQ(RunForErrors("--tiles map --leaflet nowhere world"), 1);
    EXPECT_NE(m_Output.find("Leaflet is not found: cannot read nowhere/leaflet.js"),
              std::string::npos)
        << m_Output;
    ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) +
                                          " && PAKMAP_LEAFLET=nowhere2 " + Quote(PAKMAP_PATH) +
                                          " --tiles map world 2>&1",
                                      m_Output),
              1);
    EXPECT_NE(m_Output.find("cannot read nowhere2/leaflet.js"), std::string::npos) << m_Output;
    EXPECT_FALSE(Exists("map"));
}

// The map as a browser shows it: headless Chromium opens the page from file://, centred on
// block (15, 15) at four pixels per block, where red wool chunk (0, 0) meets grass chunks.
TEST_F(PakmapTilesTest, TheMapOpensInAHeadlessBrowser)
{
    const std::string Browser = BrowserOnPath();
    if (Browser.empty())
    {
        GTEST_SKIP() << "chromium is not on PATH: install Debian's chromium to open the map in a "
                        "browser";
    }
    sChunk Wool = FlatChunk(0, 0);
    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            SetColumn(Wool, X, Z, STONE, 63, WOOL, 64, 14);
        }
    }
    WritePack("world/a.pak", {Wool, FlatChunk(1, 0), FlatChunk(0, 1), FlatChunk(1, 1)});
    ASSERT_EQ(Run("--tiles map world"), 0) << m_Output;
    // What the browser forgives, the strict reader does not.
    for (const std::string& Name : TileNames())
    {
        EXPECT_EQ(StrictPng::CheckFile(m_Dir.Path("map/" + Name)), "") << Name;
    }

    const std::string Page = "map/index.html#zoom=2&x=15&z=15&pointer=centre";
    auto Open = [&](const std::string& a_What, std::string& a_Out)
    { return OpenInBrowser(Browser, Page, a_What, a_Out); };
    std::string Dom;
    ASSERT_EQ(Open("--dump-dom", Dom), 0) << Dom;
    // The tiles load: the page counts each tile that loads and each that fails.
    EXPECT_NE(Dom.find("<div id=\"status\" data-state=\"loaded\">tiles loaded 1, failed 0</div>"),
              std::string::npos)
        << Dom;
    // The pointer at the centre reads the block there, and its top block.
    EXPECT_NE(Dom.find("<div id=\"readout\">x 15, z 15; chunk 0, 0; r.0.0.mcr, X0_Z0.pak; "
                       "height 64, red wool</div>"),
              std::string::npos)
        << Dom;
    EXPECT_NE(Dom.find("<div id=\"errors\" hidden=\"\"></div>"), std::string::npos) << Dom;

    std::string Ignored;
    ASSERT_EQ(Open("--screenshot=" + Quote(m_Dir.Path("shot.png")), Ignored), 0) << Ignored;
    sPicture Shot = Picture("shot.png");
    ASSERT_EQ(Shot.m_Width, 400u);
    ASSERT_EQ(Shot.m_Height, 300u);
    const sRgba RED_WOOL = KNOWN_COLUMNS[3].m_Colour;
    // Block (13, 13) up left of the centre is wool; (17, 15) right and (15, 17) below are grass.
    EXPECT_EQ(Shot.At(200 - 8, 150 - 8), RED_WOOL);
    EXPECT_EQ(Shot.At(200 - 1, 150 - 1), RED_WOOL);
    EXPECT_EQ(Shot.At(200 + 8, 150), GRASS_70);
    EXPECT_EQ(Shot.At(200, 150 + 8), GRASS_70);
}

constexpr uint8_t GOLD_BLOCK = 41;

// Grass at 70 but for three columns: a tower of gold blocks at (5, 9) from 71 up to a_Tower, a
// column of air at (6, 9) and wool at (7, 9) from 64 up to 80, red only at its top.
sChunk TowerChunk(int32_t a_X, int32_t a_Z, int a_Tower = 100)
{
    sChunk Chunk = FlatChunk(a_X, a_Z);
    SetColumn(Chunk, 5, 9, STONE, 70, GOLD_BLOCK, a_Tower);
    SetColumn(Chunk, 6, 9, Map::AIR, -1, Map::AIR, -1);
    SetColumn(Chunk, 7, 9, STONE, 63, WOOL, 80, 14);
    return Chunk;
}

// In the browser, the pointer over a column reads its top block from its tile's column data;
// over places with nothing drawn it says so, and the page logs no error.
TEST_F(PakmapTilesTest, ThePointerReadsTheTopBlockFromItsTilesColumnData)
{
    if (BrowserOnPath().empty())
    {
        GTEST_SKIP() << "chromium is not on PATH: install Debian's chromium to open the map in a "
                        "browser";
    }
    WritePack("world/a.pak", {TowerChunk(0, 0), FlatChunk(-1, 0), FlatChunk(20, 0)});
    WriteHoledPack();
    // Two pixels per block: deepest tiles of 128 blocks, (-1, 0), (0, 0) and (2, 0).
    ASSERT_EQ(Run("--tiles map --scale 2 world"), 1) << m_Output;
    const std::pair<const char*, const char*> CASES[] = {
        {"x=5&z=9", "x 5, z 9; chunk 0, 0; r.0.0.mcr, X0_Z0.pak; height 100, gold block"},
        {"x=7&z=9", "x 7, z 9; chunk 0, 0; r.0.0.mcr, X0_Z0.pak; height 80, red wool"},
        {"x=-3&z=2", "x -3, z 2; chunk -1, 0; r.-1.0.mcr, X-1_Z0.pak; height 70, grass"},
        {"x=6&z=9", "x 6, z 9; chunk 0, 0; r.0.0.mcr, X0_Z0.pak; air only"},
        {"x=4&z=20", "x 4, z 20; chunk 0, 1; r.0.0.mcr, X0_Z0.pak; chunk not drawn (unreadable)"},
        {"x=40&z=2", "x 40, z 2; chunk 2, 0; r.0.0.mcr, X0_Z0.pak; nothing drawn"},
        {"x=200&z=2", "x 200, z 2; chunk 12, 0; r.0.0.mcr, X0_Z0.pak; nothing drawn"},
    };
    for (const auto& [Place, Said] : CASES)
    {
        SCOPED_TRACE(Place);
        const std::string Dom = PageDom("#zoom=3&" + std::string(Place) + "&pointer=centre");
        EXPECT_NE(Dom.find("<div id=\"readout\">" + std::string(Said) + "</div>"),
                  std::string::npos)
            << Dom;
        EXPECT_NE(Dom.find("<div id=\"errors\" hidden=\"\"></div>"), std::string::npos) << Dom;
    }
    // Column data that is not there, or not the tile's, is told, and logged as what went wrong.
    std::string Record;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/map.json"), Record));
    const std::string Folder =
        m_Dir.Path("map/" + nlohmann::json::parse(Record)["max_zoom"].dump());
    const std::pair<std::function<void()>, const char*> DAMAGE[] = {
        {[&] { fs::copy_file(Folder + "/-1/0.js", Folder + "/0/0.js"); }, "is not that tile's"},
        {[&] { fs::remove(Folder + "/0/0.js"); }, "cannot be loaded"},
    };
    for (const auto& [Damage, Logged] : DAMAGE)
    {
        SCOPED_TRACE(Logged);
        fs::remove(Folder + "/0/0.js");
        Damage();
        const std::string Dom = PageDom("#zoom=3&x=5&z=9&pointer=centre");
        EXPECT_NE(Dom.find("X0_Z0.pak; top block unknown</div>"), std::string::npos) << Dom;
        EXPECT_NE(Dom.find("the column data of tile 0,0 " + std::string(Logged)), std::string::npos)
            << Dom;
    }
}

TEST_F(PakmapTilesTest, EndingSignalsLeaveNoHalfTile)
{
    // A region of chunks at 16 pixels per block: a tile per chunk, seconds of work at -z 9.
    std::vector<sChunk> Chunks;
    for (int32_t Index = 0; Index < 1024; ++Index)
    {
        Chunks.push_back(KnownChunk(Index % 32, Index / 32));
    }
    WritePack("region.pak", Chunks);
    for (int Signal : {SIGTERM, SIGHUP})
    {
        SCOPED_TRACE(Signal);
        fs::remove_all(m_Dir.Path("map"));
        std::string Status;
        ASSERT_NO_FATAL_FAILURE(StopWith(Signal, "-j 2 -z 9 --scale 16 --tiles map region.pak",
                                         "[ -n \"$(ls map/5/0 2>/dev/null)\" ]", Status));
        EXPECT_EQ(Status, std::to_string(128 + Signal) + "\n");
        int Temporaries = 0;
        for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(m_Dir.Path("map")))
        {
            Temporaries += (Entry.path().filename().string().rfind(".pakmap-", 0) == 0) ? 1 : 0;
        }
        EXPECT_EQ(Temporaries, 0);
        // Every tile there is whole.
        for (const std::string& Name : TileNames())
        {
            sPicture Whole;
            EXPECT_TRUE(ReadPng(m_Dir.Path("map/" + Name), Whole)) << Name;
        }
    }
}

TEST_F(PakmapTilesTest, ATileWithAChunkThatCannotBeDrawnIsDrawnAgainNextTime)
{
    // The pack's entries are whole, but the last bytes of its last block are not.
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(
        WritePack("world/a.pak", {KnownChunk(0, 0), KnownChunk(1, 0)}), Bytes));
    for (size_t Back = 1; Back <= 8; ++Back)
    {
        Bytes[Bytes.size() - Back] = static_cast<char>(~Bytes[Bytes.size() - Back]);
    }
    m_Dir.Write("world/a.pak", Bytes);
    // Each layer's tile with the hole is named in the record and drawn again.
    for (int Round = 0; Round < 4; ++Round)
    {
        SCOPED_TRACE(Round);
        const bool bLayers = (Round >= 2);
        ASSERT_EQ(Run(bLayers ? "--tiles map --layers day,night world" : "--tiles map world"), 1)
            << m_Output;
        EXPECT_NE(m_Output.find("a.pak: chunk "), std::string::npos) << m_Output;
        EXPECT_NE(m_Output.find(bLayers ? "map: zooms 0 to 0, 2 tiles drawn, 0 kept"
                                        : "map: zooms 0 to 0, 1 tiles drawn, 0 kept"),
                  std::string::npos)
            << m_Output;
        // One of the two chunks is drawn, the other is a hole.
        for (const std::string Name : {"0/0/0", "night/0/0/0"})
        {
            if (bLayers || (Name == "0/0/0"))
            {
                sPicture Deep = Tile(Name);
                EXPECT_NE(Deep.At(15, 15) == Map::TRANSPARENT,
                          Deep.At(31, 15) == Map::TRANSPARENT)
                    << Name;
            }
        }
    }
}

// Left-overs of a dead run on this host go from every folder of the map at the start.
TEST_F(PakmapTilesTest, LeftOversOfDeadRunsAreRemovedFromTheMapsFolders)
{
    WriteTwoPacks();
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    const std::string Host = TestSupport::ThisHost();
    const std::string Dead = std::to_string(TestSupport::EndedProcess());
    const std::vector<std::string> Removed = {"map/.pakmap-" + Host + "-" + Dead + "-Ab12Cd",
                                              "map/2/0/.pakmap-" + Host + "-" + Dead + "-Ab12Cd",
                                              "map/leaflet/.pakmap-" + Host + "-" + Dead +
                                                  "-Ab12Cd"};
    const std::string Kept = "map/2/0/.pakmap-elsewhere-" + Dead + "-Ab12Cd";
    for (const std::string& Name : Removed)
    {
        ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path(Name), ""));
    }
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path(Kept), ""));
    // Symlinks named as a dead run's temporaries and as a tile that is not the map's, in a
    // tile's folder: neither is the map's, so both stay, and what they point to.
    m_Dir.Write("outside", "the user's");
    const std::vector<std::string> Links = {"map/2/0/.pakmap-" + Host + "-" + Dead + "-Zz99Yy",
                                            "map/2/0/5.png"};
    for (const std::string& Link : Links)
    {
        fs::create_symlink(m_Dir.Path("outside"), m_Dir.Path(Link));
    }
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    for (const std::string& Name : Removed)
    {
        EXPECT_FALSE(Exists(Name)) << Name;
    }
    EXPECT_TRUE(Exists(Kept));
    for (const std::string& Link : Links)
    {
        EXPECT_TRUE(fs::is_symlink(m_Dir.Path(Link))) << Link;
    }
    std::string Outside;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("outside"), Outside));
    EXPECT_EQ(Outside, "the user's");
}

// The folder of a tiled map: what it owns, what it refuses, and what a run that did not
// finish leaves for the next one.
class PakmapTilesFolderTest : public PakmapTilesTest
{
  protected:
    // Every entry below a folder (symlinks not followed): what it is, its bytes or target, and
    // when it changed, so that any write, replacement or removal shows.
    std::map<std::string, std::string> Snapshot(const std::string& a_Folder) const
    {
        std::map<std::string, std::string> Entries;
        const fs::path Root = m_Dir.Path(a_Folder);
        for (const fs::directory_entry& Entry : fs::recursive_directory_iterator(Root))
        {
            const std::string Name = fs::relative(Entry.path(), Root).string();
            struct stat Info;
            EXPECT_EQ(lstat(Entry.path().c_str(), &Info), 0) << Name;
            std::string What = std::to_string(Info.st_mtim.tv_sec) + "." +
                               std::to_string(Info.st_mtim.tv_nsec) + " ";
            if (Entry.is_symlink())
            {
                What += "-> " + fs::read_symlink(Entry.path()).string();
            }
            else if (Entry.is_regular_file())
            {
                std::string Bytes;
                EXPECT_TRUE(WorldKit::ReadWholeFile(Entry.path().string(), Bytes)) << Name;
                What += Bytes;
            }
            Entries[Name] = What;
        }
        return Entries;
    }

    nlohmann::json Record(const std::string& a_Folder = "map") const
    {
        std::string Bytes;
        EXPECT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path(a_Folder + "/map.json"), Bytes));
        return nlohmann::json::parse(Bytes, nullptr, false);
    }

    // The inputs' paths as the record names them.
    nlohmann::json InputPaths(const std::string& a_Folder = "map") const
    {
        nlohmann::json Paths = nlohmann::json::array();
        const nlohmann::json Json = Record(a_Folder);
        for (const nlohmann::json& Input : Json["inputs"])
        {
            Paths.push_back(Input["path"]);
        }
        return Paths;
    }

    // Every tile of a folder passes the strict check, and the set is what the record names.
    void ExpectWholeTilesAsRecorded(const std::string& a_Folder = "map")
    {
        std::vector<std::string> Names;
        for (const fs::directory_entry& Entry :
             fs::recursive_directory_iterator(m_Dir.Path(a_Folder)))
        {
            const std::string Name = fs::relative(Entry.path(), m_Dir.Path(a_Folder)).string();
            if (Entry.path().extension() == ".png" && (Name.find("leaflet") != 0))
            {
                std::string Bytes;
                ASSERT_TRUE(WorldKit::ReadWholeFile(Entry.path().string(), Bytes));
                EXPECT_EQ(StrictPng::Check(Bytes), "") << Name;
                Names.push_back(Name);
            }
            // Column data beside the deepest day tiles: "<zoom>/<x>/<z>.js".
            std::smatch Parts;
            if (std::regex_match(Name, Parts, std::regex("[0-9]+/(-?[0-9]+)/(-?[0-9]+)\\.js")))
            {
                sColumnPlanes Planes;
                EXPECT_EQ(ReadColumnScript(
                              Entry.path().string(), std::stoll(Parts[1]), std::stoll(Parts[2]),
                              256 / Record(a_Folder)["pixels_per_block"].get<int>(), Planes),
                          "")
                    << Name;
                Names.push_back(Name);
            }
        }
        std::sort(Names.begin(), Names.end());
        EXPECT_EQ(Record(a_Folder)["tile_files"], nlohmann::json(Names));
    }

    // Runs pakmap with the fault shim's rules; m_Output gets both streams.
    int RunWithFaults(const std::string& a_Rules, const std::string& a_Arguments)
    {
        return TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                           TestSupport::WithFaults(a_Rules) + "timeout 10 " +
                                           Quote(PAKMAP_PATH) + " " + a_Arguments + " 2>&1",
                                       m_Output);
    }

    // Moves a_Name out of the map to a_Outside and leaves a symlink to it in its place.
    void ReplaceWithSymlink(const std::string& a_Name, const std::string& a_Outside)
    {
        fs::rename(m_Dir.Path("map/" + a_Name), m_Dir.Path(a_Outside));
        fs::create_symlink(m_Dir.Path(a_Outside), m_Dir.Path("map/" + a_Name));
    }

    // Starts pakmap with a_Arguments in the scratch folder, its output to /dev/null; its id.
    pid_t Start(const std::string& a_Arguments) const
    {
        const std::string Command = "exec " + Quote(PAKMAP_PATH) + " " + a_Arguments;
        const pid_t Child = fork();
        if (Child == 0)
        {
            const int Null = open("/dev/null", O_WRONLY);
            if ((chdir(m_Dir.Dir().c_str()) != 0) || (Null < 0) || (dup2(Null, 1) < 0) ||
                (dup2(Null, 2) < 0))
            {
                _exit(126);
            }
            execl("/bin/sh", "sh", "-c", Command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        return Child;
    }

    // The exit status of a started run, or 128 + the signal that ended it.
    static int Wait(pid_t a_Child)
    {
        int Status = 0;
        EXPECT_EQ(waitpid(a_Child, &Status, 0), a_Child);
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
    }

    // A region of chunks at 16 pixels per block: a tile per chunk, seconds of work at -z 9.
    void WriteLargeRegion(const std::function<sChunk(int32_t, int32_t)>& a_Chunk)
    {
        std::vector<sChunk> Chunks;
        for (int32_t Index = 0; Index < 1024; ++Index)
        {
            Chunks.push_back(a_Chunk(Index % 32, Index / 32));
        }
        WritePack("region.pak", Chunks);
    }
};

// The column data of a deepest day tile holds, for every column, the block the day view draws
// under the top rule in force: its height, id and Data value; a column of air, a chunk that
// could not be drawn and a place without a chunk each have their own mark.
TEST_F(PakmapTilesFolderTest, ColumnDataHoldsTheBlockTheDayViewDraws)
{
    struct sDrawnBlock
    {
        uint8_t m_Height;
        uint8_t m_Id;
        uint8_t m_Data;
    };
    struct sCase
    {
        const char* m_Options;
        int m_Side; // blocks along a tile's side: 256 / scale
        sDrawnBlock m_Tower, m_Wool, m_Grass;
        int m_MaxX = 255; // the columns drawn: up to these
        int m_MaxZ = 255;
    };
    const sCase CASES[] = {
        {"", 256, {100, GOLD_BLOCK, 0}, {80, WOOL, 14}, {70, GRASS, 0}},
        {"--scale 4", 64, {100, GOLD_BLOCK, 0}, {80, WOOL, 14}, {70, GRASS, 0}},
        {"--scale 16", 16, {100, GOLD_BLOCK, 0}, {80, WOOL, 14}, {70, GRASS, 0}},
        {"--max-y 75", 256, {75, GOLD_BLOCK, 0}, {75, WOOL, 0}, {70, GRASS, 0}},
        {"--max-y 60", 256, {60, STONE, 0}, {60, STONE, 0}, {60, STONE, 0}},
        // The run from y 85 down is passed: the tower's goes down to y 0.
        {"--max-y 85 --skip-ceiling",
         256,
         {Map::COLUMN_EMPTY, 0, 0},
         {80, WOOL, 14},
         {70, GRASS, 0}},
        // The wool and the hole lie outside the area.
        {"--area 0,0,6,12", 256, {100, GOLD_BLOCK, 0}, {80, WOOL, 14}, {70, GRASS, 0}, 6, 12},
    };
    WritePack("world/a.pak", {TowerChunk(0, 0)});
    WriteHoledPack();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Options);
        fs::remove_all(m_Dir.Path("map"));
        const bool bHole = (Case.m_MaxZ >= 16);
        ASSERT_EQ(Run(std::string("--tiles map ") + Case.m_Options + " world"), bHole ? 1 : 0)
            << m_Output;
        EXPECT_EQ(m_Output.find("b.pak: chunk 0, 1") != std::string::npos, bHole) << m_Output;
        const std::string Deepest = Record()["max_zoom"].dump();
        const sColumnPlanes Planes = Columns(Deepest + "/0/0", Case.m_Side);
        ASSERT_EQ(Planes.m_Bytes.size(), 3u * Case.m_Side * Case.m_Side);
        // Every column of the tile, against what it shows.
        for (int Z = 0; Z < Case.m_Side; ++Z)
        {
            for (int X = 0; X < Case.m_Side; ++X)
            {
                const bool bInArea = (X <= Case.m_MaxX) && (Z <= Case.m_MaxZ);
                sDrawnBlock Expected = {Map::COLUMN_ABSENT, 0, 0};
                if (bInArea && (X < 16) && (Z < 16))
                {
                    Expected = ((X == 5) && (Z == 9))   ? Case.m_Tower
                               : ((X == 6) && (Z == 9)) ? sDrawnBlock{Map::COLUMN_EMPTY, 0, 0}
                               : ((X == 7) && (Z == 9)) ? Case.m_Wool
                                                        : Case.m_Grass;
                }
                else if (bInArea && (X < 16) && (Z < 32))
                {
                    Expected = {Map::COLUMN_HOLE, 0, 0};
                }
                const sDrawnBlock Read = {Planes.Height(X, Z), Planes.Id(X, Z), Planes.Data(X, Z)};
                ASSERT_EQ(std::tie(Read.m_Height, Read.m_Id, Read.m_Data),
                          std::tie(Expected.m_Height, Expected.m_Id, Expected.m_Data))
                    << "column " << X << ", " << Z;
            }
        }
        // Only the day layer's deepest tiles have it.
        EXPECT_EQ(Exists("map/" + Deepest + "/0/1.js"), Case.m_Side == 16);
    }
    fs::remove_all(m_Dir.Path("map"));
    ASSERT_EQ(Run("--tiles map --layers night,caves world"), 1) << m_Output;
    for (const char* Name : {"night/0/0/0.js", "caves/0/0/0.js", "0/0/0.js"})
    {
        EXPECT_FALSE(Exists(std::string("map/") + Name)) << Name;
    }
    EXPECT_TRUE(Record()["column_data_path"].is_null());
}

// A kept tile keeps its column data untouched; a redrawn one rewrites it; column data that is
// gone, cut short or not the tile's has its tile drawn again; and it goes with its tile.
TEST_F(PakmapTilesFolderTest, ColumnDataIsKeptAndRedrawnWithItsTile)
{
    WritePack("world/a.pak", {TowerChunk(0, 0)});
    WritePack("world/b.pak", {KnownChunk(40, 0)});
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    auto Stamp = [this](const std::string& a_Name)
    {
        struct stat Info;
        EXPECT_EQ(stat(m_Dir.Path("map/" + a_Name).c_str(), &Info), 0) << a_Name;
        return std::to_string(Info.st_ino) + " " + std::to_string(Info.st_mtim.tv_sec) + "." +
               std::to_string(Info.st_mtim.tv_nsec);
    };
    const std::string Tower = Stamp("2/0/0.js"), Known = Stamp("2/2/0.js");
    // Nothing changed: nothing written.
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 0 tiles drawn, 5 kept, 2 chunks from 2 files\n");
    EXPECT_EQ(Stamp("2/0/0.js"), Tower);
    EXPECT_EQ(Stamp("2/2/0.js"), Known);
    // A changed pack: its tile's column data is written again, the other tile's is kept.
    WritePack("world/a.pak", {TowerChunk(0, 0, 110)});
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 3 tiles drawn, 2 kept, 2 chunks from 2 files\n");
    EXPECT_EQ(Columns("2/0/0", 256).Height(5, 9), 110);
    EXPECT_EQ(Stamp("2/2/0.js"), Known);

    std::string OtherTiles;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/2/0/0.js"), OtherTiles));
    const std::pair<const char*, std::function<void(const std::string&)>> DAMAGE[] = {
        {"gone", [](const std::string& a_Path) { fs::remove(a_Path); }},
        {"cut short", [](const std::string& a_Path) { fs::resize_file(a_Path, 100); }},
        {"another tile's", [&](const std::string& a_Path)
         { ASSERT_TRUE(WorldKit::WriteWholeFile(a_Path, OtherTiles)); }},
    };
    for (const auto& [Name, Damage] : DAMAGE)
    {
        SCOPED_TRACE(Name);
        Damage(m_Dir.Path("map/2/2/0.js"));
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, "map: zooms 0 to 2, 3 tiles drawn, 2 kept, 2 chunks from 2 files\n");
        EXPECT_EQ(Columns("2/2/0", 256).Id(640 - 512 + 3, 0), WOOL);
        ExpectWholeTilesAsRecorded();
    }
    // Without b.pak its tile goes, and its column data with it.
    fs::remove(m_Dir.Path("world/b.pak"));
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_FALSE(Exists("map/2/2/0.js"));
    EXPECT_FALSE(Exists("map/2/2"));
    EXPECT_NE(Record()["tile_files"].dump().find("\"0/0/0.js\""), std::string::npos);
}

TEST_F(PakmapTilesFolderTest, ASymlinkBelowTheFolderIsRefusedBeforeAnythingIsDrawn)
{
    struct sCase
    {
        const char* m_Entry; // in map/, made a symlink to what stood there
        const char* m_Named; // in the message
    };
    const sCase CASES[] = {
        {"2", "map/2 is a symlink"},
        {"2/2", "map/2/2 is a symlink"},
        {"2/2/0.png", "map/2/2/0.png is a symlink"},
        {"2/2/0.js", "map/2/2/0.js is a symlink"},
        {"leaflet", "map/leaflet is a symlink"},
        {"index.html", "map/index.html is a symlink"},
        {"tiles.js", "map/tiles.js is a symlink"},
        {"map.json", "map/map.json is a symlink"},
    };
    WriteTwoPacks();
    fs::create_directory(m_Dir.Path("outside"));
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Entry);
        fs::remove_all(m_Dir.Path("map"));
        fs::remove_all(m_Dir.Path("outside/moved"));
        ASSERT_EQ(Run("--tiles map world"), 0) << m_Output;
        ReplaceWithSymlink(Case.m_Entry, "outside/moved");
        // b.pak newer than its tiles: a run would draw 2/2/0, 1/1/0 and 0/0/0.
        fs::last_write_time(m_Dir.Path("world/b.pak"),
                            fs::file_time_type::clock::now() + std::chrono::hours(1));
        const auto Outside = Snapshot("outside");
        const auto Map = Snapshot("map");
        EXPECT_EQ(RunForErrors("--tiles map world"), 1);
        EXPECT_NE(m_Output.find(Case.m_Named), std::string::npos) << m_Output;
        EXPECT_EQ(std::count(m_Output.begin(), m_Output.end(), '\n'), 1) << m_Output;
        EXPECT_EQ(Snapshot("outside"), Outside);
        EXPECT_EQ(Snapshot("map"), Map);
    }

    // A plain file where a folder of the map goes (the page's, a column of tiles) is refused
    // as early.
    const char* const FOLDERS[] = {"leaflet", "2/2"};
    for (const char* Folder : FOLDERS)
    {
        SCOPED_TRACE(Folder);
        const std::string Entry = std::string("map/") + Folder;
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(Run("--tiles map world"), 0) << m_Output;
        fs::remove_all(m_Dir.Path(Entry));
        m_Dir.Write(Entry, "mine");
        fs::last_write_time(m_Dir.Path("world/b.pak"),
                            fs::file_time_type::clock::now() + std::chrono::hours(2));
        const auto Map = Snapshot("map");
        EXPECT_EQ(RunForErrors("--tiles map world"), 1);
        EXPECT_NE(m_Output.find(Entry + " is not a folder"), std::string::npos) << m_Output;
        EXPECT_EQ(Snapshot("map"), Map);
        fs::remove(m_Dir.Path(Entry));
    }

    // The folder itself may be a symlink.
    fs::create_directory_symlink(m_Dir.Path("map"), m_Dir.Path("link"));
    EXPECT_EQ(RunForSummary("--tiles link world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "link: zooms 0 to 2, 3 tiles drawn, 2 kept, 2 chunks from 2 files\n");
    ExpectWholeTilesAsRecorded();
}

TEST_F(PakmapTilesFolderTest, StaleTilesGoOnlyWhenRecordedRegularAndReachedWithoutASymlink)
{
    WriteTwoPacks();
    ASSERT_EQ(Run("--tiles map world"), 0) << m_Output;
    // Without b.pak only 0/0/0.png stays. Of the recorded tiles that go, 2/0/0.png and
    // 2/2/0.png lie behind a symlinked zoom folder, 1/1/0.png behind a symlinked column,
    // and the user's own files lie beside them.
    fs::create_directory(m_Dir.Path("outside"));
    ReplaceWithSymlink("2", "outside/2");
    ReplaceWithSymlink("1/1", "outside/1-1");
    m_Dir.Write("map/1/0/7.png", "the user's");
    m_Dir.Write("map/notes.txt", "the user's");
    fs::create_directories(m_Dir.Path("map/2023/12"));
    m_Dir.Write("map/2023/12/25.png", "the user's");
    // A record that names files outside the map's layout leads nowhere: each name below
    // reaches one of the user's files if one part of it is taken for a tile number.
    m_Dir.Write("victim.png", "the user's");
    fs::create_directories(m_Dir.Path("0"));
    m_Dir.Write("0/0.png", "the user's");
    m_Dir.Write("map/0.png", "the user's");
    m_Dir.Write("map/0/0/victim.png", "the user's");
    nlohmann::json Json = Record();
    for (const char* Outside : {"../victim.png", "0/../../victim.png", "0/0/../../../victim.png",
                                "../0/0.png", "0/../0.png", "0/0/victim.png", "0/0/0.png/"})
    {
        Json["tile_files"].push_back(Outside);
    }
    m_Dir.Write("map/map.json", Json.dump());
    const auto Outside = Snapshot("outside");
    fs::remove(m_Dir.Path("world/b.pak"));
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output,
              "map: zooms 0 to 0, 1 tiles drawn, 0 kept, 1 removed, 1 chunks from 1 files\n");
    EXPECT_EQ(Snapshot("outside"), Outside);
    EXPECT_FALSE(Exists("map/1/0/0.png"));
    for (const char* Kept : {"map/1/0/7.png", "map/notes.txt", "map/2023/12/25.png", "victim.png",
                             "0/0.png", "map/0.png", "map/0/0/victim.png"})
    {
        EXPECT_TRUE(Exists(Kept)) << Kept;
    }
    EXPECT_TRUE(fs::is_symlink(m_Dir.Path("map/2")));
    EXPECT_EQ(Record()["tile_files"], nlohmann::json({"0/0/0.js", "0/0/0.png"}));
}

// A recorded tile that is gone from the map is removed only while it is a regular file: a
// symlink, a folder or a FIFO put in its place is left as it is, with what it points to.
TEST_F(PakmapTilesFolderTest, AGoneTileThatIsNoLongerARegularFileIsLeftAlone)
{
    struct sCase
    {
        const char* m_Name;
        std::function<void(const std::string&)> m_Make;
    };
    const sCase CASES[] = {
        {"a symlink to the user's file",
         [this](const std::string& a_Path) { fs::create_symlink(m_Dir.Path("outside"), a_Path); }},
        {"a folder of the user's",
         [this](const std::string& a_Path)
         {
             fs::create_directory(a_Path);
             m_Dir.Write(fs::relative(a_Path, m_Dir.Dir()).string() + "/mine", "the user's");
         }},
        {"a FIFO", [](const std::string& a_Path) { ASSERT_EQ(mkfifo(a_Path.c_str(), 0666), 0); }},
    };
    TestSupport::cDeadline Deadline(60);
    WriteTwoPacks();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("map"));
        m_Dir.Write("outside", "the user's");
        WriteTwoPacks();
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        fs::remove(m_Dir.Path("map/1/0/0.png"));
        Case.m_Make(m_Dir.Path("map/1/0/0.png"));
        const auto Before = Snapshot("map/1/0");
        // Without b.pak only 0/0/0.png is in the map; the other three recorded tiles go.
        fs::remove(m_Dir.Path("world/b.pak"));
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output,
                  "map: zooms 0 to 0, 1 tiles drawn, 0 kept, 3 removed, 1 chunks from 1 files\n");
        EXPECT_EQ(Snapshot("map/1/0"), Before);
        std::string Outside;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("outside"), Outside));
        EXPECT_EQ(Outside, "the user's");
        for (const char* Gone : {"map/1/1", "map/2"})
        {
            EXPECT_FALSE(Exists(Gone)) << Gone;
        }
        EXPECT_EQ(Record()["tile_files"], nlohmann::json({"0/0/0.js", "0/0/0.png"}));
    }
}

// A run that stops before it is done names in its mark every tile it may have left, the
// earlier run's too: the next run removes those no longer in the map, and the folder is what
// a fresh run makes.
TEST_F(PakmapTilesFolderTest, AStoppedRunLeavesEveryTileOfBothRunsRecorded)
{
    struct sCase
    {
        const char* m_Rules; // where the run stops
        const char* m_Said;
        const char* m_Removed; // by the next run
    };
    const sCase CASES[] = {
        // Before its first tile is in place: the earlier tiles are all still there.
        {"rename:.png#1", "cannot write map/", ", 5 removed"},
        // With its tile drawn and the earlier ones gone.
        {"syncfs", "cannot sync map", ""},
        {"rename:map.json#2", "cannot write map/map.json", ""},
    };
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Rules);
        for (const char* Folder : {"map", "fresh", "world"})
        {
            fs::remove_all(m_Dir.Path(Folder));
        }
        fs::create_directory(m_Dir.Path("world"));
        // The first map has tiles at zooms 0 to 2; the second only one, at another place.
        WriteTwoPacks();
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        fs::remove(m_Dir.Path("world/a.pak"));
        fs::remove(m_Dir.Path("world/b.pak"));
        WritePack("world/c.pak", {KnownChunk(-40, -40)});
        ASSERT_EQ(RunWithFaults(Case.m_Rules, "--tiles map world"), 1) << m_Output;
        EXPECT_NE(m_Output.find(Case.m_Said), std::string::npos) << m_Output;
        EXPECT_EQ(Record()["complete"], false);
        // Whatever of both runs is there is named.
        for (const std::string& Name : TileNames())
        {
            const nlohmann::json Named = Record()["tile_files"];
            EXPECT_NE(std::find(Named.begin(), Named.end(), Name), Named.end()) << Name;
        }
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, std::string("map: zooms 0 to 0, 1 tiles drawn, 0 kept") +
                                Case.m_Removed + ", 1 chunks from 1 files\n");
        ASSERT_EQ(RunForSummary("--tiles fresh world"), 0) << m_Output;
        EXPECT_EQ(TileNames(), (std::vector<std::string>{"0/-3/-3.png"}));
        EXPECT_EQ(Record()["tile_files"], Record("fresh")["tile_files"]);
        ExpectWholeTilesAsRecorded();
    }
}

TEST_F(PakmapTilesFolderTest, AFolderThatIsNotAMapIsRefusedUntouched)
{
    WriteTwoPacks();
    struct sCase
    {
        const char* m_Name;
        std::vector<std::pair<std::string, std::string>> m_Files;
    };
    const sCase CASES[] = {
        {"a user's pictures and page", {{"2023/12/25.png", "a photo"}, {"index.html", "mine"}}},
        {"a map.json of someone else's", {{"map.json", "{\"tile_path\": \"{zoom}/{x}/{z}.png\"}"}}},
        {"a map.json that is not JSON", {{"map.json", "{"}}},
    };
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("mine"));
        for (const auto& File : Case.m_Files)
        {
            fs::create_directories(fs::path(m_Dir.Path("mine/" + File.first)).parent_path());
            m_Dir.Write("mine/" + File.first, File.second);
        }
        const auto Before = Snapshot("mine");
        EXPECT_EQ(Run("--tiles mine world"), 1);
        EXPECT_EQ(m_Output, "pakmap: mine is not empty and holds no map.json that pakmap wrote: "
                            "refusing to draw into a folder that is not a map (name an empty or "
                            "new folder); nothing written\n");
        EXPECT_EQ(Snapshot("mine"), Before);
    }

    // An empty folder is drawn into.
    fs::remove_all(m_Dir.Path("mine"));
    fs::create_directory(m_Dir.Path("mine"));
    EXPECT_EQ(RunForSummary("--tiles mine world"), 0) << m_Output;
    ExpectWholeTilesAsRecorded("mine");

    // Within a map, a file where a new tile or its column data goes that the record does not
    // name is refused.
    for (const auto& [Name, Said] :
         {std::pair("1/0/0.png", "map/1/0/0.png is not a tile that pakmap recorded"),
          std::pair("2/2/0.js", "map/2/2/0.js is not a file that pakmap recorded")})
    {
        SCOPED_TRACE(Name);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(Run("--tiles map world/a.pak"), 0) << m_Output;
        fs::create_directories(fs::path(m_Dir.Path("map/" + std::string(Name))).parent_path());
        m_Dir.Write("map/" + std::string(Name), "the user's");
        const auto Map = Snapshot("map");
        EXPECT_EQ(RunForErrors("--tiles map world"), 1);
        EXPECT_NE(m_Output.find(Said), std::string::npos) << m_Output;
        EXPECT_EQ(Snapshot("map"), Map);
    }
}

TEST_F(PakmapTilesFolderTest, AMapJsonThatIsNotARegularFileIsRefusedAtOnce)
{
    WriteTwoPacks();
    struct sCase
    {
        const char* m_Name;
        std::function<void(const std::string&)> m_Make;
        const char* m_Said;
    };
    const sCase CASES[] = {
        {"a FIFO", [](const std::string& a_Path) { ASSERT_EQ(mkfifo(a_Path.c_str(), 0666), 0); },
         "map/map.json is not a regular file"},
        {"a symlink to /dev/zero",
         [](const std::string& a_Path) { fs::create_symlink("/dev/zero", a_Path); },
         "map/map.json is a symlink"},
        {"a folder", [](const std::string& a_Path) { fs::create_directory(a_Path); },
         "map/map.json is not a regular file"},
    };
    // A run that waits on the FIFO or reads /dev/zero without end fails the tests.
    TestSupport::cDeadline Deadline(60);
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("map"));
        fs::create_directory(m_Dir.Path("map"));
        Case.m_Make(m_Dir.Path("map/map.json"));
        EXPECT_EQ(Run("--tiles map world"), 1);
        EXPECT_NE(m_Output.find(Case.m_Said), std::string::npos) << m_Output;
        std::vector<std::string> Names;
        for (const fs::directory_entry& Entry : fs::directory_iterator(m_Dir.Path("map")))
        {
            Names.push_back(Entry.path().filename().string());
        }
        EXPECT_EQ(Names, std::vector<std::string>{"map.json"});
    }
}

// One run at a time: a run into a folder another run holds is refused at once, with one line
// and nothing changed, whatever its settings; once the holder ends, however it ends, the
// next run goes ahead.
TEST_F(PakmapTilesFolderTest, ASecondRunIntoAFolderInUseIsRefusedUntilTheFirstEnds)
{
    const std::string REFUSED = "pakmap: map is being drawn by another pakmap run (it holds "
                                "map/.pakmap.lock); nothing written\n";
    TestSupport::cDeadline Deadline(120);
    WriteTwoPacks();
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;

    // A lock held by another process on the folder's lock file.
    {
        const int Held = open(m_Dir.Path("map/.pakmap.lock").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(Held, 0);
        ASSERT_EQ(flock(Held, LOCK_EX | LOCK_NB), 0);
        const auto Before = Snapshot("map");
        EXPECT_EQ(Run("--tiles map world"), 1);
        EXPECT_EQ(m_Output, REFUSED);
        // The folder named through a symlink is the same folder, with the same lock.
        fs::create_directory_symlink(m_Dir.Path("map"), m_Dir.Path("link"));
        EXPECT_EQ(Run("--tiles link world"), 1);
        EXPECT_EQ(m_Output, "pakmap: link is being drawn by another pakmap run (it holds "
                            "link/.pakmap.lock); nothing written\n");
        EXPECT_EQ(Snapshot("map"), Before);
        close(Held);
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, "map: zooms 0 to 2, 0 tiles drawn, 5 kept, 2 chunks from 2 files\n");
    }

    // A real run held while it reads its inputs, the lock already taken: it waits on a lease
    // on b.pak, which has changed, so it has tiles to draw once let go.
    struct sCase
    {
        const char* m_Name;
        bool m_bKilled;
    };
    for (const sCase& Case : {sCase{"the first ends", false}, sCase{"the first is killed", true}})
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove(m_Dir.Path("world/b.pak"));
        WritePack("world/b.pak", {FlatChunk(40, 0)});
        TestSupport::cLease Lease(m_Dir.Path("world/b.pak"));
        if (!Lease.Held())
        {
            GTEST_SKIP() << "no file leases in " << m_Dir.Dir();
        }
        const pid_t First = Start("-j 1 --tiles map world");
        ASSERT_TRUE(Lease.WaitUntilAnOpenWaits());
        const auto Before = Snapshot("map");
        for (const char* Arguments : {"--tiles map world", "--max-y 60 --tiles map world/a.pak"})
        {
            SCOPED_TRACE(Arguments);
            EXPECT_EQ(Run(Arguments), 1);
            EXPECT_EQ(m_Output, REFUSED);
            EXPECT_EQ(Snapshot("map"), Before);
        }
        if (Case.m_bKilled)
        {
            ASSERT_EQ(kill(First, SIGKILL), 0);
            EXPECT_EQ(Wait(First), 128 + SIGKILL);
            Lease.Release();
        }
        else
        {
            Lease.Release();
            EXPECT_EQ(Wait(First), 0);
        }
        // Killed before its first write, the first leaves the map as it was: b.pak's tiles
        // are still to draw.
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output,
                  std::string("map: zooms 0 to 2, ") +
                      (Case.m_bKilled ? "3 tiles drawn, 2 kept" : "0 tiles drawn, 5 kept") +
                      ", 2 chunks from 2 files\n");
        EXPECT_EQ(Tile("2/2/0").At(128, 0), GRASS_70);
        ExpectWholeTilesAsRecorded();
    }
}

// The lock file is the map's own: one of the user's at its name that is not a regular file is
// refused, never followed or removed; a regular one is used as it is; and a run that writes
// nothing takes away the lock file (and the folder) it made.
TEST_F(PakmapTilesFolderTest, TheLockFileIsARegularFileReachedWithoutASymlink)
{
    struct sCase
    {
        const char* m_Name;
        std::function<void(const std::string&)> m_Make;
        const char* m_Said;
    };
    const sCase CASES[] = {
        {"a symlink to a file outside",
         [this](const std::string& a_Path) { fs::create_symlink(m_Dir.Path("outside"), a_Path); },
         "pakmap: map/.pakmap.lock is a symlink, which pakmap does not write through; nothing "
         "written\n"},
        {"a dangling symlink",
         [this](const std::string& a_Path) { fs::create_symlink(m_Dir.Path("nowhere"), a_Path); },
         "pakmap: map/.pakmap.lock is a symlink, which pakmap does not write through; nothing "
         "written\n"},
        {"a folder", [](const std::string& a_Path) { fs::create_directory(a_Path); },
         "pakmap: map/.pakmap.lock is not a regular file; nothing written\n"},
        {"a FIFO", [](const std::string& a_Path) { ASSERT_EQ(mkfifo(a_Path.c_str(), 0666), 0); },
         "pakmap: map/.pakmap.lock is not a regular file; nothing written\n"},
    };
    TestSupport::cDeadline Deadline(60);
    WriteTwoPacks();
    m_Dir.Write("outside", "the user's");
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        fs::remove(m_Dir.Path("map/.pakmap.lock"));
        Case.m_Make(m_Dir.Path("map/.pakmap.lock"));
        const auto Before = Snapshot("map");
        EXPECT_EQ(Run("--tiles map world"), 1);
        EXPECT_EQ(m_Output, Case.m_Said);
        EXPECT_EQ(Snapshot("map"), Before);
        std::string Outside;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("outside"), Outside));
        EXPECT_EQ(Outside, "the user's");
        EXPECT_FALSE(Exists("nowhere"));
    }

    // A regular file at the name is taken as the lock, and kept as it is.
    fs::remove_all(m_Dir.Path("map"));
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    m_Dir.Write("map/.pakmap.lock", "kept");
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    std::string Lock;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/.pakmap.lock"), Lock));
    EXPECT_EQ(Lock, "kept");
    // The lock file alone does not make a folder someone else's.
    fs::remove_all(m_Dir.Path("map"));
    fs::create_directory(m_Dir.Path("map"));
    m_Dir.Write("map/.pakmap.lock", "");
    EXPECT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    ExpectWholeTilesAsRecorded();

    // A run that draws nothing leaves a new folder missing and an empty one empty.
    fs::remove_all(m_Dir.Path("map"));
    EXPECT_EQ(Run("--tiles map --area 5000,5000,5001,5001 world"), 1);
    EXPECT_NE(m_Output.find("no chunks in the area"), std::string::npos) << m_Output;
    EXPECT_FALSE(Exists("map"));
    fs::create_directory(m_Dir.Path("map"));
    EXPECT_EQ(Run("--tiles map --area 5000,5000,5001,5001 world"), 1);
    EXPECT_TRUE(fs::is_empty(m_Dir.Path("map")));
}

// A kept tile is trusted only while each of its inputs is the very file the record names:
// any change of size, modification time (seconds or nanoseconds) or inode redraws the tiles
// the input is drawn in now and was drawn in before, whatever its date, and the map is then
// what a fresh run draws.
TEST_F(PakmapTilesFolderTest, AnInputThatIsNotExactlyAsRecordedIsDrawnAgainWhateverItsDate)
{
    // a.pak and b.pak share deepest tile (0, 0); c.pak is in (2, 0) and d.pak in (0, 2):
    // deepest tiles 2/0/0, 2/2/0, 2/0/2, their parents 1/0/0, 1/1/0, 1/0/1, and 0/0/0.
    const std::vector<sChunk> A = {KnownChunk(0, 0), KnownChunk(3, 0)};
    auto SetTimes = [this](const std::string& a_Name, const struct timespec& a_Modified)
    {
        const struct timespec Times[2] = {a_Modified, a_Modified};
        ASSERT_EQ(utimensat(AT_FDCWD, m_Dir.Path(a_Name).c_str(), Times, 0), 0);
    };
    // Writes a.pak anew: in place (its inode kept) or beside it and renamed over it.
    auto ReplaceA = [this](const std::vector<sChunk>& a_Chunks, bool a_bInPlace)
    {
        const std::string Bytes = [&]
        {
            std::string Written;
            EXPECT_TRUE(WorldKit::ReadWholeFile(WritePack("new.pak", a_Chunks), Written));
            fs::remove(m_Dir.Path("new.pak"));
            return Written;
        }();
        if (a_bInPlace)
        {
            m_Dir.Write("world/a.pak", Bytes);
            return;
        }
        m_Dir.Write("new.pak", Bytes);
        fs::rename(m_Dir.Path("new.pak"), m_Dir.Path("world/a.pak"));
    };
    struct sCase
    {
        const char* m_Name;
        std::vector<sChunk> m_Chunks; // a.pak's
        bool m_bInPlace;
        struct timespec m_Moved; // from the time recorded; nanoseconds do not carry
        const char* m_Summary;
    };
    const std::string OF = "map: zooms 0 to 2, ";
    const struct timespec OLDER = {-3600, 0}, RECORDED = {0, 0};
    const std::vector<sChunk> AS_LARGE = {KnownChunk(0, 0), KnownChunk(2, 0)};
    const sCase CASES[] = {
        {"a backup of fewer chunks, older", {KnownChunk(0, 0)}, false, OLDER,
         "3 tiles drawn, 4 kept"},
        {"fewer chunks in place, the recorded time", {KnownChunk(0, 0)}, true, RECORDED,
         "3 tiles drawn, 4 kept"},
        {"as large, the recorded time, another inode", AS_LARGE, false, RECORDED,
         "3 tiles drawn, 4 kept"},
        {"as large in place, a second earlier", AS_LARGE, true, {-1, 0}, "3 tiles drawn, 4 kept"},
        {"as large in place, a nanosecond later", AS_LARGE, true, {0, 1}, "3 tiles drawn, 4 kept"},
        // Its chunks moved to c.pak's tile: the tile it was drawn in is drawn without them.
        {"moved to another tile, older", {KnownChunk(41, 0)}, false, OLDER,
         "5 tiles drawn, 2 kept"},
    };
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        for (const char* Folder : {"map", "fresh", "world"})
        {
            fs::remove_all(m_Dir.Path(Folder));
        }
        fs::create_directory(m_Dir.Path("world"));
        WritePack("world/a.pak", A);
        WritePack("world/b.pak", {FlatChunk(1, 0)});
        WritePack("world/c.pak", {KnownChunk(40, 0)});
        WritePack("world/d.pak", {KnownChunk(0, 40)});
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        ASSERT_EQ(m_Output, OF + "7 tiles drawn, 0 kept, 5 chunks from 4 files\n");
        struct stat Recorded;
        ASSERT_EQ(stat(m_Dir.Path("world/a.pak").c_str(), &Recorded), 0);

        ReplaceA(Case.m_Chunks, Case.m_bInPlace);
        struct timespec Modified = Recorded.st_mtim;
        Modified.tv_sec += Case.m_Moved.tv_sec;
        Modified.tv_nsec = (Modified.tv_nsec + Case.m_Moved.tv_nsec) % 1000000000;
        SetTimes("world/a.pak", Modified);
        struct stat Now;
        ASSERT_EQ(stat(m_Dir.Path("world/a.pak").c_str(), &Now), 0);
        ASSERT_EQ(Now.st_ino == Recorded.st_ino, Case.m_bInPlace);
        if (Now.st_mtim.tv_nsec != Modified.tv_nsec)
        {
            // A file system with coarser times than nanoseconds cannot show this case.
            std::cout << Case.m_Name << ": skipped, the times here are coarser\n";
            continue;
        }

        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        const std::string Chunks = std::to_string(3 + Case.m_Chunks.size()) + " chunks";
        EXPECT_EQ(m_Output, OF + Case.m_Summary + ", " + Chunks + " from 4 files\n");
        ASSERT_EQ(RunForSummary("--tiles fresh world"), 0) << m_Output;
        EXPECT_EQ(Record()["tile_files"], Record("fresh")["tile_files"]);
        ExpectWholeTilesAsRecorded();
        for (const std::string& Name : TileNames())
        {
            std::string Drawn, Fresh;
            ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/" + Name), Drawn));
            ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("fresh/" + Name), Fresh));
            EXPECT_EQ(StrictPng::Check(Fresh), "") << Name;
            EXPECT_TRUE(Drawn == Fresh) << Name;
        }
        // As recorded now: every tile is kept.
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, OF + "0 tiles drawn, 7 kept, " + Chunks + " from 4 files\n");
    }
}

// A record that does not say how each input and tile was (an older pakmap's, or one spoilt),
// or that its run finished, keeps no tile, and is never trusted in part.
TEST_F(PakmapTilesFolderTest, ARecordWithoutTheInputsAsTheyWereRedrawsEveryTile)
{
    struct sCase
    {
        const char* m_Name;
        std::function<void(nlohmann::json&)> m_Spoil;
    };
    auto First = [](nlohmann::json& a_Json) -> nlohmann::json& { return a_Json["inputs"][0]; };
    const sCase CASES[] = {
        {"inputs named only by path, as an older pakmap wrote them",
         [](nlohmann::json& a_Json)
         {
             nlohmann::json Paths = nlohmann::json::array();
             for (const nlohmann::json& Input : a_Json["inputs"])
             {
                 Paths.push_back(Input["path"]);
             }
             a_Json["inputs"] = Paths;
             a_Json.erase("tiles_with_holes");
         }},
        {"no list of tiles with holes",
         [](nlohmann::json& a_Json) { a_Json.erase("tiles_with_holes"); }},
        {"no word that the run finished", [](nlohmann::json& a_Json) { a_Json.erase("complete"); }},
        {"complete, but not as true", [](nlohmann::json& a_Json) { a_Json["complete"] = "true"; }},
        {"a size that is not a number",
         [&](nlohmann::json& a_Json) { First(a_Json)["size"] = "274"; }},
        {"a negative size", [&](nlohmann::json& a_Json) { First(a_Json)["size"] = -1; }},
        {"nanoseconds past a second",
         [&](nlohmann::json& a_Json) { First(a_Json)["modified_nanoseconds"] = 1000000000; }},
        {"seconds past int64",
         [&](nlohmann::json& a_Json)
         { First(a_Json)["modified_seconds"] = uint64_t(INT64_MAX) + 1; }},
        {"no inode", [&](nlohmann::json& a_Json) { First(a_Json).erase("inode"); }},
        {"no tiles named", [&](nlohmann::json& a_Json) { First(a_Json).erase("deepest_tiles"); }},
        {"three corners", [&](nlohmann::json& a_Json)
         { First(a_Json)["deepest_tiles"] = {0, 0, 0}; }},
        {"corners out of order", [&](nlohmann::json& a_Json)
         { First(a_Json)["deepest_tiles"] = {1, 0, 0, 0}; }},
        {"corners past any tile", [&](nlohmann::json& a_Json)
         { First(a_Json)["deepest_tiles"] = {INT64_MIN, 0, INT64_MAX, 0}; }},
        {"a path that is not escaped", [&](nlohmann::json& a_Json)
         { First(a_Json)["path"] = "%"; }},
        {"no stamps of the tiles, as an older pakmap wrote",
         [](nlohmann::json& a_Json) { a_Json.erase("tile_stamps"); }},
        {"a tile's stamp of three numbers",
         [](nlohmann::json& a_Json) { a_Json["tile_stamps"]["2/0/0.png"].erase(3); }},
        {"a tile's stamp with a negative size",
         [](nlohmann::json& a_Json) { a_Json["tile_stamps"]["2/0/0.png"][0] = -1; }},
    };
    WriteTwoPacks();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        nlohmann::json Json = Record();
        Case.m_Spoil(Json);
        m_Dir.Write("map/map.json", Json.dump());
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 2 chunks from 2 files\n");
        ExpectWholeTilesAsRecorded();
    }
}

TEST_F(PakmapTilesFolderTest, AStoppedRunLeavesAMarkThatRedrawsEveryTile)
{
    WriteLargeRegion(KnownChunk);
    ASSERT_EQ(Run("-j 2 --scale 16 --tiles map region.pak"), 0) << m_Output;
    EXPECT_EQ(Record()["complete"], true);
    // The world changes, and the run that draws it again is stopped once it is under way.
    WriteLargeRegion(NetherChunk);
    std::string Status;
    ASSERT_NO_FATAL_FAILURE(StopWith(SIGTERM, "-j 2 -z 9 --scale 16 --tiles map region.pak",
                                     "grep -q '\"complete\": false' map/map.json 2>/dev/null",
                                     Status));
    EXPECT_EQ(Status, std::to_string(128 + SIGTERM) + "\n");
    EXPECT_EQ(Record()["complete"], false);
    // The next run draws every tile, and the map is what a fresh one is.
    ASSERT_EQ(RunForSummary("-j 2 --scale 16 --tiles map region.pak"), 0) << m_Output;
    EXPECT_NE(m_Output.find(" 1365 tiles drawn, 0 kept"), std::string::npos) << m_Output;
    ASSERT_EQ(Run("-j 2 --scale 16 --tiles fresh region.pak"), 0) << m_Output;
    EXPECT_EQ(Record()["tile_files"], Record("fresh")["tile_files"]);
    for (const std::string& Name : TileNames())
    {
        std::string Drawn, Fresh;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/" + Name), Drawn));
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("fresh/" + Name), Fresh));
        ASSERT_EQ(Drawn, Fresh) << Name;
    }
    EXPECT_EQ(Record()["complete"], true);
}

TEST_F(PakmapTilesFolderTest, AKeptTileThatIsNotAWholePngIsDrawnAgain)
{
    struct sCase
    {
        const char* m_Name;
        std::function<void(std::string&)> m_Spoil;
    };
    const sCase CASES[] = {
        {"empty, as a power cut leaves it", [](std::string& a_Bytes) { a_Bytes.clear(); }},
        {"cut short", [](std::string& a_Bytes) { a_Bytes.resize(a_Bytes.size() / 2); }},
        {"a byte changed", [](std::string& a_Bytes) { a_Bytes[a_Bytes.size() / 2] ^= 1; }},
        {"without its end", [](std::string& a_Bytes) { a_Bytes.resize(a_Bytes.size() - 12); }},
    };
    WriteTwoPacks();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        for (const char* Tile : {"2/0/0", "1/0/0"})
        {
            SCOPED_TRACE(Tile);
            fs::remove_all(m_Dir.Path("map"));
            ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
            const std::string Path = m_Dir.Path("map/" + std::string(Tile) + ".png");
            std::string Bytes;
            ASSERT_TRUE(WorldKit::ReadWholeFile(Path, Bytes));
            Case.m_Spoil(Bytes);
            m_Dir.Write("map/" + std::string(Tile) + ".png", Bytes);
            // Newer than every input, as a tile being written is.
            fs::last_write_time(Path, fs::file_time_type::clock::now() + std::chrono::hours(1));
            ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
            // The tile and those above it.
            EXPECT_EQ(m_Output,
                      std::string("map: zooms 0 to 2, ") +
                          ((Tile[0] == '2') ? "3 tiles drawn, 2 kept" : "2 tiles drawn, 3 kept") +
                          ", 2 chunks from 2 files\n");
            ExpectWholeTilesAsRecorded();
        }
    }
}

TEST_F(PakmapTilesFolderTest, ARunThatFailsLeavesItsMarkAndTheNextKeepsNothing)
{
    struct sCase
    {
        const char* m_Rules;
        const char* m_Said;
    };
    const sCase CASES[] = {
        {"syncfs", "cannot sync map: Input/output error"},
        {"rename:.png#2", "cannot write map/"},
        {"rename:.js$#1", "/0.js: Input/output error"},
        // The first record is the mark, the second the complete one.
        {"rename:map.json#2", "cannot write map/map.json"},
    };
    WriteTwoPacks();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Rules);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        // b.pak changed since its tiles were drawn, a.pak not: the run draws 2/2/0, 1/1/0
        // and 0/0/0 and fails; the one after it keeps nothing.
        const auto Now = fs::file_time_type::clock::now();
        for (const std::string& Name : TileNames())
        {
            fs::last_write_time(m_Dir.Path("map/" + Name), Now - std::chrono::hours(1));
        }
        fs::last_write_time(m_Dir.Path("world/a.pak"), Now - std::chrono::hours(2));
        fs::last_write_time(m_Dir.Path("world/b.pak"), Now - std::chrono::minutes(30));
        ASSERT_EQ(RunWithFaults(Case.m_Rules, "--tiles map world"), 1) << m_Output;
        EXPECT_NE(m_Output.find(Case.m_Said), std::string::npos) << m_Output;
        EXPECT_EQ(Record()["complete"], false);
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 2 chunks from 2 files\n");
        EXPECT_EQ(Record()["complete"], true);
        ExpectWholeTilesAsRecorded();
    }
}

// Chunk (0, 0) in two inputs that draw it differently: the later input is drawn.
// The mark goes before the first tile drawn or removed; a run that changes no tile writes its
// record once, and should that write fail, the earlier record still holds every tile.
TEST_F(PakmapTilesFolderTest, OnlyARunThatChangesTilesMarksItsRecordFirst)
{
    enum class eChange
    {
        None,
        Input, // b.pak changed, so that three tiles are drawn
        Stale, // a recorded tile no longer in the map, to be removed
    };
    struct sCase
    {
        const char* m_Name;
        eChange m_Change;
        const char* m_Rules;
        int m_Status;
        const char* m_Next; // the summary of the run after it
    };
    const std::string KEPT = "map: zooms 0 to 2, 0 tiles drawn, 5 kept, 2 chunks from 2 files\n";
    const std::string DRAWN = "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 2 chunks from 2 files\n";
    const sCase CASES[] = {
        {"nothing new: one record", eChange::None, "rename:map.json#2", 0, KEPT.c_str()},
        {"nothing new, its only record not written", eChange::None, "rename:map.json", 1,
         KEPT.c_str()},
        {"tiles drawn: the mark, then the complete record", eChange::Input, "rename:map.json#2", 1,
         DRAWN.c_str()},
        {"a tile removed: the mark, then the complete record", eChange::Stale, "rename:map.json#2",
         1, DRAWN.c_str()},
    };
    WriteTwoPacks();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        if (Case.m_Change == eChange::Input)
        {
            fs::last_write_time(m_Dir.Path("world/b.pak"),
                                fs::file_time_type::clock::now() + std::chrono::hours(1));
        }
        if (Case.m_Change == eChange::Stale)
        {
            nlohmann::json Json = Record();
            Json["tile_files"].push_back("2/5/0.png");
            m_Dir.Write("map/map.json", Json.dump());
            fs::create_directories(m_Dir.Path("map/2/5"));
            m_Dir.Write("map/2/5/0.png", "an earlier tile");
        }
        EXPECT_EQ(RunWithFaults(Case.m_Rules, "--tiles map world"), Case.m_Status) << m_Output;
        EXPECT_EQ(Record()["complete"], Case.m_Change == eChange::None);
        ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
        EXPECT_EQ(m_Output, Case.m_Next);
        ExpectWholeTilesAsRecorded();
    }
}

TEST_F(PakmapTilesFolderTest, TheLaterOfTwoInputsWinsAndTheirOrderIsASetting)
{
    WritePack("a.pak", {KnownChunk(0, 0)});
    WritePack("b.pak", {FlatChunk(0, 0)});
    const sRgba STONE_64 = KNOWN_COLUMNS[0].m_Colour; // a.pak's column (0, 0)
    ASSERT_NE(STONE_64, GRASS_70);
    // One picture.
    ASSERT_EQ(Run("-o ab.png a.pak b.pak"), 0) << m_Output;
    ASSERT_EQ(Run("-o ba.png b.pak a.pak"), 0) << m_Output;
    EXPECT_EQ(Picture("ab.png").At(0, 0), GRASS_70);
    EXPECT_EQ(Picture("ba.png").At(0, 0), STONE_64);
    // Tiles: the other order draws every tile again.
    ASSERT_EQ(RunForSummary("--tiles map a.pak b.pak"), 0) << m_Output;
    EXPECT_EQ(Tile("0/0/0").At(0, 0), GRASS_70);
    ASSERT_EQ(RunForSummary("--tiles map b.pak a.pak"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 0, 1 tiles drawn, 0 kept, 1 chunks from 2 files\n");
    EXPECT_EQ(Tile("0/0/0").At(0, 0), STONE_64);
    ASSERT_EQ(RunForSummary("--tiles map b.pak a.pak"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 0, 0 tiles drawn, 1 kept, 1 chunks from 2 files\n");
    // An input added anywhere keeps the order of the others.
    WritePack("c.pak", {KnownChunk(1, 0)});
    ASSERT_EQ(RunForSummary("--tiles map b.pak c.pak a.pak"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 0, 1 tiles drawn, 0 kept, 2 chunks from 3 files\n");
    EXPECT_EQ(Tile("0/0/0").At(0, 0), STONE_64);
    const std::string Here = fs::canonical(m_Dir.Dir()).string();
    EXPECT_EQ(InputPaths(), nlohmann::json({Here + "/b.pak", Here + "/c.pak", Here + "/a.pak"}));
}

// Escaping keeps every UTF-8 character as it is, wherever it stands, and escapes each byte of
// what only looks like one: an overlong form, a character cut short at the end.
TEST(MapFolder, EscapingKeepsWholeCharactersAndNothingElse)
{
    struct sCase
    {
        const char* m_Name;
        const char* m_Escaped;
    };
    const sCase CASES[] = {
        {"t\xc3\xa9", "t\xc3\xa9"},                 // two bytes, ending the name
        {"\xe2\x82\xac", "\xe2\x82\xac"},           // three bytes, the whole name
        {"a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"}, // four bytes, ending the name
        {"\xc0\xaf", "%C0%AF"},                     // an overlong '/'
        {"\xc1\xbf", "%C1%BF"},                     // an overlong DEL
        {"a\xc3", "a%C3"},                          // cut short at the end
        {"\xe2\x82", "%E2%82"},
    };
    for (const sCase& Case : CASES)
    {
        EXPECT_EQ(Map::EscapeName(Case.m_Name), Case.m_Escaped) << Case.m_Escaped;
    }
}

// What stands at a name is seen without following it, with its change to the nanosecond; a
// name under a file is simply missing, and a symlinked file is never opened.
TEST(MapFolder, EntriesAreSeenAsTheyStandAndNeverOpenedThroughASymlink)
{
    TestSupport::cTempDir Dir;
    Dir.Write("tile.png", "x");
    fs::create_symlink("tile.png", Dir.Path("link.png"));
    const Map::cDescriptor Folder(open(Dir.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(Folder);

    EXPECT_EQ(Map::EntryAt(Folder.Get(), "tile.png"), Map::eEntry::File);
    EXPECT_EQ(Map::EntryAt(Folder.Get(), "link.png"), Map::eEntry::Link);
    EXPECT_EQ(Map::EntryAt(Folder.Get(), "none"), Map::eEntry::Missing);
    EXPECT_EQ(Map::EntryAt(Folder.Get(), "tile.png/0"), Map::eEntry::Missing);

    const struct timespec Times[2] = {{1000, 5}, {1000, 5}};
    ASSERT_EQ(utimensat(Folder.Get(), "tile.png", Times, 0), 0);
    Support::sFileStamp Stamp;
    Map::EntryAt(Folder.Get(), "tile.png", &Stamp);
    struct stat Info;
    ASSERT_EQ(stat(Dir.Path("tile.png").c_str(), &Info), 0);
    EXPECT_EQ(Stamp.m_Size, 1u);
    EXPECT_EQ(Stamp.m_ModifiedSeconds, 1000);
    EXPECT_EQ(Stamp.m_ModifiedNanoseconds, 5);
    EXPECT_EQ(Stamp.m_Inode, uint64_t(Info.st_ino));

    EXPECT_TRUE(Map::OpenFileIn(Folder.Get(), "tile.png"));
    errno = 0;
    EXPECT_FALSE(Map::OpenFileIn(Folder.Get(), "link.png"));
    EXPECT_EQ(errno, ELOOP);
}

// A folder lists the same names however often it is listed.
TEST(MapFolder, AFolderListsTheSameNamesEachTime)
{
    TestSupport::cTempDir Dir;
    Dir.Write("a", "");
    Dir.Write("b", "");
    const Map::cDescriptor Folder(open(Dir.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(Folder);
    for (int Listing = 0; Listing < 2; ++Listing)
    {
        std::vector<std::string> Names;
        ASSERT_TRUE(Map::NamesIn(Folder.Get(), Names));
        std::sort(Names.begin(), Names.end());
        EXPECT_EQ(Names, (std::vector<std::string>{"a", "b"})) << "listing " << Listing;
    }
}

// A folder listed through its own descriptor gives every name, over many reads of entries.
TEST(MapFolder, AFolderListedThroughItsOwnDescriptorGivesEveryName)
{
    TestSupport::cTempDir Dir;
    std::vector<std::string> Made;
    for (int Index = 0; Index < 1500; ++Index)
    {
        Made.push_back(".pakmap-" + std::to_string(Index) + std::string(40, 'x') + ".png");
        Dir.Write(Made.back(), "");
    }
    std::sort(Made.begin(), Made.end());
    const Map::cDescriptor Folder(open(Dir.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(Folder);
    std::vector<std::string> Names;
    ASSERT_TRUE(Map::ListOwnFolder(Folder.Get(), Names));
    std::sort(Names.begin(), Names.end());
    EXPECT_EQ(Names, Made);
    EXPECT_FALSE(Map::ListOwnFolder(-1, Names));
}

TEST_F(PakmapTilesFolderTest, EveryNameReadsBackFromTheRecordByteForByte)
{
    struct sCase
    {
        const char* m_Folder;
        const char* m_Recorded;
    };
    const sCase CASES[] = {
        {"caf\xe9", "caf%E9"},                      // Latin-1
        {"100%E9", "100%25E9"},                     // looks like an escape
        {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, // UTF-8 stays as it is
        {"\xed\xa0\x80", "%ED%A0%80"},              // a surrogate is not UTF-8
        {"\xff\xfe", "%FF%FE"},
    };
    const std::string Here = fs::canonical(m_Dir.Dir()).string();
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Recorded);
        const std::string Folder = Case.m_Folder;
        fs::create_directories(m_Dir.Path(Folder + "/world"));
        WritePack(Folder + "/world/a.pak", {KnownChunk(0, 0)});
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary("--tiles map " + Quote(Folder + "/world")), 0) << m_Output;
        const nlohmann::json Json = Record();
        ASSERT_TRUE(Json.is_object());
        EXPECT_EQ(InputPaths(), nlohmann::json({Here + "/" + Case.m_Recorded + "/world/a.pak"}));
        // Read back as the same name: the tile is kept.
        ASSERT_EQ(RunForSummary("--tiles map " + Quote(Folder + "/world")), 0) << m_Output;
        EXPECT_EQ(m_Output, "map: zooms 0 to 0, 0 tiles drawn, 1 kept, 1 chunks from 1 files\n");
        std::string Name;
        ASSERT_TRUE(Map::UnescapeName(Map::EscapeName(Folder), Name));
        EXPECT_EQ(Name, Folder);
    }
    std::string Name;
    for (const char* Bad : {"%", "a%4", "%G0", "%%"})
    {
        EXPECT_FALSE(Map::UnescapeName(Bad, Name)) << Bad;
    }
}

TEST_F(PakmapTest, EachRangeTakesItsLargestValueAndRefusesTheNext)
{
    WritePack("good.pak", {KnownChunk(0, 0)});
    const std::string MAX = std::to_string(Map::MAX_BLOCK), MIN = std::to_string(Map::MIN_BLOCK);
    struct sCase
    {
        std::string m_Taken;
        std::string m_Refused;
    };
    const sCase CASES[] = {
        {"--scale 16", "--scale 17"},
        {"--scale 1", "--scale 0"},
        {"-j 256", "-j 257"},
        {"-z 9", "-z 10"},
        {"-z 1", "-z 0"},
        {"--max-y 127", "--max-y 128"},
        {"--max-y 0", "--max-y -1"},
        {"--area 0,0," + MAX + ",15", "--area 0,0," + std::to_string(Map::MAX_BLOCK + 1) + ",15"},
        {"--area " + MIN + ",0,15,15", "--area " + std::to_string(Map::MIN_BLOCK - 1) + ",0,15,15"},
        {"--tiles map --scale 16", "--tiles map --scale 17"},
    };
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Taken);
        // Taken: no usage error, whatever the drawing makes of it.
        EXPECT_NE(Run(Case.m_Taken + " good.pak"), 2) << m_Output;
        EXPECT_EQ(m_Output.find("Usage: pakmap"), std::string::npos) << m_Output;
        EXPECT_EQ(Run(Case.m_Refused + " good.pak"), 2) << m_Output;
        EXPECT_NE(m_Output.find("Usage: pakmap"), std::string::npos) << m_Output;
    }
}

// ---- Every numbered block, the nether by its roof, and the tiles' encoder ----

// Ids no block ever had: the rest of 0-255 have colours.
bool NeverABlock(int a_Id)
{
    return (a_Id == 253) || (a_Id == 254);
}

TEST(MapColours, EveryIdAndDataIsInTheTableOrCounted)
{
    // One chunk per id, its Data value x on column (x, z) at sea level, drawn as the map draws.
    for (int Id = 0; Id < 256; ++Id)
    {
        sChunk Chunk = FlatChunk(0, 0);
        for (int X = 0; X < 16; ++X)
        {
            for (int Z = 0; Z < 16; ++Z)
            {
                SetColumn(Chunk, X, Z, STONE, 63, static_cast<uint8_t>(Id), 64,
                          static_cast<uint8_t>(X));
            }
        }
        const std::string Block = BlockOf(Chunk);
        std::vector<unsigned char> Pixels(16 * 16 * 4, 0);
        Map::cIdCounts Unknown = {};
        Map::RenderChunk(reinterpret_cast<const unsigned char*>(Block.data()), 1, Pixels.data(),
                         16 * 4, {}, {}, Unknown);
        // Air draws what lies below it.
        const bool bCounted = NeverABlock(Id);
        EXPECT_EQ(Unknown[static_cast<size_t>(Id)], bCounted ? 256u : 0u) << "id " << Id;
        for (int Data = 0; Data < 16; ++Data)
        {
            const unsigned char* Pixel = Pixels.data() + 4 * Data;
            const sRgba Drawn = {Pixel[0], Pixel[1], Pixel[2], Pixel[3]};
            EXPECT_EQ(Drawn == Map::UNKNOWN_COLOUR, bCounted) << "id " << Id << " data " << Data;
            if (Id != Map::AIR)
            {
                EXPECT_EQ(Drawn,
                          Map::PaletteColour(static_cast<uint8_t>(Id), static_cast<uint8_t>(Data)))
                    << "id " << Id << " data " << Data << ": sea level is the palette's colour";
            }
        }
    }
}

TEST(MapColours, DataVariantsThatChangeTheViewHaveTheirOwnColours)
{
    // Each set of blocks is told apart from above: no two of its colours are the same.
    struct sCase
    {
        const char* m_Name;
        std::vector<std::pair<int, int>> m_Blocks; // id, Data
    };
    auto SixteenData = [](int a_Id)
    {
        std::vector<std::pair<int, int>> Blocks;
        for (int Data = 0; Data < 16; ++Data)
        {
            Blocks.push_back({a_Id, Data});
        }
        return Blocks;
    };
    auto SixteenIds = [](int a_First)
    {
        std::vector<std::pair<int, int>> Blocks;
        for (int Id = a_First; Id < a_First + 16; ++Id)
        {
            Blocks.push_back({Id, 0});
        }
        return Blocks;
    };
    const sCase CASES[] = {
        {"wool", SixteenData(35)},
        {"stained glass", SixteenData(95)},
        {"stained clay", SixteenData(159)},
        {"stained glass panes", SixteenData(160)},
        {"carpets", SixteenData(171)},
        {"concrete", SixteenData(251)},
        {"concrete powder", SixteenData(252)},
        {"boxes, one id a colour", SixteenIds(219)},
        {"glazed clay, one id a colour", SixteenIds(235)},
        {"logs", {{17, 0}, {17, 1}, {17, 2}, {17, 3}, {162, 0}, {162, 1}}},
        {"leaves", {{18, 0}, {18, 1}, {18, 2}, {18, 3}, {161, 0}, {161, 1}}},
        {"planks", {{5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {5, 5}}},
        {"stone kinds", {{1, 0}, {1, 1}, {1, 3}, {1, 5}}},
        {"sand", {{12, 0}, {12, 1}}},
        {"flowers", {{38, 0}, {38, 1}, {38, 2}, {38, 3}, {38, 5}, {38, 6}, {38, 8}}},
    };
    for (const sCase& Case : CASES)
    {
        std::vector<sRgba> Seen;
        for (const std::pair<int, int>& Block : Case.m_Blocks)
        {
            const sRgba Colour = Map::PaletteColour(static_cast<uint8_t>(Block.first),
                                                    static_cast<uint8_t>(Block.second));
            EXPECT_EQ(std::count(Seen.begin(), Seen.end(), Colour), 0)
                << Case.m_Name << ": id " << Block.first << " data " << Block.second;
            Seen.push_back(Colour);
        }
    }
    // The positions and halves Data also holds do not change the colour.
    EXPECT_EQ(Map::PaletteColour(162, 1 + 4), Map::PaletteColour(162, 1)) << "a lying log";
    EXPECT_EQ(Map::PaletteColour(161, 1 + 8), Map::PaletteColour(161, 1)) << "leaves to decay";
    EXPECT_EQ(Map::PaletteColour(126, 3 + 8), Map::PaletteColour(126, 3)) << "an upper slab";
}

TEST_F(PakmapTest, IdsOfRealWorldsPastTheOldTableAreDrawnInTheirColours)
{
    // The ids one real world drew in magenta, at sea level (the palette's own colour).
    const uint8_t IDS[] = {133, 134, 139, 152, 157, 158, 159, 170};
    sChunk Chunk = FlatChunk(0, 0);
    for (size_t Index = 0; Index < sizeof(IDS); ++Index)
    {
        SetColumn(Chunk, static_cast<int>(Index), 0, STONE, 63, IDS[Index], 64, 14);
    }
    WritePack("world/new.pak", {Chunk});
    ASSERT_EQ(RunForErrors("-o map.png world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "") << "no id is counted";
    const sPicture Map = Picture("map.png");
    for (size_t Index = 0; Index < sizeof(IDS); ++Index)
    {
        EXPECT_EQ(Map.At(static_cast<unsigned>(Index), 0), Map::PaletteColour(IDS[Index], 14))
            << "id " << int(IDS[Index]);
        EXPECT_NE(Map.At(static_cast<unsigned>(Index), 0), Map::UNKNOWN_COLOUR);
    }
}

// A chunk with a bedrock block at y 127 on a_Columns of its columns, grass at 70 elsewhere.
sChunk RoofedColumns(int32_t a_X, int32_t a_Z, int a_Columns)
{
    sChunk Chunk = FlatChunk(a_X, a_Z);
    for (int Column = 0; Column < a_Columns; ++Column)
    {
        SetFixtureBlock(Chunk, Column % 16, 127, Column / 16, BEDROCK, 0);
    }
    return Chunk;
}

TEST_F(PakmapTest, TheNetherIsFoundByItsRoofWhateverItsFolder)
{
    const sRgba Lava = {175, 74, 14, 255};
    const sRgba Roof = {111, 111, 111, 255};
    const std::string Notice = "pakmap: most columns start with bedrock at y 127, the nether: "
                               "drawing below its ceiling (--skip-ceiling; --no-skip-ceiling "
                               "draws the roof)\n";
    struct sCase
    {
        const char* m_Name;
        std::vector<sChunk> m_Chunks;
        const char* m_Options;
        bool m_bNotice;
        sRgba m_At55; // pixel (5, 5): lava below a nether roof, or grass
    } const CASES[] = {
        {"a nether in a folder of another name",
         {NetherChunk(0, 0), NetherChunk(1, 0)},
         "",
         true,
         Lava},
        {"the nether, its roof asked for", {NetherChunk(0, 0)}, "--no-skip-ceiling ", false, Roof},
        {"a quarter of the chunks roofed",
         {NetherChunk(0, 0), FlatChunk(1, 0), FlatChunk(0, 1), FlatChunk(1, 1)},
         "",
         false,
         Roof},
        {"three quarters roofed",
         {NetherChunk(0, 0), NetherChunk(1, 0), NetherChunk(0, 1), FlatChunk(1, 1)},
         "",
         true,
         Lava},
        {"a few bedrock columns in every chunk",
         {RoofedColumns(0, 0, 40), RoofedColumns(1, 0, 40)},
         "",
         false,
         GRASS_70},
        // Column (5, 5) is one of the roofed: its bedrock, or the grass below it.
        {"exactly half the columns is not most", {RoofedColumns(0, 0, 128)}, "", false, Roof},
        {"one column more than half", {RoofedColumns(0, 0, 129)}, "", true, GRASS_70},
    };
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(Case.m_Name);
        fs::remove_all(m_Dir.Path("caves"));
        fs::create_directories(m_Dir.Path("caves"));
        WritePack("caves/X0_Z0.pak", Case.m_Chunks);
        ASSERT_EQ(RunForErrors(std::string(Case.m_Options) + "-o map.png caves"), 0) << m_Output;
        EXPECT_EQ(m_Output, Case.m_bNotice ? Notice : "");
        EXPECT_EQ(Picture("map.png").At(5, 5), Case.m_At55);
    }
    // The tiles take the same default, and say so the same way.
    fs::remove_all(m_Dir.Path("caves"));
    fs::create_directories(m_Dir.Path("caves"));
    WritePack("caves/X0_Z0.pak", {NetherChunk(0, 0)});
    ASSERT_EQ(RunForErrors("--tiles map caves"), 0) << m_Output;
    EXPECT_EQ(m_Output, Notice);
    EXPECT_EQ(Picture("map/0/0/0.png").At(5, 5), Lava);
}

TEST_F(PakmapTilesTest, TilesAreStrictPngsAndAFailingCompressorLeavesNone)
{
    WriteTwoPacks();
    ASSERT_EQ(Run("--tiles map world"), 0) << m_Output;
    std::vector<std::string> Names = TileNames();
    ASSERT_EQ(Names.size(), 5u);
    for (const std::string& Name : Names)
    {
        // Each tile's IEND included: its CRC is ae426082, whatever CRC the tile's data has.
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/" + Name), Bytes));
        EXPECT_EQ(StrictPng::Check(Bytes), "") << Name;
        EXPECT_EQ(Bytes.substr(Bytes.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12))
            << Name;
    }
    // A compressor that fails: the run says so and fails, and writes no tile.
    fs::remove_all(m_Dir.Path("map"));
    std::string Output;
    EXPECT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                          TestSupport::WithFaults("deflate#1+") + "timeout 10 " +
                                          Quote(PAKMAP_PATH) + " --tiles map world 2>&1",
                                      Output),
              1)
        << Output;
    EXPECT_NE(Output.find("pakmap: cannot compress a tile"), std::string::npos) << Output;
    EXPECT_TRUE(TileNames().empty());
}

namespace
{

// The documented relief rule applied to a colour: each channel times a_Numerator / 256,
// capped at 255.
sRgba Relieved(sRgba a_Colour, int a_Numerator)
{
    auto Channel = [a_Numerator](uint8_t a_Value)
    { return static_cast<uint8_t>(std::min(255, a_Value * a_Numerator / 256)); };
    return {Channel(a_Colour.m_R), Channel(a_Colour.m_G), Channel(a_Colour.m_B), a_Colour.m_A};
}

// Grass columns of the given heights (by block, relative to the chunk) in a chunk of air.
sChunk HeightChunk(int32_t a_X, int32_t a_Z, const std::function<int(int, int)>& a_Height)
{
    sChunk Chunk = AirChunk(a_X, a_Z);
    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            SetColumn(Chunk, X, Z, STONE, a_Height(X, Z) - 1, GRASS, a_Height(X, Z));
        }
    }
    return Chunk;
}

} // namespace

TEST(MapRelief, SlopesTowardsTheLightAreBrighterAndCapped)
{
    struct sCase
    {
        const char* m_Name;
        int m_Height, m_West, m_North, m_Numerator;
    };
    const sCase CASES[] = {
        {"flat land keeps its colour", 70, 70, 70, 256},
        {"a step up from the west is lit", 71, 70, 71, 256 + 16},
        {"a step up from both sides is lit twice", 71, 70, 70, 256 + 32},
        {"a step down lies in shade", 69, 70, 69, 256 - 16},
        {"a wall is capped", 100, 60, 60, 256 + 16 * 6},
        {"a pit is capped", 10, 60, 60, 256 - 16 * 6},
        {"no neighbour is flat beyond", 90, Map::NO_HEIGHT, Map::NO_HEIGHT, 256},
        {"only the neighbour there counts", 72, Map::NO_HEIGHT, 70, 256 + 32},
        {"nothing drawn is not shaded", Map::NO_HEIGHT, 70, 70, 256},
    };
    for (const sCase& Case : CASES)
    {
        EXPECT_EQ(Map::ReliefNumerator(Case.m_Height, Case.m_West, Case.m_North), Case.m_Numerator)
            << Case.m_Name;
    }
}

// A hill peaked at block (511, 511): four chunks meeting where a chunk, a region and a tile
// border cross. Every pixel follows the rule from its west and north neighbours, whichever
// chunk, region or tile they lie in, and the tiles hold the picture's pixels.
TEST_F(PakmapTilesTest, ReliefIsSeamlessAcrossChunkRegionAndTileBorders)
{
    auto Height = [](int64_t a_X, int64_t a_Z)
    { return static_cast<int>(90 - std::abs(a_X - 511) - std::abs(a_Z - 511)); };
    std::vector<sChunk> Chunks;
    for (int32_t ChunkZ : {31, 32})
    {
        for (int32_t ChunkX : {31, 32})
        {
            Chunks.push_back(HeightChunk(ChunkX, ChunkZ,
                                         [&](int a_X, int a_Z)
                                         { return Height(ChunkX * 16 + a_X, ChunkZ * 16 + a_Z); }));
        }
    }
    WriteWorld(Chunks);
    ASSERT_EQ(Run("-o map.png world"), 0) << m_Output;
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    const sPicture Map = Picture("map.png");
    ASSERT_EQ(Map.m_Width, 32u);
    ASSERT_EQ(Map.m_Height, 32u);
    // The four tiles do not shrink to fewer, so the deepest zoom is the only one.
    std::map<std::pair<int, int>, sPicture> Tiles;
    for (int TileZ : {1, 2})
    {
        for (int TileX : {1, 2})
        {
            Tiles[{TileX, TileZ}] =
                Tile("0/" + std::to_string(TileX) + "/" + std::to_string(TileZ));
        }
    }
    for (int64_t Z = 496; Z < 528; ++Z)
    {
        for (int64_t X = 496; X < 528; ++X)
        {
            const int West = (X > 496) ? Height(X - 1, Z) : Map::NO_HEIGHT;
            const int North = (Z > 496) ? Height(X, Z - 1) : Map::NO_HEIGHT;
            const sRgba Expected = Relieved(Map::ColumnColour({GRASS, 0, Height(X, Z), 0}),
                                            Map::ReliefNumerator(Height(X, Z), West, North));
            ASSERT_EQ(Map.At(unsigned(X - 496), unsigned(Z - 496)), Expected) << X << ", " << Z;
            const sPicture& Tile = Tiles[{int(X / 256), int(Z / 256)}];
            ASSERT_EQ(Tile.At(unsigned(X % 256), unsigned(Z % 256)), Expected) << X << ", " << Z;
        }
    }
    // The lit side of the hill is brighter than the shaded side at the same height.
    const sRgba Lit = Map.At(510 - 496, 510 - 496);
    const sRgba Shaded = Map.At(512 - 496, 512 - 496);
    EXPECT_GT(Lit.m_G, Shaded.m_G);
}

namespace
{

constexpr uint8_t TORCH = 50, GLOWSTONE = 89;

void SetNibble(std::string& a_Array, int a_X, int a_Y, int a_Z, uint8_t a_Value)
{
    const size_t Index = FixtureIndex(a_X, a_Y, a_Z);
    char& Pair = a_Array[Index / 2];
    Pair = static_cast<char>((Index % 2 == 0) ? ((Pair & 0xf0) | a_Value)
                                              : ((Pair & 0x0f) | (a_Value << 4)));
}

// Grass at 70 under the open sky (sky light 15 above it), with two caves under it whose floor
// is stone at y 29, the air from 30 to 33 out of the sky's reach: an unlit one under columns
// x 2-4, z 2-4, and one under x 8-10, z 2-4 with a torch on its floor at (9, 30, 3) lighting
// its air at 12. A glowstone block on the grass at (12, 71, 12) lights the air over it at 15.
sChunk CavesChunk(int32_t a_X, int32_t a_Z)
{
    sChunk Chunk = FlatChunk(a_X, a_Z);
    for (int X = 0; X < 16; ++X)
    {
        for (int Z = 0; Z < 16; ++Z)
        {
            for (int Y = 71; Y < 128; ++Y)
            {
                SetNibble(Chunk.m_SkyLight, X, Y, Z, 15);
            }
        }
    }
    for (int FirstX : {2, 8})
    {
        for (int X = FirstX; X < FirstX + 3; ++X)
        {
            for (int Z = 2; Z < 5; ++Z)
            {
                for (int Y = 30; Y <= 33; ++Y)
                {
                    SetFixtureBlock(Chunk, X, Y, Z, Map::AIR, 0);
                    SetNibble(Chunk.m_BlockLight, X, Y, Z, (FirstX == 8) ? 12 : 0);
                }
            }
        }
    }
    SetFixtureBlock(Chunk, 9, 30, 3, TORCH, 0);
    SetNibble(Chunk.m_BlockLight, 9, 30, 3, 14);
    SetFixtureBlock(Chunk, 12, 71, 12, GLOWSTONE, 0);
    SetNibble(Chunk.m_BlockLight, 12, 71, 12, 15);
    SetNibble(Chunk.m_BlockLight, 12, 72, 12, 15);
    return Chunk;
}

bool InCave(int a_FirstX, int a_X, int a_Z)
{
    return (a_X >= a_FirstX) && (a_X < a_FirstX + 3) && (a_Z >= 2) && (a_Z < 5);
}

} // namespace

TEST(MapViews, TheCaveScaleRunsFromRedDeepToBlueHigh)
{
    EXPECT_EQ(Map::CaveColour(0), Map::CAVE_STOPS[0].m_Colour);
    EXPECT_EQ(Map::CaveColour(127), (sRgba{70, 80, 220, 255}));
    EXPECT_EQ(Map::CaveColour(32), (sRgba{220, 200, 60, 255}));
    // Halfway between the stops at 16 and 32.
    EXPECT_EQ(Map::CaveColour(24), (sRgba{220, 160, 50, 255}));
    EXPECT_EQ(Map::NightNumerator(Map::FULL_LIGHT), 256);
    EXPECT_EQ(Map::NightNumerator(0), Map::NIGHT_DARK);
}

// Each view of the same chunk, pixel by pixel by the documented rules: caves show both caves
// by their floor's height, lit caves only the one with the torch, night darkens all but what
// is lit at 15.
TEST_F(PakmapTest, NightAndCavesShowWhatTheLightAndTheFloorsSay)
{
    WritePack("world/caves.pak", {CavesChunk(0, 0)});
    for (const char* View : {"day", "night", "caves", "lit-caves"})
    {
        ASSERT_EQ(Run(std::string("--no-relief --view ") + View + " -o " + View + ".png world"), 0)
            << m_Output;
    }
    ASSERT_EQ(Run("--no-relief --lit-caves -o lit.png world"), 0) << m_Output;
    const sPicture Day = Picture("day.png"), Night = Picture("night.png"),
                   Caves = Picture("caves.png"), LitCaves = Picture("lit-caves.png"),
                   Lit = Picture("lit.png");
    const sRgba Grass = Map::ColumnColour({GRASS, 0, 70, 0});
    const sRgba Floor = Map::CaveColour(29);
    for (unsigned Z = 0; Z < 16; ++Z)
    {
        for (unsigned X = 0; X < 16; ++X)
        {
            SCOPED_TRACE(std::to_string(X) + ", " + std::to_string(Z));
            const bool bUnlitCave = InCave(2, int(X), int(Z));
            const bool bLitCave = InCave(8, int(X), int(Z));
            const bool bTorch = (X == 9) && (Z == 3);
            const sRgba CaveFloor = bTorch ? Map::CaveColour(30) : Floor;
            EXPECT_EQ(Caves.At(X, Z), (bUnlitCave || bLitCave) ? CaveFloor : Map::NO_CAVE_COLOUR);
            EXPECT_EQ(LitCaves.At(X, Z), bLitCave ? CaveFloor : Map::NO_CAVE_COLOUR);
            EXPECT_EQ(Lit.At(X, Z), LitCaves.At(X, Z));
            const bool bGlowstone = (X == 12) && (Z == 12);
            if (bGlowstone)
            {
                EXPECT_EQ(Night.At(X, Z), Day.At(X, Z));
                continue;
            }
            EXPECT_EQ(Day.At(X, Z), Grass);
            // Moonlight: sky light 15 counts as 4.
            EXPECT_EQ(Night.At(X, Z), Relieved(Grass, Map::NightNumerator(Map::NIGHT_SKY)));
            EXPECT_LT(Night.At(X, Z).m_G, Day.At(X, Z).m_G);
        }
    }
}

TEST_F(PakmapTest, ViewsAreRefusedWhereTheyMeanNothing)
{
    WritePack("world/caves.pak", {CavesChunk(0, 0)});
    for (const char* Arguments :
         {"--view dusk -o map.png world", "--view night --lit-caves world",
          "--tiles map --view night world", "--layers day world",
          "--tiles map --layers day,dusk world", "--tiles map --layers day,day world"})
    {
        EXPECT_EQ(RunForErrors(Arguments), 2) << Arguments << ": " << m_Output;
        EXPECT_EQ(m_Output.rfind("pakmap: ", 0), 0u) << m_Output;
    }
    EXPECT_FALSE(Exists("map.png"));
    EXPECT_FALSE(Exists("map"));
}

// Every view drawn as a layer of the tiles holds the pixels of the same view drawn as one
// picture, across a tile border, with relief; each layer lies in its own tree.
TEST_F(PakmapTilesTest, EachLayerHoldsThePixelsOfItsViewAsOnePicture)
{
    sChunk West = CavesChunk(15, 0), East = CavesChunk(16, 0);
    SetColumn(East, 0, 7, STONE, 75, GRASS, 76); // a step at the tile border
    WritePack("world/a.pak", {West, East});
    ASSERT_EQ(RunForSummary("--tiles map --layers day,night,caves,lit-caves world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 1, 12 tiles drawn, 0 kept, 2 chunks from 1 files\n");
    for (const char* View : {"day", "night", "caves", "lit-caves"})
    {
        SCOPED_TRACE(View);
        ASSERT_EQ(Run(std::string("--view ") + View + " -o " + View + ".png world"), 0) << m_Output;
        const sPicture Whole = Picture(std::string(View) + ".png");
        const std::string Tree = (std::string(View) == "day") ? "" : std::string(View) + "/";
        const sPicture Left = Tile(Tree + "1/0/0"), Right = Tile(Tree + "1/1/0");
        for (unsigned Z = 0; Z < 16; ++Z)
        {
            for (unsigned X = 0; X < 32; ++X)
            {
                ASSERT_EQ(Whole.At(X, Z), (X < 16) ? Left.At(240 + X, Z) : Right.At(X - 16, Z))
                    << X << ", " << Z;
            }
        }
    }
    std::string Json;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/map.json"), Json));
    const nlohmann::json Record = nlohmann::json::parse(Json);
    EXPECT_EQ(Record["tile_files"], nlohmann::json::parse(R"(["0/0/0.png", "1/0/0.js",
        "1/0/0.png", "1/1/0.js", "1/1/0.png", "caves/0/0/0.png", "caves/1/0/0.png", "caves/1/1/0.png",
        "lit-caves/0/0/0.png", "lit-caves/1/0/0.png", "lit-caves/1/1/0.png", "night/0/0/0.png",
        "night/1/0/0.png", "night/1/1/0.png"])"));
    EXPECT_EQ(Record["layers"]["night"]["tile_path"], "night/{zoom}/{x}/{z}.png");
}

// A layer added, kept or dropped costs only its own tiles; the others are kept.
TEST_F(PakmapTilesTest, EachLayerIsRedrawnOnItsOwn)
{
    WriteTwoPacks();
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 2 chunks from 2 files\n");
    ASSERT_EQ(RunForSummary("--tiles map --layers day,night world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 5 tiles drawn, 5 kept, 2 chunks from 2 files\n");
    ASSERT_EQ(RunForSummary("--tiles map --layers day,night world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 2, 0 tiles drawn, 10 kept, 2 chunks from 2 files\n");
    // Relief is a setting of every layer.
    ASSERT_EQ(RunForSummary("--tiles map --layers night --no-relief world"), 0) << m_Output;
    EXPECT_EQ(m_Output,
              "map: zooms 0 to 2, 5 tiles drawn, 0 kept, 5 removed, 2 chunks from 2 files\n");
    EXPECT_FALSE(Exists("map/0"));
    EXPECT_FALSE(Exists("map/2"));
    EXPECT_TRUE(Exists("map/night/2/2/0.png"));
}

// Relief shades a tile's first column against the chunks west of it: a newer pack there
// redraws it too, and it then holds the pixels of a picture drawn afresh.
TEST_F(PakmapTilesTest, ATileIsRedrawnWhenTheChunksItIsShadedAgainstChange)
{
    WritePack("world/a.pak", {FlatChunk(15, 0)});
    WritePack("world/b.pak", {FlatChunk(16, 0)});
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    sChunk Higher = FlatChunk(15, 0);
    for (int Z = 0; Z < 16; ++Z)
    {
        SetColumn(Higher, 15, Z, STONE, 79, GRASS, 80);
    }
    WritePack("world/a.pak", {Higher});
    TestSupport::RunCommand("touch -d '+1 minute' " + Quote(m_Dir.Path("world/a.pak")), m_Output);
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 1, 3 tiles drawn, 0 kept, 2 chunks from 2 files\n");
    ASSERT_EQ(Run("-o map.png world"), 0) << m_Output;
    const sPicture Whole = Picture("map.png");
    const sPicture Right = Tile("1/1/0");
    for (unsigned Z = 0; Z < 16; ++Z)
    {
        ASSERT_EQ(Right.At(0, Z), Whole.At(16, Z)) << Z;
    }
    EXPECT_LT(Right.At(0, 0).m_G, GRASS_70.m_G); // in the shade of the higher column
}

// A pack gone takes the shade its chunks cast over the tile east of them: that tile is drawn
// again too, though none of its own inputs changed.
TEST_F(PakmapTilesTest, ATileShadedAgainstAGoneInputIsRedrawn)
{
    sChunk Higher = FlatChunk(15, 0);
    for (int Z = 0; Z < 16; ++Z)
    {
        SetColumn(Higher, 15, Z, STONE, 79, GRASS, 80);
    }
    WritePack("world/a.pak", {Higher});
    WritePack("world/b.pak", {FlatChunk(16, 0)});
    WritePack("world/c.pak", {FlatChunk(0, 0)}); // keeps the tiles where they are
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_LT(Tile("1/1/0").At(0, 0).m_G, GRASS_70.m_G);
    fs::remove(m_Dir.Path("world/a.pak"));
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    EXPECT_EQ(m_Output, "map: zooms 0 to 1, 3 tiles drawn, 0 kept, 2 chunks from 2 files\n");
    ASSERT_EQ(Run("-o map.png world"), 0) << m_Output;
    const sPicture Whole = Picture("map.png");
    const sPicture Right = Tile("1/1/0");
    for (unsigned Z = 0; Z < 16; ++Z)
    {
        ASSERT_EQ(Right.At(0, Z), Whole.At(256, Z)) << Z;
    }
}

namespace
{

constexpr uint8_t BED = 26, SPAWNER = 52, CHEST = 54, SIGN_POST = 63, PORTAL = 90;

// Grass at 70 with the blocks players look for: a spawner at (3, 20, 5), a chest at
// (4, 71, 6), a sign at (5, 71, 7), a bed (foot at (6, 71, 8), head at (6, 71, 9)) and a
// portal two wide and three high from (8, 71, 10).
sChunk MarkedChunk(int32_t a_X, int32_t a_Z)
{
    sChunk Chunk = FlatChunk(a_X, a_Z);
    SetFixtureBlock(Chunk, 3, 20, 5, SPAWNER, 0);
    SetFixtureBlock(Chunk, 4, 71, 6, CHEST, 0);
    SetFixtureBlock(Chunk, 5, 71, 7, SIGN_POST, 0);
    SetFixtureBlock(Chunk, 6, 71, 8, BED, 0);
    SetFixtureBlock(Chunk, 6, 71, 9, BED, 8);
    for (int Y = 71; Y < 74; ++Y)
    {
        SetFixtureBlock(Chunk, 8, Y, 10, PORTAL, 0);
        SetFixtureBlock(Chunk, 9, Y, 10, PORTAL, 0);
    }
    return Chunk;
}

nlohmann::json ExpectedMarkers(int64_t a_X, int64_t a_Z)
{
    auto Marker = [&](int a_DX, int a_Y, int a_DZ, const char* a_Kind, int a_Block)
    {
        return nlohmann::json{
            {"x", a_X + a_DX}, {"y", a_Y}, {"z", a_Z + a_DZ}, {"kind", a_Kind}, {"block", a_Block}};
    };
    return nlohmann::json::array({Marker(3, 20, 5, "spawner", SPAWNER),
                                  Marker(4, 71, 6, "chest", CHEST),
                                  Marker(5, 71, 7, "sign", SIGN_POST), Marker(6, 71, 9, "bed", BED),
                                  Marker(8, 71, 10, "portal", PORTAL)});
}

} // namespace

// markers.json beside the tiles: one marker per spawner, chest, sign, bed and portal at its
// block, the spawn point from level.dat; kept tiles keep their chunks' markers, and markers
// are found again where the last run's are gone.
TEST_F(PakmapTilesTest, MarkersAreFoundByTheirBlocksAndKeptWithTheirTiles)
{
    WritePack("world/a.pak", {MarkedChunk(0, 0)});
    WritePack("world/b.pak", {MarkedChunk(40, -3)});
    cNbtBytes Level;
    Level.Compound("").Compound("Data").Int("SpawnX", 12).Int("SpawnY", 71).Int("SpawnZ", -40);
    Level.End().End();
    ASSERT_TRUE(
        WorldKit::WriteWholeFile(m_Dir.Path("level.dat"), WorldKit::GzipCompress(Level.Bytes())));
    nlohmann::json Expected = ExpectedMarkers(0, 0);
    for (const nlohmann::json& Marker : ExpectedMarkers(640, -48))
    {
        Expected.push_back(Marker);
    }
    // b.pak's chunk lies first: chunks go by z, then x.
    std::rotate(Expected.begin(), Expected.begin() + 5, Expected.end());
    auto Read = [this]()
    {
        std::string Bytes;
        EXPECT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/markers.json"), Bytes));
        return nlohmann::json::parse(Bytes);
    };
    for (const char* Step : {"drawn", "kept", "kept, the file gone"})
    {
        SCOPED_TRACE(Step);
        if (std::string(Step) == "kept, the file gone")
        {
            fs::remove(m_Dir.Path("map/markers.json"));
        }
        ASSERT_EQ(RunForSummary("--tiles map ."), 0) << m_Output;
        const nlohmann::json Markers = Read();
        EXPECT_EQ(Markers["made_by"], "pakmap");
        EXPECT_EQ(Markers["markers"], Expected) << Markers.dump(1);
        EXPECT_EQ(Markers["spawn"], (nlohmann::json{{"x", 12}, {"y", 71}, {"z", -40}}));
        std::string Script;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/markers.js"), Script));
        EXPECT_EQ(Script, "var MARKERS = " + Markers.dump() + ";\n");
    }
    EXPECT_NE(m_Output.find("0 tiles drawn"), std::string::npos) << m_Output;
    // A file that holds more than markers is not believed.
    ASSERT_TRUE(WorldKit::WriteWholeFile(
        m_Dir.Path("map/markers.json"),
        R"({"made_by": "pakmap", "markers": [{"x": 1, "y": 2, "z": 3, "kind": "<b>", "block": 1}]})"));
    ASSERT_EQ(RunForSummary("--tiles map ."), 0) << m_Output;
    EXPECT_EQ(Read()["markers"], Expected);
}

// The page in a browser: it opens on the largest of two far-apart clusters and lists both, a
// cluster's entry and the box go where they say, a layer's name in the address shows that
// layer's tiles, and nothing goes wrong in the page.
TEST_F(PakmapTilesTest, ThePageGoesToClustersPlacesAndLayers)
{
    const std::string Browser = BrowserOnPath();
    if (Browser.empty())
    {
        GTEST_SKIP() << "chromium is not on PATH: install Debian's chromium to open the map in a "
                        "browser";
    }
    WritePack("world/a.pak", {MarkedChunk(0, 0), FlatChunk(1, 0)});
    WritePack("world/b.pak", {CavesChunk(1000, 1000)});
    ASSERT_EQ(Run("--tiles map --layers day,night world"), 0) << m_Output;
    auto Open = [&](const std::string& a_Fragment)
    { return CheckedDom(Browser, "map/index.html" + a_Fragment); };
    auto Centre = [](const std::string& a_Dom)
    {
        std::smatch Found;
        return std::regex_search(a_Dom, Found, std::regex("data-centre=\"([^\"]*)\""))
                   ? Found[1].str()
                   : std::string("none");
    };
    const std::string Opened = Open("");
    EXPECT_EQ(Centre(Opened), "16,8") << Opened;
    EXPECT_NE(Opened.find("id=\"cluster-1\">x 16000..16015, z 16000..16015 (1 chunks)</a>"),
              std::string::npos)
        << Opened;
    EXPECT_EQ(Centre(Open("#click=cluster-1")), "16008,16008");
    const std::string Typed = Open("#type=" + std::string("100%2C%20-200"));
    EXPECT_EQ(Centre(Typed), "100,-200") << Typed;
    EXPECT_NE(Typed.find("leaflet-marker-icon"), std::string::npos) << Typed;
    const std::string Night = Open("#zoom=3&x=16008&z=16008&layer=night");
    EXPECT_NE(Night.find("data-layer=\"night\""), std::string::npos) << Night;
    EXPECT_NE(Night.find("src=\"night/"), std::string::npos) << Night;
    EXPECT_EQ(Night.find("src=\"3/"), std::string::npos) << Night;
    // Markers: grouped where they crowd, each with a popup naming what it is and where.
    const std::string Coarse = Open("#zoom=0&x=8&z=8&popup=first");
    EXPECT_NE(Coarse.find("marker-group"), std::string::npos) << Coarse;
    EXPECT_NE(Coarse.find("5 markers (1 spawner, 1 chest, 1 sign, 1 bed, 1 portal)"),
              std::string::npos)
        << Coarse;
    const std::string Deep = Open("#zoom=10&x=6&z=9&popup=first");
    EXPECT_NE(Deep.find("marker-bed"), std::string::npos) << Deep;
    EXPECT_NE(Deep.find("leaflet-popup-content"), std::string::npos) << Deep;
    EXPECT_FALSE(
        std::regex_search(Open("#zoom=0&x=8&z=8&markers=0"), std::regex("class=\"marker-")));
}

// A marked chunk's document with its tile entities: the sign's lines, the spawner's mob and
// the chest's two stacks.
std::string MarkedDocument(int32_t a_X, int32_t a_Z)
{
    const sChunk Chunk = MarkedChunk(a_X, a_Z);
    cNbtBytes Nbt;
    Nbt.Compound("").Compound("Level").Int("xPos", a_X).Int("zPos", a_Z);
    Nbt.ByteArray("Blocks", Chunk.m_Blocks).ByteArray("Data", Chunk.m_Data);
    Nbt.ByteArray("BlockLight", Chunk.m_BlockLight).ByteArray("SkyLight", Chunk.m_SkyLight);
    Nbt.List("TileEntities", cNBTCompound::TAG_Compound, 3);
    const int X = a_X * 16, Z = a_Z * 16;
    Nbt.String("id", "Sign").Int("x", X + 5).Int("y", 71).Int("z", Z + 7);
    Nbt.String("Text1", "Town").String("Text2", "hall").String("Text3", "").String("Text4", "");
    Nbt.End();
    Nbt.String("id", "MobSpawner").Int("x", X + 3).Int("y", 20).Int("z", Z + 5);
    Nbt.String("EntityId", "Zombie").End();
    Nbt.String("id", "Chest").Int("x", X + 4).Int("y", 71).Int("z", Z + 6);
    Nbt.List("Items", cNBTCompound::TAG_Compound, 2);
    Nbt.Short("id", 264).Byte("Count", 3).Byte("Slot", 0).End();
    Nbt.Short("id", 265).Byte("Count", 9).Byte("Slot", 1).End();
    Nbt.End();
    Nbt.End().End();
    return Nbt.Bytes();
}

// What the tile entities say reaches the markers, whether they are read from the region
// file drawn or from the side file that region2pak --keep-rest left beside the pack.
TEST_F(PakmapTilesTest, MarkersTellWhatTheirTileEntitiesSay)
{
    WorldKit::cRegionWriter Region;
    Region.AddRecord(0, WorldKit::ChunkRecord(WorldKit::ZlibCompress(MarkedDocument(0, 0))));
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), Region.Bytes()));
    std::string Converted;
    ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                          REGION2PAK_PATH + " --keep-rest 2>&1",
                                      Converted),
              0)
        << Converted;
    ASSERT_TRUE(Exists("world/X0_Z0.rest")) << Converted;
    nlohmann::json Expected = ExpectedMarkers(0, 0);
    Expected[0]["mob"] = "Zombie";
    Expected[1]["items"] = 2;
    Expected[2]["text"] = "Town\nhall\n\n";
    for (const char* Input : {"region", "world"})
    {
        SCOPED_TRACE(Input);
        fs::remove_all(m_Dir.Path("map"));
        ASSERT_EQ(RunForSummary(std::string("--tiles map ") + Input), 0) << m_Output;
        std::string Bytes;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/markers.json"), Bytes));
        EXPECT_EQ(nlohmann::json::parse(Bytes)["markers"], Expected) << Bytes;
        // Kept, the details stay.
        ASSERT_EQ(RunForSummary(std::string("--tiles map ") + Input), 0) << m_Output;
        ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/markers.json"), Bytes));
        EXPECT_EQ(nlohmann::json::parse(Bytes)["markers"], Expected) << Bytes;
    }
    // Without the side file the pack's markers are there, without what it would add.
    fs::remove(m_Dir.Path("world/X0_Z0.rest"));
    fs::remove_all(m_Dir.Path("map"));
    ASSERT_EQ(RunForSummary("--tiles map world"), 0) << m_Output;
    std::string Bytes;
    ASSERT_TRUE(WorldKit::ReadWholeFile(m_Dir.Path("map/markers.json"), Bytes));
    EXPECT_EQ(nlohmann::json::parse(Bytes)["markers"], ExpectedMarkers(0, 0)) << Bytes;
}

// A layer's folder and tiles, and the files of the markers and of the damage, are reached
// without a symlink as the day's are: one in their place is refused before anything is drawn.
TEST_F(PakmapTilesFolderTest, ASymlinkInALayerOrForTheMarkersIsRefusedBeforeAnythingIsDrawn)
{
    const std::pair<const char*, const char*> CASES[] = {
        {"night", "map/night is a symlink"},
        {"night/2", "map/night/2 is a symlink"},
        {"night/2/2/0.png", "map/night/2/2/0.png is a symlink"},
        {"markers.json", "map/markers.json is a symlink"},
        {"markers.js", "map/markers.js is a symlink"},
        {"damage.json", "map/damage.json is a symlink"},
        {"damage.js", "map/damage.js is a symlink"},
    };
    WriteTwoPacks();
    fs::create_directory(m_Dir.Path("outside"));
    for (const auto& [Entry, Named] : CASES)
    {
        SCOPED_TRACE(Entry);
        fs::remove_all(m_Dir.Path("map"));
        fs::remove_all(m_Dir.Path("outside/moved"));
        ASSERT_EQ(Run("--tiles map --layers day,night world"), 0) << m_Output;
        ReplaceWithSymlink(Entry, "outside/moved");
        fs::last_write_time(m_Dir.Path("world/b.pak"),
                            fs::file_time_type::clock::now() + std::chrono::hours(1));
        const auto Outside = Snapshot("outside");
        const auto Map = Snapshot("map");
        EXPECT_EQ(RunForErrors("--tiles map --layers day,night world"), 1);
        EXPECT_NE(m_Output.find(Named), std::string::npos) << m_Output;
        EXPECT_EQ(std::count(m_Output.begin(), m_Output.end(), '\n'), 1) << m_Output;
        EXPECT_EQ(Snapshot("outside"), Outside);
        EXPECT_EQ(Snapshot("map"), Map);
    }
}

namespace
{

// A region file r.0.0.mcr of four chunks in a row, the last two damaged: chunk (2, 0) with its
// stream cut in half, chunk (3, 0) without its Blocks; a_bMended stores (2, 0) whole.
std::string DamagedRegion(bool a_bMended)
{
    WorldKit::cRegionWriter Region;
    Region.AddChunk(0, FlatChunk(0, 0));
    Region.AddChunk(1, FlatChunk(1, 0));
    const std::string Stream = WorldKit::ZlibCompress(WorldKit::ChunkNbt(FlatChunk(2, 0)));
    Region.AddRecord(
        2, WorldKit::ChunkRecord(a_bMended ? Stream : Stream.substr(0, Stream.size() / 2)));
    const sChunk Third = FlatChunk(3, 0);
    cNbtBytes Nbt;
    Nbt.Compound("").Compound("Level").Int("xPos", 3).Int("zPos", 0);
    Nbt.ByteArray("Data", Third.m_Data).ByteArray("BlockLight", Third.m_BlockLight);
    Nbt.ByteArray("SkyLight", Third.m_SkyLight).End().End();
    Region.AddRecord(3, WorldKit::ChunkRecord(WorldKit::ZlibCompress(Nbt.Bytes())));
    return Region.Bytes();
}

} // namespace

// damage.json beside the tiles holds the chunks of the region files drawn that regioncheck
// calls damaged, in its words, and nothing else; it follows a changed file on a re-run, and
// is empty for packs.
TEST_F(PakmapTilesTest, DamagedChunksOfRegionFilesAreListedAsRegioncheckCallsThem)
{
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), DamagedRegion(false)));
    WorldKit::cRegionWriter Sound;
    Sound.AddChunk(8, FlatChunk(40, 0));
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.1.0.mcr"), Sound.Bytes()));
    auto Read = [this](const std::string& a_Folder)
    {
        const std::string Bytes = TestSupport::FileBytes(m_Dir.Path(a_Folder + "/damage.json"));
        EXPECT_EQ(TestSupport::FileBytes(m_Dir.Path(a_Folder + "/damage.js")),
                  "var DAMAGE = " + Bytes.substr(0, Bytes.size() - 1) + ";\n");
        return nlohmann::json::parse(Bytes);
    };
    // What regioncheck says of each chunk that is not ok: its place and status key in its
    // JSON report, its words in its text.
    std::string Report, Text;
    const std::string Checked = m_Dir.Path("region/r.0.0.mcr");
    EXPECT_EQ(
        TestSupport::RunCommand(Quote(REGIONCHECK_PATH) + " --json " + Quote(Checked), Report), 3);
    EXPECT_EQ(TestSupport::RunCommand(Quote(REGIONCHECK_PATH) + " " + Quote(Checked), Text), 3);
    nlohmann::json FromRegioncheck = nlohmann::json::array();
    const nlohmann::json Reported = nlohmann::json::parse(Report.substr(0, Report.find('\n')));
    for (const nlohmann::json& Chunk : Reported["chunks"])
    {
        if (Chunk["status"] != "ok")
        {
            FromRegioncheck.push_back({Chunk["x"], Chunk["z"], Chunk["slot"], Chunk["status"]});
        }
    }
    EXPECT_EQ(FromRegioncheck,
              nlohmann::json::parse(R"([[2, 0, 2, "stream-broken"], [3, 0, 3, "block-arrays"]])"))
        << Report;
    const std::string Input = fs::canonical(Checked).string();
    for (const char* Step : {"drawn", "kept", "kept, the file gone", "not believed"})
    {
        SCOPED_TRACE(Step);
        if (std::string(Step) == "kept, the file gone")
        {
            fs::remove(m_Dir.Path("map/damage.json"));
        }
        if (std::string(Step) == "not believed")
        {
            ASSERT_TRUE(WorldKit::WriteWholeFile(
                m_Dir.Path("map/damage.json"),
                R"({"made_by": "pakmap", "files": [{"input": ")" + Input +
                    R"(", "name": "<b>", "chunks": [{"x": 9, "z": 9, "slot": 2, "status": "ok", "words": "ok"}]}]})"));
        }
        ASSERT_EQ(RunForSummary("--tiles map region"), 1) << m_Output;
        const nlohmann::json Damage = Read("map");
        EXPECT_EQ(Damage["made_by"], "pakmap");
        ASSERT_EQ(Damage["files"].size(), 1u) << Damage.dump(1);
        EXPECT_EQ(Damage["files"][0]["input"], Input);
        EXPECT_EQ(Damage["files"][0]["name"], "r.0.0.mcr");
        const nlohmann::json& Chunks = Damage["files"][0]["chunks"];
        ASSERT_EQ(Chunks.size(), FromRegioncheck.size()) << Damage.dump(1);
        for (size_t Index = 0; Index < Chunks.size(); ++Index)
        {
            const nlohmann::json& Chunk = Chunks[Index];
            EXPECT_EQ(nlohmann::json({Chunk["x"], Chunk["z"], Chunk["slot"], Chunk["status"]}),
                      FromRegioncheck[Index]);
            const std::string Words = Chunk["words"].get<std::string>();
            EXPECT_NE(Text.find("chunk " + Chunk["x"].dump() + ", 0 (slot " + Chunk["slot"].dump() +
                                "): " + Words + ": " + Chunk["detail"].get<std::string>() + ";"),
                      std::string::npos)
                << Text << Chunk.dump();
        }
    }
    // A changed file is checked again: mended, its chunk leaves the list.
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), DamagedRegion(true)));
    fs::last_write_time(Checked, fs::file_time_type::clock::now() + std::chrono::hours(1));
    ASSERT_EQ(RunForSummary("--tiles map region"), 0) << m_Output;
    const nlohmann::json Mended = Read("map");
    ASSERT_EQ(Mended["files"].size(), 1u) << Mended.dump(1);
    ASSERT_EQ(Mended["files"][0]["chunks"].size(), 1u) << Mended.dump(1);
    EXPECT_EQ(Mended["files"][0]["chunks"][0]["status"], "block-arrays");
    // Packs, and a sound world, have none.
    ASSERT_EQ(TestSupport::RunCommand("cd " + Quote(m_Dir.Dir().string()) + " && " +
                                          REGION2PAK_PATH + " >/dev/null 2>&1",
                                      Report),
              3);
    ASSERT_EQ(RunForSummary("--tiles packs world"), 0) << m_Output;
    EXPECT_EQ(Read("packs")["files"], nlohmann::json::array());
    ASSERT_EQ(RunForSummary("--tiles sound region/r.1.0.mcr"), 0) << m_Output;
    EXPECT_EQ(Read("sound")["files"], nlohmann::json::array());
}

// The overlay in a browser: a red square for each damaged chunk, with a popup that gives its
// place, the region file and regioncheck's words; one square for chunks that crowd at coarse
// zoom; none for a sound world; the page logs no error.
TEST_F(PakmapTilesTest, ThePageDrawsDamagedChunksWithTheirStatus)
{
    const std::string Browser = BrowserOnPath();
    if (Browser.empty())
    {
        GTEST_SKIP() << "chromium is not on PATH: install Debian's chromium to open the map in a "
                        "browser";
    }
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.0.0.mcr"), DamagedRegion(false)));
    WorldKit::cRegionWriter Far;
    Far.AddChunk(8, FlatChunk(40, 0));
    ASSERT_TRUE(WorldKit::WriteWholeFile(m_Dir.Path("region/r.1.0.mcr"), Far.Bytes()));
    ASSERT_EQ(RunForSummary("--tiles map region"), 1) << m_Output;
    WritePack("world/a.pak", {FlatChunk(0, 0), FlatChunk(1, 0)});
    ASSERT_EQ(RunForSummary("--tiles sound world"), 0) << m_Output;
    auto Open = [&](const std::string& a_Page) { return CheckedDom(Browser, a_Page); };
    const std::string Deep = Open("map/index.html#zoom=4&x=40&z=8&popup=damage");
    EXPECT_NE(Deep.find("data-squares=\"2\""), std::string::npos) << Deep;
    // The squares are the page's elements of those classes, the layer switch names the overlay.
    EXPECT_NE(Deep.find("class=\"damage-chunk "), std::string::npos) << Deep;
    EXPECT_NE(Deep.find("<span> Damaged chunks (2)</span>"), std::string::npos) << Deep;
    EXPECT_NE(Deep.find("damaged chunk 2, 0 (slot 2)\nr.0.0.mcr\nstream does not inflate"),
              std::string::npos)
        << Deep;
    const std::string Coarse = Open("map/index.html#zoom=0&x=40&z=8&popup=damage");
    EXPECT_NE(Coarse.find("data-squares=\"1\""), std::string::npos) << Coarse;
    EXPECT_NE(Coarse.find("class=\"damage-group "), std::string::npos) << Coarse;
    EXPECT_NE(Coarse.find("2 damaged chunks (1 stream does not inflate, 1 block array missing or "
                          "short); zoom in to tell them apart"),
              std::string::npos)
        << Coarse;
    EXPECT_EQ(Open("map/index.html#zoom=4&x=40&z=8&damage=0").find("class=\"damage-"),
              std::string::npos);
    const std::string Sound = Open("sound/index.html#zoom=0&x=16&z=8");
    EXPECT_NE(Sound.find("data-squares=\"0\""), std::string::npos) << Sound;
    EXPECT_EQ(Sound.find("class=\"damage-"), std::string::npos) << Sound;
    EXPECT_EQ(Sound.find("<span> Damaged chunks"), std::string::npos) << Sound;
}

// The cave floor, found with runs passed a word at a time, is the documented one on columns
// of runs of every length, broken at every place: the highest block not air under a block of
// air the sky does not reach (and, for lit caves, that holds block light).
TEST(MapViews, CaveFloorsAreTheHighestUnderUnlitAirWhereverRunsBreak)
{
    std::mt19937 Random(31);
    for (int Round = 0; Round < 400; ++Round)
    {
        sChunk Chunk = AirChunk(0, 0);
        for (int Y = 0; Y < 128;)
        {
            const int Length = 1 + static_cast<int>(Random() % 20);
            const bool bAir = (Random() % 2) == 0;
            for (int At = Y; (At < Y + Length) && (At < 128); ++At)
            {
                SetFixtureBlock(Chunk, 0, At, 0, bAir ? Map::AIR : STONE, 0);
                SetNibble(Chunk.m_SkyLight, 0, At, 0, (Random() % 3 == 0) ? 15 : 0);
                SetNibble(Chunk.m_BlockLight, 0, At, 0, (Random() % 3 == 0) ? 7 : 0);
            }
            Y += Length;
        }
        const std::string Block = BlockOf(Chunk);
        const auto* Bytes = reinterpret_cast<const unsigned char*>(Block.data());
        const int MaxY = (Round % 4 == 0) ? 127 : static_cast<int>(Random() % 128);
        for (bool bLitOnly : {false, true})
        {
            int Expected = -1;
            for (int Y = MaxY - 1; (Y >= 0) && (Expected < 0); --Y)
            {
                const size_t Above = FixtureIndex(0, Y + 1, 0);
                const auto Nibble = [&](const std::string& a_Array)
                { return (uint8_t(a_Array[Above / 2]) >> (4 * (Above % 2))) & 15; };
                if ((Chunk.m_Blocks[FixtureIndex(0, Y, 0)] != 0) && (Chunk.m_Blocks[Above] == 0) &&
                    (Nibble(Chunk.m_SkyLight) == 0) &&
                    (!bLitOnly || (Nibble(Chunk.m_BlockLight) != 0)))
                {
                    Expected = Y;
                }
            }
            EXPECT_EQ(Map::FindCaveFloor(Bytes, 0, 0, MaxY, bLitOnly).m_Height, Expected)
                << "round " << Round << (bLitOnly ? ", lit only" : "");
        }
    }
}
