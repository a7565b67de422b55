/*
 * Finds the damaged chunks of region files and carries them through damage.json and back.
 * FindDamage turns one file's check result into sDamagedChunk records, and its overload spreads
 * many paths over threads that share a counter and a result vector. DamageJson writes the records
 * as text, and ReadDamageJson reads them back through ReadFile and ReadChunk, which accept just
 * the keys DamageJson writes. A key added on the writing side must therefore be added on the
 * reading side too, or the whole text is refused.
 */
#include "worldmap/Damage.h"

#include "worldmap/MapFolder.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>

namespace Map
{

namespace
{

// The status whose key a_Key is; false when regioncheck has none of that key.
bool StatusOfKey(const std::string& a_Key, RegionCheck::eStatus& a_Status)
{
    // Relies on the statuses being numbered from 0 to STATUS_COUNT - 1 without gaps.
    for (int Index = 0; Index < RegionCheck::STATUS_COUNT; ++Index)
    {
        const auto Status = static_cast<RegionCheck::eStatus>(Index);
        if (a_Key == RegionCheck::StatusKey(Status))
        {
            a_Status = Status;
            return true;
        }
    }
    return false;
}

// A whole number from a_Min to a_Max.
bool IsWhole(const nlohmann::json& a_Object, const char* a_Key, int64_t a_Min = INT32_MIN,
             int64_t a_Max = INT32_MAX)
{
    // The parser keeps a non-negative number as unsigned, so that case is compared as uint64_t:
    // 2^64 - 1 read as int64_t would turn into -1 and pass. The lower bound needs no test there,
    // as neither a_Min in use is above 0.
    return a_Object.contains(a_Key) && a_Object[a_Key].is_number_integer() &&
           (a_Object[a_Key].is_number_unsigned()
                ? (a_Object[a_Key].get<uint64_t>() <= static_cast<uint64_t>(a_Max))
                : (a_Object[a_Key].get<int64_t>() >= a_Min) &&
                      (a_Object[a_Key].get<int64_t>() <= a_Max));
}

bool IsText(const nlohmann::json& a_Object, const char* a_Key)
{
    return a_Object.contains(a_Key) && a_Object[a_Key].is_string();
}

bool ReadChunk(const nlohmann::json& a_Json, sDamagedChunk& a_Chunk)
{
    // The exact key count shuts out unknown keys: once the five required ones, or six with detail,
    // are each found by name, a matching size leaves no room for another.
    const size_t Keys = a_Json.is_object() && a_Json.contains("detail") ? 6 : 5;
    // The order matters: a key's presence and type are tested before its value is read, and the
    // status is set before IsDamaged and StatusWords use it.
    if (!a_Json.is_object() || (a_Json.size() != Keys) || !IsWhole(a_Json, "x") ||
        !IsWhole(a_Json, "z") || !IsWhole(a_Json, "slot", 0, Region::CHUNK_SLOTS - 1) ||
        !IsText(a_Json, "status") || !IsText(a_Json, "words") ||
        ((Keys == 6) && !IsText(a_Json, "detail")) ||
        !StatusOfKey(a_Json["status"].get<std::string>(), a_Chunk.m_Status) ||
        !IsDamaged(a_Chunk.m_Status) ||
        (a_Json["words"].get<std::string>() != RegionCheck::StatusWords(a_Chunk.m_Status)))
    {
        return false;
    }
    a_Chunk.m_X = a_Json["x"].get<int64_t>();
    a_Chunk.m_Z = a_Json["z"].get<int64_t>();
    a_Chunk.m_Slot = a_Json["slot"].get<int>();
    a_Chunk.m_Detail = (Keys == 6) ? a_Json["detail"].get<std::string>() : std::string();
    return true;
}

bool ReadFile(const nlohmann::json& a_Json, sDamagedFile& a_File)
{
    if (!a_Json.is_object() || (a_Json.size() != 3) || !IsText(a_Json, "input") ||
        !IsText(a_Json, "name") || !a_Json.contains("chunks") || !a_Json["chunks"].is_array() ||
        !UnescapeName(a_Json["input"].get<std::string>(), a_File.m_Input) ||
        !UnescapeName(a_Json["name"].get<std::string>(), a_File.m_Name))
    {
        return false;
    }
    for (const nlohmann::json& Item : a_Json["chunks"])
    {
        sDamagedChunk Chunk;
        if (!ReadChunk(Item, Chunk))
        {
            return false;
        }
        a_File.m_Chunks.push_back(std::move(Chunk));
    }
    return true;
}

} // namespace

bool IsDamaged(RegionCheck::eStatus a_Status)
{
    return (a_Status != RegionCheck::eStatus::Empty) && (a_Status != RegionCheck::eStatus::Ok);
}

std::vector<sDamagedChunk> FindDamage(const std::string& a_Path)
{
    // Statuses do not depend on salvage; the map salvages, so the check does too.
    const RegionCheck::sFileResult File = RegionCheck::CheckFile(a_Path, true);
    std::vector<sDamagedChunk> Damaged;
    for (const RegionCheck::sChunkResult& Chunk : File.m_Chunks)
    {
        sDamagedChunk Found;
        // ReportX and ReportZ fill Found as they are tested, so the range checks come after them.
        // An x of 2147483647 is kept, 2147483648 is dropped.
        if (!IsDamaged(Chunk.m_Status) || !File.ReportX(Chunk, Found.m_X) ||
            !File.ReportZ(Chunk, Found.m_Z) || (Found.m_X < INT32_MIN) || (Found.m_X > INT32_MAX) ||
            (Found.m_Z < INT32_MIN) || (Found.m_Z > INT32_MAX))
        {
            continue;
        }
        Found.m_Slot = Chunk.m_Slot;
        Found.m_Status = Chunk.m_Status;
        Found.m_Detail = Chunk.m_Detail;
        Damaged.push_back(std::move(Found));
    }
    return Damaged;
}

std::vector<std::vector<sDamagedChunk>> FindDamage(const std::vector<std::string>& a_Paths,
                                                   int a_Threads)
{
    // Sized before the threads start, so each writes its own elements and the vector never moves
    // under them.
    std::vector<std::vector<sDamagedChunk>> Found(a_Paths.size());
    std::atomic<size_t> Next{0};
    auto Work = [&]()
    {
        // Next++ hands each index to exactly one thread, so no lock is needed.
        for (size_t Index = Next++; Index < a_Paths.size(); Index = Next++)
        {
            Found[Index] = FindDamage(a_Paths[Index]);
        }
    };
    std::vector<std::thread> Helpers;
    // The calling thread counts as one: 4 threads and 10 paths start 3 helpers. A count of 0 or
    // less becomes 1 before the cast, where a negative would turn huge.
    const size_t Threads = std::min(a_Paths.size(), static_cast<size_t>(std::max(1, a_Threads)));
    for (size_t Helper = 1; Helper < Threads; ++Helper)
    {
        Helpers.emplace_back(Work);
    }
    Work();
    // Work refers to locals of this call, so the helpers must end before it returns.
    for (std::thread& Helper : Helpers)
    {
        Helper.join();
    }
    return Found;
}

std::string DamageJson(const std::vector<sDamagedFile>& a_Files)
{
    nlohmann::json Files = nlohmann::json::array();
    for (const sDamagedFile& File : a_Files)
    {
        nlohmann::json Chunks = nlohmann::json::array();
        for (const sDamagedChunk& Chunk : File.m_Chunks)
        {
            nlohmann::json Entry = {{"x", Chunk.m_X},
                                    {"z", Chunk.m_Z},
                                    {"slot", Chunk.m_Slot},
                                    {"status", RegionCheck::StatusKey(Chunk.m_Status)},
                                    {"words", RegionCheck::StatusWords(Chunk.m_Status)}};
            // An absent key stands for an empty detail, which ReadChunk restores.
            if (!Chunk.m_Detail.empty())
            {
                Entry["detail"] = Chunk.m_Detail;
            }
            Chunks.push_back(std::move(Entry));
        }
        Files.push_back({{"input", EscapeName(File.m_Input)},
                         {"name", EscapeName(File.m_Name)},
                         {"chunks", std::move(Chunks)}});
    }
    const nlohmann::json Json = {{"made_by", MADE_BY}, {"files", std::move(Files)}};
    // Details are printable ASCII and names escaped; a stray byte must still not end the run.
    return Json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ReadDamageJson(const std::string& a_Text, std::vector<sDamagedFile>& a_Files)
{
    // With exceptions off, text that does not parse comes back as a discarded value, which is no
    // object and fails the next test.
    const nlohmann::json Json = nlohmann::json::parse(a_Text, nullptr, false);
    if (!Json.is_object() || (Json.size() != 2) || !IsText(Json, "made_by") ||
        (Json["made_by"].get<std::string>() != MADE_BY) || !Json.contains("files") ||
        !Json["files"].is_array())
    {
        return false;
    }
    // Filled aside, so a_Files keeps its old content when a later entry is refused.
    std::vector<sDamagedFile> Files;
    for (const nlohmann::json& Item : Json["files"])
    {
        sDamagedFile File;
        if (!ReadFile(Item, File))
        {
            return false;
        }
        Files.push_back(std::move(File));
    }
    a_Files = std::move(Files);
    return true;
}

} // namespace Map
