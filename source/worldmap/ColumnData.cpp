/*
 * Collects a square tile's columns in three byte planes (heights, then ids, then data) and writes
 * them as one script call holding a zlib stream in base64. A column starts as absent and is
 * overwritten by the setters; the script is made from whatever the planes hold at that moment. The
 * checker rebuilds the same start and end text and decodes the payload, so writer and checker must
 * change together. The block names are a separate table, looked up by id and then data.
 */
#include "worldmap/ColumnData.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>

namespace Map
{

namespace
{

// The payload sits in a quoted string without escaping, which works because base64 has no quote or
// backslash.
const char* const SCRIPT_CALL = "mapColumns(";
const char* const SCRIPT_END = "\");\n";
const char BASE64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Three bytes become four characters, and a short last group is filled up with '='. The single
// byte 0x4d gives the values 19 and 16, so "TQ==".
std::string Base64(const std::string& a_Bytes)
{
    std::string Text;
    Text.reserve((a_Bytes.size() + 2) / 3 * 4);
    for (size_t At = 0; At < a_Bytes.size(); At += 3)
    {
        const size_t Left = a_Bytes.size() - At;
        uint32_t Group = uint32_t(uint8_t(a_Bytes[At])) << 16;
        Group |= (Left > 1) ? uint32_t(uint8_t(a_Bytes[At + 1])) << 8 : 0;
        Group |= (Left > 2) ? uint32_t(uint8_t(a_Bytes[At + 2])) : 0;
        Text += BASE64[(Group >> 18) & 63];
        Text += BASE64[(Group >> 12) & 63];
        Text += (Left > 1) ? BASE64[(Group >> 6) & 63] : '=';
        Text += (Left > 2) ? BASE64[Group & 63] : '=';
    }
    return Text;
}

// Only the form Base64 writes: false for any other character, padding or length.
bool FromBase64(const std::string& a_Text, std::string& a_Bytes)
{
    if ((a_Text.size() % 4) != 0)
    {
        return false;
    }
    int Values[256];
    std::fill(std::begin(Values), std::end(Values), -1);
    for (int Index = 0; Index < 64; ++Index)
    {
        Values[uint8_t(BASE64[Index])] = Index;
    }
    a_Bytes.clear();
    for (size_t At = 0; At < a_Text.size(); At += 4)
    {
        const bool bLast = (At + 4 == a_Text.size());
        // Padding counts only at the end of the last group; a '=' elsewhere has the value -1 and
        // fails below.
        const int Padding = !bLast                    ? 0
                            : (a_Text[At + 3] != '=') ? 0
                            : (a_Text[At + 2] != '=') ? 1
                                                      : 2;
        uint32_t Group = 0;
        for (int Digit = 0; Digit < 4; ++Digit)
        {
            const int Value = (Digit >= 4 - Padding) ? 0 : Values[uint8_t(a_Text[At + Digit])];
            if (Value < 0)
            {
                return false;
            }
            Group = (Group << 6) | uint32_t(Value);
        }
        a_Bytes += static_cast<char>(Group >> 16);
        if (Padding < 2)
        {
            a_Bytes += static_cast<char>((Group >> 8) & 0xff);
        }
        if (Padding < 1)
        {
            a_Bytes += static_cast<char>(Group & 0xff);
        }
    }
    // Unused bits of the last group must be zero: one text for one content.
    return Base64(a_Bytes) == a_Text;
}

std::string ScriptStart(int64_t a_TileX, int64_t a_TileZ, int a_Side)
{
    return SCRIPT_CALL + std::to_string(a_TileX) + "," + std::to_string(a_TileZ) + "," +
           std::to_string(a_Side) + ",\"";
}

// This thread's compressor for a_Level.
libdeflate_compressor* Compressor(int a_Level)
{
    using cOwned = std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)>;
    // The thread keeps ownership, so callers must not free the pointer, and it is valid only until
    // the same thread asks for another level.
    thread_local cOwned Owned(nullptr, libdeflate_free_compressor);
    thread_local int Level = 0;
    if (!Owned || (Level != a_Level))
    {
        Owned.reset(libdeflate_alloc_compressor(a_Level));
        Level = a_Level;
    }
    return Owned.get();
}

} // namespace

cColumnData::cColumnData(int a_Side)
    : m_Side(a_Side), m_Planes(3 * size_t(a_Side) * size_t(a_Side), 0)
{
    // Only the height plane carries the marker; ids and data stay 0.
    std::fill(m_Planes.begin(), m_Planes.begin() + size_t(a_Side) * size_t(a_Side), COLUMN_ABSENT);
}

void cColumnData::Set(int a_X, int a_Z, uint8_t a_Height, uint8_t a_Id, uint8_t a_Data)
{
    // Rows run along x. With a side of 16, column (3, 2) has index 35 and fills bytes 35, 291 and
    // 547. Both coordinates must lie within 0 to m_Side - 1.
    const size_t Plane = size_t(m_Side) * size_t(m_Side);
    const size_t At = size_t(a_Z) * size_t(m_Side) + size_t(a_X);
    m_Planes[At] = a_Height;
    m_Planes[Plane + At] = a_Id;
    m_Planes[2 * Plane + At] = a_Data;
}

void cColumnData::SetDrawn(int a_X, int a_Z, const sColumn& a_Column)
{
    // A negative height means no block was found; it gets its own marker because the plane holds
    // unsigned bytes.
    if (a_Column.m_Height < 0)
    {
        Set(a_X, a_Z, COLUMN_EMPTY, 0, 0);
        return;
    }
    Set(a_X, a_Z, static_cast<uint8_t>(a_Column.m_Height), a_Column.m_Id, a_Column.m_Data & 0x0f);
}

void cColumnData::SetHole(int a_X, int a_Z)
{
    Set(a_X, a_Z, COLUMN_HOLE, 0, 0);
}

bool cColumnData::Script(int64_t a_TileX, int64_t a_TileZ, int a_Level, std::string& a_Script) const
{
    libdeflate_compressor* Deflater = Compressor(a_Level);
    if (Deflater == nullptr)
    {
        return false;
    }
    // The bound covers the worst case for this input size, so the compressed stream fits; a size
    // of 0 still counts as failure. a_Script is assigned only on success.
    std::string Stream(libdeflate_zlib_compress_bound(Deflater, m_Planes.size()), '\0');
    const size_t Size = libdeflate_zlib_compress(Deflater, m_Planes.data(), m_Planes.size(),
                                                 &Stream[0], Stream.size());
    if (Size == 0)
    {
        return false;
    }
    Stream.resize(Size);
    a_Script = ScriptStart(a_TileX, a_TileZ, m_Side) + Base64(Stream) + SCRIPT_END;
    return true;
}

bool IsWholeColumnScript(const std::string& a_Script, int64_t a_TileX, int64_t a_TileZ, int a_Side)
{
    const std::string Start = ScriptStart(a_TileX, a_TileZ, a_Side);
    const std::string End = SCRIPT_END;
    // The size test comes first so that start and end cannot overlap and the payload length below
    // cannot wrap below zero.
    if ((a_Script.size() < Start.size() + End.size()) ||
        (a_Script.compare(0, Start.size(), Start) != 0) ||
        (a_Script.compare(a_Script.size() - End.size(), End.size(), End) != 0))
    {
        return false;
    }
    std::string Stream;
    if (!FromBase64(a_Script.substr(Start.size(), a_Script.size() - Start.size() - End.size()),
                    Stream))
    {
        return false;
    }
    using cOwned = std::unique_ptr<libdeflate_decompressor, void (*)(libdeflate_decompressor*)>;
    const cOwned Inflater(libdeflate_alloc_decompressor(), libdeflate_free_decompressor);
    std::vector<uint8_t> Planes(3 * size_t(a_Side) * size_t(a_Side));
    // Receives the number of input bytes used; comparing it with the stream's size refuses extra
    // bytes after the zlib data.
    size_t Read = 0;
    // Without a place for the size written, anything but exactly Planes' size fails.
    return Inflater &&
           (libdeflate_zlib_decompress_ex(Inflater.get(), Stream.data(), Stream.size(),
                                          Planes.data(), Planes.size(), &Read,
                                          nullptr) == LIBDEFLATE_SUCCESS) &&
           (Read == Stream.size());
}

nlohmann::json BlockNamesJson()
{
    nlohmann::json Names = nlohmann::json::array();
    for (int Id = 0; Id < 256; ++Id)
    {
        nlohmann::json ByData = nlohmann::json::array();
        bool bSame = true;
        for (uint8_t Data = 0; Data < 16; ++Data)
        {
            ByData.push_back(BlockName(static_cast<uint8_t>(Id), Data));
            bSame = bSame && (ByData.back() == ByData.front());
        }
        // An id whose 16 names are equal is stored as one string, otherwise as an array indexed by
        // data, so a reader must handle both forms.
        Names.push_back(bSame ? ByData.front() : ByData);
    }
    return Names;
}

} // namespace Map
