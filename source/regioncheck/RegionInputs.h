// The region files a tool's PATH arguments stand for, as regioncheck and regionfix take them.
#pragma once

#include "support/SaveFolder.h"

#include <string>
#include <system_error>
#include <vector>

namespace RegionCheck
{

// One file to read; a folder that cannot be listed stands as a file with its error.
struct sInput
{
    std::string m_Path;
    std::string m_Error;
    std::string m_PassedOverFor; // the file of the folder that writes this one's pack
};

// One folder of region files that a folder PATH stands for.
struct sRegionFolder
{
    std::string m_Path;
    std::vector<std::string> m_Names; // its region files, in name order
    std::error_code m_Error;          // set when it cannot be listed
    // The dimension whose region/ it is, when a save folder stood for it; null for a folder
    // that stands for itself.
    const Support::sDimension* m_Dimension = nullptr;
};

// The region folders the folder a_Path stands for: a_Path itself, or, when it holds no region
// file but a dimension's region/ folder (a save folder), every dimension's region/ that is
// there (region/, DIM-1/region/, DIM1/region/, in that order).
std::vector<sRegionFolder> RegionFolders(const std::string& a_Path);

// The region files of the PATHs, in order: a file as given, a folder's region files by name
// (a save folder's those of every dimension's region/). A folder with no region file is named
// on standard error after "<a_Program>: " and sets a_bNone; so are the .mca files of every
// folder, which are not read.
std::vector<sInput> ExpandPaths(const std::vector<std::string>& a_Paths, const char* a_Program,
                                bool& a_bNone);

} // namespace RegionCheck
