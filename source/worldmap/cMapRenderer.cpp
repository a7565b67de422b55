#include "worldmap/cMapRenderer.h"

#include "formats/PackFormat.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace Map
{

namespace
{

struct sPaletteEntry
{
    uint8_t m_Id;
    sRgba m_Colour;
};

// The blocks of a world of this format by their usual colours seen from above.
constexpr sPaletteEntry KNOWN_BLOCKS[] = {
    {1, {125, 125, 125, 255}},  // stone
    {2, {95, 159, 53, 255}},    // grass
    {3, {134, 96, 67, 255}},    // dirt
    {4, {115, 115, 115, 255}},  // cobblestone
    {5, {157, 128, 79, 255}},   // planks
    {6, {72, 120, 32, 255}},    // sapling
    {7, {84, 84, 84, 255}},     // bedrock
    {8, {47, 67, 200, 255}},    // flowing water
    {9, {47, 67, 200, 255}},    // water
    {10, {212, 90, 18, 255}},   // flowing lava
    {11, {212, 90, 18, 255}},   // lava
    {12, {219, 211, 160, 255}}, // sand
    {13, {136, 126, 126, 255}}, // gravel
    {14, {180, 165, 90, 255}},  // gold ore
    {15, {170, 150, 130, 255}}, // iron ore
    {16, {70, 70, 70, 255}},    // coal ore
    {17, {102, 81, 51, 255}},   // log
    {18, {60, 110, 40, 255}},   // leaves
    {19, {195, 196, 85, 255}},  // sponge
    {20, {200, 220, 230, 255}}, // glass
    {21, {30, 60, 140, 255}},   // lapis ore
    {22, {38, 67, 137, 255}},   // lapis block
    {23, {110, 110, 110, 255}}, // dispenser
    {24, {216, 203, 155, 255}}, // sandstone
    {25, {100, 67, 50, 255}},   // note block
    {26, {142, 22, 22, 255}},   // bed
    {27, {150, 130, 80, 255}},  // powered rail
    {28, {140, 120, 100, 255}}, // detector rail
    {29, {150, 130, 100, 255}}, // sticky piston
    {30, {220, 220, 220, 255}}, // cobweb
    {31, {95, 159, 53, 255}},   // tall grass, as the grass it grows on
    {32, {123, 79, 25, 255}},   // dead bush
    {33, {150, 130, 100, 255}}, // piston
    {34, {150, 130, 100, 255}}, // piston head
    {37, {241, 233, 60, 255}},  // yellow flower
    {38, {200, 30, 30, 255}},   // red flower
    {39, {145, 109, 85, 255}},  // brown mushroom
    {40, {200, 50, 50, 255}},   // red mushroom
    {41, {249, 236, 79, 255}},  // gold block
    {42, {220, 220, 220, 255}}, // iron block
    {43, {160, 160, 160, 255}}, // double slab
    {44, {160, 160, 160, 255}}, // slab
    {45, {150, 97, 83, 255}},   // bricks
    {46, {170, 50, 40, 255}},   // explosive
    {47, {108, 88, 58, 255}},   // bookshelf
    {48, {90, 108, 90, 255}},   // mossy cobblestone
    {49, {20, 18, 30, 255}},    // obsidian
    {50, {255, 210, 80, 255}},  // torch
    {51, {230, 120, 30, 255}},  // fire
    {52, {27, 42, 53, 255}},    // spawner
    {53, {157, 128, 79, 255}},  // wooden stairs
    {54, {140, 105, 50, 255}},  // chest
    {55, {160, 0, 0, 255}},     // redstone wire
    {56, {130, 170, 175, 255}}, // diamond ore
    {57, {98, 219, 214, 255}},  // diamond block
    {58, {120, 80, 45, 255}},   // crafting table
    {59, {180, 170, 60, 255}},  // crops
    {60, {100, 70, 40, 255}},   // farmland
    {61, {100, 100, 100, 255}}, // furnace
    {62, {100, 100, 100, 255}}, // burning furnace
    {63, {157, 128, 79, 255}},  // sign post
    {64, {130, 100, 60, 255}},  // wooden door
    {65, {130, 100, 60, 255}},  // ladder
    {66, {130, 120, 100, 255}}, // rail
    {67, {115, 115, 115, 255}}, // cobblestone stairs
    {68, {157, 128, 79, 255}},  // wall sign
    {69, {110, 90, 60, 255}},   // lever
    {70, {125, 125, 125, 255}}, // stone pressure plate
    {71, {190, 190, 190, 255}}, // iron door
    {72, {157, 128, 79, 255}},  // wooden pressure plate
    {73, {140, 100, 100, 255}}, // redstone ore
    {74, {140, 100, 100, 255}}, // glowing redstone ore
    {75, {120, 30, 30, 255}},   // redstone torch, off
    {76, {180, 30, 30, 255}},   // redstone torch, on
    {77, {125, 125, 125, 255}}, // stone button
    {78, {240, 251, 251, 255}}, // snow layer
    {79, {160, 190, 255, 255}}, // ice
    {80, {240, 251, 251, 255}}, // snow block
    {81, {15, 120, 30, 255}},   // cactus
    {82, {160, 166, 179, 255}}, // clay
    {83, {130, 180, 90, 255}},  // reeds
    {84, {110, 75, 55, 255}},   // jukebox
    {85, {157, 128, 79, 255}},  // fence
    {86, {192, 118, 21, 255}},  // pumpkin
    {87, {110, 50, 50, 255}},   // netherrack
    {88, {84, 64, 51, 255}},    // soul sand
    {89, {250, 220, 140, 255}}, // glowstone
    {90, {90, 30, 160, 255}},   // portal
    {91, {200, 130, 30, 255}},  // lit pumpkin
    {92, {230, 220, 210, 255}}, // cake
    {93, {150, 150, 150, 255}}, // repeater, off
    {94, {160, 130, 130, 255}}, // repeater, on
    {95, {140, 105, 50, 255}},  // locked chest
    {96, {130, 100, 60, 255}},  // trapdoor
};

// Wool by its Data value.
constexpr sRgba WOOL_COLOURS[16] = {
    {221, 221, 221, 255}, {219, 125, 62, 255}, {179, 80, 188, 255},  {107, 138, 201, 255},
    {177, 166, 39, 255},  {65, 174, 56, 255},  {208, 132, 153, 255}, {64, 64, 64, 255},
    {154, 161, 161, 255}, {46, 110, 137, 255}, {126, 61, 181, 255},  {46, 56, 141, 255},
    {79, 50, 31, 255},    {53, 70, 27, 255},   {150, 52, 48, 255},   {25, 22, 22, 255},
};

std::array<sRgba, 256> MakePalette()
{
    std::array<sRgba, 256> Palette;
    Palette.fill(UNKNOWN_COLOUR);
    Palette[AIR] = VOID_COLOUR;
    for (const sPaletteEntry& Entry : KNOWN_BLOCKS)
    {
        Palette[Entry.m_Id] = Entry.m_Colour;
    }
    return Palette;
}

const std::array<sRgba, 256> PALETTE = MakePalette();

// Scales each colour channel by a_Numerator / a_Denominator, capped at 255.
sRgba Scaled(sRgba a_Colour, int a_Numerator, int a_Denominator)
{
    auto Channel = [&](uint8_t a_Value)
    { return static_cast<uint8_t>(std::min(255, a_Value * a_Numerator / a_Denominator)); };
    return {Channel(a_Colour.m_R), Channel(a_Colour.m_G), Channel(a_Colour.m_B), a_Colour.m_A};
}

uint8_t DataNibble(const unsigned char* a_Block, size_t a_Index)
{
    uint8_t Pair = a_Block[Pack::DATA_OFFSET + a_Index / 2];
    return ((a_Index % 2) == 0) ? (Pair & 0x0f) : (Pair >> 4);
}

} // namespace

sColumn FindColumn(const unsigned char* a_Block, int a_X, int a_Z)
{
    sColumn Column;
    const size_t Base = BlockIndex(a_X, 0, a_Z);
    const unsigned char* Ids = a_Block + Pack::BLOCKS_OFFSET + Base;
    // Air is id 0, so eight blocks of air at a time read as a zero word.
    static_assert(AIR == 0, "the word scan takes air for zero bytes");
    int Y = CHUNK_HEIGHT - 1;
    for (uint64_t Word = 0; Y >= 7; Y -= 8)
    {
        std::memcpy(&Word, Ids + Y - 7, sizeof(Word));
        if (Word != 0)
        {
            break;
        }
    }
    while ((Y >= 0) && (Ids[Y] == AIR))
    {
        --Y;
    }
    if (Y < 0)
    {
        return Column;
    }
    Column.m_Id = Ids[Y];
    Column.m_Data = DataNibble(a_Block, Base + Y);
    Column.m_Height = Y;
    if (IsWater(Column.m_Id))
    {
        for (int Below = Y; (Below >= 0) && IsWater(Ids[Below]); --Below)
        {
            ++Column.m_WaterDepth;
        }
    }
    return Column;
}

sRgba PaletteColour(uint8_t a_Id, uint8_t a_Data)
{
    return (a_Id == WOOL) ? WOOL_COLOURS[a_Data & 0x0f] : PALETTE[a_Id];
}

sRgba ColumnColour(const sColumn& a_Column)
{
    if (a_Column.m_Height < 0)
    {
        return VOID_COLOUR;
    }
    sRgba Base = PaletteColour(a_Column.m_Id, a_Column.m_Data);
    if (a_Column.m_WaterDepth > 0)
    {
        return Scaled(Base, 256 - 16 * std::min(a_Column.m_WaterDepth - 1, 10), 256);
    }
    return Scaled(Base, 128 + a_Column.m_Height, 192);
}

sRgba GridColour(sRgba a_Under)
{
    return {static_cast<uint8_t>(a_Under.m_R / 2), static_cast<uint8_t>(a_Under.m_G / 2),
            static_cast<uint8_t>(a_Under.m_B / 2), std::max<uint8_t>(a_Under.m_A, 128)};
}

void RenderChunk(const unsigned char* a_Block, int a_Scale, unsigned char* a_Pixels,
                 size_t a_Stride)
{
    const size_t ScaledSide = static_cast<size_t>(CHUNK_SIDE) * a_Scale;
    for (int Z = 0; Z < CHUNK_SIDE; ++Z)
    {
        unsigned char* Row = a_Pixels + static_cast<size_t>(Z) * a_Scale * a_Stride;
        for (int X = 0; X < CHUNK_SIDE; ++X)
        {
            const sRgba Colour = ColumnColour(FindColumn(a_Block, X, Z));
            const unsigned char Bytes[BYTES_PER_PIXEL] = {Colour.m_R, Colour.m_G, Colour.m_B,
                                                          Colour.m_A};
            unsigned char* Pixel = Row + static_cast<size_t>(X) * a_Scale * BYTES_PER_PIXEL;
            for (int Copy = 0; Copy < a_Scale; ++Copy)
            {
                std::copy(Bytes, Bytes + BYTES_PER_PIXEL, Pixel + Copy * BYTES_PER_PIXEL);
            }
        }
        // The other rows of a scaled block are copies of its first.
        for (int Copy = 1; Copy < a_Scale; ++Copy)
        {
            std::copy(Row, Row + ScaledSide * BYTES_PER_PIXEL, Row + Copy * a_Stride);
        }
    }
}

} // namespace Map
