/*
 * Turns a chunk's block ids and Data nibbles into RGBA pixels seen from above. Each column is
 * reduced to one drawn block, its top or a cave floor, then coloured by palette, depth, height,
 * night light or cave height, and last by relief against the heights west and north. RenderChunk
 * walks the rows from north to south, carries those heights along and hands back its own edges for
 * the chunks south and east. The palette is built once at start-up and only read afterwards;
 * pixels, counts and edges belong to the caller.
 */
#include "worldmap/cMapRenderer.h"

#include "formats/PackFormat.h"
#include "worldmap/Caves.h"
#include "worldmap/Light.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace Map
{

namespace
{

// A palette colour without alpha; MakePalette adds an alpha of 255 when it spreads the rows.
struct sRgb
{
    uint8_t m_R;
    uint8_t m_G;
    uint8_t m_B;
};

// One row of the palette: the colour of a block id seen from above, for the Data values
// whose a_DataMask bits equal m_Data. A mask of 0 takes every Data value; rows with a mask
// override it for theirs.
struct sPaletteEntry
{
    uint8_t m_Id;
    // The Data bits this row looks at. With mask 7 and m_Data 1, both Data 1 and Data 9 match,
    // since 9 & 7 is 1; with mask 15 only the exact value does.
    uint8_t m_DataMask;
    // Must have no bits outside m_DataMask, or the comparison in MakePalette can never hold and
    // the row has no effect. A mask of 0 therefore needs 0 here.
    uint8_t m_Data;
    const char* m_Name;
    sRgb m_Colour;
};

// Every block of a world of this format, by its usual colour seen from above.
constexpr sPaletteEntry PALETTE_TABLE[] = {
    {0, 0, 0, "air", {0, 0, 0}},
    {1, 0, 0, "stone", {125, 125, 125}},
    {1, 15, 1, "granite", {153, 114, 99}},
    {1, 15, 2, "polished granite", {159, 107, 88}},
    {1, 15, 3, "diorite", {188, 188, 188}},
    {1, 15, 4, "polished diorite", {192, 193, 194}},
    {1, 15, 5, "andesite", {136, 136, 136}},
    {1, 15, 6, "polished andesite", {132, 135, 133}},
    {2, 0, 0, "grass", {95, 159, 53}},
    {3, 0, 0, "dirt", {134, 96, 67}},
    {3, 15, 1, "coarse dirt", {119, 85, 59}},
    {3, 15, 2, "podzol", {91, 63, 24}},
    {4, 0, 0, "cobblestone", {115, 115, 115}},
    {5, 0, 0, "planks", {157, 128, 79}},
    {5, 15, 1, "spruce planks", {104, 78, 47}},
    {5, 15, 2, "birch planks", {196, 179, 123}},
    {5, 15, 3, "jungle planks", {154, 110, 77}},
    {5, 15, 4, "acacia planks", {169, 92, 51}},
    {5, 15, 5, "dark oak planks", {61, 40, 18}},
    {6, 0, 0, "oak sapling", {72, 120, 32}},
    {6, 7, 1, "spruce sapling", {52, 82, 46}},
    {6, 7, 2, "birch sapling", {112, 150, 72}},
    {6, 7, 3, "jungle sapling", {58, 112, 28}},
    {6, 7, 4, "acacia sapling", {110, 118, 30}},
    {6, 7, 5, "dark oak sapling", {40, 82, 20}},
    {7, 0, 0, "bedrock", {84, 84, 84}},
    {8, 0, 0, "flowing water", {47, 67, 200}},
    {9, 0, 0, "water", {47, 67, 200}},
    {10, 0, 0, "flowing lava", {212, 90, 18}},
    {11, 0, 0, "lava", {212, 90, 18}},
    {12, 0, 0, "sand", {219, 211, 160}},
    {12, 15, 1, "red sand", {169, 88, 33}},
    {13, 0, 0, "gravel", {136, 126, 126}},
    {14, 0, 0, "gold ore", {180, 165, 90}},
    {15, 0, 0, "iron ore", {170, 150, 130}},
    {16, 0, 0, "coal ore", {70, 70, 70}},
    {17, 3, 0, "oak log", {102, 81, 51}},
    {17, 3, 1, "spruce log", {76, 57, 34}},
    {17, 3, 2, "birch log", {196, 180, 132}},
    {17, 3, 3, "jungle log", {150, 110, 62}},
    {18, 3, 0, "oak leaves", {60, 110, 40}},
    {18, 3, 1, "spruce leaves", {46, 76, 46}},
    {18, 3, 2, "birch leaves", {98, 138, 60}},
    {18, 3, 3, "jungle leaves", {48, 124, 24}},
    {19, 0, 0, "sponge", {195, 196, 85}},
    {19, 15, 1, "wet sponge", {171, 181, 70}},
    {20, 0, 0, "glass", {200, 220, 230}},
    {21, 0, 0, "lapis ore", {30, 60, 140}},
    {22, 0, 0, "lapis block", {38, 67, 137}},
    {23, 0, 0, "dispenser", {110, 110, 110}},
    {24, 0, 0, "sandstone", {216, 203, 155}},
    {25, 0, 0, "note block", {100, 67, 50}},
    {26, 0, 0, "bed", {142, 22, 22}},
    {27, 0, 0, "powered rail", {150, 130, 80}},
    {28, 0, 0, "detector rail", {140, 120, 100}},
    {29, 0, 0, "sticky piston", {150, 130, 100}},
    {30, 0, 0, "cobweb", {220, 220, 220}},
    {31, 0, 0, "tall grass", {95, 159, 53}},
    {31, 15, 0, "dead shrub", {123, 79, 25}},
    {31, 15, 2, "fern", {78, 138, 50}},
    {32, 0, 0, "dead bush", {123, 79, 25}},
    {33, 0, 0, "piston", {150, 130, 100}},
    {34, 0, 0, "piston head", {150, 130, 100}},
    // 35 wool: by Data, in DYED_TABLE.
    {36, 0, 0, "moving piston", {150, 130, 100}},
    {37, 0, 0, "yellow flower", {241, 233, 60}},
    {38, 0, 0, "red flower", {200, 30, 30}},
    {38, 15, 1, "blue orchid", {48, 150, 210}},
    {38, 15, 2, "allium", {180, 120, 220}},
    {38, 15, 3, "azure bluet", {220, 225, 230}},
    {38, 15, 4, "red tulip", {200, 40, 30}},
    {38, 15, 5, "orange tulip", {230, 120, 30}},
    {38, 15, 6, "white tulip", {225, 230, 225}},
    {38, 15, 7, "pink tulip", {230, 170, 200}},
    {38, 15, 8, "oxeye daisy", {230, 230, 200}},
    {39, 0, 0, "brown mushroom", {145, 109, 85}},
    {40, 0, 0, "red mushroom", {200, 50, 50}},
    {41, 0, 0, "gold block", {249, 236, 79}},
    {42, 0, 0, "iron block", {220, 220, 220}},
    {43, 0, 0, "double slab", {160, 160, 160}},
    {43, 7, 1, "double sandstone slab", {216, 203, 155}},
    {43, 7, 2, "double wooden slab", {157, 128, 79}},
    {43, 7, 3, "double cobblestone slab", {115, 115, 115}},
    {43, 7, 4, "double brick slab", {150, 97, 83}},
    {43, 7, 5, "double stone brick slab", {122, 121, 122}},
    {43, 7, 6, "double nether brick slab", {46, 23, 28}},
    {43, 7, 7, "double quartz slab", {235, 230, 222}},
    {44, 0, 0, "stone slab", {160, 160, 160}},
    {44, 7, 1, "sandstone slab", {216, 203, 155}},
    {44, 7, 2, "wooden slab", {157, 128, 79}},
    {44, 7, 3, "cobblestone slab", {115, 115, 115}},
    {44, 7, 4, "brick slab", {150, 97, 83}},
    {44, 7, 5, "stone brick slab", {122, 121, 122}},
    {44, 7, 6, "nether brick slab", {46, 23, 28}},
    {44, 7, 7, "quartz slab", {235, 230, 222}},
    {45, 0, 0, "bricks", {150, 97, 83}},
    {46, 0, 0, "explosive", {170, 50, 40}},
    {47, 0, 0, "bookshelf", {108, 88, 58}},
    {48, 0, 0, "mossy cobblestone", {90, 108, 90}},
    {49, 0, 0, "obsidian", {20, 18, 30}},
    {50, 0, 0, "torch", {255, 210, 80}},
    {51, 0, 0, "fire", {230, 120, 30}},
    {52, 0, 0, "spawner", {27, 42, 53}},
    {53, 0, 0, "wooden stairs", {157, 128, 79}},
    {54, 0, 0, "chest", {140, 105, 50}},
    {55, 0, 0, "redstone wire", {160, 0, 0}},
    {56, 0, 0, "diamond ore", {130, 170, 175}},
    {57, 0, 0, "diamond block", {98, 219, 214}},
    {58, 0, 0, "crafting table", {120, 80, 45}},
    {59, 0, 0, "crops", {180, 170, 60}},
    {60, 0, 0, "farmland", {100, 70, 40}},
    {61, 0, 0, "furnace", {100, 100, 100}},
    {62, 0, 0, "burning furnace", {100, 100, 100}},
    {63, 0, 0, "sign post", {157, 128, 79}},
    {64, 0, 0, "wooden door", {130, 100, 60}},
    {65, 0, 0, "ladder", {130, 100, 60}},
    {66, 0, 0, "rail", {130, 120, 100}},
    {67, 0, 0, "cobblestone stairs", {115, 115, 115}},
    {68, 0, 0, "wall sign", {157, 128, 79}},
    {69, 0, 0, "lever", {110, 90, 60}},
    {70, 0, 0, "stone pressure plate", {125, 125, 125}},
    {71, 0, 0, "iron door", {190, 190, 190}},
    {72, 0, 0, "wooden pressure plate", {157, 128, 79}},
    {73, 0, 0, "redstone ore", {140, 100, 100}},
    {74, 0, 0, "glowing redstone ore", {140, 100, 100}},
    {75, 0, 0, "redstone torch, off", {120, 30, 30}},
    {76, 0, 0, "redstone torch, on", {180, 30, 30}},
    {77, 0, 0, "stone button", {125, 125, 125}},
    {78, 0, 0, "snow layer", {240, 251, 251}},
    {79, 0, 0, "ice", {160, 190, 255}},
    {80, 0, 0, "snow block", {240, 251, 251}},
    {81, 0, 0, "cactus", {15, 120, 30}},
    {82, 0, 0, "clay", {160, 166, 179}},
    {83, 0, 0, "reeds", {130, 180, 90}},
    {84, 0, 0, "jukebox", {110, 75, 55}},
    {85, 0, 0, "fence", {157, 128, 79}},
    {86, 0, 0, "pumpkin", {192, 118, 21}},
    {87, 0, 0, "netherrack", {110, 50, 50}},
    {88, 0, 0, "soul sand", {84, 64, 51}},
    {89, 0, 0, "glowstone", {250, 220, 140}},
    {90, 0, 0, "portal", {90, 30, 160}},
    {91, 0, 0, "lit pumpkin", {200, 130, 30}},
    {92, 0, 0, "cake", {230, 220, 210}},
    {93, 0, 0, "repeater, off", {150, 150, 150}},
    {94, 0, 0, "repeater, on", {160, 130, 130}},
    // 95 was a locked chest for a short while; its lasting use is stained glass, below.
    {96, 0, 0, "trapdoor", {130, 100, 60}},
    {97, 0, 0, "silverfish stone", {125, 125, 125}},
    {97, 15, 1, "silverfish cobblestone", {115, 115, 115}},
    {97, 15, 2, "silverfish stone brick", {122, 121, 122}},
    {97, 15, 3, "silverfish mossy stone brick", {104, 118, 88}},
    {97, 15, 4, "silverfish cracked stone brick", {112, 109, 109}},
    {97, 15, 5, "silverfish chiseled stone brick", {130, 129, 130}},
    {98, 0, 0, "stone brick", {122, 121, 122}},
    {98, 15, 1, "mossy stone brick", {104, 118, 88}},
    {98, 15, 2, "cracked stone brick", {112, 109, 109}},
    {98, 15, 3, "chiseled stone brick", {130, 129, 130}},
    {99, 0, 0, "huge brown mushroom", {141, 106, 83}},
    {99, 15, 0, "huge brown mushroom, pores", {204, 186, 152}},
    {99, 15, 10, "huge brown mushroom, stem", {204, 186, 152}},
    {100, 0, 0, "huge red mushroom", {182, 28, 28}},
    {100, 15, 0, "huge red mushroom, pores", {204, 186, 152}},
    {100, 15, 10, "huge red mushroom, stem", {204, 186, 152}},
    {101, 0, 0, "iron bars", {132, 132, 136}},
    {102, 0, 0, "glass pane", {200, 220, 230}},
    {103, 0, 0, "melon", {146, 158, 40}},
    {104, 0, 0, "pumpkin stem", {118, 148, 58}},
    {105, 0, 0, "melon stem", {118, 148, 58}},
    {106, 0, 0, "vines", {52, 102, 22}},
    {107, 0, 0, "fence gate", {157, 128, 79}},
    {108, 0, 0, "brick stairs", {150, 97, 83}},
    {109, 0, 0, "stone brick stairs", {122, 121, 122}},
    {110, 0, 0, "mycelium", {112, 96, 112}},
    {111, 0, 0, "lily pad", {32, 112, 38}},
    {112, 0, 0, "nether brick", {46, 23, 28}},
    {113, 0, 0, "nether brick fence", {46, 23, 28}},
    {114, 0, 0, "nether brick stairs", {46, 23, 28}},
    {115, 0, 0, "nether wart", {132, 22, 26}},
    {116, 0, 0, "enchantment table", {108, 38, 44}},
    {117, 0, 0, "brewing stand", {118, 100, 82}},
    {118, 0, 0, "cauldron", {60, 60, 66}},
    {119, 0, 0, "end portal", {14, 14, 26}},
    {120, 0, 0, "end portal frame", {86, 116, 96}},
    {121, 0, 0, "end stone", {220, 222, 160}},
    {122, 0, 0, "dragon egg", {22, 12, 28}},
    {123, 0, 0, "redstone lamp, off", {120, 75, 45}},
    {124, 0, 0, "redstone lamp, on", {210, 160, 100}},
    {125, 0, 0, "double wooden slab", {157, 128, 79}},
    {125, 7, 1, "double spruce slab", {104, 78, 47}},
    {125, 7, 2, "double birch slab", {196, 179, 123}},
    {125, 7, 3, "double jungle slab", {154, 110, 77}},
    {125, 7, 4, "double acacia slab", {169, 92, 51}},
    {125, 7, 5, "double dark oak slab", {61, 40, 18}},
    {126, 0, 0, "wooden slab", {157, 128, 79}},
    {126, 7, 1, "spruce slab", {104, 78, 47}},
    {126, 7, 2, "birch slab", {196, 179, 123}},
    {126, 7, 3, "jungle slab", {154, 110, 77}},
    {126, 7, 4, "acacia slab", {169, 92, 51}},
    {126, 7, 5, "dark oak slab", {61, 40, 18}},
    {127, 0, 0, "cocoa", {150, 90, 40}},
    {128, 0, 0, "sandstone stairs", {216, 203, 155}},
    {129, 0, 0, "emerald ore", {110, 160, 120}},
    {130, 0, 0, "end chest", {40, 55, 55}},
    {131, 0, 0, "tripwire hook", {140, 130, 110}},
    {132, 0, 0, "tripwire", {200, 200, 200}},
    {133, 0, 0, "emerald block", {80, 200, 120}},
    {134, 0, 0, "spruce stairs", {104, 78, 47}},
    {135, 0, 0, "birch stairs", {196, 179, 123}},
    {136, 0, 0, "jungle stairs", {154, 110, 77}},
    {137, 0, 0, "command block", {180, 135, 105}},
    {138, 0, 0, "beacon", {120, 220, 215}},
    {139, 0, 0, "cobblestone wall", {115, 115, 115}},
    {139, 15, 1, "mossy cobblestone wall", {90, 108, 90}},
    {140, 0, 0, "flower pot", {120, 65, 50}},
    {141, 0, 0, "carrots", {70, 140, 40}},
    {142, 0, 0, "potatoes", {80, 150, 50}},
    {143, 0, 0, "wooden button", {157, 128, 79}},
    {144, 0, 0, "head", {160, 160, 160}},
    {145, 0, 0, "anvil", {68, 68, 68}},
    {146, 0, 0, "trapped chest", {140, 105, 50}},
    {147, 0, 0, "light weighted pressure plate", {249, 236, 79}},
    {148, 0, 0, "heavy weighted pressure plate", {220, 220, 220}},
    {149, 0, 0, "comparator, off", {150, 150, 150}},
    {150, 0, 0, "comparator, on", {165, 135, 135}},
    {151, 0, 0, "daylight sensor", {130, 116, 94}},
    {152, 0, 0, "redstone block", {170, 25, 10}},
    {153, 0, 0, "quartz ore", {125, 85, 80}},
    {154, 0, 0, "hopper", {70, 70, 70}},
    {155, 0, 0, "quartz block", {235, 230, 222}},
    {155, 15, 1, "chiseled quartz block", {231, 226, 218}},
    {156, 0, 0, "quartz stairs", {235, 230, 222}},
    {157, 0, 0, "activator rail", {130, 105, 90}},
    {158, 0, 0, "dropper", {110, 110, 110}},
    // 159 stained clay, 160 stained glass panes: by Data, in DYED_TABLE.
    {161, 0, 0, "acacia leaves", {90, 120, 30}},
    {161, 3, 1, "dark oak leaves", {42, 90, 20}},
    {162, 0, 0, "acacia log", {103, 96, 86}},
    {162, 3, 1, "dark oak log", {60, 46, 26}},
    {163, 0, 0, "acacia stairs", {169, 92, 51}},
    {164, 0, 0, "dark oak stairs", {61, 40, 18}},
    {165, 0, 0, "slime block", {120, 200, 100}},
    {166, 0, 0, "barrier", {0, 0, 0}},
    {167, 0, 0, "iron trapdoor", {200, 200, 200}},
    {168, 0, 0, "sea stone", {99, 156, 151}},
    {168, 15, 1, "sea stone bricks", {99, 171, 158}},
    {168, 15, 2, "dark sea stone", {51, 91, 75}},
    {169, 0, 0, "sea lantern", {172, 199, 190}},
    {170, 0, 0, "hay bale", {166, 136, 38}},
    // 171 carpets: by Data, in DYED_TABLE.
    {172, 0, 0, "hardened clay", {150, 92, 66}},
    {173, 0, 0, "coal block", {16, 16, 16}},
    {174, 0, 0, "packed ice", {141, 180, 250}},
    {175, 0, 0, "sunflower", {230, 190, 30}},
    {175, 15, 1, "lilac", {180, 140, 180}},
    {175, 15, 2, "double tall grass", {95, 159, 53}},
    {175, 15, 3, "large fern", {78, 138, 50}},
    {175, 15, 4, "rose bush", {150, 40, 30}},
    {175, 15, 5, "peony", {220, 170, 210}},
    {175, 8, 8, "double plant, top half", {95, 159, 53}},
    {176, 0, 0, "standing banner", {221, 221, 221}},
    {177, 0, 0, "wall banner", {221, 221, 221}},
    {178, 0, 0, "daylight sensor, inverted", {130, 116, 94}},
    {179, 0, 0, "red sandstone", {168, 87, 30}},
    {180, 0, 0, "red sandstone stairs", {168, 87, 30}},
    {181, 0, 0, "double red sandstone slab", {168, 87, 30}},
    {182, 0, 0, "red sandstone slab", {168, 87, 30}},
    {183, 0, 0, "spruce fence gate", {104, 78, 47}},
    {184, 0, 0, "birch fence gate", {196, 179, 123}},
    {185, 0, 0, "jungle fence gate", {154, 110, 77}},
    {186, 0, 0, "dark oak fence gate", {61, 40, 18}},
    {187, 0, 0, "acacia fence gate", {169, 92, 51}},
    {188, 0, 0, "spruce fence", {104, 78, 47}},
    {189, 0, 0, "birch fence", {196, 179, 123}},
    {190, 0, 0, "jungle fence", {154, 110, 77}},
    {191, 0, 0, "dark oak fence", {61, 40, 18}},
    {192, 0, 0, "acacia fence", {169, 92, 51}},
    {193, 0, 0, "spruce door", {104, 78, 47}},
    {194, 0, 0, "birch door", {196, 179, 123}},
    {195, 0, 0, "jungle door", {154, 110, 77}},
    {196, 0, 0, "acacia door", {169, 92, 51}},
    {197, 0, 0, "dark oak door", {61, 40, 18}},
    {198, 0, 0, "end rod", {230, 225, 215}},
    {199, 0, 0, "end plant", {95, 60, 95}},
    {200, 0, 0, "end flower", {150, 110, 150}},
    {201, 0, 0, "purple block", {169, 125, 169}},
    {202, 0, 0, "purple pillar", {171, 129, 171}},
    {203, 0, 0, "purple stairs", {169, 125, 169}},
    {204, 0, 0, "double purple slab", {169, 125, 169}},
    {205, 0, 0, "purple slab", {169, 125, 169}},
    {206, 0, 0, "end stone bricks", {218, 224, 162}},
    {207, 0, 0, "beetroots", {90, 140, 50}},
    {208, 0, 0, "grass path", {148, 122, 65}},
    {209, 0, 0, "end gateway", {14, 14, 26}},
    {210, 0, 0, "repeating command block", {130, 110, 170}},
    {211, 0, 0, "chain command block", {130, 160, 145}},
    {212, 0, 0, "frosted ice", {140, 180, 250}},
    {213, 0, 0, "magma block", {140, 60, 20}},
    {214, 0, 0, "nether wart block", {115, 3, 2}},
    {215, 0, 0, "red nether brick", {69, 7, 9}},
    {216, 0, 0, "bone block", {225, 220, 200}},
    {217, 0, 0, "structure void", {0, 0, 0}},
    {218, 0, 0, "observer", {98, 98, 98}},
    // 219-234 boxes and 235-250 glazed clay, one id a colour; 251 concrete and 252 concrete
    // powder by Data: in DYED_TABLE. 253 and 254 were never blocks.
    {255, 0, 0, "structure block", {90, 75, 90}},
};

// The sixteen dye colours, by Data value (or by id from the first), for each material.
using cDyes = sRgb[16];
// Indexed by dye number 0 to 15 in the order of DYE_NAMES, so entry 14 is the red one in each of
// these tables. Wool and carpet share this table.
constexpr cDyes WOOL_DYES = {{221, 221, 221}, {219, 125, 62}, {179, 80, 188},  {107, 138, 201},
                             {177, 166, 39},  {65, 174, 56},  {208, 132, 153}, {64, 64, 64},
                             {154, 161, 161}, {46, 110, 137}, {126, 61, 181},  {46, 56, 141},
                             {79, 50, 31},    {53, 70, 27},   {150, 52, 48},   {25, 22, 22}};
constexpr cDyes CLAY_DYES = {{209, 178, 161}, {161, 83, 37},  {149, 88, 108},  {113, 108, 137},
                             {186, 133, 35},  {103, 117, 52}, {161, 78, 78},   {57, 42, 35},
                             {135, 106, 97},  {86, 91, 91},   {118, 70, 86},   {74, 59, 91},
                             {77, 51, 35},    {76, 83, 42},   {143, 61, 46},   {37, 22, 16}};
// Serves both the glass blocks and the panes. They are drawn opaque like the rest of the palette,
// so what lies under the glass does not show.
constexpr cDyes GLASS_DYES = {{240, 240, 240}, {230, 150, 80},  {200, 110, 210}, {140, 170, 230},
                              {230, 230, 80},  {130, 210, 60},  {240, 160, 190}, {100, 100, 100},
                              {170, 170, 170}, {90, 140, 170},  {140, 80, 190},  {60, 80, 180},
                              {120, 90, 60},   {100, 130, 60},  {170, 60, 60},   {30, 30, 30}};
// Serves concrete and also the boxes of ids 219 to 234, so a change here shows in both.
constexpr cDyes CONCRETE_DYES = {{207, 213, 214}, {224, 97, 0},   {169, 48, 159}, {36, 137, 199},
                                 {241, 175, 21},  {94, 169, 24},  {214, 101, 143}, {55, 58, 62},
                                 {125, 125, 115}, {21, 119, 136}, {100, 32, 156}, {45, 47, 143},
                                 {96, 60, 32},    {73, 91, 36},   {142, 33, 33},  {8, 10, 15}};
constexpr cDyes POWDER_DYES = {{226, 227, 228}, {227, 132, 32},  {193, 84, 185},  {74, 181, 213},
                               {233, 199, 55},  {125, 189, 42},  {229, 153, 181}, {77, 81, 85},
                               {155, 155, 148}, {37, 148, 157},  {132, 56, 178},  {71, 74, 161},
                               {126, 85, 54},   {97, 119, 45},   {168, 54, 51},   {25, 27, 32}};
constexpr cDyes GLAZED_DYES = {{188, 212, 203}, {155, 147, 92},  {208, 100, 192}, {95, 165, 209},
                               {234, 192, 89},  {163, 198, 55},  {235, 154, 181}, {83, 90, 94},
                               {144, 166, 168}, {52, 119, 125},  {110, 48, 152},  {47, 65, 139},
                               {119, 106, 85},  {117, 142, 67},  {181, 59, 53},   {67, 30, 32}};

// A material in the sixteen colours: one id whose Data value picks the colour, or sixteen
// ids in a row, one a colour.
struct sDyedBlock
{
    // The one id of the material, or the first of its sixteen when the colour goes by id.
    uint8_t m_Id;
    // True: id m_Id + n has dye n whatever its Data. False: the single id has dye n for Data n.
    bool m_bColourById;
    const char* m_Name;
    // A reference, so that several materials can share one table. It binds to the constant tables
    // above, which live as long as the program.
    const cDyes& m_Dyes;
};

// MakePalette enters these before PALETTE_TABLE, so an id listed in both would take the other
// table's rows wherever they match. A row coloured by id needs m_Id + 15 to stay within 255, as
// 235 + 15 = 250 does.
constexpr sDyedBlock DYED_TABLE[] = {
    {35, false, "wool", WOOL_DYES},
    {95, false, "stained glass", GLASS_DYES},
    {159, false, "stained clay", CLAY_DYES},
    {160, false, "stained glass pane", GLASS_DYES},
    {171, false, "carpet", WOOL_DYES},
    {219, true, "box", CONCRETE_DYES},
    {235, true, "glazed clay", GLAZED_DYES},
    {251, false, "concrete", CONCRETE_DYES},
    {252, false, "concrete powder", POWDER_DYES},
};

// Data is a nibble, 0 to 15. This is also the width of one id's group in the palette arrays.
constexpr int DATA_VALUES = 16;

// The dyes' names, in the order of the dye tables.
const char* const DYE_NAMES[DATA_VALUES] = {
    "white",      "orange", "magenta", "light blue", "yellow", "lime",  "pink", "grey",
    "light grey", "cyan",   "purple",  "blue",       "brown",  "green", "red",  "black"};

// The palette spread out by id and Data value, so drawing a column is one look-up; each
// colour's block name beside it.
struct sPalette
{
    // Indexed by id * 16 + Data: red wool, id 35 with Data 14, is entry 574. Entries that no table
    // row matches hold UNKNOWN_COLOUR.
    std::array<sRgba, 256 * DATA_VALUES> m_Colours;
    // Same index as m_Colours; an empty string where no row matches.
    std::array<std::string, 256 * DATA_VALUES> m_Names;
    // By id alone, set as soon as either table lists the id.
    std::array<bool, 256> m_Known;
};

// Fills the palette in three passes, each writing over what the earlier ones set: dyed blocks,
// rows for every Data value, rows with a mask.
sPalette MakePalette()
{
    sPalette Palette;
    Palette.m_Colours.fill(UNKNOWN_COLOUR);
    // A local array of bool has no defined values until it is filled, whereas the name strings
    // start out empty by themselves.
    Palette.m_Known.fill(false);
    for (const sDyedBlock& Dyed : DYED_TABLE)
    {
        for (int Dye = 0; Dye < DATA_VALUES; ++Dye)
        {
            const sRgb& Colour = Dyed.m_Dyes[Dye];
            // Dye 14 of the box row gives id 219 + 14 = 233. For wool the id stays 35 and the dye
            // is compared with Data below.
            const int Id = Dyed.m_Id + (Dyed.m_bColourById ? Dye : 0);
            Palette.m_Known[Id] = true;
            for (int Data = 0; Data < DATA_VALUES; ++Data)
            {
                // An id that has one colour takes it for all sixteen Data values, so each of them
                // finds a colour and a name.
                if (Dyed.m_bColourById || (Data == Dye))
                {
                    Palette.m_Colours[Id * DATA_VALUES + Data] = {Colour.m_R, Colour.m_G,
                                                                  Colour.m_B, 255};
                    Palette.m_Names[Id * DATA_VALUES + Data] =
                        std::string(DYE_NAMES[Dye]) + " " + Dyed.m_Name;
                }
            }
        }
    }
    // Rows taking every Data value first, so the rows with a mask override them.
    for (bool bMasked : {false, true})
    {
        for (const sPaletteEntry& Entry : PALETTE_TABLE)
        {
            // Id 31 shows why the order matters: its plain row makes all sixteen values tall
            // grass, then the row with mask 15 puts dead shrub over Data 0. If two rows with masks
            // match the same value, the later one in the table wins.
            if ((Entry.m_DataMask != 0) != bMasked)
            {
                continue;
            }
            Palette.m_Known[Entry.m_Id] = true;
            for (int Data = 0; Data < DATA_VALUES; ++Data)
            {
                // A mask of 0 makes the left side 0 for every Data value, so such a row matches
                // them all. For id 175, Data 10 & 8 is 8, which picks the top half of a double
                // plant.
                if ((Data & Entry.m_DataMask) == Entry.m_Data)
                {
                    Palette.m_Colours[Entry.m_Id * DATA_VALUES + Data] = {
                        Entry.m_Colour.m_R, Entry.m_Colour.m_G, Entry.m_Colour.m_B, 255};
                    Palette.m_Names[Entry.m_Id * DATA_VALUES + Data] = Entry.m_Name;
                }
            }
        }
    }
    return Palette;
}

// Filled during static initialisation, so the static initialisers of other source files must not
// call the look-ups below: the order between files is not fixed.
const sPalette PALETTE = MakePalette();

// Scales each colour channel by a_Numerator / DENOMINATOR, capped at 255. The denominator is
// a constant, so that every drawn column multiplies instead of dividing.
template <int DENOMINATOR> sRgba Scaled(sRgba a_Colour, int a_Numerator)
{
    // The product is worked out in int and the division drops the fraction. The cap matters
    // because a numerator may exceed the denominator: 240 * 352 / 256 is 330, which the cast to a
    // byte would wrap to 74. Numerators must not be negative, since nothing holds the result at 0.
    auto Channel = [&](uint8_t a_Value)
    { return static_cast<uint8_t>(std::min(255, a_Value * a_Numerator / DENOMINATOR)); };
    // Alpha is passed through, so shading never changes how opaque a pixel is.
    return {Channel(a_Colour.m_R), Channel(a_Colour.m_G), Channel(a_Colour.m_B), a_Colour.m_A};
}

uint8_t DataNibble(const unsigned char* a_Block, size_t a_Index)
{
    // Two blocks share a byte, the even index in the low half and the odd one in the high half.
    // Index 5 is the high half of byte 2.
    uint8_t Pair = a_Block[Pack::DATA_OFFSET + a_Index / 2];
    return ((a_Index % 2) == 0) ? (Pair & 0x0f) : (Pair >> 4);
}

// The column rule and the shading, here so that RenderChunk draws without a call per
// column.
inline sColumn ReadColumn(const unsigned char* a_Block, int a_X, int a_Z, const sTopRule& a_Rule)
{
    sColumn Column;
    const size_t Base = BlockIndex(a_X, 0, a_Z);
    const unsigned char* Ids = a_Block + Pack::BLOCKS_OFFSET + Base;
    // Y indexes straight into this column's ids, so m_MaxY must lie below the chunk's height or
    // the scan reads outside the column. A negative value gives an empty column.
    int Y = a_Rule.m_MaxY;
    if (a_Rule.m_bSkipCeiling)
    {
        // Drops through the solid blocks that begin at m_MaxY until it meets air, so the scan
        // below finds the ground under a roof. If m_MaxY is in air already nothing is skipped, and
        // a column solid to the bottom ends as empty.
        while ((Y >= 0) && (Ids[Y] != AIR))
        {
            --Y;
        }
    }
    // Air is id 0, so eight blocks of air at a time read as a zero word.
    static_assert(AIR == 0, "the word scan takes air for zero bytes");
    // Each step looks at the blocks Y - 7 to Y, so it needs Y to be at least 7. With Y 127 and
    // nothing above height 70, it clears 120 to 127, then 112 to 119 and so on, and stops at the
    // word for 64 to 71 with Y still 71.
    for (uint64_t Word = 0; Y >= 7; Y -= 8)
    {
        // Copied by memcpy because the address need not be aligned for a 64-bit read. Only zero or
        // not zero is asked of the word, so byte order plays no part.
        std::memcpy(&Word, Ids + Y - 7, sizeof(Word));
        if (Word != 0)
        {
            break;
        }
    }
    // Finds the exact block: at most seven steps inside the word that stopped the scan, or the
    // last few blocks at the bottom that do not fill a word.
    while ((Y >= 0) && (Ids[Y] == AIR))
    {
        --Y;
    }
    if (Y < 0)
    {
        // Nothing to draw in this column. Callers tell this case by a height below 0.
        return Column;
    }
    Column.m_Id = Ids[Y];
    Column.m_Data = DataNibble(a_Block, Base + Y);
    Column.m_Height = Y;
    if (IsWater(Column.m_Id))
    {
        // Counts the unbroken water from the surface down, the surface block included, so drawn
        // water has a depth of at least 1. It stops at the first other block, even if there is
        // more water under that.
        for (int Below = Y; (Below >= 0) && IsWater(Ids[Below]); --Below)
        {
            ++Column.m_WaterDepth;
        }
    }
    return Column;
}

inline sRgba Shade(const sColumn& a_Column)
{
    // Must come before the palette look-up: the height, and not the id, tells an empty column from
    // a drawn one.
    if (a_Column.m_Height < 0)
    {
        return VOID_COLOUR;
    }
    sRgba Base = PALETTE.m_Colours[a_Column.m_Id * DATA_VALUES + (a_Column.m_Data & 0x0f)];
    if (a_Column.m_WaterDepth > 0)
    {
        // One block of water keeps its full colour, and each further block takes off 16/256 until
        // the eleventh, where it stays at 96/256. A blue of 200 is 200 at depth 1, 150 at depth 5
        // and 75 from depth 11 on. Water is shaded by depth instead of height.
        return Scaled<256>(Base, 256 - 16 * std::min(a_Column.m_WaterDepth - 1, 10));
    }
    // Height 64 gives 192 / 192, the palette's own colour; lower ground is darker and higher
    // ground brighter. Stone's 125 becomes 83 at height 0 and 166 at height 127.
    return Scaled<192>(Base, 128 + a_Column.m_Height);
}

} // namespace

// Gives code outside this file the same column rule that RenderChunk uses inline. It looks at the
// top rule only and knows nothing of views.
sColumn FindColumn(const unsigned char* a_Block, int a_X, int a_Z, const sTopRule& a_Rule)
{
    return ReadColumn(a_Block, a_X, a_Z, a_Rule);
}

// False means that the id's colours are UNKNOWN_COLOUR and its names empty for each Data value.
bool IsKnownBlock(uint8_t a_Id)
{
    return PALETTE.m_Known[a_Id];
}

sRgba PaletteColour(uint8_t a_Id, uint8_t a_Data)
{
    // The mask keeps the index in range whatever the high bits of a_Data hold: the largest is 255
    // * 16 + 15 = 4095. The id is promoted to int before it is multiplied, so it does not wrap.
    return PALETTE.m_Colours[a_Id * DATA_VALUES + (a_Data & 0x0f)];
}

// The reference points into the palette and stays valid while the program runs. It is empty for an
// id that IsKnownBlock denies.
const std::string& BlockName(uint8_t a_Id, uint8_t a_Data)
{
    return PALETTE.m_Names[a_Id * DATA_VALUES + (a_Data & 0x0f)];
}

// The daylight colour with depth or height shading, but without night light or relief.
sRgba ColumnColour(const sColumn& a_Column)
{
    return Shade(a_Column);
}

// Halves the colours of the pixel under a grid line and lifts its alpha to at least 128, so that
// the line can be seen even over a fully transparent pixel: {200, 100, 50, 0} becomes {100, 50,
// 25, 128}.
sRgba GridColour(sRgba a_Under)
{
    return {static_cast<uint8_t>(a_Under.m_R / 2), static_cast<uint8_t>(a_Under.m_G / 2),
            static_cast<uint8_t>(a_Under.m_B / 2), std::max<uint8_t>(a_Under.m_A, 128)};
}

namespace
{

// The column a view draws: its top, or its cave floor.
inline sColumn ViewColumn(const unsigned char* a_Block, int a_X, int a_Z, const sDrawRule& a_Rule)
{
    switch (a_Rule.m_View)
    {
    case eView::Caves:
    case eView::LitCaves:
        // Of the top rule only m_MaxY counts in the cave views; m_bSkipCeiling is not passed on.
        return FindCaveFloor(a_Block, a_X, a_Z, a_Rule.m_Top.m_MaxY,
                             a_Rule.m_View == eView::LitCaves);
    case eView::Day:
    case eView::Night:
        break;
    }
    // Day and night draw the same blocks and differ only in ViewColour.
    return ReadColumn(a_Block, a_X, a_Z, a_Rule.m_Top);
}

// The colour of a view's column, before relief.
inline sRgba ViewColour(const unsigned char* a_Block, int a_X, int a_Z, const sColumn& a_Column,
                        eView a_View)
{
    switch (a_View)
    {
    case eView::Caves:
    case eView::LitCaves:
        // Caves are coloured by the height of their floor alone; the block's own colour does not
        // enter.
        return (a_Column.m_Height < 0) ? NO_CAVE_COLOUR : CaveColour(a_Column.m_Height);
    case eView::Night:
        // An empty column has no block to take light from, and its height of less than 0 would be
        // a bad place to look for it. It falls through to Shade, which gives VOID_COLOUR.
        if (a_Column.m_Height >= 0)
        {
            return Scaled<256>(
                Shade(a_Column),
                NightNumerator(NightLight(a_Block, BlockIndex(a_X, 0, a_Z), a_Column.m_Height)));
        }
        break;
    case eView::Day:
        break;
    }
    return Shade(a_Column);
}

} // namespace

// The plain form: no neighbours, no relief and no edges handed back. The view is whatever a fresh
// sDrawRule holds.
void RenderChunk(const unsigned char* a_Block, int a_Scale, unsigned char* a_Pixels,
                 size_t a_Stride, const sTopRule& a_Rule, const sColumnWindow& a_Shown,
                 cIdCounts& a_Unknown)
{
    sDrawRule Rule;
    Rule.m_Top = a_Rule;
    Rule.m_bRelief = false;
    RenderChunk(a_Block, NoNeighbours(), a_Scale, a_Pixels, a_Stride, Rule, a_Shown, a_Unknown);
}

const char* ViewName(eView a_View)
{
    for (const sViewName& View : VIEW_NAMES)
    {
        if (View.m_View == a_View)
        {
            return View.m_Name;
        }
    }
    // A view that the table does not list is called day.
    return "day";
}

// Goes through ViewColumn like RenderChunk, so heights taken here agree with what is drawn, cave
// floors included.
int DrawnHeight(const unsigned char* a_Block, int a_X, int a_Z, const sDrawRule& a_Rule)
{
    return ViewColumn(a_Block, a_X, a_Z, a_Rule).m_Height;
}

// Reads just the two border lines, for a caller that needs a chunk's edges without drawing it.
// a_Rule has to be the one its neighbours are drawn with, or the relief shows a seam at the
// border.
sEdgeHeights ChunkEdges(const unsigned char* a_Block, const sDrawRule& a_Rule)
{
    sEdgeHeights Edges;
    for (int Index = 0; Index < CHUNK_SIDE; ++Index)
    {
        Edges.m_South[Index] =
            static_cast<int8_t>(DrawnHeight(a_Block, Index, CHUNK_SIDE - 1, a_Rule));
        // The corner column (15, 15) belongs to both lines. m_South gets it just above in the same
        // turn, so it is reused here and the two lines take 31 column scans instead of 32.
        Edges.m_East[Index] = static_cast<int8_t>(
            (Index == CHUNK_SIDE - 1) ? Edges.m_South[CHUNK_SIDE - 1]
                                      : DrawnHeight(a_Block, CHUNK_SIDE - 1, Index, a_Rule));
    }
    return Edges;
}

// Draws the window a_Shown of one chunk, a_Scale pixels to a block. a_Pixels is where the whole
// chunk's column (0, 0) goes, even if the window starts further in, and pixels outside the window
// are left as they were. The window's limits are inclusive and must lie within 0 to 15. a_Edges
// and a_Drawn may be null, and a_Edges is written only when the rule asks for relief.
void RenderChunk(const unsigned char* a_Block, const sNeighbourHeights& a_Around, int a_Scale,
                 unsigned char* a_Pixels, size_t a_Stride, const sDrawRule& a_Rule,
                 const sColumnWindow& a_Shown, cIdCounts& a_Unknown, sEdgeHeights* a_Edges,
                 sColumn* a_Drawn)
{
    const size_t ScaledBlock = static_cast<size_t>(a_Scale) * BYTES_PER_PIXEL;
    // Relief needs the heights west and north of each shown column: one more row and column
    // of the chunk are read (not drawn) where the window leaves them out.
    const bool bRelief = a_Rule.m_bRelief;
    // For a window from Z 5 on, row 4 is read first so that row 5 has heights to its north. At Z 0
    // there is no such row in the chunk, and a_Around supplies it.
    const int FirstZ = (bRelief && (a_Shown.m_MinZ > 0)) ? a_Shown.m_MinZ - 1 : a_Shown.m_MinZ;
    const int FirstX = (bRelief && (a_Shown.m_MinX > 0)) ? a_Shown.m_MinX - 1 : a_Shown.m_MinX;
    int8_t Above[CHUNK_SIDE];
    // Above holds, by X, the height in the row before the current one. It begins as the last row
    // of the northern chunk and is overwritten column by column, so one row of memory is enough.
    std::copy(a_Around.m_North, a_Around.m_North + CHUNK_SIDE, Above);
    int8_t East[CHUNK_SIDE];
    for (int Z = FirstZ; Z <= a_Shown.m_MaxZ; ++Z)
    {
        const bool bDrawnRow = (Z >= a_Shown.m_MinZ);
        // The stride may be wider than the chunk, which lets it be drawn into a larger image. For
        // the row that is only read, this pointer is never written through.
        unsigned char* Row = a_Pixels + static_cast<size_t>(Z) * a_Scale * a_Stride;
        // Reset for each row to the western chunk's height. If the row starts further in, this
        // value reaches only the extra column that is not drawn, and is replaced before the first
        // shown one.
        int West = a_Around.m_West[Z];
        for (int X = FirstX; X <= a_Shown.m_MaxX; ++X)
        {
            const sColumn Column = ViewColumn(a_Block, X, Z, a_Rule);
            // Read before the next line replaces it: the entry still belongs to the row north of
            // this one, and swapped lines would compare the column with itself.
            const int North = Above[X];
            Above[X] = static_cast<int8_t>(Column.m_Height);
            // Kept for the relief of this column before West moves on to serve the next one.
            const int Left = West;
            West = Column.m_Height;
            if (X == CHUNK_SIDE - 1)
            {
                // Collected before the skip below, so that the last column is recorded for each
                // row the loop visits.
                East[Z] = static_cast<int8_t>(Column.m_Height);
            }
            // The extra row and column have done their work once their heights are stored.
            // Skipping here also keeps them out of a_Drawn and the unknown counts.
            if (!bDrawnRow || (X < a_Shown.m_MinX))
            {
                continue;
            }
            if (a_Drawn != nullptr)
            {
                // Laid out row by row for the whole chunk, 256 entries; those outside the window
                // are not touched.
                a_Drawn[Z * CHUNK_SIDE + X] = Column;
            }
            const bool bKnown = PALETTE.m_Known[Column.m_Id];
            if (!bKnown)
            {
                // Counts drawn columns, not blocks: an unknown id buried under another block does
                // not show up here.
                ++a_Unknown[Column.m_Id];
            }
            sRgba Colour = ViewColour(a_Block, X, Z, Column, a_Rule.m_View);
            // Magenta stays magenta, so an unknown id is never taken for a shaded known one.
            const int Relief = bRelief ? ReliefNumerator(Column.m_Height, Left, North) : 256;
            // Relief comes last, on top of the view's shading. Stone at height 64 with 62 to the
            // west and 63 to the north has slope 3 and numerator 304, so its 125 becomes 148. The
            // cap on the slope keeps the numerator between 160 and 352.
            if ((Relief != 256) && bKnown)
            {
                Colour = Scaled<256>(Colour, Relief);
            }
            const unsigned char Bytes[BYTES_PER_PIXEL] = {Colour.m_R, Colour.m_G, Colour.m_B,
                                                          Colour.m_A};
            // Column X starts at X * a_Scale pixels; the loop then repeats the colour across that
            // width in the first pixel row of the block.
            unsigned char* Pixel = Row + static_cast<size_t>(X) * ScaledBlock;
            for (int Copy = 0; Copy < a_Scale; ++Copy)
            {
                std::copy(Bytes, Bytes + BYTES_PER_PIXEL, Pixel + Copy * BYTES_PER_PIXEL);
            }
        }
        if (!bDrawnRow)
        {
            continue;
        }
        // The other rows of a scaled block are copies of its first.
        const size_t From = static_cast<size_t>(a_Shown.m_MinX) * ScaledBlock;
        // One past the last shown column, because m_MaxX is itself drawn.
        const size_t To = static_cast<size_t>(a_Shown.m_MaxX + 1) * ScaledBlock;
        for (int Copy = 1; Copy < a_Scale; ++Copy)
        {
            // Copies only the window's bytes, so pixels beside it keep what they had. The stride
            // must be at least the chunk's full width in bytes, or the copies would run into each
            // other.
            std::copy(Row + From, Row + To, Row + Copy * a_Stride + From);
        }
    }
    // Without relief a_Edges is left untouched, even if it is given.
    if (bRelief && (a_Edges != nullptr))
    {
        // The loop read the last row and column only when the window reaches them.
        const bool bWhole = (FirstX == 0) && (FirstZ == 0) && (a_Shown.m_MaxX == CHUNK_SIDE - 1) &&
                            (a_Shown.m_MaxZ == CHUNK_SIDE - 1);
        if (!bWhole)
        {
            *a_Edges = ChunkEdges(a_Block, a_Rule);
            // Above and East have gaps after a partial window, so the edges were read afresh and
            // the copies below must not follow.
            return;
        }
        // After the last row Above holds the heights of Z 15, which is just what the chunk to the
        // south shades against. Taking both lines from the loop saves scanning those columns
        // again.
        std::copy(Above, Above + CHUNK_SIDE, a_Edges->m_South);
        std::copy(East, East + CHUNK_SIDE, a_Edges->m_East);
    }
}

} // namespace Map
