/*
 * Runs a whole conversion, from finding the region files to the exit status. RunBatch builds one
 * entry per file, either from the folders or from the names given, and the passing-over steps then
 * move some entries out of the Convert state. What remains is converted in this process or, with
 * more than one job, by workers. Entries are marked rather than removed, so the same vector
 * carries states and reports on to the summary and ExitStatus.
 */
#include "converter/cBatch.h"

#include "converter/PackRecord.h"
#include "converter/cRunStatus.h"
#include "converter/cTimer.h"
#include "converter/cWorkers.h"
#include "support/EndingSignals.h"
#include "support/NextStep.h"
#include "support/ProgramSupport.h"
#include "support/SaveFolder.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <set>

namespace
{

// The folder is left at its default here: ListRegionFiles sets it for a listed file, while a named
// file keeps the default.
sBatchFile EntryFor(const std::string& a_Name)
{
    sBatchFile File;
    File.m_RegionName = a_Name;
    File.m_PackName = Support::PackNameFor(a_Name);
    return File;
}

// Why a named file cannot be converted; "" when it can.
std::string WhyNotConvertible(const std::string& a_Name)
{
    if (a_Name.empty() || (a_Name == ".") || (a_Name == "..") ||
        (a_Name.find('/') != std::string::npos))
    {
        return "not a name inside region/ (a REGION_FILE holds no '/')";
    }
    if (!Support::IsRegionName(a_Name))
    {
        return "not a region file name (it holds no \".mcr\")";
    }
    struct stat Info;
    // lstat looks at the name itself, so a link passes here even when it leads nowhere; that shows
    // only when the file is converted.
    if (lstat(("region/" + a_Name).c_str(), &Info) != 0)
    {
        return "not in region/: " + std::string(strerror(errno));
    }
    return "";
}

size_t CountConversions(const std::vector<sBatchFile>& a_Files)
{
    size_t Count = 0;
    for (const sBatchFile& File : a_Files)
    {
        Count += (File.m_State == sBatchFile::eState::Convert);
    }
    return Count;
}

void ConvertInProcess(std::vector<sBatchFile>& a_Files, const sBatchOptions& a_Options,
                      cRunStatus& a_Status)
{
    // Entries in other states are not reported to a_Status, in keeping with the total from
    // CountConversions that it was built with.
    for (sBatchFile& File : a_Files)
    {
        if (File.m_State != sBatchFile::eState::Convert)
        {
            continue;
        }
        a_Status.BeforeOutput();
        ConvertFile(File, a_Options);
        a_Status.FileDone(File);
    }
}

// 1 when a file failed or region/ could not be listed; else 3 when a chunk was left out (damage
// to hear about before region/ goes); else 0.
int ExitStatus(const std::vector<sBatchFile>& a_Files, const std::string& a_ListingError)
{
    if (!a_ListingError.empty())
    {
        return 1;
    }
    bool bLeftOut = false;
    for (const sBatchFile& File : a_Files)
    {
        // A failure returns at once while a left-out chunk is only remembered, so a failure in a
        // later file still outranks it: left out first, failed second gives 1.
        if (File.Failed())
        {
            return 1;
        }
        bLeftOut = bLeftOut || (File.m_bDone && (File.m_Report.m_LeftOut > 0));
    }
    return bLeftOut ? 3 : 0;
}

// PassOverSharedPacks among the entries of one dimension's folder.
void PassOverSharedPacksIn(const std::string& a_Folder, std::vector<sBatchFile>& a_Files,
                           bool a_bInOrder)
{
    // The entries to convert, by their place among a_Files.
    std::vector<size_t> Places;
    // Runs parallel to Places: Names[i] belongs to a_Files[Places[i]], and the answer from
    // PackWriters uses the same numbering. With Places 0, 2, 5 and Writers 0, 0, 2, the entry
    // a_Files[2] is passed over in favour of a_Files[0], and the other two are still converted.
    std::vector<std::string> Names;
    for (size_t Index = 0; Index < a_Files.size(); ++Index)
    {
        if ((a_Files[Index].m_State == sBatchFile::eState::Convert) &&
            (a_Files[Index].m_Folder == a_Folder))
        {
            Places.push_back(Index);
            Names.push_back(a_Files[Index].m_RegionName);
        }
    }
    const std::vector<size_t> Writers = Support::PackWriters(Names, a_bInOrder);
    for (size_t Index = 0; Index < Places.size(); ++Index)
    {
        if (Writers[Index] != Index)
        {
            sBatchFile& File = a_Files[Places[Index]];
            File.m_State = sBatchFile::eState::PassedOver;
            // Here m_Why holds just the name of the file that writes the pack, not a sentence as
            // for a refused entry.
            File.m_Why = Names[Writers[Index]];
        }
    }
}


} // namespace

std::vector<std::string> DimensionFolders(const sBatchOptions& a_Options)
{
    // The empty prefix stands for the current directory and is in the list unconditionally, so a
    // missing region/ there becomes a listing error and not an empty run. The others end in a
    // slash so that "region/" can be appended directly.
    std::vector<std::string> Folders{""};
    if (a_Options.m_bEveryDimension)
    {
        for (const Support::sDimension* Dimension : Support::DimensionsWith(".", "region"))
        {
            if (*Dimension->m_Folder != '\0')
            {
                Folders.push_back(std::string(Dimension->m_Folder) + "/");
            }
        }
    }
    return Folders;
}

// Appends to a_Files without clearing it, so that calls for several folders add up. The files come
// in the order the directory gives them, which is not a sorted one.
bool ListRegionFiles(const std::string& a_Folder, std::vector<sBatchFile>& a_Files,
                     std::string& a_Error, std::vector<std::string>& a_NewerFormat)
{
    const std::string Region = a_Folder + "region/";
    DIR* Listing = opendir(Region.c_str());
    if (Listing == nullptr)
    {
        a_Error = "cannot list " + Region + ": " + std::string(strerror(errno));
        return false;
    }
    while (dirent* Entry = readdir(Listing))
    {
        // Copied because the next readdir may overwrite the entry.
        std::string Name = Entry->d_name;
        if (Support::IsRegionName(Name))
        {
            a_Files.push_back(EntryFor(Name));
            a_Files.back().m_Folder = a_Folder;
        }
        else if (Support::IsNewerRegionName(Name))
        {
            a_NewerFormat.push_back(Name);
        }
    }
    closedir(Listing);
    std::sort(a_NewerFormat.begin(), a_NewerFormat.end());
    return true;
}

std::vector<sBatchFile> NamedRegionFiles(const std::vector<std::string>& a_Names)
{
    std::vector<sBatchFile> Files;
    for (const std::string& Name : a_Names)
    {
        std::string Why = WhyNotConvertible(Name);
        if (Why.empty())
        {
            Files.push_back(EntryFor(Name));
            continue;
        }
        // A name that cannot be converted still gets an entry, with its reason, so that it neither
        // stops the other names nor drops out of the results.
        sBatchFile File;
        File.m_RegionName = Name;
        File.m_State = sBatchFile::eState::Refused;
        File.m_Why = Why;
        Files.push_back(File);
    }
    return Files;
}

void PassOverSharedPacks(std::vector<sBatchFile>& a_Files, bool a_bInOrder)
{
    // Entries are compared only within their own folder: the same region name in two dimensions
    // means two different packs and no clash. The set visits each folder once.
    std::set<std::string> Folders;
    for (const sBatchFile& File : a_Files)
    {
        Folders.insert(File.m_Folder);
    }
    for (const std::string& Folder : Folders)
    {
        PassOverSharedPacksIn(Folder, a_Files, a_bInOrder);
    }
}

void PassOverUpToDate(std::vector<sBatchFile>& a_Files, bool a_bWithRest)
{
    for (sBatchFile& File : a_Files)
    {
        PackRecord::sRecord Record;
        if ((File.m_State == sBatchFile::eState::Convert) &&
            PackRecord::IsUpToDate(File.RegionPath(), File.PackPath(), &Record, a_bWithRest))
        {
            File.m_State = sBatchFile::eState::UpToDate;
            // The summary covers the whole world, these files too.
            File.m_Report.m_Entered = Record.m_Entered;
            // m_LeftOut needs no copying, since IsUpToDate accepts only records with no chunk left
            // out.
            File.m_Report.m_LeftInRegion = Record.m_LeftInRegion;
        }
    }
}

// The region files of every dimension the run converts. A folder that cannot be listed, or
// a run that finds only files of the newer format, is a_ListingError; a_Warnings get the .mca
// files beside the others, and, without -C, the dimensions left for -C.
void ListDimensions(const sBatchOptions& a_Options, std::vector<sBatchFile>& a_Files,
                    std::string& a_ListingError, std::vector<std::string>& a_Warnings)
{
    size_t NewerFormat = 0;
    std::vector<std::string> NewerFormatFolders;
    for (const std::string& Folder : DimensionFolders(a_Options))
    {
        std::vector<std::string> Newer;
        std::string Error;
        if (!ListRegionFiles(Folder, a_Files, Error, Newer))
        {
            // One folder that cannot be listed does not stop the others from being converted, but
            // the joined error still makes the exit status 1.
            a_ListingError += (a_ListingError.empty() ? "" : "; ") + Error;
            continue;
        }
        if (!Newer.empty())
        {
            NewerFormat += Newer.size();
            NewerFormatFolders.push_back(Folder + "region/");
            a_Warnings.push_back(Support::NewerFormatNote(Folder + "region", Newer));
        }
    }
    // A single .mcr file in any of the folders is enough to leave the .mca files as warnings only.
    // A listing error already found is kept, not replaced by this one.
    if (a_ListingError.empty() && a_Files.empty() && (NewerFormat > 0))
    {
        // Nothing converted is no success here: the world is all in region/ still.
        std::string Folders;
        for (size_t Index = 0; Index < NewerFormatFolders.size(); ++Index)
        {
            Folders += ((Index == 0) ? "" : " and ") + NewerFormatFolders[Index];
        }
        a_ListingError = Folders + ((NewerFormatFolders.size() == 1) ? " holds " : " hold ") +
                         std::to_string(NewerFormat) + " .mca file" +
                         ((NewerFormat == 1) ? "" : "s") +
                         " and no .mcr file: this converter reads the older .mcr format, so "
                         "none was converted";
        // The error now says what the notes on .mca files said. The warning about other dimensions
        // is added below, so it is not lost here.
        a_Warnings.clear();
    }
    if (!a_Options.m_bEveryDimension)
    {
        std::string Left;
        for (const Support::sDimension* Dimension : Support::DimensionsWith(".", "region"))
        {
            if (*Dimension->m_Folder != '\0')
            {
                Left += (Left.empty() ? "" : " and ") + std::string(Dimension->m_Folder) +
                        "/region/ (" + Support::DimensionWords(*Dimension) + ")";
            }
        }
        if (!Left.empty())
        {
            a_Warnings.push_back(Left + " not converted: region2pak -C . converts every "
                                        "dimension's region/ into the world/ beside it");
        }
    }
}

int RunBatch(const sBatchOptions& a_Options)
{
    cTimer Timer;
    long RunStart = clock();
    std::vector<sBatchFile> Files;
    std::string ListingError;
    std::vector<std::string> Warnings;
    if (a_Options.m_Names.empty())
    {
        ListDimensions(a_Options, Files, ListingError, Warnings);
    }
    else
    {
        Files = NamedRegionFiles(a_Options.m_Names);
    }
    // Shared packs are settled before up-to-date ones. The other way round, a file whose pack is
    // up to date would have left the Convert state, and a second file with the same pack name
    // would find no rival and overwrite that pack.
    PassOverSharedPacks(Files, !a_Options.m_Names.empty());
    if (a_Options.m_bUpdate)
    {
        PassOverUpToDate(Files, a_Options.m_bKeepRest);
    }

    // Counted after both passing-over steps, so the total covers only files that will be
    // converted.
    cRunStatus Status(a_Options.m_bQuiet, CountConversions(Files));
    Status.SetKeepsRest(a_Options.m_bKeepRest);
    Status.SetUpdates(a_Options.m_bUpdate);
    Status.Show();
    int Signal = 0;
    if (a_Options.m_Jobs <= 1)
    {
        // Said from the signal handler, so made up front; the hint goes with quiet runs too.
        static std::string Interrupted;
        // Static, so the text outlives this call: the handler is given only a pointer and may run
        // at any later moment.
        Interrupted = std::string("\n") +
                      (a_Options.m_bQuiet ? "" : "region2pak: interrupted; no partial pack left\n") +
                      Support::HintLine("region2pak", Support::StoppedRunAdvice());
        EndOnSignalsRemovingTemporaries(Interrupted.c_str());
        ConvertInProcess(Files, a_Options, Status);
    }
    else
    {
        Signal = ConvertInWorkers(Files, a_Options, Status);
    }

    // clock() counts the processor time of this process alone, so the children's ticks are added
    // for work done by workers. The sum is processor time, which with several jobs can exceed the
    // time that passed.
    double Seconds = Timer.diffclock(clock() + ChildrenClockTicks(), RunStart);
    if (Signal == 0)
    {
        Status.Hide();
        std::cout << "Time to complete converter: " << Seconds << " Seconds" << std::endl;
    }
    // Also called after a signal, so an interrupted run still gets its summary; only the time line
    // above is skipped.
    Status.Summary(Files, Seconds, ListingError, Warnings, Signal != 0);
    if (Signal != 0)
    {
        // End as the signal would have ended a single process, so that the shell sees it.
        signal(Signal, SIG_DFL);
        // The default action has to be restored first, or raise would run whatever handler is
        // installed instead of ending the process.
        raise(Signal);
    }
    return ExitStatus(Files, ListingError);
}
