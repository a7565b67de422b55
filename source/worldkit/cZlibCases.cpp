#include "worldkit/cZlibCases.h"

#include "support/Endian.h"
#include "worldkit/cWorldWriter.h"

#include <zlib.h>

#include <cstdint>

namespace WorldKit
{

namespace
{

// Bits least significant first, as deflate packs them.
class cBitWriter
{
  public:
    void Put(uint32_t a_Value, int a_Bits)
    {
        for (int Bit = 0; Bit < a_Bits; ++Bit)
        {
            PutBit((a_Value >> Bit) & 1);
        }
    }
    // A prefix codeword goes most significant bit first.
    void PutCode(uint32_t a_Codeword, int a_Bits)
    {
        for (int Bit = a_Bits - 1; Bit >= 0; --Bit)
        {
            PutBit((a_Codeword >> Bit) & 1);
        }
    }
    // The block header of a dynamic block: counts and precode lengths in transmission order.
    void DynamicHeader(bool a_Final, int a_Litlens, int a_Distances,
                       const std::vector<int>& a_Precode)
    {
        Put(a_Final ? 1 : 0, 1);
        Put(2, 2);
        Put(static_cast<uint32_t>(a_Litlens - 257), 5);
        Put(static_cast<uint32_t>(a_Distances - 1), 5);
        Put(static_cast<uint32_t>(a_Precode.size() - 4), 4);
        for (int Length : a_Precode)
        {
            Put(static_cast<uint32_t>(Length), 3);
        }
    }
    const std::string& Bytes() const { return m_Bytes; }

  private:
    void PutBit(uint32_t a_Bit)
    {
        if (m_Used == 0)
        {
            m_Bytes.push_back(0);
        }
        m_Bytes.back() = static_cast<char>(m_Bytes.back() | (a_Bit << m_Used));
        m_Used = (m_Used + 1) % 8;
    }

    std::string m_Bytes;
    int m_Used = 0;
};

// Header (32 KiB window, no dictionary), the raw deflate bytes, then the Adler-32 of a_Output.
std::string Wrap(const std::string& a_Deflate, const std::string& a_Output)
{
    std::string Stream = "\x78\x01" + a_Deflate;
    uLong Adler = adler32(1, reinterpret_cast<const Bytef*>(a_Output.data()),
                          static_cast<uInt>(a_Output.size()));
    Endian::AppendBig(Stream, Adler, 4);
    return Stream;
}

// Fixed codes: literal 'a', then what a_Tail writes, then end of block.
std::string FixedBlock(void (*a_Tail)(cBitWriter&))
{
    cBitWriter Writer;
    Writer.Put(1, 1); // final
    Writer.Put(1, 2); // fixed codes
    Writer.PutCode(0x30 + 'a', 8);
    a_Tail(Writer);
    Writer.PutCode(0, 7);
    return Writer.Bytes();
}

// Length code 286 (a decoder that accepts it reads length 258) at distance 1.
std::string FixedLength286()
{
    std::string Deflate = FixedBlock(
        [](cBitWriter& a_Writer)
        {
            a_Writer.PutCode(0xc0 + 6, 8);
            a_Writer.PutCode(0, 5);
        });
    return Wrap(Deflate, std::string(259, 'a'));
}

// A stored block of 24577 bytes, then length 3 at distance code 30 (read as distance 24577 by
// a decoder that accepts it).
std::string FixedDistance30()
{
    std::string Stored;
    for (int Index = 0; Index < 24577; ++Index)
    {
        Stored.push_back(static_cast<char>(Index % 251));
    }
    cBitWriter Writer;
    Writer.Put(0, 1);
    Writer.Put(0, 2);
    Writer.Put(0, 5); // to the byte boundary
    Writer.Put(24577, 16);
    Writer.Put(static_cast<uint32_t>(~24577u & 0xffff), 16);
    std::string Deflate = Writer.Bytes() + Stored;
    cBitWriter Fixed;
    Fixed.Put(1, 1);
    Fixed.Put(1, 2);
    Fixed.PutCode(1, 7);  // length 3
    Fixed.PutCode(30, 5); // distance code 30, 13 extra bits of 0
    Fixed.Put(0, 13);
    Fixed.PutCode(0, 7);
    return Wrap(Deflate + Fixed.Bytes(), Stored + Stored.substr(0, 3));
}

// A literal/length code of one codeword (end of block, length 1) and a distance code of one;
// the end of block is sent as a_Codeword. zlib reads only codeword 0.
std::string SingleCodeword(uint32_t a_Codeword)
{
    // Precode: 1 and 18 of length 1 (1 is codeword 0, 18 is codeword 1); 18 entries sent.
    std::vector<int> Precode(18, 0);
    Precode[2] = 1;  // 18
    Precode[17] = 1; // 1
    cBitWriter Writer;
    Writer.DynamicHeader(true, 257, 1, Precode);
    Writer.PutCode(1, 1); // 18: 138 zeros
    Writer.Put(127, 7);
    Writer.PutCode(1, 1); // 18: 118 zeros
    Writer.Put(107, 7);
    Writer.PutCode(0, 1); // end of block: 1
    Writer.PutCode(0, 1); // distance 0: 1
    Writer.PutCode(a_Codeword, 1);
    return Wrap(Writer.Bytes(), "");
}

// Literal 'a' and a match of length 3 with no distance code at all (a decoder that accepts
// it reads distance 1).
std::string EmptyDistanceCode()
{
    // Precode: 0, 1, 2 and 18 of length 2 (codewords 00, 01, 10, 11).
    std::vector<int> Precode(18, 0);
    Precode[2] = 2;  // 18
    Precode[3] = 2;  // 0
    Precode[15] = 2; // 2
    Precode[17] = 2; // 1
    cBitWriter Writer;
    Writer.DynamicHeader(true, 258, 1, Precode);
    Writer.PutCode(3, 2); // 97 zeros
    Writer.Put(86, 7);
    Writer.PutCode(1, 2); // 'a': 1
    Writer.PutCode(3, 2); // 138 zeros
    Writer.Put(127, 7);
    Writer.PutCode(3, 2); // 20 zeros
    Writer.Put(9, 7);
    Writer.PutCode(2, 2); // end of block: 2
    Writer.PutCode(2, 2); // length 3: 2
    Writer.PutCode(0, 2); // the only distance length: 0
    // 'a' is 0, end of block 10, length 3 is 11.
    Writer.PutCode(0, 1);
    Writer.PutCode(3, 2);
    Writer.PutCode(0, 1); // what such a decoder reads as distance code 0
    Writer.PutCode(2, 2);
    return Wrap(Writer.Bytes(), "aaaa");
}

// A dynamic block declaring 288 literal/length codes (the fixed code's lengths), holding 'a'.
std::string TooManyLitlens()
{
    // Precode: 1, 7, 8 and 9 of length 2 (codewords 00, 01, 10, 11).
    std::vector<int> Precode(18, 0);
    Precode[4] = 2;  // 8
    Precode[5] = 2;  // 7
    Precode[6] = 2;  // 9
    Precode[17] = 2; // 1
    cBitWriter Writer;
    Writer.DynamicHeader(true, 288, 2, Precode);
    auto Length = [&Writer](int a_Length, int a_Count)
    {
        uint32_t Codeword = (a_Length == 1) ? 0 : (a_Length == 7) ? 1 : (a_Length == 8) ? 2 : 3;
        for (int Index = 0; Index < a_Count; ++Index)
        {
            Writer.PutCode(Codeword, 2);
        }
    };
    Length(8, 144);
    Length(9, 112);
    Length(7, 24);
    Length(8, 8);
    Length(1, 2);
    Writer.PutCode(0x30 + 'a', 8);
    Writer.PutCode(0, 7);
    return Wrap(Writer.Bytes(), "a");
}

// The literal/length code lengths of a dynamic block that holds only literal 'a' and the end
// of block, each of length 1 ('a' gets codeword 0): a_One (a_OneBits bits) is the precode
// codeword of symbol 1 (a length of 1), a_Zeros (a_ZerosBits bits) that of symbol 18 (a run of
// zeros). The distance code lengths that follow are the caller's.
void LitlenLengths(cBitWriter& a_Writer, uint32_t a_One, int a_OneBits, uint32_t a_Zeros,
                   int a_ZerosBits)
{
    a_Writer.PutCode(a_Zeros, a_ZerosBits); // 97 zeros
    a_Writer.Put(86, 7);
    a_Writer.PutCode(a_One, a_OneBits);     // 'a': 1
    a_Writer.PutCode(a_Zeros, a_ZerosBits); // 138 zeros
    a_Writer.Put(127, 7);
    a_Writer.PutCode(a_Zeros, a_ZerosBits); // 20 zeros
    a_Writer.Put(9, 7);
    a_Writer.PutCode(a_One, a_OneBits); // end of block: 1
}

// "aaa" and the end of block in the code LitlenLengths describes.
void ThreeLiterals(cBitWriter& a_Writer)
{
    for (int Index = 0; Index < 3; ++Index)
    {
        a_Writer.PutCode(0, 1);
    }
    a_Writer.PutCode(1, 1);
}

// A dynamic block declaring a_Count distance codes (at least 13; the format allows 30), of
// which two are used, complete; it holds "aaa".
std::string DistanceCodes(int a_Count)
{
    // Precode: 1 and 18 of length 1 (codewords 0 and 1).
    std::vector<int> Precode(18, 0);
    Precode[2] = 1;  // 18
    Precode[17] = 1; // 1
    cBitWriter Writer;
    Writer.DynamicHeader(true, 257, a_Count, Precode);
    LitlenLengths(Writer, 0, 1, 1, 1);
    Writer.PutCode(0, 1); // distance 0: 1
    Writer.PutCode(0, 1); // distance 1: 1
    Writer.PutCode(1, 1); // the others: 0
    Writer.Put(static_cast<uint32_t>(a_Count - 2 - 11), 7);
    ThreeLiterals(Writer);
    return Wrap(Writer.Bytes(), "aaa");
}

// A dynamic block of 257 literal/length and 2 distance codes whose last code length is a
// repeat (symbol 16) of three 1s that runs a_Beyond (1 or 2) past the 259 lengths: it starts
// at the first distance length, or after it. A decoder that accepts it keeps the lengths that
// fit, a complete distance code. It holds "aaa".
std::string RepeatPastTheEnd(int a_Beyond)
{
    // Precode: 1 of length 1 (codeword 0), 16 and 18 of length 2 (codewords 10 and 11).
    std::vector<int> Precode(18, 0);
    Precode[0] = 2;  // 16
    Precode[2] = 2;  // 18
    Precode[17] = 1; // 1
    cBitWriter Writer;
    Writer.DynamicHeader(true, 257, 2, Precode);
    LitlenLengths(Writer, 0, 1, 3, 2);
    if (a_Beyond == 2)
    {
        Writer.PutCode(0, 1); // distance 0: 1
    }
    Writer.PutCode(2, 2); // 16: the 1 three times more
    Writer.Put(0, 2);
    ThreeLiterals(Writer);
    return Wrap(Writer.Bytes(), "aaa");
}

// A stream compressed against a preset dictionary.
std::string WithDictionary(const std::string& a_Bytes)
{
    z_stream Stream{};
    deflateInit(&Stream, Z_DEFAULT_COMPRESSION);
    const char Dictionary[] = "LevelBlocksDataSkyLightBlockLightHeightMap";
    deflateSetDictionary(&Stream, reinterpret_cast<const Bytef*>(Dictionary),
                         sizeof(Dictionary) - 1);
    std::string Out(deflateBound(&Stream, a_Bytes.size()), '\0');
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(a_Bytes.data()));
    Stream.avail_in = static_cast<uInt>(a_Bytes.size());
    Stream.next_out = reinterpret_cast<Bytef*>(&Out[0]);
    Stream.avail_out = static_cast<uInt>(Out.size());
    deflate(&Stream, Z_FINISH);
    Out.resize(Stream.total_out);
    deflateEnd(&Stream);
    return Out;
}

// Two blocks with a full flush between them: a dynamic block with others after it.
std::string TwoBlocks(const std::string& a_Bytes)
{
    z_stream Stream{};
    deflateInit(&Stream, Z_DEFAULT_COMPRESSION);
    std::string Out(deflateBound(&Stream, a_Bytes.size()) + 64, '\0');
    Stream.next_out = reinterpret_cast<Bytef*>(&Out[0]);
    Stream.avail_out = static_cast<uInt>(Out.size());
    size_t Half = a_Bytes.size() / 2;
    Stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(a_Bytes.data()));
    Stream.avail_in = static_cast<uInt>(Half);
    deflate(&Stream, Z_FULL_FLUSH);
    Stream.avail_in = static_cast<uInt>(a_Bytes.size() - Half);
    deflate(&Stream, Z_FINISH);
    Out.resize(Stream.total_out);
    deflateEnd(&Stream);
    return Out;
}

// The stream with its first header byte (window size and method) set to a_Method and the
// check value in the second made to match.
std::string WithMethod(std::string a_Stream, int a_Method)
{
    int Flags = static_cast<unsigned char>(a_Stream[1]) & 0xe0;
    Flags += (31 - ((a_Method << 8) | Flags) % 31) % 31;
    a_Stream[0] = static_cast<char>(a_Method);
    a_Stream[1] = static_cast<char>(Flags);
    return a_Stream;
}

} // namespace

std::vector<sZlibCase> ZlibCases()
{
    std::string Nbt = ChunkNbt(MakeChunk(3, -2, 1));
    std::string Chunk = ZlibCompress(Nbt);
    std::string BadAdler = Chunk;
    BadAdler.back() = static_cast<char>(BadAdler.back() ^ 1);
    std::string BadCheck = Chunk;
    BadCheck[1] = static_cast<char>(BadCheck[1] ^ 1);
    return {
        {"chunk", Chunk},
        {"chunk_stored", ZlibCompress(Nbt.substr(0, 5000), 0)},
        {"small_fixed_block", ZlibCompress("Level Level Level xPos zPos")},
        {"two_blocks", TwoBlocks(Nbt)},
        {"empty", ZlibCompress("")},
        {"cut_half", Chunk.substr(0, Chunk.size() / 2)},
        {"cut_before_adler", Chunk.substr(0, Chunk.size() - 2)},
        {"header_only", Chunk.substr(0, 2)},
        {"no_bytes", ""},
        {"trailing_bytes", Chunk + "trailing bytes after the stream"},
        {"preset_dictionary", WithDictionary(Nbt)},
        {"bad_adler", BadAdler},
        {"bad_header_check", BadCheck},
        {"bad_method", WithMethod(Chunk, 0x77)},
        {"window_256", WithMethod(Chunk, 0x08)},
        {"window_too_large", WithMethod(Chunk, 0x88)},
        {"fixed_length_286", FixedLength286()},
        {"fixed_distance_30", FixedDistance30()},
        {"single_codeword_0", SingleCodeword(0)},
        {"single_codeword_1", SingleCodeword(1)},
        {"empty_distance_code", EmptyDistanceCode()},
        {"too_many_litlens", TooManyLitlens()},
        {"too_many_distances", DistanceCodes(32)},
        {"too_many_distances_31", DistanceCodes(31)},
        {"distances_30", DistanceCodes(30)},
        {"repeat_past_the_end", RepeatPastTheEnd(2)},
        {"repeat_one_past_the_end", RepeatPastTheEnd(1)},
    };
}

} // namespace WorldKit
