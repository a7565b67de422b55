// Fixed-width integer encoding, in one place for the whole project.
// Region files and NBT data are big-endian; chunk packs are little-endian.
// None of these functions checks bounds: the caller guarantees the bytes exist.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace Endian
{

// Reads 2 bytes, most significant first.
inline uint16_t ReadBig16(const unsigned char* a_Bytes)
{
    return static_cast<uint16_t>((a_Bytes[0] << 8) | a_Bytes[1]);
}

// Reads 3 bytes, most significant first (region sector numbers).
inline uint32_t ReadBig24(const unsigned char* a_Bytes)
{
    return (uint32_t(a_Bytes[0]) << 16) | (uint32_t(a_Bytes[1]) << 8) | a_Bytes[2];
}

// Reads 4 bytes, most significant first.
inline uint32_t ReadBig32(const unsigned char* a_Bytes)
{
    return (uint32_t(a_Bytes[0]) << 24) | (uint32_t(a_Bytes[1]) << 16) |
           (uint32_t(a_Bytes[2]) << 8) | a_Bytes[3];
}

// Reads 8 bytes, most significant first.
inline uint64_t ReadBig64(const unsigned char* a_Bytes)
{
    return (uint64_t(ReadBig32(a_Bytes)) << 32) | ReadBig32(a_Bytes + 4);
}

// Appends the low a_Width bytes of a_Value, most significant first.
inline void AppendBig(std::string& a_Out, uint64_t a_Value, int a_Width)
{
    for (int Shift = (a_Width - 1) * 8; Shift >= 0; Shift -= 8)
    {
        a_Out.push_back(static_cast<char>((a_Value >> Shift) & 0xff));
    }
}

// Reads 2 bytes, least significant first (chunk packs).
inline uint16_t ReadLittle16(const unsigned char* a_Bytes)
{
    return static_cast<uint16_t>(a_Bytes[0] | (a_Bytes[1] << 8));
}

// Reads 4 bytes, least significant first (chunk packs).
inline uint32_t ReadLittle32(const unsigned char* a_Bytes)
{
    return uint32_t(a_Bytes[0]) | (uint32_t(a_Bytes[1]) << 8) | (uint32_t(a_Bytes[2]) << 16) |
           (uint32_t(a_Bytes[3]) << 24);
}

// Reads 8 bytes, least significant first (side files).
inline uint64_t ReadLittle64(const unsigned char* a_Bytes)
{
    return uint64_t(ReadLittle32(a_Bytes)) | (uint64_t(ReadLittle32(a_Bytes + 4)) << 32);
}

// Appends the low a_Width bytes of a_Value, least significant first.
inline void AppendLittle(std::string& a_Out, uint64_t a_Value, int a_Width)
{
    for (int Shift = 0; Shift < a_Width * 8; Shift += 8)
    {
        a_Out.push_back(static_cast<char>((a_Value >> Shift) & 0xff));
    }
}

// Writes 4 bytes, least significant first, at a_Dest.
inline void WriteLittle32(unsigned char* a_Dest, uint32_t a_Value)
{
    a_Dest[0] = static_cast<unsigned char>(a_Value);
    a_Dest[1] = static_cast<unsigned char>(a_Value >> 8);
    a_Dest[2] = static_cast<unsigned char>(a_Value >> 16);
    a_Dest[3] = static_cast<unsigned char>(a_Value >> 24);
}

// Writes 2 bytes, least significant first, at a_Dest.
inline void WriteLittle16(unsigned char* a_Dest, uint16_t a_Value)
{
    a_Dest[0] = static_cast<unsigned char>(a_Value);
    a_Dest[1] = static_cast<unsigned char>(a_Value >> 8);
}

// Bit-pattern conversions between IEEE floats and their integer images.
inline float FloatFromBits(uint32_t a_Bits)
{
    float Value;
    std::memcpy(&Value, &a_Bits, sizeof(Value));
    return Value;
}

inline double DoubleFromBits(uint64_t a_Bits)
{
    double Value;
    std::memcpy(&Value, &a_Bits, sizeof(Value));
    return Value;
}

inline uint32_t BitsOfFloat(float a_Value)
{
    uint32_t Bits;
    std::memcpy(&Bits, &a_Value, sizeof(Bits));
    return Bits;
}

inline uint64_t BitsOfDouble(double a_Value)
{
    uint64_t Bits;
    std::memcpy(&Bits, &a_Value, sizeof(Bits));
    return Bits;
}

} // namespace Endian
