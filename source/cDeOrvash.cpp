#include "cDeOrvash.h"

#include "Endian.h"
#include "cNBTData.h"
#include "cQuicksort.h"

#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

// From 1.2.9 on, a failed uncompress reports how many bytes it wrote; the chunk step parses
// only those, never the undefined rest of the buffer.
static_assert(ZLIB_VERNUM >= 0x1290, "zlib 1.2.9 or later is required");

namespace
{

constexpr int LOCATION_ENTRIES = 1024;
constexpr size_t TABLE_BYTES = 4096;
constexpr int32_t FIRST_CHUNK_OFFSET = 8192;
constexpr int64_t SECTOR_BYTES = 4096;
constexpr uLong INFLATE_CAPACITY = 128576;
constexpr uLong BLOCK_BYTES = 81920;
constexpr size_t PACK_DATA_RESERVE = 5242880;

// Codes of a failed read, by the number of bytes of the field that did arrive.
const char* const LOCATION_FAILURES[4] = {"21hs", "ks93", "2s5f", "dhj3"};
const char* const LENGTH_FAILURES[4] = {"2t32", "2y51", "3424", "sd22"};

// The four arrays of a chunk block, in block order.
struct sBlockArray
{
    const char* m_Name;
    size_t m_Offset;
    int m_Size;
};
const sBlockArray BLOCK_ARRAYS[] = {
    {"Blocks", 0, 32768},
    {"Data", 32768, 16384},
    {"BlockLight", 49152, 16384},
    {"SkyLight", 65536, 16384},
};

// A C stream, closed on every path. Close tells whether buffered writes reached the file.
class cFile
{
  public:
    explicit cFile(FILE* a_Stream) : m_Stream(a_Stream) {}
    ~cFile() { Close(); }
    cFile(const cFile&) = delete;
    cFile& operator=(const cFile&) = delete;

    FILE* Get() const { return m_Stream; }
    explicit operator bool() const { return m_Stream != nullptr; }

    bool Close()
    {
        if (m_Stream == nullptr)
        {
            return true;
        }
        bool Closed = (fclose(m_Stream) == 0);
        m_Stream = nullptr;
        return Closed;
    }

  private:
    FILE* m_Stream;
};

// Reads a region file strictly forward and counts the bytes consumed. Bulk reads give the
// same outcome as byte-by-byte reads: the count that arrives names the field that failed.
class cRegionReader
{
  public:
    explicit cRegionReader(FILE* a_Stream) : m_Stream(a_Stream), m_Position(0), m_Size(-1)
    {
        struct stat Info;
        if ((fstat(fileno(a_Stream), &Info) == 0) && S_ISREG(Info.st_mode))
        {
            m_Size = Info.st_size;
        }
    }

    // Reads up to a_Count bytes; returns how many arrived.
    size_t Read(void* a_Dest, size_t a_Count)
    {
        size_t Got = fread(a_Dest, 1, a_Count, m_Stream);
        m_Position += Got;
        return Got;
    }

    // Reads and drops a_Count bytes; false when the file ends first.
    bool Skip(uint64_t a_Count)
    {
        unsigned char Scratch[4096];
        while (a_Count > 0)
        {
            size_t Piece =
                (a_Count < sizeof(Scratch)) ? static_cast<size_t>(a_Count) : sizeof(Scratch);
            if (Read(Scratch, Piece) != Piece)
            {
                return false;
            }
            a_Count -= Piece;
        }
        return true;
    }

    // Reads exactly a_Count bytes into a_Dest; false when the file cannot supply them. The
    // buffer never grows much beyond what the file has delivered, whatever a_Count claims.
    bool ReadBlock(std::vector<unsigned char>& a_Dest, uint64_t a_Count)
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

    uint64_t Position() const { return m_Position; }

  private:
    FILE* m_Stream;
    uint64_t m_Position;
    // Size of a regular file, -1 for anything else (then only the reads tell).
    int64_t m_Size;
};

// The pack as it grows in memory: entries and compressed blocks, written at the end.
class cChunkPack
{
  public:
    cChunkPack() : m_Compressed(compressBound(BLOCK_BYTES)), m_Count(0)
    {
        m_Header.reserve(16 * LOCATION_ENTRIES);
        m_Data.reserve(PACK_DATA_RESERVE);
    }

    // Compresses a chunk block and enters it; returns the zlib code, entering nothing on failure.
    int Add(int32_t a_X, int32_t a_Z, const unsigned char* a_Block)
    {
        uLongf Length = m_Compressed.size();
        int Result =
            compress2(m_Compressed.data(), &Length, a_Block, BLOCK_BYTES, Z_DEFAULT_COMPRESSION);
        if (Result != Z_OK)
        {
            return Result;
        }
        unsigned char Entry[16];
        Endian::WriteLittle32(Entry, static_cast<uint32_t>(a_X));
        Endian::WriteLittle32(Entry + 4, static_cast<uint32_t>(a_Z));
        Endian::WriteLittle32(Entry + 8, static_cast<uint32_t>(Length));
        Endian::WriteLittle32(Entry + 12, BLOCK_BYTES);
        m_Header.insert(m_Header.end(), Entry, Entry + sizeof(Entry));
        m_Data.insert(m_Data.end(), m_Compressed.begin(), m_Compressed.begin() + Length);
        ++m_Count;
        return Z_OK;
    }

    // Writes head, entries and blocks; false when any write fails.
    bool Write(FILE* a_Stream) const
    {
        unsigned char Head[4] = {1, 1, 0, 0};
        Endian::WriteLittle16(Head + 2, m_Count);
        return (fwrite(Head, sizeof(Head), 1, a_Stream) == 1) && WriteAll(m_Header, a_Stream) &&
               WriteAll(m_Data, a_Stream);
    }

  private:
    static bool WriteAll(const std::vector<unsigned char>& a_Bytes, FILE* a_Stream)
    {
        return a_Bytes.empty() || (fwrite(a_Bytes.data(), a_Bytes.size(), 1, a_Stream) == 1);
    }

    std::vector<unsigned char> m_Header;
    std::vector<unsigned char> m_Data;
    std::vector<unsigned char> m_Compressed;
    uint16_t m_Count;
};

enum class eWalk
{
    Continue, // the next offset follows
    Stop,     // the walk ends here and the pack is written
    Fail,     // the conversion ends early and the pack stays empty
};

// One call of Converter: both files, the pack state and the per-chunk buffers.
class cConversion
{
  public:
    cConversion(FILE* a_Region, const std::string& a_RegionPath)
        : m_Region(a_Region), m_RegionPath(a_RegionPath), m_Block(BLOCK_BYTES)
    {
    }

    // Reads the tables and walks the chunks; false when the conversion ended early.
    bool Walk()
    {
        int Offsets[LOCATION_ENTRIES];
        if (!ReadOffsets(Offsets))
        {
            return false;
        }
        cQuicksort Sorter;
        Sorter.quicksort(Offsets, 0, LOCATION_ENTRIES - 1);
        for (int Offset : Offsets)
        {
            eWalk Step = VisitOffset(Offset);
            if (Step == eWalk::Fail)
            {
                return false;
            }
            if (Step == eWalk::Stop)
            {
                break;
            }
        }
        return true;
    }

    const cChunkPack& Pack() const { return m_Pack; }

  private:
    void ReportReadFailure(const char* a_Code) const
    {
        std::cout << "ERROR " << a_Code << " READING FROM FILE " << m_RegionPath;
    }

    // Byte offsets of the 1024 location entries, then the timestamp table passed over.
    bool ReadOffsets(int* a_Offsets)
    {
        unsigned char Table[TABLE_BYTES];
        size_t Got = m_Region.Read(Table, TABLE_BYTES);
        if (Got != TABLE_BYTES)
        {
            ReportReadFailure(LOCATION_FAILURES[Got % 4]);
            return false;
        }
        if (!m_Region.Skip(TABLE_BYTES))
        {
            ReportReadFailure("2jkd");
            return false;
        }
        // Parsed only once both tables are in, so a short table reports nothing but its failure.
        for (int Entry = 0; Entry < LOCATION_ENTRIES; ++Entry)
        {
            uint32_t Sector = Endian::ReadBig24(Table + 4 * Entry);
            int64_t Offset = Sector * SECTOR_BYTES;
            if (Offset > INT32_MAX)
            {
                // Such a chunk would lie beyond 2 GiB, past any real region file.
                printf("ERROR 2s32 SECTOR %u OUT OF RANGE, CHUNK SKIPPED IN FILE %s\n", Sector,
                       m_RegionPath.c_str());
                Offset = 0;
            }
            a_Offsets[Entry] = static_cast<int>(Offset);
        }
        return true;
    }

    eWalk VisitOffset(int a_Offset)
    {
        if (a_Offset <= 0)
        {
            return eWalk::Continue;
        }
        if (a_Offset < FIRST_CHUNK_OFFSET)
        {
            std::cout << "ERROR 2s31 IN COLLECTED CHUNK OFFSETS " << a_Offset;
            return eWalk::Fail;
        }
        if (static_cast<uint64_t>(a_Offset) < m_Region.Position())
        {
            // A duplicate or overlapping entry: a forward pass cannot go back to it.
            printf("ERROR 2s33 CHUNK AT OFFSET %d OVERLAPS THE CHUNK BEFORE IT, SKIPPED IN FILE "
                   "%s\n",
                   a_Offset, m_RegionPath.c_str());
            return eWalk::Continue;
        }
        return ReadChunk(a_Offset);
    }

    eWalk ReadChunk(int a_Offset)
    {
        if (!m_Region.Skip(a_Offset - m_Region.Position()))
        {
            ReportReadFailure("2nkd");
            return eWalk::Fail;
        }
        unsigned char Length[4];
        size_t Got = m_Region.Read(Length, sizeof(Length));
        if (Got != sizeof(Length))
        {
            ReportReadFailure(LENGTH_FAILURES[Got]);
            return eWalk::Fail;
        }
        unsigned char Type;
        if (m_Region.Read(&Type, 1) != 1)
        {
            ReportReadFailure("2341");
            return eWalk::Fail;
        }
        // The type is not interpreted: every chunk is inflated as a zlib stream.
        uint32_t ChunkLength = Endian::ReadBig32(Length);
        if ((ChunkLength < 2) || !m_Region.ReadBlock(m_Compressed, ChunkLength - 1))
        {
            ReportReadFailure("rf22");
            return eWalk::Fail;
        }
        return Inflate(a_Offset);
    }

    eWalk Inflate(int a_Offset)
    {
        std::unique_ptr<char[]> Inflated(new char[INFLATE_CAPACITY]);
        uLongf InflatedLength = INFLATE_CAPACITY;
        int Result = uncompress(reinterpret_cast<Bytef*>(Inflated.get()), &InflatedLength,
                                m_Compressed.data(), m_Compressed.size());
        if (Result != Z_OK)
        {
            printf("ERROR: Decompressing chunk data! %i", Result);
            switch (Result)
            {
            case Z_MEM_ERROR:
                printf("Not enough memory");
                break;
            case Z_DATA_ERROR:
                printf("Input data corrupted or incomplete");
                break;
            case Z_BUF_ERROR:
                printf("Not enough room in output buffer");
                break;
            default:
                break;
            }
            // The chunk goes on with the bytes that zlib did write.
        }
        return ChunkStep(std::move(Inflated), static_cast<unsigned int>(InflatedLength), a_Offset);
    }

    eWalk ChunkStep(std::unique_ptr<char[]> a_Inflated, unsigned int a_Length, int a_Offset)
    {
        std::unique_ptr<cNBTData> Doc(new cNBTData(a_Inflated.get(), a_Length));
        a_Inflated.release(); // the document owns the buffer now
        Doc->ParseData();
        Doc->OpenCompound("");
        Doc->OpenCompound("Level");
        int32_t X = Doc->GetInteger("xPos");
        int32_t Z = Doc->GetInteger("zPos");
        if (!CopyBlockArrays(*Doc))
        {
            printf("ERROR 2b01 CHUNK AT OFFSET %d LACKS FULL BLOCK ARRAYS, SKIPPED IN FILE %s\n",
                   a_Offset, m_RegionPath.c_str());
        }
        else
        {
            int Result = m_Pack.Add(X, Z, m_Block.data());
            if (Result != Z_OK)
            {
                printf("Error compressing data (%i)", Result);
                return eWalk::Stop;
            }
        }
        Doc->CloseCompound();
        Doc->CloseCompound();
        return eWalk::Continue;
    }

    // Lays the four arrays out in the chunk block; false when one is missing or too short.
    bool CopyBlockArrays(cNBTData& a_Doc)
    {
        for (const sBlockArray& Array : BLOCK_ARRAYS)
        {
            const char* Bytes = a_Doc.GetByteArray(Array.m_Name);
            if ((Bytes == nullptr) || (a_Doc.GetByteArrayLength(Array.m_Name) < Array.m_Size))
            {
                return false;
            }
            std::memcpy(m_Block.data() + Array.m_Offset, Bytes, Array.m_Size);
        }
        return true;
    }

    cRegionReader m_Region;
    const std::string& m_RegionPath;
    cChunkPack m_Pack;
    std::vector<unsigned char> m_Compressed;
    std::vector<unsigned char> m_Block;
};

} // namespace

int cDeOrvash::Converter(std::string a_RegionName, std::string a_PackName)
{
    // Paths are unbounded: any name the directory can hold converts.
    const std::string RegionPath = "region/" + a_RegionName;
    const std::string PackPath = "world/" + a_PackName;

    cFile PackFile(fopen(PackPath.c_str(), "wb"));
    if (!PackFile)
    {
        printf("uhoh!\n");
        fflush(stdout);
        return 0;
    }
    printf("Now Converting %s to %s\n", a_RegionName.c_str(), a_PackName.c_str());

    cFile RegionFile(fopen(RegionPath.c_str(), "rb"));
    if (!RegionFile)
    {
        return 0; // the pack is closed empty
    }
    cConversion Conversion(RegionFile.Get(), RegionPath);
    if (!Conversion.Walk())
    {
        return 0;
    }
    bool Written = Conversion.Pack().Write(PackFile.Get());
    if (!PackFile.Close() || !Written)
    {
        std::cout << "ERROR wr31 WRITING TO FILE " << PackPath;
        // Never leave a partial pack behind.
        cFile Truncated(fopen(PackPath.c_str(), "wb"));
        return 0;
    }
    return 1;
}
