// The earlier pack of a region file that -u converts again: its compressed blocks, taken over
// for every chunk whose block is unchanged, byte for byte.
#pragma once

#include "chunk/cChunkStep.h"
#include "formats/PackFormat.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct sPackIdentity;

class cEarlierPack
{
  public:
    // Reads the pack at a_PackPath when it is the regular file a_Before names and its record
    // says its blocks were made as a_Coding says, with its bytes as the record's CRC says:
    // only then are its streams the very bytes a compression now would give. False (and
    // nothing held) otherwise.
    bool Load(const std::string& a_PackPath, const sPackIdentity& a_Before,
              const std::string& a_Coding);

    // The earlier stream of the chunk at (a_X, a_Z) whose block inflates to the arrays
    // a_Arrays names (in the chunk's document), with its length; null when there is none.
    // Compares the inflated bytes, so a changed chunk is never taken for an unchanged one.
    // a_Scratch is the caller's room for the inflate. Safe to call from several threads at once.
    const unsigned char* Find(int32_t a_X, int32_t a_Z, const sArrayPlaces& a_Arrays,
                              size_t& a_Length, std::vector<unsigned char>& a_Scratch) const;

    bool Empty() const { return m_Places.empty(); }

  private:
    std::string m_Bytes;
    Pack::sPack m_Pack;
    // Entries by chunk coordinates; a damaged region may name one chunk twice.
    std::multimap<std::pair<int32_t, int32_t>, size_t> m_Places;
};
