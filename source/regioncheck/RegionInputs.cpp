/*
 * Turns path arguments into an ordered list of region files to read. ExpandPaths hands a folder to
 * RegionFolder, which lists it and falls back to its region/ subfolder when it holds no region
 * file; ExpandPaths then marks the files whose pack another file of the same folder writes. A
 * folder that cannot be listed becomes an entry with an error, while one without region files
 * yields no entry.
 */
#include "regioncheck/RegionInputs.h"

#include "support/ProgramSupport.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace RegionCheck
{

namespace
{

// The names of a folder's entries that are region files, in name order; false with a_Error
// when it cannot be listed.
bool RegionNames(const std::string& a_Folder, std::vector<std::string>& a_Names,
                 std::error_code& a_Error)
{
    // A failed construction or increment sets a_Error and ends the loop without throwing. Names
    // found before the failure stay in a_Names, so callers look at a_Error first.
    for (fs::directory_iterator It(a_Folder, a_Error), End; !a_Error && (It != End);
         It.increment(a_Error))
    {
        std::string Name = It->path().filename().string();
        if (Support::IsRegionName(Name))
        {
            a_Names.push_back(Name);
        }
    }
    std::sort(a_Names.begin(), a_Names.end());
    return !a_Error;
}

} // namespace

std::string RegionFolder(const std::string& a_Path, std::vector<std::string>& a_Names,
                         std::error_code& a_Error)
{
    if (RegionNames(a_Path, a_Names, a_Error) && a_Names.empty())
    {
        const std::string Region = (fs::path(a_Path) / "region").string();
        std::error_code Ignored;
        if (fs::is_directory(Region, Ignored))
        {
            // The result can be dropped because a_Error carries a failure, and returning Region
            // makes the error name the folder that failed.
            RegionNames(Region, a_Names, a_Error);
            return Region;
        }
    }
    return a_Path;
}

std::vector<sInput> ExpandPaths(const std::vector<std::string>& a_Paths, const char* a_Program,
                                bool& a_bNone)
{
    std::vector<sInput> Files;
    for (const std::string& Path : a_Paths)
    {
        std::error_code Error;
        if (!fs::is_directory(Path, Error))
        {
            // A path that does not exist lands here too; its error is left to whoever opens it.
            Files.push_back({Path, "", ""});
            continue;
        }
        std::vector<std::string> Names;
        const std::string Folder = RegionFolder(Path, Names, Error);
        if (Error)
        {
            Files.push_back({Folder, Error.message(), ""});
            continue;
        }
        if (Names.empty())
        {
            fprintf(stderr, "%s: %s holds no region file\n", a_Program, Path.c_str());
            a_bNone = true;
            continue;
        }
        // region2pak lists a folder in no set order; its choice among equals is by name.
        const std::vector<size_t> Writers = Support::PackWriters(Names, false);
        for (size_t Index = 0; Index < Names.size(); ++Index)
        {
            sInput Input{(fs::path(Folder) / Names[Index]).string(), "", ""};
            if (Writers[Index] != Index)
            {
                Input.m_PassedOverFor = (fs::path(Folder) / Names[Writers[Index]]).string();
            }
            Files.push_back(std::move(Input));
        }
    }
    return Files;
}

} // namespace RegionCheck
