// Arbitrary bytes as a region file, checked and converted, with and without salvage: the
// entries the checker predicts must be exactly those of the pack the converter writes, and a
// conversion fails exactly when the checker says so.
#include "formats/PackFormat.h"
#include "PrivateSaveDir.h"
#include "converter/cDeOrvash.h"
#include "regioncheck/cRegionCheck.h"
#include "worldkit/cWorldWriter.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{

const char* const REGION_NAME = "r.0.0.mcr";
const char* const PACK_NAME = "X0_Z0.pak";

std::vector<std::pair<int32_t, int32_t>> PackEntries(const std::string& a_Pack)
{
    std::vector<std::pair<int32_t, int32_t>> Entries;
    if (a_Pack.empty())
    {
        return Entries;
    }
    Pack::sPack Parsed;
    if (!Pack::Parse(a_Pack, Parsed).empty())
    {
        abort();
    }
    for (const Pack::sEntry& Entry : Parsed.m_Entries)
    {
        Entries.emplace_back(Entry.m_X, Entry.m_Z);
    }
    return Entries;
}

bool ConversionFails(const RegionCheck::sFileResult& a_Result)
{
    if (a_Result.m_State != RegionCheck::eState::Ok)
    {
        return true;
    }
    for (const RegionCheck::sChunkResult& Chunk : a_Result.m_Chunks)
    {
        if (Chunk.m_Verdict == RegionCheck::eVerdict::InFailedFile)
        {
            return true;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    EnterPrivateSaveDir("fuzz_regioncheck");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    const std::string RegionPath = std::string("region/") + REGION_NAME;
    if (!WorldKit::WriteWholeFile(RegionPath,
                                  std::string(reinterpret_cast<const char*>(a_Data), a_Size)))
    {
        abort();
    }
    for (bool bSalvage : {false, true})
    {
        RegionCheck::sFileResult Checked = RegionCheck::CheckFile(RegionPath, bSalvage);
        // Each is a first conversion: a failed one keeps the pack of the one before.
        std::remove((std::string("world/") + PACK_NAME).c_str());
        int Result = cDeOrvash(bSalvage).Converter(REGION_NAME, PACK_NAME);
        fflush(stdout);
        std::string Pack;
        if (!WorldKit::ReadWholeFile(std::string("world/") + PACK_NAME, Pack))
        {
            abort();
        }
        if ((RegionCheck::PredictedEntries(Checked) != PackEntries(Pack)) ||
            ((Result == 0) != ConversionFails(Checked)))
        {
            abort();
        }
    }
    return 0;
}
