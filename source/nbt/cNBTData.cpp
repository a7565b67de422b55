#include "nbt/cNBTData.h"

#include "support/Endian.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

namespace
{

// The one way out for the library's text: appended to a_Into when it is set, printed on
// standard output otherwise. Zero bytes that a format puts out (%c of a 0 byte) are kept.
void EmitV(std::string* a_Into, const char* a_Format, va_list a_Args)
    __attribute__((format(printf, 2, 0)));
void EmitV(std::string* a_Into, const char* a_Format, va_list a_Args)
{
    if (a_Into == nullptr)
    {
        vprintf(a_Format, a_Args);
        return;
    }
    va_list Measure;
    va_copy(Measure, a_Args);
    int Length = vsnprintf(nullptr, 0, a_Format, Measure);
    va_end(Measure);
    if (Length <= 0)
    {
        return;
    }
    size_t Start = a_Into->size();
    a_Into->resize(Start + static_cast<size_t>(Length) + 1);
    vsnprintf(&(*a_Into)[Start], static_cast<size_t>(Length) + 1, a_Format, a_Args);
    a_Into->resize(Start + static_cast<size_t>(Length)); // drop the terminator
}

// Lists of compounds and of floats keep their elements as items; a list of any other element
// tag keeps none, and the serializer writes it empty.
bool KeepsItems(int a_ElementTag)
{
    return (a_ElementTag == cNBTCompound::TAG_Compound) ||
           (a_ElementTag == cNBTCompound::TAG_Float);
}

void Emit(std::string* a_Into, const char* a_Format, ...) __attribute__((format(printf, 2, 3)));
void Emit(std::string* a_Into, const char* a_Format, ...)
{
    va_list Args;
    va_start(Args, a_Format);
    EmitV(a_Into, a_Format, Args);
    va_end(Args);
}

} // namespace

// ---------------------------------------------------------------------------
// cNBTCompound: tree and navigation

cNBTCompound::cNBTCompound(cNBTCompound* a_ParentCompound)
    : m_ParentCompound(a_ParentCompound), m_CurrentList(nullptr)
{
}

cNBTCompound::~cNBTCompound()
{
    Clear();
}

void cNBTCompound::Clear()
{
    for (auto& Entry : m_Compounds)
    {
        delete Entry.second; // its destructor releases its subtree
        Entry.second = nullptr;
    }
    m_Compounds.clear();

    for (auto& Entry : m_Lists)
    {
        delete Entry.second;
        Entry.second = nullptr;
    }
    m_Lists.clear();

    for (cNBTList* List : m_ReplacedOpenLists)
    {
        delete List;
    }
    m_ReplacedOpenLists.clear();

    for (auto& Entry : m_ByteArrays)
    {
        delete[] Entry.second;
    }

    m_Bytes.clear();
    m_Shorts.clear();
    m_Integers.clear();
    m_Longs.clear();
    m_Doubles.clear();
    m_Floats.clear();
    m_Strings.clear();
    m_ByteArrays.clear();
    m_ByteArrayLengths.clear();
    m_IntArrays.clear();
    m_LongArrays.clear();

    m_CurrentList = nullptr;
}

std::string* cNBTCompound::MessageSink() const
{
    const cNBTCompound* Root = this;
    while (Root->m_ParentCompound != nullptr)
    {
        Root = Root->m_ParentCompound;
    }
    const cNBTData* Document = dynamic_cast<const cNBTData*>(Root);
    return (Document != nullptr) ? Document->m_CapturedMessages : nullptr;
}

void cNBTCompound::Message(const char* a_Format, ...) const
{
    va_list Args;
    va_start(Args, a_Format);
    EmitV(MessageSink(), a_Format, Args);
    va_end(Args);
}

void cNBTCompound::PutCompound(std::string a_Name)
{
    auto NewCompound = std::make_unique<cNBTCompound>(this);
    if (m_CurrentList != nullptr)
    {
        m_CurrentList->m_List.push_back(NewCompound.release());
        return;
    }
    cNBTCompound*& Slot = m_Compounds[a_Name];
    delete Slot;
    Slot = NewCompound.release();
}

cNBTCompound* cNBTCompound::GetCompound(std::string a_Name)
{
    if (m_CurrentList != nullptr)
    {
        if ((m_CurrentList->m_TagType == TAG_Compound) && !m_CurrentList->m_List.empty())
        {
            return static_cast<cNBTCompound*>(m_CurrentList->m_List.back());
        }
        return nullptr;
    }
    return m_Compounds[a_Name];
}

void cNBTCompound::PutFloat(std::string a_Name, float a_Value)
{
    if (m_CurrentList != nullptr)
    {
        auto Item = std::make_unique<float>(a_Value);
        m_CurrentList->m_List.push_back(Item.get());
        Item.release();
        return;
    }
    m_Floats[a_Name] = a_Value;
}

void cNBTCompound::PutList(std::string a_Name, ENUM_TAG a_TagType)
{
    auto NewList = std::make_unique<cNBTList>(m_CurrentList, a_TagType);
    cNBTList*& Slot = m_Lists[a_Name];
    cNBTList* Replaced = Slot;
    Slot = NewList.release();
    if (Replaced != nullptr)
    {
        ReleaseReplacedList(Replaced);
    }
}

bool cNBTCompound::IsOnOpenListChain(const cNBTList* a_List) const
{
    for (const cNBTList* Open = m_CurrentList; Open != nullptr; Open = Open->m_ParentList)
    {
        if (Open == a_List)
        {
            return true;
        }
    }
    return false;
}

void cNBTCompound::ReleaseReplacedList(cNBTList* a_List)
{
    // CloseList still has to walk through an open list, so it must outlive its map entry.
    if (IsOnOpenListChain(a_List))
    {
        m_ReplacedOpenLists.push_back(a_List);
        return;
    }
    delete a_List;
}

bool cNBTCompound::OpenList(std::string a_Name)
{
    cNBTList* List = m_Lists[a_Name];
    if (List == nullptr)
    {
        Message("WARNING: Could not open NBT List %s\n", a_Name.c_str());
        return false;
    }
    m_CurrentList = List;
    return true;
}

bool cNBTCompound::CloseList()
{
    if (m_CurrentList == nullptr)
    {
        Message("WARNING: Could not close NBT List, no list open!\n");
        return false;
    }
    m_CurrentList = m_CurrentList->m_ParentList;
    return true;
}

void cNBTCompound::PutByteArray(const std::string& a_Name, char* a_Array, int a_Length)
{
    char*& Slot = m_ByteArrays[a_Name];
    delete[] Slot;
    Slot = a_Array;
    m_ByteArrayLengths[a_Name] = (a_Array != nullptr) ? a_Length : 0;
}

int cNBTCompound::ByteArrayLength(const std::string& a_Name) const
{
    auto Found = m_ByteArrayLengths.find(a_Name);
    return (Found != m_ByteArrayLengths.end()) ? Found->second : 0;
}

// ---------------------------------------------------------------------------
// cNBTList

cNBTList::cNBTList(cNBTList* a_ParentList, cNBTCompound::ENUM_TAG a_TagType)
    : m_ParentList(a_ParentList), m_TagType(a_TagType)
{
}

cNBTList::~cNBTList()
{
    Clear();
}

void cNBTList::Clear()
{
    for (void* Item : m_List)
    {
        if (m_TagType == cNBTCompound::TAG_Compound)
        {
            delete static_cast<cNBTCompound*>(Item);
        }
        else if (m_TagType == cNBTCompound::TAG_Float)
        {
            delete static_cast<float*>(Item);
        }
    }
    m_List.clear();
}

// ---------------------------------------------------------------------------
// cNBTData: document, read primitives, navigation

cNBTData::cNBTData(char* a_Buffer, unsigned int a_BufferSize)
    : cNBTCompound(nullptr), m_bDecompressed(true), m_CurrentCompound(this), m_Buffer(a_Buffer),
      m_BufferSize(a_BufferSize), m_Index(0), m_ParseFunctions{}, m_Stop(eParseEnd::Whole),
      m_bReadTag(false), m_ParseEnd(eParseEnd::NotParsed), m_Depth(0), m_UnkeptListCount(0),
      m_CapturedMessages(nullptr), m_bOverLimit(false)
{
    m_ParseFunctions[TAG_Byte] = &cNBTData::ParseByte;
    m_ParseFunctions[TAG_Short] = &cNBTData::ParseShort;
    m_ParseFunctions[TAG_Int] = &cNBTData::ParseInt;
    m_ParseFunctions[TAG_Long] = &cNBTData::ParseLong;
    m_ParseFunctions[TAG_Float] = &cNBTData::ParseFloat;
    m_ParseFunctions[TAG_Double] = &cNBTData::ParseDouble;
    m_ParseFunctions[TAG_ByteArray] = &cNBTData::ParseByteArray;
    m_ParseFunctions[TAG_String] = &cNBTData::ParseString;
    m_ParseFunctions[TAG_List] = &cNBTData::ParseList;
    m_ParseFunctions[TAG_Compound] = &cNBTData::ParseCompound;
    m_ParseFunctions[TAG_IntArray] = &cNBTData::ParseIntArray;
    m_ParseFunctions[TAG_LongArray] = &cNBTData::ParseLongArray;
}

cNBTData::~cNBTData()
{
    Clear();
}

void cNBTData::Clear()
{
    while (m_CurrentCompound != this && m_CurrentCompound->m_ParentCompound != nullptr)
    {
        m_CurrentCompound = m_CurrentCompound->m_ParentCompound;
    }
    m_CurrentCompound = this;
    cNBTCompound::Clear();
    m_UnkeptLists.clear();
    m_UnkeptListCount = 0;
    delete[] m_Buffer;
    m_Buffer = nullptr;
    m_BufferSize = 0;
}

bool cNBTData::OpenCompound(std::string a_Name)
{
    cNBTCompound* Child = m_CurrentCompound->GetCompound(a_Name);
    if (Child == nullptr)
    {
        Message("WARNING: Could not open NBT Compound %s\n", a_Name.c_str());
        return false;
    }
    m_CurrentCompound = Child;
    return true;
}

bool cNBTData::CloseCompound()
{
    if (m_CurrentCompound->m_ParentCompound == nullptr)
    {
        Message("WARNING: Could not close NBT Compound, already at root!\n");
        return false;
    }
    m_CurrentCompound = m_CurrentCompound->m_ParentCompound;
    return true;
}

bool cNBTData::OpenList(std::string a_Name)
{
    return m_CurrentCompound->OpenList(a_Name);
}

bool cNBTData::CloseList()
{
    return m_CurrentCompound->CloseList();
}

int cNBTData::GetInteger(std::string a_Name)
{
    return m_CurrentCompound->m_Integers[a_Name];
}

char* cNBTData::GetByteArray(std::string a_Name)
{
    return m_CurrentCompound->m_ByteArrays[a_Name];
}

int cNBTData::GetByteArrayLength(const std::string& a_Name) const
{
    return m_CurrentCompound->ByteArrayLength(a_Name);
}

bool cNBTData::HasBytes(uint64_t a_Count)
{
    if ((m_Index < m_BufferSize) && (m_BufferSize - m_Index >= a_Count))
    {
        return true;
    }
    StopParse(eParseEnd::CutOff);
    return false;
}

void cNBTData::StopParse(eParseEnd a_Why)
{
    if (!Stopped())
    {
        m_Stop = a_Why;
    }
    if (m_Index < m_BufferSize)
    {
        m_Index = m_BufferSize;
    }
}

// Reads 1 byte; checked.
char cNBTData::ReadByte()
{
    if (!HasBytes(1))
    {
        return 0;
    }
    return m_Buffer[m_Index++];
}

// Reads 2 bytes big-endian; checked.
short cNBTData::ReadShort()
{
    if (!HasBytes(2))
    {
        return 0;
    }
    short Value = static_cast<short>(
        Endian::ReadBig16(reinterpret_cast<const unsigned char*>(m_Buffer + m_Index)));
    m_Index += 2;
    return Value;
}

// Reads 4 bytes big-endian; checked.
int cNBTData::ReadInt()
{
    if (!HasBytes(4))
    {
        return 0;
    }
    int Value = static_cast<int>(
        Endian::ReadBig32(reinterpret_cast<const unsigned char*>(m_Buffer + m_Index)));
    m_Index += 4;
    return Value;
}

// Reads 8 bytes big-endian; checked.
long long cNBTData::ReadLong()
{
    if (!HasBytes(8))
    {
        return 0;
    }
    long long Value = static_cast<long long>(
        Endian::ReadBig64(reinterpret_cast<const unsigned char*>(m_Buffer + m_Index)));
    m_Index += 8;
    return Value;
}

// Reads 4 bytes big-endian as an IEEE single; checked.
float cNBTData::ReadFloat()
{
    return Endian::FloatFromBits(static_cast<uint32_t>(ReadInt()));
}

// Reads 8 bytes big-endian as an IEEE double; checked.
double cNBTData::ReadDouble()
{
    return Endian::DoubleFromBits(static_cast<uint64_t>(ReadLong()));
}

// Reads a 2-byte signed length and that many bytes; a length <= 0 is the empty
// name. Checked: a name cut off by the end of the buffer reads as empty.
std::string cNBTData::ReadName()
{
    short Length = ReadShort();
    if ((Length <= 0) || !HasBytes(static_cast<unsigned int>(Length)))
    {
        return std::string();
    }
    std::string Name(m_Buffer + m_Index, static_cast<size_t>(Length));
    m_Index += static_cast<unsigned int>(Length);
    return Name;
}

// ---------------------------------------------------------------------------
// cNBTData: parser

void cNBTData::ParseData()
{
    if (!m_bDecompressed)
    {
        Message("WARNING: ParseData() called while data was not decompressed\n");
        m_ParseEnd = eParseEnd::NotDecompressed;
        return;
    }
    m_Index = 0;
    m_Stop = eParseEnd::Whole;
    m_bReadTag = false;
    m_Depth = 0;
    m_UnkeptLists.clear();
    m_UnkeptListCount = 0;
    while (m_Index < m_BufferSize)
    {
        ParseTags();
    }
    m_ParseEnd = (!Stopped() && !m_bReadTag) ? eParseEnd::Empty : m_Stop;
}

cNBTData::eParseEnd cNBTData::LastParseEnd() const
{
    return m_ParseEnd;
}

bool cNBTData::ParsedWhole() const
{
    return m_ParseEnd == eParseEnd::Whole;
}

const char* cNBTData::ParseEndText(eParseEnd a_End)
{
    switch (a_End)
    {
    case eParseEnd::NotParsed:
        return "not parsed";
    case eParseEnd::Whole:
        return "whole";
    case eParseEnd::Empty:
        return "empty";
    case eParseEnd::CutOff:
        return "cut off";
    case eParseEnd::UnknownTag:
        return "unknown tag";
    case eParseEnd::TooDeep:
        return "nested too deep";
    case eParseEnd::NotDecompressed:
        return "not decompressed";
    case eParseEnd::NegativeLength:
        return "negative length";
    }
    return "not parsed";
}

void cNBTData::ParseTags()
{
    if (m_Index >= m_BufferSize)
    {
        return;
    }
    signed char Tag = static_cast<signed char>(m_Buffer[m_Index]);
    if (IsKnownTag(Tag))
    {
        m_bReadTag = true;
        m_Index++;
        Dispatch(Tag, true);
        return;
    }
    if (Tag == TAG_End)
    {
        m_Index++;
        return;
    }

    Message("UNKNOWN TAG %x\n", static_cast<int>(Tag));
    unsigned int First = (m_Index > 10) ? m_Index - 10 : 0;
    unsigned int Last = m_Index + 9;
    for (unsigned int i = First; (i <= Last) && (i < m_BufferSize); i++)
    {
        unsigned char Byte = static_cast<unsigned char>(m_Buffer[i]);
        Message("%02i %02x %3i %c\n", static_cast<int>(i), Byte, Byte, Byte);
    }
    StopParse(eParseEnd::UnknownTag);
}

bool cNBTData::IsKnownTag(int a_Tag)
{
    return (a_Tag >= TAG_Byte) && (a_Tag <= TAG_LongArray);
}

void cNBTData::Dispatch(int a_Tag, bool a_bNamed)
{
    ParseFunction Parser = m_ParseFunctions[a_Tag];
    (this->*Parser)(a_bNamed);
}

bool cNBTData::EnterLevel()
{
    if (m_Depth >= MAX_NESTING_DEPTH)
    {
        Message("WARNING: NBT data nested deeper than %i levels, parse stopped\n",
                MAX_NESTING_DEPTH);
        StopParse(eParseEnd::TooDeep);
        return false;
    }
    m_Depth++;
    return true;
}

void cNBTData::ParseByte(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    char Value = ReadByte();
    if (!Stopped())
    {
        m_CurrentCompound->m_Bytes[Name] = Value;
    }
}

void cNBTData::ParseShort(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    short Value = ReadShort();
    if (!Stopped())
    {
        m_CurrentCompound->m_Shorts[Name] = Value;
    }
}

void cNBTData::ParseInt(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    int Value = ReadInt();
    if (!Stopped())
    {
        m_CurrentCompound->m_Integers[Name] = Value;
    }
}

void cNBTData::ParseLong(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    long long Value = ReadLong();
    if (!Stopped())
    {
        m_CurrentCompound->m_Longs[Name] = Value;
    }
}

void cNBTData::ParseFloat(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    float Value = ReadFloat();
    if (!Stopped())
    {
        m_CurrentCompound->PutFloat(Name, Value);
    }
}

void cNBTData::ParseDouble(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    double Value = ReadDouble();
    if (!Stopped())
    {
        m_CurrentCompound->m_Doubles[Name] = Value;
    }
}

bool cNBTData::RefusedAsNegative(long a_Length, const char* a_What)
{
    if ((a_Length >= 0) || Stopped())
    {
        return false;
    }
    Message("WARNING: NBT %s length %li is negative, parse stopped\n", a_What, a_Length);
    StopParse(eParseEnd::NegativeLength);
    return true;
}

void cNBTData::ParseString(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    // A value's length is read ahead of ReadName, which takes a negative one as empty.
    if (HasBytes(2) &&
        RefusedAsNegative(static_cast<short>(Endian::ReadBig16(
                              reinterpret_cast<const unsigned char*>(m_Buffer + m_Index))),
                          "string"))
    {
        return;
    }
    std::string Value = ReadName();
    if (!Stopped())
    {
        m_CurrentCompound->m_Strings[Name] = std::move(Value);
    }
}

// A count beyond the bytes left is refused before anything is allocated; the size is
// taken in 64 bits, so no count can wrap it.
bool cNBTData::ReadArrayCount(unsigned int a_Width, unsigned int& a_Count)
{
    int Count = ReadInt();
    const char* What = (a_Width == 1) ? "byte array" : ((a_Width == 4) ? "int array" : "long array");
    if (Stopped() || RefusedAsNegative(Count, What))
    {
        return false;
    }
    a_Count = static_cast<unsigned int>(Count);
    return (a_Count == 0) || HasBytes(uint64_t(a_Count) * a_Width);
}

void cNBTData::ParseByteArray(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    unsigned int Size;
    if (!ReadArrayCount(1, Size))
    {
        return;
    }
    std::unique_ptr<char[]> Array(new char[Size]);
    if (Size > 0)
    {
        std::memcpy(Array.get(), m_Buffer + m_Index, Size);
        m_Index += Size;
    }
    m_CurrentCompound->PutByteArray(Name, Array.release(), static_cast<int>(Size));
}

// Items of 4 bytes big-endian each; ReadArrayCount has checked that they are all there.
void cNBTData::ParseIntArray(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    unsigned int Count;
    if (!ReadArrayCount(4, Count))
    {
        return;
    }
    const unsigned char* Items = reinterpret_cast<const unsigned char*>(m_Buffer + m_Index);
    std::vector<int32_t> Array(Count);
    for (unsigned int i = 0; i < Count; i++)
    {
        Array[i] = static_cast<int32_t>(Endian::ReadBig32(Items + 4 * size_t(i)));
    }
    m_Index += 4 * Count;
    m_CurrentCompound->m_IntArrays[Name] = std::move(Array);
}

// Items of 8 bytes big-endian each; ReadArrayCount has checked that they are all there.
void cNBTData::ParseLongArray(bool a_bNamed)
{
    std::string Name = a_bNamed ? ReadName() : std::string();
    unsigned int Count;
    if (!ReadArrayCount(8, Count))
    {
        return;
    }
    const unsigned char* Items = reinterpret_cast<const unsigned char*>(m_Buffer + m_Index);
    std::vector<int64_t> Array(Count);
    for (unsigned int i = 0; i < Count; i++)
    {
        Array[i] = static_cast<int64_t>(Endian::ReadBig64(Items + 8 * size_t(i)));
    }
    m_Index += 8 * Count;
    m_CurrentCompound->m_LongArrays[Name] = std::move(Array);
}

void cNBTData::ParseList(bool a_bNamed)
{
    if (!EnterLevel())
    {
        return;
    }
    std::string Name = a_bNamed ? ReadName() : std::string();
    signed char ElementTag = static_cast<signed char>(ReadByte());
    int Count = ReadInt();
    if (!Stopped() && !RefusedAsNegative(Count, "list"))
    {
        m_CurrentCompound->PutList(Name, static_cast<ENUM_TAG>(ElementTag));
        OpenList(Name);
        bool HasParser = IsKnownTag(ElementTag);
        int Parsed = 0;
        for (; HasParser && (Parsed < Count) && (m_Index < m_BufferSize); Parsed++)
        {
            Dispatch(ElementTag, false);
        }
        // An element that stopped the parse was not read whole.
        int Read = Stopped() ? Parsed - 1 : Parsed;
        if (HasParser && (Parsed < Count))
        {
            StopParse(eParseEnd::CutOff); // the buffer ended before the last element
        }
        m_CurrentCompound->CloseList();
        // The elements of an unnamed list (an element of a list of lists) are its parent's.
        if (a_bNamed && (Read > 0) && !KeepsItems(ElementTag))
        {
            NoteUnkeptList(std::move(Name), static_cast<ENUM_TAG>(ElementTag), Read);
        }
    }
    m_Depth--;
}

void cNBTData::NoteUnkeptList(std::string&& a_Name, ENUM_TAG a_ElementTag, int a_Read)
{
    m_UnkeptListCount++;
    if (m_UnkeptLists.capacity() == 0)
    {
        // One allocation for the few lists a chunk's entities bring (Pos, Motion).
        m_UnkeptLists.reserve(16);
    }
    if (m_UnkeptLists.size() < MAX_UNKEPT_LISTS)
    {
        m_UnkeptLists.push_back({std::move(a_Name), a_ElementTag, a_Read});
    }
}

void cNBTData::ParseCompound(bool a_bNamed)
{
    if (!EnterLevel())
    {
        return;
    }
    std::string Name = a_bNamed ? ReadName() : std::string();
    if (!Stopped())
    {
        m_CurrentCompound->PutCompound(Name);
        OpenCompound(Name);
        while ((m_Index < m_BufferSize) && (m_Buffer[m_Index] != TAG_End))
        {
            ParseTags();
        }
        if (m_Index >= m_BufferSize)
        {
            StopParse(eParseEnd::CutOff); // the end byte is missing
        }
        CloseCompound();
        m_Index++;
    }
    m_Depth--;
}

// ---------------------------------------------------------------------------
// Write side: compression, serializer, dump

// A broken zlib stream state must stop the process in every build, release
// builds included, so the assertion below is kept whatever NDEBUG says.
#undef NDEBUG
#include <cassert>
#include <zlib.h>

namespace
{

// Ends an inflate or deflate stream on every path out of the function that set it up.
class cZStreamEnd
{
  public:
    cZStreamEnd(z_stream& a_Stream, int (*a_End)(z_streamp)) : m_Stream(a_Stream), m_End(a_End) {}
    ~cZStreamEnd() { m_End(&m_Stream); }

    cZStreamEnd(const cZStreamEnd&) = delete;
    cZStreamEnd& operator=(const cZStreamEnd&) = delete;

  private:
    z_stream& m_Stream;
    int (*m_End)(z_streamp);
};

// A stream over the document's bytes with zlib's allocator; its output is set by cStreamOutput.
z_stream MakeStream(char* a_In, unsigned int a_InSize)
{
    z_stream Stream{};
    Stream.next_in = reinterpret_cast<Bytef*>(a_In);
    Stream.avail_in = a_InSize;
    Stream.zalloc = Z_NULL;
    Stream.zfree = Z_NULL;
    Stream.opaque = Z_NULL;
    return Stream;
}

// A new[] copy of the first a_Size bytes at a_Bytes.
char* CopyOut(const char* a_Bytes, size_t a_Size)
{
    char* Copy = new char[a_Size];
    std::memcpy(Copy, a_Bytes, a_Size);
    return Copy;
}

// The output area of an inflate or deflate stream, grown as the output comes, up to
// SCRATCH_CAPACITY bytes in all; so a call takes memory in proportion to its data.
class cStreamOutput
{
  public:
    cStreamOutput(z_stream& a_Stream, uLong a_FirstSize)
        : m_Stream(a_Stream),
          m_FirstSize(std::max<size_t>(1, std::min<size_t>(a_FirstSize, CAPACITY))), m_Size(0)
    {
    }

    // Gives the stream more room when it has none left; false when the area is full at
    // SCRATCH_CAPACITY bytes.
    bool MakeRoom()
    {
        if (m_Stream.avail_out > 0)
        {
            return true;
        }
        if (m_Size >= CAPACITY)
        {
            return false;
        }
        size_t NewSize = (m_Size == 0) ? m_FirstSize : std::min(2 * m_Size, CAPACITY);
        std::unique_ptr<char[]> Grown(new char[NewSize]);
        if (m_Size > 0)
        {
            std::memcpy(Grown.get(), m_Bytes.get(), m_Size);
        }
        m_Bytes = std::move(Grown);
        m_Stream.next_out = reinterpret_cast<Bytef*>(m_Bytes.get() + m_Stream.total_out);
        m_Stream.avail_out = static_cast<uInt>(NewSize - m_Stream.total_out);
        m_Size = NewSize;
        return true;
    }

    // A new[] buffer of the first a_Size bytes the stream has put out (at most all of them).
    char* Copy(size_t a_Size) const { return CopyOut(m_Bytes.get(), std::min(a_Size, m_Size)); }

  private:
    static constexpr size_t CAPACITY = cNBTData::SCRATCH_CAPACITY;
    z_stream& m_Stream;
    size_t m_FirstSize;
    size_t m_Size;
    std::unique_ptr<char[]> m_Bytes;
};

// Only compound and float lists hold items; for every other element tag nothing is written.
bool HoldsItems(const cNBTList& a_List)
{
    return KeepsItems(a_List.m_TagType);
}

// Asks a stream whose output area is full for one byte more: a_bMore says whether it gave
// one (its data is larger than the area). The result is inflate's.
int InflateOneMore(z_stream& a_Stream, bool& a_bMore)
{
    unsigned char Probe = 0;
    a_Stream.next_out = &Probe;
    a_Stream.avail_out = 1;
    const int Result = inflate(&a_Stream, Z_NO_FLUSH);
    a_bMore = (a_Stream.avail_out == 0);
    return Result;
}

std::string Spaces(int a_Count)
{
    return std::string(static_cast<size_t>((a_Count > 0) ? a_Count : 0), ' ');
}

} // namespace

bool cNBTData::Decompress()
{
    m_bOverLimit = false;
    if (m_bDecompressed)
    {
        Message("WARNING: Decompress called, while it has already been decompressed\n");
        return false;
    }
    if (m_BufferSize == 0)
    {
        Message("WARNING: Decompress called, with m_BufferSize of 0\n");
        return false;
    }

    // zlib's own inflate, not the chunk inflate of the region format: these are gzip documents
    // of unknown size, inflated piece by piece into a growing buffer with zlib's messages.
    z_stream Stream = MakeStream(m_Buffer, m_BufferSize);
    if (inflateInit2(&Stream, 31) != Z_OK)
    {
        Message("inflateInit2 returned NOT OK\n");
        return false;
    }
    bool Finished;
    {
        cZStreamEnd End(Stream, inflateEnd);
        // Chunks inflate to a few times their size; the area doubles when that is not enough.
        cStreamOutput Out(Stream, std::max<uLong>(65536, 4 * uLong(m_BufferSize)));
        int ret = Z_OK;
        // Z_OK with room left means the input ran out before the end of the stream.
        while ((ret == Z_OK) && (Stream.avail_out == 0) && Out.MakeRoom())
        {
            ret = inflate(&Stream, Z_NO_FLUSH);
        }
        const uLong Inflated = Stream.total_out;
        // The area is full: the stream may end right there, or have more than the limit.
        if ((ret == Z_OK) && (Stream.avail_out == 0))
        {
            ret = InflateOneMore(Stream, m_bOverLimit);
        }
        Finished = (ret == Z_STREAM_END) && !m_bOverLimit;
        if (!Finished)
        {
            assert(ret != (-2));
            Message("ret != Z_STREAM_END\n");
        }
        // Whatever was inflated replaces the buffer, also after a failure.
        char* Bytes = Out.Copy(Inflated);
        delete[] m_Buffer;
        m_Buffer = Bytes;
        m_BufferSize = static_cast<unsigned int>(Inflated);
    }
    if (!Finished)
    {
        Message("WARNING: NBT Data received was too big! (More than %i bytes)\n",
                static_cast<int>(SCRATCH_CAPACITY));
    }
    m_bDecompressed = true;
    return Finished;
}

void cNBTData::Compress()
{
    z_stream Stream = MakeStream(m_Buffer, m_BufferSize);
    if (deflateInit2(&Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 30, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    {
        Message("deflateInit2 returned NOT OK\n");
        return;
    }
    cZStreamEnd End(Stream, deflateEnd);
    // The bound usually lets one call finish; Z_OK asks for more room.
    cStreamOutput Out(Stream, deflateBound(&Stream, m_BufferSize));
    int ret = Z_OK;
    while ((ret == Z_OK) && Out.MakeRoom())
    {
        ret = deflate(&Stream, Z_FINISH);
    }
    if (ret != Z_STREAM_END)
    {
        Message("WARNING: deflate returned NOT OK\n");
        assert(ret != (-2));
        // The result does not fit SCRATCH_CAPACITY bytes: the plain bytes and the flag stay.
        return;
    }
    char* Deflated = Out.Copy(Stream.total_out);
    delete[] m_Buffer;
    m_Buffer = Deflated;
    m_BufferSize = static_cast<unsigned int>(Stream.total_out);
    m_bDecompressed = false;
}

void cNBTData::Serialize()
{
    std::string Out;
    m_CurrentCompound->Serialize(Out);
    char* Serialized = CopyOut(Out.data(), Out.size());
    delete[] m_Buffer;
    m_Buffer = Serialized;
    m_BufferSize = static_cast<unsigned int>(Out.size());
}

// Writes the entries grouped by kind, each map in name order; strings and the arrays
// (bytes, ints, longs) come last, after the eight fixed-width and nested kinds.
void cNBTCompound::Serialize(std::string& a_Out)
{
    for (const auto& Entry : m_Compounds)
    {
        if (Entry.second != nullptr)
        {
            AppendHeader(a_Out, TAG_Compound, Entry.first);
            Entry.second->Serialize(a_Out);
            a_Out.push_back(static_cast<char>(TAG_End));
        }
    }
    for (const auto& Entry : m_Lists)
    {
        if (Entry.second != nullptr)
        {
            const cNBTList& List = *Entry.second;
            AppendHeader(a_Out, TAG_List, Entry.first);
            Endian::AppendBig(a_Out, static_cast<uint32_t>(List.m_TagType), 1);
            AppendInteger(a_Out, HoldsItems(List) ? static_cast<int>(List.m_List.size()) : 0);
            Entry.second->Serialize(a_Out);
        }
    }
    for (const auto& Entry : m_Integers)
    {
        AppendHeader(a_Out, TAG_Int, Entry.first);
        AppendInteger(a_Out, Entry.second);
    }
    for (const auto& Entry : m_Shorts)
    {
        AppendHeader(a_Out, TAG_Short, Entry.first);
        AppendShort(a_Out, Entry.second);
    }
    for (const auto& Entry : m_Bytes)
    {
        AppendHeader(a_Out, TAG_Byte, Entry.first);
        Endian::AppendBig(a_Out, static_cast<unsigned char>(Entry.second), 1);
    }
    for (const auto& Entry : m_Doubles)
    {
        AppendHeader(a_Out, TAG_Double, Entry.first);
        Endian::AppendBig(a_Out, Endian::BitsOfDouble(Entry.second), 8);
    }
    for (const auto& Entry : m_Floats)
    {
        AppendHeader(a_Out, TAG_Float, Entry.first);
        Endian::AppendBig(a_Out, Endian::BitsOfFloat(Entry.second), 4);
    }
    for (const auto& Entry : m_Longs)
    {
        AppendHeader(a_Out, TAG_Long, Entry.first);
        Endian::AppendBig(a_Out, static_cast<uint64_t>(Entry.second), 8);
    }
    for (const auto& Entry : m_Strings)
    {
        AppendHeader(a_Out, TAG_String, Entry.first);
        AppendText(a_Out, Entry.second);
    }
    for (const auto& Entry : m_ByteArrays)
    {
        // A null entry is a missed lookup, not an array.
        if (Entry.second != nullptr)
        {
            int Length = ByteArrayLength(Entry.first);
            Length = (Length > 0) ? Length : 0;
            AppendHeader(a_Out, TAG_ByteArray, Entry.first);
            AppendInteger(a_Out, Length);
            a_Out.append(Entry.second, static_cast<size_t>(Length));
        }
    }
    for (const auto& Entry : m_IntArrays)
    {
        AppendHeader(a_Out, TAG_IntArray, Entry.first);
        AppendInteger(a_Out, static_cast<int>(Entry.second.size()));
        for (int32_t Item : Entry.second)
        {
            Endian::AppendBig(a_Out, static_cast<uint32_t>(Item), 4);
        }
    }
    for (const auto& Entry : m_LongArrays)
    {
        AppendHeader(a_Out, TAG_LongArray, Entry.first);
        AppendInteger(a_Out, static_cast<int>(Entry.second.size()));
        for (int64_t Item : Entry.second)
        {
            Endian::AppendBig(a_Out, static_cast<uint64_t>(Item), 8);
        }
    }
}

void cNBTList::Serialize(std::string& a_Out)
{
    if (m_TagType == cNBTCompound::TAG_Compound)
    {
        for (void* Item : m_List)
        {
            static_cast<cNBTCompound*>(Item)->Serialize(a_Out);
            a_Out.push_back(static_cast<char>(cNBTCompound::TAG_End));
        }
    }
    else if (m_TagType == cNBTCompound::TAG_Float)
    {
        for (void* Item : m_List)
        {
            Endian::AppendBig(a_Out, Endian::BitsOfFloat(*static_cast<float*>(Item)), 4);
        }
    }
}

void cNBTCompound::AppendShort(std::string& a_Out, short a_Value)
{
    Endian::AppendBig(a_Out, static_cast<uint16_t>(a_Value), 2);
}

void cNBTCompound::AppendInteger(std::string& a_Out, int a_Value)
{
    Endian::AppendBig(a_Out, static_cast<uint32_t>(a_Value), 4);
}

void cNBTCompound::AppendHeader(std::string& a_Out, ENUM_TAG a_Tag, const std::string& a_Name)
{
    a_Out.push_back(static_cast<char>(a_Tag));
    AppendText(a_Out, a_Name);
}

// A reader takes a length of 0x8000 or more as negative, so longer text is cut to
// 32767 bytes: the output always parses back.
void cNBTCompound::AppendText(std::string& a_Out, const std::string& a_Text)
{
    size_t Length = (a_Text.size() > MAX_TEXT_LENGTH) ? MAX_TEXT_LENGTH : a_Text.size();
    AppendShort(a_Out, static_cast<short>(Length));
    a_Out.append(a_Text, 0, Length);
}

void cNBTData::PrintData()
{
    Message("==== STRUCTURED NBT DATA ====\n");
    m_CurrentCompound->PrintData(0, " ");
    Message("=============================\n");
}

void cNBTData::CaptureMessages(std::string* a_Into)
{
    m_CapturedMessages = a_Into;
}

void cNBTCompound::PrintData(int a_Depth, std::string a_Name)
{
    Dump(MessageSink(), a_Depth, a_Name);
}

void cNBTCompound::Dump(std::string* a_Into, int a_Depth, const std::string& a_Name) const
{
    std::string Indent = Spaces(4 * a_Depth);
    if (!a_Name.empty())
    {
        Emit(a_Into, "%sCOMPOUND (%s)\n", Indent.c_str(), a_Name.c_str());
    }
    else
    {
        Emit(a_Into, "%sCOMPOUND (...)\n", Indent.c_str());
    }
    for (const auto& Entry : m_Compounds)
    {
        if (Entry.second != nullptr)
        {
            Entry.second->Dump(a_Into, a_Depth + 1, Entry.first);
        }
    }
    for (const auto& Entry : m_Lists)
    {
        if (Entry.second != nullptr)
        {
            Entry.second->Dump(a_Into, a_Depth + 1, Entry.first);
        }
    }

    // The format's own leading space completes the indentation of a value line.
    std::string In = Spaces(4 * (a_Depth + 1) - 1);
    const char* S = In.c_str();
    for (const auto& Entry : m_Strings)
    {
        Emit(a_Into, "%s STRING %s (%s)\n", S, Entry.first.c_str(), Entry.second.c_str());
    }
    for (const auto& Entry : m_Integers)
    {
        Emit(a_Into, "%s INTEGER %s (%i)\n", S, Entry.first.c_str(), Entry.second);
    }
    for (const auto& Entry : m_Shorts)
    {
        Emit(a_Into, "%s SHORT %s (%i)\n", S, Entry.first.c_str(), static_cast<int>(Entry.second));
    }
    for (const auto& Entry : m_Floats)
    {
        Emit(a_Into, "%s FLOAT %s (%f)\n", S, Entry.first.c_str(),
             static_cast<double>(Entry.second));
    }
    for (const auto& Entry : m_Longs)
    {
        Emit(a_Into, "%s LONG %s (%lli)\n", S, Entry.first.c_str(), Entry.second);
    }
    for (const auto& Entry : m_Doubles)
    {
        Emit(a_Into, "%s Double %s (%f)\n", S, Entry.first.c_str(), Entry.second);
    }
    for (const auto& Entry : m_Bytes)
    {
        Emit(a_Into, "%s BYTE %s (%i)\n", S, Entry.first.c_str(),
             static_cast<int>(static_cast<signed char>(Entry.second)));
    }
    for (const auto& Entry : m_ByteArrays)
    {
        Emit(a_Into, "%s BYTE ARRAY %s (length: %li)\n", S, Entry.first.c_str(),
             static_cast<long>(ByteArrayLength(Entry.first)));
    }
    for (const auto& Entry : m_IntArrays)
    {
        Emit(a_Into, "%s INT ARRAY %s (length: %li)\n", S, Entry.first.c_str(),
             static_cast<long>(Entry.second.size()));
    }
    for (const auto& Entry : m_LongArrays)
    {
        Emit(a_Into, "%s LONG ARRAY %s (length: %li)\n", S, Entry.first.c_str(),
             static_cast<long>(Entry.second.size()));
    }
}

// A list knows no compound of its own: called on its own, it reaches its document through
// its compound items, and prints on standard output when it has none.
void cNBTList::PrintData(int a_Depth, std::string a_Name)
{
    std::string* Into = nullptr;
    if ((m_TagType == cNBTCompound::TAG_Compound) && !m_List.empty())
    {
        Into = static_cast<const cNBTCompound*>(m_List.front())->MessageSink();
    }
    Dump(Into, a_Depth, a_Name);
}

// At depth 0 the run of 4 * depth - 1 spaces would be negative; it is taken as none.
void cNBTList::Dump(std::string* a_Into, int a_Depth, const std::string& a_Name) const
{
    std::string Indent = Spaces(4 * a_Depth - 1);
    if (!a_Name.empty())
    {
        Emit(a_Into, "%s LIST (%s)\n", Indent.c_str(), a_Name.c_str());
    }
    else
    {
        Emit(a_Into, "%s LIST\n", Indent.c_str());
    }
    if (m_TagType == cNBTCompound::TAG_Compound)
    {
        for (void* Item : m_List)
        {
            static_cast<const cNBTCompound*>(Item)->Dump(a_Into, a_Depth + 1, "...");
        }
    }
}
