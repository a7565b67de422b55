#include "converter/cEarlierPack.h"

#include "converter/PackRecord.h"
#include "converter/cDeOrvash.h"
#include "formats/RegionFormat.h"
#include "support/cInputFile.h"

#include <sys/stat.h>

#include <cstring>

namespace
{

// A pack of one region file: every slot's entry at the largest stream.
uint64_t LargestPackOfARegion()
{
    return Pack::IndexBytes(Region::CHUNK_SLOTS) +
           uint64_t(Region::CHUNK_SLOTS) * Pack::MaxCompressedSize();
}

// a_Block's arrays are a_Arrays' bytes, every one of them.
bool SameArrays(const unsigned char* a_Block, const sArrayPlaces& a_Arrays)
{
    for (int Index = 0; Index < Pack::BLOCK_ARRAY_COUNT; ++Index)
    {
        const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[Index];
        const unsigned char* Bytes = a_Arrays.m_Bytes[Index];
        if ((Bytes == nullptr) || (memcmp(a_Block + Array.m_Offset, Bytes, Array.m_Size) != 0))
        {
            return false;
        }
    }
    return true;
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
    if ((Pack::PackCrc32(0, m_Bytes.data(), m_Bytes.size()) != Record.m_PackCrc) ||
        !Pack::Parse(m_Bytes, m_Pack).empty())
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

const unsigned char* cEarlierPack::Find(int32_t a_X, int32_t a_Z, const sArrayPlaces& a_Arrays,
                                        size_t& a_Length,
                                        std::vector<unsigned char>& a_Scratch) const
{
    const auto Range = m_Places.equal_range(std::make_pair(a_X, a_Z));
    const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(m_Bytes.data());
    a_Scratch.resize(Pack::BLOCK_BYTES);
    for (auto Place = Range.first; Place != Range.second; ++Place)
    {
        const Pack::sEntry& Entry = m_Pack.m_Entries[Place->second];
        // The stream is one this program wrote (the pack's CRC is the record's), and the
        // compare decides: libdeflate alone is enough to inflate it.
        if (Region::InflateOwnStream(a_Scratch.data(), a_Scratch.size(), Bytes + Entry.m_FileOffset,
                                     Entry.m_CompressedSize) &&
            SameArrays(a_Scratch.data(), a_Arrays))
        {
            a_Length = Entry.m_CompressedSize;
            return Bytes + Entry.m_FileOffset;
        }
    }
    return nullptr;
}
