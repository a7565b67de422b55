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

// Adds the region files of a_Folder to a_Files, and says on standard error what it holds of
// the newer format.
void AddFolder(const sRegionFolder& a_Folder, const char* a_Program, std::vector<sInput>& a_Files)
{
    if (a_Folder.m_Error)
    {
        a_Files.push_back({a_Folder.m_Path, a_Folder.m_Error.message(), ""});
        return;
    }
    const std::string Note = Support::NewerFormatNote(
        a_Folder.m_Path, Support::UnreadEntries(a_Folder.m_Path).m_NewerFormat);
    if (!Note.empty())
    {
        fprintf(stderr, "%s: %s\n", a_Program, Note.c_str());
    }
    // region2pak lists a folder in no set order; its choice among equals is by name.
    const std::vector<size_t> Writers = Support::PackWriters(a_Folder.m_Names, false);
    for (size_t Index = 0; Index < a_Folder.m_Names.size(); ++Index)
    {
        sInput Input{(fs::path(a_Folder.m_Path) / a_Folder.m_Names[Index]).string(), "", ""};
        if (Writers[Index] != Index)
        {
            Input.m_PassedOverFor =
                (fs::path(a_Folder.m_Path) / a_Folder.m_Names[Writers[Index]]).string();
        }
        a_Files.push_back(std::move(Input));
    }
}

} // namespace

std::vector<sRegionFolder> RegionFolders(const std::string& a_Path)
{
    sRegionFolder Given{a_Path, {}, {}, nullptr};
    if (!RegionNames(a_Path, Given.m_Names, Given.m_Error) || !Given.m_Names.empty())
    {
        return {Given};
    }
    std::vector<sRegionFolder> Folders;
    for (const Support::sDimension* Dimension : Support::DimensionsWith(a_Path, "region"))
    {
        sRegionFolder Folder{Support::DimensionRegionFolder(a_Path, *Dimension), {}, {},
                             Dimension};
        RegionNames(Folder.m_Path, Folder.m_Names, Folder.m_Error);
        Folders.push_back(std::move(Folder));
    }
    if (Folders.empty())
    {
        Folders.push_back(std::move(Given));
    }
    return Folders;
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
            Files.push_back({Path, "", ""});
            continue;
        }
        bool bAny = false;
        bool bUnlisted = false; // a folder that cannot be listed stands as a failed file
        for (const sRegionFolder& Folder : RegionFolders(Path))
        {
            bAny = bAny || !Folder.m_Names.empty();
            bUnlisted = bUnlisted || Folder.m_Error;
            AddFolder(Folder, a_Program, Files);
        }
        if (!bAny && !bUnlisted)
        {
            fprintf(stderr, "%s: %s holds no region file\n", a_Program, Path.c_str());
            a_bNone = true;
        }
    }
    return Files;
}

} // namespace RegionCheck
