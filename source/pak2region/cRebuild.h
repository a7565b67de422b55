// A region file made again from a pack and its side file: every chunk in its slot with its
// timestamp, entered chunks with their original inflated documents (compressed again by zlib's
// compress2 at its default level, with the record's own type byte), chunks left out as they
// were stored. Records lie in the order the original file held them, so that converting the
// result gives the same pack.
#pragma once

#include "formats/RestFormat.h"

#include <cstdint>
#include <string>

namespace Rebuild
{

// What a rebuilt region file holds.
struct sCounts
{
    int m_Entered = 0; // documents made again
    int m_Stored = 0;  // records put back as stored
    int m_Unread = 0;  // slots left empty: their record could not be read (kept in the side file)
};

// The region file's bytes from the pack's bytes and its parsed side file: "" when a_Region
// holds them, otherwise what is wrong (a side file of another pack, a block or document that
// does not inflate, an entry the side file does not account for).
std::string RegionBytes(const std::string& a_Pack, const Rest::sRest& a_Rest,
                        std::string& a_Region, sCounts& a_Counts);

// "r.<x>.<z>.mcr" for the side file's region.
std::string RegionName(const Rest::sRest& a_Rest);

} // namespace Rebuild
