// Region::Inflate against zlib's uncompress alone, for arbitrary streams and capacities: the
// same code, the same length and the same bytes up to that length.
//
// Input: 3 bytes choosing the capacity (from 0x800000 on: the chunk capacity; below it, that
// number of bytes up to the chunk capacity), then the stream. Each input is compared twice:
// as it is, and re-wrapped. A changed byte nearly always breaks a stream's Adler-32, and then
// zlib answers either way; so the re-wrapped stream takes the bytes after the 2-byte header as
// raw deflate data, as far as libdeflate reads them, with a fresh header and the Adler-32 of
// what libdeflate inflated from them. Wherever libdeflate accepts the data, it is the fast
// path's answer that is compared with zlib's.
#include "formats/RegionFormat.h"

#include <libdeflate.h>
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace
{

constexpr size_t CAPACITY_BYTES = 3;
constexpr size_t ZLIB_HEADER_BYTES = 2;

uLongf Capacity(const uint8_t* a_Data)
{
    uint32_t Value = a_Data[0] | (uint32_t(a_Data[1]) << 8) | (uint32_t(a_Data[2]) << 16);
    return (Value >= 0x800000) ? Region::INFLATE_CAPACITY : Value % (Region::INFLATE_CAPACITY + 1);
}

void Compare(const unsigned char* a_Stream, size_t a_StreamSize, uLongf a_Capacity)
{
    std::vector<unsigned char> Expected(a_Capacity);
    uLongf ExpectedLength = a_Capacity;
    int ExpectedCode = uncompress(Expected.data(), &ExpectedLength, a_Stream, a_StreamSize);

    // Exactly the capacity, so that the sanitizer sees any write past it.
    std::vector<unsigned char> Got(a_Capacity);
    uLongf GotLength = a_Capacity;
    int GotCode = Region::Inflate(Got.data(), &GotLength, a_Stream, a_StreamSize);

    if ((GotCode != ExpectedCode) || (GotLength != ExpectedLength) || (GotLength > a_Capacity) ||
        ((GotLength > 0) && (memcmp(Got.data(), Expected.data(), GotLength) != 0)))
    {
        abort();
    }
}

struct sDecompressorFree
{
    void operator()(libdeflate_decompressor* a_Decompressor) const
    {
        libdeflate_free_decompressor(a_Decompressor);
    }
};

// The stream's deflate data as libdeflate reads it, between a zlib header and the Adler-32 of
// libdeflate's output; false when libdeflate does not read it whole within the chunk capacity.
bool Rewrap(const unsigned char* a_Stream, size_t a_StreamSize, std::vector<unsigned char>& a_Out)
{
    static std::unique_ptr<libdeflate_decompressor, sDecompressorFree> Decompressor(
        libdeflate_alloc_decompressor());
    static std::vector<unsigned char> Inflated(Region::INFLATE_CAPACITY);
    if (!Decompressor || (a_StreamSize < ZLIB_HEADER_BYTES))
    {
        return false;
    }
    const unsigned char* Deflate = a_Stream + ZLIB_HEADER_BYTES;
    size_t Consumed = 0;
    size_t Written = 0;
    if (libdeflate_deflate_decompress_ex(
            Decompressor.get(), Deflate, a_StreamSize - ZLIB_HEADER_BYTES, Inflated.data(),
            Inflated.size(), &Consumed, &Written) != LIBDEFLATE_SUCCESS)
    {
        return false;
    }
    a_Out.assign({0x78, 0x01}); // 32 KiB window, no dictionary, check bits right
    a_Out.insert(a_Out.end(), Deflate, Deflate + Consumed);
    uLong Adler = adler32(1, Inflated.data(), static_cast<uInt>(Written));
    for (int Shift = 24; Shift >= 0; Shift -= 8)
    {
        a_Out.push_back(static_cast<unsigned char>(Adler >> Shift));
    }
    return true;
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
    Compare(Stream, StreamSize, Capacity);

    std::vector<unsigned char> Rewrapped;
    if (Rewrap(Stream, StreamSize, Rewrapped))
    {
        Compare(Rewrapped.data(), Rewrapped.size(), Capacity);
    }
    return 0;
}
