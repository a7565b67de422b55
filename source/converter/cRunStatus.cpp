#include "converter/cRunStatus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace
{

// "3m12s" or "41s".
std::string Duration(double a_Seconds)
{
    long Whole = static_cast<long>(a_Seconds + 0.5);
    char Text[32];
    if (Whole >= 60)
    {
        snprintf(Text, sizeof(Text), "%ldm%02lds", Whole / 60, Whole % 60);
    }
    else
    {
        snprintf(Text, sizeof(Text), "%lds", Whole);
    }
    return Text;
}

const char* Plural(long long a_Count, const char* a_One, const char* a_Many)
{
    return (a_Count == 1) ? a_One : a_Many;
}

// Once for the run: packs written without their record, which --update cannot trust.
void WarnOfPacksWithoutRecord(const std::vector<sBatchFile>& a_Files)
{
    long long Count = 0;
    int Errno = 0;
    for (const sBatchFile& File : a_Files)
    {
        if ((File.m_State == sBatchFile::eState::Convert) && (File.m_Result == 1) &&
            (File.m_Report.m_RecordErrno != 0))
        {
            Count++;
            Errno = File.m_Report.m_RecordErrno;
        }
    }
    if (Count > 0)
    {
        fprintf(stderr,
                "region2pak: warning: %lld %s kept no record of %s region file (%s): -u "
                "converts %s again\n",
                Count, Plural(Count, "pack", "packs"), Plural(Count, "its", "their"),
                strerror(Errno), Plural(Count, "it", "them"));
    }
}

// Once for the run: the world/ folders that failed files had no pack to go into.
void HintMissingWorlds(const std::vector<sBatchFile>& a_Files)
{
    std::vector<std::string> Missing;
    for (const sBatchFile& File : a_Files)
    {
        struct stat Info;
        if (File.Failed() && (File.m_State == sBatchFile::eState::Convert) &&
            (lstat(File.WorldFolder().c_str(), &Info) != 0) && (errno == ENOENT) &&
            (std::find(Missing.begin(), Missing.end(), File.WorldFolder()) == Missing.end()))
        {
            Missing.push_back(File.WorldFolder());
        }
    }
    if (Missing.empty())
    {
        return;
    }
    std::string Folders;
    for (const std::string& Folder : Missing)
    {
        Folders += " " + Folder;
    }
    fprintf(stderr, "region2pak: hint: make the missing folder%s for the packs and run again: "
                    "mkdir%s\n",
            Plural(static_cast<long long>(Missing.size()), "", "s"), Folders.c_str());
}

} // namespace

cRunStatus::cRunStatus(bool a_bQuiet, size_t a_Conversions)
    : m_bQuiet(a_bQuiet), m_bProgress(!a_bQuiet && (isatty(STDERR_FILENO) == 1)),
      m_bOutputOnTerminal(isatty(STDOUT_FILENO) == 1), m_Conversions(a_Conversions),
      m_Start(std::chrono::steady_clock::now())
{
}

void cRunStatus::BeforeOutput()
{
    if (m_bOutputOnTerminal)
    {
        Hide();
    }
}

double cRunStatus::WallSeconds() const
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - m_Start).count();
}

void cRunStatus::Hide()
{
    if (m_ShownWidth > 0)
    {
        fprintf(stderr, "\r%*s\r", static_cast<int>(m_ShownWidth), "");
        m_ShownWidth = 0;
    }
}

void cRunStatus::FileDone(const sBatchFile& a_File)
{
    m_Done++;
    m_Chunks += a_File.m_Report.m_Entered;
    Show();
}

void cRunStatus::Show()
{
    if (!m_bProgress)
    {
        return;
    }
    double Seconds = WallSeconds();
    double Rate = (Seconds > 0) ? m_Chunks / Seconds : 0;
    char Line[160];
    int Width =
        snprintf(Line, sizeof(Line), "region2pak: %zu/%zu files, %lld chunks, %.0f chunks/s",
                 m_Done, m_Conversions, m_Chunks, Rate);
    if ((m_Done > 0) && (m_Done < m_Conversions))
    {
        double Left = Seconds / m_Done * (m_Conversions - m_Done);
        Width += snprintf(Line + Width, sizeof(Line) - Width, ", %s left", Duration(Left).c_str());
    }
    Hide();
    fprintf(stderr, "%s", Line);
    m_ShownWidth = static_cast<size_t>(Width);
}

void cRunStatus::Summary(const std::vector<sBatchFile>& a_Files, double a_ProcessorSeconds,
                         const std::string& a_ListingError,
                         const std::vector<std::string>& a_Warnings, bool a_bInterrupted)
{
    Hide();
    long long Converted = 0, Failed = 0, PassedOver = 0, UpToDate = 0, Entered = 0, LeftOut = 0,
              InFailedFiles = 0;
    long long EnteredNow = 0; // by this run, not up to date before it
    long long Reused = 0, Compressed = 0;
    sLeftInRegion LeftInRegion;
    for (const sBatchFile& File : a_Files)
    {
        Converted += (File.m_State == sBatchFile::eState::Convert) && (File.m_Result == 1);
        Failed += File.Failed();
        PassedOver += (File.m_State == sBatchFile::eState::PassedOver);
        UpToDate += (File.m_State == sBatchFile::eState::UpToDate);
        Entered += File.m_Report.m_Entered;
        EnteredNow += (File.m_State == sBatchFile::eState::Convert) ? File.m_Report.m_Entered : 0;
        LeftInRegion.Add(File.m_Report.m_LeftInRegion);
        Reused += File.m_Report.m_Reused;
        Compressed += File.m_Report.m_Compressed;
        // A failed file's chunks are lost with it, not left out one by one.
        (File.Failed() ? InFailedFiles : LeftOut) += File.m_Report.m_LeftOut;
    }
    if (!a_ListingError.empty())
    {
        fprintf(stderr, "region2pak: failed: %s\n", a_ListingError.c_str());
    }
    for (const sBatchFile& File : a_Files)
    {
        if (File.Failed())
        {
            const std::string& Why = (File.m_State == sBatchFile::eState::Refused)
                                         ? File.m_Why
                                         : File.m_Report.m_Failure;
            const std::string Left =
                PackLeftWords(File.m_Report.m_PackLeft, File.m_PackName, File.m_Folder);
            fprintf(stderr, "region2pak: failed: %s: %s%s%s\n", File.Shown().c_str(),
                    Why.c_str(), Left.empty() ? "" : "; ", Left.c_str());
        }
        else if ((File.m_State == sBatchFile::eState::PassedOver) && !m_bQuiet)
        {
            fprintf(stderr, "region2pak: warning: %s not converted: %s gives the same pack %s\n",
                    File.Shown().c_str(), File.m_Why.c_str(), File.m_PackName.c_str());
        }
    }
    HintMissingWorlds(a_Files);
    // Quiet runs still name every failed file and why; the rest is for a person watching.
    if (m_bQuiet)
    {
        return;
    }
    for (const std::string& Warning : a_Warnings)
    {
        fprintf(stderr, "region2pak: warning: %s\n", Warning.c_str());
    }
    WarnOfPacksWithoutRecord(a_Files);
    if (a_bInterrupted)
    {
        fprintf(stderr, "region2pak: interrupted after %zu of %zu files; no partial pack left\n",
                m_Done, m_Conversions);
    }
    fprintf(stderr, "region2pak: %lld region %s converted, %lld failed", Converted,
            Plural(Converted, "file", "files"), Failed);
    if (PassedOver > 0)
    {
        fprintf(stderr, ", %lld passed over", PassedOver);
    }
    if (UpToDate > 0)
    {
        fprintf(stderr, ", %lld up to date", UpToDate);
    }
    fprintf(stderr, "; %lld %s entered, %lld left out", Entered, Plural(Entered, "chunk", "chunks"),
            LeftOut);
    if (Failed > 0)
    {
        fprintf(stderr, ", %lld in failed files", InFailedFiles);
    }
    fprintf(stderr, "\n");
    if (Entered > 0)
    {
        // What removing region/ would lose for good: the packs keep blocks only, the side
        // files the rest.
        fprintf(stderr, "region2pak: %s: %s\n",
                m_bKeepsRest ? "kept in the side files beside the packs" : "left in region/ only",
                LeftInRegion.Text().c_str());
    }
    if (m_bUpdates && (EnteredNow > 0))
    {
        fprintf(stderr, "region2pak: of the %lld %s converted, %lld unchanged since the earlier "
                        "packs (their blocks taken over), %lld compressed\n",
                EnteredNow, Plural(EnteredNow, "chunk", "chunks"), Reused, Compressed);
    }
    if ((Failed == 0) && a_ListingError.empty() && !a_bInterrupted && (LeftOut > 0))
    {
        fprintf(stderr,
                "region2pak: %lld %s left out (messages on standard output); exit status 3\n",
                LeftOut, Plural(LeftOut, "chunk", "chunks"));
    }
    double Wall = WallSeconds();
    fprintf(stderr, "region2pak: %.2f s wall clock, %.2f s processor time, %.0f chunks/s\n", Wall,
            a_ProcessorSeconds, (Wall > 0) ? EnteredNow / Wall : 0.0);
}
