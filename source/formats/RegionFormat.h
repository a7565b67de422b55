// The region file format, shared by everything that reads or writes region files.
//
// All numbers are big-endian. Layout:
//   0     4096  location table: 1024 entries of 3-byte sector number and 1-byte sector count
//   4096  4096  timestamp table: 1024 entries of 4 bytes
//   8192  ...   4096-byte sectors holding chunk records
// A chunk record at sector S starts at byte S * 4096: a 4-byte length L (the bytes that follow
// it, type byte included), the compression type byte, then L - 1 bytes of compressed NBT.
// Slot i of r.X.Z.mcr stands for chunk x = 32 X + i mod 32, z = 32 Z + i / 32.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Region
{

constexpr int CHUNK_SLOTS = 1024;
constexpr int SLOTS_PER_ROW = 32;
constexpr uint32_t SECTOR_BYTES = 4096;
constexpr uint32_t TABLE_BYTES = 4096;
constexpr uint32_t HEADER_BYTES = 8192; // both tables; no chunk may start before this
constexpr uint32_t RECORD_HEADER_BYTES = 5;
// Largest sector number whose byte offset a signed 32-bit offset holds.
constexpr uint32_t MAX_SECTOR = (uint32_t(INT32_MAX) / SECTOR_BYTES);
// Most sectors a location entry can count (its one count byte), and so the most bytes a chunk
// record can hold; a record that claims more is damaged.
constexpr uint32_t MAX_RECORD_SECTORS = 255;
constexpr uint32_t MAX_RECORD_BYTES = MAX_RECORD_SECTORS * SECTOR_BYTES;
// The room first given to one inflated chunk: nearly every chunk fits, and a stream that needs
// more fails with Z_BUF_ERROR (the chunk step then tries again with more).
constexpr unsigned int INFLATE_CAPACITY = 128576;

enum eCompression : uint8_t
{
    COMPRESSION_GZIP = 1,
    COMPRESSION_ZLIB = 2,
};

// Codes of the messages "ERROR <code> ...", one per field whose read failed and one per
// refused offset. The walk and its users name failures by these; compare them with IsCode.
namespace Code
{
// A location entry cut short, by the number of its bytes that arrived (0 to 3).
const char* LocationEntry(size_t a_BytesArrived);
constexpr const char* TIMESTAMPS = "2jkd";
// A record's length field cut short, by the number of its bytes that arrived (0 to 3).
const char* RecordLength(size_t a_BytesArrived);
constexpr const char* RECORD_TYPE = "2341";
constexpr const char* RECORD_DATA = "rf22";
constexpr const char* SKIP_TO_RECORD = "2nkd";
constexpr const char* OFFSET_IN_TABLES = "2s31";
constexpr const char* SECTOR_OUT_OF_RANGE = "2s32";
constexpr const char* OVERLAP = "2s33";

// True when a_Code is a_Expected.
bool IsCode(const char* a_Code, const char* a_Expected);

// What a code means, in words; "" for a code this format does not have.
const char* Meaning(const std::string& a_Code);
} // namespace Code

// Chunk coordinates that slot a_Slot of region (a_RegionX, a_RegionZ) stands for. Computed
// in 64 bits, since region numbers in a file name may be anything.
int64_t SlotChunkX(int64_t a_RegionX, int a_Slot);
int64_t SlotChunkZ(int64_t a_RegionZ, int a_Slot);

// The two region numbers of a name such as r.-3.12.mcr (anything may follow ".mcr");
// false when the name does not have that form.
bool ParseName(const std::string& a_Name, int64_t& a_RegionX, int64_t& a_RegionZ);

// A file shorter than both tables holds no chunk. What it is, in the words every program
// gives it: "empty" for 0 bytes, "cut short before its table (N of 8192 bytes)" for 1 to 8191;
// "" for a file HEADER_BYTES long or longer.
std::string ShortFileWords(uint64_t a_Size);

// Inflates one chunk's stored bytes (a zlib stream) with uncompress's contract: its code, its
// a_DestLength in and out, and on failure the bytes it wrote (the first a_DestLength bytes; the
// rest of the buffer is undefined). libdeflate does the work where its result is certain to be
// zlib's, zlib everywhere else. Every reader of chunk data goes through here.
int Inflate(unsigned char* a_Dest, uLongf* a_DestLength, const unsigned char* a_Source,
            size_t a_SourceLength);
// Inflates a stream this program wrote itself into exactly a_DestLength bytes, with libdeflate
// alone; false when it gives anything else. Not zlib's contract: for a stream whose bytes are
// judged by a compare of what it gives (an earlier pack's block), never for chunk data.
bool InflateOwnStream(unsigned char* a_Dest, size_t a_DestLength, const unsigned char* a_Source,
                      size_t a_SourceLength);
// How many calls of Inflate on this thread libdeflate answered, so that a test can see the
// streams encoders write take that path.
uint64_t FastInflateCount();

// Reads a file strictly forward through its descriptor, with read(2) into a buffer of its own,
// and counts the bytes consumed. Bulk reads give the same outcome as byte-by-byte reads: the
// count that arrives names the field that failed, and Errno() tells a read that failed from a
// file that ended.
class cReader
{
  public:
    explicit cReader(int a_Descriptor);
    // Reads through the stream's descriptor, past its buffer: nothing may have been read
    // through the stream before.
    explicit cReader(FILE* a_Stream);
    cReader(const cReader&) = delete;
    cReader& operator=(const cReader&) = delete;

    // Reads up to a_Count bytes; returns how many arrived.
    size_t Read(void* a_Dest, size_t a_Count);
    // Reads and drops a_Count bytes; false when the stream ends first.
    bool Skip(uint64_t a_Count);
    // Reads exactly a_Count bytes into a_Dest; false when the stream cannot supply them. The
    // buffer never grows much beyond what the stream has delivered, whatever a_Count claims.
    bool ReadBlock(std::vector<unsigned char>& a_Dest, uint64_t a_Count);

    uint64_t Position() const { return m_Position; }
    // Size of a regular file, -1 for anything else (then only the reads tell).
    int64_t Size() const { return m_Size; }
    // errno of the read that failed (EIO, say); 0 while none has, also when the file ended.
    int Errno() const { return m_Errno; }

  private:
    // One read(2) into a_Dest, again after EINTR; its count, 0 at the end or on failure.
    size_t ReadSome(void* a_Dest, size_t a_Count);

    int m_Descriptor;
    uint64_t m_Position;
    int64_t m_Size;
    int m_Errno = 0;
    std::vector<unsigned char> m_Buffer;
    size_t m_Start = 0; // unread bytes of m_Buffer: m_Start to m_End
    size_t m_End = 0;
};

// One location table entry.
struct sLocation
{
    uint32_t m_Sector = 0;
    uint8_t m_SectorCount = 0;
};

// Entry a_Slot of the location table a_Table; the caller guarantees TABLE_BYTES bytes.
sLocation LocationIn(const unsigned char* a_Table, int a_Slot);

// A chunk record as the walk read it.
struct sRecord
{
    int m_Slot;
    uint32_t m_Offset;
    uint32_t m_Length;
    uint8_t m_Type;
    const std::vector<unsigned char>& m_Stored; // L - 1 bytes, valid during the call
};

// A read that failed or an offset the walk refused, with the slot and offset it concerns
// (slot -1 and offset 0 for the tables). Codes are compared as text, never as pointers.
struct sFailure
{
    const char* m_Code;
    int m_Slot;
    uint32_t m_Offset;
    bool m_bSkipped; // salvaged: the walk passes over this chunk and goes on
    // errno of a read that failed with an error (an I/O error, no damage): the walk ends, with
    // salvage too. 0 when the file ended or the table is wrong.
    int m_Errno = 0;
};

// What the walk tells its user, in file order.
class cWalkVisitor
{
  public:
    virtual ~cWalkVisitor() = default;
    // A read of the tables, or of a chunk, failed; or an offset lies inside the tables. The
    // walk ends after this unless it salvages and the failure concerns one chunk.
    virtual void OnFailure(const sFailure& a_Failure) = 0;
    // A location entry beyond 2 GiB, skipped (reported while the table is read).
    virtual void OnSectorOutOfRange(int a_Slot, uint32_t a_Sector) = 0;
    // An entry the forward pass has already gone past (a shared or overlapped sector), skipped.
    virtual void OnOverlap(int a_Slot, uint32_t a_Offset) = 0;
    // A chunk record read whole; false stops the walk.
    virtual bool OnRecord(const sRecord& a_Record) = 0;
};

enum class eWalkEnd
{
    Complete, // every offset visited
    Stopped,  // the visitor stopped the walk
    Failed,   // a failure ended the walk
};

// One forward pass over a region file: both tables, then every chunk record in ascending
// offset order, each read once. With salvage, a chunk whose bytes are not there is reported
// and passed over, and the walk goes on from the end of its 5-byte record header; failures
// in the tables, and a read that fails with an error, still end the walk.
class cWalk
{
  public:
    cWalk(int a_Descriptor, bool a_Salvage);
    cWalk(FILE* a_Stream, bool a_Salvage);

    eWalkEnd Run(cWalkVisitor& a_Visitor);

    // The location table, valid once Run has read it.
    const sLocation& Location(int a_Slot) const { return m_Locations[a_Slot]; }
    // The timestamp table's entry for a slot, valid once Run has read the tables.
    uint32_t Timestamp(int a_Slot) const { return m_Timestamps[a_Slot]; }
    const cReader& Reader() const { return m_Reader; }

  private:
    // Reports a failure in the tables, with the errno of the read when there is one.
    void TableFailure(cWalkVisitor& a_Visitor, const char* a_Code);
    enum class eStep
    {
        Next,
        Stop,
        Fail,
    };

    // Reads both tables into m_Locations and the sort keys; false when a read failed.
    bool ReadTables(cWalkVisitor& a_Visitor, int* a_Keys);
    eStep Visit(cWalkVisitor& a_Visitor, int a_Key);
    eStep ReadRecord(cWalkVisitor& a_Visitor, int a_Slot, uint32_t a_Offset);
    // Reports a chunk that cannot be read; the walk goes on only when it salvages.
    eStep ChunkFailure(cWalkVisitor& a_Visitor, const char* a_Code, int a_Slot, uint32_t a_Offset);

    cReader m_Reader;
    bool m_bSalvage;
    sLocation m_Locations[CHUNK_SLOTS];
    uint32_t m_Timestamps[CHUNK_SLOTS] = {};
    std::vector<unsigned char> m_Stored;
};

} // namespace Region
