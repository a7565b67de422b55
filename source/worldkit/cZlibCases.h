// zlib streams for the inflate tests and seeds: what encoders write, damaged streams, and
// streams that decoders disagree on (zlib rejects them, faster decoders accept them).
#pragma once

#include <string>
#include <vector>

namespace WorldKit
{

struct sZlibCase
{
    const char* m_Name;
    std::string m_Stream;
};

std::vector<sZlibCase> ZlibCases();

} // namespace WorldKit
