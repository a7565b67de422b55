// The NBT write side: gzip compression, serializer, debug dump, and the nbtdump tool.
#include "NbtDocument.h"
#include "TestSupport.h"
#include "nbt/cNBTData.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Tag = cNBTCompound::ENUM_TAG;

namespace
{

// 125829120 is 120 * 1024 * 1024. The number is spelled out here instead of being built from
// SCRATCH_CAPACITY, so a change to the limit or to the wording shows up as a failing test.
const std::string kTooBig = "WARNING: NBT Data received was too big! (More than 125829120 bytes)\n";
// A failed inflate prints these two lines in this order, and the size warning comes even for short
// streams that are merely broken. Tests that must tell the two apart ask DecompressOverLimit().
// The value is built from kTooBig at start-up, so it has to stay below it in the same file.
const std::string kInflateFailed = "ret != Z_STREAM_END\n" + kTooBig;
const std::string kAlreadyDecompressed =
    "WARNING: Decompress called, while it has already been decompressed\n";

// Ends a capture begun with CaptureStdout() and returns its text. Googletest allows one stdout
// capture at a time, so the two calls must come in pairs. The flush moves text still held by stdio
// into the capture first.
std::string Captured()
{
    fflush(stdout);
    return GetCapturedStdout();
}

// Copies by recorded size rather than up to a terminator, since both NBT and gzip data contain
// zero bytes. A null buffer gives an empty string, because std::string must not be built from a
// null pointer.
std::string BufferOf(const cNBTData& a_Doc)
{
    return (a_Doc.m_Buffer == nullptr) ? std::string()
                                       : std::string(a_Doc.m_Buffer, a_Doc.m_BufferSize);
}

// Taking ints lets callers write values such as 0xFF without a narrowing error, which a list of
// char would give.
std::string Hex(std::initializer_list<int> a_Bytes)
{
    return cNbtBytes().Raw(a_Bytes).Bytes();
}

// The fixed seed and the standard's exact definition of mt19937 give the same bytes on each run,
// so a failure can be repeated. Such bytes hardly compress, which makes them the counterpart of
// Text().
std::string PseudoRandom(size_t a_Size, unsigned a_Seed)
{
    std::mt19937 Generator(a_Seed);
    std::string Out(a_Size, '\0');
    for (char& Byte : Out)
    {
        // The generator yields 32 bits and the cast keeps the low eight.
        Byte = static_cast<char>(Generator());
    }
    return Out;
}

// Well compressible filler of an exact length. The phrase is 48 characters long, so for 5000 bytes
// it is appended 105 times, giving 5040, and then cut back.
std::string Text(size_t a_Size)
{
    std::string Out;
    while (Out.size() < a_Size)
    {
        Out += "Level xPos zPos Blocks Data SkyLight BlockLight ";
    }
    Out.resize(a_Size);
    return Out;
}

using TestSupport::cTempDir;
using TestSupport::RunCommand;

// A document over a_Bytes that holds them in compressed form.
std::unique_ptr<cNBTData> CompressedDocument(const std::string& a_GzipBytes)
{
    auto Doc = MakeDocument(a_GzipBytes);
    // A new document counts as decompressed, and Decompress() turns such a document down without
    // reading the bytes. Clearing the flag by hand is what lets the gzip data in.
    Doc->m_bDecompressed = false;
    return Doc;
}

std::string Compressed(const std::string& a_Plain)
{
    // Uses the library's own writer, so tables and tests can start from a valid gzip member and
    // then cut or damage it.
    auto Doc = MakeDocument(a_Plain);
    Doc->Compress();
    return BufferOf(*Doc);
}

// A gzip member of a_Size zero bytes, deflated piecewise so the content never sits in memory.
std::string GzipOfZeros(size_t a_Size)
{
    // The empty braces null the allocator fields, which zlib reads during init and takes as a
    // request for its default allocator.
    z_stream Stream{};
    // 31 is the largest window size, 15, plus 16, which tells zlib to write a gzip header and
    // trailer instead of its own framing.
    EXPECT_EQ(deflateInit2(&Stream, Z_BEST_SPEED, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string Zeros(1 << 20, '\0');
    std::string Out;
    char Chunk[65536];
    size_t Left = a_Size;
    int Flush;
    do
    {
        // With a piece size of 1 MiB, a request for 125829121 bytes runs 120 full pieces and a
        // last one of 1 byte. A request for 125829120 ends on the 120th piece, which then carries
        // Z_FINISH itself. Because the loop tests at the end, a size of 0 would still get its one
        // finishing pass.
        size_t Now = std::min(Left, Zeros.size());
        Left -= Now;
        Flush = (Left == 0) ? Z_FINISH : Z_NO_FLUSH;
        Stream.next_in = reinterpret_cast<Bytef*>(Zeros.data());
        Stream.avail_in = static_cast<uInt>(Now);
        // A completely filled chunk means deflate may hold more output, so it is called again
        // before new input is set. Leaving earlier would drop compressed bytes or overwrite input
        // that has not been read yet.
        do
        {
            Stream.next_out = reinterpret_cast<Bytef*>(Chunk);
            Stream.avail_out = sizeof(Chunk);
            deflate(&Stream, Flush);
            Out.append(Chunk, sizeof(Chunk) - Stream.avail_out);
        } while (Stream.avail_out == 0);
    } while (Flush != Z_FINISH);
    deflateEnd(&Stream);
    return Out;
}

// ---------------------------------------------------------------------------
// Compression

struct PayloadCase
{
    // Also used as the last part of the test name, so it must be unique within its table and
    // consist of letters, digits and underscores.
    const char* m_Label;
    // The plain document in the round-trip tests. The HostileGzip table reuses the struct and puts
    // the damaged compressed input here instead.
    std::string m_Plain;
};

// Googletest finds this overload by argument type and uses it when it names a parameter. Without
// it the raw bytes of the struct would be printed.
void PrintTo(const PayloadCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

class CompressRoundTrip : public testing::TestWithParam<PayloadCase>
{
};

// Checks the writer against the gzip tool before using the library's own reader, so an error made
// the same way in Compress() and Decompress() cannot hide itself.
TEST_P(CompressRoundTrip, GivesPlainGzipMemberAndRestoresBytes)
{
    const std::string& Plain = GetParam().m_Plain;
    auto Doc = MakeDocument(Plain);

    CaptureStdout();
    Doc->Compress();
    EXPECT_EQ(Captured(), "");
    EXPECT_FALSE(Doc->m_bDecompressed);
    // A gzip member has a 10-byte header and an 8-byte trailer around its data. 18 bytes is
    // therefore a lower bound that holds for the empty payload too, and it guarantees that the
    // header bytes compared below exist.
    std::string Gzip = BufferOf(*Doc);
    // Magic, deflate method, and no flags: no file name, comment or extra field.
    ASSERT_GE(Gzip.size(), 18u);
    EXPECT_EQ(Gzip.substr(0, 4), Hex({0x1F, 0x8B, 0x08, 0x00}));

    // An independent reader accepts it.
    cTempDir Dir("nbtwrite");
    std::string Path = Dir.Write("doc.gz", Gzip);
    std::string Unzipped;
    // gzip checks the CRC and length in the trailer, so exit code 0 vouches for those as well as
    // for the deflate data.
    ASSERT_EQ(RunCommand("gzip -dc '" + Path + "'", Unzipped), 0);
    // Comparing inside EXPECT_TRUE keeps payloads of up to 1 MiB out of the failure message, where
    // EXPECT_EQ would print both sides.
    EXPECT_TRUE(Unzipped == Plain);

    CaptureStdout();
    // Works on the same document with no preparation, because Compress() has already set the flag
    // to false.
    EXPECT_TRUE(Doc->Decompress());
    EXPECT_EQ(Captured(), "");
    EXPECT_TRUE(Doc->m_bDecompressed);
    EXPECT_EQ(Doc->m_BufferSize, Plain.size());
    EXPECT_TRUE(BufferOf(*Doc) == Plain);
}

// The payloads cover no input at all, a 15-byte document, bytes that deflate cannot shrink, and
// text that shrinks a great deal. The trailing lambda turns the label into the test name.
INSTANTIATE_TEST_SUITE_P(
    Payloads, CompressRoundTrip,
    testing::Values(PayloadCase{"Empty", ""},
                    PayloadCase{"WorkedExample",
                                cNbtBytes().Compound("").Int("xPos", 5).End().Bytes()},
                    PayloadCase{"Incompressible", PseudoRandom(200000, 1)},
                    PayloadCase{"Text1MiB", Text(1 << 20)}),
    [](const testing::TestParamInfo<PayloadCase>& a_Info) { return a_Info.param.m_Label; });

TEST(Decompress, ReadsWhatSystemGzipWrote)
{
    // The system tool stores the file name in the header; the reader skips it.
    std::string Plain = Text(100000);
    cTempDir Dir("nbtwrite");
    std::string Path = Dir.Write("named.nbt", Plain);
    std::string Gzip;
    // Giving gzip a path instead of piping the bytes is what makes it record a file name. The
    // header then has an optional field that the library's own writer leaves out.
    ASSERT_EQ(RunCommand("gzip -c '" + Path + "'", Gzip), 0);
    auto Doc = CompressedDocument(Gzip);
    EXPECT_TRUE(Doc->Decompress());
    EXPECT_TRUE(BufferOf(*Doc) == Plain);
}

// A document that Decompress() must turn down before it inflates anything, with the exact warning
// expected.
struct RefusalCase
{
    const char* m_Label;
    // The flag is set on the document before the call and expected to be the same afterwards.
    bool m_bDecompressed;
    std::string m_Bytes;
    std::string m_Message;
};

void PrintTo(const RefusalCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

class DecompressRefusal : public testing::TestWithParam<RefusalCase>
{
};

TEST_P(DecompressRefusal, ChangesNothing)
{
    const RefusalCase& Case = GetParam();
    auto Doc = MakeDocument(Case.m_Bytes);
    Doc->m_bDecompressed = Case.m_bDecompressed;
    // The address is compared as well as the content, so replacing the buffer with an equal copy
    // would also fail the test.
    char* Before = Doc->m_Buffer;
    CaptureStdout();
    EXPECT_FALSE(Doc->Decompress());
    EXPECT_EQ(Captured(), Case.m_Message);
    EXPECT_EQ(Doc->m_Buffer, Before);
    EXPECT_TRUE(BufferOf(*Doc) == Case.m_Bytes);
    EXPECT_EQ(Doc->m_bDecompressed, Case.m_bDecompressed);
}

// Each row isolates one reason. NewDocument holds a valid gzip member, so the flag alone causes
// the refusal. EmptyBuffer has the flag cleared, so the size of 0 is what stops it.
INSTANTIATE_TEST_SUITE_P(
    Table, DecompressRefusal,
    testing::Values(RefusalCase{"NewDocument", true, Compressed("abc"), kAlreadyDecompressed},
                    RefusalCase{"EmptyBuffer", false, "",
                                "WARNING: Decompress called, with m_BufferSize of 0\n"}),
    [](const testing::TestParamInfo<RefusalCase>& a_Info) { return a_Info.param.m_Label; });

TEST(Decompress, TruncatedStreamKeepsWhatWasInflated)
{
    std::string Plain = Text(1 << 18);
    std::string Gzip = Compressed(Plain);
    // Half of the stream inflates without error but runs out before the end marker. That is a
    // failure with usable output, unlike a refusal that changes nothing.
    auto Doc = CompressedDocument(Gzip.substr(0, Gzip.size() / 2));

    CaptureStdout();
    EXPECT_FALSE(Doc->Decompress());
    EXPECT_EQ(Captured(), kInflateFailed);
    // The printed text speaks of data that is too big although the plain text is just 256 KiB.
    // This query is what separates a broken stream from one over the limit.
    EXPECT_FALSE(Doc->DecompressOverLimit());
    EXPECT_TRUE(Doc->m_bDecompressed);
    EXPECT_GT(Doc->m_BufferSize, 0u);
    EXPECT_LT(Doc->m_BufferSize, Plain.size());
    // The kept size depends on where the cut falls in the deflate data, so the test fixes no
    // number. It asks for something strictly between nothing and everything, and for that to be a
    // true prefix of the original.
    EXPECT_TRUE(BufferOf(*Doc) == Plain.substr(0, Doc->m_BufferSize));

    CaptureStdout();
    // The failed call still replaced the buffer with plain bytes and set the flag, so trying again
    // is refused instead of inflating plain bytes.
    EXPECT_FALSE(Doc->Decompress());
    EXPECT_EQ(Captured(), kAlreadyDecompressed);
}

TEST(Decompress, UndoesOneOfTwoCompressions)
{
    std::string Plain = cNbtBytes().Compound("").Int("xPos", 5).End().Bytes();
    auto Doc = MakeDocument(Plain);
    Doc->Compress();
    std::string Once = BufferOf(*Doc);
    // Compress() does not look at the flag, so this second call wraps the gzip member in another
    // one.
    Doc->Compress();
    EXPECT_FALSE(Doc->m_bDecompressed);

    EXPECT_TRUE(Doc->Decompress());
    EXPECT_TRUE(BufferOf(*Doc) == Once);
    // The flag records that one Decompress() has run, not that the buffer is free of gzip. Here
    // the buffer still holds the inner member, yet a further call is refused because the flag is
    // true.
    EXPECT_TRUE(Doc->m_bDecompressed);
    CaptureStdout();
    EXPECT_FALSE(Doc->Decompress());
    EXPECT_EQ(Captured(), kAlreadyDecompressed);
}

// Both sides of the limit: a stream of exactly SCRATCH_CAPACITY bytes is whole, one byte more
// is over the limit.
TEST(Decompress, TheLimitIsTheLargestStreamTaken)
{
    for (unsigned int Extra : {0u, 1u})
    {
        // Adds the value of Extra to a failure message, since both passes run the same lines.
        SCOPED_TRACE(Extra);
        auto Doc = CompressedDocument(GzipOfZeros(cNBTData::SCRATCH_CAPACITY + Extra));
        CaptureStdout();
        EXPECT_EQ(Doc->Decompress(), Extra == 0);
        EXPECT_EQ(Captured(), (Extra == 0) ? "" : kInflateFailed);
        EXPECT_EQ(Doc->DecompressOverLimit(), Extra == 1);
        // The size is the same in both passes for different reasons. With Extra 0 it is the whole
        // stream, and with Extra 1 it is the first 125829120 of 125829121 bytes.
        EXPECT_EQ(Doc->m_BufferSize, cNBTData::SCRATCH_CAPACITY);
    }
}

TEST(Decompress, KeepsTheFirst120MiBOfALargerStream)
{
    auto Doc = CompressedDocument(GzipOfZeros(cNBTData::SCRATCH_CAPACITY + 4096));
    CaptureStdout();
    EXPECT_FALSE(Doc->Decompress());
    EXPECT_EQ(Captured(), kInflateFailed);
    EXPECT_TRUE(Doc->m_bDecompressed);
    // Has to be an ASSERT, because the scan below trusts this size when it walks the buffer.
    ASSERT_EQ(Doc->m_BufferSize, cNBTData::SCRATCH_CAPACITY);
    EXPECT_TRUE(std::all_of(Doc->m_Buffer, Doc->m_Buffer + Doc->m_BufferSize,
                            [](char a_Byte) { return a_Byte == 0; }));
}

// Hostile gzip input: refused with both messages, no crash, and what was kept parses safely.
std::string WithByteFlipped(std::string a_Bytes, size_t a_FromEnd)
{
    // The distance counts from 1, the last byte, and must not exceed the length. XOR with a
    // non-zero value is certain to change the byte. In a gzip member, 8 hits the first CRC byte
    // and 4 the first byte of the stored length.
    a_Bytes[a_Bytes.size() - a_FromEnd] ^= 0x5A;
    return a_Bytes;
}

std::string ZlibWrapped(const std::string& a_Plain)
{
    // compressBound() gives the worst-case size for the buffer. compress2() then overwrites Size
    // with the number of bytes it wrote, and the string is cut to that.
    uLongf Size = compressBound(a_Plain.size());
    std::string Out(Size, '\0');
    compress2(reinterpret_cast<Bytef*>(Out.data()), &Size,
              reinterpret_cast<const Bytef*>(a_Plain.data()), a_Plain.size(), 6);
    Out.resize(Size);
    return Out;
}

class HostileGzip : public testing::TestWithParam<PayloadCase>
{
};

// Beyond the refusal, the test parses whatever was kept, as a caller that ignores the return value
// would do.
TEST_P(HostileGzip, IsRefusedSafely)
{
    auto Doc = CompressedDocument(GetParam().m_Plain);
    CaptureStdout();
    EXPECT_FALSE(Doc->Decompress());
    EXPECT_EQ(Captured(), kInflateFailed);
    EXPECT_TRUE(Doc->m_bDecompressed);
    CaptureStdout();
    Doc->ParseData();
    // The text is thrown away because what the parser says depends on how much of the input
    // inflated. The parse just has to come back, and the capture has to be closed.
    Captured();
}

// Holds 5037 bytes: 3 for the root header, 8 for the Level header, 11 for xPos, 5013 for Blocks
// and 2 end bytes. Tests further down cut this document at fixed offsets, so changing its first
// entries changes what those cuts contain.
const std::string kNbtPlain = cNbtBytes()
                                  .Compound("")
                                  .Compound("Level")
                                  .Int("xPos", 3)
                                  .ByteArray("Blocks", Text(5000))
                                  .End()
                                  .End()
                                  .Bytes();

// The rows work through a gzip member from front to back. The first 10 bytes are the header. An
// offset of 40 from the end lies before the 8-byte trailer and so in the deflate data. CutTrailer
// keeps the CRC but just one of the four length bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileGzip,
    testing::Values(PayloadCase{"MagicOnly", Hex({0x1F, 0x8B})},
                    PayloadCase{"HeaderOnly", Compressed(kNbtPlain).substr(0, 10)},
                    PayloadCase{"ZlibWrapped", ZlibWrapped(kNbtPlain)},
                    PayloadCase{"RawBytes", PseudoRandom(4096, 2)},
                    PayloadCase{"NoiseAfterHeader",
                                Compressed("").substr(0, 10) + PseudoRandom(4096, 3)},
                    PayloadCase{"BadCrc", WithByteFlipped(Compressed(kNbtPlain), 8)},
                    PayloadCase{"BadLength", WithByteFlipped(Compressed(kNbtPlain), 4)},
                    PayloadCase{"CutTrailer",
                                Compressed(kNbtPlain).substr(0, Compressed(kNbtPlain).size() - 3)},
                    PayloadCase{"DamagedDeflateData", WithByteFlipped(Compressed(kNbtPlain), 40)}),
    [](const testing::TestParamInfo<PayloadCase>& a_Info) { return a_Info.param.m_Label; });

// A null input pointer with a non-zero size is the one clean way to make zlib
// report a broken stream state; the assertion must stop the process even in
// builds with NDEBUG.
TEST(CompressionDeathTest, BrokenStreamStateAborts)
{
    // The lambda is called solely inside the EXPECT_DEATH statements, which run in a child
    // process, so the test process itself never creates this inconsistent document.
    auto BrokenDocument = []()
    {
        auto Doc = std::make_unique<cNBTData>(nullptr, 0);
        // The constructor was given size 0. Raising the size afterwards gives the combination zlib
        // objects to: input is announced but the pointer is null.
        Doc->m_BufferSize = 16;
        return Doc;
    };
    // The flag must be cleared first, or Decompress() would return with its warning before it
    // reaches zlib. The pattern is matched against standard error and includes the file name, the
    // signature and the asserted expression, so renaming any of them breaks the test. The value -2
    // is Z_STREAM_ERROR.
    EXPECT_DEATH(
        {
            auto Doc = BrokenDocument();
            Doc->m_bDecompressed = false;
            Doc->Decompress();
        },
        "source/cNBTData.cpp:[0-9]+: bool cNBTData::Decompress\\(\\): Assertion `ret != "
        "\\(-2\\)' failed");
    // No flag needs setting here, since Compress() takes a document in either state.
    EXPECT_DEATH(
        {
            auto Doc = BrokenDocument();
            Doc->Compress();
        },
        "source/cNBTData.cpp:[0-9]+: void cNBTData::Compress\\(\\): Assertion `ret != "
        "\\(-2\\)' failed");
}

TEST(Compress, KeepsPlainBytesWhenTheResultDoesNotFit)
{
    // Incompressible bytes filling the scratch area grow under deflate, so they cannot fit.
    std::unique_ptr<char[]> Bytes(new char[cNBTData::SCRATCH_CAPACITY]);
    std::mt19937_64 Generator(6);
    // Whole 8-byte words are written, which fits because 125829120 is a multiple of 8. With a
    // capacity that is not, the last copy would run past the end of the array.
    for (size_t i = 0; i < cNBTData::SCRATCH_CAPACITY; i += 8)
    {
        uint64_t Word = Generator();
        std::memcpy(Bytes.get() + i, &Word, sizeof(Word));
    }
    // The address is noted before release() hands the array to the document, so the test can later
    // check that the very same buffer is still in place.
    char* Plain = Bytes.get();
    cNBTData Doc(Bytes.release(), cNBTData::SCRATCH_CAPACITY);
    // A second generator with the same seed gives the first word again, which saves keeping
    // another 120 MiB copy to compare with.
    uint64_t FirstWord = std::mt19937_64(6)();
    CaptureStdout();
    Doc.Compress();
    EXPECT_EQ(Captured(), "WARNING: deflate returned NOT OK\n");
    EXPECT_EQ(Doc.m_Buffer, Plain);
    EXPECT_EQ(Doc.m_BufferSize, cNBTData::SCRATCH_CAPACITY);
    // When compression fails the document stays as it was: same buffer, same size and still marked
    // as plain.
    EXPECT_TRUE(Doc.m_bDecompressed);
    EXPECT_EQ(std::memcmp(Doc.m_Buffer, &FirstWord, sizeof(FirstWord)), 0);
}

TEST(Compress, SerializeAfterCompressLeavesTheFlagFalse)
{
    auto Doc = MakeDocument(kNbtPlain);
    Doc->ParseData();
    Doc->Compress();
    // Serialize() fills the buffer with plain bytes but leaves the flag as Compress() set it.
    // ParseData() goes by the flag and not by the content, so it declines here. Callers that mix
    // these calls depend on the order.
    Doc->Serialize();
    EXPECT_FALSE(Doc->m_bDecompressed);
    CaptureStdout();
    Doc->ParseData();
    EXPECT_EQ(Captured(), "WARNING: ParseData() called while data was not decompressed\n");
}

// ---------------------------------------------------------------------------
// Serializer

cNBTCompound& Child(cNBTCompound& a_Parent, const std::string& a_Name)
{
    // The entry is created first and then fetched with at(), which throws if it is absent, where
    // operator[] would quietly add a null pointer. The reference points into a_Parent and is valid
    // as long as the parent keeps the entry.
    a_Parent.PutCompound(a_Name);
    return *a_Parent.m_Compounds.at(a_Name);
}

// Between OpenList() and CloseList() the Put calls add items to the list, and items carry no name,
// hence the empty string. Leaving the list open would send the entries a test adds next into it as
// well.
void PutFloatList(cNBTCompound& a_Compound, const std::string& a_Name,
                  std::initializer_list<float> a_Items)
{
    a_Compound.PutList(a_Name, cNBTCompound::TAG_Float);
    a_Compound.OpenList(a_Name);
    for (float Item : a_Items)
    {
        a_Compound.PutFloat("", Item);
    }
    a_Compound.CloseList();
}

// A list of compounds; a_Fill fills each new item.
void PutCompoundList(cNBTCompound& a_Compound, const std::string& a_Name, int a_Count,
                     const std::function<void(cNBTCompound&, int)>& a_Fill)
{
    a_Compound.PutList(a_Name, cNBTCompound::TAG_Compound);
    a_Compound.OpenList(a_Name);
    for (int i = 0; i < a_Count; i++)
    {
        a_Compound.PutCompound("");
        // While the list is open, asking for the compound with the empty name gives the item just
        // added. The lookup therefore has to follow its PutCompound() directly, before another
        // item takes its place.
        a_Fill(*a_Compound.GetCompound(""), i);
    }
    a_Compound.CloseList();
}

// The array is left to the compound, so nothing here deletes it. Going through PutByteArray() also
// records the length. A pointer stored straight into m_ByteArrays has no recorded length and is
// written out with length 0.
void PutArray(cNBTCompound& a_Compound, const std::string& a_Name, const std::string& a_Bytes)
{
    char* Array = new char[a_Bytes.size()];
    std::copy(a_Bytes.begin(), a_Bytes.end(), Array);
    a_Compound.PutByteArray(a_Name, Array, static_cast<int>(a_Bytes.size()));
}

// A tree built on a fresh document, and what writing it out must give.
struct TreeCase
{
    const char* m_Label;
    // Runs inside the test on a new document, so the rows share no state.
    std::function<void(cNBTData&)> m_Build;
    // The Serialize table puts the exact output bytes here, and the PrintData table the lines
    // expected between the two banners.
    std::string m_Expected;
};

void PrintTo(const TreeCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

class Serialize : public testing::TestWithParam<TreeCase>
{
};

TEST_P(Serialize, WritesExactBytes)
{
    const TreeCase& Case = GetParam();
    // Starting from a buffer with other content shows that the output replaces it and is not
    // appended.
    auto Doc = MakeDocument("old");
    Case.m_Build(*Doc);
    // The serializer walks down through the child compounds, so the test checks that the compound
    // the caller had open is still the open one afterwards.
    cNBTCompound* Current = Doc->m_CurrentCompound;
    CaptureStdout();
    Doc->Serialize();
    EXPECT_EQ(Captured(), "");
    EXPECT_TRUE(BufferOf(*Doc) == Case.m_Expected);
    EXPECT_EQ(Doc->m_BufferSize, Case.m_Expected.size());
    EXPECT_EQ(Doc->m_CurrentCompound, Current);
    EXPECT_TRUE(Doc->m_bDecompressed);
}

// The lengths used below sit around the two-byte length field. 300 is 0x012C and needs both bytes.
// 32767 is 0x7FFF, the largest value that stays positive when the field is read as a signed 16-bit
// number.
std::string LongName(size_t a_Length)
{
    return std::string(a_Length, 'n');
}

INSTANTIATE_TEST_SUITE_P(
    Table, Serialize,
    testing::Values(
        TreeCase{"WorkedExample",
                 [](cNBTData& d)
                 {
                     // The short is set first but the int is written first, as the order goes by
                     // kind. After the root header 0A 00 00 come 03, name length 4, xPos and
                     // 00000005, then 02, name length 1, s and FFFE for -2, and the end byte.
                     cNBTCompound& Root = Child(d, "");
                     Root.m_Shorts["s"] = -2;
                     Root.m_Integers["xPos"] = 5;
                 },
                 Hex({0x0A, 0x00, 0x00, 0x03, 0x00, 0x04, 0x78, 0x50, 0x6F, 0x73, 0x00,
                      0x00, 0x00, 0x05, 0x02, 0x00, 0x01, 0x73, 0xFF, 0xFE, 0x00})},
        TreeCase{"ListOfCompounds",
                 [](cNBTData& d) {
                     // The list header gives the item tag 0A and the count 2 once. Each item is
                     // then just its entries and an end byte, 01 0001 62 01 00, without a tag or
                     // name of its own. The final 00 closes the root.
                     PutCompoundList(Child(d, ""), "L", 2,
                                     [](cNBTCompound& c, int) { c.m_Bytes["b"] = 1; });
                 },
                 Hex({0x0A, 0x00, 0x00, 0x09, 0x00, 0x01, 0x4C, 0x0A, 0x00, 0x00, 0x00, 0x02, 0x01,
                      0x00, 0x01, 0x62, 0x01, 0x00, 0x01, 0x00, 0x01, 0x62, 0x01, 0x00, 0x00})},
        TreeCase{"EmptyDocument", [](cNBTData&) {}, ""},
        TreeCase{"EmptyChildCompound", [](cNBTData& d) { Child(d, "c"); },
                 cNbtBytes().Compound("c").End().Bytes()},
        TreeCase{"EmptyListsWhateverTheirTag",
                 [](cNBTData& d)
                 {
                     // An empty list keeps its item tag and is written with count 0, so its type
                     // survives a round trip.
                     d.PutList("c", cNBTCompound::TAG_Compound);
                     d.PutList("f", cNBTCompound::TAG_Float);
                     d.PutList("i", cNBTCompound::TAG_Int);
                 },
                 cNbtBytes()
                     .List("c", cNBTCompound::TAG_Compound, 0)
                     .List("f", cNBTCompound::TAG_Float, 0)
                     .List("i", cNBTCompound::TAG_Int, 0)
                     .Bytes()},
        TreeCase{"NullEntriesLeaveNoTrace",
                 [](cNBTData& d)
                 {
                     // Null pointers in these three maps are skipped entirely, without even a tag
                     // or name, so the output stays empty.
                     d.m_Compounds["c"] = nullptr;
                     d.m_Lists["l"] = nullptr;
                     d.m_ByteArrays["a"] = nullptr;
                 },
                 ""},
        TreeCase{"NameOf300Bytes", [](cNBTData& d) { d.m_Bytes[LongName(300)] = 7; },
                 Hex({1, 0x01, 0x2C}) + LongName(300) + Hex({7})},
        TreeCase{"NameOf32767Bytes", [](cNBTData& d) { d.m_Bytes[LongName(32767)] = 7; },
                 Hex({1, 0x7F, 0xFF}) + LongName(32767) + Hex({7})},
        // Longer names and strings cannot be read back, so they are cut to 32767 bytes.
        TreeCase{"LongerNameIsCut", [](cNBTData& d) { d.m_Bytes[LongName(40000)] = 7; },
                 Hex({1, 0x7F, 0xFF}) + LongName(32767) + Hex({7})},
        TreeCase{"LongerStringIsCut", [](cNBTData& d) { d.m_Strings["s"] = LongName(70000); },
                 cNbtBytes().String("s", LongName(32767)).Bytes()},
        TreeCase{"EmptyName", [](cNBTData& d) { d.m_Integers[""] = 1; },
                 Hex({3, 0, 0, 0, 0, 0, 1})},
        // Also the order by kind: ints, shorts, bytes, doubles, floats, longs.
        TreeCase{
            "ValueEncodings",
            [](cNBTData& d)
            {
                // The entries are set in nearly the reverse of the order they are written in. The
                // numbers are easy to check by eye: -1 is all FF, short 256 is 01 00, float 1.0 is
                // 3F800000 and double 1.0 starts with 3FF0.
                d.m_Longs["l"] = 1;
                d.m_Floats["f"] = 1.0f;
                d.m_Doubles["d"] = 1.0;
                d.m_Bytes["b"] = -1;
                d.m_Shorts["s"] = 256;
                d.m_Integers["i"] = -1;
            },
            Hex({3,    0, 1, 'i', 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 1, 's', 0x01, 0x00, 1, 0, 1,   'b',
                 0xFF, 6, 0, 1,   'd',  0x3F, 0xF0, 0,    0, 0, 0, 0,   0,    5,    0, 1, 'f', 0x3F,
                 0x80, 0, 0, 4,   0,    1,    'l',  0,    0, 0, 0, 0,   0,    0,    1})},
        TreeCase{"ByNameWithinKindAndByKindFirst",
                 [](cNBTData& d)
                 {
                     // The names are chosen to clash with the order by kind. The short a comes
                     // after the int z although it sorts before it, and the compound zz comes
                     // before everything.
                     d.m_Shorts["a"] = 1;
                     d.m_Integers["z"] = 2;
                     d.m_Integers["b"] = 3;
                     d.m_Integers["a"] = 4;
                     Child(d, "zz");
                 },
                 cNbtBytes()
                     .Compound("zz")
                     .End()
                     .Int("a", 4)
                     .Int("b", 3)
                     .Int("z", 2)
                     .Short("a", 1)
                     .Bytes()},
        // Strings then byte arrays, after the eight other kinds.
        TreeCase{"StringsAndByteArraysLast",
                 [](cNBTData& d)
                 {
                     // The explicit length 3 is needed because the literal contains a zero byte,
                     // at which a plain conversion to std::string would stop.
                     PutArray(d, "ba", std::string("\x01\x00\xFF", 3));
                     PutArray(d, "aa", "");
                     d.m_Strings["t"] = std::string("a\0b", 3);
                     d.m_Strings["e"] = "";
                     d.m_Longs["z"] = 2;
                 },
                 cNbtBytes()
                     .Long("z", 2)
                     .String("e", "")
                     .String("t", std::string("a\0b", 3))
                     .ByteArray("aa", "")
                     .ByteArray("ba", std::string("\x01\x00\xFF", 3))
                     .Bytes()},
        TreeCase{"IntAndLongArraysAfterByteArrays",
                 [](cNBTData& d)
                 {
                     // The length field counts elements, so two longs are written as 2 and not 16.
                     // The value 0x0102030405060708 has eight different bytes and so would reveal
                     // a wrong byte order, while -2 checks the sign.
                     d.m_LongArrays["l"] = {-2, 0x0102030405060708};
                     d.m_LongArrays["e"] = {};
                     d.m_IntArrays["j"] = {7};
                     d.m_IntArrays["i"] = {-1, 256};
                     PutArray(d, "z", "\x05");
                 },
                 cNbtBytes()
                     .ByteArray("z", "\x05")
                     .Raw({0x0B, 0, 1, 'i', 0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 1, 0})
                     .IntArray("j", {7})
                     .LongArray("e", {})
                     .Raw({0x0C, 0,    1,    'l',  0, 0, 0, 2, 0xFF, 0xFF, 0xFF, 0xFF,
                           0xFF, 0xFF, 0xFF, 0xFE, 1, 2, 3, 4, 5,    6,    7,    8})
                     .Bytes()},
        TreeCase{"ByteArrayWithoutRecordedLength",
                 [](cNBTData& d) { d.m_ByteArrays["a"] = new char[4]; },
                 cNbtBytes().ByteArray("a", "").Bytes()},
        TreeCase{"FloatListItems", [](cNBTData& d) { PutFloatList(d, "f", {1.0f, -2.5f}); },
                 cNbtBytes()
                     .List("f", cNBTCompound::TAG_Float, 2)
                     .Raw({0x3F, 0x80, 0, 0, 0xC0, 0x20, 0, 0})
                     .Bytes()},
        TreeCase{"OpenCompoundWritesOnlyItsEntries",
                 [](cNBTData& d)
                 {
                     // Serialize() starts at the compound that is open, not at the top. With Level
                     // open, the outer headers, the entry top and even Level's own end byte are
                     // absent, and just its one int remains.
                     Child(Child(d, ""), "Level").m_Integers["xPos"] = 5;
                     d.m_Integers["top"] = 1;
                     d.OpenCompound("");
                     d.OpenCompound("Level");
                 },
                 cNbtBytes().Int("xPos", 5).Bytes()}),
    [](const testing::TestParamInfo<TreeCase>& a_Info) { return a_Info.param.m_Label; });

// Compares two trees entry by entry; null entries count as absent.
void ExpectSameTree(const cNBTCompound& a_Want, const cNBTCompound& a_Got,
                    const std::string& a_Path);

// For maps that hold pointers. Names come out in map order, so two trees can be compared as plain
// vectors, and a null entry looks the same as a missing one.
template <typename tMap> std::vector<std::string> PresentNames(const tMap& a_Map)
{
    std::vector<std::string> Names;
    for (const auto& Entry : a_Map)
    {
        if (Entry.second != nullptr)
        {
            Names.push_back(Entry.first);
        }
    }
    return Names;
}

// Items are untyped pointers, so the list's tag decides the cast. Compounds are compared
// recursively and floats by value; for other tags the check covers the tag and the item count.
void ExpectSameList(const cNBTList& a_Want, const cNBTList& a_Got, const std::string& a_Path)
{
    ASSERT_EQ(a_Want.m_TagType, a_Got.m_TagType) << a_Path;
    // Equal sizes are required before the loop, since Got is advanced in step with Want and has no
    // end check of its own.
    ASSERT_EQ(a_Want.m_List.size(), a_Got.m_List.size()) << a_Path;
    auto Got = a_Got.m_List.begin();
    int Index = 0;
    for (void* Want : a_Want.m_List)
    {
        // Builds the position shown in failures. The root's name is empty, so the second entity of
        // a chunk appears as //Level/Entities[1].
        std::string Path = a_Path + "[" + std::to_string(Index++) + "]";
        if (a_Want.m_TagType == cNBTCompound::TAG_Compound)
        {
            ExpectSameTree(*static_cast<cNBTCompound*>(Want), *static_cast<cNBTCompound*>(*Got),
                           Path);
        }
        else if (a_Want.m_TagType == cNBTCompound::TAG_Float)
        {
            EXPECT_EQ(*static_cast<float*>(Want), *static_cast<float*>(*Got)) << Path;
        }
        ++Got;
    }
}

// Maps of plain values compare directly. Maps of pointers would compare addresses, so their names
// are matched first and the targets are then visited one by one. The ASSERT on the names is what
// makes the later at() calls certain to find an entry.
void ExpectSameTree(const cNBTCompound& a_Want, const cNBTCompound& a_Got,
                    const std::string& a_Path)
{
    EXPECT_EQ(a_Want.m_Bytes, a_Got.m_Bytes) << a_Path;
    EXPECT_EQ(a_Want.m_Shorts, a_Got.m_Shorts) << a_Path;
    EXPECT_EQ(a_Want.m_Integers, a_Got.m_Integers) << a_Path;
    EXPECT_EQ(a_Want.m_Longs, a_Got.m_Longs) << a_Path;
    EXPECT_EQ(a_Want.m_Doubles, a_Got.m_Doubles) << a_Path;
    EXPECT_EQ(a_Want.m_Floats, a_Got.m_Floats) << a_Path;
    EXPECT_EQ(a_Want.m_Strings, a_Got.m_Strings) << a_Path;
    ASSERT_EQ(PresentNames(a_Want.m_ByteArrays), PresentNames(a_Got.m_ByteArrays)) << a_Path;
    for (const std::string& Name : PresentNames(a_Want.m_ByteArrays))
    {
        // A raw char pointer does not know its size, so the length comes from the compound. It
        // must agree on both sides before the bytes are compared, or the shorter array would be
        // read past its end.
        int Length = a_Want.ByteArrayLength(Name);
        ASSERT_EQ(Length, a_Got.ByteArrayLength(Name)) << a_Path << "/" << Name;
        EXPECT_TRUE(std::equal(a_Want.m_ByteArrays.at(Name), a_Want.m_ByteArrays.at(Name) + Length,
                               a_Got.m_ByteArrays.at(Name)))
            << a_Path << "/" << Name;
    }
    EXPECT_EQ(a_Want.m_IntArrays, a_Got.m_IntArrays) << a_Path;
    EXPECT_EQ(a_Want.m_LongArrays, a_Got.m_LongArrays) << a_Path;
    ASSERT_EQ(PresentNames(a_Want.m_Compounds), PresentNames(a_Got.m_Compounds)) << a_Path;
    for (const std::string& Name : PresentNames(a_Want.m_Compounds))
    {
        ExpectSameTree(*a_Want.m_Compounds.at(Name), *a_Got.m_Compounds.at(Name),
                       a_Path + "/" + Name);
    }
    ASSERT_EQ(PresentNames(a_Want.m_Lists), PresentNames(a_Got.m_Lists)) << a_Path;
    for (const std::string& Name : PresentNames(a_Want.m_Lists))
    {
        ExpectSameList(*a_Want.m_Lists.at(Name), *a_Got.m_Lists.at(Name), a_Path + "/" + Name);
    }
}

// A chunk-like document: coordinates, block arrays, entities with strings and
// float lists, an int list (whose elements the parser keeps under the empty name).
std::string RealisticChunk()
{
    cNbtBytes Out;
    Out.Compound("")
        .Compound("Level")
        .Int("xPos", 3)
        .Int("zPos", -2)
        .Long("LastUpdate", 123456789012LL);
    Out.Byte("TerrainPopulated", 1);
    Out.ByteArray("Blocks", PseudoRandom(32768, 4)).ByteArray("Data", PseudoRandom(16384, 5));
    Out.ByteArray("SkyLight", std::string(16384, '\xFF')).ByteArray("BlockLight", Text(16384));
    Out.ByteArray("Empty", "").String("Name", std::string("chunk\0one", 9));
    // INT32_MIN and, below, INT64_MIN have just the sign bit set, so a conversion that loses or
    // misplaces it changes the value. The empty array checks that an entry without elements is not
    // dropped.
    Out.IntArray("Heights", {64, -1, INT32_MIN}).IntArray("NoHeights", {});
    Out.LongArray("States", {INT64_MIN, 5});
    Out.List("Entities", cNBTCompound::TAG_Compound, 2);
    // The two items follow the list header directly and differ in their values, so swapped or
    // repeated items would show. The first is Boar with health 10 and rotation 90, the second Goat
    // with health 9 and rotation 91.
    for (int i = 0; i < 2; i++)
    {
        Out.String("id", (i == 0) ? "Boar" : "Goat").Short("Health", 10 - i).Byte("OnGround", 1);
        Out.Float("FallDistance", 0.5f).Double("Speed", 0.25 * i);
        Out.List("Rotation", cNBTCompound::TAG_Float, 2)
            .FloatPayload(90.0f + i)
            .FloatPayload(-1.5f);
        // The End() here closes the single compound inside Inner. A list has no end byte, as its
        // count already says where it stops.
        Out.List("Inner", cNBTCompound::TAG_Compound, 1).Int("n", i).End();
        Out.LongArray("UUID", {i, -i});
        Out.End();
    }
    Out.List("TileEntities", cNBTCompound::TAG_Compound, 0);
    Out.List("HeightMap", cNBTCompound::TAG_Int, 3).Big(7, 4).Big(8, 4).Big(9, 4);
    Out.End().End();
    return Out.Bytes();
}

std::unique_ptr<cNBTData> Parsed(const std::string& a_Bytes)
{
    auto Doc = MakeDocument(a_Bytes);
    CaptureStdout();
    Doc->ParseData();
    // The parse must print nothing, so a warning in a tree taken as good fails the test that asked
    // for it.
    EXPECT_EQ(Captured(), "");
    return Doc;
}

TEST(SerializeRoundTrip, RealisticTreeParsesBackEqual)
{
    auto Original = Parsed(RealisticChunk());
    cNBTCompound& Level = *Original->m_Compounds.at("")->m_Compounds.at("Level");
    // These three checks make sure the first parse found real content. Two empty trees would also
    // compare equal and let the test pass without testing anything.
    ASSERT_EQ(Level.ByteArrayLength("Blocks"), 32768);
    ASSERT_EQ(Level.m_Lists.at("Entities")->m_List.size(), 2u);
    ASSERT_EQ(Level.m_IntArrays.at("Heights").size(), 3u);

    Original->Serialize();
    std::string Written = BufferOf(*Original);
    // The root framing: the root compound's tag and empty name come first, its end byte last.
    EXPECT_EQ(Written.substr(0, 3), Hex({0x0A, 0, 0}));
    EXPECT_EQ(Written.back(), '\0');
    // Trees are compared and not bytes, because the serializer orders entries by kind and name
    // while the input has them in another order.
    auto Reread = Parsed(Written);
    ExpectSameTree(*Original, *Reread, "");

    // The same through gzip framing.
    Original->Compress();
    // The buffer still holds the bytes from Serialize(), so this takes the written form through
    // gzip and back. The result is compared with Reread, which was itself compared with the
    // original.
    ASSERT_TRUE(Original->Decompress());
    auto Unzipped = Parsed(BufferOf(*Original));
    ExpectSameTree(*Reread, *Unzipped, "");
}

// ---------------------------------------------------------------------------
// Debug dump

std::string Dump(cNBTData& a_Doc)
{
    // Opens and closes its own capture, so it must not be called while another one is running.
    CaptureStdout();
    a_Doc.PrintData();
    return Captured();
}

const std::string kBannerTop = "==== STRUCTURED NBT DATA ====\n";
const std::string kBannerBottom = "=============================\n";

// Root "" holding "Level", as a parsed chunk leaves it.
cNBTCompound& Level(cNBTData& a_Doc)
{
    return Child(Child(a_Doc, ""), "Level");
}

class PrintData : public testing::TestWithParam<TreeCase>
{
};

TEST_P(PrintData, PrintsLines)
{
    const TreeCase& Case = GetParam();
    auto Doc = MakeDocument("");
    Case.m_Build(*Doc);
    // Table rows list just the lines between the banners, and the banners are added here for all
    // of them.
    EXPECT_EQ(Dump(*Doc), kBannerTop + Case.m_Expected + kBannerBottom);
}

// Each level is indented by four spaces. The starting compound is headed with ( ), while a
// compound with an empty name below it is shown as (...).
const std::string kLevelHead = "COMPOUND ( )\n"
                               "    COMPOUND (...)\n"
                               "        COMPOUND (Level)\n";

INSTANTIATE_TEST_SUITE_P(
    Table, PrintData,
    testing::Values(TreeCase{"WorkedExample",
                             [](cNBTData& d)
                             {
                                 // Level's entries are at depth 3, so 12 spaces, the list item at
                                 // 16 and its short at 20. The dump puts lists and strings before
                                 // integers, an order different from the serializer's. Of an array
                                 // it shows the length and not the content.
                                 cNBTCompound& L = Level(d);
                                 PutCompoundList(L, "L", 1,
                                                 [](cNBTCompound& c, int) { c.m_Shorts["s"] = 7; });
                                 L.m_Strings["n"] = "abc";
                                 L.m_Integers["xPos"] = 3;
                                 L.m_Integers["zPos"] = -2;
                                 PutArray(L, "Blocks", std::string(32768, '\1'));
                             },
                             kLevelHead + "            LIST (L)\n"
                                          "                COMPOUND (...)\n"
                                          "                    SHORT s (7)\n"
                                          "            STRING n (abc)\n"
                                          "            INTEGER xPos (3)\n"
                                          "            INTEGER zPos (-2)\n"
                                          "            BYTE ARRAY Blocks (length: 32768)\n"},
                    TreeCase{"EmptyDocument", [](cNBTData&) {}, "COMPOUND ( )\n"},
                    TreeCase{"EmptyNameGivesTwoSpaces",
                             [](cNBTData& d) { Level(d).m_Integers[""] = 5; },
                             kLevelHead + "            INTEGER  (5)\n"},
                    TreeCase{"ValueFormatsInDumpOrder",
                             [](cNBTData& d)
                             {
                                 // The string holds five bytes but is shown up to its zero byte,
                                 // as ab. The bit patterns FF and FFFF print as -1 because bytes
                                 // and shorts are signed, and -5000000000 needs more than 32 bits.
                                 // A null byte array still gets a line, with length 0.
                                 d.m_Bytes["b"] = static_cast<char>(0xFF);
                                 d.m_Doubles["d"] = 0.25;
                                 d.m_Longs["l"] = -5000000000LL;
                                 d.m_Floats["f"] = 1.5f;
                                 d.m_Shorts["s"] = static_cast<short>(0xFFFF);
                                 d.m_Integers["i"] = 2;
                                 d.m_Strings["t"] = std::string("ab\0cd", 5);
                                 PutArray(d, "a", "xyz");
                                 d.m_ByteArrays["z"] = nullptr;
                             },
                             "COMPOUND ( )\n"
                             "    STRING t (ab)\n"
                             "    INTEGER i (2)\n"
                             "    SHORT s (-1)\n"
                             "    FLOAT f (1.500000)\n"
                             "    LONG l (-5000000000)\n"
                             "    Double d (0.250000)\n"
                             "    BYTE b (-1)\n"
                             "    BYTE ARRAY a (length: 3)\n"
                             "    BYTE ARRAY z (length: 0)\n"},
                    TreeCase{"ArraysInNameOrderAfterByteArrays",
                             [](cNBTData& d)
                             {
                                 // The root's int and long arrays come after the whole of Level,
                                 // since child compounds are printed first. The length counts
                                 // elements, not bytes, and an empty name leaves two spaces.
                                 d.m_LongArrays["l"] = {1, 2, 3};
                                 d.m_IntArrays["j"] = {};
                                 d.m_IntArrays["i"] = std::vector<int32_t>(256);
                                 cNBTCompound& L = Level(d);
                                 PutArray(L, "Blocks", "ab");
                                 L.m_IntArrays[""] = {1};
                             },
                             "COMPOUND ( )\n"
                             "    COMPOUND (...)\n"
                             "        COMPOUND (Level)\n"
                             "            BYTE ARRAY Blocks (length: 2)\n"
                             "            INT ARRAY  (length: 1)\n"
                             "    INT ARRAY i (length: 256)\n"
                             "    INT ARRAY j (length: 0)\n"
                             "    LONG ARRAY l (length: 3)\n"},
                    TreeCase{"ListsWithoutCompoundItemsShowOnlyTheirHeader",
                             [](cNBTData& d)
                             {
                                 // Float items are not printed, just the list's header. A list
                                 // with an empty name has no parentheses at all, and it comes
                                 // first because the empty name sorts before f.
                                 PutFloatList(d, "f", {1.0f, 2.0f});
                                 d.PutList("", cNBTCompound::TAG_Int);
                             },
                             "COMPOUND ( )\n"
                             "    LIST\n"
                             "    LIST (f)\n"},
                    TreeCase{"NullEntriesPrintNothing",
                             [](cNBTData& d)
                             {
                                 // Null compounds and lists are left out, unlike null byte arrays,
                                 // which are shown with length 0.
                                 d.m_Compounds["c"] = nullptr;
                                 d.m_Lists["l"] = nullptr;
                             },
                             "COMPOUND ( )\n"},
                    TreeCase{"OpenCompoundIsShownAtDepthZero",
                             [](cNBTData& d)
                             {
                                 // The dump, like the serializer, begins at the open compound.
                                 // Level is therefore headed ( ) in place of its name, and its
                                 // byte is indented by one level.
                                 Level(d).m_Bytes["b"] = 1;
                                 d.OpenCompound("");
                                 d.OpenCompound("Level");
                             },
                             "COMPOUND ( )\n"
                             "    BYTE b (1)\n"}),
    [](const testing::TestParamInfo<TreeCase>& a_Info) { return a_Info.param.m_Label; });

// Calls the list's own printing directly with depth 0. At depth 1 the header follows four spaces,
// and here one space is left in front of it.
TEST(PrintData, ListAtDepthZeroGetsNoIndent)
{
    cNBTList List(nullptr, cNBTCompound::TAG_Int);
    CaptureStdout();
    List.PrintData(0, "x");
    EXPECT_EQ(Captured(), " LIST (x)\n");
}

// ---------------------------------------------------------------------------
// nbtdump

#ifdef NBTDUMP_PATH

std::string WorkedExampleDocument(std::string& a_Dump)
{
    auto Doc = MakeDocument("");
    cNBTCompound& L = Level(*Doc);
    PutCompoundList(L, "L", 1, [](cNBTCompound& c, int) { c.m_Shorts["s"] = 7; });
    L.m_Strings["n"] = "abc";
    L.m_Integers["xPos"] = 3;
    PutArray(L, "Blocks", Text(3000));
    PutFloatList(L, "f", {1.0f});
    // The expected text is the library's own dump of this same tree, so the tool is held to match
    // PrintData(), whose exact lines are checked by the tests above.
    a_Dump = Dump(*Doc);
    Doc->Serialize();
    return BufferOf(*Doc);
}

struct ToolCase
{
    const char* m_Label;
    // Writes the plain document into the folder in one particular form and returns the path to
    // hand to the tool.
    std::function<std::string(const cTempDir&, const std::string& a_Plain)> m_MakeFile;
};

void PrintTo(const ToolCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

class Nbtdump : public testing::TestWithParam<ToolCase>
{
};

TEST_P(Nbtdump, PrintsTheTreeOfAFile)
{
    std::string Expected;
    std::string Plain = WorkedExampleDocument(Expected);
    cTempDir Dir("nbtwrite");
    std::string Path = GetParam().m_MakeFile(Dir, Plain);
    std::string Out;
    // Standard error is merged into the output, so even a stray warning makes the comparison below
    // fail.
    EXPECT_EQ(RunCommand(std::string(NBTDUMP_PATH) + " '" + Path + "' 2>&1", Out), 0);
    EXPECT_EQ(Out, Expected);
}

// The second row stores gzip data under a name ending in .nbt, so the tool has to go by the
// content and not by the file name.
INSTANTIATE_TEST_SUITE_P(
    Files, Nbtdump,
    testing::Values(ToolCase{"Plain", [](const cTempDir& d, const std::string& p)
                             { return d.Write("plain.nbt", p); }},
                    ToolCase{"WrittenByCompress", [](const cTempDir& d, const std::string& p)
                             { return d.Write("doc.nbt", Compressed(p)); }},
                    ToolCase{"WrittenBySystemGzip",
                             [](const cTempDir& d, const std::string& p)
                             {
                                 // gzip replaces the file with one that has .gz added to its name,
                                 // so that is the path returned. The option -f keeps it from
                                 // asking questions.
                                 std::string Path = d.Write("level.dat", p);
                                 std::string Ignored;
                                 RunCommand("gzip -f '" + Path + "'", Ignored);
                                 return Path + ".gz";
                             }}),
    [](const testing::TestParamInfo<ToolCase>& a_Info) { return a_Info.param.m_Label; });

// Lists the dump cannot show are named on standard error, after the dump on standard output,
// which stays the library's own.
TEST(NbtdumpUnkeptLists, OneLinePerListNotShown)
{
    // Mixes lists the library keeps, the floats of Rotation and the compounds of Inventory, with
    // lists it does not: Pos, Motion and Marks. Marks holds two int arrays, one with the single
    // element 7 and one with length 0.
    cNbtBytes LevelDat;
    LevelDat.Compound("")
        .Compound("Data")
        .Compound("Player")
        .DoubleList("Pos", {1.5, 70.0, -3.25})
        .DoubleList("Motion", {0, 0, 0})
        .FloatList("Rotation", {90.0f, 0.0f})
        .List("Inventory", Tag::TAG_Compound, 0)
        .End()
        .List("Marks", Tag::TAG_IntArray, 2)
        .Big(1, 4)
        .Big(7, 4)
        .Big(0, 4)
        .End()
        .End();
    cNbtBytes Many;
    Many.Compound("");
    std::string ManyLines;
    // Goes two lists past the number the library records. The recorded ones get a line each, and
    // the rest appear as a count, 2 more lists.
    for (size_t Index = 0; Index < cNBTData::MAX_UNKEPT_LISTS + 2; Index++)
    {
        // A string item has the same layout as a name, a two-byte length and then the characters,
        // so Name() can write it.
        Many.List("L", Tag::TAG_String, 1).Name("s");
        if (Index < cNBTData::MAX_UNKEPT_LISTS)
        {
            ManyLines += "nbtdump: f.nbt: list \"L\" of 1 TAG_String not shown\n";
        }
    }
    Many.End();
    // The file ends inside the second double of Motion.
    const std::string Cut =
        LevelDat.Bytes().substr(0, LevelDat.Bytes().find("Motion") + 6 + 1 + 4 + 8 + 3);
    // The cut keeps the name Motion (6 bytes), its item tag (1), its count (4), the first double
    // (8) and 3 bytes of the second. Pos is therefore reported whole with 3 items, and Motion with
    // the 1 that was complete.
    const std::string Pos = "nbtdump: f.nbt: list \"Pos\" of 3 TAG_Double not shown\n";
    struct
    {
        const char* m_Label;
        std::string m_Bytes;
        int m_ExitCode;
        std::string m_Errors;
    } const Cases[] = {
        {"LevelDat", LevelDat.Bytes(), 0,
         Pos + "nbtdump: f.nbt: list \"Motion\" of 3 TAG_Double not shown\n"
               "nbtdump: f.nbt: list \"Marks\" of 2 TAG_IntArray not shown\n"},
        {"BeyondTheRecords", Many.Bytes(), 0,
         ManyLines + "nbtdump: f.nbt: 2 more lists not shown\n"},
        {"CutFile", Cut, 1,
         Pos + "nbtdump: f.nbt: list \"Motion\" of 1 TAG_Double not shown\n"
               "nbtdump: f.nbt did not parse whole: cut off\n"},
        {"NothingHidden", kNbtPlain, 0, ""},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        cTempDir Dir("nbtwrite");
        Dir.Write("f.nbt", Case.m_Bytes);
        std::string Out;
        // Changing into the folder makes the messages say f.nbt and not a temporary path, so they
        // can be compared exactly. Sending standard error to a file keeps the two streams apart
        // for separate checks.
        EXPECT_EQ(
            RunCommand("cd '" + Dir.Dir().string() + "' && " + NBTDUMP_PATH + " f.nbt 2>err", Out),
            Case.m_ExitCode);
        auto Doc = MakeDocument(Case.m_Bytes);
        // The parser's own warnings are captured and dropped here, so that they do not mix into
        // the dump taken next.
        CaptureStdout();
        Doc->ParseData();
        Captured();
        EXPECT_EQ(Out, Dump(*Doc));
        std::ifstream Err(Dir.Path("err"), std::ios::binary);
        // The extra parentheses stop the compiler from reading this line as a function
        // declaration.
        std::string Errors((std::istreambuf_iterator<char>(Err)), std::istreambuf_iterator<char>());
        EXPECT_EQ(Errors, Case.m_Errors);
    }
}

struct ToolCommandCase
{
    const char* m_Label;
    // A function and not a string, because the folder the arguments refer to does not exist until
    // the test runs.
    std::function<std::string(const cTempDir&)> m_Arguments;
    // In the table, 0 stands for success, 1 for a file that could not be read or parsed whole, and
    // 2 for a wrong command line.
    int m_ExitCode;
    // Looked for anywhere in the merged output, so a row checks one line and ignores the rest.
    std::string m_Message;
};

// The argument of a file written into the run's folder.
std::function<std::string(const cTempDir&)> FileOf(const std::string& a_Name,
                                                   const std::string& a_Bytes)
{
    // Captures copies, since the returned function runs long after the arguments of this call are
    // gone.
    return [a_Name, a_Bytes](const cTempDir& a_Dir) { return "'" + a_Dir.Write(a_Name, a_Bytes) + "'"; };
}

// A root compound holding one value whose length or count field is a_Length.
std::string RootWithLength(Tag a_Tag, uint64_t a_Length, int a_Width)
{
    // No elements follow the length, just the end byte. Length 0 therefore gives a complete
    // document, while 0xFFFFFFFF in four bytes, or 0xFFFF in two, is read as -1.
    return cNbtBytes().Compound("").Header(a_Tag, "v").Big(a_Length, a_Width).End().Bytes();
}

void PrintTo(const ToolCommandCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

// After --, a name that starts with - is a file, --help among them.
TEST(Nbtdump, NamesAfterTheEndOfOptionsAreFiles)
{
    cTempDir Dir("nbtwrite");
    Dir.Write("-x", kNbtPlain);
    Dir.Write("--help", kNbtPlain);
    std::string Out;
    // Runs inside the folder, so the names can be given bare and really begin with a dash. A path
    // in front would hide that.
    EXPECT_EQ(RunCommand("cd '" + Dir.Dir().string() + "' && " + NBTDUMP_PATH + " -- -x --help",
                         Out),
              0);
    auto Doc = MakeDocument(kNbtPlain);
    CaptureStdout();
    Doc->ParseData();
    Captured();
    // With two files each dump is preceded by a line with the file's name; for a single file, as
    // in the tests above, there is no such line.
    EXPECT_EQ(Out, "-x:\n" + Dump(*Doc) + "--help:\n" + Dump(*Doc));
}

class NbtdumpCommandLine : public testing::TestWithParam<ToolCommandCase>
{
};

TEST_P(NbtdumpCommandLine, ReportsAndExits)
{
    const ToolCommandCase& Case = GetParam();
    cTempDir Dir("nbtwrite");
    std::string Out;
    // If the tool hangs, timeout ends it after ten seconds and returns 124, which matches no
    // expected exit code. A blocked read therefore fails the test and does not stall the run.
    EXPECT_EQ(RunCommand("timeout 10 " + std::string(NBTDUMP_PATH) + " " + Case.m_Arguments(Dir) +
                             " 2>&1",
                         Out),
              Case.m_ExitCode);
    EXPECT_NE(Out.find(Case.m_Message), std::string::npos) << Out;
}

INSTANTIATE_TEST_SUITE_P(
    Table, NbtdumpCommandLine,
    testing::Values(
        ToolCommandCase{"Missing", [](const cTempDir& d) { return "'" + d.Path("none") + "'"; }, 1,
                        "nbtdump: cannot open "},
        // An unknown option is a usage error, not a file that cannot be opened.
        ToolCommandCase{"UnknownOption", [](const cTempDir&) { return std::string("-x"); }, 2,
                        "nbtdump: unknown option -x\nUsage: nbtdump [--] FILE...\n"},

        // Nothing but a regular file is read, and a FIFO without a writer never holds it.
        ToolCommandCase{"Directory", [](const cTempDir& d) { return "'" + d.Path("") + "'"; }, 1,
                        "/: not a regular file"},
        ToolCommandCase{"Fifo",
                        [](const cTempDir& d)
                        {
                            // Opening a FIFO for reading normally waits for a writer, and none
                            // ever comes here, so the tool must notice the file type without
                            // blocking.
                            mkfifo(d.Path("fifo").c_str(), 0600);
                            return "'" + d.Path("fifo") + "'";
                        },
                        1, "fifo: not a regular file"},
        ToolCommandCase{"Device", [](const cTempDir&) { return std::string("/dev/null"); }, 1,
                        "nbtdump: cannot open /dev/null: not a regular file"},
        ToolCommandCase{"TooLarge",
                        [](const cTempDir& d)
                        {
                            std::string Path = d.Write("huge.nbt", "");
                            // Growing the empty file gives it the size that is one byte too large
                            // without writing 120 MiB.
                            std::filesystem::resize_file(Path, cNBTData::SCRATCH_CAPACITY + 1);
                            return "'" + Path + "'";
                        },
                        1, "huge.nbt is larger than 125829120 bytes, refused"},
        // Over the limit once inflated: named for the limit, not as a broken stream; at the
        // limit it inflates, and fails only for holding no tag.
        ToolCommandCase{"GzipOverTheLimit",
                        [](const cTempDir& d) {
                            // The big stream is built inside the lambda, when this test runs, and
                            // not while the table is being set up.
                            return FileOf("big.gz",
                                          GzipOfZeros(cNBTData::SCRATCH_CAPACITY + 1))(d);
                        },
                        1, "big.gz is larger than the 125829120-byte limit once decompressed\n"},
        ToolCommandCase{"GzipAtTheLimit",
                        [](const cTempDir& d)
                        { return FileOf("at.gz", GzipOfZeros(cNBTData::SCRATCH_CAPACITY))(d); },
                        1, "at.gz did not parse whole: empty\n"},
        // A negative length or count is refused, with the library's warning and the tool's
        // line; length 0 is an empty value.
        ToolCommandCase{"ByteArrayLengthMinusOne",
                        FileOf("a.nbt", RootWithLength(Tag::TAG_ByteArray, 0xFFFFFFFF, 4)), 1,
                        "WARNING: NBT byte array length -1 is negative, parse stopped\n"},
        ToolCommandCase{"ByteArrayLengthMinusOneSaysWhy",
                        FileOf("a.nbt", RootWithLength(Tag::TAG_ByteArray, 0xFFFFFFFF, 4)), 1,
                        "a.nbt did not parse whole: negative length\n"},
        ToolCommandCase{"ByteArrayLengthZero",
                        FileOf("a.nbt", RootWithLength(Tag::TAG_ByteArray, 0, 4)), 0,
                        "BYTE ARRAY v (length: 0)"},
        ToolCommandCase{"IntArrayLengthMinusOne",
                        FileOf("i.nbt", RootWithLength(Tag::TAG_IntArray, 0xFFFFFFFF, 4)), 1,
                        "WARNING: NBT int array length -1 is negative, parse stopped\n"},
        ToolCommandCase{"LongArrayLengthMostNegative",
                        FileOf("l.nbt", RootWithLength(Tag::TAG_LongArray, 0x80000000, 4)), 1,
                        "WARNING: NBT long array length -2147483648 is negative, parse stopped\n"},
        ToolCommandCase{"ListCountMinusOne",
                        FileOf("s.nbt", cNbtBytes()
                                            .Compound("")
                                            .List("v", Tag::TAG_Int, -1)
                                            .End()
                                            .Bytes()),
                        1, "s.nbt did not parse whole: negative length\n"},
        ToolCommandCase{"StringLengthMinusOne",
                        FileOf("t.nbt", RootWithLength(Tag::TAG_String, 0xFFFF, 2)), 1,
                        "WARNING: NBT string length -1 is negative, parse stopped\n"},
        ToolCommandCase{"StringLengthZero", FileOf("t.nbt", RootWithLength(Tag::TAG_String, 0, 2)),
                        0, "STRING v ()"},
        ToolCommandCase{"TruncatedGzip",
                        [](const cTempDir& d) {
                            // 30 bytes are the 10-byte gzip header and 20 bytes of deflate data,
                            // so the stream is recognised as gzip but never reaches its end.
                            return "'" + d.Write("cut.gz", Compressed(kNbtPlain).substr(0, 30)) +
                                   "'";
                        },
                        1, "is not a complete gzip stream"},
        // One bad file among good ones: the good one is still dumped.
        ToolCommandCase{"GoodAndMissing",
                        [](const cTempDir& d) {
                            // A missing file decides the exit code without keeping the others from
                            // being dumped.
                            return "'" + d.Write("a.nbt", kNbtPlain) + "' '" + d.Path("none") + "'";
                        },
                        1, "INTEGER xPos (3)"},
        // Files that do not parse whole are dumped as far as they go, and fail.
        ToolCommandCase{"EmptyFile",
                        [](const cTempDir& d) { return "'" + d.Write("e.nbt", "") + "'"; }, 1,
                        "e.nbt did not parse whole: empty"},
        ToolCommandCase{"Garbage",
                        [](const cTempDir& d) { return "'" + d.Write("g.nbt", "garbage") + "'"; },
                        1, "g.nbt did not parse whole: unknown tag"},
        ToolCommandCase{"CutFile",
                        [](const cTempDir& d)
                        { return "'" + d.Write("c.nbt", kNbtPlain.substr(0, 30)) + "'"; },
                        1, "c.nbt did not parse whole: cut off"},
        ToolCommandCase{"CutFileStillDumped",
                        [](const cTempDir& d)
                        { return "'" + d.Write("c.nbt", kNbtPlain.substr(0, 30)) + "'"; },
                        1, "INTEGER xPos (3)"},
        ToolCommandCase{"GzipOfACutDocument",
                        [](const cTempDir& d) {
                            // The cut is made before compressing, so the gzip stream itself is
                            // complete and the parser is what reports the failure. The first 30
                            // bytes hold both compound headers (11), xPos whole (11) and 8 bytes
                            // of Blocks, ending one letter short of its full name. That is also
                            // why the cut plain file still shows xPos.
                            return "'" + d.Write("c.gz", Compressed(kNbtPlain.substr(0, 30))) + "'";
                        },
                        1, "c.gz did not parse whole: cut off"},
        ToolCommandCase{"NoArguments", [](const cTempDir&) { return std::string(); }, 2,
                        "Usage: nbtdump [--] FILE..."},
        ToolCommandCase{"Help", [](const cTempDir&) { return std::string("--help"); }, 0,
                        "Usage: nbtdump [--] FILE..."}),
    [](const testing::TestParamInfo<ToolCommandCase>& a_Info) { return a_Info.param.m_Label; });

#endif

} // namespace
