// The chunk pack format, shared by the converter that writes packs and every tool that reads
// them.
//
// All numbers are little-endian. Layout:
//   0        2       the bytes 01 01
//   2        2       chunk count N
//   4        16 N    entries: x (int32), z (int32), compressed size, uncompressed size (81920)
//   4 + 16N  ...     the compressed blocks back to back, in entry order, each a zlib stream
// A chunk block is the chunk's four arrays back to back, as BLOCK_ARRAYS lays them out.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <functional>
#include <vector>

namespace Support
{
class cInputFile;
}
class cWholeFileWriter;

namespace Pack
{

constexpr size_t HEAD_BYTES = 4;
constexpr size_t ENTRY_BYTES = 16;
constexpr uint32_t BLOCK_BYTES = 81920;
// Most chunks one pack can count.
constexpr size_t MAX_CHUNKS = 65535;

// One array of a chunk block: its name in the chunk's "Level" compound, where it lies in the
// block and how many bytes of it the block holds.
struct sBlockArray
{
    const char* m_Name;
    size_t m_Offset;
    int m_Size;
};
constexpr int BLOCK_ARRAY_COUNT = 4;
extern const sBlockArray BLOCK_ARRAYS[BLOCK_ARRAY_COUNT];

// Where a block's parts lie: block ids, y + 128 (z + 16 x); then three nibble arrays over the
// same index, low nibble first.
constexpr size_t BLOCKS_OFFSET = 0;
constexpr size_t DATA_OFFSET = 32768;
constexpr size_t BLOCK_LIGHT_OFFSET = 49152;
constexpr size_t SKY_LIGHT_OFFSET = 65536;

// The largest compressed block a well-formed pack can hold.
uLong MaxCompressedSize();
// The largest file a well-formed pack can be: MAX_CHUNKS entries of the largest blocks.
uint64_t MaxFileBytes();
// Head and entries of a pack of a_Count chunks.
constexpr size_t IndexBytes(size_t a_Count)
{
    return HEAD_BYTES + ENTRY_BYTES * a_Count;
}

// How a writer compresses blocks. The default, zlib's compress2 at its default level, is the
// only choice that gives the same pack bytes as ever. A level from 1 (fastest) to 12
// (smallest) has libdeflate compress instead: other bytes, which inflate to the same block.
struct sCompression
{
    static constexpr int ZLIB_DEFAULT = 0;
    static constexpr int MIN_LEVEL = 1;
    static constexpr int MAX_LEVEL = 12;

    int m_Level = ZLIB_DEFAULT; // ZLIB_DEFAULT, or a libdeflate level

    bool IsZlibDefault() const { return m_Level == ZLIB_DEFAULT; }
};

// A pack as it grows in memory: entries and compressed blocks, written at the end.
class cWriter
{
  public:
    // Blocks as a_Compression says; its zlib default is zlib's default level, as packs are
    // written, except in fuzz builds, which store the blocks (level 0).
    explicit cWriter(sCompression a_Compression = sCompression());
    // Blocks at zlib level a_ZlibLevel in every build.
    explicit cWriter(int a_ZlibLevel);

    // Compresses a chunk block (BLOCK_BYTES bytes) as the writer's sCompression says and
    // enters it; returns a zlib code, entering nothing on failure (Z_BUF_ERROR: the stream
    // would be longer than MaxCompressedSize).
    int Add(int32_t a_X, int32_t a_Z, const unsigned char* a_Block);
    // Compress's part of Add: a_Out gets the block's stream as Add would enter it. Safe to call
    // from several threads at once on one writer.
    int Compress(const unsigned char* a_Block, std::vector<unsigned char>& a_Out) const;
    // Add's other part: enters a stream Compress gave (a_Length bytes, at most
    // MaxCompressedSize), or an earlier pack's stream of the same block made the same way.
    void AddCompressed(int32_t a_X, int32_t a_Z, const unsigned char* a_Stream, size_t a_Length);
    // How this writer compresses blocks, as one word with no spaces: the compressor, its
    // version and its level. Streams made under the same word are the same bytes.
    std::string Coding() const;
    // Head, entries and blocks; false when any write fails.
    bool Write(FILE* a_Stream) const;
    bool Write(cWholeFileWriter& a_File) const;

    uint16_t Count() const { return m_Count; }
    // The bytes Write puts in the file.
    uint64_t Bytes() const { return HEAD_BYTES + m_Header.size() + m_Data.size(); }
    // zlib's CRC-32 of the bytes Write puts in the file (a side file names its pack by it).
    uint32_t Crc32() const;

  private:
    cWriter(sCompression a_Compression, int a_ZlibLevel);
    // Hands head, entries and blocks in file order to a_Write; false once it fails.
    bool WriteParts(const std::function<bool(const void*, size_t)>& a_Write) const;

    std::vector<unsigned char> m_Header;
    std::vector<unsigned char> m_Data;
    sCompression m_Compression;
    int m_ZlibLevel; // for the zlib default
    uint16_t m_Count;
};

// zlib's CRC-32 of a_Size bytes, continuing from a_Crc (0 to begin), as packs are named by it.
uint32_t PackCrc32(uint32_t a_Crc, const void* a_Bytes, size_t a_Size);

// One entry of a pack, with where its block starts in the file.
struct sEntry
{
    int32_t m_X;
    int32_t m_Z;
    uint32_t m_CompressedSize;
    uint32_t m_UncompressedSize;
    size_t m_FileOffset;
};

struct sPack
{
    uint16_t m_Count = 0;
    std::vector<sEntry> m_Entries;
};

// Parses a pack's head and entries and checks every size against the file (reads only within
// a_Size); returns "" when the pack is well formed, otherwise what is wrong. Blocks are not
// inflated here.
std::string Parse(const unsigned char* a_Bytes, size_t a_Size, sPack& a_Pack);
std::string Parse(const std::string& a_Bytes, sPack& a_Pack);
// Parses head and entries from the file's first a_IndexSize bytes and checks every size
// against a_FileSize, the whole file's; a_Index must hold the head and, where the file is
// long enough, every entry.
std::string ParseIndex(const unsigned char* a_Index, size_t a_IndexSize, uint64_t a_FileSize,
                       sPack& a_Pack);
// Checks a pack file as Parse does, reading only its head and entries (4 + 16 N bytes) and
// comparing them with the file's size: a file of any size costs no more.
std::string ReadIndex(Support::cInputFile& a_File, sPack& a_Pack);
std::string ReadIndex(const std::string& a_Path, sPack& a_Pack);

// Inflates an entry's block from a pack that Parse accepted; "" when it gives exactly
// BLOCK_BYTES bytes, otherwise what is wrong.
std::string InflateBlock(const unsigned char* a_PackBytes, const sEntry& a_Entry,
                         std::vector<unsigned char>& a_Block);
std::string InflateBlock(const std::string& a_PackBytes, const sEntry& a_Entry,
                         std::string& a_Block);

} // namespace Pack
