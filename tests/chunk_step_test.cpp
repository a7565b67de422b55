// The chunk step: which streams inflate whole and into how many bytes, the second try for a
// chunk past the first buffer up to the NBT library's cap, and what Read and Leave find.
#include "chunk/cChunkStep.h"
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "nbt/cNBTData.h"
#include "worldkit/cWorldWriter.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace
{

using WorldKit::ZlibCompress;

// Bytes that do not compress, so a stream of them is as long as they are.
std::string Noise(size_t a_Size)
{
    std::string Bytes(a_Size, '\0');
    uint32_t State = 12345;
    for (char& Byte : Bytes)
    {
        State = State * 1103515245u + 12345u;
        Byte = static_cast<char>(State >> 24);
    }
    return Bytes;
}

int Inflate(cChunkStep& a_Step, const std::string& a_Stream)
{
    return a_Step.Inflate(reinterpret_cast<const unsigned char*>(a_Stream.data()), a_Stream.size());
}

// The inflated length, as the document that Read builds holds it.
unsigned int ReadLength(cChunkStep& a_Step)
{
    unsigned char Block[Pack::BLOCK_BYTES];
    a_Step.Read(Block);
    return a_Step.Document()->m_BufferSize;
}

TEST(ChunkStep, OnlyAStreamThatInflatesWholeGoesOn)
{
    const unsigned int FIRST = Region::INFLATE_CAPACITY;
    const std::string Nbt = WorldKit::ChunkNbt(WorldKit::MakeChunk(3, 4, 1));
    const std::string Chunk = ZlibCompress(Nbt);
    std::string Flipped = Chunk;
    Flipped[Flipped.size() / 2] = static_cast<char>(Flipped[Flipped.size() / 2] ^ 0x10);
    const std::string Large = ZlibCompress(Noise(3 * FIRST));
    struct
    {
        const char* m_Name;
        std::string m_Stream;
        int m_Code;
        unsigned int m_Length; // when it inflates
    } const Cases[] = {
        {"Chunk", Chunk, Z_OK, static_cast<unsigned int>(Nbt.size())},
        {"FillsTheFirstBuffer", ZlibCompress(Noise(FIRST)), Z_OK, FIRST},
        {"OneBytePastTheFirstBuffer", ZlibCompress(Noise(FIRST + 1)), Z_OK, FIRST + 1},
        {"ThreeFirstBuffers", Large, Z_OK, 3 * FIRST},
        {"Cut", Chunk.substr(0, Chunk.size() / 2), Z_DATA_ERROR, 0},
        {"CutPastTheFirstBuffer", Large.substr(0, Large.size() - 100), Z_DATA_ERROR, 0},
        {"WithoutItsChecksum", Chunk.substr(0, Chunk.size() - 4), Z_DATA_ERROR, 0},
        {"BitFlipped", Flipped, Z_DATA_ERROR, 0},
        {"Gzip", WorldKit::GzipCompress(Nbt), Z_DATA_ERROR, 0},
        {"NoBytes", "", Z_DATA_ERROR, 0},
    };
    cChunkStep Step(true);
    for (const auto& Case : Cases)
    {
        ASSERT_EQ(Inflate(Step, Case.m_Stream), Case.m_Code) << Case.m_Name;
        if (Case.m_Code == Z_OK)
        {
            EXPECT_EQ(ReadLength(Step), Case.m_Length) << Case.m_Name;
        }
        else
        {
            EXPECT_EQ(Step.Document(), nullptr) << Case.m_Name << ": the chunk before is dropped";
        }
    }
}

// Streams of zeros around the library's cap; only one past it fails, with Z_BUF_ERROR.
TEST(ChunkStep, TheLibrarysCapBoundsTheBuffer)
{
    const size_t CAP = cNBTData::SCRATCH_CAPACITY;
    cChunkStep Step(true);
    ASSERT_EQ(Inflate(Step, ZlibCompress(std::string(CAP, '\0'), 1)), Z_OK);
    EXPECT_EQ(ReadLength(Step), CAP);
    EXPECT_EQ(Inflate(Step, ZlibCompress(std::string(CAP + 1, '\0'), 1)), Z_BUF_ERROR);
}

// A chunk past the first buffer reads as any other; the messages of Read and Leave are kept in
// order while captured.
TEST(ChunkStep, ReadFindsTheChunkAndLeaveGoesBackOut)
{
    WorldKit::sChunk Big = WorldKit::MakeChunk(-7, 9, 2);
    Big.m_PaddingBytes = 200000;
    cChunkStep Step(true);
    ASSERT_EQ(Inflate(Step, ZlibCompress(WorldKit::ChunkNbt(Big))), Z_OK);
    std::vector<unsigned char> Block(Pack::BLOCK_BYTES);
    sChunkContent Content = Step.Read(Block.data());
    EXPECT_TRUE(Content.m_bComplete);
    EXPECT_TRUE(Content.m_bHasX && Content.m_bHasZ);
    EXPECT_EQ(Content.m_X, -7);
    EXPECT_EQ(Content.m_Z, 9);
    EXPECT_TRUE(std::string(Block.begin(), Block.end()) == Big.BlockArrays());
    Step.Leave();
    EXPECT_EQ(Step.Document()->m_CurrentCompound, Step.Document());
    EXPECT_EQ(Step.Messages(), "");

    // A compound with no "Level": both opens and both closes warn, in that order.
    ASSERT_EQ(Inflate(Step, ZlibCompress(std::string("\x0a\x00\x00\x00", 4))), Z_OK);
    Content = Step.Read(Block.data());
    EXPECT_TRUE(Content.m_bHasRoot);
    EXPECT_FALSE(Content.m_bHasLevel || Content.m_bComplete);
    Step.Leave();
    EXPECT_EQ(Step.Messages(), "WARNING: Could not open NBT Compound Level\n"
                               "WARNING: Could not close NBT Compound, already at root!\n");
}

} // namespace
