// A pack's side file checked against the region file both were made from: it belongs to the
// pack, and it holds every slot of the region file as pak2region puts it back (timestamp and
// location entry; an entered chunk's inflated document byte for byte, rebuilt from the side
// file and the chunk's block; a left-out chunk's record as stored, or what the file holds of
// one whose record could not be read). Slot by slot, as the region checker walks the file.
#pragma once

#include "formats/RegionFormat.h"
#include "formats/RestFormat.h"
#include "regioncheck/cRegionCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Against
{

// How a side file differs from its region file at one slot.
enum class eRestDifference
{
    Tables,   // the timestamp or the location entry
    Kind,     // kept as another kind of chunk than the region file holds
    Entry,    // an entered chunk's pack entry is not the one that holds the chunk
    Document, // the document put back is not the chunk's inflated document
    Record,   // a left-out chunk's bytes are not those the region file holds
};

const char* RestDifferenceKey(eRestDifference a_Kind);

struct sRestDifference
{
    eRestDifference m_Kind = eRestDifference::Tables;
    int m_Slot = 0;
    std::string m_Detail; // what exactly, in words
};

// What became of the side file of one pack.
struct sRestResult
{
    std::string m_Path;       // where it is looked for: beside the pack
    bool m_bPresent = false;  // something is there under its name
    std::string m_Unreadable; // why it could not be read; "" when it was
    // What is wrong with the whole file (damaged, written with another pack, of another
    // region); "" when nothing is.
    std::string m_Problem;
    std::vector<sRestDifference> m_Differences; // in slot order

    // Read, and holds the region file as it is.
    bool Equal() const;
    // "the side file belongs to another pack ...; slot 3: ..."; "" when equal.
    std::string DifferencesText(size_t a_MostShown) const;
};

// The side file of one pack, as the region check goes.
class cRestSide
{
  public:
    // Looks for the side file beside a_PackPath and reads it; a_Pack is the pack's bytes, which
    // its head must name.
    void Load(const std::string& a_PackPath, const std::string& a_Pack);
    // Read and parsed: its slots are compared.
    bool Comparing() const { return m_bComparing; }

    // Each record the walk read whole (see cCheckObserver::OnRecord); a_Entry is the pack entry
    // that holds an entered chunk, -1 when none does.
    void OnRecord(const RegionCheck::sChunkResult& a_Chunk, const Region::sRecord& a_Record,
                  const unsigned char* a_Document, size_t a_Length, const unsigned char* a_Block,
                  int a_Entry);
    // Once the walk has ended.
    void OnTables(const Region::cWalk& a_Walk);
    // The outcome once the region file is checked: the slots no record was read of are
    // compared here. Only for a region file the converter does not fail.
    sRestResult Finish(const RegionCheck::sFileResult& a_Region);

  private:
    void Differs(eRestDifference a_Kind, int a_Slot, const std::string& a_Detail);
    // The slot is kept as the region file holds it (a_bEntered: Cut or Whole; else
    // a_Wanted); otherwise a difference, and false.
    bool KeptAs(int a_Slot, bool a_bEntered, Rest::eKind a_Wanted);
    void CompareEntered(const Rest::sSlot& a_Kept, int a_Slot, const Region::sRecord& a_Record,
                        const unsigned char* a_Document, size_t a_Length,
                        const unsigned char* a_Block, int a_Entry);
    void CompareBytes(const Rest::sSlot& a_Kept, int a_Slot, const unsigned char* a_Bytes,
                      size_t a_Length);
    void CompareUnread(const std::string& a_RegionPath, const std::vector<int>& a_Slots);

    sRestResult m_Result;
    bool m_bComparing = false;
    Rest::sRest m_Rest;
    std::vector<char> m_Seen; // slots whose record the walk read
    std::vector<uint32_t> m_Timestamps;
    std::vector<Region::sLocation> m_Locations;
    std::vector<unsigned char> m_Scratch; // one slot's bytes at a time
};

} // namespace Against
