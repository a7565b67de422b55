// Region::Inflate against zlib's uncompress alone: the same code, length and bytes for
// streams encoders write, damaged ones, and ones that decoders read differently.
#include "formats/DeflateCheck.h"
#include "formats/RegionFormat.h"
#include "worldkit/cWorldWriter.h"
#include "worldkit/cZlibCases.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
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
        "chunk",          "chunk_stored", "small_fixed_block", "two_blocks",  "empty",
        "trailing_bytes", "window_256",   "single_codeword_0", "distances_30"};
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

const WorldKit::sZlibCase& FindCase(const std::string& a_Name)
{
    static const std::vector<WorldKit::sZlibCase> CASES = WorldKit::ZlibCases();
    for (const WorldKit::sZlibCase& Case : CASES)
    {
        if (Case.m_Name == a_Name)
        {
            return Case;
        }
    }
    ADD_FAILURE() << "no case " << a_Name;
    return CASES.front();
}

struct sFree
{
    void operator()(libdeflate_decompressor* a_Decompressor) const
    {
        libdeflate_free_decompressor(a_Decompressor);
    }
    void operator()(libdeflate_compressor* a_Compressor) const
    {
        libdeflate_free_compressor(a_Compressor);
    }
};

// Streams that libdeflate reads although zlib refuses them. Each is a real divergence (libdeflate
// inflates it whole, Adler-32 included), the strictness check refuses its deflate data, and
// Inflate gives zlib's answer, never libdeflate's.
TEST(Inflate, StreamsTheDecodersDisagreeOnGetZlibsAnswer)
{
    const char* const DIVERGENT[] = {
        "fixed_length_286",    "fixed_distance_30",     "single_codeword_1",
        "empty_distance_code", "too_many_litlens",      "too_many_distances",
        "repeat_past_the_end", "too_many_distances_31", "repeat_one_past_the_end"};
    std::unique_ptr<libdeflate_decompressor, sFree> Decompressor(libdeflate_alloc_decompressor());
    ASSERT_TRUE(Decompressor);
    for (const char* Name : DIVERGENT)
    {
        const std::string& Stream = FindCase(Name).m_Stream;
        std::vector<unsigned char> Out(Region::INFLATE_CAPACITY);
        size_t Consumed = 0;
        size_t Written = 0;
        ASSERT_EQ(libdeflate_zlib_decompress_ex(Decompressor.get(), Stream.data(), Stream.size(),
                                                Out.data(), Out.size(), &Consumed, &Written),
                  LIBDEFLATE_SUCCESS)
            << Name << ": libdeflate must accept it, or it tests nothing";
        EXPECT_FALSE(Deflate::IsStrict(reinterpret_cast<const unsigned char*>(Stream.data()) + 2,
                                       Consumed - 6))
            << Name;
        sOutcome Expected = RunInflate(Zlib, Stream, Region::INFLATE_CAPACITY);
        EXPECT_NE(Expected.m_Code, Z_OK) << Name;
        uint64_t Fast = Region::FastInflateCount();
        sOutcome Got = RunInflate(Region::Inflate, Stream, Region::INFLATE_CAPACITY);
        EXPECT_EQ(Region::FastInflateCount(), Fast) << Name << " took the fast path";
        EXPECT_EQ(Got.m_Code, Expected.m_Code) << Name;
        EXPECT_EQ(Got.m_Length, Expected.m_Length) << Name;
        EXPECT_EQ(Got.m_Bytes, Expected.m_Bytes) << Name;
    }
}

// What encoders write is answered by libdeflate: zlib at every level and strategy that changes
// the blocks, and libdeflate at every level, on a chunk's NBT and on text.
TEST(Inflate, EncoderStreamsTakeTheFastPath)
{
    const std::string Nbt = WorldKit::ChunkNbt(WorldKit::MakeChunk(3, -2, 1));
    const std::string Text = "Level Blocks Data SkyLight BlockLight HeightMap xPos zPos";
    std::vector<std::pair<std::string, std::string>> Streams; // name, stream
    for (const std::string* Bytes : {&Nbt, &Text})
    {
        for (int Level = 0; Level <= 9; ++Level)
        {
            Streams.emplace_back("zlib level " + std::to_string(Level),
                                 WorldKit::ZlibCompress(*Bytes, Level));
        }
        std::unique_ptr<libdeflate_compressor, sFree> Compressor;
        for (int Level = 0; Level <= 12; ++Level)
        {
            Compressor.reset(libdeflate_alloc_compressor(Level));
            ASSERT_TRUE(Compressor);
            std::string Stream(libdeflate_zlib_compress_bound(Compressor.get(), Bytes->size()),
                               '\0');
            Stream.resize(libdeflate_zlib_compress(Compressor.get(), Bytes->data(), Bytes->size(),
                                                   &Stream[0], Stream.size()));
            Streams.emplace_back("libdeflate level " + std::to_string(Level), Stream);
        }
    }
    for (const char* Name : {"two_blocks", "small_fixed_block", "empty", "distances_30"})
    {
        Streams.emplace_back(Name, FindCase(Name).m_Stream);
    }
    for (const auto& Stream : Streams)
    {
        uint64_t Fast = Region::FastInflateCount();
        sOutcome Got = RunInflate(Region::Inflate, Stream.second, Region::INFLATE_CAPACITY);
        EXPECT_EQ(Got.m_Code, Z_OK) << Stream.first;
        EXPECT_EQ(Region::FastInflateCount(), Fast + 1) << Stream.first;
        EXPECT_EQ(Got.m_Bytes, RunInflate(Zlib, Stream.second, Region::INFLATE_CAPACITY).m_Bytes)
            << Stream.first;
    }
}

} // namespace
