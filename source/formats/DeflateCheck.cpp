#include "formats/DeflateCheck.h"

#include <cstdint>
#include <cstring>

namespace Deflate
{

namespace
{

constexpr int MAX_CODE_BITS = 15;
// Codewords up to these lengths decode in one lookup; longer ones bit by bit.
constexpr int TABLE_BITS = 10;
constexpr int PRECODE_BITS = 7;   // the longest precode codeword
constexpr int LITLEN_CODES = 288; // as the fixed code has them
constexpr int DISTANCE_CODES = 32;
constexpr int MAX_DYNAMIC_LITLEN = 286;
constexpr int MAX_DYNAMIC_DISTANCE = 30;
constexpr int PRECODE_CODES = 19;
constexpr int END_OF_BLOCK = 256;
constexpr int FIRST_LENGTH = 257;
constexpr int LAST_LENGTH = 285;
constexpr int LAST_DISTANCE = 29;

// Whether the lengths make a complete code: every codeword stands for a symbol.
bool IsComplete(const uint8_t* a_Lengths, int a_Symbols)
{
    uint16_t Count[MAX_CODE_BITS + 1] = {};
    for (int Symbol = 0; Symbol < a_Symbols; ++Symbol)
    {
        Count[a_Lengths[Symbol]]++;
    }
    int Left = 1;
    for (int Bits = 1; Bits <= MAX_CODE_BITS; ++Bits)
    {
        Left = 2 * Left - Count[Bits];
        if (Left < 0)
        {
            return false;
        }
    }
    return Left == 0;
}

int LengthExtraBits(int a_Symbol)
{
    // Codes 257 to 284 come in groups of four per extra bit after the first eight; 285 has none.
    if ((a_Symbol < FIRST_LENGTH + 8) || (a_Symbol >= LAST_LENGTH))
    {
        return 0;
    }
    return (a_Symbol - FIRST_LENGTH - 4) / 4;
}

int DistanceExtraBits(int a_Symbol)
{
    return ((a_Symbol < 4) || (a_Symbol > LAST_DISTANCE)) ? 0 : (a_Symbol - 2) / 2;
}

// Bits of the stream, least significant first. Past the end it supplies zero bits and counts
// them; Overrun tells when any of them has been used.
class cBitReader
{
  public:
    cBitReader(const unsigned char* a_Stream, size_t a_Length)
        : m_Start(a_Stream), m_Next(a_Stream), m_End(a_Stream + a_Length)
    {
    }

    // Makes at least 56 bits available. Bits above m_Count always hold the stream's next bits
    // (or zero), so loading them again where they already are changes nothing.
    void Refill()
    {
        if (m_End - m_Next >= 8)
        {
            uint64_t Word;
            memcpy(&Word, m_Next, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            Word = __builtin_bswap64(Word);
#endif
            m_Bits |= Word << m_Count;
            m_Next += (63 - m_Count) >> 3;
            m_Count |= 56;
            return;
        }
        while (m_Count <= 56)
        {
            if (m_Next != m_End)
            {
                m_Bits |= uint64_t(*m_Next++) << m_Count;
            }
            else
            {
                m_Overread++;
            }
            m_Count += 8;
        }
    }

    uint32_t Peek(unsigned a_Count) const
    {
        return static_cast<uint32_t>(m_Bits & ((uint64_t(1) << a_Count) - 1));
    }
    void Drop(unsigned a_Count)
    {
        m_Bits >>= a_Count;
        m_Count -= a_Count;
    }
    uint32_t Take(unsigned a_Count)
    {
        uint32_t Value = Peek(a_Count);
        Drop(a_Count);
        return Value;
    }

    // Bits taken from the start of the stream.
    size_t BitPosition() const
    {
        return 8 * (static_cast<size_t>(m_Next - m_Start) + m_Overread) - m_Count;
    }

    bool Overrun() const
    {
        return m_Count < 8 * m_Overread;
    }

    // Goes to the next byte boundary and on by a_Bytes bytes; false when that is past the end.
    bool SkipBytes(size_t a_Bytes)
    {
        Drop(m_Count % 8);
        if (Overrun())
        {
            return false;
        }
        size_t Position = static_cast<size_t>(m_Next - m_Start) + m_Overread - m_Count / 8;
        size_t Length = static_cast<size_t>(m_End - m_Start);
        if (a_Bytes > Length - Position)
        {
            return false;
        }
        m_Next = m_Start + Position + a_Bytes;
        m_Bits = 0;
        m_Count = 0;
        m_Overread = 0;
        return true;
    }

  private:
    const unsigned char* m_Start;
    const unsigned char* m_Next;
    const unsigned char* m_End;
    uint64_t m_Bits = 0;
    unsigned m_Count = 0;
    unsigned m_Overread = 0;
};

// A canonical prefix code. Table entries hold the symbol (above 5 bits) and the bits to drop
// for it, codeword and extra bits together; 0 marks a codeword longer than TableBits.
template <int TableBits> class cCode
{
  public:
    // False unless the lengths make a complete code.
    bool Build(const uint8_t* a_Lengths, int a_Symbols, int (*a_ExtraBits)(int))
    {
        if (!IsComplete(a_Lengths, a_Symbols))
        {
            return false;
        }
        uint16_t Count[MAX_CODE_BITS + 1] = {};
        for (int Symbol = 0; Symbol < a_Symbols; ++Symbol)
        {
            Count[a_Lengths[Symbol]]++;
        }
        uint16_t Offset[MAX_CODE_BITS + 2] = {};
        for (int Bits = 1; Bits <= MAX_CODE_BITS; ++Bits)
        {
            Offset[Bits + 1] = Offset[Bits] + Count[Bits];
            m_Count[Bits] = Count[Bits];
        }
        memset(m_Table, 0, sizeof(m_Table));
        uint32_t Next[MAX_CODE_BITS + 1] = {};
        uint32_t Codeword = 0;
        for (int Bits = 1; Bits <= MAX_CODE_BITS; ++Bits)
        {
            Codeword = (Codeword + Count[Bits - 1] * (Bits > 1)) << 1;
            Next[Bits] = Codeword;
        }
        for (int Symbol = 0; Symbol < a_Symbols; ++Symbol)
        {
            int Bits = a_Lengths[Symbol];
            if (Bits == 0)
            {
                continue;
            }
            m_Symbols[Offset[Bits]++] = static_cast<uint16_t>(Symbol);
            uint32_t Reversed = Reverse(Next[Bits]++, Bits);
            if (Bits <= TableBits)
            {
                uint16_t Entry =
                    static_cast<uint16_t>((Symbol << 5) | (Bits + a_ExtraBits(Symbol)));
                for (uint32_t Index = Reversed; Index < (1u << TableBits); Index += 1u << Bits)
                {
                    m_Table[Index] = Entry;
                }
            }
        }
        m_ExtraBits = a_ExtraBits;
        return true;
    }

    // The next symbol, its codeword and extra bits dropped. The caller has refilled.
    int Decode(cBitReader& a_Reader) const
    {
        uint16_t Entry = m_Table[a_Reader.Peek(TableBits)];
        if (Entry != 0)
        {
            a_Reader.Drop(Entry & 31);
            return Entry >> 5;
        }
        return DecodeLong(a_Reader);
    }

  private:
    static uint32_t Reverse(uint32_t a_Codeword, int a_Bits)
    {
        uint32_t Reversed = 0;
        for (int Bit = 0; Bit < a_Bits; ++Bit)
        {
            Reversed = (Reversed << 1) | ((a_Codeword >> Bit) & 1);
        }
        return Reversed;
    }

    // Canonical decoding one bit at a time, for codewords longer than the table.
    int DecodeLong(cBitReader& a_Reader) const
    {
        int Codeword = 0;
        int First = 0;
        int Index = 0;
        for (int Bits = 1; Bits <= MAX_CODE_BITS; ++Bits)
        {
            Codeword |= static_cast<int>(a_Reader.Take(1));
            int Count = m_Count[Bits];
            if (Codeword - Count < First)
            {
                int Symbol = m_Symbols[Index + (Codeword - First)];
                a_Reader.Drop(static_cast<unsigned>(m_ExtraBits(Symbol)));
                return Symbol;
            }
            Index += Count;
            First = (First + Count) << 1;
            Codeword <<= 1;
        }
        return -1; // cannot happen in a complete code
    }

    uint16_t m_Table[1 << TableBits];
    uint16_t m_Count[MAX_CODE_BITS + 1] = {};
    uint16_t m_Symbols[LITLEN_CODES];
    int (*m_ExtraBits)(int) = nullptr;
};

int NoExtraBits(int)
{
    return 0;
}

struct sFixedCodes
{
    cCode<TABLE_BITS> m_Litlen;
    cCode<TABLE_BITS> m_Distance;

    sFixedCodes()
    {
        uint8_t Lengths[LITLEN_CODES];
        memset(Lengths, 8, 144);
        memset(Lengths + 144, 9, 112);
        memset(Lengths + 256, 7, 24);
        memset(Lengths + 280, 8, 8);
        m_Litlen.Build(Lengths, LITLEN_CODES, LengthExtraBits);
        memset(Lengths, 5, DISTANCE_CODES);
        m_Distance.Build(Lengths, DISTANCE_CODES, DistanceExtraBits);
    }
};

// The symbols of one compressed block up to its end; false on a code the format leaves
// undefined.
bool WalkSymbols(cBitReader& a_Reader, const cCode<TABLE_BITS>& a_Litlen,
                 const cCode<TABLE_BITS>& a_Distance)
{
    cBitReader Reader = a_Reader; // a local copy stays in registers
    for (;;)
    {
        Reader.Refill(); // 56 bits: a length and a distance with their extra bits
        if (Reader.Overrun())
        {
            return false;
        }
        int Symbol = a_Litlen.Decode(Reader);
        if (Symbol < END_OF_BLOCK)
        {
            continue;
        }
        if (Symbol == END_OF_BLOCK)
        {
            a_Reader = Reader;
            return true;
        }
        if ((Symbol > LAST_LENGTH) || (a_Distance.Decode(Reader) > LAST_DISTANCE))
        {
            return false;
        }
    }
}

bool WalkStored(cBitReader& a_Reader)
{
    if (!a_Reader.SkipBytes(0))
    {
        return false;
    }
    a_Reader.Refill();
    uint32_t Length = a_Reader.Take(16);
    uint32_t Complement = a_Reader.Take(16);
    return ((Length ^ Complement) == 0xffff) && a_Reader.SkipBytes(Length);
}

// Reads a dynamic block's code lengths; false on anything outside the strict rules. Builds
// a_Litlen and a_Distance when they are given.
bool ReadDynamicCodes(cBitReader& a_Reader, cCode<TABLE_BITS>* a_Litlen,
                      cCode<TABLE_BITS>* a_Distance)
{
    static const uint8_t PRECODE_ORDER[PRECODE_CODES] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                         11, 4,  12, 3, 13, 2, 14, 1, 15};
    a_Reader.Refill();
    int Litlens = static_cast<int>(a_Reader.Take(5)) + FIRST_LENGTH;
    int Distances = static_cast<int>(a_Reader.Take(5)) + 1;
    int Precodes = static_cast<int>(a_Reader.Take(4)) + 4;
    if ((Litlens > MAX_DYNAMIC_LITLEN) || (Distances > MAX_DYNAMIC_DISTANCE))
    {
        return false;
    }
    uint8_t PrecodeLengths[PRECODE_CODES] = {};
    for (int Index = 0; Index < Precodes; ++Index)
    {
        a_Reader.Refill();
        PrecodeLengths[PRECODE_ORDER[Index]] = static_cast<uint8_t>(a_Reader.Take(3));
    }
    cCode<PRECODE_BITS> Precode;
    if (!Precode.Build(PrecodeLengths, PRECODE_CODES, NoExtraBits))
    {
        return false;
    }
    uint8_t Lengths[MAX_DYNAMIC_LITLEN + MAX_DYNAMIC_DISTANCE];
    int Total = Litlens + Distances;
    for (int Have = 0; Have < Total;)
    {
        a_Reader.Refill();
        if (a_Reader.Overrun())
        {
            return false;
        }
        int Symbol = Precode.Decode(a_Reader);
        if (Symbol < 16)
        {
            Lengths[Have++] = static_cast<uint8_t>(Symbol);
            continue;
        }
        uint8_t Value = 0;
        int Repeat;
        if (Symbol == 16)
        {
            if (Have == 0)
            {
                return false;
            }
            Value = Lengths[Have - 1];
            Repeat = 3 + static_cast<int>(a_Reader.Take(2));
        }
        else if (Symbol == 17)
        {
            Repeat = 3 + static_cast<int>(a_Reader.Take(3));
        }
        else
        {
            Repeat = 11 + static_cast<int>(a_Reader.Take(7));
        }
        if (Repeat > Total - Have)
        {
            return false;
        }
        memset(Lengths + Have, Value, static_cast<size_t>(Repeat));
        Have += Repeat;
    }
    if (Lengths[END_OF_BLOCK] == 0)
    {
        return false;
    }
    if (a_Litlen == nullptr)
    {
        return IsComplete(Lengths, Litlens) && IsComplete(Lengths + Litlens, Distances);
    }
    return a_Litlen->Build(Lengths, Litlens, LengthExtraBits) &&
           a_Distance->Build(Lengths + Litlens, Distances, DistanceExtraBits);
}

// Walks one block whose header bits (final and type) have been taken.
bool WalkBlock(cBitReader& a_Reader, uint32_t a_Type, cCode<TABLE_BITS>& a_Litlen,
               cCode<TABLE_BITS>& a_Distance)
{
    static const sFixedCodes FIXED;
    switch (a_Type)
    {
    case 0:
        return WalkStored(a_Reader);
    case 1:
        return WalkSymbols(a_Reader, FIXED.m_Litlen, FIXED.m_Distance);
    case 2:
        return ReadDynamicCodes(a_Reader, &a_Litlen, &a_Distance) &&
               WalkSymbols(a_Reader, a_Litlen, a_Distance);
    default:
        return false;
    }
}

} // namespace

bool FindFinalBlock(const unsigned char* a_Stream, size_t a_Length, sFinalBlock& a_Block)
{
    cBitReader Reader(a_Stream, a_Length);
    cCode<TABLE_BITS> Litlen;
    cCode<TABLE_BITS> Distance;
    for (;;)
    {
        Reader.Refill();
        const size_t StartBit = Reader.BitPosition();
        const bool Final = (Reader.Take(1) != 0);
        if (!WalkBlock(Reader, Reader.Take(2), Litlen, Distance) || Reader.Overrun() ||
            (Reader.BitPosition() > 8 * a_Length))
        {
            return false;
        }
        if (Final)
        {
            a_Block.m_StartBit = StartBit;
            a_Block.m_EndBit = Reader.BitPosition();
            return true;
        }
    }
}

bool IsStrict(const unsigned char* a_Stream, size_t a_Length)
{
    cBitReader Reader(a_Stream, a_Length);
    cCode<TABLE_BITS> Litlen;
    cCode<TABLE_BITS> Distance;
    for (;;)
    {
        Reader.Refill();
        bool Final = (Reader.Take(1) != 0);
        const uint32_t Type = Reader.Take(2);
        // Complete codes within the strict counts hold no undefined codeword, so only a
        // block with another after it has its symbols walked: to find where that one starts.
        if (Final && (Type == 2))
        {
            return ReadDynamicCodes(Reader, nullptr, nullptr);
        }
        if (!WalkBlock(Reader, Type, Litlen, Distance) || Reader.Overrun())
        {
            return false;
        }
        if (Final)
        {
            return true;
        }
    }
}

} // namespace Deflate
