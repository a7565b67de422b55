// NBT library: an in-memory tree of named tags, the document that owns a tree and
// its bytes, navigation by name, the parser, gzip compression, the serializer and
// a debug dump.
//
// Ownership: a document owns its tree and its buffer. A compound owns the
// compounds in m_Compounds, the lists in m_Lists and the arrays in m_ByteArrays;
// a list owns its items. Parent and cursor pointers never own.
//
// Messages: everything the library prints goes to standard output, or, while the
// document of the tree captures its messages, into the caller's string. Nothing is
// shared between documents, so each thread may work on documents of its own.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

class cNBTList;

class cNBTCompound
{
  public:
    enum ENUM_TAG : int32_t
    {
        TAG_End = 0,
        TAG_Byte = 1,
        TAG_Short = 2,
        TAG_Int = 3,
        TAG_Long = 4,
        TAG_Float = 5,
        TAG_Double = 6,
        TAG_ByteArray = 7,
        TAG_String = 8,
        TAG_List = 9,
        TAG_Compound = 10,
        TAG_IntArray = 11,
        TAG_LongArray = 12
    };

    explicit cNBTCompound(cNBTCompound* a_ParentCompound);
    // Releases everything the compound owns, as Clear does, so delete alone is enough.
    virtual ~cNBTCompound();

    cNBTCompound(const cNBTCompound&) = delete;
    cNBTCompound& operator=(const cNBTCompound&) = delete;

    // Releases everything this compound owns and leaves it empty.
    void Clear();

    // Navigation and access. A store under an existing name releases the compound
    // or array it replaces; a replaced list that is still open (or on the open
    // list's parent chain) is kept until this compound is cleared.
    void PutCompound(std::string a_Name);
    cNBTCompound* GetCompound(std::string a_Name);
    void PutFloat(std::string a_Name, float a_Value);
    void PutList(std::string a_Name, ENUM_TAG a_TagType);
    bool OpenList(std::string a_Name);
    bool CloseList();

    // Takes over a_Array (allocated with new[]) of a_Length bytes; releases any
    // array stored under the name before.
    void PutByteArray(const std::string& a_Name, char* a_Array, int a_Length);
    // Length in bytes of the array under the name; 0 when there is none. Never inserts.
    int ByteArrayLength(const std::string& a_Name) const;

    // Serializer: appends this compound's entries (not its own header or end byte).
    void Serialize(std::string& a_Out);
    void AppendShort(std::string& a_Out, short a_Value);
    void AppendInteger(std::string& a_Out, int a_Value);

    // Debug dump of this compound and everything below it.
    void PrintData(int a_Depth, std::string a_Name);

    cNBTCompound* m_ParentCompound;
    cNBTList* m_CurrentList;

    std::map<std::string, char> m_Bytes;
    std::map<std::string, short> m_Shorts;
    std::map<std::string, int> m_Integers;
    std::map<std::string, long long> m_Longs;
    std::map<std::string, double> m_Doubles;
    std::map<std::string, float> m_Floats;
    std::map<std::string, std::string> m_Strings;
    std::map<std::string, char*> m_ByteArrays;
    std::map<std::string, cNBTCompound*> m_Compounds;
    std::map<std::string, cNBTList*> m_Lists;

    // Length of each array in m_ByteArrays, under the same name.
    std::map<std::string, int> m_ByteArrayLengths;

    // TAG_IntArray and TAG_LongArray values; each vector holds the whole array.
    std::map<std::string, std::vector<int32_t>> m_IntArrays;
    std::map<std::string, std::vector<int64_t>> m_LongArrays;

  protected:
    // Prints a message for the document this compound belongs to (see CaptureMessages).
    void Message(const char* a_Format, ...) const __attribute__((format(printf, 2, 3)));
    // Where this compound's messages go: the capture string of its tree's document, or
    // null (standard output) when none is set or the tree belongs to no document.
    std::string* MessageSink() const;

  private:
    friend class cNBTList;

    // The dump into a_Into (standard output when null).
    void Dump(std::string* a_Into, int a_Depth, const std::string& a_Name) const;

    // Longest name or string value that the length field can carry.
    static constexpr size_t MAX_TEXT_LENGTH = 32767;
    // Tag byte and name of an entry.
    void AppendHeader(std::string& a_Out, ENUM_TAG a_Tag, const std::string& a_Name);
    // A name or string value: 2-byte length, then the bytes, cut to MAX_TEXT_LENGTH.
    void AppendText(std::string& a_Out, const std::string& a_Text);

    bool IsOnOpenListChain(const cNBTList* a_List) const;
    void ReleaseReplacedList(cNBTList* a_List);

    // Lists replaced while still open; released by Clear.
    std::vector<cNBTList*> m_ReplacedOpenLists;
};

class cNBTList
{
  public:
    cNBTList(cNBTList* a_ParentList, cNBTCompound::ENUM_TAG a_TagType);
    // Releases the items, as Clear does, so delete alone is enough.
    ~cNBTList();

    cNBTList(const cNBTList&) = delete;
    cNBTList& operator=(const cNBTList&) = delete;

    // Releases the items (compounds with their subtrees, or floats).
    void Clear();

    // Serializer: appends the items (not the list's header).
    void Serialize(std::string& a_Out);

    // Debug dump: the header line and the compound items.
    void PrintData(int a_Depth, std::string a_Name);

    cNBTList* m_ParentList;
    cNBTCompound::ENUM_TAG m_TagType;
    std::list<void*> m_List;

  private:
    friend class cNBTCompound;

    // The dump into a_Into (standard output when null).
    void Dump(std::string* a_Into, int a_Depth, const std::string& a_Name) const;
};

class cNBTData : public cNBTCompound
{
  public:
    // Deepest nesting of compounds and lists that the parser accepts.
    static constexpr int MAX_NESTING_DEPTH = 512;
    // Output capacity of Compress and Decompress.
    static constexpr unsigned int SCRATCH_CAPACITY = 125829120;

    // Adopts a_Buffer (allocated with new[], may be null when a_BufferSize is 0).
    cNBTData(char* a_Buffer, unsigned int a_BufferSize);
    ~cNBTData() override;

    // Empties the tree, releases the buffer, returns the cursor to the document.
    void Clear();

    // Navigation in the current compound.
    bool OpenCompound(std::string a_Name);
    bool CloseCompound();
    bool OpenList(std::string a_Name);
    bool CloseList();
    int GetInteger(std::string a_Name);
    char* GetByteArray(std::string a_Name);
    // Length of the array that GetByteArray gives for the name; 0 when there is none.
    int GetByteArrayLength(const std::string& a_Name) const;

    // How the last ParseData ended.
    enum class eParseEnd
    {
        NotParsed,
        Whole,
        Empty,
        CutOff,
        UnknownTag,
        TooDeep,
        NotDecompressed,
        NegativeLength
    };
    eParseEnd LastParseEnd() const;
    // LastParseEnd() == eParseEnd::Whole: the parse read at least one tag and reached the end
    // of the buffer without a cut-off value, an unknown tag or a refused nesting level.
    bool ParsedWhole() const;
    // "not parsed", "whole", "empty", "cut off", "unknown tag", "nested too deep",
    // "not decompressed", "negative length".
    static const char* ParseEndText(eParseEnd a_End);

    // A named list whose elements the tree keeps no items of: any element tag but TAG_Compound
    // and TAG_Float. The parser stores its elements under the enclosing compound as unnamed
    // values (lists: unnamed lists), each replacing the one before, so only the last one stays.
    struct sUnkeptList
    {
        std::string m_Name;
        ENUM_TAG m_ElementTag;
        int m_Count; // elements read
    };
    // Most records of such lists one parse keeps; beyond them only the count goes on.
    static constexpr size_t MAX_UNKEPT_LISTS = 4096;
    // The lists of the last parse whose elements the tree does not keep, in the order read; at
    // most MAX_UNKEPT_LISTS, the first ones. The elements of a list of lists are one record.
    const std::vector<sUnkeptList>& UnkeptLists() const { return m_UnkeptLists; }
    // How many such lists the last parse read, recorded or not.
    size_t UnkeptListCount() const { return m_UnkeptListCount; }

    // Parser.
    void ParseData();
    void ParseTags();
    void ParseByte(bool a_bNamed);
    void ParseShort(bool a_bNamed);
    void ParseInt(bool a_bNamed);
    void ParseLong(bool a_bNamed);
    void ParseFloat(bool a_bNamed);
    void ParseDouble(bool a_bNamed);
    void ParseByteArray(bool a_bNamed);
    void ParseString(bool a_bNamed);
    void ParseList(bool a_bNamed);
    void ParseCompound(bool a_bNamed);
    void ParseIntArray(bool a_bNamed);
    void ParseLongArray(bool a_bNamed);

    // Read primitives at m_Index, big-endian. Each checks that its bytes lie within
    // m_BufferSize; when they do not, it reads nothing and stops the parse as cut off,
    // so the parser stores nothing for the value.
    char ReadByte();
    short ReadShort();
    int ReadInt();
    long long ReadLong();
    float ReadFloat();
    double ReadDouble();
    std::string ReadName();

    // gzip framing of the whole buffer.
    bool Decompress();
    void Compress();
    // The last Decompress failed because the stream inflates to more than SCRATCH_CAPACITY
    // bytes (whether or not the stream is complete); false after any other outcome.
    bool DecompressOverLimit() const { return m_bOverLimit; }

    // Replaces m_Buffer with the serialized entries of the current compound.
    void Serialize();

    // Dumps the tree from the current compound between two banner lines.
    void PrintData();

    // While set, everything the library prints for this document is appended to *a_Into
    // instead of standard output; null goes back to standard output.
    void CaptureMessages(std::string* a_Into);

    bool m_bDecompressed;
    cNBTCompound* m_CurrentCompound;
    char* m_Buffer;
    unsigned int m_BufferSize;
    unsigned int m_Index;
    using ParseFunction = void (cNBTData::*)(bool a_bNamed);
    ParseFunction m_ParseFunctions[TAG_LongArray + 1];

  private:
    // True for the tags that have a parser (1 to TAG_LongArray).
    static bool IsKnownTag(int a_Tag);
    // Calls the parser of a known tag.
    void Dispatch(int a_Tag, bool a_bNamed);
    // True when a_Count bytes are left at the cursor; otherwise ends the data.
    bool HasBytes(uint64_t a_Count);
    // Reads an array's signed 4-byte count; false (nothing to store) when the count or
    // its a_Width-byte items run past the end, or the count is negative.
    bool ReadArrayCount(unsigned int a_Width, unsigned int& a_Count);
    // A negative length or count (of the a_What, "byte array" say) stops the parse with a
    // warning: no writer makes one, so the bytes after it cannot be trusted. True when so.
    bool RefusedAsNegative(long a_Length, const char* a_What);
    // Stops the parse for a_Why (the first reason is kept): the cursor goes to the end of
    // the buffer, and nothing more is stored.
    void StopParse(eParseEnd a_Why);
    bool Stopped() const { return m_Stop != eParseEnd::Whole; }
    // Refuses a nesting level beyond MAX_NESTING_DEPTH; true when the level may open.
    bool EnterLevel();
    // Counts a named list of a_Read elements that the tree keeps no items of, and records it
    // while there is room.
    void NoteUnkeptList(std::string&& a_Name, ENUM_TAG a_ElementTag, int a_Read);

    // Why the current parse stopped; Whole while it goes on.
    eParseEnd m_Stop;
    // The current parse met a tag other than TAG_End at the top level.
    bool m_bReadTag;
    eParseEnd m_ParseEnd;
    // Compounds and lists the parser has open.
    int m_Depth;
    std::vector<sUnkeptList> m_UnkeptLists;
    size_t m_UnkeptListCount;

    friend class cNBTCompound; // finds the capture string of its tree's document
    // Not owned; null while messages go to standard output.
    std::string* m_CapturedMessages;
    bool m_bOverLimit;
};
