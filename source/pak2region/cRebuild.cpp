#include "pak2region/cRebuild.h"

#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "support/Endian.h"

#include <libdeflate.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace Rebuild
{

namespace
{

// A record to lay out: the slot, the bytes from its length field on.
struct sPlaced
{
    int m_Slot;
    uint32_t m_OriginalSector;
    std::string m_Record;
};

// The level documents are compressed at: libdeflate's default.
constexpr int REBUILD_LEVEL = 6;

std::string SlotError(int a_Slot, const std::string& a_What)
{
    return "slot " + std::to_string(a_Slot) + ": " + a_What;
}

// The record of an entered chunk: its original document compressed again.
std::string EnteredRecord(const std::string& a_Pack, const Pack::sPack& a_Index,
                          const Rest::sSlot& a_Slot, int a_SlotIndex, std::string& a_Record)
{
    std::vector<unsigned char> Block;
    if (a_Slot.m_Kind == Rest::eKind::Cut)
    {
        const std::string Error = Pack::InflateBlock(
            reinterpret_cast<const unsigned char*>(a_Pack.data()), a_Index.m_Entries[a_Slot.m_Entry],
            Block);
        if (!Error.empty())
        {
            return SlotError(a_SlotIndex, "its pack entry " + std::to_string(a_Slot.m_Entry) +
                                              ": " + Error);
        }
    }
    std::vector<unsigned char> Document;
    std::string Error = Rest::OriginalDocument(a_Slot, Block.data(), Document);
    if (!Error.empty())
    {
        return SlotError(a_SlotIndex, Error);
    }
    // Any zlib stream inflates to the same document; libdeflate's is made in about half the
    // time of zlib's at the same level. One compressor per thread, kept for the run.
    struct sFree
    {
        void operator()(libdeflate_compressor* a_Compressor) const
        {
            libdeflate_free_compressor(a_Compressor);
        }
    };
    thread_local std::unique_ptr<libdeflate_compressor, sFree> Compressor(
        libdeflate_alloc_compressor(REBUILD_LEVEL));
    if (!Compressor)
    {
        return SlotError(a_SlotIndex, "no compressor could be made");
    }
    std::vector<unsigned char> Stream(
        libdeflate_zlib_compress_bound(Compressor.get(), Document.size()));
    const size_t Compressed = libdeflate_zlib_compress(Compressor.get(), Document.data(),
                                                       Document.size(), Stream.data(), Stream.size());
    if ((Compressed == 0) || (Compressed + 1 > Rest::MAX_RECORD_BYTES))
    {
        return SlotError(a_SlotIndex, "the document could not be compressed");
    }
    a_Record.clear();
    Endian::AppendBig(a_Record, Compressed + 1, 4);
    a_Record.push_back(static_cast<char>(a_Slot.m_Type));
    a_Record.append(reinterpret_cast<const char*>(Stream.data()), Compressed);
    return "";
}

// The pack is the one the side file was written with, and the side file names each of its
// entries once.
std::string CheckPair(const std::string& a_Pack, const Rest::sRest& a_Rest, Pack::sPack& a_Index)
{
    if ((a_Pack.size() != a_Rest.m_PackBytes) ||
        (Rest::Crc32(a_Pack.data(), a_Pack.size()) != a_Rest.m_PackCrc))
    {
        return "the side file belongs to another pack (size or CRC-32 differ): it was written "
               "by another run";
    }
    std::string Error = Pack::Parse(a_Pack, a_Index);
    if (!Error.empty())
    {
        return "the pack: " + Error;
    }
    int Entered = 0;
    for (const Rest::sSlot& Slot : a_Rest.m_Slots)
    {
        if (Slot.IsEntered())
        {
            if (Slot.m_Entry >= a_Index.m_Count)
            {
                return "the side file names entry " + std::to_string(Slot.m_Entry) +
                       " of a pack of " + std::to_string(a_Index.m_Count);
            }
            ++Entered;
        }
    }
    // Entries are distinct (the side file's reader checks), so this is every entry once.
    if (Entered != a_Index.m_Count)
    {
        return "the side file accounts for " + std::to_string(Entered) + " of the pack's " +
               std::to_string(a_Index.m_Count) + " chunks";
    }
    return "";
}

uint32_t SectorsOf(size_t a_Bytes)
{
    return static_cast<uint32_t>((a_Bytes + Region::SECTOR_BYTES - 1) / Region::SECTOR_BYTES);
}

} // namespace

std::string RegionName(const Rest::sRest& a_Rest)
{
    return "r." + std::to_string(a_Rest.m_RegionX) + "." + std::to_string(a_Rest.m_RegionZ) +
           ".mcr";
}

std::string RegionBytes(const std::string& a_Pack, const Rest::sRest& a_Rest,
                        std::string& a_Region, sCounts& a_Counts)
{
    a_Region.clear();
    a_Counts = sCounts();
    Pack::sPack Index;
    std::string Error = CheckPair(a_Pack, a_Rest, Index);
    if (!Error.empty())
    {
        return Error;
    }
    std::vector<sPlaced> Placed;
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        const Rest::sSlot& Kept = a_Rest.m_Slots[Slot];
        sPlaced Record{Slot, Kept.m_Location.m_Sector, std::string()};
        if (Kept.IsEntered())
        {
            Error = EnteredRecord(a_Pack, Index, Kept, Slot, Record.m_Record);
            if (!Error.empty())
            {
                return Error;
            }
            ++a_Counts.m_Entered;
        }
        else if (Kept.m_Kind == Rest::eKind::Stored)
        {
            Record.m_Record.assign(Kept.m_Record.begin(), Kept.m_Record.end());
            ++a_Counts.m_Stored;
        }
        else
        {
            // An unread record has no place of its own to go back to: the slot stays empty,
            // and its bytes stay in the side file.
            a_Counts.m_Unread += (Kept.m_Kind == Rest::eKind::Unread) ? 1 : 0;
            continue;
        }
        Placed.push_back(std::move(Record));
    }
    // The original file's order, shared sectors by slot as the walk takes them.
    std::stable_sort(Placed.begin(), Placed.end(),
                     [](const sPlaced& a_One, const sPlaced& a_Other)
                     { return a_One.m_OriginalSector < a_Other.m_OriginalSector; });
    std::string Tables(Region::HEADER_BYTES, '\0');
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        std::string Timestamp;
        Endian::AppendBig(Timestamp, a_Rest.m_Slots[Slot].m_Timestamp, 4);
        Tables.replace(Region::TABLE_BYTES + 4 * Slot, 4, Timestamp);
    }
    std::string Body;
    uint32_t Sector = Region::HEADER_BYTES / Region::SECTOR_BYTES;
    for (const sPlaced& Record : Placed)
    {
        const uint32_t Count = SectorsOf(Record.m_Record.size());
        if (Sector + uint64_t(Count) > Region::MAX_SECTOR)
        {
            return "the chunks do not fit in a region file";
        }
        std::string Location;
        Endian::AppendBig(Location, Sector, 3);
        Location.push_back(static_cast<char>(std::min<uint32_t>(Count, Region::MAX_RECORD_SECTORS)));
        Tables.replace(4 * Record.m_Slot, 4, Location);
        Body += Record.m_Record;
        Body.append(size_t(Count) * Region::SECTOR_BYTES - Record.m_Record.size(), '\0');
        Sector += Count;
    }
    a_Region = Tables + Body;
    return "";
}

} // namespace Rebuild
