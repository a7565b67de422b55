/*
 * Walks the chunks of a PNG held in memory and accepts it only when they fit, their CRCs match, an
 * IDAT is present and an empty IEND ends the bytes exactly. The image data itself is not inflated.
 */
#include "worldmap/PngCheck.h"

#include "support/Endian.h"

#include <zlib.h>

#include <cstring>

namespace Map
{

bool IsWholePng(const std::string& a_Bytes)
{
    static const char SIGNATURE[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    const size_t CHUNK_FRAME = 12; // length, type and CRC
    if ((a_Bytes.size() < sizeof(SIGNATURE)) ||
        (std::memcmp(a_Bytes.data(), SIGNATURE, sizeof(SIGNATURE)) != 0))
    {
        return false;
    }
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(a_Bytes.data());
    bool bIdat = false;
    for (size_t At = sizeof(SIGNATURE); At + CHUNK_FRAME <= a_Bytes.size();)
    {
        const size_t Length = Endian::ReadBig32(Bytes + At);
        // The loop condition keeps this subtraction from wrapping, and the bound keeps the CRC
        // reads inside a_Bytes.
        if (Length > a_Bytes.size() - At - CHUNK_FRAME)
        {
            return false;
        }
        const std::string Type = a_Bytes.substr(At + 4, 4);
        const uLong Crc = crc32(0, Bytes + At + 4, static_cast<uInt>(4 + Length));
        // Comparing the two tests demands IHDR as the first chunk and rejects it later.
        if ((Crc != Endian::ReadBig32(Bytes + At + 8 + Length)) ||
            ((At == sizeof(SIGNATURE)) != (Type == "IHDR")))
        {
            return false;
        }
        bIdat = bIdat || (Type == "IDAT");
        At += CHUNK_FRAME + Length;
        if (Type == "IEND")
        {
            return bIdat && (Length == 0) && (At == a_Bytes.size());
        }
    }
    return false;
}

} // namespace Map
