// The NBT read side: read primitives, parser, navigation, release, hostile input.
#include "NbtDocument.h"
#include "nbt/cNBTData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>
#include <tuple>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Tag = cNBTCompound::ENUM_TAG;

namespace
{

// Flushes first, because text still held in the stdio buffer would otherwise miss the capture and
// turn up later. GetCapturedStdout also ends the capture, and gtest allows one at a time, so each
// CaptureStdout needs exactly one call of this before the next.
std::string Captured()
{
    fflush(stdout);
    return GetCapturedStdout();
}

// The count is explicit, so a_Char may be zero: Repeat('\0', 3) gives three bytes, not an empty
// string.
std::string Repeat(char a_Char, size_t a_Count)
{
    return std::string(a_Count, a_Char);
}

// Parses the bytes and returns what the parse printed.
std::string ParseQuietly(cNBTData& a_Doc)
{
    // The capture has to begin before the parse and end right after it. Calling this while another
    // capture is running breaks gtest's rule of one capture at a time.
    CaptureStdout();
    a_Doc.ParseData();
    return Captured();
}

// ---------------------------------------------------------------------------
// Read primitives

struct PrimitiveCase
{
    // Becomes part of the gtest test name, so it must be unique within its table and made of
    // letters, digits or underscores.
    const char* m_Label;
    // A std::string rather than a C string, since most rows contain zero bytes.
    std::string m_Bytes;
    // Performs exactly one read on the document and checks its value. A second read would move the
    // index beyond m_ExpectedIndex.
    std::function<void(cNBTData&)> m_Check;
    // Where m_Index must stand after the read, counted from the start of m_Bytes.
    unsigned int m_ExpectedIndex;
};

// gtest finds this by argument-dependent lookup and prints the label in place of a raw dump of the
// object's memory.
void PrintTo(const PrimitiveCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

// Needs no state of its own: every case builds a fresh document, so no read position carries over
// from one row to the next.
class ReadPrimitive : public testing::TestWithParam<PrimitiveCase>
{
};

// The check runs before the index is compared because the check is what does the reading.
// Comparing both catches a read that returns the right value but takes too many or too few bytes.
TEST_P(ReadPrimitive, ReadsValueAndAdvances)
{
    const PrimitiveCase& Case = GetParam();
    auto Doc = MakeDocument(Case.m_Bytes);
    Case.m_Check(*Doc);
    EXPECT_EQ(Doc->m_Index, Case.m_ExpectedIndex);
}

// Takes ints so that a row can write 0x80 or 0xFF directly; as char elements in braces those would
// be narrowing conversions where char is signed. Character literals such as 'x' convert as well.
std::string Bytes(std::initializer_list<int> a_Bytes)
{
    return cNbtBytes().Raw(a_Bytes).Bytes();
}

// Numbers are big-endian, and a name is a two-byte length followed by that many bytes, so Name128
// ends at 2 + 128 = 130. Short0180 is 1 * 256 + 128 = 384, which would come out wrong if the low
// byte were sign-extended. Name lengths are signed: 0x8000 and 0xFFFF are negative, read as the
// empty name and take just the two length bytes, leaving 'x' unread. In the cut rows the index
// moves to the end of the buffer, so CutInt ends at 3 although no whole int was there.
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPrimitive,
    testing::Values(
        PrimitiveCase{"Name128", Bytes({0x00, 0x80}) + Repeat('a', 128),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadName(), Repeat('a', 128)); }, 130},
        PrimitiveCase{"Name32767", Bytes({0x7F, 0xFF}) + Repeat('b', 32767),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadName(), Repeat('b', 32767)); }, 32769},
        PrimitiveCase{"NameLength8000IsEmpty", Bytes({0x80, 0x00, 'x'}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadName(), ""); }, 2},
        PrimitiveCase{"NameLengthFFFFIsEmpty", Bytes({0xFF, 0xFF, 'x'}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadName(), ""); }, 2},
        PrimitiveCase{"NameKeepsZeroBytes", Bytes({0x00, 0x03, 'a', 0, 'b'}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadName(), std::string("a\0b", 3)); }, 5},
        PrimitiveCase{"Short0180", Bytes({0x01, 0x80}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadShort(), 384); }, 2},
        PrimitiveCase{"Short00FF", Bytes({0x00, 0xFF}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadShort(), 255); }, 2},
        PrimitiveCase{"ShortFFFE", Bytes({0xFF, 0xFE}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadShort(), -2); }, 2},
        PrimitiveCase{"Int256", Bytes({0, 0, 1, 0}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadInt(), 256); }, 4},
        PrimitiveCase{"IntMinus1", Bytes({0xFF, 0xFF, 0xFF, 0xFF}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadInt(), -1); }, 4},
        PrimitiveCase{"Long1", Bytes({0, 0, 0, 0, 0, 0, 0, 1}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadLong(), 1); }, 8},
        PrimitiveCase{"LongHighBit", Bytes({0x80, 0, 0, 0, 0, 0, 0, 0}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadLong(), INT64_MIN); }, 8},
        PrimitiveCase{"Float1", Bytes({0x3F, 0x80, 0, 0}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadFloat(), 1.0f); }, 4},
        PrimitiveCase{"Double1", Bytes({0x3F, 0xF0, 0, 0, 0, 0, 0, 0}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadDouble(), 1.0); }, 8},
        PrimitiveCase{"ByteSigned", Bytes({0xFF}), [](cNBTData& d) { EXPECT_EQ(d.ReadByte(), -1); },
                      1},
        // Values cut off by the end of the buffer read as zero and end the data.
        PrimitiveCase{"CutInt", Bytes({0, 0, 1}), [](cNBTData& d) { EXPECT_EQ(d.ReadInt(), 0); },
                      3},
        PrimitiveCase{"CutLong", Bytes({1, 2, 3, 4, 5, 6, 7}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadLong(), 0); }, 7},
        PrimitiveCase{"CutNameBody", Bytes({0, 5, 'a', 'b'}),
                      [](cNBTData& d) { EXPECT_EQ(d.ReadName(), ""); }, 4},
        PrimitiveCase{"CutNameLength", Bytes({0}), [](cNBTData& d) { EXPECT_EQ(d.ReadName(), ""); },
                      1},
        PrimitiveCase{"ByteOnEmpty", std::string(), [](cNBTData& d) { EXPECT_EQ(d.ReadByte(), 0); },
                      0}),
    [](const testing::TestParamInfo<PrimitiveCase>& a_Info) { return a_Info.param.m_Label; });

// ---------------------------------------------------------------------------
// Parser

struct ParseCase
{
    // Serves as the gtest test name, under the same limits on characters and uniqueness as in
    // PrimitiveCase.
    const char* m_Label;
    // Fed to the parser as a whole buffer, which need not hold a root compound: several rows put
    // bare values at the top level.
    std::string m_Bytes;
    // The exact text the parse must print, empty for a silent one. It can contain zero bytes,
    // because the dump prints each raw byte as a character.
    std::string m_Output;
    // The final m_Index. In this table it equals the buffer size when the parse ends at the top
    // level and is one more when the data runs out or the parse stops inside the root compound:
    // CompoundWithoutEndByte has 8 bytes and ends at 9.
    unsigned int m_ExpectedIndex;
    // Looks at the tree after the parse. It receives the document itself, so values outside any
    // compound are found directly in its maps.
    std::function<void(cNBTData&)> m_Check;
};

// The same gtest hook as for PrimitiveCase; without it a failing row would be shown as raw object
// bytes.
void PrintTo(const ParseCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

// Stateless for the same reason as ReadPrimitive: each row parses into its own document.
class Parse : public testing::TestWithParam<ParseCase>
{
};

// Besides the output and the index, every row requires the cursor to be back at the document with
// no list open. That holds for refused and cut-off data too, so a caller can start navigating from
// the root however the parse went.
TEST_P(Parse, BuildsTreeAndPrints)
{
    const ParseCase& Case = GetParam();
    auto Doc = MakeDocument(Case.m_Bytes);
    EXPECT_EQ(ParseQuietly(*Doc), Case.m_Output);
    EXPECT_EQ(Doc->m_Index, Case.m_ExpectedIndex);
    EXPECT_EQ(Doc->m_CurrentCompound, Doc.get());
    EXPECT_EQ(Doc->m_CurrentList, nullptr);
    // Calling an empty std::function throws, so a row that leaves the check out must be skipped
    // here.
    if (Case.m_Check)
    {
        Case.m_Check(*Doc);
    }
}

// Uses at() rather than operator[], so a missing root compound throws and fails the test instead
// of adding a null entry to the tree under test.
cNBTCompound* Root(cNBTData& a_Doc)
{
    return a_Doc.m_Compounds.at("");
}

// Covers compounds, lists and integers. Rows whose bytes name another kind, such as CutString,
// look at that map themselves.
void ExpectEmptyTree(cNBTData& a_Doc)
{
    EXPECT_TRUE(a_Doc.m_Compounds.empty());
    EXPECT_TRUE(a_Doc.m_Lists.empty());
    EXPECT_TRUE(a_Doc.m_Integers.empty());
}

// Tag 13 is the first number without a parser.
const std::string kUnknownTagDump = std::string("UNKNOWN TAG d\n"
                                                "00 00   0 \0\n"
                                                "01 00   0 \0\n"
                                                "02 00   0 \0\n"
                                                "03 0d  13 \r\n"
                                                "04 41  65 A\n"
                                                "05 42  66 B\n",
                                                sizeof("UNKNOWN TAG d\n") - 1 + 6 * 12);

// The unknown tag sits at offset 20 of 25 bytes, so a window of ten bytes before it starts at 10
// and not at the start of the buffer, and there are only four bytes after it.
std::string TwentyEndsThenFF()
{
    return Repeat('\0', 20) + Bytes({0xFF, 'a', 'b', 'c', 'd'});
}

// Gives 12 characters for these small offsets: two for the offset, two hex digits, three decimal
// places, the character, three spaces and the line feed. Offset 3 with byte 0x0D gives "03 0d  13
// \r\n".
std::string DumpLine(int a_Offset, unsigned char a_Byte)
{
    char Line[32];
    int Length =
        snprintf(Line, sizeof(Line), "%02i %02x %3i %c\n", a_Offset, a_Byte, a_Byte, a_Byte);
    // Builds the string from the length snprintf returned. For byte 0 the %c writes a zero into
    // the middle of the line, and a plain C string conversion would drop that zero and the line
    // feed.
    return std::string(Line, static_cast<size_t>(Length));
}

// The report shows the tag as ffffffff because 0xFF is a negative signed byte, widened before it
// is printed in hex. The same byte is ff in its dump line, where it counts as unsigned.
std::string FFDump()
{
    std::string Out = "UNKNOWN TAG ffffffff\n";
    std::string Bytes = TwentyEndsThenFF();
    // Ten bytes before the tag at offset 20, up to the last byte at 24: the window is clipped at
    // the end of the buffer.
    for (int i = 10; i < 25; i++)
    {
        Out += DumpLine(i, static_cast<unsigned char>(Bytes[static_cast<size_t>(i)]));
    }
    return Out;
}

// Root compound "" holding one list "L", then whatever the list's payloads are.
std::string RootWithList(Tag a_ElementTag, int a_Count, const std::string& a_Payloads)
{
    // The header takes 12 bytes: 3 for the unnamed compound, 4 for the list's tag and name, 1 for
    // the element tag and 4 for the count. With the closing byte a list without payload therefore
    // ends at 13. a_Count is written as given and not checked against a_Payloads, which lets rows
    // claim more elements than they supply, or a negative number of them.
    return cNbtBytes().Compound("").List("L", a_ElementTag, a_Count).Bytes() + a_Payloads +
           cNbtBytes().End().Bytes();
}

// Each expected index can be worked out from the layout: a named header is 1 tag byte, 2 length
// bytes and the name, followed by the payload. NamedInt is 3 for the root, 1 + 2 + 4 + 4 = 11 for
// "xPos" and 1 for the end byte, 15 in all. Change a name or a value in a row and its index has to
// be recalculated.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, Parse,
    testing::Values(
        ParseCase{"EmptyBuffer", "", "", 0, ExpectEmptyTree},
        ParseCase{"ThreeEndBytes", Bytes({0, 0, 0}), "", 3, ExpectEmptyTree},
        ParseCase{"EmptyRootCompound", Bytes({0x0A, 0, 0, 0}), "", 4,
                  [](cNBTData& d)
                  {
                      // A failed ASSERT leaves just this lambda, which is enough to keep the next
                      // lines from looking up a root that is not there.
                      ASSERT_EQ(d.m_Compounds.size(), 1u);
                      EXPECT_TRUE(Root(d)->m_Integers.empty());
                      // The document is itself the outermost compound, so the parent of the
                      // compound named "" is the document and not null.
                      EXPECT_EQ(Root(d)->m_ParentCompound, &d);
                  }},
        ParseCase{"UnknownTagReportAndWholeWindow", Bytes({0, 0, 0, 0x0D, 0x41, 0x42}),
                  kUnknownTagDump, 6, ExpectEmptyTree},
        ParseCase{"NegativeTagWindowClippedToBuffer", TwentyEndsThenFF(), FFDump(), 25,
                  ExpectEmptyTree},
        ParseCase{"UnknownTagInsideCompoundKeepsWhatCameBefore",
                  cNbtBytes().Compound("").Int("a", 1).Raw({0x7F, 0, 0}).Bytes(),
                  "UNKNOWN TAG 7f\n" + DumpLine(1, 0) + DumpLine(2, 0) + DumpLine(3, 3) +
                      DumpLine(4, 0) + DumpLine(5, 1) + DumpLine(6, 'a') + DumpLine(7, 0) +
                      DumpLine(8, 0) + DumpLine(9, 0) + DumpLine(10, 1) + DumpLine(11, 0x7F) +
                      DumpLine(12, 0) + DumpLine(13, 0),
                  15, [](cNBTData& d) { EXPECT_EQ(Root(d)->m_Integers.at("a"), 1); }},
        ParseCase{"NamedInt", cNbtBytes().Compound("").Int("xPos", 5).End().Bytes(), "", 15,
                  [](cNBTData& d) { EXPECT_EQ(Root(d)->m_Integers.at("xPos"), 5); }},
        ParseCase{"DuplicateNameLastWins",
                  cNbtBytes().Compound("").Int("a", 1).Int("a", 2).End().Bytes(), "", 20,
                  [](cNBTData& d)
                  {
                      // One entry of value 2 shows that the second value replaced the first under
                      // the same key.
                      EXPECT_EQ(Root(d)->m_Integers.size(), 1u);
                      EXPECT_EQ(Root(d)->m_Integers.at("a"), 2);
                  }},
        ParseCase{"DuplicateCompoundAndArrayReplaced",
                  cNbtBytes()
                      .Compound("")
                      .Compound("c")
                      .Int("x", 1)
                      .End()
                      .Compound("c")
                      .End()
                      .ByteArray("b", "1234")
                      .ByteArray("b", "xy")
                      .End()
                      .Bytes(),
                  "", 44,
                  [](cNBTData& d)
                  {
                      // The first "c" held x and the second holds nothing. An empty result proves
                      // that the compound was replaced and not merged.
                      EXPECT_TRUE(Root(d)->m_Compounds.at("c")->m_Integers.empty());
                      // The array has no terminating zero, so the length is passed. The recorded
                      // length has to follow the replacement as well: 2 for "xy", not the 4 of
                      // "1234".
                      EXPECT_EQ(std::string(Root(d)->m_ByteArrays.at("b"), 2), "xy");
                      EXPECT_EQ(Root(d)->ByteArrayLength("b"), 2);
                  }},
        ParseCase{"ValueKinds",
                  cNbtBytes()
                      .Byte("b", -1)
                      .Short("s", -2)
                      .Long("l", -3)
                      .Float("f", 1.5f)
                      .Double("d", -0.25)
                      .String("t", "abc")
                      .Bytes(),
                  "", 52,
                  [](cNBTData& d)
                  {
                      // These values have no compound around them, so they land in the document's
                      // own maps.
                      EXPECT_EQ(d.m_Bytes.at("b"), -1);
                      EXPECT_EQ(d.m_Shorts.at("s"), -2);
                      EXPECT_EQ(d.m_Longs.at("l"), -3);
                      EXPECT_EQ(d.m_Floats.at("f"), 1.5f);
                      EXPECT_EQ(d.m_Doubles.at("d"), -0.25);
                      EXPECT_EQ(d.m_Strings.at("t"), "abc");
                  }},
        ParseCase{"ListOfIntsKeepsLastUnderEmptyName",
                  RootWithList(cNBTCompound::TAG_Int, 3,
                               cNbtBytes().Big(1, 4).Big(2, 4).Big(3, 4).Bytes()),
                  "", 25,
                  [](cNBTData& d)
                  {
                      // Ints in a list are not kept as items. Each is stored in the enclosing
                      // compound under the empty name, so 1, 2 and 3 overwrite one another and 3
                      // remains.
                      EXPECT_EQ(Root(d)->m_Integers.at(""), 3);
                      EXPECT_TRUE(Root(d)->m_Lists.at("L")->m_List.empty());
                  }},
        ParseCase{"ListOfFloatsBecomesItems",
                  RootWithList(cNBTCompound::TAG_Float, 2,
                               cNbtBytes().FloatPayload(0.5f).FloatPayload(-2.0f).Bytes()),
                  "", 21,
                  [](cNBTData& d)
                  {
                      // Floats, unlike ints, are kept as items: the list holds void pointers to
                      // single floats in the order read. The cast has to match the list's element
                      // tag, since the pointer itself carries no type.
                      const cNBTList* L = Root(d)->m_Lists.at("L");
                      ASSERT_EQ(L->m_List.size(), 2u);
                      EXPECT_EQ(*static_cast<float*>(L->m_List.front()), 0.5f);
                      EXPECT_EQ(*static_cast<float*>(L->m_List.back()), -2.0f);
                      // With the list open the floats went into the list, so the map must not have
                      // received a copy under the empty name.
                      EXPECT_TRUE(Root(d)->m_Floats.empty());
                  }},
        ParseCase{
            "ListOfCompounds",
            RootWithList(cNBTCompound::TAG_Compound, 2,
                         cNbtBytes().Byte("b", 1).End().Byte("b", 2).Short("s", 9).End().Bytes()),
            "", 31,
            [](cNBTData& d)
            {
                cNBTCompound* R = Root(d);
                const cNBTList* L = R->m_Lists.at("L");
                ASSERT_EQ(L->m_List.size(), 2u);
                auto* First = static_cast<cNBTCompound*>(L->m_List.front());
                auto* Second = static_cast<cNBTCompound*>(L->m_List.back());
                // The parent of an item is the compound that holds the list, so closing an item
                // leads back to R.
                EXPECT_EQ(First->m_ParentCompound, R);
                EXPECT_EQ(Second->m_ParentCompound, R);
                EXPECT_EQ(First->m_Bytes.at("b"), 1);
                EXPECT_EQ(Second->m_Shorts.at("s"), 9);
                // The items belong to the list alone. An entry in the map as well would give each
                // compound two owners.
                EXPECT_TRUE(R->m_Compounds.empty());
            }},
        ParseCase{"ListOfListsNestsThroughParentList",
                  RootWithList(cNBTCompound::TAG_List, 2,
                               cNbtBytes()
                                   .ListPayloadHeader(cNBTCompound::TAG_Float, 1)
                                   .FloatPayload(1.0f)
                                   .ListPayloadHeader(cNBTCompound::TAG_Float, 2)
                                   .FloatPayload(2.0f)
                                   .FloatPayload(3.0f)
                                   .Bytes()),
                  "", 35,
                  [](cNBTData& d)
                  {
                      cNBTCompound* R = Root(d);
                      // Both inner lists are stored under the empty name in the compound, and the
                      // second replaces the first. That is why two floats are found here and not
                      // one.
                      const cNBTList* Inner = R->m_Lists.at("");
                      EXPECT_EQ(Inner->m_ParentList, R->m_Lists.at("L"));
                      EXPECT_EQ(Inner->m_List.size(), 2u);
                      // The outer list gets no items for its inner lists; the link runs from the
                      // inner list to the outer one through m_ParentList.
                      EXPECT_TRUE(R->m_Lists.at("L")->m_List.empty());
                  }},
        ParseCase{"EmptyListTagZero", RootWithList(cNBTCompound::TAG_End, 0, ""), "", 13,
                  [](cNBTData& d)
                  { EXPECT_EQ(Root(d)->m_Lists.at("L")->m_TagType, cNBTCompound::TAG_End); }},
        ParseCase{"TagZeroCountThreeReadsNothing",
                  RootWithList(cNBTCompound::TAG_End, 3, cNbtBytes().Int("n", 7).Bytes()), "", 21,
                  [](cNBTData& d) { EXPECT_EQ(Root(d)->m_Integers.at("n"), 7); }},
        // No writer makes a negative length or count: the parse stops there, storing none of
        // it and nothing after it.
        ParseCase{"NegativeListCount",
                  RootWithList(cNBTCompound::TAG_Int, -4, cNbtBytes().Int("n", 7).Bytes()),
                  "WARNING: NBT list length -4 is negative, parse stopped\n", 22,
                  [](cNBTData& d)
                  {
                      // The int "n" after the bad count must be missing: with an unusable count
                      // there is no telling where the list ends, so nothing behind it can be read
                      // reliably.
                      EXPECT_TRUE(Root(d)->m_Integers.empty());
                      EXPECT_TRUE(Root(d)->m_Lists.empty());
                      EXPECT_EQ(d.LastParseEnd(), cNBTData::eParseEnd::NegativeLength);
                  }},
        ParseCase{"ByteArrayLengthZero", cNbtBytes().ByteArray("a", "").Bytes(), "", 8,
                  [](cNBTData& d)
                  {
                      // An array of length zero is present with a non-null pointer, which tells it
                      // apart from the null entry a lookup of a missing name leaves behind.
                      EXPECT_NE(d.m_ByteArrays.at("a"), nullptr);
                      EXPECT_EQ(d.ByteArrayLength("a"), 0);
                  }},
        ParseCase{"ByteArrayNegativeLength",
                  cNbtBytes()
                      .Header(cNBTCompound::TAG_ByteArray, "a")
                      .Big(0xFFFFFFFB, 4)
                      .Int("n", 7)
                      .Bytes(),
                  "WARNING: NBT byte array length -5 is negative, parse stopped\n", 16,
                  [](cNBTData& d)
                  {
                      // 0xFFFFFFFB is -5 as a signed 32-bit number. Neither the array nor the int
                      // after it may be stored, and the index still goes to the end, 16.
                      EXPECT_TRUE(d.m_ByteArrays.empty());
                      EXPECT_TRUE(d.m_Integers.empty());
                      EXPECT_EQ(d.LastParseEnd(), cNBTData::eParseEnd::NegativeLength);
                  }},
        ParseCase{"StringNegativeLength",
                  cNbtBytes().Header(cNBTCompound::TAG_String, "s").Raw({0x80, 0x00}).Bytes(),
                  "WARNING: NBT string length -32768 is negative, parse stopped\n", 6,
                  [](cNBTData& d) { EXPECT_TRUE(d.m_Strings.empty()); }},
        ParseCase{"StringLengthMinusOneInAList",
                  RootWithList(cNBTCompound::TAG_String, 2, Bytes({0, 1, 'a', 0xFF, 0xFF})),
                  "WARNING: NBT string length -1 is negative, parse stopped\n", 19,
                  [](cNBTData& d) { EXPECT_EQ(d.LastParseEnd(), cNBTData::eParseEnd::NegativeLength); }},
        // A name's negative length stays the empty name, as it always read.
        ParseCase{"NegativeNameLengthIsTheEmptyName", Bytes({0x01, 0xFF, 0xFF, 7}), "", 4,
                  [](cNBTData& d) { EXPECT_EQ(d.m_Bytes.at(""), 7); }},
        ParseCase{"ByteArrayFourBytes", cNbtBytes().ByteArray("a", "\1\2\3\4").Bytes(), "", 12,
                  [](cNBTData& d)
                  {
                      // The length is given because the bytes are raw data without a terminator.
                      EXPECT_EQ(std::string(d.m_ByteArrays.at("a"), 4), "\1\2\3\4");
                      EXPECT_EQ(d.ByteArrayLength("a"), 4);
                  }},
        ParseCase{"StringValue", Bytes({0x08, 0, 1, 'n', 0, 3, 0x61, 0x62, 0x63}), "", 9,
                  [](cNBTData& d) { EXPECT_EQ(d.m_Strings.at("n"), "abc"); }},
        ParseCase{"CompoundWithoutEndByte", Bytes({0x0A, 0, 0, 0x01, 0, 1, 'b', 7}), "", 9,
                  [](cNBTData& d) { EXPECT_EQ(Root(d)->m_Bytes.at("b"), 7); }},
        // Values cut off by the end of the buffer: nothing is stored for them.
        ParseCase{"CutInt", Bytes({0x03, 0, 1, 'a', 0, 0}), "", 6, ExpectEmptyTree},
        ParseCase{"CutName", Bytes({0x03, 0, 9, 'a'}), "", 4, ExpectEmptyTree},
        ParseCase{"CutString", Bytes({0x08, 0, 1, 'a', 0, 4, 'x'}), "", 7,
                  [](cNBTData& d) { EXPECT_TRUE(d.m_Strings.empty()); }},
        ParseCase{"ArrayLongerThanBufferRefused",
                  cNbtBytes()
                      .Header(cNBTCompound::TAG_ByteArray, "a")
                      .Big(0x7FFFFFFF, 4)
                      .Raw({1, 2})
                      .Bytes(),
                  "", 10, [](cNBTData& d) { EXPECT_TRUE(d.m_ByteArrays.empty()); }},
        ParseCase{"CutListHeader", Bytes({0x0A, 0, 0, 0x09, 0, 1, 'L', 0x03, 0, 0}), "", 11,
                  [](cNBTData& d) { EXPECT_TRUE(Root(d)->m_Lists.empty()); }},
        ParseCase{"IntArray",
                  cNbtBytes().IntArray("i", {1, -2, INT32_MIN, INT32_MAX}).Int("after", 7).Bytes(),
                  "", 36,
                  [](cNBTData& d)
                  {
                      // The two extreme values exercise the sign bit and the byte order.
                      EXPECT_EQ(d.m_IntArrays.at("i"),
                                (std::vector<int32_t>{1, -2, INT32_MIN, INT32_MAX}));
                      // A value behind the array proves that exactly 4 * 4 payload bytes were
                      // consumed; a wrong size would have misread this tag.
                      EXPECT_EQ(d.m_Integers.at("after"), 7);
                  }},
        ParseCase{"LongArray",
                  cNbtBytes().LongArray("l", {-1, INT64_MIN, 0x0102030405060708}).Bytes(), "", 32,
                  [](cNBTData& d) {
                      EXPECT_EQ(d.m_LongArrays.at("l"),
                                (std::vector<int64_t>{-1, INT64_MIN, 0x0102030405060708}));
                  }},
        ParseCase{"ArrayCountZeroIsEmptyAndMinusOneRefused",
                  cNbtBytes()
                      .IntArray("i", {})
                      .Header(cNBTCompound::TAG_LongArray, "l")
                      .Big(0xFFFFFFFF, 4)
                      .Bytes(),
                  "WARNING: NBT long array length -1 is negative, parse stopped\n", 16,
                  [](cNBTData& d)
                  {
                      // A count of zero stores an empty vector under the name, while the negative
                      // count next to it stores no entry at all.
                      EXPECT_TRUE(d.m_IntArrays.at("i").empty());
                      EXPECT_TRUE(d.m_LongArrays.empty());
                  }},
        ParseCase{"IntArrayNegativeCount",
                  cNbtBytes().Header(cNBTCompound::TAG_IntArray, "i").Big(0x80000000, 4).Bytes(),
                  "WARNING: NBT int array length -2147483648 is negative, parse stopped\n", 8,
                  [](cNBTData& d) { EXPECT_TRUE(d.m_IntArrays.empty()); }},
        // Counts whose byte size wraps 32 bits to 4 and 8: the bytes are there for the wrapped
        // size.
        ParseCase{"IntArrayCountBeyondBufferRefused",
                  cNbtBytes()
                      .Header(cNBTCompound::TAG_IntArray, "i")
                      .Big(0x40000001, 4)
                      .Big(5, 4)
                      .Bytes(),
                  "", 12, [](cNBTData& d) { EXPECT_TRUE(d.m_IntArrays.empty()); }},
        ParseCase{"LongArrayCountBeyondBufferRefused",
                  cNbtBytes()
                      .Header(cNBTCompound::TAG_LongArray, "l")
                      .Big(0x20000001, 4)
                      .Big(5, 8)
                      .Bytes(),
                  "", 16, [](cNBTData& d) { EXPECT_TRUE(d.m_LongArrays.empty()); }},
        ParseCase{"CutArrayCount", Bytes({0x0B, 0, 1, 'i', 0, 0}), "", 6,
                  [](cNBTData& d) { EXPECT_TRUE(d.m_IntArrays.empty()); }},
        ParseCase{"ListsOfArraysKeepLastUnderEmptyName",
                  cNbtBytes()
                      .Compound("")
                      .List("I", cNBTCompound::TAG_IntArray, 2)
                      .Big(1, 4)
                      .Big(10, 4)
                      .Big(2, 4)
                      .Big(20, 4)
                      .Big(21, 4)
                      .List("L", cNBTCompound::TAG_LongArray, 1)
                      .Big(1, 4)
                      .Big(30, 8)
                      .End()
                      .Bytes(),
                  "", 54,
                  [](cNBTData& d)
                  {
                      // As with ints, an array inside a list goes to the enclosing compound's map
                      // under the empty name. {20, 21} replaced {10}, and the lists "I" and "L"
                      // themselves stay empty.
                      cNBTCompound* R = Root(d);
                      EXPECT_EQ(R->m_IntArrays.at(""), (std::vector<int32_t>{20, 21}));
                      EXPECT_EQ(R->m_LongArrays.at(""), (std::vector<int64_t>{30}));
                      EXPECT_TRUE(R->m_Lists.at("I")->m_List.empty());
                      EXPECT_TRUE(R->m_Lists.at("L")->m_List.empty());
                  }},
        ParseCase{
            "ListCountBeyondData",
            RootWithList(cNBTCompound::TAG_Int, 1000, cNbtBytes().Big(5, 4).Bytes()).substr(0, 16),
            "", 17, [](cNBTData& d) { EXPECT_EQ(Root(d)->m_Integers.at(""), 5); }}),
    [](const testing::TestParamInfo<ParseCase>& a_Info) { return a_Info.param.m_Label; });

// The bytes are a valid empty root compound, so the cleared flag is the one thing that can stop
// this parse.
TEST(Parser, RefusesCompressedBuffer)
{
    auto Doc = MakeDocument(Bytes({0x0A, 0, 0, 0}));
    Doc->m_bDecompressed = false;
    // A position other than 0 or the end, so that the check below shows the refused parse did not
    // touch the index.
    Doc->m_Index = 2;
    EXPECT_EQ(ParseQuietly(*Doc), "WARNING: ParseData() called while data was not decompressed\n");
    EXPECT_EQ(Doc->m_Index, 2u);
    ExpectEmptyTree(*Doc);
}

// Nesting: compounds a_Depth deep, each holding the next.
std::string NestedCompounds(int a_Depth)
{
    // Every level has the same one-letter name, which lets a test descend with the same lookup at
    // each step. The End bytes match the opened compounds one for one.
    cNbtBytes Out;
    for (int i = 0; i < a_Depth; i++)
    {
        Out.Compound("c");
    }
    // A value at the bottom, so that a test can tell whether the innermost level was really
    // reached.
    Out.Int("deepest", 1);
    for (int i = 0; i < a_Depth; i++)
    {
        Out.End();
    }
    return Out.Bytes();
}

// Exactly the limit must parse silently; the table of parse endings has the matching case with one
// level more.
TEST(Parser, AcceptsNestingUpToTheLimit)
{
    auto Doc = MakeDocument(NestedCompounds(cNBTData::MAX_NESTING_DEPTH));
    EXPECT_EQ(ParseQuietly(*Doc), "");
    cNBTCompound* Node = Doc.get();
    for (int i = 0; i < cNBTData::MAX_NESTING_DEPTH; i++)
    {
        // Walks the maps directly instead of using OpenCompound, so the document's cursor stays
        // out of it and a missing level throws.
        Node = Node->m_Compounds.at("c");
    }
    EXPECT_EQ(Node->m_Integers.at("deepest"), 1);
}

// Compounds and lists count against the same limit, so both shapes are tried. The warning spells
// out the limit as 512, so a change of MAX_NESTING_DEPTH also has to be carried into this text.
TEST(Parser, RefusesDeeperNestingOfCompoundsAndLists)
{
    const std::string Warning = "WARNING: NBT data nested deeper than 512 levels, parse stopped\n";
    // Only the outermost list has a header with a name. A list inside a list is just an element
    // tag and a count, so each further level adds those five bytes.
    std::string DeepLists = cNbtBytes().List("L", cNBTCompound::TAG_List, 1).Bytes();
    for (int i = 0; i < 100000; i++)
    {
        DeepLists += cNbtBytes().ListPayloadHeader(cNBTCompound::TAG_List, 1).Bytes();
    }
    for (const std::string& Data : {NestedCompounds(100000), DeepLists})
    {
        auto Doc = MakeDocument(Data);
        EXPECT_EQ(ParseQuietly(*Doc), Warning);
        // The parse stops hundreds of levels down, yet the cursor must be back at the document.
        EXPECT_EQ(Doc->m_CurrentCompound, Doc.get());
        // At least, not equal: a parse that stops inside open compounds can leave the index past
        // the end of the buffer.
        EXPECT_GE(Doc->m_Index, Doc->m_BufferSize);
    }
}

// ---------------------------------------------------------------------------
// Navigation

class Navigation : public testing::Test
{
  protected:
    // Has no buffer, as these tests build the tree with Put calls instead of parsing. gtest
    // creates a new fixture for every test, so each one starts with an empty document.
    cNBTData m_Doc{nullptr, 0};

    // Runs the action between the start and the end of a capture and returns what was printed. The
    // action must not start a capture itself, so ParseQuietly cannot be used inside it.
    std::string Quiet(const std::function<void()>& a_Action)
    {
        CaptureStdout();
        a_Action();
        return Captured();
    }
};

// A failed open is not free of side effects: the lookup leaves a null entry under the name. Code
// that walks m_Compounds therefore has to expect null values.
TEST_F(Navigation, MissingCompoundLeavesNullEntryUntilPut)
{
    // Starts as true so that the false below must come from the call.
    bool Result = true;
    EXPECT_EQ(Quiet([&] { Result = m_Doc.OpenCompound("x"); }),
              "WARNING: Could not open NBT Compound x\n");
    EXPECT_FALSE(Result);
    ASSERT_EQ(m_Doc.m_Compounds.count("x"), 1u);
    EXPECT_EQ(m_Doc.m_Compounds.at("x"), nullptr);

    // The null entry left by the first attempt must not pass for a compound: the second attempt
    // fails in the same way and adds no further entry.
    EXPECT_EQ(Quiet([&] { Result = m_Doc.OpenCompound("x"); }),
              "WARNING: Could not open NBT Compound x\n");
    EXPECT_EQ(m_Doc.m_Compounds.size(), 1u);

    // Putting a compound replaces the null entry, after which the same open succeeds without a
    // message.
    m_Doc.PutCompound("x");
    EXPECT_EQ(Quiet([&] { Result = m_Doc.OpenCompound("x"); }), "");
    EXPECT_TRUE(Result);
    EXPECT_EQ(m_Doc.m_CurrentCompound, m_Doc.m_Compounds.at("x"));
}

// The getters return zero or null for a missing name without a warning, and they leave that
// default in the map. After a lookup, the presence of a key no longer says that the data contained
// it.
TEST_F(Navigation, LookupsInsertDefaults)
{
    EXPECT_EQ(Quiet(
                  [&]
                  {
                      EXPECT_EQ(m_Doc.GetInteger("n"), 0);
                      EXPECT_EQ(m_Doc.GetByteArray("a"), nullptr);
                      // The length of a missing array is 0, in step with the null pointer, so a
                      // loop over the length runs zero times.
                      EXPECT_EQ(m_Doc.GetByteArrayLength("a"), 0);
                  }),
              "");
    EXPECT_EQ(m_Doc.m_Integers.at("n"), 0);
    ASSERT_EQ(m_Doc.m_ByteArrays.count("a"), 1u);
    EXPECT_EQ(m_Doc.m_ByteArrays.at("a"), nullptr);
}

// Closing at the root or with no list open warns and returns false but changes nothing. A caller
// may close once too often and still be at the root.
TEST_F(Navigation, RootAndListWarnings)
{
    bool Result = true;
    EXPECT_EQ(Quiet([&] { Result = m_Doc.CloseCompound(); }),
              "WARNING: Could not close NBT Compound, already at root!\n");
    EXPECT_FALSE(Result);
    EXPECT_EQ(m_Doc.m_CurrentCompound, &m_Doc);

    EXPECT_EQ(Quiet([&] { Result = m_Doc.CloseList(); }),
              "WARNING: Could not close NBT List, no list open!\n");
    EXPECT_FALSE(Result);

    EXPECT_EQ(Quiet([&] { Result = m_Doc.OpenList("nope"); }),
              "WARNING: Could not open NBT List nope\n");
    EXPECT_FALSE(Result);
    // OpenList leaves a null entry for a missing name just as OpenCompound does.
    ASSERT_EQ(m_Doc.m_Lists.count("nope"), 1u);
    EXPECT_EQ(m_Doc.m_Lists.at("nope"), nullptr);
}

TEST_F(Navigation, OpenCompoundWithListOpen)
{
    // Made before any list is opened. With a compound list open, the same call would append an
    // item to that list instead of filling the map.
    m_Doc.PutCompound("named");
    m_Doc.PutList("ints", cNBTCompound::TAG_Int);
    m_Doc.PutList("comps", cNBTCompound::TAG_Compound);

    // Any other element tag: fails even though "named" exists.
    m_Doc.OpenList("ints");
    // While a list is open, OpenCompound turns to that list and not to the map, so the existing
    // name does not help.
    EXPECT_EQ(Quiet([&] { EXPECT_FALSE(m_Doc.OpenCompound("named")); }),
              "WARNING: Could not open NBT Compound named\n");

    // An empty compound list: no last item to enter.
    m_Doc.OpenList("comps");
    EXPECT_EQ(Quiet([&] { EXPECT_FALSE(m_Doc.OpenCompound("")); }),
              "WARNING: Could not open NBT Compound \n");

    // With items, any name enters the last one.
    m_Doc.PutCompound("ignored");
    // Two items under one name: in a list the name is dropped, so the second is appended and does
    // not replace the first.
    m_Doc.PutCompound("ignored");
    cNBTList* Comps = m_Doc.m_Lists.at("comps");
    ASSERT_EQ(Comps->m_List.size(), 2u);
    EXPECT_TRUE(m_Doc.OpenCompound("whatever"));
    // Only the last item can be entered this way; earlier ones have to be reached through m_List.
    EXPECT_EQ(m_Doc.m_CurrentCompound, Comps->m_List.back());
    // The item's parent is the compound that owns the list, which is where CloseCompound goes
    // next.
    EXPECT_EQ(m_Doc.m_CurrentCompound->m_ParentCompound, &m_Doc);
    EXPECT_EQ(m_Doc.m_Compounds.count("ignored"), 0u);

    // Values are still looked up in the maps while a list is open.
    EXPECT_TRUE(m_Doc.CloseCompound());
    // Written straight into the map so that the lookup alone is tested.
    m_Doc.m_Integers["v"] = 4;
    EXPECT_EQ(m_Doc.GetInteger("v"), 4);
}

// A list made while another is open is still filed by name in the compound's map. The nesting is
// recorded only in its m_ParentList, and that link decides where CloseList returns to.
TEST_F(Navigation, ListsNestThroughParentList)
{
    m_Doc.PutList("outer", cNBTCompound::TAG_List);
    // Made before "outer" is opened, so that its parent is null.
    m_Doc.PutList("free", cNBTCompound::TAG_Int);
    ASSERT_TRUE(m_Doc.OpenList("outer"));
    m_Doc.PutList("inner", cNBTCompound::TAG_Float);
    cNBTList* Outer = m_Doc.m_Lists.at("outer");
    cNBTList* Inner = m_Doc.m_Lists.at("inner");
    // Creating a list does not open it: "outer" stays current until OpenList is called.
    EXPECT_EQ(m_Doc.m_CurrentList, Outer);
    EXPECT_TRUE(Outer->m_List.empty());
    EXPECT_EQ(Inner->m_ParentList, Outer);

    ASSERT_TRUE(m_Doc.OpenList("inner"));
    // Closing "inner" leads to its parent "outer", which is open again without another OpenList.
    EXPECT_TRUE(m_Doc.CloseList());
    EXPECT_EQ(m_Doc.m_CurrentList, Outer);

    // "free" was made with no list open: closing it leaves none open.
    ASSERT_TRUE(m_Doc.OpenList("free"));
    EXPECT_TRUE(m_Doc.CloseList());
    // CloseList follows the parent link and not the order of opening. Although "outer" was open
    // before "free", it is not restored.
    EXPECT_EQ(m_Doc.m_CurrentList, nullptr);
}

// The same call does two things: with no float list open it sets the named value, and with one
// open it appends an item and ignores the name.
TEST_F(Navigation, PutFloatAppendsOrReplaces)
{
    m_Doc.PutFloat("f", 1.0f);
    m_Doc.PutFloat("f", 2.0f);
    EXPECT_EQ(m_Doc.m_Floats.at("f"), 2.0f);

    m_Doc.PutList("L", cNBTCompound::TAG_Float);
    m_Doc.OpenList("L");
    for (float Value : {3.0f, 4.0f, 5.0f})
    {
        m_Doc.PutFloat("any", Value);
    }
    std::vector<float> Items;
    // The items are void pointers to floats, since this list was created with TAG_Float.
    for (void* Item : m_Doc.m_Lists.at("L")->m_List)
    {
        Items.push_back(*static_cast<float*>(Item));
    }
    EXPECT_EQ(Items, (std::vector<float>{3.0f, 4.0f, 5.0f}));
    // Still just "f" from the beginning; the values put under "any" left no trace in the map.
    EXPECT_EQ(m_Doc.m_Floats.size(), 1u);
}

TEST_F(Navigation, NamesAreCaseSensitive)
{
    m_Doc.PutCompound("Level");
    EXPECT_EQ(Quiet([&] { EXPECT_FALSE(m_Doc.OpenCompound("level")); }),
              "WARNING: Could not open NBT Compound level\n");
}

// Replacing a list by name while it is open must not free it at once, because m_CurrentList still
// points at it.
TEST_F(Navigation, ReplacedOpenListStaysValidUntilClosed)
{
    m_Doc.PutList("a", cNBTCompound::TAG_Compound);
    m_Doc.OpenList("a");
    // Adds an item to the open list, so that the check further down has contents to look at.
    m_Doc.PutCompound("");
    cNBTList* First = m_Doc.m_Lists.at("a");
    m_Doc.PutList("a", cNBTCompound::TAG_Int);
    // Both lists exist at this moment, so different addresses really mean different objects.
    EXPECT_NE(m_Doc.m_Lists.at("a"), First);
    // The replaced list is still open and still holds its item.
    EXPECT_EQ(m_Doc.m_CurrentList, First);
    EXPECT_EQ(First->m_List.size(), 1u);
    EXPECT_TRUE(m_Doc.CloseList());
    // The replaced list was made with no list open, so closing it leaves none open rather than
    // moving on to its replacement.
    EXPECT_EQ(m_Doc.m_CurrentList, nullptr);
}

TEST(ListOfListsOfLists, ParsesWithoutDanglingLists)
{
    // Each inner list takes the empty name and replaces its still-open parent in the map.
    cNbtBytes Data;
    // Three levels: "L" holds two lists, each of which holds two lists of one float.
    Data.Compound("").List("L", cNBTCompound::TAG_List, 2);
    for (int i = 0; i < 2; i++)
    {
        Data.ListPayloadHeader(cNBTCompound::TAG_List, 2);
        for (int j = 0; j < 2; j++)
        {
            // The values run 0, 1, 2, 3 in reading order, so a single float tells which innermost
            // list survived.
            Data.ListPayloadHeader(cNBTCompound::TAG_Float, 1).FloatPayload(float(i * 2 + j));
        }
    }
    Data.Int("after", 9).End();
    auto Doc = MakeDocument(Data.Bytes());
    EXPECT_EQ(ParseQuietly(*Doc), "");
    cNBTCompound* R = Root(*Doc);
    // Leaving the nested lists has to work through the parent links even though the map entry of
    // each middle list was replaced meanwhile.
    EXPECT_EQ(R->m_CurrentList, nullptr);
    EXPECT_EQ(R->m_Integers.at("after"), 9);
    // The empty name holds the last list made, the one with value 1 * 2 + 1 = 3.
    const cNBTList* Last = R->m_Lists.at("");
    ASSERT_EQ(Last->m_List.size(), 1u);
    EXPECT_EQ(*static_cast<float*>(Last->m_List.front()), 3.0f);
}

// ---------------------------------------------------------------------------
// Lists whose elements the tree keeps no items of: counted in the document

using sListRecord = std::tuple<std::string, Tag, int>;

// Copies the records into tuples, which have the equality that EXPECT_EQ needs on whole vectors.
// The order of the records is kept and is part of what the tests compare.
std::vector<sListRecord> UnkeptLists(const cNBTData& a_Doc)
{
    std::vector<sListRecord> Records;
    for (const cNBTData::sUnkeptList& List : a_Doc.UnkeptLists())
    {
        Records.emplace_back(List.m_Name, List.m_ElementTag, List.m_Count);
    }
    return Records;
}

// A record is made for a named list that has at least one element read but keeps no items in the
// tree. Every case must also parse silently, since the record is no message.
TEST(UnkeptLists, EachNamedListWithItsElementTagAndCount)
{
    // Two entities, each with a double list and a float list. Floats are kept as items, so only
    // "Pos" is expected, once for each entity.
    cNbtBytes Entities;
    Entities.Compound("").List("Entities", Tag::TAG_Compound, 2);
    for (double X : {1.5, -7.0})
    {
        Entities.DoubleList("Pos", {X, 64.0, 2.0}).FloatList("Rotation", {90.0f, 0.0f}).End();
    }
    Entities.End();

    // One list of each element tag that keeps no items, in the order of the tags.
    cNbtBytes EveryTag;
    // Every list name differs, so a missing or swapped record shows up by name. The string element
    // is written with Name because both share one layout, a two-byte length and then the bytes.
    // "ia" counts its two arrays, not the numbers in them, and its second array is empty.
    EveryTag.Compound("")
        .List("b", Tag::TAG_Byte, 1)
        .Big(1, 1)
        .List("s", Tag::TAG_Short, 1)
        .Big(2, 2)
        .List("i", Tag::TAG_Int, 2)
        .Big(3, 4)
        .Big(4, 4)
        .List("l", Tag::TAG_Long, 1)
        .Big(5, 8)
        .DoubleList("d", {6.0})
        .List("ba", Tag::TAG_ByteArray, 1)
        .Big(2, 4)
        .Raw({7, 8})
        .List("st", Tag::TAG_String, 1)
        .Name("nine")
        .List("ia", Tag::TAG_IntArray, 2)
        .Big(1, 4)
        .Big(10, 4)
        .Big(0, 4)
        .List("la", Tag::TAG_LongArray, 1)
        .Big(1, 4)
        .Big(11, 8)
        .End();

    // Lists that show all they hold: compounds, floats, and lists with no element.
    cNbtBytes Shown;
    // "NoDoubles" has an element tag that is not kept, but without elements nothing was lost and
    // no record is due.
    Shown.Compound("")
        .List("c", Tag::TAG_Compound, 1)
        .Int("n", 1)
        .End()
        .FloatList("f", {1.0f, 2.0f})
        .DoubleList("NoDoubles", {})
        .List("Empty", Tag::TAG_End, 0)
        .End();

    // A list of lists is one record: its elements are the unnamed lists.
    cNbtBytes Nested;
    // The inner double lists have no name and make no records of their own, so {"L", TAG_List, 2}
    // is all that is expected.
    Nested.Compound("").List("L", Tag::TAG_List, 2);
    for (int Index = 0; Index < 2; Index++)
    {
        Nested.ListPayloadHeader(Tag::TAG_Double, 2).DoublePayload(Index).DoublePayload(1);
    }
    Nested.End();

    const std::string Pos = cNbtBytes().Compound("").DoubleList("Pos", {1, 2, 3}).End().Bytes();
    // The whole is 3 + 6 + 5 + 24 + 1 = 39 bytes, so the third double starts at 39 - 1 - 8 = 30.
    // Cutting at 33 or at 30 leaves two whole doubles; cutting 16 bytes earlier, at 14, leaves
    // only the list's header.
    const size_t Third = Pos.size() - 1 - 8; // where the third double starts
    struct
    {
        const char* m_Label;
        std::string m_Bytes;
        std::vector<sListRecord> m_Expected;
    } const Cases[] = {
        {"PosOfEachEntity",
         Entities.Bytes(),
         {{"Pos", Tag::TAG_Double, 3}, {"Pos", Tag::TAG_Double, 3}}},
        {"EveryElementTagWithoutItems",
         EveryTag.Bytes(),
         {{"b", Tag::TAG_Byte, 1},
          {"s", Tag::TAG_Short, 1},
          {"i", Tag::TAG_Int, 2},
          {"l", Tag::TAG_Long, 1},
          {"d", Tag::TAG_Double, 1},
          {"ba", Tag::TAG_ByteArray, 1},
          {"st", Tag::TAG_String, 1},
          {"ia", Tag::TAG_IntArray, 2},
          {"la", Tag::TAG_LongArray, 1}}},
        {"ListsThatShowAll", Shown.Bytes(), {}},
        {"ListOfLists", Nested.Bytes(), {{"L", Tag::TAG_List, 2}}},
        // Cut off: only the elements read whole count.
        {"CutInsideTheThirdElement", Pos.substr(0, Third + 3), {{"Pos", Tag::TAG_Double, 2}}},
        {"CutBeforeTheThirdElement", Pos.substr(0, Third), {{"Pos", Tag::TAG_Double, 2}}},
        {"CutBeforeAnyElement", Pos.substr(0, Third - 16), {}},
    };
    for (const auto& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Label);
        auto Doc = MakeDocument(Case.m_Bytes);
        EXPECT_EQ(ParseQuietly(*Doc), "");
        EXPECT_EQ(UnkeptLists(*Doc), Case.m_Expected);
        // None of these cases reaches the limit on stored records, so the total equals the number
        // of records here.
        EXPECT_EQ(Doc->UnkeptListCount(), Case.m_Expected.size());
    }
}

TEST(UnkeptLists, RecordsAreBoundedAndTheCountGoesOn)
{
    // Three lists beyond the limit, so that the number of records and the count of lists must
    // differ.
    const size_t Lists = cNBTData::MAX_UNKEPT_LISTS + 3;
    cNbtBytes Data;
    Data.Compound("");
    for (size_t Index = 0; Index < Lists; Index++)
    {
        // Each list is named after its position, which lets the checks below tell which records
        // were kept.
        Data.List(std::to_string(Index), Tag::TAG_Int, 1).Big(Index, 4);
    }
    Data.End();
    auto Doc = MakeDocument(Data.Bytes());
    EXPECT_EQ(ParseQuietly(*Doc), "");
    // Reaching the limit on records does not stop the parse or change how its ending is reported.
    EXPECT_TRUE(Doc->ParsedWhole());
    ASSERT_EQ(Doc->UnkeptLists().size(), cNBTData::MAX_UNKEPT_LISTS);
    EXPECT_EQ(Doc->UnkeptListCount(), Lists);
    EXPECT_EQ(Doc->UnkeptLists().front().m_Name, "0");
    // The first records stay and later ones are dropped: the last one kept has the name
    // MAX_UNKEPT_LISTS - 1.
    EXPECT_EQ(Doc->UnkeptLists().back().m_Name, std::to_string(cNBTData::MAX_UNKEPT_LISTS - 1));
}

TEST(UnkeptLists, EachParseCountsAfreshAndClearForgets)
{
    auto Doc = MakeDocument(cNbtBytes().Compound("").DoubleList("Pos", {1, 2, 3}).End().Bytes());
    const std::vector<sListRecord> Expected = {{"Pos", Tag::TAG_Double, 3}};
    // Nothing is recorded before the first parse; building the document does not read the bytes.
    EXPECT_EQ(UnkeptLists(*Doc), std::vector<sListRecord>{});
    ParseQuietly(*Doc);
    // Two parses of the same document must leave one record, not two.
    ParseQuietly(*Doc);
    EXPECT_EQ(UnkeptLists(*Doc), Expected);
    EXPECT_EQ(Doc->UnkeptListCount(), 1u);
    // The tree is as it always was: the last double under the empty name, the list empty.
    cNBTCompound* R = Root(*Doc);
    EXPECT_EQ(R->m_Doubles.at(""), 3.0);
    EXPECT_TRUE(R->m_Lists.at("Pos")->m_List.empty());
    Doc->Clear();
    EXPECT_TRUE(Doc->UnkeptLists().empty());
    // The count is kept apart from the records, since it can exceed them, so Clear has to reset
    // both.
    EXPECT_EQ(Doc->UnkeptListCount(), 0u);
}

// ---------------------------------------------------------------------------
// Tree and document release

TEST(Tree, ClearReleasesEverythingAndKeepsParent)
{
    // Declared before Node, so it is destroyed after it and Node's parent pointer stays valid
    // throughout.
    cNBTCompound Parent(nullptr);
    cNBTCompound Node(&Parent);
    Node.PutCompound("c");
    cNBTCompound* Child = Node.m_Compounds.at("c");
    Child->PutList("L", cNBTCompound::TAG_Compound);
    Child->OpenList("L");
    for (int i = 0; i < 3; i++)
    {
        Child->PutCompound("");
        // An item of a list is in no map, so it is fetched from the end of the open list.
        auto* Item = static_cast<cNBTCompound*>(Child->m_CurrentList->m_List.back());
        // The compound takes over the array: nothing here deletes it, and Clear has to release it.
        // It must therefore come from new[]. Its contents are never read, so they are left unset.
        Item->PutByteArray("a", new char[16], 16);
        Item->PutList("f", cNBTCompound::TAG_Float);
        Item->OpenList("f");
        Item->PutFloat("", 1.0f);
    }
    // Null entries like those a failed open leaves behind; the release has to cope with them.
    Node.m_Compounds["null"] = nullptr;
    Node.m_Lists["null"] = nullptr;
    Node.PutList("open", cNBTCompound::TAG_Int);
    // Leaves a list open, because Clear must also reset m_CurrentList, which would otherwise point
    // at a deleted list.
    Node.OpenList("open");
    Node.m_Strings["s"] = "text";

    Node.Clear();
    EXPECT_TRUE(Node.m_Compounds.empty());
    EXPECT_TRUE(Node.m_Lists.empty());
    EXPECT_TRUE(Node.m_Strings.empty());
    EXPECT_EQ(Node.m_CurrentList, nullptr);
    // Clear empties the contents but leaves the node in its place in the tree.
    EXPECT_EQ(Node.m_ParentCompound, &Parent);
}

// Trees of every kind of owned node, released by delete alone; the sanitizer build fails the
// test on a leak or a double release.
void FillWithOwnedNodes(cNBTCompound& a_Node)
{
    // Covers both ways a compound owns another: by name in the map and as an item of a list.
    a_Node.PutCompound("c");
    cNBTCompound* Child = a_Node.m_Compounds.at("c");
    Child->PutList("L", cNBTCompound::TAG_Compound);
    Child->OpenList("L");
    for (int i = 0; i < 2; i++)
    {
        Child->PutCompound("");
        auto* Item = static_cast<cNBTCompound*>(Child->m_CurrentList->m_List.back());
        Item->PutByteArray("a", new char[16], 16);
        Item->m_IntArrays["i"] = {1, 2};
        Item->PutList("f", cNBTCompound::TAG_Float);
        Item->OpenList("f");
        Item->PutFloat("", 1.0f);
    }
    // A list replaced while still open is kept aside until release.
    Child->PutList("L", cNBTCompound::TAG_Int);
    // The caller hands the array over here as well, and deleting a_Node is all that may free it.
    a_Node.PutByteArray("b", new char[8], 8);
    a_Node.m_LongArrays["l"] = {3};
    a_Node.m_Compounds["null"] = nullptr;
}

TEST(Tree, DeleteAloneReleasesEverything)
{
    // Allocated with new so that the destructor runs at a chosen point and no Clear comes before
    // it.
    auto* Node = new cNBTCompound(nullptr);
    FillWithOwnedNodes(*Node);
    delete Node;

    auto* Floats = new cNBTList(nullptr, cNBTCompound::TAG_Float);
    // The list owns its items through void pointers, so its element tag must tell the destructor
    // what to delete: single floats here, compounds below. An item pushed under the wrong tag
    // would be released as the wrong type.
    Floats->m_List.push_back(new float(1.0f));
    delete Floats;

    auto* Compounds = new cNBTList(nullptr, cNBTCompound::TAG_Compound);
    auto* Item = new cNBTCompound(nullptr);
    FillWithOwnedNodes(*Item);
    // The list becomes the owner of Item, so deleting Item separately would release it twice.
    Compounds->m_List.push_back(Item);
    delete Compounds;

    // Cleared first, then deleted, as before: nothing is released twice.
    auto* Cleared = new cNBTCompound(nullptr);
    FillWithOwnedNodes(*Cleared);
    Cleared->Clear();
    delete Cleared;
}

TEST(Tree, MapsIterateInByteOrder)
{
    cNBTCompound Node(nullptr);
    for (const char* Name : {"xPos", "Level", "", "Data", "Blocks", "B", "\xff", "a"})
    {
        Node.m_Integers[Name] = 0;
    }
    std::vector<std::string> Order;
    for (const auto& Entry : Node.m_Integers)
    {
        Order.push_back(Entry.first);
    }
    // Names compare byte by byte as unsigned values: capitals come before small letters, a prefix
    // before the longer name, and "\xff" last even where char is signed.
    EXPECT_EQ(Order,
              (std::vector<std::string>{"", "B", "Blocks", "Data", "Level", "a", "xPos", "\xff"}));
}

TEST(Document, ClearFromDeepCursorIsSilent)
{
    auto Doc = MakeDocument(NestedCompounds(50));
    Doc->ParseData();
    // Moves the cursor 50 levels down, into compounds that Clear is about to delete.
    for (int i = 0; i < 50; i++)
    {
        Doc->OpenCompound("c");
    }
    // An arbitrary marker: Clear drops the buffer and its size but leaves m_Index as it is.
    Doc->m_Index = 7;
    CaptureStdout();
    Doc->Clear();
    // Returning the cursor to the root must not go through a close that warns on reaching it.
    EXPECT_EQ(Captured(), "");
    EXPECT_EQ(Doc->m_CurrentCompound, Doc.get());
    EXPECT_EQ(Doc->m_Buffer, nullptr);
    EXPECT_EQ(Doc->m_BufferSize, 0u);
    EXPECT_EQ(Doc->m_Index, 7u);
    EXPECT_TRUE(Doc->m_Compounds.empty());

    Doc->Clear(); // no buffer: nothing to release twice
    EXPECT_EQ(Doc->m_BufferSize, 0u);
}

TEST(Document, DestroyedWithDeepCursor)
{
    // Differs from the test above in that no Clear is called: the destructor alone has to deal
    // with a cursor deep inside the tree it releases.
    auto Doc = MakeDocument(NestedCompounds(200));
    Doc->ParseData();
    for (int i = 0; i < 200; i++)
    {
        Doc->OpenCompound("c");
    }
    CaptureStdout();
    // The destructor runs inside the capture, so a warning printed during the release would be
    // caught.
    Doc.reset();
    EXPECT_EQ(Captured(), "");
}

// ---------------------------------------------------------------------------
// A realistic chunk, read as the converter reads it

std::string ArrayOf(size_t a_Size, unsigned a_Seed)
{
    std::string Out(a_Size, '\0');
    for (size_t i = 0; i < a_Size; i++)
    {
        // Seed 1 gives 1, 32, 63 and so on, wrapping at 256. Since 31 is odd, the pattern passes
        // through all 256 byte values before it repeats, so a shifted read shows. Another seed
        // changes every byte, so swapped arrays show too.
        Out[i] = static_cast<char>((i * 31 + a_Seed) & 0xff);
    }
    return Out;
}

// Builds a root "" with "Level" inside, holding scalars, byte arrays and lists of compounds that
// contain lists themselves. The lists' counts have to agree with the items written after them,
// because the writer is given each count up front.
std::string RealisticChunk()
{
    cNbtBytes Data;
    Data.Compound("").Compound("Level");
    Data.Int("xPos", -3).Int("zPos", 12).Long("LastUpdate", 123456789);
    Data.ByteArray("Blocks", ArrayOf(32768, 1)).ByteArray("Data", ArrayOf(16384, 2));
    Data.ByteArray("SkyLight", ArrayOf(16384, 3)).ByteArray("BlockLight", ArrayOf(16384, 4));
    Data.ByteArray("HeightMap", ArrayOf(256, 5)).Byte("TerrainPopulated", 1);
    Data.List("Entities", cNBTCompound::TAG_Compound, 2);
    for (int i = 0; i < 2; i++)
    {
        // Items of a compound list have no header: their fields follow directly, and the End after
        // "Rotation" closes the item.
        Data.String("id", i ? "Boar" : "Drop").Short("Health", 10);
        Data.List("Pos", cNBTCompound::TAG_Double, 3)
            .DoublePayload(1.5)
            .DoublePayload(64)
            .DoublePayload(-7.25);
        Data.List("Motion", cNBTCompound::TAG_Double, 3)
            .DoublePayload(0)
            .DoublePayload(-0.08)
            .DoublePayload(0.5);
        Data.List("Rotation", cNBTCompound::TAG_Float, 2).FloatPayload(90.0f).FloatPayload(0.0f);
        Data.End();
    }
    Data.List("TileEntities", cNBTCompound::TAG_Compound, 1);
    Data.String("id", "Chest").Int("x", -48).Int("y", 64).Int("z", 192);
    Data.List("Items", cNBTCompound::TAG_Compound, 2);
    Data.Byte("Slot", 0).Short("id", 4).Byte("Count", 64).End();
    Data.Byte("Slot", 1).Short("id", 17).Byte("Count", 3).End();
    // Closes the chest. The two items before it have their own end bytes, and the line below
    // closes "Level" and then the root.
    Data.End();
    Data.End().End();
    return Data.Bytes();
}

TEST(RealisticChunk, ParsedAndReadLikeTheConverter)
{
    auto Doc = MakeDocument(RealisticChunk());
    CaptureStdout();
    Doc->ParseData();
    // The root compound has the empty name and must be opened before "Level" can be found.
    Doc->OpenCompound("");
    Doc->OpenCompound("Level");
    int X = Doc->GetInteger("xPos");
    int Z = Doc->GetInteger("zPos");
    struct
    {
        const char* m_Name;
        size_t m_Size;
        unsigned m_Seed;
    } Arrays[] = {
        {"Blocks", 32768, 1}, {"Data", 16384, 2}, {"SkyLight", 16384, 3}, {"BlockLight", 16384, 4}};
    for (const auto& Array : Arrays)
    {
        char* Bytes = Doc->GetByteArray(Array.m_Name);
        ASSERT_NE(Bytes, nullptr) << Array.m_Name;
        // Checked before the comparison below, which reads m_Size bytes from the pointer and would
        // run past a shorter array.
        ASSERT_EQ(Doc->GetByteArrayLength(Array.m_Name), static_cast<int>(Array.m_Size));
        EXPECT_EQ(std::string(Bytes, Array.m_Size), ArrayOf(Array.m_Size, Array.m_Seed))
            << Array.m_Name;
    }
    // Kept for the checks further down, because the closes move the cursor away. The tree owns the
    // compound, so the pointer is good for as long as Doc lives.
    cNBTCompound* Level = Doc->m_CurrentCompound;
    Doc->CloseCompound();
    Doc->CloseCompound();
    EXPECT_EQ(Captured(), "");
    EXPECT_EQ(X, -3);
    EXPECT_EQ(Z, 12);
    EXPECT_EQ(Doc->m_CurrentCompound, Doc.get());
    // Equal rather than at least, because every compound was closed and the last end byte is the
    // last byte of the buffer.
    EXPECT_EQ(Doc->m_Index, Doc->m_BufferSize);

    EXPECT_EQ(Level->m_Longs.at("LastUpdate"), 123456789);
    const cNBTList* Entities = Level->m_Lists.at("Entities");
    ASSERT_EQ(Entities->m_List.size(), 2u);
    auto* Boar = static_cast<cNBTCompound*>(Entities->m_List.back());
    EXPECT_EQ(Boar->m_Strings.at("id"), "Boar");
    EXPECT_EQ(Boar->m_Doubles.at(""), 0.5); // a double list leaves its last element
    EXPECT_EQ(Boar->m_Lists.at("Rotation")->m_List.size(), 2u);
    auto* Chest = static_cast<cNBTCompound*>(Level->m_Lists.at("TileEntities")->m_List.front());
    EXPECT_EQ(Chest->m_Lists.at("Items")->m_List.size(), 2u);
}

// Chunks of the later layout carry an int array before the block arrays; the parse used to stop
// there and leave the chunk without its arrays.
TEST(RealisticChunk, IntArrayBeforeBlockArraysParsesAllFour)
{
    std::vector<int32_t> Heights(256);
    for (size_t i = 0; i < Heights.size(); i++)
    {
        // Runs 0 to 127 twice, so the 256 heights are not all alike and a misplaced read would
        // show.
        Heights[i] = static_cast<int32_t>(i % 128);
    }
    cNbtBytes Data;
    Data.Compound("").Compound("Level").Int("xPos", 4).Int("zPos", -5);
    // Both array kinds come before the block arrays, so a wrong payload size for either would make
    // the parser misread what follows.
    Data.IntArray("HeightMap", Heights).LongArray("Ticks", {1, -1});
    Data.ByteArray("Blocks", ArrayOf(32768, 1)).ByteArray("Data", ArrayOf(16384, 2));
    Data.ByteArray("SkyLight", ArrayOf(16384, 3)).ByteArray("BlockLight", ArrayOf(16384, 4));
    Data.End().End();
    auto Doc = MakeDocument(Data.Bytes());
    EXPECT_EQ(ParseQuietly(*Doc), "");
    CaptureStdout();
    Doc->OpenCompound("");
    Doc->OpenCompound("Level");
    EXPECT_EQ(Doc->GetInteger("zPos"), -5);
    for (const char* Name : {"Blocks", "Data", "SkyLight", "BlockLight"})
    {
        EXPECT_NE(Doc->GetByteArray(Name), nullptr) << Name;
    }
    EXPECT_EQ(Doc->GetByteArrayLength("Blocks"), 32768);
    // The last array in the data is compared in full: it is right only if everything before it was
    // consumed exactly.
    EXPECT_EQ(std::string(Doc->GetByteArray("BlockLight"), 16384), ArrayOf(16384, 4));
    EXPECT_EQ(Doc->m_CurrentCompound->m_IntArrays.at("HeightMap"), Heights);
    EXPECT_EQ(Doc->m_CurrentCompound->m_LongArrays.at("Ticks"), (std::vector<int64_t>{1, -1}));
    EXPECT_EQ(Captured(), "");
}

// ---------------------------------------------------------------------------
// How a parse ended

using eParseEnd = cNBTData::eParseEnd;

struct ParseEndCase
{
    // Names the test, so it has to be unique in the table below.
    const char* m_Label;
    std::string m_Bytes;
    // The ending the parser must report for m_Bytes. The messages printed along the way are not
    // compared in these rows.
    eParseEnd m_End;
};

void PrintTo(const ParseEndCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

class ParseEnd : public testing::TestWithParam<ParseEndCase>
{
};

// ParseEndText serves to make a failure readable. EXPECT_EQ on two C strings compares the
// pointers, which works here because both come from the same function.
TEST_P(ParseEnd, IsReported)
{
    const ParseEndCase& Case = GetParam();
    auto Doc = MakeDocument(Case.m_Bytes);
    ParseQuietly(*Doc);
    EXPECT_EQ(cNBTData::ParseEndText(Doc->LastParseEnd()), cNBTData::ParseEndText(Case.m_End));
    // Whole is the one ending that counts as complete; an empty buffer does not.
    EXPECT_EQ(Doc->ParsedWhole(), Case.m_End == eParseEnd::Whole);
}

// One shared chunk, as several rows below cut it at different places. Objects at namespace scope
// are initialized in order of definition, so it stays above the table that uses it.
const std::string kChunk = RealisticChunk();

// Has a nested compound, an int, a byte array and a double list in just 57 bytes, small enough to
// be parsed once for every prefix.
std::string SmallChunk()
{
    return cNbtBytes()
        .Compound("")
        .Compound("Level")
        .Int("xPos", 1)
        .ByteArray("Blocks", "abc")
        .List("P", cNBTCompound::TAG_Double, 1)
        .DoublePayload(1)
        .End()
        .End()
        .Bytes();
}

// Zeros at the top level are skipped, so trailing zeros leave a chunk whole, zeros alone count as
// empty, and an unknown tag behind zeros is still found. Two bytes of the chunk end halfway
// through the root name's length. The first 1000 end inside "Blocks", whose payload starts at
// offset 67. Without its final byte the chunk lacks just the root's end byte, and that already
// counts as cut off.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseEnd,
    testing::Values(
        ParseEndCase{"WholeChunk", kChunk, eParseEnd::Whole},
        ParseEndCase{"TrailingZerosAfterTheChunk", kChunk + Repeat('\0', 3), eParseEnd::Whole},
        ParseEndCase{"BareTopLevelValues", cNbtBytes().Int("a", 1).IntArray("i", {}).Bytes(),
                     eParseEnd::Whole},
        ParseEndCase{"NoBytes", "", eParseEnd::Empty},
        ParseEndCase{"OnlyZeros", Repeat('\0', 5), eParseEnd::Empty},
        ParseEndCase{"CutInTheRootName", kChunk.substr(0, 2), eParseEnd::CutOff},
        ParseEndCase{"CutInsideBlocks", kChunk.substr(0, 1000), eParseEnd::CutOff},
        ParseEndCase{"CutBeforeTheLastEndByte", kChunk.substr(0, kChunk.size() - 1),
                     eParseEnd::CutOff},
        // The buffer ends after a whole element, before the list's last one.
        ParseEndCase{"ListCountBeyondData",
                     cNbtBytes().List("L", cNBTCompound::TAG_Int, 2).Big(5, 4).Bytes(),
                     eParseEnd::CutOff},
        ParseEndCase{
            "ArrayCountBeyondData",
            cNbtBytes().Header(cNBTCompound::TAG_LongArray, "l").Big(2, 4).Big(1, 8).Bytes(),
            eParseEnd::CutOff},
        ParseEndCase{"UnknownTag", cNbtBytes().Int("a", 1).Raw({0x0D, 0, 0}).Bytes(),
                     eParseEnd::UnknownTag},
        ParseEndCase{"UnknownTagInsideACompound",
                     cNbtBytes().Compound("").Raw({0xF0}).End().Bytes(), eParseEnd::UnknownTag},
        ParseEndCase{"UnknownTagAfterZeros", Bytes({0, 0, 0x0D}), eParseEnd::UnknownTag},
        ParseEndCase{"TooDeep", NestedCompounds(cNBTData::MAX_NESTING_DEPTH + 1),
                     eParseEnd::TooDeep},
        ParseEndCase{"NegativeLengthInsideACompound",
                     cNbtBytes()
                         .Compound("")
                         .Header(cNBTCompound::TAG_ByteArray, "Blocks")
                         .Big(0xFFFFFFFF, 4)
                         .End()
                         .Bytes(),
                     eParseEnd::NegativeLength},
        // Too few bytes to read the length at all: cut off, whatever they would have said.
        ParseEndCase{"NegativeLengthCutShort",
                     cNbtBytes().Header(cNBTCompound::TAG_ByteArray, "a").Raw({0xFF, 0xFF}).Bytes(),
                     eParseEnd::CutOff}),
    [](const testing::TestParamInfo<ParseEndCase>& a_Info) { return a_Info.param.m_Label; });

TEST(ParseEnd, EveryProperPrefixOfAChunkIsCutOff)
{
    const std::string Chunk = SmallChunk();
    // Starts at 1 because the prefix of no bytes is Empty, not CutOff. It stops before the full
    // size because the last byte closes the root.
    for (size_t Length = 1; Length < Chunk.size(); Length++)
    {
        auto Doc = MakeDocument(Chunk.substr(0, Length));
        ParseQuietly(*Doc);
        EXPECT_EQ(Doc->LastParseEnd(), eParseEnd::CutOff) << Length;
    }
    auto Doc = MakeDocument(Chunk);
    ParseQuietly(*Doc);
    EXPECT_TRUE(Doc->ParsedWhole());
}

// The ending reads NotParsed until ParseData has been called, and a refused call counts as an
// ending of its own.
TEST(ParseEnd, BeforeAnyParseAndWhenNotDecompressed)
{
    auto Doc = MakeDocument(SmallChunk());
    EXPECT_EQ(Doc->LastParseEnd(), eParseEnd::NotParsed);
    Doc->m_bDecompressed = false;
    ParseQuietly(*Doc);
    EXPECT_EQ(Doc->LastParseEnd(), eParseEnd::NotDecompressed);
    // A later parse tells its own ending, not the one before.
    Doc->m_bDecompressed = true;
    // The bytes are still unread after the refusal, so setting the flag is enough for a normal
    // parse.
    ParseQuietly(*Doc);
    EXPECT_TRUE(Doc->ParsedWhole());
}

TEST(ParseEnd, Texts)
{
    const std::pair<eParseEnd, const char*> Texts[] = {
        {eParseEnd::NotParsed, "not parsed"},
        {eParseEnd::Whole, "whole"},
        {eParseEnd::Empty, "empty"},
        {eParseEnd::CutOff, "cut off"},
        {eParseEnd::UnknownTag, "unknown tag"},
        {eParseEnd::TooDeep, "nested too deep"},
        {eParseEnd::NotDecompressed, "not decompressed"}};
    for (const auto& Text : Texts)
    {
        // EXPECT_STREQ compares the characters, so the wording itself is fixed here and a change
        // of a text has to be made in both places.
        EXPECT_STREQ(cNBTData::ParseEndText(Text.first), Text.second);
    }
}

// ---------------------------------------------------------------------------
// Where messages go

struct MessageCase
{
    // Names the test, with the same limits as the other labels.
    const char* m_Label;
    // Used to build two equal documents, one that prints and one that captures.
    std::string m_Bytes;
    // Runs once on each of the two documents, so it may depend on nothing but its argument. It
    // must cause at least one message and leave the cursor at the root, as the end of the test
    // relies on both.
    std::function<void(cNBTData&)> m_Action;
};

void PrintTo(const MessageCase& a_Case, std::ostream* a_Out)
{
    *a_Out << a_Case.m_Label;
}

class CapturedMessages : public testing::TestWithParam<MessageCase>
{
};

// Runs the same action on two documents, first printing and then capturing, and compares the two
// texts. The expected text is never written out, so a reworded message needs no change here.
TEST_P(CapturedMessages, EqualWhatStandardOutputGets)
{
    const MessageCase& Case = GetParam();
    auto Printing = MakeDocument(Case.m_Bytes);
    CaptureStdout();
    Case.m_Action(*Printing);
    const std::string Printed = Captured();
    ASSERT_FALSE(Printed.empty()); // every row makes the library say something

    // A second document rather than the first again, since the action changes the tree, for
    // example by adding null entries, and could print something else the second time.
    auto Capturing = MakeDocument(Case.m_Bytes);
    // Text already in the string must still be there afterwards: messages are appended, not
    // assigned.
    std::string Into = "before\n";
    Capturing->CaptureMessages(&Into);
    CaptureStdout();
    Case.m_Action(*Capturing);
    // Captured text must not be printed as well.
    EXPECT_EQ(Captured(), "");
    EXPECT_TRUE(Into == "before\n" + Printed) << Into;

    // Back to standard output.
    Capturing->CaptureMessages(nullptr);
    CaptureStdout();
    Capturing->CloseCompound();
    EXPECT_EQ(Captured(), "WARNING: Could not close NBT Compound, already at root!\n");
}

// A chunk whose Level holds a list of compounds, each with a nested compound.
std::string ChunkWithItems()
{
    // The four End bytes close "Inner", the list item, "Level" and the root, in that order.
    return cNbtBytes()
        .Compound("")
        .Compound("Level")
        .Int("xPos", 1)
        .IntArray("HeightMap", {1, 2})
        .List("E", cNBTCompound::TAG_Compound, 1)
        .Compound("Inner")
        .Byte("b", 1)
        .End()
        .End()
        .End()
        .End()
        .Bytes();
}

INSTANTIATE_TEST_SUITE_P(
    Table, CapturedMessages,
    testing::Values(
        MessageCase{"UnknownTagAndItsDump", Bytes({0, 0, 0, 0x0D, 0, 0x42}),
                    [](cNBTData& d) { d.ParseData(); }},
        MessageCase{"NestingWarning", NestedCompounds(cNBTData::MAX_NESTING_DEPTH + 1),
                    [](cNBTData& d) { d.ParseData(); }},
        MessageCase{"NotDecompressed", "",
                    [](cNBTData& d)
                    {
                        d.m_bDecompressed = false;
                        d.ParseData();
                    }},
        MessageCase{"MissingLevel", Bytes({0x0A, 0, 0, 0}),
                    [](cNBTData& d)
                    {
                        // The missing "Level" gives the first warning and leaves the cursor in the
                        // root compound. The first close then succeeds, and the second finds the
                        // document already at the root and gives another warning.
                        d.ParseData();
                        d.OpenCompound("");
                        d.OpenCompound("Level");
                        d.CloseCompound();
                        d.CloseCompound();
                    }},
        // Warnings of compounds below the document, one of them an item of a list.
        MessageCase{"ListWarningsOfNestedCompounds", ChunkWithItems(),
                    [](cNBTData& d)
                    {
                        d.ParseData();
                        // Reaches the compounds through the maps, so the calls are made on them
                        // and not on the document. Their warnings must still end up where the
                        // document's messages go.
                        cNBTCompound* Level = d.m_Compounds.at("")->m_Compounds.at("Level");
                        Level->CloseList();
                        Level->OpenList("missing");
                        auto* Item =
                            static_cast<cNBTCompound*>(Level->m_Lists.at("E")->m_List.front());
                        // A compound inside a list item is two steps away from any named path, and
                        // its warnings have to find the same document.
                        Item->m_Compounds.at("Inner")->OpenList("nope");
                    }},
        MessageCase{"DumpOfTheTree", ChunkWithItems(),
                    [](cNBTData& d)
                    {
                        d.ParseData();
                        // Prints from three kinds of node, the document, a compound and a list, as
                        // each must write to the document's target.
                        d.PrintData();
                        d.m_Compounds.at("")->PrintData(2, "part");
                        d.m_Compounds.at("")->m_Compounds.at("Level")->m_Lists.at("E")->PrintData(
                            1, "E");
                    }},
        MessageCase{"CompressionMessages", "",
                    [](cNBTData& d)
                    {
                        // Called twice, first while the document counts as decompressed and then
                        // with the flag cleared and nothing in the buffer.
                        d.Decompress();
                        d.m_bDecompressed = false;
                        d.Decompress();
                    }}),
    [](const testing::TestParamInfo<MessageCase>& a_Info) { return a_Info.param.m_Label; });

// The target belongs to a document and not to the program: a second document and a compound
// without a document go on printing while the first one captures.
TEST(MessagePath, OnlyTheCapturingDocumentIsCaptured)
{
    auto Capturing = MakeDocument("");
    auto Printing = MakeDocument("");
    std::string Into;
    Capturing->CaptureMessages(&Into);
    cNBTCompound Free(nullptr); // belongs to no document
    CaptureStdout();
    Capturing->OpenList("a");
    Printing->OpenList("b");
    Free.CloseList();
    // The warning for "a" must be missing here, and the other two must appear in the order of the
    // calls.
    EXPECT_EQ(Captured(), "WARNING: Could not open NBT List b\n"
                          "WARNING: Could not close NBT List, no list open!\n");
    EXPECT_EQ(Into, "WARNING: Could not open NBT List a\n");
}

TEST(MessagePath, EachThreadCapturesItsOwnDocuments)
{
    constexpr int kThreads = 4;
    // One slot per thread, all created before the threads start. Each thread writes only its own
    // slot and the vector never grows, so no lock is needed.
    std::vector<std::string> Got(kThreads);
    std::vector<std::thread> Threads;
    // Every round starts when all threads have reached it, so that their documents print at
    // the same time rather than one thread after another.
    std::atomic<int> Arrived{0};
    auto StartTogether = [&Arrived](int a_Round)
    {
        // The counter is never reset. With 4 threads, round 0 opens at 4 arrivals and round 1 at
        // 8, so a slow thread still finds its round open after a faster one has gone on to the
        // next.
        Arrived++;
        while (Arrived.load() < (a_Round + 1) * kThreads)
        {
            std::this_thread::yield();
        }
    };
    // Standard output belongs to the whole process, so one capture is started before the threads
    // and ended after them; the threads must not start their own.
    CaptureStdout();
    for (int t = 0; t < kThreads; t++)
    {
        // The number t is copied because the loop goes on changing it. The other two are held by
        // reference and outlive the threads, which are joined below.
        Threads.emplace_back(
            [t, &Got, &StartTogether]
            {
                for (int Round = 0; Round < 200; Round++)
                {
                    StartTogether(Round);
                    auto Doc = MakeDocument(Bytes({0x0D}));
                    std::string Into;
                    Doc->CaptureMessages(&Into);
                    Doc->ParseData();
                    // The name contains the thread's number, so a message that strayed to another
                    // thread's string would be recognized.
                    Doc->OpenCompound("thread" + std::to_string(t));
                    if (Round == 0)
                    {
                        // The first round sets the thread's reference text. Later rounds compare
                        // with it, and the reference itself is checked against the expected words
                        // at the end.
                        Got[static_cast<size_t>(t)] = Into;
                    }
                    else if (Into != Got[static_cast<size_t>(t)])
                    {
                        // Replaces the reference text, so the comparison after the join fails and
                        // shows this note instead.
                        Got[static_cast<size_t>(t)] = "differs in round " + std::to_string(Round);
                    }
                }
            });
    }
    for (std::thread& Thread : Threads)
    {
        // All threads must have ended before the capture is closed and the slots are read.
        Thread.join();
    }
    EXPECT_EQ(Captured(), "");
    for (int t = 0; t < kThreads; t++)
    {
        EXPECT_EQ(Got[static_cast<size_t>(t)],
                  std::string(
                      "UNKNOWN TAG d\n00 0d  13 \r\nWARNING: Could not open NBT Compound thread") +
                      std::to_string(t) + "\n");
    }
}

// ---------------------------------------------------------------------------
// Hostile input: the sanitizer build proves there is no bad access or leak

void ParseAndReadLikeTheConverter(const std::string& a_Bytes)
{
    // Repeats the converter's order of calls without assuming that any of them succeeds. When an
    // open fails, the cursor stays where it was and the lookups return defaults from there.
    auto Doc = MakeDocument(a_Bytes);
    Doc->ParseData();
    Doc->OpenCompound("");
    Doc->OpenCompound("Level");
    Doc->GetInteger("xPos");
    for (const char* Name : {"Blocks", "Data", "BlockLight", "SkyLight"})
    {
        char* Bytes = Doc->GetByteArray(Name);
        int Length = Doc->GetByteArrayLength(Name);
        // A null pointer must come with length 0, or a caller that trusts the length would read
        // through null.
        ASSERT_TRUE(Bytes != nullptr || Length == 0);
        if (Length > 0)
        {
            // Touches the last byte the length promises, so the address sanitizer can catch a
            // length greater than the allocation. The volatile keeps the compiler from dropping
            // the unused read.
            volatile char Last = Bytes[Length - 1];
            (void)Last;
        }
    }
    // Two closes undo two opens. Where an open failed, a close at the root merely warns, so the
    // cursor is at the document in every case.
    Doc->CloseCompound();
    Doc->CloseCompound();
    // The data may end inside open compounds, which can leave the index past the end, hence at
    // least and not equal.
    EXPECT_GE(Doc->m_Index, Doc->m_BufferSize);
    EXPECT_EQ(Doc->m_CurrentCompound, Doc.get());
}

TEST(HostileInput, EveryTruncationOfAChunk)
{
    // Mixes scalars, an array, a string, and lists with and without kept items, so that the cuts
    // fall inside each of these shapes.
    const std::string Chunk = cNbtBytes()
                                  .Compound("")
                                  .Compound("Level")
                                  .Int("xPos", 1)
                                  .ByteArray("Blocks", "abcdef")
                                  .String("s", "xyz")
                                  .List("P", cNBTCompound::TAG_Double, 2)
                                  .DoublePayload(1)
                                  .DoublePayload(2)
                                  .List("E", cNBTCompound::TAG_Compound, 1)
                                  .Float("f", 2.0f)
                                  .End()
                                  .List("R", cNBTCompound::TAG_Float, 1)
                                  .FloatPayload(3.0f)
                                  .End()
                                  .End()
                                  .Bytes();
    CaptureStdout();
    // Both ends are included: the empty buffer and the complete chunk.
    for (size_t Length = 0; Length <= Chunk.size(); Length++)
    {
        ParseAndReadLikeTheConverter(Chunk.substr(0, Length));
    }
    // Ends the capture and drops the text. The warnings differ from cut to cut and are not what is
    // tested.
    Captured();
}

TEST(HostileInput, RandomAndMutatedBuffers)
{
    // A fixed seed, so a failing round can be repeated by running the test again.
    std::mt19937 Random(12345);
    // Covers the root, the first scalars and the start of the "Blocks" payload. The array is thus
    // already cut off before a byte is changed.
    const std::string Chunk = RealisticChunk().substr(0, 400);
    CaptureStdout();
    for (int Round = 0; Round < 3000; Round++)
    {
        std::string Data;
        // Even rounds use short random buffers of 0 to 63 bytes. Odd rounds damage a real
        // beginning, which gets past the first headers more often than random bytes do.
        if (Round % 2 == 0)
        {
            Data.resize(Random() % 64);
            for (char& Byte : Data)
            {
                // Mostly small tag numbers and lengths, so the parser goes deep.
                Byte = static_cast<char>((Random() % 4 == 0) ? Random() : Random() % 12);
            }
        }
        else
        {
            Data = Chunk;
            for (int Flip = 0; Flip < 4; Flip++)
            {
                // Picks a position and a new value four times. Positions may repeat, so a round
                // changes four bytes at most.
                Data[Random() % Data.size()] = static_cast<char>(Random());
            }
        }
        ParseAndReadLikeTheConverter(Data);
    }
    Captured();
}

} // namespace
