/*
 * Checks region files against the packs that should hold their chunks and words the outcome as
 * text, JSON lines and a final tally. PairUp turns the given paths into pairs of region file and
 * pack by file name, and notes what the folders hold that no pack does. Compare takes one pair: it
 * loads the pack and its side file, lets RegionCheck walk the region file with a cComparison as
 * observer, and Decide then picks one outcome from what both sides gave. FailureLine,
 * PassedOverWarning and JsonLine word that result, while sTally::Add sums the results for the
 * summary, the verdict and the exit status. Functions that can go wrong return a problem text,
 * with an empty string for success.
 */
#include "pakcheck/cAgainst.h"

#include "formats/PackFormat.h"
#include "regioncheck/RegionInputs.h"
#include "support/ProgramSupport.h"
#include "support/SaveFolder.h"
#include "support/cInputFile.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace Against
{

namespace
{

using tCoordinate = std::pair<int32_t, int32_t>;

const char* const PACK_SUFFIX = ".pak";

// Picks the word form for a count: only exactly 1 takes a_One, so 0 reads as many ("0 files").
const char* Plural(long a_Count, const char* a_One, const char* a_Many)
{
    return (a_Count == 1) ? a_One : a_Many;
}

std::string Count(long a_Count, const char* a_One, const char* a_Many)
{
    return std::to_string(a_Count) + " " + Plural(a_Count, a_One, a_Many);
}

bool EndsWith(const std::string& a_Text, const std::string& a_End)
{
    // The size test has to come first: with a text shorter than the ending, the unsigned
    // subtraction would wrap round and compare would throw out_of_range.
    return (a_Text.size() >= a_End.size()) &&
           (a_Text.compare(a_Text.size() - a_End.size(), a_End.size(), a_End) == 0);
}

// The names of a folder's entries that a_bWanted takes, in name order; false with a_Error
// when the folder cannot be listed.
template <typename tWanted>
bool NamesIn(const std::string& a_Folder, tWanted a_bWanted, std::vector<std::string>& a_Names,
             std::error_code& a_Error)
{
    // The error_code forms of the constructor and of increment report trouble through a_Error
    // instead of throwing. Testing it in the loop condition ends the walk at the first error, so
    // a_Names may then hold part of the folder and must not be used.
    for (fs::directory_iterator It(a_Folder, a_Error), End; !a_Error && (It != End);
         It.increment(a_Error))
    {
        std::string Name = It->path().filename().string();
        if (a_bWanted(Name))
        {
            a_Names.push_back(Name);
        }
    }
    // A directory is listed in no particular order; sorting makes the pairs and the messages come
    // out the same on each run.
    std::sort(a_Names.begin(), a_Names.end());
    return !a_Error;
}

// One folder of region files and the packs they pair with.
struct sGroup
{
    std::string m_Folder;
    std::vector<std::string> m_Names; // its region files, in name order
    const Support::sDimension* m_Dimension = nullptr; // of a save folder; null otherwise
    bool m_bOneFile = false; // a region file given alone: its folder is not looked through
    // Paths of the packs given to this group, in the order they are to be looked at; one path can
    // occur twice when it was given twice.
    std::vector<std::string> m_Packs;
    // AssignPacks clears this for a dimension that none of the given packs belongs to; PairUp then
    // skips the group, so its region files are not reported as having no pack.
    bool m_bCompared = true;
};

// The folders of the region files and their names: a_Path's entries, or, when it holds none
// but the region/ folders of dimensions, those of each; a file stands alone.
std::string RegionGroups(const std::string& a_Path, std::vector<sGroup>& a_Groups)
{
    std::error_code Error;
    // is_directory is false for a path that does not exist as well, so a missing path is taken for
    // a single file here and no error is returned at this point.
    if (!fs::is_directory(a_Path, Error))
    {
        const fs::path File(a_Path);
        sGroup Group;
        // A bare file name has no parent path; "." keeps the folder usable for joining and for
        // messages.
        Group.m_Folder = File.has_parent_path() ? File.parent_path().string() : ".";
        Group.m_Names.push_back(File.filename().string());
        Group.m_bOneFile = true;
        a_Groups.push_back(std::move(Group));
        return "";
    }
    // Set once one folder holds a region file. An empty dimension beside a filled one is accepted;
    // only when all of them are empty is it a problem.
    bool bAny = false;
    for (RegionCheck::sRegionFolder& Folder :
         RegionCheck::RegionFolders(fs::path(a_Path).lexically_normal().string()))
    {
        sGroup Group;
        Group.m_Folder = fs::path(Folder.m_Path).lexically_normal().string();
        if (Folder.m_Error)
        {
            return "cannot list " + Group.m_Folder + ": " + Folder.m_Error.message();
        }
        // This must read m_Names before the move below takes the names out of Folder.
        bAny = bAny || !Folder.m_Names.empty();
        Group.m_Names = std::move(Folder.m_Names);
        Group.m_Dimension = Folder.m_Dimension;
        a_Groups.push_back(std::move(Group));
    }
    return bAny ? "" : a_Path + " holds no region file";
}

// Every pack a_PackPaths stands for, a folder for its ".pak" entries.
std::string PackFiles(const std::vector<std::string>& a_PackPaths,
                      std::vector<std::string>& a_Packs)
{
    for (const std::string& Path : a_PackPaths)
    {
        std::error_code Error;
        // A path that is no folder is taken as a pack whatever its suffix, even when it does not
        // exist; that comes to light when cPackSide::Load reads it. Inside a folder only names
        // ending in PACK_SUFFIX count.
        if (!fs::is_directory(Path, Error))
        {
            a_Packs.push_back(Path);
            continue;
        }
        std::vector<std::string> Names;
        auto IsPack = [](const std::string& a_Name) { return EndsWith(a_Name, PACK_SUFFIX); };
        if (!NamesIn(Path, IsPack, Names, Error))
        {
            return "cannot list " + Path + ": " + Error.message();
        }
        for (const std::string& Name : Names)
        {
            a_Packs.push_back((fs::path(Path) / Name).string());
        }
    }
    return "";
}

// Ends a folder's name with exactly the slash it needs, so that "world" and "world/" read alike in
// messages.
std::string WithSlash(const std::string& a_Folder)
{
    return EndsWith(a_Folder, "/") ? a_Folder : a_Folder + "/";
}

// "12 bytes differ, the first at byte 513 of Blocks"; "" when the blocks are equal.
std::string BlockDifference(const unsigned char* a_Pack, const unsigned char* a_Region)
{
    // BLOCK_BYTES is one past the last index, so any differing byte replaces it in the min below.
    size_t First = Pack::BLOCK_BYTES;
    long Differing = 0;
    for (size_t Byte = 0; Byte < Pack::BLOCK_BYTES; ++Byte)
    {
        if (a_Pack[Byte] != a_Region[Byte])
        {
            First = std::min(First, Byte);
            Differing++;
        }
    }
    if (Differing == 0)
    {
        return "";
    }
    std::string Where;
    // Turns the index in the whole block into one within the array that contains it. An array at
    // offset 1000 with 500 bytes covers 1000 to 1499, so a first difference at 1007 reads "byte
    // 7", counted from 0.
    for (const Pack::sBlockArray& Array : Pack::BLOCK_ARRAYS)
    {
        if ((First >= Array.m_Offset) && (First < Array.m_Offset + size_t(Array.m_Size)))
        {
            Where = "byte " + std::to_string(First - Array.m_Offset) + " of " + Array.m_Name;
        }
    }
    return Count(Differing, "byte differs", "bytes differ") + ", the first at " + Where;
}

// The pack read and parsed, its entries by coordinate, and which of them an entered chunk has
// claimed.
class cPackSide
{
  public:
    // "" when the pack reads and parses; otherwise what is wrong, a_bUnreadable telling a read
    // that failed from a malformed pack.
    std::string Load(const std::string& a_Path, bool& a_bUnreadable)
    {
        std::string Problem = Support::ReadWholeFile(a_Path, Pack::MaxFileBytes(), m_Bytes);
        // Set before parsing, so that a parse error is not taken for a failed read: Decide gives
        // the two different outcomes.
        a_bUnreadable = !Problem.empty();
        if (Problem.empty())
        {
            Problem = Pack::Parse(m_Bytes, m_Pack);
        }
        if (!Problem.empty())
        {
            // A failed parse may have filled part of the index. Dropping it leaves no entries
            // behind, and m_Claimed stays empty, so AddExtras has nothing to report.
            m_Pack = Pack::sPack();
            return Problem;
        }
        // One flag per pack entry, at the same index as in m_Entries.
        m_Claimed.assign(m_Pack.m_Entries.size(), 0);
        for (size_t Index = 0; Index < m_Pack.m_Entries.size(); ++Index)
        {
            const Pack::sEntry& Entry = m_Pack.m_Entries[Index];
            // Indices are added in rising order, and Compare takes them from the front, which is
            // what matches the k-th chunk of a coordinate with its k-th entry. Nothing here
            // empties the map, so one object serves one pack.
            m_ByCoordinate[{Entry.m_X, Entry.m_Z}].push_back(Index);
        }
        return "";
    }

    const std::string& Bytes() const { return m_Bytes; }

    // Compares an entered chunk with the next unclaimed entry at its coordinates: among entries
    // of one coordinate, the k-th entered chunk is held by the k-th. The entry's index, or -1
    // when there is none to claim.
    int Compare(const RegionCheck::sChunkResult& a_Chunk, const unsigned char* a_Block,
                std::vector<sDifference>& a_Differences)
    {
        sDifference Difference;
        Difference.m_X = a_Chunk.m_X;
        Difference.m_Z = a_Chunk.m_Z;
        Difference.m_Slot = a_Chunk.m_Slot;
        auto Found = m_ByCoordinate.find({a_Chunk.m_X, a_Chunk.m_Z});
        if ((Found == m_ByCoordinate.end()) || Found->second.empty())
        {
            // No entry is left for this chunk, so Difference goes in with the kind and entry it
            // was made with; the caller gets -1 in place of an index.
            a_Differences.push_back(Difference);
            return -1;
        }
        const size_t Index = Found->second.front();
        // Taking the index out of the list is what moves the next chunk of the same coordinates on
        // to the next entry. With entries 4 and 9 at one coordinate, the first chunk gets 4, the
        // second 9 and a third finds the list empty.
        Found->second.erase(Found->second.begin());
        // Claimed before the block is inflated, so an entry that does not inflate is reported
        // once, as such, and not again as an extra one.
        m_Claimed[Index] = 1;
        Difference.m_Entry = static_cast<int>(Index);
        const unsigned char* Bytes = reinterpret_cast<const unsigned char*>(m_Bytes.data());
        std::string Problem = Pack::InflateBlock(Bytes, m_Pack.m_Entries[Index], m_Block);
        if (!Problem.empty())
        {
            Difference.m_Kind = eDifference::DoesNotInflate;
            Difference.m_Detail = Problem;
            a_Differences.push_back(Difference);
            // The entry still belongs to this chunk although its block is unusable, so its index
            // is returned and the side file can be compared against it.
            return Difference.m_Entry;
        }
        if (std::memcmp(m_Block.data(), a_Block, Pack::BLOCK_BYTES) != 0)
        {
            Difference.m_Kind = eDifference::DifferentBlocks;
            Difference.m_Detail = BlockDifference(m_Block.data(), a_Block);
            a_Differences.push_back(Difference);
        }
        return Difference.m_Entry;
    }

    // Every entry no entered chunk claimed.
    void AddExtras(std::vector<sDifference>& a_Differences) const
    {
        for (size_t Index = 0; Index < m_Claimed.size(); ++Index)
        {
            if (m_Claimed[Index] == 0)
            {
                sDifference Difference;
                Difference.m_Kind = eDifference::Extra;
                Difference.m_X = m_Pack.m_Entries[Index].m_X;
                Difference.m_Z = m_Pack.m_Entries[Index].m_Z;
                Difference.m_Entry = static_cast<int>(Index);
                a_Differences.push_back(Difference);
            }
        }
    }

  private:
    // The whole pack stays in memory because the blocks are inflated from it one at a time, and
    // the side file is loaded against the same bytes.
    std::string m_Bytes;
    Pack::sPack m_Pack;
    std::map<tCoordinate, std::vector<size_t>> m_ByCoordinate;
    std::vector<char> m_Claimed;
    // Buffer for the inflated block, kept as a member so that it can be used again for the next
    // chunk.
    std::vector<unsigned char> m_Block;
};

// Why region2pak fails the file, in regioncheck's words.
std::string FailureCause(const RegionCheck::sFileResult& a_Region)
{
    // Looks for the chunk at the slot where the file fails and words its status. When no chunk
    // carries that slot, the failure concerns the file as a whole and its own detail is used.
    for (const RegionCheck::sChunkResult& Chunk : a_Region.m_Chunks)
    {
        if (Chunk.m_Slot == a_Region.m_FailSlot)
        {
            std::string Cause = "fails at slot " + std::to_string(Chunk.m_Slot) + ": " +
                                RegionCheck::StatusWords(Chunk.m_Status);
            return Chunk.m_Detail.empty() ? Cause : Cause + ": " + Chunk.m_Detail;
        }
    }
    return a_Region.m_Detail.empty() ? "fails" : "fails: " + a_Region.m_Detail;
}

// The outcome once both sides are read: a file that cannot be read first, then what
// region2pak does with the region file, then the pack.
void Decide(sPairResult& a_Result, const std::string& a_PackProblem, bool a_bPackUnreadable)
{
    const RegionCheck::sFileResult& Region = a_Result.m_Region;
    // The order of the tests is the order of precedence. A region file that fails is reported as
    // such even with no pack or a malformed one, and the side file is looked at only once the
    // pack's blocks have proved equal.
    if (Region.m_State == RegionCheck::eState::Unreadable)
    {
        a_Result.m_Outcome = eOutcome::Unreadable;
        a_Result.m_Subject = a_Result.m_RegionPath;
        a_Result.m_Detail = Region.m_Detail;
    }
    else if (a_bPackUnreadable)
    {
        a_Result.m_Outcome = eOutcome::Unreadable;
        a_Result.m_Subject = a_Result.m_PackPath;
        a_Result.m_Detail = a_PackProblem;
    }
    else if (Region.m_bFails)
    {
        a_Result.m_Outcome = eOutcome::RegionFails;
        a_Result.m_Subject = a_Result.m_RegionPath;
        a_Result.m_Detail = FailureCause(Region);
    }
    else if (a_Result.m_PackPath.empty())
    {
        // No detail is set here; FailureLine builds its text from m_PackName and the number of
        // entered chunks.
        a_Result.m_Outcome = eOutcome::NoPack;
        a_Result.m_Subject = a_Result.m_RegionPath;
    }
    else if (!a_PackProblem.empty())
    {
        a_Result.m_Outcome = eOutcome::PackMalformed;
        a_Result.m_Subject = a_Result.m_PackPath;
        a_Result.m_Detail = a_PackProblem;
    }
    else if (!a_Result.m_Differences.empty())
    {
        a_Result.m_Outcome = eOutcome::Differs;
        a_Result.m_Subject = a_Result.m_PackPath;
    }
    else if (!a_Result.m_Rest.m_Unreadable.empty())
    {
        a_Result.m_Outcome = eOutcome::Unreadable;
        a_Result.m_Subject = a_Result.m_Rest.m_Path;
        a_Result.m_Detail = a_Result.m_Rest.m_Unreadable;
    }
    else if (a_Result.m_Rest.m_bPresent && !a_Result.m_Rest.Equal())
    {
        a_Result.m_Outcome = eOutcome::RestDiffers;
        a_Result.m_Subject = a_Result.m_Rest.m_Path;
    }
    else
    {
        a_Result.m_Outcome = eOutcome::Equal;
        a_Result.m_Subject = a_Result.m_PackPath;
    }
    // Differences may have been gathered although another outcome took precedence, for instance
    // when the region file fails during the walk. They are dropped so that JsonLine lists them
    // only beside the outcome that they explain.
    if (a_Result.m_Outcome != eOutcome::Differs)
    {
        a_Result.m_Differences.clear();
    }
}

// A negative slot or entry means there is none and is left out. Chunk 3, -2 with slot 67 and entry
// 4 gives "chunk 3, -2 (slot 67, entry 4)"; with slot -1 it gives "chunk 3, -2 (entry 4)".
std::string ChunkName(const sDifference& a_Difference)
{
    std::string Text = "chunk " + std::to_string(a_Difference.m_X) + ", " +
                       std::to_string(a_Difference.m_Z) + " (";
    if (a_Difference.m_Slot >= 0)
    {
        Text += "slot " + std::to_string(a_Difference.m_Slot);
    }
    if (a_Difference.m_Entry >= 0)
    {
        Text += std::string((a_Difference.m_Slot >= 0) ? ", " : "") + "entry " +
                std::to_string(a_Difference.m_Entry);
    }
    return Text + ")";
}

// Two missing chunks and one extra give "(2 missing, 1 extra): " and then the chunks by name. The
// list stops at MOST_DIFFERENCES_SHOWN and closes with the number not named, so a pack that
// differs everywhere still makes a line of bounded length.
std::string DifferencesText(const sPairResult& a_Result)
{
    const std::vector<sDifference>& Differences = a_Result.m_Differences;
    // How many of each kind, then the first few named.
    std::string Text = "(";
    for (eDifference Kind : {eDifference::Missing, eDifference::Extra, eDifference::DifferentBlocks,
                             eDifference::DoesNotInflate})
    {
        const long Of = static_cast<long>(std::count_if(Differences.begin(), Differences.end(),
                                                        [Kind](const sDifference& a_Difference)
                                                        { return a_Difference.m_Kind == Kind; }));
        if (Of > 0)
        {
            // Text starts as "(", so a size above 1 means that a kind has already been written and
            // a comma is due.
            Text +=
                ((Text.size() > 1) ? ", " : "") + std::to_string(Of) + " " + DifferenceWords(Kind);
        }
    }
    Text += "): ";
    const size_t Shown = std::min(Differences.size(), MOST_DIFFERENCES_SHOWN);
    for (size_t Index = 0; Index < Shown; ++Index)
    {
        const sDifference& Difference = Differences[Index];
        Text += (Index > 0) ? "; " : "";
        Text += ChunkName(Difference) + " " + DifferenceWords(Difference.m_Kind);
        if (!Difference.m_Detail.empty())
        {
            Text += ": " + Difference.m_Detail;
        }
    }
    if (Differences.size() > Shown)
    {
        Text += "; and " + std::to_string(Differences.size() - Shown) + " more";
    }
    return Text;
}

// Gives JSON null for a value that is not known, so that a placeholder such as -1 or 0 cannot be
// read as a real slot or coordinate.
nlohmann::ordered_json NullOr(bool a_bKnown, int64_t a_Value)
{
    return a_bKnown ? nlohmann::ordered_json(a_Value) : nlohmann::ordered_json(nullptr);
}

// An empty text stands for "none" in the results, and becomes null instead of "".
nlohmann::ordered_json NullOr(const std::string& a_Text)
{
    return a_Text.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(a_Text);
}

nlohmann::ordered_json LeftInRegionJson(const sLeftInRegion& a_Left)
{
    return {{"tile_entities", a_Left.m_TileEntities},
            {"entities", a_Left.m_Entities},
            {"biome_chunks", a_Left.m_BiomeChunks}};
}

// An indent of -1 makes the compact form without line breaks, which keeps each object on one line
// of output.
std::string Dump(const nlohmann::ordered_json& a_Json)
{
    // Paths need not be UTF-8; such bytes become U+FFFD rather than failing the dump.
    return a_Json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

const char* OutcomeKey(eOutcome a_Outcome)
{
    // Indexed by the value of eOutcome, so the order must follow the enum. The assertion below
    // catches a key too many or too few while RestDiffers stays the last value, but not two keys
    // exchanged.
    static const char* const KEYS[] = {"equal",          "differs",     "no-pack",
                                       "no-region-file", "unreadable",  "malformed",
                                       "in-failed-file", "passed-over", "rest-differs"};
    static_assert(sizeof(KEYS) / sizeof(KEYS[0]) == static_cast<size_t>(eOutcome::RestDiffers) + 1,
                  "one key per outcome");
    return KEYS[static_cast<int>(a_Outcome)];
}

namespace
{

// The two spellings of a kind of difference: the key goes into JSON, the words into messages.
struct sDifferenceName
{
    const char* m_Key;
    const char* m_Words;
};

// Indexed by the value of eDifference, so a new kind needs its row at the matching place. The
// assertion checks the number of rows, not their order.
const sDifferenceName DIFFERENCE_NAMES[] = {
    {"missing", "missing"},
    {"extra", "extra"},
    {"different-blocks", "different blocks"},
    {"does-not-inflate", "does not inflate"},
};
static_assert(sizeof(DIFFERENCE_NAMES) / sizeof(DIFFERENCE_NAMES[0]) ==
                  static_cast<size_t>(eDifference::DoesNotInflate) + 1,
              "one name per kind of difference");

} // namespace

const char* DifferenceKey(eDifference a_Kind)
{
    return DIFFERENCE_NAMES[static_cast<int>(a_Kind)].m_Key;
}

const char* DifferenceWords(eDifference a_Kind)
{
    return DIFFERENCE_NAMES[static_cast<int>(a_Kind)].m_Words;
}

// A region file passed over does not count as failed, but sTally still counts it on its own and it
// keeps SafeToDelete from being true.
bool sPairResult::Failed() const
{
    return (m_Outcome != eOutcome::Equal) && (m_Outcome != eOutcome::PassedOver);
}

long sPairResult::Entered() const
{
    // When region2pak fails a file, its chunks reach no pack, so none is counted as entered
    // whatever verdict each had by itself.
    if (m_Region.m_bFails)
    {
        return 0;
    }
    return static_cast<long>(
        std::count_if(m_Region.m_Chunks.begin(), m_Region.m_Chunks.end(),
                      [](const RegionCheck::sChunkResult& a_Chunk)
                      { return a_Chunk.m_Verdict == RegionCheck::eVerdict::Entered; }));
}

// Unlike Entered, this also counts the chunks of a region file that fails; sTally::Add asks for it
// only after failed results have been sorted out.
long sPairResult::LeftOut() const
{
    return static_cast<long>(
        std::count_if(m_Region.m_Chunks.begin(), m_Region.m_Chunks.end(),
                      [](const RegionCheck::sChunkResult& a_Chunk)
                      { return a_Chunk.m_Verdict == RegionCheck::eVerdict::LeftOut; }));
}

sLeftInRegion sPairResult::LeftInRegion() const
{
    return m_Region.m_bFails ? sLeftInRegion() : m_Region.LeftInRegion();
}

namespace
{

// Compares what the paths lead to, not their spelling, so "world", "./world" and a link to it are
// one folder. An empty a_One, the parent of a bare file name, means the current folder. If the
// comparison fails, as when a folder is missing, the answer is false.
bool SameFolder(const fs::path& a_One, const std::string& a_Other)
{
    std::error_code Error;
    return fs::equivalent(a_One.empty() ? fs::path(".") : a_One, a_Other, Error) && !Error;
}

// Gives every group of a save folder its packs: with no PACK, those of its own world/; else
// each PACK to the group of the world/ folder it lies in (one from elsewhere to the first).
std::string AssignPacks(const std::string& a_Save, const std::vector<std::string>& a_PackPaths,
                        std::vector<sGroup>& a_Groups, sCoverage& a_Coverage)
{
    // Needs at least one group, and a dimension in each of them, since both ways below dereference
    // m_Dimension.
    if (a_PackPaths.empty())
    {
        for (sGroup& Group : a_Groups)
        {
            const std::string World =
                Support::DimensionWorldFolder(a_Save, *Group.m_Dimension);
            std::error_code Error;
            if (!fs::is_directory(World, Error))
            {
                a_Coverage.m_Notes.push_back(WithSlash(World) + " is missing: " +
                                             WithSlash(Group.m_Folder) +
                                             " is in no pack (region2pak -C " + a_Save +
                                             " converts every dimension)");
                // The group keeps m_bCompared and has no packs, so its region files later come out
                // as having no pack and count as failures; the note tells the user why.
                continue;
            }
            const std::string Problem = PackFiles({World}, Group.m_Packs);
            if (!Problem.empty())
            {
                return Problem;
            }
        }
        return "";
    }
    std::vector<std::string> Packs;
    const std::string Problem = PackFiles(a_PackPaths, Packs);
    for (const std::string& Pack : Packs)
    {
        const fs::path Folder = fs::path(Pack).parent_path();
        // Falls back to the first group, so a pack lying outside the save's world folders is still
        // compared and not silently dropped.
        sGroup* Owner = &a_Groups.front();
        for (sGroup& Group : a_Groups)
        {
            if (SameFolder(Folder, Support::DimensionWorldFolder(a_Save, *Group.m_Dimension)))
            {
                Owner = &Group;
            }
        }
        Owner->m_Packs.push_back(Pack);
    }
    std::string Unchecked;
    std::string Worlds;
    // Starts at 1 because the first group is compared in any case, even with no pack. The others
    // are taken out only when they hold region files but were given no pack; all of these are
    // joined into a single note.
    for (size_t Index = 1; Index < a_Groups.size(); ++Index)
    {
        sGroup& Group = a_Groups[Index];
        if (Group.m_Packs.empty() && !Group.m_Names.empty())
        {
            Group.m_bCompared = false;
            const char* Joint = Unchecked.empty() ? "" : " and ";
            Unchecked += Joint + WithSlash(Group.m_Folder) + " (" +
                         Support::DimensionWords(*Group.m_Dimension) + ")";
            Worlds += Joint + Support::DimensionWorldFolder(a_Save, *Group.m_Dimension);
        }
    }
    if (!Unchecked.empty())
    {
        a_Coverage.m_Notes.push_back(Unchecked + " not checked: none of the packs given is in " +
                                     Worlds + "; give " + Worlds +
                                     " too, or no PACK to check every dimension");
    }
    // A listing error from PackFiles is handed on only here. The packs found before it may already
    // have been shared out, but PairUp returns on the problem before it pairs anything.
    return Problem;
}

// The pairs of one group: its region files, then its packs without one (in a_Orphans).
std::string PairGroup(const sGroup& a_Group, std::vector<sPair>& a_Pairs,
                      std::vector<sPair>& a_Orphans)
{
    const std::vector<std::string>& Packs = a_Group.m_Packs;
    // Pack name -> its place among Packs.
    std::map<std::string, size_t> PackByName;
    for (size_t Index = 0; Index < Packs.size(); ++Index)
    {
        auto Added = PackByName.emplace(fs::path(Packs[Index]).filename().string(), Index);
        // The same path given twice is accepted, and the map keeps its first place. Two different
        // paths with one file name are refused, because a region file finds its pack by name alone
        // and either could be meant.
        if (!Added.second && (Packs[Added.first->second] != Packs[Index]))
        {
            return "two packs of one name: " + Packs[Added.first->second] + " and " + Packs[Index];
        }
    }
    // Marks the packs that a region file writes; those left at 0 become the orphans.
    std::vector<char> Paired(Packs.size(), 0);
    const std::vector<size_t> Writers = Support::PackWriters(a_Group.m_Names, false);
    for (size_t Index = 0; Index < a_Group.m_Names.size(); ++Index)
    {
        sPair Pair;
        Pair.m_RegionPath = (fs::path(a_Group.m_Folder) / a_Group.m_Names[Index]).string();
        Pair.m_PackName = Support::PackNameFor(a_Group.m_Names[Index]);
        auto Found = PackByName.find(Pair.m_PackName);
        if (Found != PackByName.end())
        {
            Pair.m_PackPath = Packs[Found->second];
        }
        // Writers gives, for each region file, the index of the file that writes its pack. One
        // that names another file is passed over in its favour, and leaves Paired alone so that
        // only the writer accounts for the pack.
        if (Writers[Index] != Index)
        {
            Pair.m_PassedOverFor =
                (fs::path(a_Group.m_Folder) / a_Group.m_Names[Writers[Index]]).string();
        }
        else if (Found != PackByName.end())
        {
            Paired[Found->second] = 1;
        }
        a_Pairs.push_back(Pair);
    }
    for (size_t Index = 0; Index < Packs.size(); ++Index)
    {
        const std::string Name = fs::path(Packs[Index]).filename().string();
        // The second test skips the repeat of a path given twice: given at places 0 and 2, the map
        // holds 0, so place 2 is not listed. Each name was put in the map above, so the lookup
        // inserts nothing.
        if ((Paired[Index] == 0) && (PackByName[Name] == Index))
        {
            // An empty region path is what marks a pack without a region file; Compare turns it
            // into NoRegionFile.
            a_Orphans.push_back({"", Packs[Index], Name, ""});
        }
    }
    return "";
}

// What a group's folder holds that no pack does.
void AddUnread(const sGroup& a_Group, sCoverage& a_Coverage)
{
    // With a single file given, the user asked about that file alone, so its neighbours in the
    // folder are none of this run's concern.
    if (a_Group.m_bOneFile)
    {
        return;
    }
    const Support::sUnreadEntries Unread = Support::UnreadEntries(a_Group.m_Folder);
    for (const std::string& Name : Unread.m_NewerFormat)
    {
        a_Coverage.m_NewerFormat.push_back((fs::path(a_Group.m_Folder) / Name).string());
    }
    for (const std::string& Name : Unread.m_Others)
    {
        a_Coverage.m_Others.push_back((fs::path(a_Group.m_Folder) / Name).string());
    }
}

} // namespace

std::string sCoverage::FoldersText() const
{
    std::string Text;
    for (size_t Index = 0; Index < m_Folders.size(); ++Index)
    {
        // Joins the names as a sentence would: "a/", "a/ and b/", "a/, b/ and c/".
        Text += (Index == 0) ? "" : (Index + 1 == m_Folders.size()) ? " and " : ", ";
        Text += m_Folders[Index];
    }
    return Text;
}

bool IsSaveFolder(const std::string& a_RegionPath)
{
    std::error_code Error;
    // The directory test guards the call to front(): RegionFolders is asked only about an existing
    // folder. A folder counts as a save when its first region folder belongs to a dimension.
    return fs::is_directory(a_RegionPath, Error) &&
           (RegionCheck::RegionFolders(a_RegionPath).front().m_Dimension != nullptr);
}

std::string PairUp(const std::string& a_RegionPath, const std::vector<std::string>& a_PackPaths,
                   std::vector<sPair>& a_Pairs, sCoverage& a_Coverage)
{
    a_Pairs.clear();
    a_Coverage = sCoverage();
    std::vector<sGroup> Groups;
    std::string Problem = RegionGroups(a_RegionPath, Groups);
    // Groups.front() may be read only while Problem is empty, because only a RegionGroups that
    // succeeded is sure to have made a group.
    if (Problem.empty() && (Groups.front().m_Dimension != nullptr))
    {
        Problem = AssignPacks(fs::path(a_RegionPath).lexically_normal().string(), a_PackPaths,
                              Groups, a_Coverage);
    }
    else if (Problem.empty())
    {
        // Outside a save folder there are no dimensions to tell packs apart, so the first group
        // gets all of them.
        Problem = PackFiles(a_PackPaths, Groups.front().m_Packs);
    }
    std::vector<sPair> Orphans;
    for (const sGroup& Group : Groups)
    {
        // Tested at the start of each round, which covers a problem from the steps above as well
        // as one from the group before. After a problem a_Pairs may be partly filled and is not to
        // be used.
        if (!Problem.empty())
        {
            return Problem;
        }
        if (Group.m_bCompared)
        {
            Problem = PairGroup(Group, a_Pairs, Orphans);
            a_Coverage.m_Folders.push_back(WithSlash(Group.m_Folder));
            AddUnread(Group, a_Coverage);
        }
    }
    // Packs without a region file come after the pairs of all groups, so the region files are
    // reported first.
    a_Pairs.insert(a_Pairs.end(), Orphans.begin(), Orphans.end());
    return Problem;
}

std::string UnreadLine(const std::string& a_Path, bool a_bNewerFormat)
{
    return a_Path +
           (a_bNewerFormat ? ": a .mca file, not read (only the older .mcr format is read)"
                           : ": not a region file") +
           "; no pack holds it: move it away before its folder is removed";
}

std::string UnreadJsonLine(const std::string& a_Path, bool a_bNewerFormat)
{
    // "not_read" is none of OutcomeKey's values, so a reader can tell these lines from those of
    // compared pairs by the same "against" field.
    const nlohmann::ordered_json Line = {{"file", a_Path},
                                         {"against", "not_read"},
                                         {"kind", a_bNewerFormat ? "newer_format" : "other"}};
    return Dump(Line);
}

namespace
{

// One region file's walk compared with its pack and the pack's side file, record by record.
class cComparison : public RegionCheck::cCheckObserver
{
  public:
    cComparison(cPackSide& a_Pack, cRestSide& a_Rest, std::vector<sDifference>& a_Differences)
        : m_Pack(a_Pack), m_Rest(a_Rest), m_Differences(a_Differences)
    {
    }

    void OnRecord(const RegionCheck::sChunkResult& a_Chunk, const Region::sRecord& a_Record,
                  const unsigned char* a_Document, size_t a_Length,
                  const unsigned char* a_Block) override
    {
        // A null block means that the chunk was not entered, so no pack entry is looked for. The
        // pack comes first because the side file's comparison needs the index of the entry the
        // chunk claimed; it is given every record, left out or not.
        const int Entry =
            (a_Block != nullptr) ? m_Pack.Compare(a_Chunk, a_Block, m_Differences) : -1;
        m_Rest.OnRecord(a_Chunk, a_Record, a_Document, a_Length, a_Block, Entry);
    }
    void OnTables(const Region::cWalk& a_Walk) override { m_Rest.OnTables(a_Walk); }

  private:
    // References to objects local to Compare; the observer must not outlive that call.
    cPackSide& m_Pack;
    cRestSide& m_Rest;
    std::vector<sDifference>& m_Differences;
};

} // namespace

sPairResult Compare(const sPair& a_Pair, bool a_bSalvage)
{
    sPairResult Result;
    Result.m_RegionPath = a_Pair.m_RegionPath;
    Result.m_PackPath = a_Pair.m_PackPath;
    Result.m_PackName = a_Pair.m_PackName;
    // Such a pair is settled without opening either file; m_Detail carries the path of the file
    // that does write the pack, for PassedOverWarning and JsonLine.
    if (!a_Pair.m_PassedOverFor.empty())
    {
        Result.m_Outcome = eOutcome::PassedOver;
        Result.m_Subject = a_Pair.m_RegionPath;
        Result.m_Detail = a_Pair.m_PassedOverFor;
        return Result;
    }
    if (a_Pair.m_RegionPath.empty())
    {
        Result.m_Outcome = eOutcome::NoRegionFile;
        Result.m_Subject = a_Pair.m_PackPath;
        return Result;
    }
    cPackSide PackSide;
    bool bPackUnreadable = false;
    std::string PackProblem;
    if (!a_Pair.m_PackPath.empty())
    {
        PackProblem = PackSide.Load(a_Pair.m_PackPath, bPackUnreadable);
    }
    const bool bCompare = !a_Pair.m_PackPath.empty() && PackProblem.empty();
    cRestSide RestSide;
    // With no usable pack there is nothing to compare, but the region file is still checked:
    // Decide needs to know whether it can be read and converted, and the messages need its chunk
    // counts.
    if (!bCompare)
    {
        Result.m_Region = RegionCheck::CheckFile(a_Pair.m_RegionPath, a_bSalvage);
        Decide(Result, PackProblem, bPackUnreadable);
        return Result;
    }
    // The order matters from here on. The side file is loaded before the walk that feeds it,
    // extras are known only after the walk, Finish needs the region's result, and Decide needs all
    // of it.
    RestSide.Load(a_Pair.m_PackPath, PackSide.Bytes());
    cComparison Comparison(PackSide, RestSide, Result.m_Differences);
    Result.m_Region = RegionCheck::CheckFile(a_Pair.m_RegionPath, a_bSalvage, &Comparison);
    PackSide.AddExtras(Result.m_Differences);
    Result.m_Rest = RestSide.Finish(Result.m_Region);
    Decide(Result, PackProblem, bPackUnreadable);
    return Result;
}

std::string FailureLine(const sPairResult& a_Result)
{
    const std::string Subject = a_Result.m_Subject + ": ";
    // The switch has no default, so a compiler that warns about unhandled enum values points here
    // when an outcome is added. The return after it serves a value outside the enum.
    switch (a_Result.m_Outcome)
    {
    case eOutcome::Equal:
    case eOutcome::PassedOver:
        return "";
    case eOutcome::Differs:
        return Subject + "differs from " + a_Result.m_RegionPath + " " + DifferencesText(a_Result);
    case eOutcome::NoPack:
        return Subject + "no pack " + a_Result.m_PackName + " given; its " +
               Count(a_Result.Entered(), "entered chunk is", "entered chunks are") + " in no pack";
    case eOutcome::NoRegionFile:
        return Subject + "no region file writes this pack";
    case eOutcome::Unreadable:
        return Subject + "cannot read: " + a_Result.m_Detail;
    case eOutcome::PackMalformed:
        return Subject + "malformed: " + a_Result.m_Detail;
    case eOutcome::RestDiffers:
        return Subject + "does not hold " + a_Result.m_RegionPath + ": " +
               a_Result.m_Rest.DifferencesText(MOST_DIFFERENCES_SHOWN);
    case eOutcome::RegionFails:
        // Uses the number of all chunks, since Entered() is 0 for a failing file.
        return Subject + "region2pak " + a_Result.m_Detail + "; its " +
               Count(static_cast<long>(a_Result.m_Region.m_Chunks.size()), "chunk is",
                     "chunks are") +
               " in no pack";
    }
    return "";
}

std::string PassedOverWarning(const sPairResult& a_Result)
{
    if (a_Result.m_Outcome != eOutcome::PassedOver)
    {
        return "";
    }
    return a_Result.m_RegionPath + " not compared: " + a_Result.m_Detail +
           " writes the same pack " + a_Result.m_PackName;
}

std::string JsonLine(const sPairResult& a_Result)
{
    const RegionCheck::sFileResult& Region = a_Result.m_Region;
    // An ordered_json keeps keys in the order they are added, so the order of the statements below
    // is the order in the output.
    nlohmann::ordered_json Line = {{"file", NullOr(a_Result.m_RegionPath)},
                                   {"pack", NullOr(a_Result.m_PackPath)},
                                   {"pack_name", a_Result.m_PackName},
                                   {"against", OutcomeKey(a_Result.m_Outcome)}};
    // The path in m_Region is filled only if the region file was checked. Pairs that Compare
    // settles early have no state to report, so the key is absent.
    if (!a_Result.m_Region.m_Path.empty())
    {
        Line["state"] = RegionCheck::StateKey(Region.m_State);
    }
    // m_Detail is the path of another region file here, not an explanation, so it goes under a key
    // of its own.
    if (a_Result.m_Outcome == eOutcome::PassedOver)
    {
        Line["passed_over_for"] = a_Result.m_Detail;
    }
    else if (!a_Result.m_Detail.empty())
    {
        // Says which of the files could not be read: the region file, the pack or the side file.
        // For other outcomes with a detail it is null.
        Line["unreadable"] = (a_Result.m_Outcome == eOutcome::Unreadable)
                                 ? nlohmann::ordered_json(a_Result.m_Subject)
                                 : nlohmann::ordered_json(nullptr);
        Line["detail"] = a_Result.m_Detail;
    }
    Line["entered"] = a_Result.Entered();
    Line["left_out"] = a_Result.LeftOut();
    Line["left_in_region"] = LeftInRegionJson(a_Result.LeftInRegion());
    nlohmann::ordered_json Differences = nlohmann::ordered_json::array();
    for (const sDifference& Difference : a_Result.m_Differences)
    {
        nlohmann::ordered_json Entry = {
            {"x", Difference.m_X},
            {"z", Difference.m_Z},
            {"slot", NullOr(Difference.m_Slot >= 0, Difference.m_Slot)},
            {"entry", NullOr(Difference.m_Entry >= 0, Difference.m_Entry)},
            {"difference", DifferenceKey(Difference.m_Kind)}};
        if (!Difference.m_Detail.empty())
        {
            Entry["detail"] = Difference.m_Detail;
        }
        Differences.push_back(std::move(Entry));
    }
    Line["differences"] = std::move(Differences);
    const sRestResult& Rest = a_Result.m_Rest;
    Line["rest"] = Rest.m_bPresent ? NullOr(Rest.m_Path) : nlohmann::ordered_json(nullptr);
    Line["rest_kept"] = a_Result.RestKept();
    if (!Rest.m_Problem.empty())
    {
        Line["rest_problem"] = Rest.m_Problem;
    }
    nlohmann::ordered_json RestDifferences = nlohmann::ordered_json::array();
    for (const sRestDifference& Difference : Rest.m_Differences)
    {
        RestDifferences.push_back({{"slot", Difference.m_Slot},
                                   {"difference", RestDifferenceKey(Difference.m_Kind)},
                                   {"detail", Difference.m_Detail}});
    }
    Line["rest_differences"] = std::move(RestDifferences);
    // The chunks that are not simply entered, as regioncheck reports them.
    nlohmann::ordered_json Chunks = nlohmann::ordered_json::array();
    for (const RegionCheck::sChunkResult& Chunk : Region.m_Chunks)
    {
        if (Chunk.m_Verdict == RegionCheck::eVerdict::Entered)
        {
            continue;
        }
        int64_t X = 0, Z = 0;
        // False means that the chunk's coordinate is not known; the 0 in X or Z is then not a
        // value, and NullOr writes null.
        const bool bX = Region.ReportX(Chunk, X);
        const bool bZ = Region.ReportZ(Chunk, Z);
        nlohmann::ordered_json Entry = {{"slot", Chunk.m_Slot},
                                        {"x", NullOr(bX, X)},
                                        {"z", NullOr(bZ, Z)},
                                        {"offset", Chunk.m_Offset},
                                        {"status", RegionCheck::StatusKey(Chunk.m_Status)},
                                        {"verdict", RegionCheck::VerdictKey(Chunk.m_Verdict)}};
        if (!Chunk.m_Detail.empty())
        {
            Entry["detail"] = Chunk.m_Detail;
        }
        Chunks.push_back(std::move(Entry));
    }
    Line["chunks"] = std::move(Chunks);
    return Dump(Line);
}

// Example: file A has 10 chunks entered and 2 left out with its side file kept, file B has 5
// entered and 1 left out without one. Then m_Entered is 15, m_LeftOut 3, m_LeftOutKept 2 and
// m_EnteredWithoutRest 5. Failed and passed-over results add to their own counter and to nothing
// else.
void sTally::Add(const sPairResult& a_Result)
{
    if (a_Result.m_Outcome == eOutcome::PassedOver)
    {
        m_PassedOver++;
        return;
    }
    if (a_Result.Failed())
    {
        m_Failed++;
        return;
    }
    m_Verified++;
    m_Entered += a_Result.Entered();
    m_LeftOut += a_Result.LeftOut();
    if (a_Result.RestKept())
    {
        m_RestsEqual++;
        m_LeftOutKept += a_Result.LeftOut();
        m_KeptInRest.Add(a_Result.LeftInRegion());
        return;
    }
    // A region file without chunks loses nothing by having no side file, so it does not count
    // against the deletion.
    m_WithoutRest += a_Result.HasChunks() ? 1 : 0;
    m_EnteredWithoutRest += a_Result.Entered();
    m_LeftInRegion.Add(a_Result.LeftInRegion());
}

// True only when each of these counters is zero. Add does not touch m_NewerFormat and m_Others, so
// they have to be filled in before the verdict, the exit status or a summary is asked for.
bool sTally::SafeToDelete() const
{
    return (m_Failed == 0) && (m_WithoutRest == 0) && (m_PassedOver == 0) &&
           (m_NewerFormat == 0) && (m_Others == 0);
}

// 1 when something failed, 3 when nothing failed but the region folder still holds something of
// its own, 0 otherwise. Four packs verified and one region file passed over give 3.
int sTally::ExitStatus() const
{
    if (m_Failed > 0)
    {
        return 1;
    }
    return SafeToDelete() ? 0 : 3;
}

std::string sTally::SummaryText(const std::string& a_RegionFolder) const
{
    std::string Text;
    if (m_Failed > 0)
    {
        Text += Count(m_Failed, "file", "files") + " failed against " + a_RegionFolder +
                " (named above): keep " + a_RegionFolder + "\n";
    }
    Text += Count(m_Verified, "pack", "packs") + " verified against " + a_RegionFolder +
            ": every entered chunk equal; " + Count(m_LeftOut, "chunk", "chunks") + " left out";
    if (m_RestsEqual > 0)
    {
        Text +=
            "; " + Count(m_RestsEqual, "side file", "side files") + " equal to their region files";
    }
    // True when at least one entered chunk came from a file whose side file is kept: in the
    // example at Add, 15 against 5. If the two are equal, the side files hold no entered chunk's
    // data worth naming.
    if (m_Entered > m_EnteredWithoutRest)
    {
        Text += "; kept in the side files beside the packs: " + m_KeptInRest.Text();
    }
    if (m_EnteredWithoutRest > 0)
    {
        Text += "; left in " + a_RegionFolder + " only: " + m_LeftInRegion.Text();
    }
    if (m_PassedOver > 0)
    {
        Text += "; " + Count(m_PassedOver, "region file", "region files") + " passed over";
    }
    if ((m_NewerFormat > 0) || (m_Others > 0))
    {
        const std::string Newer = Count(m_NewerFormat, ".mca file", ".mca files");
        const std::string Others = Count(m_Others, "other file", "other files");
        Text += "; in " + a_RegionFolder + " only: " +
                ((m_Others == 0)        ? Newer
                 : (m_NewerFormat == 0) ? Others
                                        : Newer + " and " + Others) +
                " (named above): move " +
                Plural(m_NewerFormat + m_Others, "it", "them") + " away first";
    }
    return Text + "\n" + VerdictText(a_RegionFolder);
}

std::string sTally::VerdictText(const std::string& a_RegionFolder) const
{
    if (SafeToDelete())
    {
        return "safe to delete " + a_RegionFolder + ": the packs and their side files hold " +
               "all of it\n";
    }
    std::vector<std::string> Kinds;
    if (m_WithoutRest > 0)
    {
        const std::string Files = Count(m_WithoutRest, "region file", "region files") +
                                  " without a side file (region2pak --keep-rest keeps them)";
        // A file can count in m_WithoutRest with no entered chunk, when all its chunks were left
        // out. Only the timestamps are named then, and the chunks themselves follow in the next
        // item.
        Kinds.push_back((m_EnteredWithoutRest > 0)
                            ? "the tile entities, entities and every other tag of " +
                                  Count(m_EnteredWithoutRest, "chunk", "chunks") +
                                  " and the timestamps of " + Files
                            : "the timestamps of " + Files);
    }
    // Left-out chunks that no side file keeps: in the example at Add, 3 - 2 = 1.
    const long LeftOutOnly = m_LeftOut - m_LeftOutKept;
    if (LeftOutOnly > 0)
    {
        Kinds.push_back(Count(LeftOutOnly, "chunk", "chunks") +
                        " left out (regionfix mends them, or regionfix --from-backup DIR from a "
                        "backup, before region2pak runs again; region2pak --keep-rest keeps "
                        "them as stored)");
    }
    if (m_PassedOver > 0)
    {
        Kinds.push_back(Count(m_PassedOver, "region file", "region files") +
                        " passed over, in no pack (move " + Plural(m_PassedOver, "it", "them") +
                        " away first)");
    }
    if ((m_NewerFormat > 0) || (m_Others > 0))
    {
        const std::string Newer = Count(m_NewerFormat, ".mca file", ".mca files");
        const std::string Others = Count(m_Others, "other file", "other files");
        Kinds.push_back(((m_Others == 0)        ? Newer
                         : (m_NewerFormat == 0) ? Others
                                                : Newer + " and " + Others) +
                        " (named above; move " + Plural(m_NewerFormat + m_Others, "it", "them") +
                        " away first)");
    }
    // Nothing is listed when failed files are the one reason against deleting; SummaryText has
    // then already said to keep the folder.
    if (Kinds.empty())
    {
        return "";
    }
    std::string Text = "not safe to delete " + a_RegionFolder + ": it alone holds ";
    for (size_t Index = 0; Index < Kinds.size(); ++Index)
    {
        Text += ((Index > 0) ? "; " : "") + Kinds[Index];
    }
    return Text + "\n";
}

// Writes each counter even when it is zero, so a reader finds the same keys in any run;
// "safe_to_delete" and "exit" are worked out by the same methods that the text and the exit status
// rest on.
std::string sTally::SummaryJson(const std::string& a_RegionFolder) const
{
    nlohmann::ordered_json Summary = {{"summary", a_RegionFolder},
                                      {"verified", m_Verified},
                                      {"failed", m_Failed},
                                      {"passed_over", m_PassedOver},
                                      {"entered", m_Entered},
                                      {"left_out", m_LeftOut},
                                      {"left_in_region", LeftInRegionJson(m_LeftInRegion)},
                                      {"newer_format_files", m_NewerFormat},
                                      {"other_files", m_Others},
                                      {"rests_equal", m_RestsEqual},
                                      {"kept_in_rest", LeftInRegionJson(m_KeptInRest)},
                                      {"left_out_kept", m_LeftOutKept},
                                      {"without_rest", m_WithoutRest},
                                      {"safe_to_delete", SafeToDelete()},
                                      {"exit", ExitStatus()}};
    return Dump(Summary);
}

} // namespace Against
