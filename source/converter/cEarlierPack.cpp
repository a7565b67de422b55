#include "converter/cEarlierPack.h"

#include "converter/PackRecord.h"
#include "converter/cDeOrvash.h"
#include "formats/RegionFormat.h"
#include "support/cInputFile.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstring>

namespace
{

// A pack of one region file: every slot's entry at the largest stream.
uint64_t LargestPackOfARegion()
{
    return Pack::IndexBytes(Region::CHUNK_SLOTS) +
           uint64_t(Region::CHUNK_SLOTS) * Pack::MaxCompressedSize();
}

} // namespace

bool cEarlierPack::Load(const std::string& a_PackPath, const sPackIdentity& a_Before,
                        const std::string& a_Coding)
{
    *this = cEarlierPack();
    if (!a_Before.m_bExists || (a_Before.m_Type != S_IFREG))
    {
        return false;
    }
    Support::cInputFile File;
    PackRecord::sRecord Record;
    struct stat Opened;
    // The file opened must be the one that stood there: never a link put there meanwhile.
    if (!File.Open(a_PackPath) || (fstat(File.Descriptor(), &Opened) != 0) ||
        !a_Before.IsSameRegularFile(sPackIdentity{true, Opened.st_mode & S_IFMT, Opened.st_dev,
                                                  Opened.st_ino, Opened.st_size}) ||
        !PackRecord::ReadFrom(File.Descriptor(), Record) || (Record.m_Coding != a_Coding) ||
        (Record.m_PackBytes != File.Size()) || (File.Size() > LargestPackOfARegion()) ||
        !File.ReadAll(static_cast<size_t>(File.Size()), m_Bytes) ||
        (m_Bytes.size() != Record.m_PackBytes))
    {
        *this = cEarlierPack();
        return false;
    }
    const uLong Crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(m_Bytes.data()),
                            static_cast<uInt>(m_Bytes.size()));
    if ((static_cast<uint32_t>(Crc) != Record.m_PackCrc) || !Pack::Parse(m_Bytes, m_Pack).empty())
    {
        *this = cEarlierPack();
        return false;
    }
    for (size_t Index = 0; Index < m_Pack.m_Entries.size(); ++Index)
    {
        const Pack::sEntry& Entry = m_Pack.m_Entries[Index];
        m_Places.emplace(std::make_pair(Entry.m_X, Entry.m_Z), Index);
    }
    return true;
}

const unsigned char* cEarlierPack::Find(int32_t a_X, int32_t a_Z, const unsigned char* a_Block,
                                        size_t& a_Length,
                                        std::vector<unsigned char>& a_Scratch) const
{
    const auto Range = m_Places.equal_range(std::make_pair(a_X, a_Z));
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(m_Bytes.data());
    for (auto Place = Range.first; Place != Range.second; ++Place)
    {
        const Pack::sEntry& Entry = m_Pack.m_Entries[Place->second];
        if (Pack::InflateBlock(Bytes, Entry, a_Scratch).empty() &&
            (memcmp(a_Scratch.data(), a_Block, Pack::BLOCK_BYTES) == 0))
        {
            a_Length = Entry.m_CompressedSize;
            return Bytes + Entry.m_FileOffset;
        }
    }
    return nullptr;
}
