/*
 * Keeps a person informed on standard error about a batch run: a progress line redrawn in place as
 * files finish, then a closing report of failures, counts, timing and what to run next. FileDone
 * adds each file to running totals and redraws the line, and BeforeOutput clears it before other
 * text reaches the same terminal. Summary clears it a last time and counts afresh from the list of
 * files, using the running totals only for how far an interrupted run came. The free functions
 * sort files into classes of outcome, from which NextSteps gathers its advice. Nothing here takes
 * a lock, so calls must not overlap.
 */
#include "converter/cRunStatus.h"

#include "formats/RegionFormat.h"
#include "support/NextStep.h"
#include "support/SaveFolder.h"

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
    // Rounds to the nearest second before the form is chosen, so "60s" never appears: 59.4 gives
    // "59s", 59.6 gives "1m00s".
    long Whole = static_cast<long>(a_Seconds + 0.5);
    char Text[32];
    // Minutes are not carried into hours: 3700 seconds give "61m40s".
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
    // Zero takes the plural, as in "0 files".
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
            // One warning covers all the packs, so the last reason met stands for every one of
            // them.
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

// The world/ folders that failed files had no pack to go into.
std::vector<std::string> MissingWorlds(const std::vector<sBatchFile>& a_Files)
{
    std::vector<std::string> Missing;
    for (const sBatchFile& File : a_Files)
    {
        struct stat Info;
        // The order of the tests matters: errno is read straight after the lstat that set it,
        // before another call can change it. A folder that lstat cannot reach for some other
        // reason is not taken as missing.
        if (File.Failed() && (File.m_State == sBatchFile::eState::Convert) &&
            (lstat(File.WorldFolder().c_str(), &Info) != 0) && (errno == ENOENT) &&
            (std::find(Missing.begin(), Missing.end(), File.WorldFolder()) == Missing.end()))
        {
            Missing.push_back(File.WorldFolder());
        }
    }
    return Missing;
}

// The region/ folders of the files a_Which picks, as one argument list for another program.
template <typename tWhich>
std::string RegionFolders(const std::vector<sBatchFile>& a_Files, tWhich a_Which)
{
    std::vector<std::string> Folders;
    for (const sBatchFile& File : a_Files)
    {
        const std::string Folder = File.m_Folder + "region/";
        // Files of one dimension share a folder, so each is named once, in the order first met:
        // files in "" and "DIM-1/" give "region/ DIM-1/region/".
        if (a_Which(File) && (std::find(Folders.begin(), Folders.end(), Folder) == Folders.end()))
        {
            Folders.push_back(Folder);
        }
    }
    std::string Text;
    for (const std::string& Folder : Folders)
    {
        Text += (Text.empty() ? "" : " ") + Folder;
    }
    return Text;
}

// A file failed for being shorter than its tables: its failure starts with the words for that.
bool IsShortRegion(const sBatchFile& a_File)
{
    struct stat Info;
    if (!a_File.Failed() || (a_File.m_State != sBatchFile::eState::Convert) ||
        (lstat(a_File.RegionPath().c_str(), &Info) != 0) || !S_ISREG(Info.st_mode))
    {
        return false;
    }
    // The size is the one the file has now, not one kept from the conversion.
    const std::string Words = Region::ShortFileWords(Info.st_size);
    // Empty words must be ruled out first: comparing zero characters matches every failure text.
    return !Words.empty() && (a_File.m_Report.m_Failure.compare(0, Words.size(), Words) == 0);
}

// A file failed by damage in it: the walk's code names a field of the region format.
bool FailedByDamage(const sBatchFile& a_File)
{
    const std::string& Failure = a_File.m_Report.m_Failure;
    // Takes the four characters after "ERROR ", so "ERROR 2b01" gives "2b01"; a failure worded
    // otherwise gives an empty code. With nothing after the prefix, substr starts at the very end
    // and returns an empty string without throwing.
    const std::string Code = (Failure.compare(0, 6, "ERROR ") == 0) ? Failure.substr(6, 4) : "";
    // Short files are taken out here so that one file never counts both as damaged and as short.
    return a_File.Failed() && (a_File.m_State == sBatchFile::eState::Convert) &&
           (*Region::Code::Meaning(Code) != '\0') && !IsShortRegion(a_File);
}

// What to run next, for each class of failure the run met.
Support::cNextSteps NextSteps(const std::vector<sBatchFile>& a_Files,
                              const std::string& a_ListingError, bool a_bInterrupted)
{
    Support::cNextSteps Steps("region2pak");
    const std::vector<std::string> Missing = MissingWorlds(a_Files);
    if (!Missing.empty())
    {
        Steps.Add(Support::MissingFoldersAdvice(Missing));
    }
    if (!a_ListingError.empty())
    {
        for (const Support::sDimension& Dimension : Support::DIMENSIONS)
        {
            // These folder names carry no trailing slash, unlike a batch file's m_Folder, so one
            // is added unless the name is empty: "" gives "region/", "DIM-1" would give
            // "DIM-1/region/".
            const std::string Folder =
                std::string(Dimension.m_Folder) + (*Dimension.m_Folder ? "/" : "") + "region/";
            Steps.Add(Support::PermissionAdvice(Folder, Support::eAccess::Read));
        }
    }
    for (const sBatchFile& File : a_Files)
    {
        if (File.Failed() && (File.m_State == sBatchFile::eState::Convert))
        {
            Steps.Add(Support::PermissionAdvice(File.RegionPath(), Support::eAccess::Read));
            Steps.Add(Support::PermissionAdvice(File.WorldFolder(), Support::eAccess::Write));
        }
    }
    const std::string Damaged = RegionFolders(a_Files, FailedByDamage);
    if (!Damaged.empty())
    {
        Steps.Add(Support::DamagedChunksAdvice(Damaged));
    }
    const std::string Short = RegionFolders(a_Files, IsShortRegion);
    if (!Short.empty())
    {
        Steps.Add(Support::ShortRegionAdvice(Short));
    }
    // Failed files must stay out: their reports count every chunk record as left out, so they
    // would draw this advice on top of their own.
    const std::string LeftOut = RegionFolders(
        a_Files, [](const sBatchFile& a_File)
        { return !a_File.Failed() && a_File.m_bDone && (a_File.m_Report.m_LeftOut > 0); });
    if (!LeftOut.empty())
    {
        Steps.Add(Support::FromBackupAdvice(LeftOut));
    }
    if (a_bInterrupted)
    {
        Steps.Add(Support::StoppedRunAdvice());
    }
    return Steps;
}

} // namespace

// Progress needs a terminal on standard error, since carriage returns would only pile up in a log.
// Standard output is tested separately, for BeforeOutput. The steady clock keeps rates and
// estimates right when the system time is changed.
cRunStatus::cRunStatus(bool a_bQuiet, size_t a_Conversions)
    : m_bQuiet(a_bQuiet), m_bProgress(!a_bQuiet && (isatty(STDERR_FILENO) == 1)),
      m_bOutputOnTerminal(isatty(STDOUT_FILENO) == 1), m_Conversions(a_Conversions),
      m_Start(std::chrono::steady_clock::now())
{
}

// To be called before writing to standard output. When that is the terminal, the text would
// otherwise run on from the progress line; when it is redirected, the line can stay. The next Show
// brings the line back.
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
        // Blanks exactly the columns last written and returns the cursor to the first one. The
        // width is then zero, so a second call writes nothing.
        fprintf(stderr, "\r%*s\r", static_cast<int>(m_ShownWidth), "");
        m_ShownWidth = 0;
    }
}

// The outcome is not looked at: a failed file counts as done like a converted one.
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
    // With no file done there is no average to divide by, and after the last nothing is left to
    // estimate.
    if ((m_Done > 0) && (m_Done < m_Conversions))
    {
        // Average time per finished file times the files to go: 10 of 40 files after 20 seconds
        // give 20 / 10 * 30, shown as "1m00s left".
        double Left = Seconds / m_Done * (m_Conversions - m_Done);
        Width += snprintf(Line + Width, sizeof(Line) - Width, ", %s left", Duration(Left).c_str());
    }
    // The old line goes first, for a shorter new one would leave its tail standing.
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
        // Chunks of files already up to date cost this run no conversion, so they stay out of its
        // rate: 1000 such chunks and 200 converted in 2 seconds make 1200 entered, but 100
        // chunks/s.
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
            // A refused file's reason stands in m_Why; for other failures it is in the
            // conversion's report.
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
    // Quiet runs still name every failed file and why, and what to run next; the rest is for a
    // person watching.
    const Support::cNextSteps Steps = NextSteps(a_Files, a_ListingError, a_bInterrupted);
    if (m_bQuiet)
    {
        Steps.Print();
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
    // This line is put together by several calls up to the newline below; nothing else may write
    // to standard error in between. Counts of files passed over or up to date appear only when
    // above zero.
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
    // Said only when left-out chunks are the sole trouble: a failed file, a listing error or an
    // interruption silences it.
    if ((Failed == 0) && a_ListingError.empty() && !a_bInterrupted && (LeftOut > 0))
    {
        fprintf(stderr,
                "region2pak: %lld %s left out (messages on standard output); exit status 3\n",
                LeftOut, Plural(LeftOut, "chunk", "chunks"));
    }
    double Wall = WallSeconds();
    // Processor time adds up over threads, so it can exceed the wall clock.
    fprintf(stderr, "region2pak: %.2f s wall clock, %.2f s processor time, %.0f chunks/s\n", Wall,
            a_ProcessorSeconds, (Wall > 0) ? EnteredNow / Wall : 0.0);
    Steps.Print();
}
