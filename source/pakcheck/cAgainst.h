// Packs checked against the region files they were converted from: every chunk the converter
// enters is in the pack at its coordinates with the same 81920 block bytes, and the pack holds
// nothing else. What is entered is decided by the region checker, which runs the converter's
// own walk and chunk step. A side file beside a pack (region2pak --keep-rest) must hold the
// rest of its region file; only with one is nothing left in the region folder alone.
#pragma once

#include "chunk/cChunkStep.h"
#include "pakcheck/cRestSide.h"
#include "regioncheck/cRegionCheck.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Against
{

// How one entry of the pack, or one entered chunk, differs.
enum class eDifference
{
    Missing,         // an entered chunk has no entry at its coordinates
    Extra,           // an entry no entered chunk accounts for
    DifferentBlocks, // the entry's block inflates to other bytes
    DoesNotInflate,  // the entry's block does not inflate to 81920 bytes
};

struct sDifference
{
    eDifference m_Kind = eDifference::Missing;
    int32_t m_X = 0; // as the pack enters them
    int32_t m_Z = 0;
    int m_Slot = -1;      // the region chunk's slot; -1 for an extra entry
    int m_Entry = -1;     // the pack entry's index; -1 for a missing chunk
    std::string m_Detail; // what exactly, in words; "" for missing and extra
};

// What became of one region file and the pack of its name.
enum class eOutcome
{
    Equal,         // every entered chunk equal, nothing else in the pack
    Differs,       // see the differences
    NoPack,        // no pack of its name was given
    NoRegionFile,  // a pack that no region file writes
    Unreadable,    // the region file or the pack cannot be read (the detail names which)
    PackMalformed, // the pack is not a well-formed pack
    RegionFails,   // region2pak fails the file: its chunks are in no pack
    PassedOver,    // another region file writes the pack; not compared
    RestDiffers,   // the pack is equal, its side file does not hold the region file
};

const char* OutcomeKey(eOutcome a_Outcome);
const char* DifferenceKey(eDifference a_Kind);
const char* DifferenceWords(eDifference a_Kind);

struct sPairResult
{
    std::string m_RegionPath; // "" for a pack without a region file
    std::string m_PackPath;   // "" when no pack was given
    std::string m_PackName;
    eOutcome m_Outcome = eOutcome::Equal;
    std::string m_Detail;  // why, for an outcome other than Equal and Differs
    std::string m_Subject; // the file the outcome is about (for Unreadable, the one unread)
    std::vector<sDifference> m_Differences;
    // The region checker's verdicts for the region file (empty for a pack without one).
    RegionCheck::sFileResult m_Region;
    // The pack's side file, looked for once the pack reads and parses.
    sRestResult m_Rest;

    bool Failed() const;
    // Chunks the converter enters, and those it leaves out (counted only when it does not fail
    // the file, as its summary counts them).
    long Entered() const;
    long LeftOut() const;
    sLeftInRegion LeftInRegion() const;
    // Whether its side file holds the rest of the region file, and whether the region file
    // has any chunk whose rest only it holds.
    bool RestKept() const { return m_Rest.Equal(); }
    bool HasChunks() const { return !m_Region.m_Chunks.empty(); }
};

// One region file and the pack of its name, or one of them alone; a_PassedOverFor names the
// region file that writes the pack when this one does not.
struct sPair
{
    std::string m_RegionPath;
    std::string m_PackPath;
    std::string m_PackName;
    std::string m_PassedOverFor;
};

// The region folders a check covers, and what it finds in them besides region files.
struct sCoverage
{
    std::vector<std::string> m_Folders; // the region folders compared, each ending in '/'
    // For standard error: the region folders of a save folder that are not compared, and
    // dimensions whose world/ is missing, one line each with what to do.
    std::vector<std::string> m_Notes;
    // Entries of the folders that no pack holds and region2pak does not read, by path: files
    // of the newer format (".mca"), and anything else (a name without ".mcr").
    std::vector<std::string> m_NewerFormat;
    std::vector<std::string> m_Others;

    // "save/region/", or "save/region/ and save/DIM-1/region/".
    std::string FoldersText() const;
};

// Whether a_RegionPath is a save folder: it stands for the region/ folders of its dimensions.
bool IsSaveFolder(const std::string& a_RegionPath);

// Pairs the region files of a_RegionPath with a_PackPaths by pack name. a_RegionPath is a
// region file, a folder of them, or a save folder (one holding no region file but a region/
// folder of a dimension: region/, DIM-1/region/, DIM1/region/). A PACK that is a folder
// stands for its entries whose names end in ".pak". Of a save folder, each dimension's region
// files pair with the packs given from that dimension's world/ folder (a pack from elsewhere
// pairs with the overworld's); a dimension other than the overworld none of whose packs is
// given is not compared, and a note says so. With no PACK, a save folder's every dimension
// pairs with its own world/. In a folder the converter's rule of one writer per pack decides
// which region file writes a pack. Region files come first, in name order, folder by folder,
// then packs without a region file in the order given. "" when the pairs are made, otherwise
// what stops the check (a folder that cannot be listed, none that holds a region file, two
// packs of one name in one dimension).
std::string PairUp(const std::string& a_RegionPath, const std::vector<std::string>& a_PackPaths,
                   std::vector<sPair>& a_Pairs, sCoverage& a_Coverage);

// The line an entry of a region folder that is no region file gets: what it is and that
// region/ is no place to leave it when it goes.
std::string UnreadLine(const std::string& a_Path, bool a_bNewerFormat);
std::string UnreadJsonLine(const std::string& a_Path, bool a_bNewerFormat);

// Compares one pair. Reads the region file once, forward (and again only the sectors of chunks
// whose record could not be read), the pack once and its side file once; inflates every block
// and kept document, compresses nothing. a_bSalvage: the packs were made by a conversion that
// salvages.
sPairResult Compare(const sPair& a_Pair, bool a_bSalvage);

// Most differences a text line names; the others are counted.
constexpr size_t MOST_DIFFERENCES_SHOWN = 8;

// The line a failed pair gets ("world/X0_Z0.pak: differs from region/r.0.0.mcr: chunk 5, 1
// (slot 37) missing; ..."), and the warning a passed-over one gets; "" for the others.
std::string FailureLine(const sPairResult& a_Result);
std::string PassedOverWarning(const sPairResult& a_Result);
// One JSON object on one line, in regioncheck's words.
std::string JsonLine(const sPairResult& a_Result);

// What a run adds up to.
struct sTally
{
    long m_Verified = 0; // packs equal to their region files
    long m_Failed = 0;
    long m_PassedOver = 0;
    long m_Entered = 0;
    long m_LeftOut = 0;
    // Of the verified: side files equal to their region files, and the left-out chunks they
    // keep; region files with chunks but no side file, and the entered chunks of those.
    long m_RestsEqual = 0;
    long m_LeftOutKept = 0;
    long m_WithoutRest = 0;
    long m_EnteredWithoutRest = 0;
    sLeftInRegion m_LeftInRegion; // what the entered chunks without a side file hold
    sLeftInRegion m_KeptInRest;   // what those with one hold

    // Entries of the region folders that no pack holds (sCoverage).
    long m_NewerFormat = 0;
    long m_Others = 0;

    void Add(const sPairResult& a_Result);
    // Whether removing the region folder loses nothing: nothing failed, every region file
    // compared has an equal side file or no chunk, none was passed over, and the region
    // folders hold no other file.
    bool SafeToDelete() const;
    // 1 when anything failed, else 3 when something is in the region folders only (a region
    // file's rest without a side file, chunks left out that no side file keeps, a region file
    // passed over, files no pack holds), else 0.
    int ExitStatus() const;
    // "N packs verified against region/: every entered chunk equal; M chunks left out; K side
    // files equal to their region files; kept in the side files beside the packs: ...; left in
    // region/ only: ...", after a line that counts the failed files when
    // there are any, then a line that says whether region/ can go, or what it alone holds and
    // what keeps it.
    std::string SummaryText(const std::string& a_RegionFolder) const;
    // "safe to delete region/: ...", or "not safe to delete region/: " and what region/ alone
    // holds, each kind with what keeps it; "" when only failures stand in the way.
    std::string VerdictText(const std::string& a_RegionFolder) const;
    std::string SummaryJson(const std::string& a_RegionFolder) const;
};

} // namespace Against
