// The converter: one region file into one chunk pack.
#pragma once

#include "chunk/cChunkStep.h"
#include "formats/PackFormat.h"

#include <cstdint>
#include <string>

class cWholeFileWriter;
struct stat;

// The converter's own codes, beside the region format's read codes.
namespace ConverterCode
{
constexpr const char* LACKS_BLOCK_ARRAYS = "2b01";
constexpr const char* PACK_WRITE = "wr31";
} // namespace ConverterCode

// How one call of Converter went, for a summary; the messages on standard output stay the
// record of every detail.
struct sConversionReport
{
    int m_Entered = 0; // chunks in the pack
    int m_LeftOut = 0; // chunk records that got no entry (in a failed conversion: every one)
    // Empty when the conversion succeeded; otherwise what failed, in words.
    std::string m_Failure;
    // A failed conversion left the earlier pack of that name as it was.
    bool m_bKeptEarlier = false;
    // What the entered chunks held that the pack does not keep.
    sLeftInRegion m_LeftInRegion;
    // errno when the pack's record of its region file could not be kept (ENOTSUP: the file
    // system keeps no extended attributes); --update then converts the file again.
    int m_RecordErrno = 0;
};

class cDeOrvash
{
  public:
    // With salvage, a chunk whose bytes cannot be read is passed over instead of ending the
    // conversion. a_Compression says how the pack's blocks are compressed.
    explicit cDeOrvash(bool a_bSalvage = false, Pack::sCompression a_Compression = {})
        : m_bSalvage(a_bSalvage), m_Compression(a_Compression)
    {
    }

    // Converts "region/" + a_RegionName into "world/" + a_PackName. Returns 1 when the pack
    // was written whole and synced, 0 when the conversion failed; then an earlier pack stays,
    // or else an empty one is left. The pack appears whole or not at all.
    // Every outcome is reported on standard output.
    int Converter(std::string a_RegionName, std::string a_PackName);

    const sConversionReport& Report() const { return m_Report; }

    // What a failed conversion into "world/" + a_PackName leaves: an earlier pack of that name
    // stays as it was (a_Report says so); where there is none, an empty pack. False when even
    // the empty pack cannot be written.
    static bool LeaveFailedPack(const std::string& a_PackName, sConversionReport& a_Report);

  private:
    // Sets on the pack, before its commit, the record of the region file as it was opened
    // and of what the conversion gave.
    void KeepRecord(cWholeFileWriter& a_PackFile, const std::string& a_RegionName,
                    const struct stat& a_Region, const Pack::cWriter& a_Pack);
    // Ends a failed conversion: nothing of a_PackFile is kept, and LeaveFailedPack decides.
    int Fail(cWholeFileWriter& a_PackFile, const std::string& a_PackName);

    bool m_bSalvage;
    Pack::sCompression m_Compression;
    sConversionReport m_Report;
};
