// The batch run around the converter: which region files a run converts, in which order and
// into which packs; converting them in-process or in worker processes; the progress line and
// the summary on standard error. Standard output stays the converter's and the time lines.
#pragma once

#include "converter/cBatchFile.h"

#include <string>
#include <vector>

// The folders of the dimensions a run converts, each holding its region/ and world/: "" (the
// working directory), and with m_bEveryDimension "DIM-1/" and "DIM1/" where their region/ is.
std::vector<std::string> DimensionFolders(const sBatchOptions& a_Options);

// Every entry of a_Folder + "region/" whose name contains ".mcr", in the order readdir gives
// them; false (with the reason in a_Error) when it cannot be listed. a_NewerFormat gets the
// names of the entries of the newer format (".mca"), which are not converted.
bool ListRegionFiles(const std::string& a_Folder, std::vector<sBatchFile>& a_Files,
                     std::string& a_Error, std::vector<std::string>& a_NewerFormat);

// The named entries in the order given; names that cannot be converted are Refused.
std::vector<sBatchFile> NamedRegionFiles(const std::vector<std::string>& a_Names);

// One writer per pack and folder, by Support::PackWriters: of the entries of one folder that
// give one pack name, one whose name ends in ".mcr" is converted; among equals the first
// given when a_bInOrder (named files), else the first by name (a listing of region/); the
// others are PassedOver.
void PassOverSharedPacks(std::vector<sBatchFile>& a_Files, bool a_bInOrder);

// For --update: an entry to be converted whose pack was made from this very region file as it
// is now, every chunk entered (PackRecord::IsUpToDate), is UpToDate, with the pack's counts.
// With a_bWithRest its side file must be the one written with it.
void PassOverUpToDate(std::vector<sBatchFile>& a_Files, bool a_bWithRest = false);

// Runs the whole batch as the options say; returns the exit status (0 every chunk entered, 1 any
// failed file, 3 chunks left out). A run ended by an ending signal ends by that signal once no
// temporary pack is left.
int RunBatch(const sBatchOptions& a_Options);
