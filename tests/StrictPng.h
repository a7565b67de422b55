// A strict reader of PNG files for the tests: what browsers and forgiving decoders let pass, it
// refuses. Every chunk's CRC, IHDR first with a valid header, the IDAT chunks one after another,
// IEND last with nothing after it, no unknown critical chunk, an indexed picture's palette
// before its data and every 8-bit index within it, and the image data one zlib stream
// inflated whole (its Adler-32 checked, no byte left over) to exactly the rows the header asks
// for, each with a known filter type.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace StrictPng
{

inline uint32_t Big32(const unsigned char* a_Bytes)
{
    return (uint32_t(a_Bytes[0]) << 24) | (uint32_t(a_Bytes[1]) << 16) |
           (uint32_t(a_Bytes[2]) << 8) | a_Bytes[3];
}

// Bits per pixel of a valid depth and colour type; 0 for a combination PNG does not have.
inline unsigned PixelBits(unsigned a_Depth, unsigned a_ColourType)
{
    const auto DepthIn = [a_Depth](std::initializer_list<unsigned> a_Depths)
    {
        for (unsigned Depth : a_Depths)
        {
            if (Depth == a_Depth)
            {
                return true;
            }
        }
        return false;
    };
    switch (a_ColourType)
    {
    case 0: return DepthIn({1, 2, 4, 8, 16}) ? a_Depth : 0;
    case 3: return DepthIn({1, 2, 4, 8}) ? a_Depth : 0;
    case 2: return DepthIn({8, 16}) ? 3 * a_Depth : 0;
    case 4: return DepthIn({8, 16}) ? 2 * a_Depth : 0;
    case 6: return DepthIn({8, 16}) ? 4 * a_Depth : 0;
    default: return 0;
    }
}

// The rows of the image data, each with its filter byte: one pass, or the seven of Adam7.
struct sPass
{
    uint64_t m_Width;
    uint64_t m_Height;
};

inline std::vector<sPass> Passes(uint32_t a_Width, uint32_t a_Height, bool a_bInterlaced)
{
    if (!a_bInterlaced)
    {
        return {{a_Width, a_Height}};
    }
    static const unsigned START_X[7] = {0, 4, 0, 2, 0, 1, 0}, START_Y[7] = {0, 0, 4, 0, 2, 0, 1},
                          STEP_X[7] = {8, 8, 4, 4, 2, 2, 1}, STEP_Y[7] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<sPass> Result;
    for (int Pass = 0; Pass < 7; ++Pass)
    {
        const uint64_t Width = (a_Width + STEP_X[Pass] - 1 - START_X[Pass]) / STEP_X[Pass];
        const uint64_t Height = (a_Height + STEP_Y[Pass] - 1 - START_Y[Pass]) / STEP_Y[Pass];
        if ((a_Width > START_X[Pass]) && (a_Height > START_Y[Pass]))
        {
            Result.push_back({Width, Height});
        }
    }
    return Result;
}

// "" when a_Png is a whole, valid PNG; otherwise what is wrong with it.
inline std::string Check(const std::string& a_Png)
{
    static const char SIGNATURE[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};
    if ((a_Png.size() < 8) || (memcmp(a_Png.data(), SIGNATURE, 8) != 0))
    {
        return "no PNG signature";
    }
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(a_Png.data());
    size_t At = 8;
    uint32_t Width = 0, Height = 0;
    unsigned Bits = 0, ColourType = 0, PaletteEntries = 0;
    bool bInterlaced = false, bEnded = false, bIdatDone = false;
    std::string Stream;
    for (int Index = 0; !bEnded; ++Index)
    {
        if (a_Png.size() - At < 12)
        {
            return "the file ends inside a chunk, or before IEND";
        }
        const uint32_t Length = Big32(Bytes + At);
        const std::string Type(a_Png, At + 4, 4);
        if ((Length > 0x7fffffffu) || (a_Png.size() - At - 12 < Length))
        {
            return "chunk " + Type + " runs past the end of the file";
        }
        const unsigned char* Data = Bytes + At + 8;
        uLong Crc = crc32(0, Bytes + At + 4, 4);
        if (Length > 0)
        {
            Crc = crc32(Crc, Data, Length);
        }
        if (Crc != Big32(Data + Length))
        {
            return "chunk " + Type + " has a bad CRC";
        }
        At += 12 + size_t(Length);
        if ((Index == 0) != (Type == "IHDR"))
        {
            return (Index == 0) ? "the first chunk is " + Type + ", not IHDR" : "a second IHDR";
        }
        if (!Stream.empty() && (Type != "IDAT"))
        {
            bIdatDone = true;
        }
        if (Type == "IHDR")
        {
            if (Length != 13)
            {
                return "IHDR is not 13 bytes";
            }
            Width = Big32(Data);
            Height = Big32(Data + 4);
            Bits = PixelBits(Data[8], Data[9]);
            ColourType = Data[9];
            bInterlaced = Data[12] == 1;
            if ((Width == 0) || (Height == 0) || (Width > 0x7fffffffu) || (Height > 0x7fffffffu) ||
                (Bits == 0) || (Data[10] != 0) || (Data[11] != 0) || (Data[12] > 1))
            {
                return "IHDR holds values PNG does not have";
            }
        }
        else if (Type == "PLTE")
        {
            if (!Stream.empty() || (PaletteEntries != 0) || (Length == 0) || (Length % 3 != 0) ||
                (Length / 3 > 256) || (ColourType == 0) || (ColourType == 4))
            {
                return "a PLTE chunk out of place, or of a size PNG does not have";
            }
            PaletteEntries = Length / 3;
        }
        else if (Type == "tRNS")
        {
            if (!Stream.empty() || ((ColourType == 3) && (Length > PaletteEntries)))
            {
                return "a tRNS chunk after the image data, or longer than the palette";
            }
        }
        else if (Type == "IDAT")
        {
            if ((ColourType == 3) && (PaletteEntries == 0))
            {
                return "an indexed picture without a PLTE chunk before its data";
            }
            if (bIdatDone)
            {
                return "the IDAT chunks are not one after another";
            }
            Stream.append(reinterpret_cast<const char*>(Data), Length);
        }
        else if (Type == "IEND")
        {
            if (Length != 0)
            {
                return "IEND holds data";
            }
            bEnded = true;
        }
        else if (((Type[0] & 0x20) == 0) && (Type != "PLTE"))
        {
            return "unknown critical chunk " + Type;
        }
    }
    if (At != a_Png.size())
    {
        return "bytes after IEND";
    }
    if (Stream.empty())
    {
        return "no IDAT chunk";
    }
    // The rows the header asks for, each with its filter byte.
    uint64_t RawBytes = 0;
    const std::vector<sPass> AllPasses = Passes(Width, Height, bInterlaced);
    for (const sPass& Pass : AllPasses)
    {
        RawBytes += Pass.m_Height * (1 + (Pass.m_Width * Bits + 7) / 8);
    }
    // Deflate makes at most 1032 bytes of one: a header asking for more rows than the data
    // can hold is refused before any room is made for them.
    if (RawBytes > 1032 * uint64_t(Stream.size()) + 1032)
    {
        return "the image data is too short for the rows the header asks for";
    }
    if (RawBytes > (uint64_t(1) << 32))
    {
        return "too large for the tests to inflate";
    }
    std::vector<unsigned char> Raw(static_cast<size_t>(RawBytes) + 1);
    z_stream Inflater{};
    if (inflateInit(&Inflater) != Z_OK)
    {
        return "cannot start zlib";
    }
    Inflater.next_in = reinterpret_cast<Bytef*>(&Stream[0]);
    Inflater.avail_in = static_cast<uInt>(Stream.size());
    Inflater.next_out = Raw.data();
    Inflater.avail_out = static_cast<uInt>(Raw.size());
    const int Result = inflate(&Inflater, Z_FINISH);
    const size_t Made = Raw.size() - Inflater.avail_out;
    const size_t Left = Inflater.avail_in;
    inflateEnd(&Inflater);
    if (Result != Z_STREAM_END)
    {
        return std::string("the image data is not one whole zlib stream: ") +
               ((Result == Z_DATA_ERROR) ? "bad data or Adler-32" : "short, or longer than the rows");
    }
    if (Left != 0)
    {
        return "bytes after the zlib stream";
    }
    if (Made != RawBytes)
    {
        return "the image data holds " + std::to_string(Made) + " bytes, not " +
               std::to_string(RawBytes);
    }
    size_t Row = 0;
    for (const sPass& Pass : AllPasses)
    {
        for (uint64_t Line = 0; Line < Pass.m_Height; ++Line)
        {
            if (Raw[Row] > 4)
            {
                return "a row with filter type " + std::to_string(Raw[Row]);
            }
            // Unfiltered 8-bit indices are checked against the palette; filtered ones would
            // need the filters undone first.
            for (uint64_t Pixel = 0; (ColourType == 3) && (Bits == 8) && (Raw[Row] == 0) &&
                                     (Pixel < Pass.m_Width);
                 ++Pixel)
            {
                if (Raw[Row + 1 + Pixel] >= PaletteEntries)
                {
                    return "an index past the palette";
                }
            }
            Row += 1 + static_cast<size_t>((Pass.m_Width * Bits + 7) / 8);
        }
    }
    return std::string();
}

inline std::string CheckFile(const std::string& a_Path)
{
    std::ifstream File(a_Path, std::ios::binary);
    if (!File)
    {
        return "cannot open " + a_Path;
    }
    const std::string Bytes((std::istreambuf_iterator<char>(File)), std::istreambuf_iterator<char>());
    return Check(Bytes);
}

} // namespace StrictPng
