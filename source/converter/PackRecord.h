// What a pack was made from, kept with the pack: an extended attribute set on the pack's
// temporary before its rename, so that it is made durable by the same commit and goes wherever
// the pack goes (cp -a, rsync -X). --update trusts a pack only through it.
#pragma once

#include "chunk/cChunkStep.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

class cWholeFileWriter;

namespace PackRecord
{

// The attribute's name; its value is Format's text.
constexpr const char* ATTRIBUTE = "user.region2pak.source";

struct sRecord
{
    // The region file as it was opened: its entry name in region/, size and modification time.
    std::string m_RegionName;
    uint64_t m_RegionSize = 0;
    int64_t m_ModifiedSeconds = 0;
    long m_ModifiedNanoseconds = 0;
    // What the conversion gave.
    uint64_t m_PackBytes = 0;
    int m_Entered = 0;
    int m_LeftOut = 0;
    sLeftInRegion m_LeftInRegion;
    // The side file written with the pack (--keep-rest): its size and the CRC-32 its trailer
    // holds; 0 bytes when there is none.
    uint64_t m_RestBytes = 0;
    uint32_t m_RestCrc = 0;
    // How the pack's blocks were compressed (Pack::cWriter::Coding) and the CRC-32 of the
    // pack's bytes, so that -u may take its blocks over; "" in records made before.
    std::string m_Coding;
    uint32_t m_PackCrc = 0;
};

// The region file's part of a record, from fstat of the file as opened.
sRecord Of(const std::string& a_RegionName, const struct stat& a_Region);

// "1 size=S mtime=SEC.NSEC pack=P entered=E leftout=L tileentities=T entities=N
// biomechunks=B name=NAME", NAME last so that it may hold any byte; with a side file
// " rest=BYTES:CRC" (CRC in 8 hex digits) comes before " name=", and with a coding
// " blocks=CODING:CRC" (the pack's CRC) after that.
std::string Format(const sRecord& a_Record);
// False unless a_Text is exactly what Format gives for some record.
bool Parse(const std::string& a_Text, sRecord& a_Record);

// The record a_Descriptor's file carries; false when it has none that parses.
bool ReadFrom(int a_Descriptor, sRecord& a_Record);

// Sets the record on a pack before its commit; 0, or errno when it cannot be kept.
int Keep(cWholeFileWriter& a_Pack, const sRecord& a_Record);

// Would `region2pak -u` call a_RegionPath up to date with a_PackPath? Only when the pack is a
// regular file that reads as a valid pack (head and entries against its size, never read
// whole) and its record says it was made from this very file as it is now: the same entry name
// (a_RegionPath's last part), size and modification time to the nanosecond, with every chunk
// entered. With a_bWithRest the side file beside the pack must be the one the record names
// (a regular file of its size, its trailer's CRC-32 and its head naming a pack of this size).
// a_Record, when given, gets the record (for the counts of a summary).
bool IsUpToDate(const std::string& a_RegionPath, const std::string& a_PackPath,
                sRecord* a_Record = nullptr, bool a_bWithRest = false);

} // namespace PackRecord
