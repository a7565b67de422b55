// The side file kept beside a pack: everything of its region file that the pack does not hold,
// so that the region file can be made again from the two. X<x>_Z<z>.rest beside X<x>_Z<z>.pak.
//
// All numbers are little-endian, as in packs. Layout:
//   head     4   magic "RST1"
//            2   version (1)
//            2   slot count (1024)
//            8   region x (int64), 8 region z (int64)
//            8   the pack's size in bytes, 4 its CRC-32: the pack this file belongs to
//   slots    1024 records in slot order, each:
//            1   kind (eKind)
//            4   timestamp, as the region's timestamp table holds it
//            4   location entry's sector, 1 its sector count (the order records lay in)
//     Cut, Whole:
//            1   the record's compression type byte
//            4   index of the chunk's entry in the pack
//            1   cut count C (0 for Whole, 4 for Cut), then C times: 1 array index
//                (Pack::BLOCK_ARRAYS), 4 byte offset of its tag in the original document
//            4   inflated size of the document, 4 compressed size, then the zlib stream: for
//                Cut the document with the C array tags taken out, for Whole all of it
//     Stored, Unread:
//            1   code length, then the code ("2b01", a region read code, ...)
//            2   reason length, then the reason in words
//            4   record size, then the record: for Stored the length field, the type byte and
//                the stored bytes as the region file holds them; for Unread what the file
//                held of a record that could not be read (maybe nothing)
//   trailer  4   CRC-32 of every byte before it
// Each cut tag is put back as type byte 7, big-endian name length and name, big-endian array
// length and the pack's bytes, at its offset in ascending order: this gives the original
// inflated document byte for byte, or the chunk is kept Whole.
#pragma once

#include "formats/RegionFormat.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class cWholeFileWriter;

namespace Support
{
class cInputFile;
}

namespace Rest
{

constexpr const char* EXTENSION = ".rest";
constexpr uint16_t VERSION = 1;
constexpr size_t HEAD_BYTES = 36;
constexpr size_t PACK_BYTES_AT = 24; // where the head holds the pack's size
constexpr size_t TRAILER_BYTES = 4;
// Bounds the reader holds every size to.
constexpr uint32_t MAX_DOCUMENT_BYTES = 125829120; // cNBTData::SCRATCH_CAPACITY
constexpr size_t MAX_CODE_BYTES = 255;
constexpr size_t MAX_REASON_BYTES = 4096;
// A record as the region's location entry can count it, with its length field.
constexpr uint32_t MAX_RECORD_BYTES = Region::MAX_RECORD_BYTES + 4;

enum class eKind : uint8_t
{
    Empty = 0,  // no chunk in the slot
    Cut = 1,    // entered; its document kept without the four arrays the pack holds
    Whole = 2,  // entered; its document kept whole (it could not be cut exactly)
    Stored = 3, // left out; its record kept as stored
    Unread = 4, // left out; its record could not be read, what the file held of it is kept
};

// One array tag taken out of a document.
struct sCut
{
    uint8_t m_Array = 0;   // index in Pack::BLOCK_ARRAYS
    uint32_t m_Offset = 0; // where its tag began in the original document
};

struct sSlot
{
    eKind m_Kind = eKind::Empty;
    uint32_t m_Timestamp = 0;
    Region::sLocation m_Location;
    // Cut, Whole:
    uint8_t m_Type = 0;
    uint32_t m_Entry = 0;
    std::vector<sCut> m_Cuts;
    uint32_t m_DocumentBytes = 0;              // inflated
    std::vector<unsigned char> m_Document;     // zlib stream
    // Stored, Unread:
    std::string m_Code;
    std::string m_Reason;
    std::vector<unsigned char> m_Record;

    bool IsEntered() const { return (m_Kind == eKind::Cut) || (m_Kind == eKind::Whole); }
};

struct sRest
{
    int64_t m_RegionX = 0;
    int64_t m_RegionZ = 0;
    uint64_t m_PackBytes = 0;
    uint32_t m_PackCrc = 0;
    std::vector<sSlot> m_Slots = std::vector<sSlot>(Region::CHUNK_SLOTS);
};

// "X0_Z-1.rest" for "X0_Z-1.pak" (any name: ".pak" at its end is replaced, or ".rest" added).
std::string NameForPack(const std::string& a_PackName);

// Takes the four array tags out of an inflated chunk document (a_Length bytes, read only within
// them) when that is exact: each is a direct child of the root's "Level" compound, named once,
// exactly as long as a_Block's part of it (Pack::BLOCK_BYTES bytes) and equal to it, so that
// PutBack with a_Block gives a_Document again. True with a_Cuts and a_Rest set; false (both
// cleared) otherwise. Malformed or deep documents are answered false, never read past.
bool CutArrays(const unsigned char* a_Document, size_t a_Length, const unsigned char* a_Block,
               std::vector<sCut>& a_Cuts, std::vector<unsigned char>& a_Rest);
// The original document: a_Rest with each cut tag put back from a_Block. Checks every offset
// against what is there (ascending, within the document); false when they do not fit.
bool PutBack(const std::vector<unsigned char>& a_Rest, const std::vector<sCut>& a_Cuts,
             const unsigned char* a_Block, std::vector<unsigned char>& a_Document);

// A side file as it grows, written at the end. Slots not set stay Empty.
class cWriter
{
  public:
    cWriter(int64_t a_RegionX, int64_t a_RegionZ);

    // The slot's timestamp and location entry, as the region's tables hold them.
    void SetTables(int a_Slot, uint32_t a_Timestamp, const Region::sLocation& a_Location);
    // An entered chunk: entry a_Entry of the pack, whose block a_Block holds its arrays, from
    // the inflated document a_Document (a_Length bytes). Cut when CutArrays can, Whole
    // otherwise; a zlib code, Z_OK when kept (Z_BUF_ERROR for a document over the bound).
    int AddEntered(int a_Slot, uint8_t a_Type, uint32_t a_Entry, const unsigned char* a_Document,
                   size_t a_Length, const unsigned char* a_Block);
    // Makes the entered slot's chunk entry a_Entry of the pack, for a slot kept before its
    // place in the pack was known. Slots differ in what they touch: AddEntered and AddStored
    // may run for different slots at once.
    void SetEntry(int a_Slot, uint32_t a_Entry) { m_Rest.m_Slots[a_Slot].m_Entry = a_Entry; }
    // A chunk left out whose record was read: length field, type byte and stored bytes.
    // Records over MAX_RECORD_BYTES are kept Unread, cut to that size, and the reason says so.
    void AddStored(int a_Slot, const std::string& a_Code, const std::string& a_Reason,
                   const unsigned char* a_Record, size_t a_Length);
    // A chunk left out whose record could not be read, with what the file held of it.
    void AddUnread(int a_Slot, const std::string& a_Code, const std::string& a_Reason,
                   const unsigned char* a_Bytes, size_t a_Length);
    // The pack this file goes with: its size and CRC-32.
    void SetPack(uint64_t a_PackBytes, uint32_t a_PackCrc);

    const sRest& Rest() const { return m_Rest; }
    // The file's bytes: head, slots, trailer.
    std::string Bytes() const;
    // Writes Bytes(); false when the write fails.
    bool Write(cWholeFileWriter& a_File) const;

  private:
    sRest m_Rest;
};

// The bytes of a side file, head to trailer (Format's layout); no checks needed.
std::string Format(const sRest& a_Rest);
// Parses a side file's bytes (reads only within a_Size): checks the trailer's CRC first, then
// every kind, count, size and offset against the bounds above and the file. "" when it is
// well formed, otherwise what is wrong. Documents are not inflated here.
std::string Parse(const unsigned char* a_Bytes, size_t a_Size, sRest& a_Rest);
std::string Parse(const std::string& a_Bytes, sRest& a_Rest);
// True when a_Bytes (a_Size of them) begin as a side file does; reads at most 4 bytes.
bool IsSideFile(const unsigned char* a_Bytes, size_t a_Size);
// Reads the file at a_Path (at most MaxFileBytes) and parses it.
std::string Read(const std::string& a_Path, sRest& a_Rest);
// The largest side file the format allows.
uint64_t MaxFileBytes();

// Inflates a Cut or Whole slot's document as kept; "" when it gives exactly m_DocumentBytes.
std::string InflateDocument(const sSlot& a_Slot, std::vector<unsigned char>& a_Document);
// The slot's original inflated document: inflated, and for Cut the arrays put back from
// a_Block (the pack's block of the slot's entry; unused for Whole). "" or what is wrong.
std::string OriginalDocument(const sSlot& a_Slot, const unsigned char* a_Block,
                             std::vector<unsigned char>& a_Document);

// What a region file holds of a slot's sectors, up to its end: the bytes an Unread slot keeps
// (none for a location beyond what a region file can address). False when the read fails.
bool HeldSectors(Support::cInputFile& a_Region, const Region::sLocation& a_Location,
                 std::vector<unsigned char>& a_Bytes);

// The CRC-32 of a_Size bytes, as head and trailer hold it.
uint32_t Crc32(const void* a_Bytes, size_t a_Size);

} // namespace Rest
