// Checks region files chunk by chunk and tells what region2pak will do with each file and chunk.
#include "converter/PackRecord.h"
#include "regioncheck/RegionInputs.h"
#include "regioncheck/ReportLines.h"
#include "regioncheck/cRegionCheck.h"
#include "support/InOrder.h"
#include "support/NextStep.h"
#include "support/ProgramSupport.h"

#include <getopt.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace RegionCheck;

namespace
{

// The exit statuses and the limit of 256 jobs stand here as plain text, while the code takes them
// from the constants below: a change to one needs the same change to the other.
const char* const USAGE =
    "Usage: regioncheck [--json] [-j N] [--salvage] [-u] PATH...\n"
    "\n"
    "Checks region files chunk by chunk and tells what region2pak will do: with every file\n"
    "(converted, fails with the slot and the reason, passed over, or up to date with -u),\n"
    "with every chunk (entered into the pack, left out, in a failed file: lost with the\n"
    "file's pack, or passed over: another file writes the pack), and the status region2pak\n"
    "would exit with.\n"
    "A PATH is a region file or a folder; of a folder, every entry whose name contains\n"
    "\".mcr\" is checked, in name order. A folder holding none but a region/ folder (a save\n"
    "folder) is checked through every dimension's region folder in it: region/, then\n"
    "DIM-1/region/ (the nether) and DIM1/region/ (the end); each file is named with its\n"
    "folder. The .mca files of a folder are named on standard error: they are not read.\n"
    "Within a folder, region2pak's rule of one writer per pack applies: of the entries\n"
    "that give one pack, the first by name whose name ends in \".mcr\" writes it\n"
    "(r.0.0.mcr, not r.0.0.mcr.bak).\n"
    "\n"
    "  --json        one JSON object per region file and line, for scripts\n"
    "  -j, --jobs N  check N files at a time (0 for one per core, up to 256; default 1);\n"
    "                the output is the same for any N\n"
    "  --salvage     verdicts for a conversion that salvages: one that passes over chunks\n"
    "                whose bytes cannot be read instead of failing\n"
    "  -u, --update  verdicts for region2pak -u: a file whose pack (in the world/ folder\n"
    "                beside the file's folder) was made from this very file, every chunk\n"
    "                entered, is up to date and not converted; its chunks are still checked\n"
    "  -h, --help    this text\n"
    "  --version     print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  nothing is wrong: every chunk would be entered, sound (or its file is passed over)\n"
    "  1  region2pak would fail a file, a file cannot be read (a FIFO, device or folder is\n"
    "     not read: not a regular file), a PATH holds no region file, or the report could\n"
    "     not be written\n"
    "  2  a usage error\n"
    "  3  every file would convert, but a chunk has a problem: left out, or entered with\n"
    "     one (a wrong location, say)\n"
    "region2pak itself exits 0 over chunks it enters with a problem: the summary's last\n"
    "line gives the status it would exit with.\n";

// Gives way to EXIT_FAILS: main tests for failures first, so a run with one failing file and one
// left-out chunk exits 1, not 3.
constexpr int EXIT_PROBLEMS = 3;
constexpr int EXIT_FAILS = 1;
constexpr int EXIT_USAGE = 2;
// Handed to both ParseJobs and JobsError, so that the limit enforced and the limit named in the
// message agree.
constexpr long MAX_JOBS = 256;

// Filled by ParseArguments, then only read. Check gets the same object on every worker thread
// without a lock, so nothing may change it once the checking has begun.
struct sOptions
{
    bool m_bJson = false;
    bool m_bSalvage = false;
    bool m_bUpdate = false;
    long m_Jobs = 1;
    std::vector<std::string> m_Paths;
};

// Writes to standard error, which keeps standard output free for the report or the JSON lines, and
// returns the status so that a caller can print and leave in one statement.
int UsageError(const std::string& a_Message)
{
    fprintf(stderr, "regioncheck: %s\n%s", a_Message.c_str(), USAGE);
    return EXIT_USAGE;
}

// 0 when the arguments are good (or ask for help or the version), otherwise the exit status of
// a usage error.
int ParseArguments(int argc, char** argv, sOptions& a_Options, bool& a_bHelp, bool& a_bVersion)
{
    // Long options without a letter start at 256, above any character value, so they cannot be
    // mistaken for 'h', 'j' or 'u' in the switch.
    enum
    {
        OPTION_JSON = 256,
        OPTION_SALVAGE,
        OPTION_VERSION,
    };
    // With a null flag pointer getopt_long returns the last field, so --jobs and -j reach the same
    // case. The entry of zeros ends the table and has to stay last.
    static const option LONG_OPTIONS[] = {
        {"json", no_argument, nullptr, OPTION_JSON},
        {"jobs", required_argument, nullptr, 'j'},
        {"salvage", no_argument, nullptr, OPTION_SALVAGE},
        {"update", no_argument, nullptr, 'u'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // The leading ':' tells a missing value (':') from a bad option ('?').
    opterr = 0;
    // An int, not a char: it must hold the -1 that ends the loop and the values from 256 up.
    int Option;
    while ((Option = getopt_long(argc, argv, ":hj:u", LONG_OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        // Returns at once, so the check for a missing PATH is skipped and "regioncheck -h" alone
        // is good. A bad option standing before -h is still a usage error, since it is met first.
        case 'h':
            a_bHelp = true;
            return 0;
        case OPTION_VERSION:
            a_bVersion = true;
            return 0;
        case OPTION_JSON:
            a_Options.m_bJson = true;
            break;
        case OPTION_SALVAGE:
            a_Options.m_bSalvage = true;
            break;
        case 'u':
            a_Options.m_bUpdate = true;
            break;
        case 'j':
            // The value comes back through the last argument and the bool tells whether it was
            // accepted. When -j is given twice, the later value stands.
            if (!Support::ParseJobs(optarg, MAX_JOBS, a_Options.m_Jobs))
            {
                return UsageError(Support::JobsError(MAX_JOBS));
            }
            break;
        case ':': // only -j takes a value
            return UsageError(Support::JobsError(MAX_JOBS));
        default:
            // Both are handed on because neither is enough alone: optopt holds the letter of a bad
            // short option, while an unknown long option has no letter and is found in the word
            // just scanned. Within a cluster such as -xu, optind has not yet moved past the word
            // when x is refused.
            return UsageError(Support::BadOptionError(argv[optind - 1], optopt));
        }
    }
    // The loop leaves optind at the first word that is not an option; what follows it is taken as
    // PATHs, in the order given.
    a_Options.m_Paths.assign(argv + optind, argv + argc);
    if (a_Options.m_Paths.empty())
    {
        return UsageError("no PATH given");
    }
    return 0;
}

// The pack region2pak, run in the save folder, writes for a region file: in world/ beside the
// folder that holds the file.
std::string PackPathFor(const std::string& a_RegionPath)
{
    std::error_code Ignored;
    // Made absolute first, as a bare name such as r.0.0.mcr has no parent folders to climb. From
    // /save/region/r.0.0.mcr two steps up give /save, and the pack is looked for in /save/world/;
    // a file in /save/DIM-1/region/ leads to /save/DIM-1/world/. The error_code overload keeps a
    // failure from throwing.
    const fs::path Region = fs::absolute(a_RegionPath, Ignored);
    return (Region.parent_path().parent_path() / "world" /
            Support::PackNameFor(Region.filename().string()))
        .string();
}

// Turns one input into one result and runs on the worker threads, so it touches nothing but its
// arguments and its own result. An input that already carries an error is not opened: it becomes
// an Unreadable result, and the error is counted and printed like that of any other file.
sFileResult Check(const sInput& a_Input, const sOptions& a_Options)
{
    if (a_Input.m_Error.empty())
    {
        // The chunks are checked in every case, also for a file that turns out to be passed over
        // or up to date: the verdict of the file is settled afterwards, on top of the chunk
        // results.
        sFileResult Result = CheckFile(a_Input.m_Path, a_Options.m_bSalvage);
        // Passing over comes before -u: the pack of such a file is written by the file named in
        // m_PassedOverFor, so comparing this one with it would say nothing.
        if (!a_Input.m_PassedOverFor.empty())
        {
            Result.PassOver(a_Input.m_PassedOverFor);
        }
        else if (a_Options.m_bUpdate)
        {
            Result.m_bUpToDate =
                PackRecord::IsUpToDate(a_Input.m_Path, PackPathFor(a_Input.m_Path));
        }
        return Result;
    }
    sFileResult Result;
    Result.m_Path = a_Input.m_Path;
    Result.m_State = eState::Unreadable;
    Result.m_Detail = a_Input.m_Error;
    // Set by hand, because CheckFile did not run for this input.
    Result.m_bFails = true;
    return Result;
}

// Checks the files on a_Jobs threads and hands each result to a_Print in input order.
template <typename tPrint>
void CheckAll(const std::vector<sInput>& a_Files, const sOptions& a_Options, tPrint a_Print)
{
    // The first function makes the result for an index, the second takes it over for printing. The
    // index counts from 0 and a_Print gets index + 1, the number of files done: for three files 1,
    // 2 and 3, so that the last call can be told by comparing with the number of files.
    Support::RunInOrder<sFileResult>(
        a_Files.size(), a_Options.m_Jobs,
        [&](size_t a_Index) { return Check(a_Files[a_Index], a_Options); },
        [&](const sFileResult& a_Result, size_t a_Index) { a_Print(a_Result, a_Index + 1); });
}

void PrintJson(const sFileResult& a_File)
{
    // ordered_json writes keys in the order they were added, so the order of the statements in
    // this function is the order in the output. Keys with nothing to say, such as an empty detail,
    // are left out rather than written empty.
    nlohmann::ordered_json File = {{"file", a_File.m_Path}, {"state", StateKey(a_File.m_State)}};
    if (!a_File.m_Detail.empty())
    {
        File["detail"] = a_File.m_Detail;
    }
    File["verdict"] = FileVerdictKey(a_File.Verdict());
    if (a_File.Verdict() == eFileVerdict::Fails)
    {
        // null: the file fails before any chunk (its tables, or its open).
        File["fail_slot"] = (a_File.m_FailSlot >= 0) ? nlohmann::ordered_json(a_File.m_FailSlot)
                                                     : nlohmann::ordered_json(nullptr);
        File["fail_reason"] = a_File.FailReason();
    }
    // The status for this file alone. With --json no summary is printed, so a script that wants
    // the status of a whole run has to combine these values itself.
    File["region2pak_exit"] = a_File.Region2pakStatus();
    if (!a_File.m_PassedOverFor.empty())
    {
        File["passed_over_for"] = a_File.m_PassedOverFor;
    }
    const sLeftInRegion Left = a_File.LeftInRegion();
    File["left_in_region"] = {{"tile_entities", Left.m_TileEntities},
                              {"entities", Left.m_Entities},
                              {"biome_chunks", Left.m_BiomeChunks}};
    // Made as an array explicitly: a default value would be null, and a file without chunks must
    // give [] here.
    nlohmann::ordered_json Chunks = nlohmann::ordered_json::array();
    for (const sChunkResult& Chunk : a_File.m_Chunks)
    {
        int64_t X = 0, Z = 0;
        // The bool tells whether there is a coordinate to report and X receives it; both go to
        // CoordinateJson, so a missing one is not shown as the 0 that X starts with.
        bool bX = a_File.ReportX(Chunk, X);
        bool bZ = a_File.ReportZ(Chunk, Z);
        nlohmann::ordered_json Entry = {
            {"slot", Chunk.m_Slot}, {"x", CoordinateJson(bX, X)}, {"z", CoordinateJson(bZ, Z)}};
        // Where a coordinate is missing, x and z are the slot's; the pack enters a 0.
        if ((Chunk.m_Verdict == eVerdict::Entered) && (!Chunk.m_bHasX || !Chunk.m_bHasZ))
        {
            // These are the chunk's own fields, unlike x and z above, which come from ReportX and
            // ReportZ and may be taken from the slot.
            Entry["pack_x"] = Chunk.m_X;
            Entry["pack_z"] = Chunk.m_Z;
        }
        Entry["offset"] = Chunk.m_Offset;
        Entry["status"] = StatusKey(Chunk.m_Status);
        Entry["verdict"] = VerdictKey(Chunk.m_Verdict);
        if (!Chunk.m_Detail.empty())
        {
            Entry["detail"] = Chunk.m_Detail;
        }
        Chunks.push_back(std::move(Entry));
    }
    File["chunks"] = std::move(Chunks);
    PrintJsonLine(File);
}

// Only exactly 1 takes the singular, so a count of zero reads "0 chunks". One of the two pointers
// is returned as it came, without a copy.
const char* Plural(long a_Count, const char* a_One, const char* a_Many)
{
    return (a_Count == 1) ? a_One : a_Many;
}

// Counts for the summary table.
struct sTally
{
    // The four arrays are indexed by the value of their enumerator, so each count constant must be
    // greater than the highest value of its enum. The empty braces set all counters to zero.
    long m_Statuses[STATUS_COUNT] = {};
    long m_Verdicts[VERDICT_COUNT] = {};
    long m_States[STATE_COUNT] = {};
    long m_FileVerdicts[FILE_VERDICT_COUNT] = {};
    long m_Chunks = 0;
    sLeftInRegion m_LeftInRegion;
    // Starts at the status of a run without failures; Add only replaces it through WorseStatus, so
    // the order of the files does not decide the outcome, and with no files it stays as it is.
    int m_Region2pakStatus = REGION2PAK_CONVERTED;

    // Called once per file from the printing side. The counters have no lock, so calls must not
    // overlap. Each chunk adds one to a status, one to a verdict and one to m_Chunks, so the sum
    // of either array equals m_Chunks.
    void Add(const sFileResult& a_File)
    {
        m_States[static_cast<int>(a_File.m_State)]++;
        m_FileVerdicts[static_cast<int>(a_File.Verdict())]++;
        m_Region2pakStatus = WorseStatus(m_Region2pakStatus, a_File.Region2pakStatus());
        for (const sChunkResult& Chunk : a_File.m_Chunks)
        {
            m_Statuses[static_cast<int>(Chunk.m_Status)]++;
            m_Verdicts[static_cast<int>(Chunk.m_Verdict)]++;
            m_Chunks++;
        }
        m_LeftInRegion.Add(a_File.LeftInRegion());
    }
    long Verdicts(eVerdict a_Verdict) const { return m_Verdicts[static_cast<int>(a_Verdict)]; }
    long States(eState a_State) const { return m_States[static_cast<int>(a_State)]; }
    long Files(eFileVerdict a_Verdict) const
    {
        return m_FileVerdicts[static_cast<int>(a_Verdict)];
    }
};

void PrintChunkLine(const sFileResult& a_File, const sChunkResult& a_Chunk)
{
    int64_t X = 0, Z = 0;
    bool bX = a_File.ReportX(a_Chunk, X);
    bool bZ = a_File.ReportZ(a_Chunk, Z);
    // The line is left open here: the detail, if there is one, goes in between, and the verdict
    // below ends it with the newline.
    printf("%s: chunk %s, %s (slot %d): %s", a_File.m_Path.c_str(), CoordinateText(bX, X).c_str(),
           CoordinateText(bZ, Z).c_str(), a_Chunk.m_Slot, StatusWords(a_Chunk.m_Status));
    if (!a_Chunk.m_Detail.empty())
    {
        printf(": %s", a_Chunk.m_Detail.c_str());
    }
    printf("; %s\n", VerdictWords(a_Chunk.m_Verdict));
}

// A failed file: one line for the cause and the chunks lost with it. The chunks with problems
// of their own still get their lines; those the walk never reached, and the sound ones, do not.
void PrintFailedFile(const sFileResult& a_File)
{
    // Counts every chunk result of the file: the one that caused the failure, the sound ones and
    // those not reached, since one pack holds them all.
    const long Lost = static_cast<long>(a_File.m_Chunks.size());
    // Stays null when no chunk sits at the fail slot, as when the file fails before any chunk; the
    // line then goes straight from "fails" to the reason.
    const sChunkResult* Cause = nullptr;
    for (const sChunkResult& Chunk : a_File.m_Chunks)
    {
        Cause = (Chunk.m_Slot == a_File.m_FailSlot) ? &Chunk : Cause;
    }
    printf("%s: fails", a_File.m_Path.c_str());
    if (Cause != nullptr)
    {
        int64_t X = 0, Z = 0;
        bool bX = a_File.ReportX(*Cause, X);
        bool bZ = a_File.ReportZ(*Cause, Z);
        printf(" at slot %d (chunk %s, %s)", Cause->m_Slot, CoordinateText(bX, X).c_str(),
               CoordinateText(bZ, Z).c_str());
    }
    printf(": %s; %ld %s lost with it\n", a_File.FailReason().c_str(), Lost,
           Plural(Lost, "chunk", "chunks"));
    for (const sChunkResult& Chunk : a_File.m_Chunks)
    {
        // Compared by address, which leaves out exactly the chunk named in the line above. This
        // works because Cause points into the same vector that this loop walks by reference.
        if ((&Chunk != Cause) && (Chunk.m_Status != eStatus::Ok) &&
            (Chunk.m_Status != eStatus::NotReached))
        {
            PrintChunkLine(a_File, Chunk);
        }
    }
}

// One line for the file's verdict, then one for each chunk with a problem.
void PrintText(const sFileResult& a_File)
{
    const char* Path = a_File.m_Path.c_str();
    const long Chunks = static_cast<long>(a_File.m_Chunks.size());
    // Three verdicts are finished inside the switch. Only Converted goes on to the lines below it,
    // which therefore need not ask for the verdict again.
    switch (a_File.Verdict())
    {
    case eFileVerdict::PassedOver:
        if (a_File.m_State != eState::Ok)
        {
            // Not read by region2pak, yet not readable either.
            printf("%s: %s: %s\n", Path, a_File.StateText().c_str(), a_File.m_Detail.c_str());
        }
        printf("%s: passed over: %s writes the same pack %s; %ld %s not converted\n", Path,
               a_File.m_PassedOverFor.c_str(),
               Support::PackNameFor(fs::path(a_File.m_Path).filename().string()).c_str(), Chunks,
               Plural(Chunks, "chunk", "chunks"));
        return;
    // Problems of single chunks get no lines here, though the chunks were checked: they show in
    // the summary table, and with --json in the file's list of chunks.
    case eFileVerdict::UpToDate:
        printf("%s: up to date: its pack was made from this very file; %ld %s not converted\n",
               Path, Chunks, Plural(Chunks, "chunk", "chunks"));
        return;
    case eFileVerdict::Fails:
        PrintFailedFile(a_File);
        return;
    case eFileVerdict::Converted:
        break;
    }
    const long Entered = a_File.Chunks(eVerdict::Entered);
    printf("%s: converted: %ld %s entered, %ld left out\n", Path, Entered,
           Plural(Entered, "chunk", "chunks"), a_File.Chunks(eVerdict::LeftOut));
    for (const sChunkResult& Chunk : a_File.m_Chunks)
    {
        // A chunk is passed in silence only when it is both Ok and entered. One that is entered
        // with a problem gets its line as well as one left out.
        if ((Chunk.m_Status != eStatus::Ok) || (Chunk.m_Verdict != eVerdict::Entered))
        {
            PrintChunkLine(a_File, Chunk);
        }
    }
}

void PrintSummary(const sTally& a_Tally, size_t a_Files)
{
    printf("%-44s %8s\n", "status", "chunks");
    for (int Index = 0; Index < STATUS_COUNT; ++Index)
    {
        eStatus Status = static_cast<eStatus>(Index);
        // Rows follow the order of the enum, and a status that did not occur gets none. Empty has
        // no row whatever its count.
        if ((Status != eStatus::Empty) && (a_Tally.m_Statuses[Index] != 0))
        {
            printf("%-44s %8ld\n", StatusWords(Status), a_Tally.m_Statuses[Index]);
        }
    }
    printf("%-44s %8ld\n", "total", a_Tally.m_Chunks);
    const long Entered = a_Tally.Verdicts(eVerdict::Entered);
    printf("%ld %s entered, %ld left out, %ld in failed files, %ld passed over; %zu %s: %ld ok, "
           "%ld too small for their tables, %ld unreadable\n",
           Entered, Plural(Entered, "chunk", "chunks"), a_Tally.Verdicts(eVerdict::LeftOut),
           a_Tally.Verdicts(eVerdict::InFailedFile), a_Tally.Verdicts(eVerdict::PassedOver),
           a_Files, (a_Files == 1) ? "file" : "files", a_Tally.States(eState::Ok),
           a_Tally.States(eState::TooSmall), a_Tally.States(eState::Unreadable));
    if (Entered > 0)
    {
        // What removing region/ after the conversion would lose: the packs keep blocks only.
        printf("left in region/ only: %s\n", a_Tally.m_LeftInRegion.Text().c_str());
    }
    // The line is built in three parts and ends with the status. The part about files up to date
    // can appear only with -u, as Check asks for it under that option alone.
    printf("files: %ld converted, %ld %s, %ld passed over", a_Tally.Files(eFileVerdict::Converted),
           a_Tally.Files(eFileVerdict::Fails), Plural(a_Tally.Files(eFileVerdict::Fails), "fails", "fail"),
           a_Tally.Files(eFileVerdict::PassedOver));
    if (a_Tally.Files(eFileVerdict::UpToDate) > 0)
    {
        printf(", %ld up to date", a_Tally.Files(eFileVerdict::UpToDate));
    }
    printf("; region2pak would exit %d\n", a_Tally.m_Region2pakStatus);
}

// The PATHs as given, for the hints that name the same files to another program.
std::string PathsText(const std::vector<std::string>& a_Paths)
{
    std::string Text;
    for (const std::string& Path : a_Paths)
    {
        // The parentheses are needed, since + binds tighter than ?: does. The separator depends on
        // what is already in Text: two paths a and b give "a b", with no space in front.
        Text += (Text.empty() ? "" : " ") + Path;
    }
    return Text;
}

// What to run next for the classes of failure a_File shows.
void NoteNextSteps(const sFileResult& a_File, const sOptions& a_Options,
                   Support::cNextSteps& a_Steps)
{
    // All PATHs, not just this file: the advice is for running another program over the same
    // arguments. Only the advice on an unreadable file names the file itself.
    const std::string Paths = PathsText(a_Options.m_Paths);
    // region2pak does not convert this file, so whatever is wrong with it calls for no next step.
    if (a_File.Verdict() == eFileVerdict::PassedOver)
    {
        return;
    }
    switch (a_File.m_State)
    {
    case eState::Unreadable:
        a_Steps.Add(Support::PermissionAdvice(a_File.m_Path, Support::eAccess::Read));
        return;
    case eState::TooSmall:
        a_Steps.Add(Support::ShortRegionAdvice(Paths));
        return;
    case eState::Ok:
        break;
    }
    // Under --salvage a failing file gets no advice on mending and falls to the second test, where
    // chunks left out lead to the advice on a backup.
    if ((a_File.Verdict() == eFileVerdict::Fails) && !a_Options.m_bSalvage)
    {
        a_Steps.Add(Support::MendAdvice(Paths));
    }
    else if (a_File.Chunks(eVerdict::LeftOut) > 0)
    {
        a_Steps.Add(Support::FromBackupAdvice(Paths));
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Comes before anything is printed, so that the help and version texts are covered as well as
    // the report.
    Support::CheckOutputAtExit("regioncheck");
    sOptions Options;
    bool bHelp = false;
    bool bVersion = false;
    // Not zero means that the error is already printed. Zero may still mean that help was asked
    // for, with no PATHs read, so that is answered before the paths are expanded.
    if (int Status = ParseArguments(argc, argv, Options, bHelp, bVersion))
    {
        return Status;
    }
    if (Support::AnswerHelpOrVersion(bHelp, bVersion, USAGE, "regioncheck"))
    {
        return 0;
    }
    Support::KeepFreedMemory();

    bool bNoRegionFile = false;
    // A PATH without a region file sets the flag and does not stop the run: the other files are
    // checked and the flag counts only in the exit status.
    std::vector<sInput> Files = ExpandPaths(Options.m_Paths, "regioncheck", bNoRegionFile);
    // The report appended to a region file it checks would change what it checks.
    std::vector<std::string> Paths;
    for (const sInput& File : Files)
    {
        Paths.push_back(File.m_Path);
    }
    // Has to be asked before the first line of the report goes out. An empty text means that
    // standard output leads to none of the inputs.
    const std::string IntoInput = Support::StandardOutputIntoInput(Paths);
    if (!IntoInput.empty())
    {
        fprintf(stderr, "regioncheck: %s\n", IntoInput.c_str());
        return EXIT_USAGE;
    }
    // Progress is drawn only when standard error is a terminal; in a log file the carriage returns
    // would pile up as clutter.
    const bool bProgress = isatty(STDERR_FILENO) != 0;
    sTally Tally;
    Support::cNextSteps NextSteps("regioncheck");
    bool bFails = false;
    bool bProblems = false;
    CheckAll(Files, Options,
             [&](const sFileResult& a_File, size_t a_Count)
             {
                 Tally.Add(a_File);
                 // The state is tested beside the verdict because a passed-over file can be
                 // unreadable too: its verdict is then PassedOver, not Fails, and the run must
                 // still exit 1.
                 bFails = bFails || (a_File.m_State == eState::Unreadable) ||
                          (a_File.Verdict() == eFileVerdict::Fails);
                 bProblems = bProblems || a_File.HasProblem();
                 NoteNextSteps(a_File, Options, NextSteps);
                 if (Options.m_bJson)
                 {
                     PrintJson(a_File);
                 }
                 else
                 {
                     PrintText(a_File);
                 }
                 if (bProgress)
                 {
                     // Flushed first so that the lines of this file appear before the progress
                     // text, which goes through the other stream to what may be the same terminal.
                     fflush(stdout);
                     fprintf(stderr, "\rregioncheck: %zu of %zu files", a_Count, Files.size());
                     // After the last file the progress text is wiped: back to the start of the
                     // line, then erase to its end, so the summary starts on an empty line. With
                     // no files this function is not called and there is nothing to wipe.
                     if (a_Count == Files.size())
                     {
                         fprintf(stderr, "\r\033[K");
                     }
                 }
             });
    if (!Options.m_bJson)
    {
        PrintSummary(Tally, Files.size());
    }
    // After the report, which a pipe may still hold: the hints come last on a terminal too.
    // Advice is for a person: JSON lines go to scripts.
    if (!Options.m_bJson)
    {
        fflush(stdout);
        NextSteps.Print();
    }
    // Failures outrank problems, whatever the order in which the files brought them up.
    if (bFails || bNoRegionFile)
    {
        return EXIT_FAILS;
    }
    return bProblems ? EXIT_PROBLEMS : 0;
}
