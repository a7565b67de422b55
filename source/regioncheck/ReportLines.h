// What regioncheck's and regionfix's reports write alike: a chunk coordinate that may be
// unknown, and a JSON object on a line of its own.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <string>

namespace RegionCheck
{

// A coordinate the chunk does not give is "?" in text.
inline std::string CoordinateText(bool a_bKnown, int64_t a_Value)
{
    return a_bKnown ? std::to_string(a_Value) : std::string("?");
}

// ... and null in JSON.
inline nlohmann::ordered_json CoordinateJson(bool a_bKnown, int64_t a_Value)
{
    return a_bKnown ? nlohmann::ordered_json(a_Value) : nlohmann::ordered_json(nullptr);
}

inline void PrintJsonLine(const nlohmann::ordered_json& a_Object)
{
    // Paths need not be UTF-8; such bytes become U+FFFD rather than failing the dump.
    const std::string Line =
        a_Object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    fwrite(Line.data(), 1, Line.size(), stdout);
    fputc('\n', stdout);
}

} // namespace RegionCheck
