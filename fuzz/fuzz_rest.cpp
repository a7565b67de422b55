// Arbitrary bytes as a side file, with its checksum made to match so that every check past it
// is reached: the reader, then each document put back from a block; and the same bytes as a
// chunk document to cut.
#include "formats/PackFormat.h"
#include "formats/RestFormat.h"
#include "support/Endian.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    std::string Bytes(reinterpret_cast<const char*>(a_Data), a_Size);
    Endian::AppendLittle(Bytes, Rest::Crc32(Bytes.data(), Bytes.size()), 4);
    const std::vector<unsigned char> Block(Pack::BLOCK_BYTES, 7);
    Rest::sRest Parsed;
    if (Rest::Parse(Bytes, Parsed).empty())
    {
        for (const Rest::sSlot& Slot : Parsed.m_Slots)
        {
            std::vector<unsigned char> Document;
            if (Slot.IsEntered())
            {
                Rest::OriginalDocument(Slot, Block.data(), Document);
            }
        }
    }
    std::vector<Rest::sCut> Cuts;
    std::vector<unsigned char> Rest;
    std::vector<unsigned char> Back;
    if (Rest::CutArrays(a_Data, a_Size, Block.data(), Cuts, Rest) &&
        (!Rest::PutBack(Rest, Cuts, Block.data(), Back) ||
         (Back != std::vector<unsigned char>(a_Data, a_Data + a_Size))))
    {
        __builtin_trap(); // a cut that does not put back exactly
    }
    return 0;
}
