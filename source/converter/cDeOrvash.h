// The converter: one region file into one chunk pack.
#pragma once

#include <cstdint>
#include <string>

// How one call of Converter went, for a summary; the messages on standard output stay the
// record of every detail.
struct sConversionReport
{
    int m_Entered = 0; // chunks in the pack
    int m_LeftOut = 0; // chunk records that got no entry (in a failed conversion: every one)
    // Empty when the conversion succeeded; otherwise what failed, in words.
    std::string m_Failure;
};

class cDeOrvash
{
  public:
    // With salvage, a chunk whose bytes cannot be read is passed over instead of ending the
    // conversion.
    explicit cDeOrvash(bool a_bSalvage = false) : m_bSalvage(a_bSalvage) {}

    // Converts "region/" + a_RegionName into "world/" + a_PackName. Returns 1 when the pack
    // was written, 0 when the conversion failed; the pack is then left empty. The pack
    // appears whole or not at all: it is written under a temporary name and renamed.
    // Every outcome is reported on standard output.
    int Converter(std::string a_RegionName, std::string a_PackName);

    const sConversionReport& Report() const { return m_Report; }

    // Removes the temporary pack of a conversion under way; safe in a signal handler.
    static void RemoveTemporaryPack();
    // Removes what a conversion into "world/" + a_PackName leaves when its process is killed
    // outright: temporary packs named "world/." + a_PackName + ".XXXXXX".
    static void RemoveLeftTemporaryPacks(const std::string& a_PackName);
    // Puts an empty pack (zero bytes, as a failed conversion leaves) at "world/" + a_PackName
    // the way every pack appears: written under a temporary name and renamed. False on failure.
    static bool PublishEmptyPack(const std::string& a_PackName);

  private:
    bool m_bSalvage;
    sConversionReport m_Report;
};
