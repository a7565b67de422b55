// The batch run around the converter: which region files a run converts, in which order and
// into which packs; converting them in-process or in worker processes; the progress line and
// the summary on standard error. Standard output stays the converter's and the time lines.
#pragma once

#include "cDeOrvash.h"

#include <string>
#include <vector>

// What the command line asks for.
struct sBatchOptions
{
    int m_Jobs = 1; // conversions at a time; 1 converts in-process
    bool m_bSalvage = false;
    bool m_bQuiet = false;
    std::vector<std::string> m_Names; // REGION_FILE names in the order given; empty: all of region/
};

// One entry of a run, in listing order, and what became of it.
struct sBatchFile
{
    enum class eState
    {
        Convert,    // handed to the converter
        Refused,    // a named file that cannot be converted: a failed file, nothing written
        PassedOver, // another entry of the run gives the same pack name and is converted instead
    };

    std::string m_RegionName;
    std::string m_PackName;
    eState m_State = eState::Convert;
    // Refused: why, in words. PassedOver: the entry that is converted instead.
    std::string m_Why;

    // The outcome, once converted.
    bool m_bDone = false;
    int m_Result = 0; // Converter's result: 1 converted, 0 failed
    sConversionReport m_Report;

    bool Failed() const;
};

// r.-3.12.mcr gives X-3_Z12.pak; the first two characters are skipped unseen and the
// coordinates copied as they stand, as packs have always been named.
std::string PackNameFor(const std::string& a_EntryName);

// Every entry of "region/" whose name contains ".mcr", in the order readdir gives them; false
// (with strerror in a_Error) when "region/" cannot be listed.
bool ListRegionFiles(std::vector<sBatchFile>& a_Files, std::string& a_Error);

// The named entries in the order given; names that cannot be converted are Refused.
std::vector<sBatchFile> NamedRegionFiles(const std::vector<std::string>& a_Names);

// One writer per pack: of the entries that give one pack name, the first listed whose name ends
// in ".mcr" is converted, otherwise the first listed; the others are PassedOver.
void PassOverSharedPacks(std::vector<sBatchFile>& a_Files);

// Runs the whole batch as the options say; returns the exit status (0 all converted, 1 any
// failure). A run ended by SIGINT or SIGTERM ends by that signal once no temporary pack is left.
int RunBatch(const sBatchOptions& a_Options);
