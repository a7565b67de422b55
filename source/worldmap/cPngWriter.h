// The one PNG writer of the map: 8-bit RGBA pictures (when the whole picture is known
// beforehand: indexed when it has at most 256 colours, else RGB when every pixel is opaque),
// every row unfiltered (maps are runs of
// equal pixels, which deflate finds without a filter), the rows one zlib stream split over
// IDAT chunks. The chunks are framed here with their CRC-32 over type and data; libpng is not
// needed to write them, as the zlib stream is made outside it.
//
// Two ways to the same bytes layout:
//   cPngEncoder  a whole picture in memory (a tile), compressed in one go by libdeflate
//   cPngStream   a picture row by row (the single picture, up to gigabytes), compressed in
//                pieces on worker threads by cParallelDeflate (libdeflate too), each
//                piece one IDAT chunk
#pragma once

#include "worldmap/cParallelDeflate.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct libdeflate_compressor;

namespace Map
{

namespace Png
{

// The CRC-32 of a chunk: over its four type bytes and its data.
uint32_t ChunkCrc(const char* a_Type, const unsigned char* a_Data, size_t a_Size);

// Appends one chunk: length, type, data and CRC. a_Size must be below 2^31.
void AppendChunk(std::string& a_Png, const char* a_Type, const unsigned char* a_Data,
                 size_t a_Size);

constexpr uint8_t COLOUR_RGB = 2, COLOUR_INDEXED = 3, COLOUR_RGBA = 6;
constexpr size_t MAX_PALETTE = 256;

// The signature and the IHDR chunk of a picture of 8 bits a channel (or index).
std::string Head(uint32_t a_Width, uint32_t a_Height, uint8_t a_ColourType = COLOUR_RGBA);

// The IEND chunk that ends every picture.
std::string Tail();

} // namespace Png

class cPngEncoder
{
  public:
    // a_Level is libdeflate's, 1 to 12.
    explicit cPngEncoder(int a_Level);
    ~cPngEncoder();
    cPngEncoder(const cPngEncoder&) = delete;
    cPngEncoder& operator=(const cPngEncoder&) = delete;

    // a_Rgba holds a_Height rows of a_Width pixels, 4 bytes each; false when the picture
    // could not be compressed (a_Png is then unspecified). A picture of at most 256 colours
    // is written indexed, one byte a pixel; else one whose pixels are all opaque as RGB: fewer
    // bytes to compress, and a smaller file.
    bool Encode(const unsigned char* a_Rgba, uint32_t a_Width, uint32_t a_Height,
                std::string& a_Png);

  private:
    // The rows as palette indices into m_Palette; false when there are too many colours.
    bool MakeIndexed(const unsigned char* a_Rgba, uint32_t a_Width, uint32_t a_Height);
    void MakeTrueColour(const unsigned char* a_Rgba, uint32_t a_Width, uint32_t a_Height,
                        bool a_bAlpha);
    void AppendPalette(std::string& a_Png) const;

    libdeflate_compressor* m_Compressor;
    std::vector<uint32_t> m_Palette;     // the colours' RGBA bytes as they lie in memory
    std::vector<unsigned char> m_Rows;   // filter byte and pixels, row after row
    std::vector<unsigned char> m_Packed; // the zlib stream
};

class cPngStream
{
  public:
    // Receives the file's bytes in order; false stops the picture.
    using cOutput = std::function<bool(const unsigned char* a_Bytes, size_t a_Size)>;

    // a_Level 1 (fastest) to 9 (smallest); a_Threads as cParallelDeflate takes it.
    cPngStream(int a_Level, int a_Threads, cOutput a_Output);

    // Writes the signature and the header; the rows follow, a_Width pixels each.
    bool Start(uint32_t a_Width, uint32_t a_Height);
    bool WriteRow(const unsigned char* a_Rgba);
    // Ends the stream and writes IEND; false when compressing or the output failed.
    bool Finish();

  private:
    bool WriteChunk(const char* a_Type, const unsigned char* a_Data, size_t a_Size);

    int m_Level;
    int m_Threads;
    cOutput m_Output;
    std::string m_Chunk; // the chunk being framed
    std::vector<unsigned char> m_Row;
    std::unique_ptr<cParallelDeflate> m_Deflate;
};

} // namespace Map
