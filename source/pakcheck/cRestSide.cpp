/*
 * Compares a side file with its region file slot by slot and gathers what differs in one result.
 * Load must come first: it reads and parses the side file and decides whether slots are compared
 * at all. Records are then compared as OnRecord receives them, and their slots are marked in
 * m_Seen. OnTables copies the timestamps and locations, which Finish needs to compare every slot's
 * table entries and to deal with the slots left unmarked. The comparing methods share m_Scratch,
 * so its bytes hold only until the next slot is handled.
 */
#include "pakcheck/cRestSide.h"

#include "support/cInputFile.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Against
{

namespace
{

// Indexed by the value of eRestDifference, so the order here must follow the enum. The assertion
// below catches a wrong count, not a wrong order.
const char* const DIFFERENCE_KEYS[] = {"tables", "kind", "entry", "document", "record"};
static_assert(sizeof(DIFFERENCE_KEYS) / sizeof(DIFFERENCE_KEYS[0]) ==
                  static_cast<size_t>(eRestDifference::Record) + 1,
              "one key per kind of difference");

// What a slot of the side file keeps, in words.
const char* KindWords(Rest::eKind a_Kind)
{
    switch (a_Kind)
    {
    case Rest::eKind::Empty:
        return "no chunk";
    // Both kinds get the same words because KeptAs accepts either for an entered chunk.
    case Rest::eKind::Cut:
    case Rest::eKind::Whole:
        return "an entered chunk";
    case Rest::eKind::Stored:
        return "a left-out chunk's record";
    case Rest::eKind::Unread:
        return "the bytes of a chunk whose record could not be read";
    }
    return "?";
}

// "" when the two are equal; otherwise where they part.
std::string FirstDifference(const unsigned char* a_Kept, size_t a_KeptLength,
                            const unsigned char* a_Region, size_t a_RegionLength)
{
    // Only the common length is scanned, so the shorter buffer is never read past its end. If 5
    // bytes are kept, the region file has 7 and the first 5 agree, First and Common are both 5 but
    // the lengths differ, and the text says they part at byte 5.
    const size_t Common = std::min(a_KeptLength, a_RegionLength);
    const size_t First =
        static_cast<size_t>(std::mismatch(a_Kept, a_Kept + Common, a_Region).first - a_Kept);
    if ((First == Common) && (a_KeptLength == a_RegionLength))
    {
        return "";
    }
    return "they part at byte " + std::to_string(First) + " (" + std::to_string(a_KeptLength) +
           ((a_KeptLength == 1) ? " byte" : " bytes") + " in the side file, " +
           std::to_string(a_RegionLength) + " in the region file)";
}

std::string LocationWords(const Region::sLocation& a_Location)
{
    return "sector " + std::to_string(a_Location.m_Sector) + " (" +
           std::to_string(a_Location.m_SectorCount) + ")";
}

void AddProblem(std::string& a_Problems, const std::string& a_Problem)
{
    a_Problems += (a_Problems.empty() ? "" : "; ") + a_Problem;
}

} // namespace

const char* RestDifferenceKey(eRestDifference a_Kind)
{
    return DIFFERENCE_KEYS[static_cast<int>(a_Kind)];
}

bool sRestResult::Equal() const
{
    // m_bPresent has to be tested too: with no side file the texts and the list are all empty, yet
    // nothing is kept.
    return m_bPresent && m_Unreadable.empty() && m_Problem.empty() && m_Differences.empty();
}

std::string sRestResult::DifferencesText(size_t a_MostShown) const
{
    std::string Text = m_Problem;
    // With 10 differences and a_MostShown 8, eight are spelled out and the text ends in "; and 2
    // more". The problem with the whole file comes first and is not counted.
    const size_t Shown = std::min(m_Differences.size(), a_MostShown);
    for (size_t Index = 0; Index < Shown; ++Index)
    {
        const sRestDifference& Difference = m_Differences[Index];
        Text += (Text.empty() ? "" : "; ") + std::string("slot ") +
                std::to_string(Difference.m_Slot) + " " + RestDifferenceKey(Difference.m_Kind) +
                ": " + Difference.m_Detail;
    }
    if (m_Differences.size() > Shown)
    {
        Text += "; and " + std::to_string(m_Differences.size() - Shown) + " more";
    }
    return Text;
}

void cRestSide::Load(const std::string& a_PackPath, const std::string& a_Pack)
{
    m_Result = sRestResult();
    // Stays false on each early return below, which makes OnRecord and OnTables do nothing and
    // Finish hand back the result as it stands.
    m_bComparing = false;
    const fs::path Pack(a_PackPath);
    m_Result.m_Path = (Pack.parent_path() / Rest::NameForPack(Pack.filename().string())).string();
    std::error_code Error;
    // Links are not followed, so a link whose target is gone counts as present and fails on
    // reading instead of passing for no side file. The type is tested before Error, so plain
    // absence is not reported as unreadable.
    const fs::file_status Status = fs::symlink_status(m_Result.m_Path, Error);
    if (Status.type() == fs::file_type::not_found)
    {
        return;
    }
    m_Result.m_bPresent = true;
    std::string Bytes;
    m_Result.m_Unreadable =
        Error ? Error.message()
              : Support::ReadWholeFile(m_Result.m_Path, Rest::MaxFileBytes(), Bytes);
    if (!m_Result.m_Unreadable.empty())
    {
        return;
    }
    const std::string Damage = Rest::Parse(Bytes, m_Rest);
    if (!Damage.empty())
    {
        m_Result.m_Problem = "damaged: " + Damage;
        return;
    }
    // The sizes are compared first, so the CRC is computed only when they agree. A mismatch sets
    // the problem but does not return: the slots are still compared, and their differences are
    // listed after it.
    if ((m_Rest.m_PackBytes != a_Pack.size()) ||
        (m_Rest.m_PackCrc != Rest::Crc32(a_Pack.data(), a_Pack.size())))
    {
        m_Result.m_Problem = "written with another pack than " + a_PackPath +
                             " (its head names a pack of " + std::to_string(m_Rest.m_PackBytes) +
                             " bytes, this one has " + std::to_string(a_Pack.size()) +
                             ", or their CRC-32 differ): a side file from another run";
    }
    m_bComparing = true;
    m_Seen.assign(Region::CHUNK_SLOTS, 0);
}

void cRestSide::Differs(eRestDifference a_Kind, int a_Slot, const std::string& a_Detail)
{
    m_Result.m_Differences.push_back({a_Kind, a_Slot, a_Detail});
}

// A false return tells the caller to skip the byte comparison, since the slot's contents are then
// of another kind and the Kind difference already covers them. a_Wanted is not looked at for an
// entered chunk.
bool cRestSide::KeptAs(int a_Slot, bool a_bEntered, Rest::eKind a_Wanted)
{
    const Rest::sSlot& Kept = m_Rest.m_Slots[a_Slot];
    if (a_bEntered ? Kept.IsEntered() : (Kept.m_Kind == a_Wanted))
    {
        return true;
    }
    Differs(eRestDifference::Kind, a_Slot,
            std::string("it keeps ") + KindWords(Kept.m_Kind) + ", the region file holds " +
                (a_bEntered ? KindWords(Rest::eKind::Cut) : KindWords(a_Wanted)));
    return false;
}

void cRestSide::OnRecord(const RegionCheck::sChunkResult& /*a_Chunk*/,
                         const Region::sRecord& a_Record, const unsigned char* a_Document,
                         size_t a_Length, const unsigned char* a_Block, int a_Entry)
{
    if (!m_bComparing)
    {
        return;
    }
    const int Slot = a_Record.m_Slot;
    // Marked before any comparison, so that Finish does not take the slot for one without a
    // record, even when its kind is wrong.
    m_Seen[Slot] = 1;
    // A block is passed only for an entered chunk; null means the chunk was left out.
    if (a_Block != nullptr)
    {
        if (KeptAs(Slot, true, Rest::eKind::Cut))
        {
            CompareEntered(m_Rest.m_Slots[Slot], Slot, a_Record, a_Document, a_Length, a_Block,
                           a_Entry);
        }
        return;
    }
    // Left out: the record as the file holds it, length field, type byte and stored bytes;
    // one over the bound is kept cut, as the bytes of a chunk that could not be read.
    m_Scratch.clear();
    // Puts the length back in big-endian order, highest byte first: 4660 (0x1234) becomes 00 00 12
    // 34.
    for (int Shift = 24; Shift >= 0; Shift -= 8)
    {
        m_Scratch.push_back(static_cast<unsigned char>(a_Record.m_Length >> Shift));
    }
    m_Scratch.push_back(a_Record.m_Type);
    m_Scratch.insert(m_Scratch.end(), a_Record.m_Stored.begin(), a_Record.m_Stored.end());
    // A record of exactly MAX_RECORD_BYTES still counts as whole. For a longer one only the first
    // MAX_RECORD_BYTES bytes are compared below.
    const bool bWhole = (m_Scratch.size() <= Rest::MAX_RECORD_BYTES);
    if (KeptAs(Slot, false, bWhole ? Rest::eKind::Stored : Rest::eKind::Unread))
    {
        CompareBytes(m_Rest.m_Slots[Slot], Slot, m_Scratch.data(),
                     std::min<size_t>(m_Scratch.size(), Rest::MAX_RECORD_BYTES));
    }
}

// The three checks are independent, so one slot can get an Entry, a Record and a Document
// difference. With a_Entry -1 there is no pack entry to compare the kept index with, and that
// check is skipped.
void cRestSide::CompareEntered(const Rest::sSlot& a_Kept, int a_Slot,
                               const Region::sRecord& a_Record, const unsigned char* a_Document,
                               size_t a_Length, const unsigned char* a_Block, int a_Entry)
{
    // The chunk's block stands for the pack's: where they differ the pack fails already.
    if ((a_Entry >= 0) && (a_Kept.m_Entry != static_cast<uint32_t>(a_Entry)))
    {
        Differs(eRestDifference::Entry, a_Slot,
                "it names pack entry " + std::to_string(a_Kept.m_Entry) + ", entry " +
                    std::to_string(a_Entry) + " holds the chunk");
    }
    // Compared on its own because the documents are compared inflated, which does not show how the
    // chunk was compressed.
    if (a_Kept.m_Type != a_Record.m_Type)
    {
        Differs(eRestDifference::Record, a_Slot,
                "compression type " + std::to_string(a_Kept.m_Type) + ", the region file's " +
                    std::to_string(a_Record.m_Type));
    }
    // Rebuilds the document into m_Scratch from the kept slot and the chunk's block. If that
    // fails, m_Scratch is not compared and the error itself becomes the detail.
    const std::string Error = Rest::OriginalDocument(a_Kept, a_Block, m_Scratch);
    const std::string Parting =
        Error.empty() ? FirstDifference(m_Scratch.data(), m_Scratch.size(), a_Document, a_Length)
                      : std::string();
    if (!Error.empty() || !Parting.empty())
    {
        Differs(eRestDifference::Document, a_Slot,
                Error.empty() ? "the document put back is not the chunk's: " + Parting : Error);
    }
}

void cRestSide::CompareBytes(const Rest::sSlot& a_Kept, int a_Slot, const unsigned char* a_Bytes,
                             size_t a_Length)
{
    const std::string Parting =
        FirstDifference(a_Kept.m_Record.data(), a_Kept.m_Record.size(), a_Bytes, a_Length);
    if (!Parting.empty())
    {
        Differs(eRestDifference::Record, a_Slot,
                "the bytes kept are not the region file's: " + Parting);
    }
}

void cRestSide::OnTables(const Region::cWalk& a_Walk)
{
    if (!m_bComparing)
    {
        return;
    }
    // Copied because Finish is not given the walk. The size also shows Finish that the tables
    // arrived; without them it compares nothing more.
    m_Timestamps.resize(Region::CHUNK_SLOTS);
    m_Locations.resize(Region::CHUNK_SLOTS);
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        m_Timestamps[Slot] = a_Walk.Timestamp(Slot);
        m_Locations[Slot] = a_Walk.Location(Slot);
    }
}

void cRestSide::CompareUnread(const std::string& a_RegionPath, const std::vector<int>& a_Slots)
{
    if (a_Slots.empty())
    {
        return;
    }
    Support::cInputFile Region;
    const bool bOpen = Region.Open(a_RegionPath);
    // A slot that cannot be read gets its own difference and the loop goes on. If the file does
    // not open, this happens to every slot in the list.
    for (int Slot : a_Slots)
    {
        if (!bOpen || !Rest::HeldSectors(Region, m_Locations[Slot], m_Scratch))
        {
            Differs(eRestDifference::Record, Slot,
                    "the region file's sectors of the slot cannot be read: " + Region.Error());
            continue;
        }
        CompareBytes(m_Rest.m_Slots[Slot], Slot, m_Scratch.data(), m_Scratch.size());
    }
}

sRestResult cRestSide::Finish(const RegionCheck::sFileResult& a_Region)
{
    // In these cases the result goes back as it stands, including any differences OnRecord has
    // added.
    if (!m_bComparing || a_Region.m_bFails || (a_Region.m_State != RegionCheck::eState::Ok) ||
        (m_Timestamps.size() != Region::CHUNK_SLOTS))
    {
        return m_Result;
    }
    // The coordinates are compared only when the region file has them from its name. AddProblem
    // appends, because Load may already have set a problem.
    if (a_Region.m_bNamed &&
        ((m_Rest.m_RegionX != a_Region.m_RegionX) || (m_Rest.m_RegionZ != a_Region.m_RegionZ)))
    {
        AddProblem(m_Result.m_Problem, "it is of region " + std::to_string(m_Rest.m_RegionX) +
                                           ", " + std::to_string(m_Rest.m_RegionZ) + ", not " +
                                           std::to_string(a_Region.m_RegionX) + ", " +
                                           std::to_string(a_Region.m_RegionZ));
    }
    std::vector<int> Unread;
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        const Rest::sSlot& Kept = m_Rest.m_Slots[Slot];
        const Region::sLocation& Location = m_Locations[Slot];
        // Table entries are compared for every slot, also those OnRecord has seen, since it looks
        // at records only. Timestamp and location each give a difference of their own.
        if (Kept.m_Timestamp != m_Timestamps[Slot])
        {
            Differs(eRestDifference::Tables, Slot,
                    "timestamp " + std::to_string(Kept.m_Timestamp) + ", the region file's " +
                        std::to_string(m_Timestamps[Slot]));
        }
        if ((Kept.m_Location.m_Sector != Location.m_Sector) ||
            (Kept.m_Location.m_SectorCount != Location.m_SectorCount))
        {
            Differs(eRestDifference::Tables, Slot,
                    "location " + LocationWords(Kept.m_Location) + ", the region file's " +
                        LocationWords(Location));
        }
        if (m_Seen[Slot] != 0)
        {
            continue;
        }
        // No record read: an empty slot, or a chunk left out before its record was read.
        const bool bUsed = (Location.m_Sector != 0);
        // A location of sector 0 means no chunk, so the slot must be kept as Empty and has no
        // bytes to compare. With sector 2 and no record read, it must be kept as Unread, and its
        // bytes are compared after the loop.
        if (KeptAs(Slot, false, bUsed ? Rest::eKind::Unread : Rest::eKind::Empty) && bUsed)
        {
            Unread.push_back(Slot);
        }
    }
    // Done after the loop so that the region file is opened at most once, and before the sort
    // because it adds differences.
    CompareUnread(a_Region.m_Path, Unread);
    // Differences from OnRecord, the tables and the unread slots arrive in separate rounds.
    // Sorting by slot, then by kind in enum order, gives the slot order that sRestResult promises.
    std::sort(m_Result.m_Differences.begin(), m_Result.m_Differences.end(),
              [](const sRestDifference& a_One, const sRestDifference& a_Other)
              {
                  return (a_One.m_Slot != a_Other.m_Slot) ? (a_One.m_Slot < a_Other.m_Slot)
                                                          : (a_One.m_Kind < a_Other.m_Kind);
              });
    return m_Result;
}

} // namespace Against
