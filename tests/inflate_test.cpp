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

// What one inflate call left behind. The reported length is kept beside the bytes because callers
// compare both, also when the call failed.
struct sOutcome
{
    int m_Code;
    uLongf m_Length;
    std::vector<unsigned char> m_Bytes; // the first m_Length bytes
};

// Takes anything callable like uncompress, so zlib and Region::Inflate run under the same
// conditions. Both start from a buffer filled with 0xa5, so bytes that a decoder counts but never
// wrote compare equal between two runs instead of differing by chance.
template <typename Inflater>
sOutcome RunInflate(Inflater a_Inflate, const std::string& a_Stream, uLongf a_Capacity)
{
    // One byte more than the capacity, so that a write past it would show.
    std::vector<unsigned char> Buffer(a_Capacity + 1, 0xa5);
    uLongf Length = a_Capacity;
    int Code = a_Inflate(Buffer.data(), &Length,
                         reinterpret_cast<const unsigned char*>(a_Stream.data()), a_Stream.size());
    EXPECT_EQ(Buffer[a_Capacity], 0xa5) << "written past the capacity";
    // The smaller of the two drops the guard byte and keeps resize from growing the buffer if a
    // decoder reports a length above the capacity.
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
        // For a stream that inflates to 10 bytes the capacities are the chunk capacity, 10, 7, 1,
        // 0 and then 9. For a refused stream the second value is whatever length zlib reported.
        std::vector<uLongf> Capacities = {Region::INFLATE_CAPACITY, Full.m_Length, 7, 1, 0};
        // uLongf is unsigned: 0 - 1 would wrap to the largest value, and the buffer size of
        // capacity + 1 would wrap back to 0.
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
    // A case that is not named here has to be refused by zlib, so a new case that inflates must be
    // added to this list.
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

// Looks a case up by name. An unknown name fails the test but still returns the first case, so the
// caller has a valid reference to go on with.
const WorldKit::sZlibCase& FindCase(const std::string& a_Name)
{
    // Static, because the returned reference points into this vector and has to outlive the call.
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

// One deleter for both libdeflate handles; the pointer type picks the overload, so a unique_ptr of
// either kind can use it.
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
        // The _ex form also reports how many input bytes were used, which the strictness check
        // below needs to find the end of the deflate data.
        ASSERT_EQ(libdeflate_zlib_decompress_ex(Decompressor.get(), Stream.data(), Stream.size(),
                                                Out.data(), Out.size(), &Consumed, &Written),
                  LIBDEFLATE_SUCCESS)
            << Name << ": libdeflate must accept it, or it tests nothing";
        // A zlib stream is a 2-byte header, the deflate data and a 4-byte Adler-32. With 20 bytes
        // consumed, the check gets the 14 bytes that start at offset 2.
        EXPECT_FALSE(Deflate::IsStrict(reinterpret_cast<const unsigned char*>(Stream.data()) + 2,
                                       Consumed - 6))
            << Name;
        sOutcome Expected = RunInflate(Zlib, Stream, Region::INFLATE_CAPACITY);
        EXPECT_NE(Expected.m_Code, Z_OK) << Name;
        // Earlier inflates have already moved this counter, so only the difference across the one
        // call says which decoder answered.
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
            // reset frees the compressor of the level before.
            Compressor.reset(libdeflate_alloc_compressor(Level));
            ASSERT_TRUE(Compressor);
            std::string Stream(libdeflate_zlib_compress_bound(Compressor.get(), Bytes->size()),
                               '\0');
            // The buffer is sized for the worst case and then cut to the length written.
            // libdeflate returns 0 when the output does not fit, which would leave an empty stream
            // that fails the Z_OK check below.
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

// libdeflate's raw stream of a_Input at a_Level.
std::vector<unsigned char> RawDeflate(const std::vector<unsigned char>& a_Input, int a_Level)
{
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> Compressor(
        libdeflate_alloc_compressor(a_Level), libdeflate_free_compressor);
    std::vector<unsigned char> Stream(
        libdeflate_deflate_compress_bound(Compressor.get(), a_Input.size()));
    // A return of 0 means that compression failed and gives an empty vector; the caller asserts
    // that the stream is not empty.
    Stream.resize(libdeflate_deflate_compress(Compressor.get(), a_Input.data(), a_Input.size(),
                                              Stream.data(), Stream.size()));
    return Stream;
}

// Reads a_Count bits from bit position a_Bit, lowest bit of each byte first, as deflate packs its
// header fields. For a_Bit 9 and a_Count 2 it takes bits 1 and 2 of byte 1, so a byte of 0x04
// there gives 2. There is no range check: the bits must lie within the stream.
unsigned BitsAt(const std::vector<unsigned char>& a_Stream, size_t a_Bit, unsigned a_Count)
{
    unsigned Value = 0;
    for (unsigned Index = 0; Index < a_Count; ++Index)
    {
        const size_t Bit = a_Bit + Index;
        Value |= ((a_Stream[Bit / 8] >> (Bit % 8)) & 1u) << Index;
    }
    return Value;
}

// Inflates a raw stream with zlib; whether it ends within a_Stream and gives a_Expected.
bool RawInflates(const std::vector<unsigned char>& a_Stream,
                 const std::vector<unsigned char>& a_Expected)
{
    z_stream Stream{};
    // Negative window bits tell zlib to expect raw deflate data, without header and checksum.
    if (inflateInit2(&Stream, -MAX_WBITS) != Z_OK)
    {
        return false;
    }
    // One byte of extra room, so that output longer than expected shows up as a mismatch rather
    // than being cut to the right size.
    std::vector<unsigned char> Out(a_Expected.size() + 1);
    Stream.next_in = const_cast<unsigned char*>(a_Stream.data());
    Stream.avail_in = static_cast<uInt>(a_Stream.size());
    Stream.next_out = Out.data();
    Stream.avail_out = static_cast<uInt>(Out.size());
    // All input and output room is given at once, so Z_STREAM_END comes back only when the final
    // block has ended inside a_Stream.
    const int Result = inflate(&Stream, Z_FINISH);
    Out.resize(Out.size() - Stream.avail_out);
    inflateEnd(&Stream);
    return (Result == Z_STREAM_END) && (Out == a_Expected);
}

TEST(FinalBlock, FoundInEncoderStreamsOfEveryBlockKindSoThatTheyJoin)
{
    // Noise is stored, a line of text takes the fixed code, more text a dynamic one; the large
    // inputs make several blocks before the final one.
    std::vector<unsigned char> Noise(200000);
    uint32_t State = 7;
    for (unsigned char& Byte : Noise)
    {
        // A fixed-seed generator gives the same noise on each run. The top byte is used because
        // the low bits of such a generator repeat after short periods.
        State = State * 1103515245u + 12345u;
        Byte = static_cast<unsigned char>(State >> 24);
    }
    std::vector<unsigned char> Text;
    while (Text.size() < 300000)
    {
        // The number follows the size so far, so neighbouring lines differ: the first says 0, and
        // as it is 19 bytes long the second says 19.
        const std::string Line = "chunk " + std::to_string(Text.size() % 977) + " of the map\n";
        Text.insert(Text.end(), Line.begin(), Line.end());
    }
    const std::vector<std::vector<unsigned char>> INPUTS = {
        {},    {'a'}, std::vector<unsigned char>(Text.begin(), Text.begin() + 100),
        Noise, Text,  std::vector<unsigned char>(Noise.begin(), Noise.begin() + 1000)};
    // Collected over all levels and inputs, since one level need not produce all three block
    // types.
    bool bTypeSeen[3] = {};
    for (int Level : {0, 1, 6, 12})
    {
        std::vector<unsigned char> Joined, Expected;
        for (const std::vector<unsigned char>& Input : INPUTS)
        {
            SCOPED_TRACE("level " + std::to_string(Level) + ", " + std::to_string(Input.size()) +
                         " bytes");
            std::vector<unsigned char> Stream = RawDeflate(Input, Level);
            ASSERT_FALSE(Stream.empty());
            Deflate::sFinalBlock Block;
            ASSERT_TRUE(Deflate::FindFinalBlock(Stream.data(), Stream.size(), Block));
            // A block starts with one bit that marks the final block, then two bits for its type.
            // Type 3 is reserved, hence the bound of 3 below.
            EXPECT_EQ(BitsAt(Stream, Block.m_StartBit, 1), 1u);
            const unsigned Type = BitsAt(Stream, Block.m_StartBit + 1, 2);
            ASSERT_LT(Type, 3u);
            bTypeSeen[Type] = true;
            // m_EndBit is the position just past the block's last bit: an end at bit 13 means a
            // stream of 2 bytes.
            EXPECT_EQ((Block.m_EndBit + 7) / 8, Stream.size()) << "the encoder pads to a byte";
            // Cut anywhere before its end, the stream cannot be walked.
            for (size_t Cut : {size_t(0), Stream.size() / 2, Stream.size() - 1})
            {
                EXPECT_FALSE(Deflate::FindFinalBlock(Stream.data(), Cut, Block)) << Cut;
            }
            // Not final, cut after the block, then an empty stored block: the next follows.
            ASSERT_TRUE(Deflate::FindFinalBlock(Stream.data(), Stream.size(), Block));
            // These bits become the header of the stored block added below, where zeros mean not
            // final and type stored. A set bit here would change that header.
            for (size_t Bit = Block.m_EndBit; Bit < 8 * Stream.size(); ++Bit)
            {
                ASSERT_EQ(BitsAt(Stream, Bit, 1), 0u) << "padding is zero";
            }
            // Clears the final-block bit so that a decoder reads on. For start bit 10 this is bit
            // 2 of byte 1, and the mask is 0xfb.
            Stream[Block.m_StartBit / 8] &=
                static_cast<unsigned char>(~(1u << (Block.m_StartBit % 8)));
            // Makes room for the 3 header bits and rounds up to a byte, where a stored block's
            // length begins. An end at bit 13 still fits in 2 bytes; an end at bit 14 needs a
            // third, which is filled with zeros.
            Stream.resize((Block.m_EndBit + 3 + 7) / 8, 0);
            // The empty stored block's length, 0, and its complement.
            Stream.insert(Stream.end(), {0x00, 0x00, 0xff, 0xff});
            Joined.insert(Joined.end(), Stream.begin(), Stream.end());
            Expected.insert(Expected.end(), Input.begin(), Input.end());
        }
        // This last stream keeps its final bit, so the joined stream has exactly one end, after
        // all the inputs.
        const std::vector<unsigned char> Last = RawDeflate(Text, Level);
        Joined.insert(Joined.end(), Last.begin(), Last.end());
        Expected.insert(Expected.end(), Text.begin(), Text.end());
        EXPECT_TRUE(RawInflates(Joined, Expected)) << "level " << Level;
    }
    EXPECT_TRUE(bTypeSeen[0] && bTypeSeen[1] && bTypeSeen[2]);
}

TEST(FinalBlock, AStreamItCannotWalkIsRefused)
{
    const struct
    {
        const char* m_Label;
        std::vector<unsigned char> m_Stream;
    } CASES[] = {
        {"reserved block type", {0x07, 0x00}},
        {"stored lengths that disagree", {0x01, 0x05, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd', 'e'}},
        {"stored block longer than the stream", {0x01, 0x05, 0x00, 0xfa, 0xff, 'a'}},
        {"fixed block without its end", {0x4b, 0x4c, 0x4a, 0x06}},
        {"no final block", {0x00, 0x00, 0x00, 0xff, 0xff}},
    };
    for (const auto& Case : CASES)
    {
        Deflate::sFinalBlock Block;
        EXPECT_FALSE(Deflate::FindFinalBlock(Case.m_Stream.data(), Case.m_Stream.size(), Block))
            << Case.m_Label;
    }
    // Any bytes at all: an answer, read within them (the sanitizers watch).
    uint32_t State = 1;
    // Lengths run from 0 to 96 about twenty times over. State is never reset, so each pass sees
    // different bytes.
    for (size_t Length = 0; Length < 2000; ++Length)
    {
        std::vector<unsigned char> Bytes(Length % 97);
        for (unsigned char& Byte : Bytes)
        {
            State = State * 1103515245u + 12345u;
            Byte = static_cast<unsigned char>(State >> 24);
        }
        Deflate::sFinalBlock Block;
        // Random bytes may happen to form a stream that can be walked, so either answer passes;
        // only the reported end is bounded.
        if (Deflate::FindFinalBlock(Bytes.data(), Bytes.size(), Block))
        {
            EXPECT_LE(Block.m_EndBit, 8 * Bytes.size());
        }
    }
}

} // namespace
