// The converter: one region file into one chunk pack.
#pragma once

#include <string>

class cDeOrvash
{
  public:
    // Converts "region/" + a_RegionName into "world/" + a_PackName. Returns 1 when the pack
    // was written, 0 when the conversion ended early; the pack file is then left empty.
    // Every outcome is reported on standard output. Keeps nothing once it returns.
    int Converter(std::string a_RegionName, std::string a_PackName);
};
