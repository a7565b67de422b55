#include "formats/RegionFormat.h"

#include "formats/DeflateCheck.h"
#include "support/Endian.h"
#include "converter/cQuicksort.h"

#include <libdeflate.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

// From 1.2.9 on, a failed uncompress reports how many bytes it wrote; a chunk then goes on
// with those bytes only, never the undefined rest of the buffer.
static_assert(ZLIB_VERNUM >= 0x1290, "zlib 1.2.9 or later is required");

namespace Region
{

sLocation LocationIn(const unsigned char* a_Table, int a_Slot)
{
    sLocation Location;
    Location.m_Sector = Endian::ReadBig24(a_Table + 4 * a_Slot);
    Location.m_SectorCount = a_Table[4 * a_Slot + 3];
    return Location;
}

namespace Code
{

const char* LocationEntry(size_t a_BytesArrived)
{
    static const char* const CODES[4] = {"21hs", "ks93", "2s5f", "dhj3"};
    return CODES[a_BytesArrived % 4];
}

const char* RecordLength(size_t a_BytesArrived)
{
    static const char* const CODES[4] = {"2t32", "2y51", "3424", "sd22"};
    return CODES[a_BytesArrived % 4];
}

bool IsCode(const char* a_Code, const char* a_Expected)
{
    return std::strcmp(a_Code, a_Expected) == 0;
}

const char* Meaning(const std::string& a_Code)
{
    struct sMeaning
    {
        const char* m_Code;
        const char* m_Text;
    };
    static const sMeaning MEANINGS[] = {
        {"21hs", "the file ends inside the location table"},
        {"ks93", "the file ends inside the location table"},
        {"2s5f", "the file ends inside the location table"},
        {"dhj3", "the file ends inside the location table"},
        {TIMESTAMPS, "the file ends inside the timestamp table"},
        {"2t32", "a chunk's offset lies at the end of the file"},
        {"2y51", "the file ends inside a chunk's length field"},
        {"3424", "the file ends inside a chunk's length field"},
        {"sd22", "the file ends inside a chunk's length field"},
        {RECORD_TYPE, "the file ends before a chunk's compression type"},
        {RECORD_DATA, "a chunk's length is below 2 or runs past the end of the file"},
        {SKIP_TO_RECORD, "a chunk's offset lies beyond the end of the file"},
        {OFFSET_IN_TABLES, "a location entry points into the tables"},
        {SECTOR_OUT_OF_RANGE, "a location entry points beyond 2 GiB; the chunk is skipped"},
        {OVERLAP, "two location entries share sectors; the later chunk is skipped"},
    };
    for (const sMeaning& Entry : MEANINGS)
    {
        if (a_Code == Entry.m_Code)
        {
            return Entry.m_Text;
        }
    }
    return "";
}

} // namespace Code

int64_t SlotChunkX(int64_t a_RegionX, int a_Slot)
{
    return SLOTS_PER_ROW * a_RegionX + a_Slot % SLOTS_PER_ROW;
}

int64_t SlotChunkZ(int64_t a_RegionZ, int a_Slot)
{
    return SLOTS_PER_ROW * a_RegionZ + a_Slot / SLOTS_PER_ROW;
}

namespace
{

// A whole decimal number with an optional minus sign, within +-2^40 (far beyond any region).
bool ParseCoordinate(const std::string& a_Text, int64_t& a_Value)
{
    size_t Digits = (!a_Text.empty() && (a_Text[0] == '-')) ? 1 : 0;
    if ((a_Text.size() == Digits) || (a_Text.size() - Digits > 12) ||
        (a_Text.find_first_not_of("0123456789", Digits) != std::string::npos))
    {
        return false;
    }
    a_Value = std::strtoll(a_Text.c_str(), nullptr, 10);
    return true;
}

} // namespace

std::string ShortFileWords(uint64_t a_Size)
{
    if (a_Size >= HEADER_BYTES)
    {
        return "";
    }
    if (a_Size == 0)
    {
        return "empty";
    }
    return "cut short before its table (" + std::to_string(a_Size) + " of " +
           std::to_string(HEADER_BYTES) + " bytes)";
}

bool ParseName(const std::string& a_Name, int64_t& a_RegionX, int64_t& a_RegionZ)
{
    if (a_Name.compare(0, 2, "r.") != 0)
    {
        return false;
    }
    size_t XEnd = a_Name.find('.', 2);
    if (XEnd == std::string::npos)
    {
        return false;
    }
    size_t ZEnd = a_Name.find('.', XEnd + 1);
    if ((ZEnd == std::string::npos) || (a_Name.compare(ZEnd, 4, ".mcr") != 0))
    {
        return false;
    }
    return ParseCoordinate(a_Name.substr(2, XEnd - 2), a_RegionX) &&
           ParseCoordinate(a_Name.substr(XEnd + 1, ZEnd - XEnd - 1), a_RegionZ);
}

namespace
{

// zlib's sizes must hold every buffer size, so that uncompress sees the whole input.
static_assert(sizeof(uLong) >= sizeof(size_t), "uLong must hold a size_t");

constexpr size_t ZLIB_HEADER_BYTES = 2;
constexpr size_t ZLIB_TRAILER_BYTES = 4;

struct sDecompressorFree
{
    void operator()(libdeflate_decompressor* a_Decompressor) const
    {
        libdeflate_free_decompressor(a_Decompressor);
    }
};

// One decompressor per thread, freed when the thread ends; null when it could not be had.
libdeflate_decompressor* ThreadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, sDecompressorFree> Decompressor(
        libdeflate_alloc_decompressor());
    return Decompressor.get();
}

// libdeflate's result where it is certain to be zlib's: the stream inflated whole into the
// buffer and keeps to the rules on which both read every stream alike. zlib checks the same
// header fields, the distances and the Adler-32, and stops at the end of the stream as
// libdeflate does. A zero-sized buffer is left to zlib, which then tells an empty stream from
// a cut one.
bool InflateFast(unsigned char* a_Dest, uLongf* a_DestLength, const unsigned char* a_Source,
                 size_t a_SourceLength)
{
    libdeflate_decompressor* Decompressor = ThreadDecompressor();
    if ((Decompressor == nullptr) || (*a_DestLength == 0))
    {
        return false;
    }
    size_t Consumed = 0;
    size_t Written = 0;
    if ((libdeflate_zlib_decompress_ex(Decompressor, a_Source, a_SourceLength, a_Dest,
                                       *a_DestLength, &Consumed, &Written) != LIBDEFLATE_SUCCESS) ||
        !Deflate::IsStrict(a_Source + ZLIB_HEADER_BYTES,
                           Consumed - ZLIB_HEADER_BYTES - ZLIB_TRAILER_BYTES))
    {
        return false;
    }
    *a_DestLength = Written;
    return true;
}

thread_local uint64_t g_FastInflates = 0;

} // namespace

int Inflate(unsigned char* a_Dest, uLongf* a_DestLength, const unsigned char* a_Source,
            size_t a_SourceLength)
{
    if (InflateFast(a_Dest, a_DestLength, a_Source, a_SourceLength))
    {
        ++g_FastInflates;
        return Z_OK;
    }
    // Also after a failed fast attempt, zlib writes the same bytes and length it always would.
    return uncompress(a_Dest, a_DestLength, a_Source, a_SourceLength);
}

bool InflateOwnStream(unsigned char* a_Dest, size_t a_DestLength, const unsigned char* a_Source,
                      size_t a_SourceLength)
{
    libdeflate_decompressor* Decompressor = ThreadDecompressor();
    // Without an actual length libdeflate answers success only for exactly a_DestLength bytes.
    return (Decompressor != nullptr) &&
           (libdeflate_zlib_decompress(Decompressor, a_Source, a_SourceLength, a_Dest, a_DestLength,
                                       nullptr) == LIBDEFLATE_SUCCESS);
}

uint64_t FastInflateCount()
{
    return g_FastInflates;
}

namespace
{
constexpr size_t READ_BUFFER_BYTES = 65536;
} // namespace

cReader::cReader(int a_Descriptor)
    : m_Descriptor(a_Descriptor), m_Position(0), m_Size(-1), m_Buffer(READ_BUFFER_BYTES)
{
    struct stat Info;
    if ((fstat(a_Descriptor, &Info) == 0) && S_ISREG(Info.st_mode))
    {
        m_Size = Info.st_size;
    }
}

cReader::cReader(FILE* a_Stream) : cReader(fileno(a_Stream)) {}

size_t cReader::ReadSome(void* a_Dest, size_t a_Count)
{
    if (m_Errno != 0)
    {
        return 0; // a file that failed once is not read again
    }
    for (;;)
    {
        ssize_t Got = read(m_Descriptor, a_Dest, a_Count);
        if (Got >= 0)
        {
            return static_cast<size_t>(Got);
        }
        if (errno != EINTR)
        {
            m_Errno = errno;
            return 0;
        }
    }
}

size_t cReader::Read(void* a_Dest, size_t a_Count)
{
    unsigned char* Dest = static_cast<unsigned char*>(a_Dest);
    size_t Got = 0;
    while (Got < a_Count)
    {
        if (m_Start == m_End)
        {
            // A large read goes straight to its destination; small ones through the buffer.
            const size_t Want = a_Count - Got;
            const bool bDirect = (Want >= m_Buffer.size());
            const size_t Arrived =
                bDirect ? ReadSome(Dest + Got, Want) : ReadSome(m_Buffer.data(), m_Buffer.size());
            if (Arrived == 0)
            {
                break;
            }
            if (bDirect)
            {
                Got += Arrived;
                continue;
            }
            m_Start = 0;
            m_End = Arrived;
        }
        const size_t Take = std::min(m_End - m_Start, a_Count - Got);
        std::memcpy(Dest + Got, m_Buffer.data() + m_Start, Take);
        m_Start += Take;
        Got += Take;
    }
    m_Position += Got;
    return Got;
}

bool cReader::Skip(uint64_t a_Count)
{
    unsigned char Scratch[4096];
    while (a_Count > 0)
    {
        size_t Piece = (a_Count < sizeof(Scratch)) ? static_cast<size_t>(a_Count) : sizeof(Scratch);
        if (Read(Scratch, Piece) != Piece)
        {
            return false;
        }
        a_Count -= Piece;
    }
    return true;
}

bool cReader::ReadBlock(std::vector<unsigned char>& a_Dest, uint64_t a_Count)
{
    if ((m_Size >= 0) && (a_Count > static_cast<uint64_t>(m_Size) - m_Position))
    {
        return false;
    }
    constexpr uint64_t FIRST_PIECE = 1 << 20;
    a_Dest.clear();
    while (a_Dest.size() < a_Count)
    {
        uint64_t Have = a_Dest.size();
        uint64_t Piece = std::min(a_Count - Have, std::max(Have, FIRST_PIECE));
        a_Dest.resize(Have + Piece);
        if (Read(a_Dest.data() + Have, Piece) != Piece)
        {
            return false;
        }
    }
    return true;
}

cWalk::cWalk(int a_Descriptor, bool a_Salvage) : m_Reader(a_Descriptor), m_bSalvage(a_Salvage) {}

cWalk::cWalk(FILE* a_Stream, bool a_Salvage) : m_Reader(a_Stream), m_bSalvage(a_Salvage) {}

// Offsets are whole sectors, so the low 12 bits of a sort key carry the slot: sorting the keys
// puts the chunks in file order, shared offsets by slot, and empty slots first.
namespace
{
constexpr int SLOT_MASK = SECTOR_BYTES - 1;
static_assert(CHUNK_SLOTS <= SECTOR_BYTES, "a slot must fit below the sector bits");
} // namespace

eWalkEnd cWalk::Run(cWalkVisitor& a_Visitor)
{
    int Keys[CHUNK_SLOTS];
    if (!ReadTables(a_Visitor, Keys))
    {
        return eWalkEnd::Failed;
    }
    cQuicksort Sorter;
    Sorter.quicksort(Keys, 0, CHUNK_SLOTS - 1);
    for (int Key : Keys)
    {
        eStep Step = Visit(a_Visitor, Key);
        if (Step == eStep::Fail)
        {
            return eWalkEnd::Failed;
        }
        if (Step == eStep::Stop)
        {
            return eWalkEnd::Stopped;
        }
    }
    return eWalkEnd::Complete;
}

bool cWalk::ReadTables(cWalkVisitor& a_Visitor, int* a_Keys)
{
    unsigned char Table[TABLE_BYTES];
    size_t Got = m_Reader.Read(Table, TABLE_BYTES);
    if (Got != TABLE_BYTES)
    {
        TableFailure(a_Visitor, Code::LocationEntry(Got));
        return false;
    }
    unsigned char Timestamps[TABLE_BYTES];
    if (m_Reader.Read(Timestamps, TABLE_BYTES) != TABLE_BYTES)
    {
        TableFailure(a_Visitor, Code::TIMESTAMPS);
        return false;
    }
    // Parsed only once both tables are in, so a short table reports nothing but its failure.
    for (int Slot = 0; Slot < CHUNK_SLOTS; ++Slot)
    {
        sLocation& Location = m_Locations[Slot];
        Location = LocationIn(Table, Slot);
        m_Timestamps[Slot] = Endian::ReadBig32(Timestamps + 4 * Slot);
        int Offset = 0;
        if (Location.m_Sector > MAX_SECTOR)
        {
            // Such a chunk would lie beyond 2 GiB, past any real region file.
            a_Visitor.OnSectorOutOfRange(Slot, Location.m_Sector);
        }
        else
        {
            Offset = static_cast<int>(Location.m_Sector * SECTOR_BYTES);
        }
        a_Keys[Slot] = Offset | Slot;
    }
    return true;
}

cWalk::eStep cWalk::Visit(cWalkVisitor& a_Visitor, int a_Key)
{
    int Slot = a_Key & SLOT_MASK;
    uint32_t Offset = static_cast<uint32_t>(a_Key & ~SLOT_MASK);
    if (Offset == 0)
    {
        return eStep::Next;
    }
    if (Offset < HEADER_BYTES)
    {
        a_Visitor.OnFailure({Code::OFFSET_IN_TABLES, Slot, Offset, false, 0});
        return eStep::Fail;
    }
    if (Offset < m_Reader.Position())
    {
        // A forward pass cannot go back to it.
        a_Visitor.OnOverlap(Slot, Offset);
        return eStep::Next;
    }
    return ReadRecord(a_Visitor, Slot, Offset);
}

cWalk::eStep cWalk::ReadRecord(cWalkVisitor& a_Visitor, int a_Slot, uint32_t a_Offset)
{
    if (!m_Reader.Skip(a_Offset - m_Reader.Position()))
    {
        return ChunkFailure(a_Visitor, Code::SKIP_TO_RECORD, a_Slot, a_Offset);
    }
    unsigned char Length[4];
    size_t Got = m_Reader.Read(Length, sizeof(Length));
    if (Got != sizeof(Length))
    {
        return ChunkFailure(a_Visitor, Code::RecordLength(Got), a_Slot, a_Offset);
    }
    unsigned char Type;
    if (m_Reader.Read(&Type, 1) != 1)
    {
        return ChunkFailure(a_Visitor, Code::RECORD_TYPE, a_Slot, a_Offset);
    }
    uint32_t RecordLength = Endian::ReadBig32(Length);
    if ((RecordLength < 2) || !m_Reader.ReadBlock(m_Stored, RecordLength - 1))
    {
        return ChunkFailure(a_Visitor, Code::RECORD_DATA, a_Slot, a_Offset);
    }
    return a_Visitor.OnRecord({a_Slot, a_Offset, RecordLength, Type, m_Stored}) ? eStep::Next
                                                                                : eStep::Stop;
}

void cWalk::TableFailure(cWalkVisitor& a_Visitor, const char* a_Code)
{
    a_Visitor.OnFailure({a_Code, -1, 0, false, m_Reader.Errno()});
}

cWalk::eStep cWalk::ChunkFailure(cWalkVisitor& a_Visitor, const char* a_Code, int a_Slot,
                                 uint32_t a_Offset)
{
    // Salvage passes over damage; a file that cannot be read has nothing more to give.
    const bool bSkipped = m_bSalvage && (m_Reader.Errno() == 0);
    a_Visitor.OnFailure({a_Code, a_Slot, a_Offset, bSkipped, m_Reader.Errno()});
    return bSkipped ? eStep::Next : eStep::Fail;
}

} // namespace Region
