/*
 * Maps a save folder to the folders of its dimensions and back, and reports what a region folder
 * holds besides region files. The lookups all walk the one table DIMENSIONS, and both searches
 * build their paths through DimensionFolder, so a dimension's place is set in that table alone.
 * The file system is only queried, never changed, and its errors count as "not there" or end a
 * listing.
 */
#include "support/SaveFolder.h"

#include "support/ProgramSupport.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace Support
{

namespace
{

// How many names a note gives before it only counts.
constexpr size_t NAMES_SHOWN = 3;

bool IsFolder(const std::string& a_Path)
{
    // With an error code the test does not throw: a missing or unreachable path is simply no
    // folder. Symlinks are followed, so a link to a folder counts as one.
    std::error_code Ignored;
    return fs::is_directory(a_Path, Ignored);
}

std::string WithSlash(const std::string& a_Folder)
{
    return (!a_Folder.empty() && (a_Folder.back() == '/')) ? a_Folder : a_Folder + "/";
}

} // namespace

// The overworld must stay first, as Overworld() returns entry 0.
const sDimension DIMENSIONS[3] = {
    {"overworld", ""},
    {"nether", "DIM-1"},
    {"end", "DIM1"},
};

const sDimension* DimensionNamed(const std::string& a_Name)
{
    for (const sDimension& Dimension : DIMENSIONS)
    {
        if (a_Name == Dimension.m_Name)
        {
            return &Dimension;
        }
    }
    return nullptr;
}

std::string DimensionFolder(const std::string& a_Save, const sDimension& a_Dimension)
{
    // Joining an empty part would add a slash ("save" would become "save/"), so the overworld's
    // path is returned as given.
    return (*a_Dimension.m_Folder == '\0') ? a_Save
                                            : (fs::path(a_Save) / a_Dimension.m_Folder).string();
}

std::string DimensionRegionFolder(const std::string& a_Save, const sDimension& a_Dimension)
{
    return (fs::path(DimensionFolder(a_Save, a_Dimension)) / "region").string();
}

std::string DimensionWorldFolder(const std::string& a_Save, const sDimension& a_Dimension)
{
    return (fs::path(DimensionFolder(a_Save, a_Dimension)) / "world").string();
}

std::vector<const sDimension*> DimensionsWith(const std::string& a_Save, const char* a_Sub)
{
    std::vector<const sDimension*> Found;
    for (const sDimension& Dimension : DIMENSIONS)
    {
        if (IsFolder((fs::path(DimensionFolder(a_Save, Dimension)) / a_Sub).string()))
        {
            Found.push_back(&Dimension);
        }
    }
    return Found;
}

std::vector<const sDimension*> DimensionsIn(const std::string& a_Save)
{
    std::vector<const sDimension*> Found;
    for (const sDimension& Dimension : DIMENSIONS)
    {
        // Either folder is enough: a save that keeps only its packs still counts.
        if (IsFolder(DimensionRegionFolder(a_Save, Dimension)) ||
            IsFolder(DimensionWorldFolder(a_Save, Dimension)))
        {
            Found.push_back(&Dimension);
        }
    }
    return Found;
}

std::string DimensionWords(const sDimension& a_Dimension)
{
    return std::string("the ") + a_Dimension.m_Name;
}

const sDimension& DimensionOfRegionFolder(const std::string& a_RegionFolder)
{
    std::error_code Ignored;
    // Made absolute so that a bare "region" still has a folder above it to look at; the path is
    // tidied as text, without resolving symlinks.
    fs::path Folder = fs::absolute(a_RegionFolder, Ignored).lexically_normal();
    if (!Folder.has_filename())
    {
        // "DIM-1/region/" ends in an empty file name; dropping it makes the next parent DIM-1
        // instead of region.
        Folder = Folder.parent_path();
    }
    const std::string Above = Folder.parent_path().filename().string();
    for (const sDimension& Dimension : DIMENSIONS)
    {
        if ((*Dimension.m_Folder != '\0') && (Above == Dimension.m_Folder))
        {
            return Dimension;
        }
    }
    return Overworld();
}

sUnreadEntries UnreadEntries(const std::string& a_Folder)
{
    sUnreadEntries Unread;
    std::error_code Error;
    // An error while listing ends the loop, and the names gathered until then are kept.
    for (fs::directory_iterator It(a_Folder, Error), End; !Error && (It != End);
         It.increment(Error))
    {
        const std::string Name = It->path().filename().string();
        if (IsRegionName(Name))
        {
            continue;
        }
        (IsNewerRegionName(Name) ? Unread.m_NewerFormat : Unread.m_Others).push_back(Name);
    }
    // Folders list in no set order; sorting is by character, so r.10.0.mca comes before r.2.0.mca.
    std::sort(Unread.m_NewerFormat.begin(), Unread.m_NewerFormat.end());
    std::sort(Unread.m_Others.begin(), Unread.m_Others.end());
    return Unread;
}

std::string NewerFormatNote(const std::string& a_Folder, const std::vector<std::string>& a_Names)
{
    if (a_Names.empty())
    {
        return "";
    }
    std::string Note = WithSlash(a_Folder) + ": " + std::to_string(a_Names.size()) +
                       ((a_Names.size() == 1) ? " .mca file" : " .mca files") +
                       " not read (only the older .mcr format is read): ";
    for (size_t Index = 0; Index < std::min(a_Names.size(), NAMES_SHOWN); ++Index)
    {
        Note += ((Index > 0) ? ", " : "") + a_Names[Index];
    }
    // Five names give the first three, then " and 2 more".
    if (a_Names.size() > NAMES_SHOWN)
    {
        Note += " and " + std::to_string(a_Names.size() - NAMES_SHOWN) + " more";
    }
    return Note;
}

} // namespace Support
