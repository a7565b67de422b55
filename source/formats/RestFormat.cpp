/*
 * Turns what a pack leaves out of its region file into one checksummed side file, and back. On the
 * writing side cWriter fills one sSlot for each chunk slot: CutArrays walks the inflated NBT
 * document and removes the block arrays the pack already holds, zlib compresses the remainder, and
 * Format lays out head, slots and CRC. On the reading side Parse checks the CRC and then walks the
 * slots with a cCursor, after which OriginalDocument inflates a slot and PutBack inserts the
 * arrays from the pack's block. CutArrays and PutBack are mirror images, and both rely on
 * ArrayTagBytes matching what AppendArrayTag writes. Parsing functions return an empty string for
 * success and a message otherwise.
 */
#include "formats/RestFormat.h"

#include "formats/PackFormat.h"
#include "support/Endian.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace Rest
{

namespace
{

// Four separate characters without a terminating zero, so sizeof(MAGIC) is 4 and can serve as the
// length to write, compare and skip.
constexpr char MAGIC[4] = {'R', 'S', 'T', '1'};
constexpr int NBT_MAX_DEPTH = 512; // as deep as the NBT library parses
constexpr unsigned char TAG_END = 0;
constexpr unsigned char TAG_BYTE_ARRAY = 7;
constexpr unsigned char TAG_LIST = 9;
constexpr unsigned char TAG_COMPOUND = 10;
// Type byte, name length and array length around an array tag's name and bytes.
constexpr size_t ARRAY_TAG_OVERHEAD = 1 + 2 + 4;

// Skips tag payloads within [m_Bytes, m_End); every read is checked, so a malformed document
// only makes it fail.
class cNbtSkipper
{
  public:
    // Keeps a pointer to the caller's bytes and does not own them, so they must outlive the
    // skipper. Positions are held by the caller and passed by reference, which lets one skipper
    // serve several walks.
    cNbtSkipper(const unsigned char* a_Bytes, size_t a_Length) : m_Bytes(a_Bytes), m_Length(a_Length)
    {
    }

    // Skips a_Count bytes at a_Pos; false when they are not there.
    bool Take(size_t& a_Pos, uint64_t a_Count) const
    {
        // Compares with what is left instead of adding to a_Pos, because a sum with a huge count
        // could wrap. This relies on a_Pos never being beyond m_Length, which holds as positions
        // start at 0 and advance only after a check.
        if (a_Count > m_Length - a_Pos)
        {
            return false;
        }
        a_Pos += static_cast<size_t>(a_Count);
        return true;
    }
    // Reads a tag's type and name at a_Pos: the name's place, and a_Pos after it.
    bool Header(size_t& a_Pos, unsigned char& a_Type, size_t& a_NameAt, size_t& a_NameLength) const
    {
        if (!Take(a_Pos, 1))
        {
            return false;
        }
        a_Type = m_Bytes[a_Pos - 1];
        // An end tag is a lone type byte with no name, so the two name outputs keep whatever they
        // held before. Callers must test for TAG_END before using them.
        if (a_Type == TAG_END)
        {
            return true;
        }
        // The two length bytes are tested before they are read, then one Take covers length and
        // name together. a_NameAt is set before that check, so it counts only when the result is
        // true.
        if (m_Length - a_Pos < 2)
        {
            return false;
        }
        a_NameLength = Endian::ReadBig16(m_Bytes + a_Pos);
        a_NameAt = a_Pos + 2;
        return Take(a_Pos, 2 + uint64_t(a_NameLength));
    }
    bool Payload(size_t& a_Pos, unsigned char a_Type, int a_Depth) const
    {
        // Compounds and lists add one to the depth for each level and recurse through here, so
        // this limit bounds the stack a deeply nested document can use. Depth 512 still passes,
        // 513 fails.
        if (a_Depth > NBT_MAX_DEPTH)
        {
            return false;
        }
        // The numbers are NBT's tag types: fixed-width numbers of 1, 2, 4 or 8 bytes, counted
        // arrays with items of 1, 4 or 8 bytes, and type 8, a string with a 2-byte length. An
        // unknown type has no known size, so nothing after it could be located and the walk fails.
        switch (a_Type)
        {
        case 1:
            return Take(a_Pos, 1);
        case 2:
            return Take(a_Pos, 2);
        case 3:
        case 5:
            return Take(a_Pos, 4);
        case 4:
        case 6:
            return Take(a_Pos, 8);
        case TAG_BYTE_ARRAY:
            return Counted(a_Pos, 1);
        case 8:
        {
            if (m_Length - a_Pos < 2)
            {
                return false;
            }
            const uint16_t Length = Endian::ReadBig16(m_Bytes + a_Pos);
            return Take(a_Pos, 2 + uint64_t(Length));
        }
        case TAG_LIST:
            return List(a_Pos, a_Depth);
        case TAG_COMPOUND:
            return Compound(a_Pos, a_Depth);
        case 11:
            return Counted(a_Pos, 4);
        case 12:
            return Counted(a_Pos, 8);
        default:
            return false;
        }
    }
    // A compound's tags up to and with its end tag.
    bool Compound(size_t& a_Pos, int a_Depth) const
    {
        // Ends on the compound's own end tag, since nested compounds consume theirs inside
        // Payload. A missing end tag makes Header run out of bytes, so the loop cannot go on
        // forever.
        for (;;)
        {
            unsigned char Type = 0;
            size_t NameAt = 0;
            size_t NameLength = 0;
            if (!Header(a_Pos, Type, NameAt, NameLength))
            {
                return false;
            }
            if (Type == TAG_END)
            {
                return true;
            }
            if (!Payload(a_Pos, Type, a_Depth + 1))
            {
                return false;
            }
        }
    }
    // A signed 4-byte count (negative is malformed) of items of a_Width bytes.
    bool Count(size_t& a_Pos, int32_t& a_Count) const
    {
        if (m_Length - a_Pos < 4)
        {
            return false;
        }
        // The cast brings out the sign: bytes ff ff ff ff become -1 and are refused, where an
        // unsigned reading would give 4294967295 items.
        a_Count = static_cast<int32_t>(Endian::ReadBig32(m_Bytes + a_Pos));
        a_Pos += 4;
        return a_Count >= 0;
    }

  private:
    bool Counted(size_t& a_Pos, uint64_t a_Width) const
    {
        int32_t Items = 0;
        // Count has to run first, as it fills Items and moves a_Pos to the first item. The product
        // is made in 64 bits: 2147483647 items of 8 bytes need about 17 billion bytes, which Take
        // then compares with the space left.
        return Count(a_Pos, Items) && Take(a_Pos, a_Width * uint64_t(Items));
    }
    bool List(size_t& a_Pos, int a_Depth) const
    {
        if (!Take(a_Pos, 1))
        {
            return false;
        }
        // One type byte stands for every item, as list items carry neither a type nor a name of
        // their own. That is why the items go straight to Payload and not through Header.
        const unsigned char Type = m_Bytes[a_Pos - 1];
        int32_t Items = 0;
        if (!Count(a_Pos, Items))
        {
            return false;
        }
        // An empty list passes whatever its item type, including the end type. A large count
        // cannot keep the loop busy for long, because it stops when the document's bytes run out.
        for (int32_t Item = 0; Item < Items; ++Item)
        {
            // Each item consumes a byte at least, unless it is of the end type, which is none.
            if ((Type == TAG_END) || !Payload(a_Pos, Type, a_Depth + 1))
            {
                return false;
            }
        }
        return true;
    }

    const unsigned char* m_Bytes;
    size_t m_Length;
};

// The name at a_At (a_Length bytes) is a_Name.
bool IsName(const unsigned char* a_Bytes, size_t a_At, size_t a_Length, const char* a_Name)
{
    // The lengths are compared first, so memcmp stays within the name that Header has already
    // checked. NBT names have no terminating zero, which rules out strcmp.
    return (std::strlen(a_Name) == a_Length) && (std::memcmp(a_Bytes + a_At, a_Name, a_Length) == 0);
}

// Where the payload of the root's "Level" compound begins; false when the root is not one
// compound named "" holding exactly one "Level" compound, all well formed.
bool FindLevel(const cNbtSkipper& a_Skipper, const unsigned char* a_Bytes, size_t& a_LevelAt)
{
    size_t Pos = 0;
    unsigned char Type = 0;
    size_t NameAt = 0;
    size_t NameLength = 0;
    // Resting on an end tag would leave NameLength at its initial 0, so the type test is what
    // rejects a document that starts with one.
    if (!a_Skipper.Header(Pos, Type, NameAt, NameLength) || (Type != TAG_COMPOUND) ||
        (NameLength != 0))
    {
        return false;
    }
    int Levels = 0;
    for (;;)
    {
        if (!a_Skipper.Header(Pos, Type, NameAt, NameLength))
        {
            return false;
        }
        if (Type == TAG_END)
        {
            // The whole root is walked before answering, so a second "Level" or a malformed tag
            // after the first one is still found. Bytes after the root's end tag are not examined;
            // CutArrays carries them along unchanged.
            return Levels == 1;
        }
        if (IsName(a_Bytes, NameAt, NameLength, "Level"))
        {
            if (Type != TAG_COMPOUND)
            {
                return false;
            }
            ++Levels;
            // Header has just moved Pos past the name, so this is the first tag inside the
            // compound. It must be taken before Payload moves Pos to the compound's end.
            a_LevelAt = Pos;
        }
        // The root's children are at depth 1, so those of "Level" are at depth 2, the value
        // CutArrays passes when it walks them again.
        if (!a_Skipper.Payload(Pos, Type, 1))
        {
            return false;
        }
    }
}

// The full size of an array's tag in the document. For example, a 6-character name and 4096 array
// bytes would give 7 + 6 + 4096 = 4109.
uint32_t ArrayTagBytes(int a_Array)
{
    const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[a_Array];
    return static_cast<uint32_t>(ARRAY_TAG_OVERHEAD + std::strlen(Array.m_Name) + Array.m_Size);
}

// Must append exactly ArrayTagBytes(a_Array) bytes in NBT's big-endian form, because CutArrays
// steps over that many and compares only the tag's contents. A change to one of the two needs the
// same change in the other.
void AppendArrayTag(std::vector<unsigned char>& a_Out, int a_Array, const unsigned char* a_Block)
{
    const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[a_Array];
    std::string Head(1, static_cast<char>(TAG_BYTE_ARRAY));
    const size_t NameLength = std::strlen(Array.m_Name);
    Endian::AppendBig(Head, NameLength, 2);
    Head.append(Array.m_Name, NameLength);
    Endian::AppendBig(Head, static_cast<uint32_t>(Array.m_Size), 4);
    a_Out.insert(a_Out.end(), Head.begin(), Head.end());
    const unsigned char* Bytes = a_Block + Array.m_Offset;
    a_Out.insert(a_Out.end(), Bytes, Bytes + Array.m_Size);
}

// The largest slot record the format allows.
uint64_t MaxSlotBytes()
{
    // The terms follow the order in which Format writes a slot: kind, timestamp, sector, sector
    // count. A field added there must be added here too, or Read could refuse a valid large file.
    const uint64_t Tables = 1 + 4 + 4 + 1;
    // Type, entry and cut count, then 5 bytes for each cut (index and offset), the two document
    // sizes and the largest zlib stream. An entered slot and a left-out one exclude each other, so
    // only the larger of the two counts.
    const uint64_t Entered = 1 + 4 + 1 + 5 * Pack::BLOCK_ARRAY_COUNT + 4 + 4 +
                             compressBound(MAX_DOCUMENT_BYTES);
    const uint64_t Left = 1 + MAX_CODE_BYTES + 2 + MAX_REASON_BYTES + 4 + MAX_RECORD_BYTES;
    return Tables + std::max(Entered, Left);
}

void AppendBytes(std::string& a_Out, const std::vector<unsigned char>& a_Bytes)
{
    a_Out.append(reinterpret_cast<const char*>(a_Bytes.data()), a_Bytes.size());
}

// Reads the parts of a side file in order, each read checked against the end.
class cCursor
{
  public:
    cCursor(const unsigned char* a_Bytes, size_t a_Size) : m_Bytes(a_Bytes), m_Size(a_Size) {}

    // m_Pos never passes m_Size, so the subtraction cannot wrap even for a very large a_Count.
    bool Has(uint64_t a_Count) const { return a_Count <= m_Size - m_Pos; }
    size_t Position() const { return m_Pos; }
    // Fixed-width little-endian numbers; false when the bytes are not there.
    bool Little(uint64_t& a_Value, int a_Width)
    {
        if (!Has(static_cast<uint64_t>(a_Width)))
        {
            return false;
        }
        a_Value = 0;
        // Runs from the last byte to the first, so the last ends up highest: bytes 01 02 give (2
        // << 8) | 1 = 513. Building the value this way does not depend on the machine's byte
        // order.
        for (int Byte = a_Width - 1; Byte >= 0; --Byte)
        {
            a_Value = (a_Value << 8) | m_Bytes[m_Pos + Byte];
        }
        m_Pos += static_cast<size_t>(a_Width);
        return true;
    }
    template <typename tValue> bool Number(tValue& a_Value, int a_Width)
    {
        uint64_t Value = 0;
        if (!Little(Value, a_Width))
        {
            return false;
        }
        // The width should match tValue, as higher bits are dropped here. A negative region
        // coordinate survives, since -1 is written as eight ff bytes and comes back as -1 in an
        // int64_t.
        a_Value = static_cast<tValue>(Value);
        return true;
    }
    // a_Count bytes, a_Count checked against a_Max and the end first.
    template <typename tBytes> bool Bytes(tBytes& a_Out, uint64_t a_Count, uint64_t a_Max)
    {
        // Both checks come before the assignment, so a damaged count cannot cause a large
        // allocation or a read past the end.
        if ((a_Count > a_Max) || !Has(a_Count))
        {
            return false;
        }
        a_Out.assign(m_Bytes + m_Pos, m_Bytes + m_Pos + a_Count);
        m_Pos += static_cast<size_t>(a_Count);
        return true;
    }

  private:
    const unsigned char* m_Bytes;
    size_t m_Size;
    size_t m_Pos = 0;
};

std::string SlotError(int a_Slot, const std::string& a_What)
{
    return "slot " + std::to_string(a_Slot) + ": " + a_What;
}

// Expects m_Kind to be set already, as it decides how many cuts are allowed. The fields are read
// in the order Format writes them, and a_Out may be partly filled when an error is returned.
std::string ParseEntered(cCursor& a_Cursor, int a_Slot, sSlot& a_Out)
{
    uint8_t Cuts = 0;
    if (!a_Cursor.Number(a_Out.m_Type, 1) || !a_Cursor.Number(a_Out.m_Entry, 4) ||
        !a_Cursor.Number(Cuts, 1))
    {
        return SlotError(a_Slot, "the file ends inside the chunk's entry");
    }
    const uint8_t Expected = (a_Out.m_Kind == eKind::Cut) ? Pack::BLOCK_ARRAY_COUNT : 0;
    if (Cuts != Expected)
    {
        return SlotError(a_Slot, std::to_string(Cuts) + " arrays cut out, not " +
                                     std::to_string(Expected));
    }
    // Parse uses the entry as an index into its table of entries seen, so this range check has to
    // come before that.
    if (a_Out.m_Entry >= Region::CHUNK_SLOTS)
    {
        return SlotError(a_Slot, "entry " + std::to_string(a_Out.m_Entry) + " beyond a region's chunks");
    }
    bool Seen[Pack::BLOCK_ARRAY_COUNT] = {};
    a_Out.m_Cuts.resize(Cuts);
    for (sCut& Cut : a_Out.m_Cuts)
    {
        if (!a_Cursor.Number(Cut.m_Array, 1) || !a_Cursor.Number(Cut.m_Offset, 4))
        {
            return SlotError(a_Slot, "the file ends inside the cut arrays");
        }
        // The range test runs before Seen is indexed. Together with the fixed cut count, refusing
        // duplicates means a Cut slot names each array exactly once.
        if ((Cut.m_Array >= Pack::BLOCK_ARRAY_COUNT) || Seen[Cut.m_Array])
        {
            return SlotError(a_Slot, "a cut array is unknown or named twice");
        }
        Seen[Cut.m_Array] = true;
    }
    uint32_t Compressed = 0;
    if (!a_Cursor.Number(a_Out.m_DocumentBytes, 4) || !a_Cursor.Number(Compressed, 4))
    {
        return SlotError(a_Slot, "the file ends inside the document's sizes");
    }
    if (a_Out.m_DocumentBytes > MAX_DOCUMENT_BYTES)
    {
        return SlotError(a_Slot, "a document of " + std::to_string(a_Out.m_DocumentBytes) +
                                     " bytes, over the bound");
    }
    // The cut tags must fit between the document's bytes: PutBack checks their order.
    uint64_t Original = a_Out.m_DocumentBytes;
    for (const sCut& Cut : a_Out.m_Cuts)
    {
        Original += ArrayTagBytes(Cut.m_Array);
    }
    if (Original > MAX_DOCUMENT_BYTES)
    {
        return SlotError(a_Slot, "the document with its arrays is over the bound");
    }
    uint64_t Free = 0; // the first byte a cut may begin at
    for (const sCut& Cut : a_Out.m_Cuts)
    {
        // Summed in 64 bits, since an offset near the 32-bit limit would otherwise wrap and pass.
        // Tags may touch: a 100-byte tag at offset 10 sets Free to 110, so the next may begin at
        // 110 but not at 109.
        const uint64_t End = Cut.m_Offset + uint64_t(ArrayTagBytes(Cut.m_Array));
        if ((Cut.m_Offset < Free) || (End > Original))
        {
            return SlotError(a_Slot, "the cut arrays overlap or lie beyond the document");
        }
        Free = End;
    }
    // compressBound is the most zlib's one-call compression produces for this size, which is also
    // the room AddEntered gives it, so a longer stream cannot have come from there.
    if (!a_Cursor.Bytes(a_Out.m_Document, Compressed, compressBound(a_Out.m_DocumentBytes)))
    {
        return SlotError(a_Slot, "the document's stream is cut short or over its bound");
    }
    return "";
}

std::string ParseLeft(cCursor& a_Cursor, int a_Slot, sSlot& a_Out)
{
    uint8_t CodeLength = 0;
    uint16_t ReasonLength = 0;
    uint32_t RecordLength = 0;
    // The && chain fixes the order: each length is read before the bytes it counts. A code's
    // length is a single byte, so it cannot exceed MAX_CODE_BYTES, while the reason and record
    // lengths can exceed their bounds.
    if (!a_Cursor.Number(CodeLength, 1) || !a_Cursor.Bytes(a_Out.m_Code, CodeLength, MAX_CODE_BYTES) ||
        !a_Cursor.Number(ReasonLength, 2) ||
        !a_Cursor.Bytes(a_Out.m_Reason, ReasonLength, MAX_REASON_BYTES) ||
        !a_Cursor.Number(RecordLength, 4) ||
        !a_Cursor.Bytes(a_Out.m_Record, RecordLength, MAX_RECORD_BYTES))
    {
        return SlotError(a_Slot, "the left-out chunk's code, reason or record is cut short or "
                                 "over its bound");
    }
    // The length field counts what follows it, so a record of 100 bytes must say 96. The size is
    // tested first, which keeps ReadBig32 inside the record.
    if ((a_Out.m_Kind == eKind::Stored) &&
        ((RecordLength < Region::RECORD_HEADER_BYTES) ||
         (Endian::ReadBig32(a_Out.m_Record.data()) != RecordLength - 4)))
    {
        return SlotError(a_Slot, "the stored record's length field does not match its bytes");
    }
    return "";
}

} // namespace

std::string NameForPack(const std::string& a_PackName)
{
    const std::string Pak = ".pak";
    // Without the size test, a name shorter than the ending would make the subtraction wrap and
    // compare throw. The match is case-sensitive: "a.pak" becomes "a.rest", but "a.PAK" becomes
    // "a.PAK.rest".
    if ((a_PackName.size() >= Pak.size()) &&
        (a_PackName.compare(a_PackName.size() - Pak.size(), Pak.size(), Pak) == 0))
    {
        return a_PackName.substr(0, a_PackName.size() - Pak.size()) + EXTENSION;
    }
    return a_PackName + EXTENSION;
}

bool HeldSectors(Support::cInputFile& a_Region, const Region::sLocation& a_Location,
                 std::vector<unsigned char>& a_Bytes)
{
    a_Bytes.clear();
    // An unaddressable location counts as holding nothing, not as a failed read, so the result is
    // true with no bytes.
    if (a_Location.m_Sector > Region::MAX_SECTOR)
    {
        return true;
    }
    const uint64_t Offset = uint64_t(a_Location.m_Sector) * Region::SECTOR_BYTES;
    const uint64_t Want = uint64_t(a_Location.m_SectorCount) * Region::SECTOR_BYTES;
    // The last sectors may be missing from a file that was cut short, so the request is reduced to
    // what is there. With 4096-byte sectors, one sector at offset 8192 of a 10000-byte file gives
    // 1808 bytes. An offset at or beyond the end gives 0, where a plain subtraction would wrap.
    const uint64_t Have = (Offset < a_Region.Size()) ? a_Region.Size() - Offset : 0;
    if (!a_Region.ReadAt(Offset, static_cast<size_t>(std::min(Want, Have)), a_Bytes))
    {
        a_Bytes.clear();
        return false;
    }
    return true;
}

uint32_t Crc32(const void* a_Bytes, size_t a_Size)
{
    // This call returns zlib's starting value, which is also the result for empty input. Each
    // piece continues from the previous value, so the split does not change the outcome.
    uLong Crc = crc32(0L, Z_NULL, 0);
    const unsigned char* Bytes = static_cast<const unsigned char*>(a_Bytes);
    // crc32 takes a 32-bit length: feed it in pieces.
    while (a_Size > 0)
    {
        const uInt Piece = static_cast<uInt>(std::min<size_t>(a_Size, 1u << 30));
        Crc = crc32(Crc, Bytes, Piece);
        Bytes += Piece;
        a_Size -= Piece;
    }
    return static_cast<uint32_t>(Crc);
}

bool CutArrays(const unsigned char* a_Document, size_t a_Length, const unsigned char* a_Block,
               std::vector<sCut>& a_Cuts, std::vector<unsigned char>& a_Rest)
{
    // The outputs are cleared before the document is read, so a_Document must not point into
    // a_Rest. Cuts are collected in a local list and handed over at the end, which leaves both
    // outputs empty on each early return.
    a_Cuts.clear();
    a_Rest.clear();
    const cNbtSkipper Skipper(a_Document, a_Length);
    size_t Pos = 0;
    if (!FindLevel(Skipper, a_Document, Pos))
    {
        return false;
    }
    int Found[Pack::BLOCK_ARRAY_COUNT] = {};
    std::vector<sCut> Cuts;
    for (;;)
    {
        // Noted before Header moves Pos: a cut begins at the tag's type byte, not at its name or
        // payload.
        const size_t TagAt = Pos;
        unsigned char Type = 0;
        size_t NameAt = 0;
        size_t NameLength = 0;
        if (!Skipper.Header(Pos, Type, NameAt, NameLength))
        {
            return false;
        }
        if (Type == TAG_END)
        {
            break;
        }
        const size_t PayloadAt = Pos;
        // Payload has to succeed before the comparison below, as it proves that a byte array's
        // length field and all its bytes are present. Depth 2 is that of the tags directly inside
        // "Level".
        if (!Skipper.Payload(Pos, Type, 2))
        {
            return false;
        }
        for (int Array = 0; Array < Pack::BLOCK_ARRAY_COUNT; ++Array)
        {
            const Pack::sBlockArray& Wanted = Pack::BLOCK_ARRAYS[Array];
            if (!IsName(a_Document, NameAt, NameLength, Wanted.m_Name))
            {
                continue;
            }
            // Another type under the same name, a second tag, an array of another length or
            // other bytes than the pack's: not exact.
            const bool bExact =
                (Type == TAG_BYTE_ARRAY) &&
                (Endian::ReadBig32(a_Document + PayloadAt) == uint32_t(Wanted.m_Size)) &&
                (std::memcmp(a_Document + PayloadAt + 4, a_Block + Wanted.m_Offset, Wanted.m_Size) == 0);
            // The name alone matched here, so anything inexact gives up the whole cut instead of
            // skipping this tag. Found is counted only for exact tags and catches a second one.
            if (!bExact || (++Found[Array] > 1))
            {
                return false;
            }
            sCut Cut;
            Cut.m_Array = static_cast<uint8_t>(Array);
            // Offsets are kept in 32 bits, which suffices for documents within MAX_DOCUMENT_BYTES;
            // AddEntered checks that before calling.
            Cut.m_Offset = static_cast<uint32_t>(TagAt);
            Cuts.push_back(Cut);
        }
    }
    // All arrays or none: each was found at most once, so a smaller number means one is missing. A
    // Cut slot with fewer cuts would be refused by ParseEntered.
    if (Cuts.size() != Pack::BLOCK_ARRAY_COUNT)
    {
        return false;
    }
    // Copies the stretches between the tags. In a 40-byte document with one 15-byte tag at offset
    // 10, bytes 0 to 9 and 25 to 39 remain, 25 in all. The cuts are already in ascending order
    // because the document was walked from front to back.
    size_t From = 0;
    for (const sCut& Cut : Cuts)
    {
        a_Rest.insert(a_Rest.end(), a_Document + From, a_Document + Cut.m_Offset);
        From = Cut.m_Offset + ArrayTagBytes(Cut.m_Array);
    }
    a_Rest.insert(a_Rest.end(), a_Document + From, a_Document + a_Length);
    a_Cuts = std::move(Cuts);
    return true;
}

bool PutBack(const std::vector<unsigned char>& a_Rest, const std::vector<sCut>& a_Cuts,
             const unsigned char* a_Block, std::vector<unsigned char>& a_Document)
{
    a_Document.clear();
    uint64_t Taken = 0;  // bytes of a_Rest already copied
    uint64_t Written = 0; // bytes of the original document made
    for (const sCut& Cut : a_Cuts)
    {
        // The order of the tests matters: once the offset is known to be at least Written, and
        // Taken never exceeds the size of a_Rest, neither subtraction in the third test can wrap.
        if ((Cut.m_Array >= Pack::BLOCK_ARRAY_COUNT) || (Cut.m_Offset < Written) ||
            (Cut.m_Offset - Written > a_Rest.size() - Taken))
        {
            a_Document.clear();
            return false;
        }
        // Offsets are positions in the original, so the distance from what has been rebuilt is
        // what a_Rest must supply. For 25 kept bytes and a 15-byte tag at offset 10: 10 bytes are
        // copied, the tag brings Written to 25, and the last 15 bytes complete the 40.
        const uint64_t Gap = Cut.m_Offset - Written;
        a_Document.insert(a_Document.end(), a_Rest.begin() + static_cast<ptrdiff_t>(Taken),
                          a_Rest.begin() + static_cast<ptrdiff_t>(Taken + Gap));
        Taken += Gap;
        AppendArrayTag(a_Document, Cut.m_Array, a_Block);
        Written = a_Document.size();
    }
    a_Document.insert(a_Document.end(), a_Rest.begin() + static_cast<ptrdiff_t>(Taken), a_Rest.end());
    return true;
}

cWriter::cWriter(int64_t a_RegionX, int64_t a_RegionZ)
{
    m_Rest.m_RegionX = a_RegionX;
    m_Rest.m_RegionZ = a_RegionZ;
}

// Can be called before or after the slot's Add method, as those leave both values alone. a_Slot is
// not checked here or in the other methods and must lie within 0 to CHUNK_SLOTS - 1.
void cWriter::SetTables(int a_Slot, uint32_t a_Timestamp, const Region::sLocation& a_Location)
{
    m_Rest.m_Slots[a_Slot].m_Timestamp = a_Timestamp;
    m_Rest.m_Slots[a_Slot].m_Location = a_Location;
}

int cWriter::AddEntered(int a_Slot, uint8_t a_Type, uint32_t a_Entry,
                        const unsigned char* a_Document, size_t a_Length,
                        const unsigned char* a_Block)
{
    // Refused before the slot is touched. The limit applies to the uncut document, which is the
    // size ParseEntered also checks after adding the tags back.
    if (a_Length > MAX_DOCUMENT_BYTES)
    {
        return Z_BUF_ERROR;
    }
    sSlot& Slot = m_Rest.m_Slots[a_Slot];
    std::vector<unsigned char> Rest;
    const bool bCut = CutArrays(a_Document, a_Length, a_Block, Slot.m_Cuts, Rest);
    // Kept may point into Rest, so Rest must stay alive and unchanged until compress2 is done.
    // When nothing was cut, CutArrays has left m_Cuts empty, as a Whole slot requires.
    const unsigned char* Kept = bCut ? Rest.data() : a_Document;
    const size_t KeptLength = bCut ? Rest.size() : a_Length;
    // Holds the buffer's capacity going in and the stream's real length coming out. The buffer
    // starts at the worst case and is shrunk to that length after success.
    uLongf Compressed = compressBound(KeptLength);
    Slot.m_Document.resize(Compressed);
    const int Result = compress2(Slot.m_Document.data(), &Compressed, Kept, KeptLength,
                                 Z_DEFAULT_COMPRESSION);
    if (Result != Z_OK)
    {
        // CutArrays and the resize have already changed the slot, so it is reset to Empty. The
        // timestamp and location are carried over because they describe the slot whether or not
        // its chunk could be kept.
        const uint32_t Timestamp = Slot.m_Timestamp;
        const Region::sLocation Location = Slot.m_Location;
        Slot = sSlot();
        SetTables(a_Slot, Timestamp, Location);
        return Result;
    }
    Slot.m_Document.resize(Compressed);
    Slot.m_Kind = bCut ? eKind::Cut : eKind::Whole;
    Slot.m_Type = a_Type;
    Slot.m_Entry = a_Entry;
    // The size after cutting, not a_Length: InflateDocument compares it with what the stream
    // yields.
    Slot.m_DocumentBytes = static_cast<uint32_t>(KeptLength);
    return Z_OK;
}

void cWriter::AddStored(int a_Slot, const std::string& a_Code, const std::string& a_Reason,
                        const unsigned char* a_Record, size_t a_Length)
{
    // ParseLeft refuses records outside these sizes for a Stored slot, so they are kept as Unread,
    // for which no length field is checked.
    if ((a_Length > MAX_RECORD_BYTES) || (a_Length < Region::RECORD_HEADER_BYTES))
    {
        AddUnread(a_Slot, a_Code,
                  a_Reason + "; its record of " + std::to_string(a_Length) +
                      " bytes is kept cut to " + std::to_string(MAX_RECORD_BYTES),
                  a_Record, std::min<size_t>(a_Length, MAX_RECORD_BYTES));
        return;
    }
    // AddUnread does the copying, and only the kind is changed afterwards. The record must begin
    // with a length field equal to a_Length - 4, which is not checked here but is by ParseLeft.
    AddUnread(a_Slot, a_Code, a_Reason, a_Record, a_Length);
    m_Rest.m_Slots[a_Slot].m_Kind = eKind::Stored;
}

void cWriter::AddUnread(int a_Slot, const std::string& a_Code, const std::string& a_Reason,
                        const unsigned char* a_Bytes, size_t a_Length)
{
    sSlot& Slot = m_Rest.m_Slots[a_Slot];
    Slot.m_Kind = eKind::Unread;
    // Cutting to these bounds keeps the lengths within the fields Format writes, 1 byte for the
    // code and 2 for the reason, and within what ParseLeft accepts.
    Slot.m_Code = a_Code.substr(0, MAX_CODE_BYTES);
    Slot.m_Reason = a_Reason.substr(0, MAX_REASON_BYTES);
    Slot.m_Record.assign(a_Bytes, a_Bytes + std::min<size_t>(a_Length, MAX_RECORD_BYTES));
}

// Needed before Bytes or Write, because Format puts both values in the head; until then they are
// 0.
void cWriter::SetPack(uint64_t a_PackBytes, uint32_t a_PackCrc)
{
    m_Rest.m_PackBytes = a_PackBytes;
    m_Rest.m_PackCrc = a_PackCrc;
}

std::string cWriter::Bytes() const
{
    return Format(m_Rest);
}

bool cWriter::Write(cWholeFileWriter& a_File) const
{
    // The complete file is built in memory first, as the trailing CRC covers everything before it.
    const std::string Out = Bytes();
    return a_File.Write(Out.data(), Out.size());
}

std::string Format(const sRest& a_Rest)
{
    // The head adds up to 4 + 2 + 2 + 8 + 8 + 8 + 4 = 36 bytes, which is HEAD_BYTES, and the
    // pack's size begins at 24, which is PACK_BYTES_AT. A change here must keep those constants
    // and Parse in step.
    std::string Out(MAGIC, sizeof(MAGIC));
    Endian::AppendLittle(Out, VERSION, 2);
    Endian::AppendLittle(Out, Region::CHUNK_SLOTS, 2);
    Endian::AppendLittle(Out, static_cast<uint64_t>(a_Rest.m_RegionX), 8);
    Endian::AppendLittle(Out, static_cast<uint64_t>(a_Rest.m_RegionZ), 8);
    Endian::AppendLittle(Out, a_Rest.m_PackBytes, 8);
    Endian::AppendLittle(Out, a_Rest.m_PackCrc, 4);
    for (const sSlot& Slot : a_Rest.m_Slots)
    {
        Out.push_back(static_cast<char>(Slot.m_Kind));
        Endian::AppendLittle(Out, Slot.m_Timestamp, 4);
        Endian::AppendLittle(Out, Slot.m_Location.m_Sector, 4);
        Endian::AppendLittle(Out, Slot.m_Location.m_SectorCount, 1);
        // The kind decides which group of fields follows, and Parse branches in the same way. An
        // Empty slot ends after its 10 bytes of tables.
        if (Slot.IsEntered())
        {
            Endian::AppendLittle(Out, Slot.m_Type, 1);
            Endian::AppendLittle(Out, Slot.m_Entry, 4);
            Endian::AppendLittle(Out, Slot.m_Cuts.size(), 1);
            for (const sCut& Cut : Slot.m_Cuts)
            {
                Endian::AppendLittle(Out, Cut.m_Array, 1);
                Endian::AppendLittle(Out, Cut.m_Offset, 4);
            }
            Endian::AppendLittle(Out, Slot.m_DocumentBytes, 4);
            Endian::AppendLittle(Out, Slot.m_Document.size(), 4);
            AppendBytes(Out, Slot.m_Document);
        }
        else if (Slot.m_Kind != eKind::Empty)
        {
            Endian::AppendLittle(Out, Slot.m_Code.size(), 1);
            Out += Slot.m_Code;
            Endian::AppendLittle(Out, Slot.m_Reason.size(), 2);
            Out += Slot.m_Reason;
            Endian::AppendLittle(Out, Slot.m_Record.size(), 4);
            AppendBytes(Out, Slot.m_Record);
        }
    }
    // The checksum is computed from Out before anything is appended, so it covers the magic up to
    // the last slot and not itself.
    Endian::AppendLittle(Out, Crc32(Out.data(), Out.size()), 4);
    return Out;
}

uint64_t MaxFileBytes()
{
    // A 64-bit result is needed: 1024 slots with documents of up to 125829120 bytes go far beyond
    // 4 GiB.
    return HEAD_BYTES + Region::CHUNK_SLOTS * MaxSlotBytes() + TRAILER_BYTES;
}

std::string Parse(const unsigned char* a_Bytes, size_t a_Size, sRest& a_Rest)
{
    a_Rest = sRest();
    // Makes the reads below possible: the magic, the trailer at Body, and all 36 bytes of the
    // head.
    if (a_Size < HEAD_BYTES + TRAILER_BYTES)
    {
        return "the file is too short for a side file (" + std::to_string(a_Size) + " bytes)";
    }
    if (std::memcmp(a_Bytes, MAGIC, sizeof(MAGIC)) != 0)
    {
        return "the file does not begin as a side file does";
    }
    const size_t Body = a_Size - TRAILER_BYTES;
    if (Crc32(a_Bytes, Body) != Endian::ReadLittle32(a_Bytes + Body))
    {
        return "the file's checksum does not match: it is damaged or cut short";
    }
    // The cursor ends at Body, so a slot cannot take the trailer's bytes for its own data.
    cCursor Cursor(a_Bytes, Body);
    uint64_t Skip = 0;
    uint16_t Version = 0;
    uint16_t Slots = 0;
    // Steps over the magic, already compared. The results of the head's reads are not tested
    // because the size check above guarantees their bytes.
    Cursor.Little(Skip, 4);
    Cursor.Number(Version, 2);
    Cursor.Number(Slots, 2);
    if ((Version != VERSION) || (Slots != Region::CHUNK_SLOTS))
    {
        return "version " + std::to_string(Version) + " with " + std::to_string(Slots) +
               " slots; this program reads version " + std::to_string(VERSION) + " with " +
               std::to_string(Region::CHUNK_SLOTS);
    }
    Cursor.Number(a_Rest.m_RegionX, 8);
    Cursor.Number(a_Rest.m_RegionZ, 8);
    Cursor.Number(a_Rest.m_PackBytes, 8);
    Cursor.Number(a_Rest.m_PackCrc, 4);
    // Marks the pack entries already taken, since two slots naming the same entry would both claim
    // one chunk of the pack.
    std::vector<bool> Entries(Region::CHUNK_SLOTS, false);
    for (int Index = 0; Index < Region::CHUNK_SLOTS; ++Index)
    {
        sSlot& Slot = a_Rest.m_Slots[Index];
        uint8_t Kind = 0;
        if (!Cursor.Number(Kind, 1) || !Cursor.Number(Slot.m_Timestamp, 4) ||
            !Cursor.Number(Slot.m_Location.m_Sector, 4) ||
            !Cursor.Number(Slot.m_Location.m_SectorCount, 1))
        {
            return SlotError(Index, "the file ends inside the slot's tables");
        }
        // The kind is checked as a number before it is cast, so m_Kind holds one of eKind's
        // values. A region's location entry has 3 bytes for the sector, hence the upper limit.
        if ((Kind > static_cast<uint8_t>(eKind::Unread)) || (Slot.m_Location.m_Sector > 0xffffff))
        {
            return SlotError(Index, "unknown kind " + std::to_string(Kind) + " or location");
        }
        Slot.m_Kind = static_cast<eKind>(Kind);
        std::string Error;
        if (Slot.IsEntered())
        {
            Error = ParseEntered(Cursor, Index, Slot);
            // Entries is indexed only when ParseEntered reported no error, as that is what
            // guarantees m_Entry is in range.
            if (Error.empty() && Entries[Slot.m_Entry])
            {
                Error = SlotError(Index, "entry " + std::to_string(Slot.m_Entry) + " named twice");
            }
            if (Error.empty())
            {
                Entries[Slot.m_Entry] = true;
            }
        }
        else if (Slot.m_Kind != eKind::Empty)
        {
            Error = ParseLeft(Cursor, Index, Slot);
        }
        if (!Error.empty())
        {
            a_Rest = sRest();
            return Error;
        }
    }
    // Each slot was well formed, but leftover bytes would mean the contents do not match the
    // layout. The cursor cannot pass Body, so the difference in the message is positive.
    if (Cursor.Position() != Body)
    {
        a_Rest = sRest();
        return std::to_string(Body - Cursor.Position()) + " bytes follow the last slot";
    }
    return "";
}

bool IsSideFile(const unsigned char* a_Bytes, size_t a_Size)
{
    // Looks at the magic alone, so a damaged file or one of another version also gives true; Parse
    // decides whether it can be used.
    return (a_Size >= sizeof(MAGIC)) && (std::memcmp(a_Bytes, MAGIC, sizeof(MAGIC)) == 0);
}

std::string Parse(const std::string& a_Bytes, sRest& a_Rest)
{
    return Parse(reinterpret_cast<const unsigned char*>(a_Bytes.data()), a_Bytes.size(), a_Rest);
}

std::string Read(const std::string& a_Path, sRest& a_Rest)
{
    std::string Bytes;
    // The bound is passed along so that the read is limited by the largest size the format allows.
    const std::string Error = Support::ReadWholeFile(a_Path, MaxFileBytes(), Bytes);
    if (!Error.empty())
    {
        a_Rest = sRest();
        return Error;
    }
    return Parse(Bytes, a_Rest);
}

std::string InflateDocument(const sSlot& a_Slot, std::vector<unsigned char>& a_Document)
{
    a_Document.clear();
    if (!a_Slot.IsEntered())
    {
        return "the slot holds no document";
    }
    // One byte more than the size kept, so that a longer stream shows as such.
    a_Document.resize(size_t(a_Slot.m_DocumentBytes) + 1);
    uLongf Length = a_Document.size();
    const int Result = uncompress(a_Document.data(), &Length, a_Slot.m_Document.data(),
                                  a_Slot.m_Document.size());
    // For a kept size of 100 the buffer has 101 bytes: a stream of 99 or 101 bytes shows in
    // Length, and a longer one makes uncompress fail for lack of room.
    if ((Result != Z_OK) || (Length != a_Slot.m_DocumentBytes))
    {
        a_Document.clear();
        return "the document's stream does not inflate to its " +
               std::to_string(a_Slot.m_DocumentBytes) + " bytes (zlib " + std::to_string(Result) +
               ")";
    }
    a_Document.resize(Length);
    return "";
}

std::string OriginalDocument(const sSlot& a_Slot, const unsigned char* a_Block,
                             std::vector<unsigned char>& a_Document)
{
    std::string Error = InflateDocument(a_Slot, a_Document);
    // A Whole slot is finished once inflated, and a_Block has not been read by then.
    if (!Error.empty() || (a_Slot.m_Kind == eKind::Whole))
    {
        return Error;
    }
    std::vector<unsigned char> Rest;
    // PutBack clears its output before reading its input, so the two must be different vectors.
    // The swap moves the inflated bytes aside without copying them.
    Rest.swap(a_Document);
    if (!PutBack(Rest, a_Slot.m_Cuts, a_Block, a_Document))
    {
        return "the cut arrays do not fit in the document";
    }
    return "";
}

} // namespace Rest
