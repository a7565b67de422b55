// One region file of a batch run: what the command line asks for, the entry and its outcome,
// and its conversion on standard output (the converter's messages and the time line).
#pragma once

#include "converter/cDeOrvash.h"

#include <ostream>
#include <string>
#include <vector>

// What the command line asks for.
struct sBatchOptions
{
    // Threads that compress a file's chunks; 1 converts in-process on one thread, more in a
    // worker process per file.
    int m_Jobs = 1;
    bool m_bSalvage = false;
    Pack::sCompression m_Compression; // how blocks are compressed; the default keeps pack bytes
    bool m_bQuiet = false;
    bool m_bUpdate = false; // pass over files whose pack was made from them as they are now
    bool m_bKeepRest = false; // write each pack's side file beside it
    std::vector<std::string> m_Names; // REGION_FILE names in the order given; empty: all of region/
    // Without names: every dimension's region/ of the working directory as a save folder
    // (region/, DIM-1/region/, DIM1/region/), each into the world/ beside it.
    bool m_bEveryDimension = false;
};

// One entry of a run, in listing order, and what became of it.
struct sBatchFile
{
    enum class eState
    {
        Convert,    // handed to the converter
        Refused,    // a named file that cannot be converted: a failed file, nothing written
        PassedOver, // another entry of the run gives the same pack name and is converted instead
        UpToDate,   // its pack was made from the region file as it is now (--update)
    };

    std::string m_Folder; // the dimension's folder: "" (the working directory) or "DIM-1/"
    std::string m_RegionName; // the entry's name in its region/
    std::string m_PackName;
    eState m_State = eState::Convert;
    // Refused: why, in words. PassedOver: the entry that is converted instead.
    std::string m_Why;

    // What stood at the pack's name before a worker started on it.
    sPackIdentity m_PackBefore;

    // The outcome, once converted.
    bool m_bDone = false;
    int m_Result = 0; // Converter's result: 1 converted, 0 failed
    sConversionReport m_Report;

    bool Failed() const;
    std::string RegionPath() const { return m_Folder + "region/" + m_RegionName; }
    std::string PackPath() const { return m_Folder + "world/" + m_PackName; }
    std::string WorldFolder() const { return m_Folder + "world"; }
    // How a summary names the file: by its name in region/, by its path in a dimension's.
    std::string Shown() const { return m_Folder.empty() ? m_RegionName : RegionPath(); }
};

// Converts one file as the options say, on standard output as the classic run does: the
// converter's messages and the time line.
void ConvertFile(sBatchFile& a_File, const sBatchOptions& a_Options);

// "Time to convert chunk: <seconds> Seconds" and a newline, flushed.
void PrintTimeLine(std::ostream& a_Out, double a_Seconds);
