// Arbitrary bytes as a region file: the whole conversion, walk and chunk step together. The
// pack left behind must be empty when the conversion failed, and well formed (every block
// inflating to 81920 bytes) when it succeeded; never partial.
#include "formats/PackFormat.h"
#include "PrivateSaveDir.h"
#include "formats/RegionFormat.h"
#include "converter/cDeOrvash.h"
#include "worldkit/cWorldWriter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

const char* const REGION_NAME = "r.0.0.mcr";
const char* const PACK_NAME = "X0_Z0.pak";

// Stored chunks the location table points at; a pack can hold no more entries than this.
size_t ChunkSlots(const std::string& a_Region)
{
    size_t Slots = 0;
    for (size_t Entry = 0; (Entry < Region::CHUNK_SLOTS) && (4 * Entry + 3 <= a_Region.size());
         ++Entry)
    {
        Slots += ((a_Region[4 * Entry] | a_Region[4 * Entry + 1] | a_Region[4 * Entry + 2]) != 0);
    }
    return Slots;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnterPrivateSaveDir("fuzz_convert");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    std::string Region(reinterpret_cast<const char*>(a_Data), a_Size);
    if (!WorldKit::WriteWholeFile(std::string("region/") + REGION_NAME, Region))
    {
        abort();
    }
    // Each input is a first conversion: a failed one keeps the pack of the input before.
    std::remove((std::string("world/") + PACK_NAME).c_str());
    cDeOrvash Converter;
    int Result = Converter.Converter(REGION_NAME, PACK_NAME);
    fflush(stdout);

    std::string Pack;
    if (!WorldKit::ReadWholeFile(std::string("world/") + PACK_NAME, Pack))
    {
        abort();
    }
    Pack::sPack Parsed;
    if (Result == 0)
    {
        // A failed file leaves an empty file, or for a file shorter than its tables, which
        // holds no chunk, a well-formed pack of no chunks.
        if (!Pack.empty() && ((Region.size() >= Region::HEADER_BYTES) ||
                              !Pack::Parse(Pack, Parsed).empty() || (Parsed.m_Count != 0)))
        {
            abort();
        }
        return 0;
    }
    if (!Pack::Parse(Pack, Parsed).empty() || (Parsed.m_Count > ChunkSlots(Region)))
    {
        abort();
    }
    std::string Block;
    for (const Pack::sEntry& Entry : Parsed.m_Entries)
    {
        if (!Pack::InflateBlock(Pack, Entry, Block).empty())
        {
            abort();
        }
    }
    return 0;
}
