// The region files a tool's PATH arguments stand for, as regioncheck and regionfix take them.
#pragma once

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

// The folder whose region files the folder a_Path stands for: a_Path itself, or, when it holds
// none but has a region/ folder (a save folder), its region/. a_Names gets their names in name
// order; a_Error is set when the folder cannot be listed.
std::string RegionFolder(const std::string& a_Path, std::vector<std::string>& a_Names,
                         std::error_code& a_Error);

// The region files of the PATHs, in order: a file as given, a folder's region files by name
// (a save folder's those of its region/). A folder with no region file is named on standard
// error after "<a_Program>: " and sets a_bNone.
std::vector<sInput> ExpandPaths(const std::vector<std::string>& a_Paths, const char* a_Program,
                                bool& a_bNone);

} // namespace RegionCheck
