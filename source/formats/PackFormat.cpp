/*
 * Builds and reads pack files: a 4-byte head, a table of chunk entries, then the compressed blocks
 * back to back in entry order. On the writing side, a block is compressed into a zlib stream, then
 * its entry and its stream are appended to two separate buffers, which are joined only on output;
 * the same output path feeds a file or a checksum. On the reading side, the head and entries are
 * checked first and block offsets worked out from them, and a block is inflated later from its
 * entry. The reading functions return an empty string for success and a description of the problem
 * otherwise.
 */
#include "formats/PackFormat.h"

#include "support/Endian.h"
#include "support/cWholeFileWriter.h"
#include "formats/RegionFormat.h"
#include "support/cInputFile.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace Pack
{

const sBlockArray BLOCK_ARRAYS[BLOCK_ARRAY_COUNT] = {
    {"Blocks", BLOCKS_OFFSET, 32768},
    {"Data", DATA_OFFSET, 16384},
    {"BlockLight", BLOCK_LIGHT_OFFSET, 16384},
    {"SkyLight", SKY_LIGHT_OFFSET, 16384},
};

uLong MaxCompressedSize()
{
    return compressBound(BLOCK_BYTES);
}

uint64_t MaxFileBytes()
{
    // The cast makes the sum 64-bit even on platforms where uLong has 32 bits.
    return HEAD_BYTES + MAX_CHUNKS * (ENTRY_BYTES + uint64_t(MaxCompressedSize()));
}

namespace
{

#ifdef REGION2PAK_FUZZ_BUILD
// Fuzz builds store the blocks and reserve nothing: their targets test the walk, the parse and
// the pack layout on inputs of a few chunks, not the compressor, and under AddressSanitizer a
// large reserve costs more than a conversion.
constexpr int PACK_LEVEL = 0;
constexpr size_t DATA_RESERVE = 0;
#else
constexpr int PACK_LEVEL = Z_DEFAULT_COMPRESSION;
// Room for the data area of a typical full region, so it rarely grows.
constexpr size_t DATA_RESERVE = 5242880;
#endif

// Room for what either compressor may put out for one block; libdeflate's bound is the larger.
size_t CompressedRoom()
{
    // A null compressor asks libdeflate for a bound that holds at any of its levels, so one buffer
    // size serves them all.
    return std::max<size_t>(MaxCompressedSize(),
                            libdeflate_zlib_compress_bound(nullptr, BLOCK_BYTES));
}

struct sCompressorFree
{
    void operator()(libdeflate_compressor* a_Compressor) const
    {
        libdeflate_free_compressor(a_Compressor);
    }
};

// One compressor per thread, for the level last asked for, freed when the thread ends; null
// when it could not be had.
libdeflate_compressor* ThreadCompressor(int a_Level)
{
    // The pointer handed out stays owned here: callers must not free it, and a later call on the
    // same thread with another level invalidates it. A failed allocation leaves it null, so the
    // next call tries again even for the same level.
    thread_local std::unique_ptr<libdeflate_compressor, sCompressorFree> Compressor;
    thread_local int Level = sCompression::ZLIB_DEFAULT;
    if (!Compressor || (Level != a_Level))
    {
        Compressor.reset(libdeflate_alloc_compressor(a_Level));
        Level = a_Level;
    }
    return Compressor.get();
}

// libdeflate's zlib stream of a block into a_Out; a zlib code as compress2 gives it. A stream
// beyond MaxCompressedSize would make the pack unreadable, so it is refused.
int DeflateBlock(int a_Level, const unsigned char* a_Block, std::vector<unsigned char>& a_Out,
                 uLongf& a_Length)
{
    if ((a_Level < sCompression::MIN_LEVEL) || (a_Level > sCompression::MAX_LEVEL))
    {
        return Z_STREAM_ERROR;
    }
    libdeflate_compressor* Compressor = ThreadCompressor(a_Level);
    if (Compressor == nullptr)
    {
        return Z_MEM_ERROR;
    }
    size_t Length =
        libdeflate_zlib_compress(Compressor, a_Block, BLOCK_BYTES, a_Out.data(), a_Out.size());
    // libdeflate reports a stream that does not fit as length 0. The second test matters because
    // the buffer may be larger than MaxCompressedSize, and ParseIndex rejects any entry above that
    // size.
    if ((Length == 0) || (Length > MaxCompressedSize()))
    {
        return Z_BUF_ERROR;
    }
    a_Length = Length;
    return Z_OK;
}

} // namespace

cWriter::cWriter(sCompression a_Compression) : cWriter(a_Compression, PACK_LEVEL) {}

cWriter::cWriter(int a_ZlibLevel) : cWriter(sCompression(), a_ZlibLevel) {}

// a_ZlibLevel takes effect only when a_Compression selects zlib's default; otherwise the level
// inside a_Compression is used. The reserves only save reallocations and set no limit.
cWriter::cWriter(sCompression a_Compression, int a_ZlibLevel)
    : m_Compression(a_Compression), m_ZlibLevel(a_ZlibLevel),
      m_Count(0)
{
    m_Header.reserve(ENTRY_BYTES * Region::CHUNK_SLOTS);
    m_Data.reserve(DATA_RESERVE);
}

int cWriter::Add(int32_t a_X, int32_t a_Z, const unsigned char* a_Block)
{
    // Kept per thread so that its memory is reused from block to block. On failure nothing is
    // appended, which keeps entries and data in step.
    thread_local std::vector<unsigned char> Compressed;
    const int Result = Compress(a_Block, Compressed);
    if (Result == Z_OK)
    {
        AddCompressed(a_X, a_Z, Compressed.data(), Compressed.size());
    }
    return Result;
}

// Changes nothing in the writer, unlike AddCompressed, which appends to shared buffers and so
// needs its calls serialized.
int cWriter::Compress(const unsigned char* a_Block, std::vector<unsigned char>& a_Out) const
{
    a_Out.resize(CompressedRoom());
    // For compress2 this is the room available on entry and the stream's length on return;
    // DeflateBlock takes the room from a_Out itself and only sets the length.
    uLongf Length = a_Out.size();
    const int Result =
        m_Compression.IsZlibDefault()
            ? compress2(a_Out.data(), &Length, a_Block, BLOCK_BYTES, m_ZlibLevel)
            : DeflateBlock(m_Compression.m_Level, a_Block, a_Out, Length);
    // Trims the buffer to the stream, or empties it on failure so that no partial output is left
    // for a caller to use.
    a_Out.resize((Result == Z_OK) ? Length : 0);
    return Result;
}

// Entry and stream must be appended together: no offset is stored, so a reader finds a block by
// adding up the sizes of the entries before it. The stream is taken as given and must inflate to
// exactly BLOCK_BYTES, the size the entry declares.
void cWriter::AddCompressed(int32_t a_X, int32_t a_Z, const unsigned char* a_Stream,
                            size_t a_Length)
{
    unsigned char Entry[ENTRY_BYTES];
    Endian::WriteLittle32(Entry, static_cast<uint32_t>(a_X));
    Endian::WriteLittle32(Entry + 4, static_cast<uint32_t>(a_Z));
    Endian::WriteLittle32(Entry + 8, static_cast<uint32_t>(a_Length));
    Endian::WriteLittle32(Entry + 12, BLOCK_BYTES);
    m_Header.insert(m_Header.end(), Entry, Entry + sizeof(Entry));
    m_Data.insert(m_Data.end(), a_Stream, a_Stream + a_Length);
    ++m_Count;
}

std::string cWriter::Coding() const
{
    if (m_Compression.IsZlibDefault())
    {
        // Z_DEFAULT_COMPRESSION is -1, so at that level the text ends in a double hyphen and a 1.
        return std::string("zlib-") + zlibVersion() + "-" + std::to_string(m_ZlibLevel);
    }
    return std::string("libdeflate-") + LIBDEFLATE_VERSION_STRING + "-" +
           std::to_string(m_Compression.m_Level);
}

// Hands over head, entries and data in file order and stops at the first failure. The count is
// little-endian: 300 chunks give the head 01 01 2C 01. Empty parts are skipped because fwrite
// returns 0 for a size of zero, which Write would take for a failure.
bool cWriter::WriteParts(const std::function<bool(const void*, size_t)>& a_Write) const
{
    unsigned char Head[HEAD_BYTES] = {1, 1, 0, 0};
    Endian::WriteLittle16(Head + 2, m_Count);
    return a_Write(Head, sizeof(Head)) && (m_Header.empty() || a_Write(m_Header.data(), m_Header.size())) &&
           (m_Data.empty() || a_Write(m_Data.data(), m_Data.size()));
}

bool cWriter::Write(FILE* a_Stream) const
{
    return WriteParts([a_Stream](const void* a_Bytes, size_t a_Size)
                      { return fwrite(a_Bytes, a_Size, 1, a_Stream) == 1; });
}

uint32_t cWriter::Crc32() const
{
    // Starting from 0 and chaining the parts gives the same value as one pass over the finished
    // file.
    uint32_t Crc = 0;
    WriteParts(
        [&Crc](const void* a_Bytes, size_t a_Size)
        {
            Crc = PackCrc32(Crc, a_Bytes, a_Size);
            return true;
        });
    return Crc;
}

uint32_t PackCrc32(uint32_t a_Crc, const void* a_Bytes, size_t a_Size)
{
    // zlib's CRC-32, computed several times faster: a -u run takes it over every earlier pack.
    return libdeflate_crc32(a_Crc, a_Bytes, a_Size);
}

bool cWriter::Write(cWholeFileWriter& a_File) const
{
    return WriteParts([&a_File](const void* a_Bytes, size_t a_Size)
                      { return a_File.Write(a_Bytes, a_Size); });
}

// a_Index needs to hold only the head and entries, while a_FileSize is the size of the whole file.
// After a failure a_Pack may be partly filled, so it is meaningful only when the result is empty.
std::string ParseIndex(const unsigned char* a_Index, size_t a_IndexSize, uint64_t a_FileSize,
                       sPack& a_Pack)
{
    a_Pack = sPack();
    if ((a_FileSize < HEAD_BYTES) || (a_IndexSize < HEAD_BYTES))
    {
        return "shorter than the 4-byte head";
    }
    if ((a_Index[0] != 1) || (a_Index[1] != 1))
    {
        return "head does not start with 01 01";
    }
    a_Pack.m_Count = Endian::ReadLittle16(a_Index + 2);
    size_t DataStart = IndexBytes(a_Pack.m_Count);
    if ((a_FileSize < DataStart) || (a_IndexSize < DataStart))
    {
        return "file ends inside the entries";
    }
    a_Pack.m_Entries.reserve(a_Pack.m_Count);
    // Runs through the file as the entries are read. With data starting at byte 36 and compressed
    // sizes 1000 and 1200, the blocks lie at 36 and 1036 and the file must be 2236 bytes long.
    uint64_t Offset = DataStart;
    for (size_t Index = 0; Index < a_Pack.m_Count; ++Index)
    {
        const unsigned char* Raw = a_Index + HEAD_BYTES + ENTRY_BYTES * Index;
        sEntry Entry{static_cast<int32_t>(Endian::ReadLittle32(Raw)),
                     static_cast<int32_t>(Endian::ReadLittle32(Raw + 4)),
                     Endian::ReadLittle32(Raw + 8), Endian::ReadLittle32(Raw + 12),
                     static_cast<size_t>(Offset)};
        if (Entry.m_UncompressedSize != BLOCK_BYTES)
        {
            return "entry " + std::to_string(Index) + " has uncompressed size " +
                   std::to_string(Entry.m_UncompressedSize);
        }
        if (Entry.m_CompressedSize > MaxCompressedSize())
        {
            return "entry " + std::to_string(Index) + " has an impossible compressed size";
        }
        Offset += Entry.m_CompressedSize;
        a_Pack.m_Entries.push_back(Entry);
    }
    // Equality catches both a truncated file and extra bytes at its end; it also shows that each
    // entry's range lies inside the file.
    if (Offset != a_FileSize)
    {
        return "file size " + std::to_string(a_FileSize) + " does not match the entries (" +
               std::to_string(Offset) + ")";
    }
    return std::string();
}

std::string Parse(const unsigned char* a_Bytes, size_t a_Size, sPack& a_Pack)
{
    return ParseIndex(a_Bytes, a_Size, a_Size, a_Pack);
}

std::string Parse(const std::string& a_Bytes, sPack& a_Pack)
{
    return Parse(reinterpret_cast<const unsigned char*>(a_Bytes.data()), a_Bytes.size(), a_Pack);
}

// a_PackBytes is the start of the whole pack, and a_Entry must come from parsing that same pack,
// since the offset is not checked again here. On failure a_Block keeps its working size and its
// contents mean nothing.
std::string InflateBlock(const unsigned char* a_PackBytes, const sEntry& a_Entry,
                         std::vector<unsigned char>& a_Block)
{
    // One byte of room beyond a block tells a longer stream from an exact one.
    a_Block.resize(BLOCK_BYTES + 1);
    uLongf Length = a_Block.size();
    int Result = Region::Inflate(a_Block.data(), &Length, a_PackBytes + a_Entry.m_FileOffset,
                                 a_Entry.m_CompressedSize);
    if (Result != Z_OK)
    {
        return "block does not inflate (zlib " + std::to_string(Result) + ")";
    }
    if (Length != BLOCK_BYTES)
    {
        return "block inflates to " + std::to_string(Length) + " bytes";
    }
    a_Block.resize(Length);
    return std::string();
}

std::string InflateBlock(const std::string& a_PackBytes, const sEntry& a_Entry,
                         std::string& a_Block)
{
    std::vector<unsigned char> Block;
    std::string Problem =
        InflateBlock(reinterpret_cast<const unsigned char*>(a_PackBytes.data()), a_Entry, Block);
    a_Block.assign(Block.begin(), Block.end());
    return Problem;
}

std::string ReadIndex(Support::cInputFile& a_File, sPack& a_Pack)
{
    a_Pack = sPack();
    std::vector<unsigned char> Index;
    if (a_File.Size() < HEAD_BYTES)
    {
        return "shorter than the 4-byte head";
    }
    if (!a_File.ReadAt(0, HEAD_BYTES, Index))
    {
        return "cannot read the head: " + a_File.Error();
    }
    const size_t Wanted = IndexBytes(Endian::ReadLittle16(Index.data() + 2));
    // The count has 16 bits, which bounds this read even when the head is wrong. If the file is
    // too short for its entries, the read is skipped and ParseIndex reports the problem from the
    // head alone.
    if ((a_File.Size() >= Wanted) && !a_File.ReadAt(0, Wanted, Index))
    {
        return "cannot read the entries: " + a_File.Error();
    }
    return ParseIndex(Index.data(), Index.size(), a_File.Size(), a_Pack);
}

std::string ReadIndex(const std::string& a_Path, sPack& a_Pack)
{
    Support::cInputFile File;
    if (!File.Open(a_Path))
    {
        // Cleared here because the overload that otherwise does it is not reached, so no earlier
        // contents survive a failed open.
        a_Pack = sPack();
        return File.Error();
    }
    return ReadIndex(File, a_Pack);
}

} // namespace Pack
