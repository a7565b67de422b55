// Region::Inflate against zlib's uncompress alone: the same code, length and bytes for
// streams encoders write, damaged ones, and ones that decoders read differently.
#include "formats/RegionFormat.h"
#include "worldkit/cZlibCases.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace
{

struct sOutcome
{
    int m_Code;
    uLongf m_Length;
    std::vector<unsigned char> m_Bytes; // the first m_Length bytes
};

template <typename Inflater>
sOutcome RunInflate(Inflater a_Inflate, const std::string& a_Stream, uLongf a_Capacity)
{
    // One byte more than the capacity, so that a write past it would show.
    std::vector<unsigned char> Buffer(a_Capacity + 1, 0xa5);
    uLongf Length = a_Capacity;
    int Code = a_Inflate(Buffer.data(), &Length,
                         reinterpret_cast<const unsigned char*>(a_Stream.data()), a_Stream.size());
    EXPECT_EQ(Buffer[a_Capacity], 0xa5) << "written past the capacity";
    Buffer.resize(std::min<uLongf>(Length, a_Capacity));
    return {Code, Length, Buffer};
}

int Zlib(unsigned char* a_Dest, uLongf* a_Length, const unsigned char* a_Source, size_t a_Size)
{
    return uncompress(a_Dest, a_Length, a_Source, a_Size);
}

// Each case at the chunk capacity, at exactly what it inflates to, one byte less, a few bytes
// and none.
TEST(Inflate, SameOutcomeAsZlibAlone)
{
    for (const WorldKit::sZlibCase& Case : WorldKit::ZlibCases())
    {
        sOutcome Full = RunInflate(Zlib, Case.m_Stream, Region::INFLATE_CAPACITY);
        std::vector<uLongf> Capacities = {Region::INFLATE_CAPACITY, Full.m_Length, 7, 1, 0};
        if (Full.m_Length > 0)
        {
            Capacities.push_back(Full.m_Length - 1);
        }
        for (uLongf Capacity : Capacities)
        {
            sOutcome Expected = RunInflate(Zlib, Case.m_Stream, Capacity);
            sOutcome Got = RunInflate(Region::Inflate, Case.m_Stream, Capacity);
            EXPECT_EQ(Got.m_Code, Expected.m_Code) << Case.m_Name << " capacity " << Capacity;
            EXPECT_EQ(Got.m_Length, Expected.m_Length) << Case.m_Name << " capacity " << Capacity;
            EXPECT_EQ(Got.m_Bytes, Expected.m_Bytes) << Case.m_Name << " capacity " << Capacity;
        }
    }
}

// The cases mean what their names say: encoders' streams inflate, the others are refused.
TEST(Inflate, CasesReachTheirPaths)
{
    const char* const INFLATE[] = {
        "chunk", "chunk_stored",   "small_fixed_block", "two_blocks",
        "empty", "trailing_bytes", "window_256",        "single_codeword_0"};
    for (const WorldKit::sZlibCase& Case : WorldKit::ZlibCases())
    {
        bool Inflates = false;
        for (const char* Name : INFLATE)
        {
            Inflates = Inflates || (strcmp(Name, Case.m_Name) == 0);
        }
        sOutcome Outcome = RunInflate(Zlib, Case.m_Stream, Region::INFLATE_CAPACITY);
        EXPECT_EQ(Outcome.m_Code == Z_OK, Inflates) << Case.m_Name;
    }
}

} // namespace
