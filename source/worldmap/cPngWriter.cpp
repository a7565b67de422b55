/*
 * Turns RGBA pixels into PNG bytes, framing each chunk itself. Encode tries a palette first and
 * falls back to true colour; either way m_Rows is compressed into m_Packed, and the chunks are
 * then put together in the order PNG demands. The row-wise class sends the head in Start, passes
 * rows to the deflater, whose output comes back through WriteChunk, and sends the tail in Finish;
 * Start must come first, since it makes m_Row and m_Deflate. An encoder reuses its buffers between
 * pictures, so one encoder serves one thread at a time.
 */
#include "worldmap/cPngWriter.h"

#include "support/Endian.h"

#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <utility>

namespace Map
{

namespace Png
{

namespace
{

constexpr size_t BYTES_PER_PIXEL = 4;

size_t RowBytes(uint32_t a_Width, size_t a_BytesPerPixel = BYTES_PER_PIXEL)
{
    // The 1 is the filter byte that leads a row: 256 pixels of 4 bytes take 1025 bytes. Widening
    // before the multiplication keeps very wide rows from overflowing 32 bits.
    return 1 + size_t(a_Width) * a_BytesPerPixel;
}

bool IsOpaque(const unsigned char* a_Rgba, size_t a_Pixels)
{
    // The AND of all alphas stays 255 only if each of them is 255, so one translucent pixel is
    // enough to clear a bit for good.
    unsigned char All = 255;
    for (size_t Pixel = 0; Pixel < a_Pixels; ++Pixel)
    {
        All &= a_Rgba[BYTES_PER_PIXEL * Pixel + 3];
    }
    return All == 255;
}

} // namespace

uint32_t ChunkCrc(const char* a_Type, const unsigned char* a_Data, size_t a_Size)
{
    uLong Crc = crc32_z(0, reinterpret_cast<const Bytef*>(a_Type), 4);
    // crc32 of a null buffer is its initial value, not the CRC so far: no data, no call.
    if (a_Size > 0)
    {
        Crc = crc32_z(Crc, a_Data, a_Size);
    }
    return static_cast<uint32_t>(Crc);
}

void AppendChunk(std::string& a_Png, const char* a_Type, const unsigned char* a_Data,
                 size_t a_Size)
{
    // The length counts the data alone, not the type or the CRC, so a chunk is 12 bytes longer
    // than its data.
    Endian::AppendBig(a_Png, a_Size, 4);
    a_Png.append(a_Type, 4);
    if (a_Size > 0)
    {
        a_Png.append(reinterpret_cast<const char*>(a_Data), a_Size);
    }
    Endian::AppendBig(a_Png, ChunkCrc(a_Type, a_Data, a_Size), 4);
}

std::string Head(uint32_t a_Width, uint32_t a_Height, uint8_t a_ColourType)
{
    static const char SIGNATURE[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    std::string Header;
    Endian::AppendBig(Header, a_Width, 4);
    Endian::AppendBig(Header, a_Height, 4);
    // Bit depth 8, the colour type, deflate, adaptive filters, no interlace.
    const char Rest[5] = {8, static_cast<char>(a_ColourType), 0, 0, 0};
    // The size is passed because the zero bytes in Rest would end a C string early.
    Header.append(Rest, sizeof(Rest));
    std::string Png(SIGNATURE, sizeof(SIGNATURE));
    AppendChunk(Png, "IHDR", reinterpret_cast<const unsigned char*>(Header.data()),
                Header.size());
    return Png;
}

std::string Tail()
{
    std::string Png;
    AppendChunk(Png, "IEND", nullptr, 0);
    return Png;
}

} // namespace Png

// libdeflate gives null for a level it does not know or when memory runs out; Encode tests for
// that and returns false.
cPngEncoder::cPngEncoder(int a_Level) : m_Compressor(libdeflate_alloc_compressor(a_Level)) {}

cPngEncoder::~cPngEncoder()
{
    if (m_Compressor != nullptr)
    {
        libdeflate_free_compressor(m_Compressor);
    }
}

bool cPngEncoder::MakeIndexed(const unsigned char* a_Rgba, uint32_t a_Width, uint32_t a_Height)
{
    // Colours by a hash of their bytes, open addressing; most pixels repeat the one before.
    constexpr size_t SLOTS = 1024;
    // At most 256 of the 1024 slots are ever filled, so a probe that finds no match ends at a slot
    // holding -1.
    std::array<int16_t, SLOTS> Slots;
    Slots.fill(-1);
    m_Palette.clear();
    m_Rows.resize(size_t(a_Height) * (1 + size_t(a_Width)));
    unsigned char* Out = m_Rows.data();
    uint32_t Last = 0;
    unsigned char LastIndex = 0;
    bool bHaveLast = false;
    for (size_t Row = 0; Row < a_Height; ++Row)
    {
        *Out++ = 0; // no filter
        for (size_t Column = 0; Column < a_Width; ++Column, a_Rgba += 4)
        {
            uint32_t Colour;
            // Copying the bytes needs no alignment and keeps their order in memory, which lets
            // AppendPalette copy red, green, blue and alpha back out on any byte order.
            std::memcpy(&Colour, a_Rgba, 4);
            if (!bHaveLast || (Colour != Last))
            {
                size_t Slot = (Colour * 2654435761u) >> 22; // the top 10 bits: SLOTS
                while ((Slots[Slot] >= 0) && (m_Palette[size_t(Slots[Slot])] != Colour))
                {
                    Slot = (Slot + 1) % SLOTS;
                }
                if (Slots[Slot] < 0)
                {
                    // Tested before adding, so colour 256 still gets index 255 and colour 257
                    // gives up. m_Rows and m_Palette are then half filled; Encode has
                    // MakeTrueColour write all the rows again and leaves the palette out.
                    if (m_Palette.size() == Png::MAX_PALETTE)
                    {
                        return false;
                    }
                    Slots[Slot] = static_cast<int16_t>(m_Palette.size());
                    m_Palette.push_back(Colour);
                }
                Last = Colour;
                LastIndex = static_cast<unsigned char>(Slots[Slot]);
                bHaveLast = true;
            }
            *Out++ = LastIndex;
        }
    }
    return true;
}

void cPngEncoder::MakeTrueColour(const unsigned char* a_Rgba, uint32_t a_Width,
                                 uint32_t a_Height, bool a_bAlpha)
{
    const size_t Stride = Png::RowBytes(a_Width) - 1;
    // For 256 pixels without alpha this is 768, so each row takes 769 bytes of m_Rows with its
    // filter byte.
    const size_t OutStride = Png::RowBytes(a_Width, a_bAlpha ? 4 : 3) - 1;
    m_Rows.resize(size_t(a_Height) * (1 + OutStride));
    for (size_t Row = 0; Row < a_Height; ++Row)
    {
        const unsigned char* In = a_Rgba + Row * Stride;
        unsigned char* Out = m_Rows.data() + Row * (1 + OutStride);
        *Out++ = 0; // no filter
        if (a_bAlpha)
        {
            std::memcpy(Out, In, Stride);
            continue;
        }
        for (size_t Pixel = 0; Pixel < a_Width; ++Pixel, In += 4, Out += 3)
        {
            Out[0] = In[0];
            Out[1] = In[1];
            Out[2] = In[2];
        }
    }
}

bool cPngEncoder::Encode(const unsigned char* a_Rgba, uint32_t a_Width, uint32_t a_Height,
                         std::string& a_Png)
{
    if (m_Compressor == nullptr)
    {
        return false;
    }
    uint8_t ColourType = Png::COLOUR_INDEXED;
    if (!MakeIndexed(a_Rgba, a_Width, a_Height))
    {
        const bool bAlpha = !Png::IsOpaque(a_Rgba, size_t(a_Width) * a_Height);
        ColourType = bAlpha ? Png::COLOUR_RGBA : Png::COLOUR_RGB;
        MakeTrueColour(a_Rgba, a_Width, a_Height, bAlpha);
    }
    // The bound is the worst case for this many bytes; the buffer is usually larger than the
    // stream, so the IDAT chunk below takes Packed bytes, not m_Packed.size().
    m_Packed.resize(libdeflate_zlib_compress_bound(m_Compressor, m_Rows.size()));
    const size_t Packed = libdeflate_zlib_compress(m_Compressor, m_Rows.data(), m_Rows.size(),
                                                   m_Packed.data(), m_Packed.size());
    if (Packed == 0)
    {
        return false;
    }
    a_Png = Png::Head(a_Width, a_Height, ColourType);
    if (ColourType == Png::COLOUR_INDEXED)
    {
        // PNG wants PLTE and tRNS before the first IDAT, with PLTE ahead of tRNS.
        AppendPalette(a_Png);
    }
    Png::AppendChunk(a_Png, "IDAT", m_Packed.data(), Packed);
    a_Png += Png::Tail();
    return true;
}

void cPngEncoder::AppendPalette(std::string& a_Png) const
{
    // PLTE: red, green, blue of each entry; tRNS: their alpha, up to the last that is not 255.
    std::vector<unsigned char> Colours, Alphas;
    size_t Translucent = 0;
    for (uint32_t Colour : m_Palette)
    {
        unsigned char Bytes[4];
        std::memcpy(Bytes, &Colour, 4);
        Colours.insert(Colours.end(), Bytes, Bytes + 3);
        Alphas.push_back(Bytes[3]);
        // Alphas 255, 128, 255 give 2: two bytes are written, and a reader takes entries past the
        // end of tRNS as opaque.
        Translucent = (Bytes[3] != 255) ? Alphas.size() : Translucent;
    }
    Png::AppendChunk(a_Png, "PLTE", Colours.data(), Colours.size());
    if (Translucent > 0)
    {
        Png::AppendChunk(a_Png, "tRNS", Alphas.data(), Translucent);
    }
}

cPngStream::cPngStream(int a_Level, int a_Threads, cOutput a_Output)
    : m_Level(a_Level), m_Threads(a_Threads), m_Output(std::move(a_Output))
{
}

bool cPngStream::Start(uint32_t a_Width, uint32_t a_Height)
{
    const std::string Head = Png::Head(a_Width, a_Height);
    if (!m_Output(reinterpret_cast<const unsigned char*>(Head.data()), Head.size()))
    {
        return false;
    }
    // WriteRow copies as many bytes as this size leaves after the filter byte, so each row passed
    // to it must hold a_Width pixels. The callback below keeps this object's address, so the
    // object must not be moved once started.
    m_Row.resize(Png::RowBytes(a_Width));
    // Each run of bytes the stream gives is one IDAT chunk.
    m_Deflate = std::make_unique<cParallelDeflate>(
        m_Level, m_Threads,
        [this](const unsigned char* a_Bytes, size_t a_Size)
        { return WriteChunk("IDAT", a_Bytes, a_Size); });
    return true;
}

bool cPngStream::WriteRow(const unsigned char* a_Rgba)
{
    m_Row[0] = 0; // no filter
    std::memcpy(m_Row.data() + 1, a_Rgba, m_Row.size() - 1);
    return m_Deflate->Write(m_Row.data(), m_Row.size());
}

bool cPngStream::Finish()
{
    // This flushes the remaining IDAT chunks, so IEND can only follow it. After a failure no IEND
    // is written and the picture stays visibly cut short.
    if (!m_Deflate->Finish())
    {
        return false;
    }
    const std::string Tail = Png::Tail();
    return m_Output(reinterpret_cast<const unsigned char*>(Tail.data()), Tail.size());
}

bool cPngStream::WriteChunk(const char* a_Type, const unsigned char* a_Data, size_t a_Size)
{
    // The chunk is built whole before it goes out, because its length stands in front and its CRC
    // behind.
    m_Chunk.clear();
    Png::AppendChunk(m_Chunk, a_Type, a_Data, a_Size);
    return m_Output(reinterpret_cast<const unsigned char*>(m_Chunk.data()), m_Chunk.size());
}

} // namespace Map
