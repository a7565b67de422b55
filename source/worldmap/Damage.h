// The map's overlay of damage: the chunks of the region files drawn that regioncheck calls
// damaged, each with regioncheck's status. The check is regioncheck's own (RegionCheck::
// CheckFile), so the overlay and the checker never disagree on what is damaged.
//
// damage.json beside the tiles:
//   {"made_by": "pakmap", "files": [{"input": <resolved path>, "name": <file name>,
//     "chunks": [{"x": X, "z": Z, "slot": S, "status": <key>, "words": <words>,
//                 "detail": <what exactly, when known>}, ...]}, ...]}
// Names are escaped as the record's are (EscapeName); only files with a damaged chunk are
// listed, in input order, their chunks in slot order.
#pragma once

#include "regioncheck/cRegionCheck.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Map
{

struct sDamagedChunk
{
    int64_t m_X = 0; // chunk coordinates, as regioncheck reports the chunk
    int64_t m_Z = 0;
    int m_Slot = 0;
    RegionCheck::eStatus m_Status = RegionCheck::eStatus::Ok;
    std::string m_Detail;
};

struct sDamagedFile
{
    std::string m_Input; // the input's resolved path, as map.json names it
    std::string m_Name;  // the file's own name, for the popup
    std::vector<sDamagedChunk> m_Chunks;
};

// Whether regioncheck calls a chunk of this status damaged: any status but ok.
bool IsDamaged(RegionCheck::eStatus a_Status);

// The damaged chunks of region file a_Path, in slot order. A chunk placed neither by its own
// coordinates nor by the file's name, or placed beyond the chunks a map can show (int32), has
// no place on the map and is left out; so is a file that cannot be read (the map names it).
std::vector<sDamagedChunk> FindDamage(const std::string& a_Path);
// FindDamage of each path, a_Threads files at a time; the results in the paths' order.
std::vector<std::vector<sDamagedChunk>> FindDamage(const std::vector<std::string>& a_Paths,
                                                   int a_Threads);

// damage.json's text (one line, no newline) for a_Files.
std::string DamageJson(const std::vector<sDamagedFile>& a_Files);
// Reads what DamageJson wrote; false for anything else (a status regioncheck does not have,
// words not its own, a key more), so that a changed file cannot put more into the page.
bool ReadDamageJson(const std::string& a_Text, std::vector<sDamagedFile>& a_Files);

} // namespace Map
