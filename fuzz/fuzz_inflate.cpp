// Region::Inflate against zlib's uncompress alone, for arbitrary streams and capacities: the
// same code, the same length and the same bytes up to that length.
//
// Input: 3 bytes choosing the capacity (from 0x800000 on: the chunk capacity; below it, that
// number of bytes up to the chunk capacity), then the stream.
#include "formats/RegionFormat.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

constexpr size_t CAPACITY_BYTES = 3;

uLongf Capacity(const uint8_t* a_Data)
{
    uint32_t Value = a_Data[0] | (uint32_t(a_Data[1]) << 8) | (uint32_t(a_Data[2]) << 16);
    return (Value >= 0x800000) ? Region::INFLATE_CAPACITY : Value % (Region::INFLATE_CAPACITY + 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    if (a_Size < CAPACITY_BYTES)
    {
        return 0;
    }
    uLongf Capacity = ::Capacity(a_Data);
    const unsigned char* Stream = a_Data + CAPACITY_BYTES;
    size_t StreamSize = a_Size - CAPACITY_BYTES;

    std::vector<unsigned char> Expected(Capacity);
    uLongf ExpectedLength = Capacity;
    int ExpectedCode = uncompress(Expected.data(), &ExpectedLength, Stream, StreamSize);

    // Exactly the capacity, so that the sanitizer sees any write past it.
    std::vector<unsigned char> Got(Capacity);
    uLongf GotLength = Capacity;
    int GotCode = Region::Inflate(Got.data(), &GotLength, Stream, StreamSize);

    if ((GotCode != ExpectedCode) || (GotLength != ExpectedLength) || (GotLength > Capacity) ||
        ((GotLength > 0) && (memcmp(Got.data(), Expected.data(), GotLength) != 0)))
    {
        abort();
    }
    return 0;
}
