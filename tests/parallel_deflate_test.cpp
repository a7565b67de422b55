// The picture's zlib stream compressed in pieces on threads: it inflates to its input at every
// level, whatever blocks the pieces end in, and its bytes do not depend on the thread count.
#include "worldmap/cParallelDeflate.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using tBytes = std::vector<unsigned char>;

// Runs of repeated bytes between noise, as pictures hold, from a fixed seed.
tBytes MixedBytes(size_t a_Size)
{
    tBytes Bytes(a_Size);
    uint32_t State = 12345;
    for (size_t Index = 0; Index < a_Size; ++Index)
    {
        State = State * 1103515245u + 12345u;
        Bytes[Index] = ((Index / 4096) % 3 == 0) ? static_cast<unsigned char>(State >> 24)
                                                 : static_cast<unsigned char>(Index / 4096);
    }
    return Bytes;
}

// Compresses a_Input in writes of a_WriteSize bytes; empty when the stream failed.
tBytes Compress(const tBytes& a_Input, int a_Threads, size_t a_WriteSize = 10000, int a_Level = 6)
{
    tBytes Stream;
    cParallelDeflate Deflate(a_Level, a_Threads,
                             [&Stream](const unsigned char* a_Bytes, size_t a_Size)
                             {
                                 Stream.insert(Stream.end(), a_Bytes, a_Bytes + a_Size);
                                 return true;
                             });
    for (size_t Done = 0; Done < a_Input.size(); Done += a_WriteSize)
    {
        const size_t Size = std::min(a_WriteSize, a_Input.size() - Done);
        if (!Deflate.Write(a_Input.data() + Done, Size))
        {
            return tBytes();
        }
    }
    return Deflate.Finish() ? Stream : tBytes();
}

// zlib's uncompress, which checks the header and the checksum.
bool Inflates(const tBytes& a_Stream, const tBytes& a_Expected)
{
    tBytes Out(a_Expected.size() + 1);
    uLongf OutSize = Out.size();
    if (uncompress(Out.data(), &OutSize, a_Stream.data(), a_Stream.size()) != Z_OK)
    {
        return false;
    }
    Out.resize(OutSize);
    return Out == a_Expected;
}

TEST(ParallelDeflate, InflatesToItsInputWithTheSameBytesForAnyThreadCount)
{
    const size_t PIECE = cParallelDeflate::PIECE_BYTES;
    const size_t Sizes[] = {0, 1, 32 * 1024 - 1, PIECE - 1, PIECE, PIECE + 1, 3 * PIECE + 12345};
    for (size_t Size : Sizes)
    {
        const tBytes Input = MixedBytes(Size);
        const tBytes OneThread = Compress(Input, 1);
        ASSERT_FALSE(OneThread.empty()) << Size;
        EXPECT_TRUE(Inflates(OneThread, Input)) << Size;
        for (int Threads : {2, 3, 8, 100})
        {
            EXPECT_EQ(Compress(Input, Threads), OneThread) << Size << " bytes, " << Threads;
        }
        // How the input is cut into writes changes nothing either.
        EXPECT_EQ(Compress(Input, 3, 1), OneThread) << Size;
        EXPECT_EQ(Compress(Input, 3, PIECE + 7), OneThread) << Size;
    }
}

// Noise, which the compressor stores.
tBytes Noise(size_t a_Size)
{
    tBytes Bytes(a_Size);
    uint32_t State = 99;
    for (unsigned char& Byte : Bytes)
    {
        State = State * 1103515245u + 12345u;
        Byte = static_cast<unsigned char>(State >> 24);
    }
    return Bytes;
}

TEST(ParallelDeflate, PiecesOfEveryKindJoinAtEveryLevel)
{
    const size_t PIECE = cParallelDeflate::PIECE_BYTES;
    tBytes FewBytesAPiece;
    for (int Piece = 0; Piece < 3; ++Piece)
    {
        // A piece of one byte repeated: a few bytes of matches.
        FewBytesAPiece.insert(FewBytesAPiece.end(), PIECE, static_cast<unsigned char>(Piece));
    }
    const struct
    {
        const char* m_Label;
        tBytes m_Input;
    } CASES[] = {
        {"stored", Noise(2 * PIECE + 999)},
        {"one byte a piece", FewBytesAPiece},
        {"dynamic", MixedBytes(3 * PIECE + 4321)},
    };
    for (const auto& Case : CASES)
    {
        for (int Level : {1, 5, 9, 12})
        {
            SCOPED_TRACE(std::string(Case.m_Label) + " at level " + std::to_string(Level));
            const tBytes Stream = Compress(Case.m_Input, 1, 10000, Level);
            ASSERT_FALSE(Stream.empty());
            EXPECT_TRUE(Inflates(Stream, Case.m_Input));
            EXPECT_EQ(Compress(Case.m_Input, 4, 10000, Level), Stream);
        }
    }
}

TEST(ParallelDeflate, RepeatsWithinEachPieceBecomeMatches)
{
    // 16 KiB, mostly one byte, repeated: each piece codes it once and the repeats as matches.
    const tBytes Noise = MixedBytes(3 * 16384);
    tBytes Input;
    const tBytes Copy(Noise.begin() + 2 * 16384, Noise.end());
    while (Input.size() < 4 * cParallelDeflate::PIECE_BYTES)
    {
        Input.insert(Input.end(), Copy.begin(), Copy.end());
    }
    const tBytes Stream = Compress(Input, 4);
    ASSERT_TRUE(Inflates(Stream, Input));
    EXPECT_LT(Stream.size(), Copy.size() + 8192);
}

TEST(ParallelDeflate, AFailingOutputStopsTheStream)
{
    for (int Threads : {1, 4})
    {
        int Calls = 0;
        cParallelDeflate Deflate(6, Threads,
                                 [&Calls](const unsigned char*, size_t)
                                 {
                                     ++Calls;
                                     return false;
                                 });
        const tBytes Input = MixedBytes(5 * cParallelDeflate::PIECE_BYTES);
        Deflate.Write(Input.data(), Input.size());
        EXPECT_FALSE(Deflate.Finish()) << Threads;
        EXPECT_EQ(Calls, 1) << Threads;
    }
}

} // namespace
