// Arbitrary bytes as a region file, repaired: the fixer never crashes, the repaired file checks
// with no problem but those the report leaves, converts without salvage to exactly the entries
// salvage gives from the input, and a second repair finds nothing to do. The first byte picks
// --relocate, so that both placements are fuzzed.
#include "regioncheck/cRegionCheck.h"
#include "regionfix/cRegionFix.h"
#include "worldkit/cWorldWriter.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "PrivateSaveDir.h"

namespace
{

const char* const INPUT = "region/r.0.0.mcr";
const char* const REPAIRED = "world/r.0.0.mcr";

std::vector<std::pair<int32_t, int32_t>> SortedEntries(const RegionCheck::sFileResult& a_File)
{
    std::vector<std::pair<int32_t, int32_t>> Entries = RegionCheck::PredictedEntries(a_File);
    std::sort(Entries.begin(), Entries.end());
    return Entries;
}

void Require(bool a_bHolds)
{
    if (!a_bHolds)
    {
        abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnterPrivateSaveDir("fuzz_regionfix");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    Require(WorldKit::WriteWholeFile(INPUT,
                                     std::string(reinterpret_cast<const char*>(a_Data), a_Size)));
    RegionFix::sOptions Options;
    Options.m_bDryRun = true;
    Options.m_bRelocate = (a_Size > 0) && ((a_Data[0] & 1) != 0);
    const RegionFix::sPlan Plan = RegionFix::PlanRepair(INPUT, Options);
    Require(Plan.m_Result.m_Outcome != RegionFix::eOutcome::Failed);
    if (Plan.m_Result.m_Outcome != RegionFix::eOutcome::Fixed)
    {
        Require(Plan.m_Bytes.empty());
        return 0;
    }
    Require(WorldKit::WriteWholeFile(REPAIRED, Plan.m_Bytes));
    const RegionCheck::sFileResult Repaired = RegionCheck::CheckFile(REPAIRED, false);
    std::set<std::pair<int, RegionCheck::eStatus>> Found, Left;
    for (const RegionCheck::sChunkResult& Chunk : Repaired.m_Chunks)
    {
        Require(Chunk.m_Verdict == RegionCheck::eVerdict::Entered);
        if (Chunk.m_Status != RegionCheck::eStatus::Ok)
        {
            Found.emplace(Chunk.m_Slot, Chunk.m_Status);
        }
    }
    for (const RegionFix::sLeft& Problem : Plan.m_Result.m_Left)
    {
        Left.emplace(Problem.m_Chunk.m_Slot, Problem.m_Status);
    }
    Require(Found == Left);
    Require(SortedEntries(Repaired) == SortedEntries(RegionCheck::CheckFile(INPUT, true)));
    const RegionFix::sPlan Again = RegionFix::PlanRepair(REPAIRED, Options);
    Require(Again.m_Result.m_Outcome != RegionFix::eOutcome::Fixed);
    return 0;
}
