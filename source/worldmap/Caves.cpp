/*
 * Searches one chunk column downwards for the highest floor under air without sky light, and turns
 * a floor's height into a map colour. The search reads ids, data and light straight from the
 * chunk's arrays and returns an sColumn; the colour step needs only a height. Neither keeps state
 * between calls.
 */
#include "worldmap/Caves.h"

#include "formats/PackFormat.h"
#include "worldmap/Light.h"

#include <cstring>

namespace Map
{

sColumn FindCaveFloor(const unsigned char* a_Block, int a_X, int a_Z, int a_MaxY, bool a_bLitOnly)
{
    sColumn Floor;
    const size_t Base = BlockIndex(a_X, 0, a_Z);
    const unsigned char* Ids = a_Block + Pack::BLOCKS_OFFSET + Base;
    if (a_bLitOnly)
    {
        // A column's block light is 64 bytes in a row; most hold none, and then no lit floor.
        const unsigned char* Light = a_Block + Pack::BLOCK_LIGHT_OFFSET + Base / 2;
        // OR-ing the words lets one zero test answer for the whole column.
        uint64_t Any = 0;
        for (size_t Word = 0; Word < CHUNK_HEIGHT / 2; Word += sizeof(uint64_t))
        {
            uint64_t Bytes;
            std::memcpy(&Bytes, Light + Word, sizeof(Bytes));
            Any |= Bytes;
        }
        if (Any == 0)
        {
            return Floor;
        }
    }
    // Each block of air from the start down, with one that is not air below it, is a floor
    // candidate; runs of air and of anything else are passed eight bytes at a time.
    auto Word = [Ids](int a_From)
    {
        uint64_t Bytes;
        std::memcpy(&Bytes, Ids + a_From, sizeof(Bytes));
        return Bytes;
    };
    // True exactly when one of the eight bytes is 0; this and the zero test for runs of air rely
    // on AIR being 0.
    auto HasAir = [](uint64_t a_Bytes)
    { return ((a_Bytes - 0x0101010101010101ull) & ~a_Bytes & 0x8080808080808080ull) != 0; };
    int Air = a_MaxY;
    while (Air >= 1)
    {
        if (Ids[Air] != AIR)
        {
            // The word covers Air - 8 to Air - 1, so Air still stands on a block that is not air
            // after each step. The byte loop then finds the next air, or reaches -1 and ends the
            // search.
            while ((Air >= 8) && !HasAir(Word(Air - 8)))
            {
                Air -= 8;
            }
            while ((Air >= 0) && (Ids[Air] != AIR))
            {
                --Air;
            }
            continue;
        }
        if (Ids[Air - 1] == AIR)
        {
            while ((Air >= 8) && (Word(Air - 8) == 0))
            {
                Air -= 8;
            }
            while ((Air >= 1) && (Ids[Air - 1] == AIR))
            {
                --Air;
            }
            continue;
        }
        const size_t Above = Base + static_cast<size_t>(Air);
        if ((SkyLightAt(a_Block, Above) == 0) &&
            (!a_bLitOnly || (BlockLightAt(a_Block, Above) != 0)))
        {
            const int Y = Air - 1;
            Floor.m_Id = Ids[Y];
            Floor.m_Data = NibbleAt(a_Block, Pack::DATA_OFFSET, Base + static_cast<size_t>(Y));
            Floor.m_Height = Y;
            return Floor;
        }
        // This floor was refused for its light; the block below is not air, so the next pass skips
        // down through it.
        --Air;
    }
    return Floor;
}

sRgba CaveColour(int a_Y)
{
    const size_t Stops = sizeof(CAVE_STOPS) / sizeof(CAVE_STOPS[0]);
    for (size_t Stop = 1; Stop < Stops; ++Stop)
    {
        const sCaveStop& Low = CAVE_STOPS[Stop - 1];
        const sCaveStop& High = CAVE_STOPS[Stop];
        if (a_Y <= High.m_Y)
        {
            const int Span = High.m_Y - Low.m_Y;
            const int At = (a_Y < Low.m_Y) ? 0 : a_Y - Low.m_Y;
            // Span / 2 rounds to the nearest value. At y 24, between the stops 16 and 32, Span is
            // 16 and At is 8, which gives (220, 160, 50).
            auto Mix = [&](uint8_t a_Low, uint8_t a_High)
            { return static_cast<uint8_t>((a_Low * (Span - At) + a_High * At + Span / 2) / Span); };
            return {Mix(Low.m_Colour.m_R, High.m_Colour.m_R),
                    Mix(Low.m_Colour.m_G, High.m_Colour.m_G),
                    Mix(Low.m_Colour.m_B, High.m_Colour.m_B), 255};
        }
    }
    return CAVE_STOPS[Stops - 1].m_Colour;
}

} // namespace Map
