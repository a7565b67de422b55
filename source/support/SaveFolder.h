// A save folder and its dimensions: each dimension keeps its region files in a region/ folder
// of its own (the overworld in the save folder itself, the nether in DIM-1/, the end in DIM1/),
// and region2pak writes its packs into the world/ folder beside that region/. Every program
// that takes a save folder finds the dimensions here.
#pragma once

#include <string>
#include <vector>

namespace Support
{

struct sDimension
{
    const char* m_Name;   // "overworld", "nether", "end": what --dimension takes
    const char* m_Folder; // "" for the overworld, else the folder below the save folder
};

// The dimensions, in the order every program takes them.
extern const sDimension DIMENSIONS[3];
inline const sDimension& Overworld()
{
    return DIMENSIONS[0];
}

// The dimension of that name; null for another name.
const sDimension* DimensionNamed(const std::string& a_Name);

// The folder of a dimension within a save folder: a_Save itself, or a_Save/DIM-1; and its
// region/ and world/ folders.
std::string DimensionFolder(const std::string& a_Save, const sDimension& a_Dimension);
std::string DimensionRegionFolder(const std::string& a_Save, const sDimension& a_Dimension);
std::string DimensionWorldFolder(const std::string& a_Save, const sDimension& a_Dimension);

// The dimensions of a_Save whose a_Sub folder ("region" or "world") is a folder, in order.
std::vector<const sDimension*> DimensionsWith(const std::string& a_Save, const char* a_Sub);

// The dimensions a_Save holds: those with a region/ or a world/ folder, in order.
std::vector<const sDimension*> DimensionsIn(const std::string& a_Save);

// "the nether", for the lines that name a dimension.
std::string DimensionWords(const sDimension& a_Dimension);

// The dimension a region folder belongs to, by the folder above it: DIM-1/region/ is the
// nether's; any other region folder is taken as the overworld's.
const sDimension& DimensionOfRegionFolder(const std::string& a_RegionFolder);

// The entries of a region folder that no reader of this format reads: files of the newer
// format (".mca") and anything else that is no region file (a name without ".mcr"), each in
// name order.
struct sUnreadEntries
{
    std::vector<std::string> m_NewerFormat;
    std::vector<std::string> m_Others;
};

// What a_Folder holds besides its region files; nothing when it cannot be listed.
sUnreadEntries UnreadEntries(const std::string& a_Folder);

// "save/region/: 2 .mca files not read (only the older .mcr format is read): r.0.0.mca,
// r.1.0.mca"; "" for none. The first few names are given, the rest counted.
std::string NewerFormatNote(const std::string& a_Folder, const std::vector<std::string>& a_Names);

} // namespace Support
