// Mends damaged region files so that region2pak converts them whole.
#include "regioncheck/RegionInputs.h"
#include "regioncheck/ReportLines.h"
#include "regionfix/cRegionFix.h"
#include "support/EndingSignals.h"
#include "support/InOrder.h"
#include "support/NextStep.h"
#include "support/ProgramSupport.h"
#include "support/SaveFolder.h"
#include "support/cWholeFileWriter.h"

#include <getopt.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
using namespace RegionFix;

namespace
{

// The option list, the 256 jobs and the exit statuses are repeated here by hand. They have to be
// kept in step with LONG_OPTIONS, MAX_JOBS and the EXIT constants.
const char* const USAGE =
    "Usage: regionfix [-n | --dry-run] [--relocate] [--from-backup DIR]\n"
    "                 (-o OUTDIR | --in-place) [-j N] [--json] INPUT...\n"
    "\n"
    "Mends damaged region files, so that region2pak converts them whole. A repaired file\n"
    "holds every chunk region2pak --salvage enters from the damaged one, each with its\n"
    "stored record and timestamp byte for byte, in sectors laid out afresh; the chunks it\n"
    "leaves out are removed. A file without problems, or whose only problems cannot be\n"
    "mended, is never written. A file shorter than its tables (0 to 8191 bytes) holds no\n"
    "chunk: it becomes a region file of empty tables, which converts into a pack of none.\n"
    "An INPUT is a region file, a region/ folder or a save folder (every dimension's region/\n"
    "in it), as regioncheck takes them.\n"
    "\n"
    "  -n, --dry-run       write nothing; report what a run would do\n"
    "  --relocate          move a chunk stored at another slot of its own file to its own\n"
    "                      slot, when that slot is empty or holds a chunk region2pak leaves\n"
    "                      out (a chunk of another region file stays where it is)\n"
    "  --from-backup DIR   take damaged or missing chunks from the region file of the same\n"
    "                      name in DIR (or in DIR/region/, DIR/DIM-1/region/ or\n"
    "                      DIR/DIM1/region/, by the file's dimension), where it is sound\n"
    "  -o, --output OUTDIR\n"
    "                      write repaired files into OUTDIR under their own names (those\n"
    "                      of DIM-1/region/ and DIM1/region/ into OUTDIR/DIM-1/ and\n"
    "                      OUTDIR/DIM1/); the inputs stay as they are; a symbolic link (or\n"
    "                      anything but a regular file) standing at such a name is refused,\n"
    "                      and so is an OUTDIR where one would replace an input\n"
    "  --in-place          replace each repaired file; its original bytes are kept first in\n"
    "                      a folder beside its own, named <folder>.damaged (region.damaged/);\n"
    "                      a region file that is a symbolic link is refused, not replaced\n"
    "  --json              one JSON object per file and line, then one for the summary\n"
    "  -j, --jobs N        repair N files at a time (0 for one per core, up to 256;\n"
    "                      default 1); the output is the same for any N\n"
    "  -h, --help          this text\n"
    "  --version           print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every file is sound after the run and no chunk was removed\n"
    "  1  a file could not be read or written, or an INPUT holds no region file\n"
    "  2  a usage error\n"
    "  3  chunks were removed, or a problem is left that could not be mended (the report\n"
    "     names it)\n"
    "  128+N  ended by signal N (SIGHUP, SIGINT, SIGQUIT, SIGPIPE or SIGTERM: the shell\n"
    "         shows 130 after Ctrl-C); no file is left half written\n";

// Covers both data given up and data still damaged; ExitStatus returns it only when nothing earned
// EXIT_FAILED.
constexpr int EXIT_DATA = 3;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr long MAX_JOBS = 256;

// Splits what RepairFile needs from what only this program needs: m_Repair is handed down to the
// repair, while the output format, the number of threads and the INPUTs stay here.
struct sProgramOptions
{
    sOptions m_Repair;
    bool m_bJson = false;
    long m_Jobs = 1;
    std::vector<std::string> m_Paths;
};

// Goes to standard error, so a script reading JSON lines from standard output gets nothing it
// cannot parse, and returns the status for the caller to pass on.
int UsageError(const std::string& a_Message)
{
    fprintf(stderr, "regionfix: %s\n%s", a_Message.c_str(), USAGE);
    return EXIT_USAGE;
}

// What the options leave to be said once all are read: one output mode, and INPUTs.
int CheckCombination(const sProgramOptions& a_Options)
{
    const sOptions& Repair = a_Options.m_Repair;
    // Refused with --dry-run too: the report of a dry run tells where files would go, and that
    // needs a single answer.
    if (!Repair.m_OutDir.empty() && Repair.m_bInPlace)
    {
        return UsageError("-o and --in-place exclude each other");
    }
    // A dry run alone may leave the target open, as it writes nothing. In that case m_OutDir is
    // empty and m_bInPlace false at once, and the functions below have to cope with that pair.
    if (Repair.m_OutDir.empty() && !Repair.m_bInPlace && !Repair.m_bDryRun)
    {
        return UsageError("say where repaired files go: -o OUTDIR or --in-place (or --dry-run)");
    }
    if (a_Options.m_Paths.empty())
    {
        return UsageError("no INPUT given");
    }
    return 0;
}

// 0 when the arguments are good (or ask for help or the version), otherwise the exit status of
// a usage error.
int ParseArguments(int argc, char** argv, sProgramOptions& a_Options, bool& a_bHelp,
                   bool& a_bVersion)
{
    // Starts above any character value, so options that have only a long form cannot collide with
    // the letters in the switch.
    enum
    {
        OPTION_JSON = 256,
        OPTION_RELOCATE,
        OPTION_FROM_BACKUP,
        OPTION_IN_PLACE,
        OPTION_VERSION,
    };
    // Long forms that have a letter return that letter and share its case: --output ends up at
    // 'o', --dry-run at 'n'. The entry of zeros marks the end of the table.
    static const option LONG_OPTIONS[] = {
        {"dry-run", no_argument, nullptr, 'n'},
        {"relocate", no_argument, nullptr, OPTION_RELOCATE},
        {"from-backup", required_argument, nullptr, OPTION_FROM_BACKUP},
        {"output", required_argument, nullptr, 'o'},
        {"in-place", no_argument, nullptr, OPTION_IN_PLACE},
        {"json", no_argument, nullptr, OPTION_JSON},
        {"jobs", required_argument, nullptr, 'j'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    sOptions& Repair = a_Options.m_Repair;
    // The leading ':' tells a missing value (':') from a bad option ('?').
    opterr = 0;
    // An int, since a char could not hold the values from 256 up.
    int Option;
    while ((Option = getopt_long(argc, argv, ":hnj:o:", LONG_OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        // Leaves before CheckCombination, so -h needs neither an INPUT nor an output mode.
        case 'h':
            a_bHelp = true;
            return 0;
        case OPTION_VERSION:
            a_bVersion = true;
            return 0;
        case 'n':
            Repair.m_bDryRun = true;
            break;
        case OPTION_RELOCATE:
            Repair.m_bRelocate = true;
            break;
        case OPTION_FROM_BACKUP:
            // An empty m_BackupDir stands for "no backup" in the rest of the program. Without this
            // test, --from-backup "" (an unset variable in a script, say) would run as if the
            // option were not there.
            if (*optarg == '\0')
            {
                return UsageError("--from-backup takes a folder");
            }
            Repair.m_BackupDir = optarg;
            break;
        case 'o':
            // Empty means "no -o given" to CheckCombination and the code after it, so an empty
            // value is refused here, where the option is still known to have been typed.
            if (*optarg == '\0')
            {
                return UsageError("-o takes a folder");
            }
            Repair.m_OutDir = optarg;
            break;
        case OPTION_IN_PLACE:
            Repair.m_bInPlace = true;
            break;
        case OPTION_JSON:
            a_Options.m_bJson = true;
            break;
        case 'j':
            if (!Support::ParseJobs(optarg, MAX_JOBS, a_Options.m_Jobs))
            {
                return UsageError(Support::JobsError(MAX_JOBS));
            }
            break;
        case ':':
        {
            // For a long option without its value, optopt holds the last field of its table entry:
            // -j and --jobs both give 'j' here, -o and --output both give 'o'. What is left is
            // --from-backup, which has no letter, so its message is built from the word as typed.
            const int Missing = optopt;
            if (Missing == 'j')
            {
                return UsageError(Support::JobsError(MAX_JOBS));
            }
            return UsageError((Missing == 'o') ? std::string("-o takes a folder")
                                               : std::string(argv[optind - 1]) + " takes a folder");
        }
        default:
            return UsageError(Support::BadOptionError(argv[optind - 1], optopt));
        }
    }
    a_Options.m_Paths.assign(argv + optind, argv + argc);
    // The rules on combinations wait until every option is read, so the order of the options does
    // not matter: --in-place -o DIR and -o DIR --in-place get the same answer.
    return CheckCombination(a_Options);
}

// Makes a result for a file that RepairFile is not called for. Only path, outcome and reason are
// set; the lists of actions and of problems left are not filled.
sResult Failed(const std::string& a_Path, const std::string& a_Why)
{
    sResult Result;
    Result.m_Path = a_Path;
    Result.m_Outcome = eOutcome::Failed;
    Result.m_Why = a_Why;
    return Result;
}

// Each file's result beside what the expansion said of it.
struct sFile
{
    RegionCheck::sInput m_Input;
    std::string m_Refused; // why it is not repaired at all; "" to repair it
};

// Runs on the worker threads and only reads its arguments. The tests go from what rules the file
// out to the actual repair, so a file that could not be listed, was refused or is passed over is
// not opened for repair.
sResult RepairOne(const sFile& a_File, const sOptions& a_Options)
{
    if (!a_File.m_Input.m_Error.empty())
    {
        return Failed(a_File.m_Input.m_Path, "cannot list it: " + a_File.m_Input.m_Error);
    }
    if (!a_File.m_Refused.empty())
    {
        return Failed(a_File.m_Input.m_Path, a_File.m_Refused);
    }
    if (!a_File.m_Input.m_PassedOverFor.empty())
    {
        // Only the path is filled in, and the outcome stays at its default, which says nothing
        // about this file. The tally and both printing functions therefore test m_PassedOverFor
        // before they look at the outcome.
        sResult Result;
        Result.m_Path = a_File.m_Input.m_Path;
        return Result;
    }
    return RepairFile(a_File.m_Input.m_Path, a_Options);
}

// The files to repair: two of one name cannot both go to OUTDIR.
std::vector<sFile> FilesOf(const std::vector<RegionCheck::sInput>& a_Inputs,
                           const sOptions& a_Options)
{
    // Gets one entry per input, in the same order, refused and passed-over ones included: main
    // finds the file that belongs to a result by its index.
    std::vector<sFile> Files;
    std::set<std::string> Names;
    for (const RegionCheck::sInput& Input : a_Inputs)
    {
        sFile File{Input, ""};
        // The whole target path is compared, not the bare name: by the usage text the files of
        // DIM-1/region/ go to a folder of their own, so files of one name from two dimensions do
        // not clash.
        const std::string Target = OutputPathFor(Input.m_Path, a_Options.m_OutDir);
        // insert gives false in second when the path is already taken, so the first input keeps it
        // and later ones are refused: of a/region/r.0.0.mcr and b/region/r.0.0.mcr only the first
        // is repaired into OUTDIR. The insert has to come last: the tests before it keep a
        // passed-over file, which writes nothing, from claiming a name.
        if (!a_Options.m_OutDir.empty() && Input.m_PassedOverFor.empty() &&
            !Names.insert(Target).second)
        {
            File.m_Refused = "another INPUT of this run goes to " + Target;
        }
        Files.push_back(File);
    }
    return Files;
}

// Why writing into OUTDIR would replace an input: OUTDIR is a region file's folder, or a
// link or hard link to a region file or to its --from-backup file stands in it under a
// repaired file's name; "" when it would not.
std::string ReplacesInput(const std::vector<sFile>& a_Files, const sOptions& a_Options)
{
    // Holds every file this run may read: all inputs, also the refused and passed-over ones, and
    // the backup files that belong to them.
    Support::cInputFiles Inputs;
    for (const sFile& File : a_Files)
    {
        Inputs.Add(File.m_Input.m_Path);
        if (!a_Options.m_BackupDir.empty())
        {
            const std::string Backup = BackupFileFor(File.m_Input.m_Path, a_Options.m_BackupDir);
            // An empty answer means that there is no backup file to protect for this input.
            if (!Backup.empty())
            {
                Inputs.Add(Backup);
            }
        }
    }
    // A second loop, because the list must be complete first: the output of one file may stand in
    // the place of an input that comes later. The first clash found ends the search, and main then
    // refuses the whole run before writing anything.
    for (const sFile& File : a_Files)
    {
        if (!File.m_Input.m_PassedOverFor.empty() || !File.m_Refused.empty())
        {
            continue; // never written
        }
        const std::string Output = OutputPathFor(File.m_Input.m_Path, a_Options.m_OutDir);
        const std::string Input = Inputs.Find(Output);
        if (!Input.empty())
        {
            return Support::ReplacesInputError("the repaired " + Output, Input);
        }
    }
    return "";
}

// Temporaries that runs of this program killed outright left in the folders this run writes.
void RemoveLeftOvers(const std::vector<sFile>& a_Files, const sOptions& a_Options)
{
    // A dry run promises to write nothing, and that includes deleting.
    if (a_Options.m_bDryRun)
    {
        return;
    }
    // Past the dry run, CheckCombination has made sure that one mode is set, so not in place means
    // that m_OutDir is given. The folder of every dimension is swept, whichever the inputs belong
    // to.
    if (!a_Options.m_bInPlace)
    {
        for (const Support::sDimension& Dimension : Support::DIMENSIONS)
        {
            cWholeFileWriter::RemoveLeftOvers(
                Support::DimensionFolder(a_Options.m_OutDir, Dimension));
        }
        return;
    }
    // A set, because the files of a region folder share their parent: a folder with a hundred
    // inputs is swept once, not a hundred times.
    std::set<std::string> Folders;
    for (const sFile& File : a_Files)
    {
        Folders.insert(fs::path(File.m_Input.m_Path).parent_path().string());
        // In place the originals are written too, into the kept folder, so temporaries can be left
        // there as well as beside the region file.
        Folders.insert(KeptFolderFor(File.m_Input.m_Path));
    }
    for (const std::string& Folder : Folders)
    {
        // An input given as a bare name, r.0.0.mcr, has an empty parent path; the folder meant is
        // the current one.
        cWholeFileWriter::RemoveLeftOvers(Folder.empty() ? "." : Folder);
    }
}

// Totals for the summary.
struct sTally
{
    // Indexed by the value of eOutcome. The size is written out here, while m_Actions takes
    // ACTION_COUNT, so another outcome needs a larger number by hand.
    long m_Outcomes[4] = {};
    long m_PassedOver = 0;
    long m_Actions[ACTION_COUNT] = {};
    long m_Left = 0;

    // A passed-over file is counted apart and returns at once: its result holds a default outcome,
    // which would otherwise be added to the files of that outcome.
    void Add(const sResult& a_Result, bool a_bPassedOver)
    {
        if (a_bPassedOver)
        {
            m_PassedOver++;
            return;
        }
        m_Outcomes[static_cast<int>(a_Result.m_Outcome)]++;
        for (const sAction& Action : a_Result.m_Actions)
        {
            m_Actions[static_cast<int>(Action.m_Action)]++;
        }
        // Counts problems, not files: one file with three chunks left damaged adds 3.
        m_Left += static_cast<long>(a_Result.m_Left.size());
    }
    long Outcomes(eOutcome a_Outcome) const { return m_Outcomes[static_cast<int>(a_Outcome)]; }
    long Actions(eAction a_Action) const { return m_Actions[static_cast<int>(a_Action)]; }

    // A failure outranks lost chunks. A file that was fixed by removing two chunks gives 3,
    // although its outcome is Fixed; one fixed by moving chunks alone, with nothing left, gives 0.
    int ExitStatus(bool a_bNoRegionFile) const
    {
        if (a_bNoRegionFile || (Outcomes(eOutcome::Failed) > 0))
        {
            return EXIT_FAILED;
        }
        return ((Actions(eAction::Removed) > 0) || (m_Left > 0) ||
                (Outcomes(eOutcome::CannotFix) > 0))
                   ? EXIT_DATA
                   : 0;
    }
};

// The flags go along with the values, so that CoordinateText can tell a missing coordinate from a
// real 0. The slot is not part of the text: for a moved chunk two slots have to be named, so the
// callers add it.
std::string ChunkText(const sChunkName& a_Chunk)
{
    return "chunk " + RegionCheck::CoordinateText(a_Chunk.m_bHasX, a_Chunk.m_X) + ", " +
           RegionCheck::CoordinateText(a_Chunk.m_bHasZ, a_Chunk.m_Z);
}

std::string ProblemText(RegionCheck::eStatus a_Status, const std::string& a_Detail)
{
    std::string Text = RegionCheck::StatusWords(a_Status);
    // Returns the status words alone when there is no detail, so no line ends in a stray colon.
    return a_Detail.empty() ? Text : Text + ": " + a_Detail;
}

// Gives the text after the path for one action, ending in the problem that led to it. For a dry
// run "would be " slips in before the participle, which is why every wording has to read well with
// and without it: "removed: ..." and "would be removed: ...".
std::string ActionLine(const sResult& a_Result, const sAction& a_Action, bool a_bDryRun)
{
    const std::string Chunk = ChunkText(a_Action.m_Chunk);
    const std::string Slot = std::to_string(a_Action.m_Chunk.m_Slot);
    const std::string Problem = ProblemText(a_Action.m_Status, a_Action.m_Detail);
    const char* Would = a_bDryRun ? "would be " : "";
    switch (a_Action.m_Action)
    {
    case eAction::Removed:
        return Chunk + " (slot " + Slot + ") " + Would + "removed: " + Problem;
    // m_FromSlot is where the chunk was stored, and the slot in m_Chunk is where it goes. The
    // other actions name a single slot.
    case eAction::Moved:
        return Chunk + " " + Would + "moved from slot " + std::to_string(a_Action.m_FromSlot) +
               " to its own slot " + Slot + ": " + Problem;
    case eAction::FromBackup:
        // The backup's path belongs to the whole result, not to the action: each region file has
        // one.
        return Chunk + " (slot " + Slot + ") " + Would + "taken from " + a_Result.m_Backup + ": " +
               Problem;
    case eAction::Relaid:
        return Chunk + " (slot " + Slot + ") " + Would + "given sectors of its own: " + Problem;
    }
    // Reached only by a value outside the four cases; the function has to return something on that
    // path.
    return "";
}

std::string CountsText(const sResult& a_Result)
{
    std::string Text;
    for (int Index = 0; Index < ACTION_COUNT; ++Index)
    {
        const eAction Action = static_cast<eAction>(Index);
        // Declares the count and tests it in one go: an action that did not occur adds nothing,
        // not even a comma. A result without actions gives an empty text, which is why PrintText
        // falls back on m_Why.
        if (size_t Count = a_Result.Count(Action))
        {
            Text += (Text.empty() ? "" : ", ") + std::to_string(Count) + " " + ActionWords(Action);
        }
    }
    return Text;
}

void PrintText(const sResult& a_Result, const sFile& a_File, bool a_bDryRun)
{
    const char* Path = a_Result.m_Path.c_str();
    // Has to come before the switch, as the result of a passed-over file carries nothing but its
    // path.
    if (!a_File.m_Input.m_PassedOverFor.empty())
    {
        printf("%s: passed over: %s writes the same pack; not repaired\n", Path,
               a_File.m_Input.m_PassedOverFor.c_str());
        return;
    }
    switch (a_Result.m_Outcome)
    {
    case eOutcome::Sound:
        printf("%s: sound\n", Path);
        break;
    case eOutcome::Fixed:
        // A file made anew (one shorter than its tables) has no chunk to count, only a why.
        printf("%s: %s: %s", Path, a_bDryRun ? "would fix" : "fixed",
               a_Result.m_Actions.empty() ? a_Result.m_Why.c_str() : CountsText(a_Result).c_str());
        // Where the file went is added only when there is something to name, so the line is kept
        // open and the newline comes last.
        if (!a_Result.m_Written.empty())
        {
            printf("; written to %s", a_Result.m_Written.c_str());
        }
        if (!a_Result.m_Kept.empty())
        {
            printf("; original kept as %s", a_Result.m_Kept.c_str());
        }
        printf("\n");
        break;
    case eOutcome::CannotFix:
        // A reason of the result's own goes first; the general phrase stands in when the details
        // are only in the list of problems printed below.
        printf("%s: cannot fix: %s\n", Path,
               a_Result.m_Why.empty() ? "only problems this tool cannot mend"
                                      : a_Result.m_Why.c_str());
        break;
    case eOutcome::Failed:
        printf("%s: failed: %s", Path, a_Result.m_Why.c_str());
        // A repair can fail after the original was put aside. The user must learn where it is in
        // that case too.
        if (!a_Result.m_Kept.empty())
        {
            printf("; original kept as %s", a_Result.m_Kept.c_str());
        }
        printf("\n");
        break;
    }
    // Both lists are printed whatever the outcome, each line with the path in front, so that a
    // search for a file name finds all that was said of it.
    for (const sAction& Action : a_Result.m_Actions)
    {
        printf("%s: %s\n", Path, ActionLine(a_Result, Action, a_bDryRun).c_str());
    }
    for (const sLeft& Left : a_Result.m_Left)
    {
        printf("%s: %s (slot %d) left: %s; %s\n", Path, ChunkText(Left.m_Chunk).c_str(),
               Left.m_Chunk.m_Slot, ProblemText(Left.m_Status, Left.m_Detail).c_str(),
               Left.m_Why.c_str());
    }
}

// Takes the entry by value and gives it back with slot, x and z added. As keys keep the order in
// which they were added, the caller decides what stands before them ("action") and what after
// ("status").
nlohmann::ordered_json Coordinates(nlohmann::ordered_json a_Entry, const sChunkName& a_Chunk)
{
    a_Entry["slot"] = a_Chunk.m_Slot;
    a_Entry["x"] = RegionCheck::CoordinateJson(a_Chunk.m_bHasX, a_Chunk.m_X);
    a_Entry["z"] = RegionCheck::CoordinateJson(a_Chunk.m_bHasZ, a_Chunk.m_Z);
    return a_Entry;
}

void PrintJson(const sResult& a_Result, const sFile& a_File, bool a_bDryRun)
{
    // Decides the outcome key below: the result's own outcome is a default for a passed-over file
    // and must not be reported.
    const bool bPassedOver = !a_File.m_Input.m_PassedOverFor.empty();
    nlohmann::ordered_json File = {
        {"file", a_Result.m_Path},
        {"state", RegionCheck::StateKey(a_Result.m_State)},
        {"outcome", bPassedOver ? "passed-over" : OutcomeKey(a_Result.m_Outcome)},
        {"dry_run", a_bDryRun}};
    if (bPassedOver)
    {
        File["passed_over_for"] = a_File.m_Input.m_PassedOverFor;
    }
    if (!a_Result.m_Why.empty())
    {
        File["detail"] = a_Result.m_Why;
    }
    // The pairs hold pointers, so the strings are not copied. A path that is empty leaves its key
    // out, and a script can test for the key instead of for an empty text.
    for (const auto& Named :
         {std::make_pair("written", &a_Result.m_Written), std::make_pair("kept", &a_Result.m_Kept),
          std::make_pair("backup", &a_Result.m_Backup)})
    {
        if (!Named.second->empty())
        {
            File[Named.first] = *Named.second;
        }
    }
    // An explicit array, so that a file without actions shows [] and not null; the list of
    // problems left is built the same way.
    nlohmann::ordered_json Actions = nlohmann::ordered_json::array();
    for (const sAction& Action : a_Result.m_Actions)
    {
        nlohmann::ordered_json Entry =
            Coordinates({{"action", ActionKey(Action.m_Action)}}, Action.m_Chunk);
        // Only a move has a slot it came from, so other actions do not carry the key.
        if (Action.m_Action == eAction::Moved)
        {
            Entry["from_slot"] = Action.m_FromSlot;
        }
        Entry["status"] = RegionCheck::StatusKey(Action.m_Status);
        if (!Action.m_Detail.empty())
        {
            Entry["detail"] = Action.m_Detail;
        }
        Actions.push_back(std::move(Entry));
    }
    File["actions"] = std::move(Actions);
    nlohmann::ordered_json Left = nlohmann::ordered_json::array();
    for (const sLeft& Problem : a_Result.m_Left)
    {
        nlohmann::ordered_json Entry =
            Coordinates(nlohmann::ordered_json::object(), Problem.m_Chunk);
        Entry["status"] = RegionCheck::StatusKey(Problem.m_Status);
        if (!Problem.m_Detail.empty())
        {
            Entry["detail"] = Problem.m_Detail;
        }
        // Written for each problem left, unlike the detail, which is skipped when empty.
        Entry["why"] = Problem.m_Why;
        Left.push_back(std::move(Entry));
    }
    File["left"] = std::move(Left);
    RegionCheck::PrintJsonLine(File);
}

// The only summary line of the run, printed in both formats. The counts come from the tally, while
// a_Files is the number of inputs after expansion, with passed-over files included.
void PrintSummary(const sTally& a_Tally, size_t a_Files, bool a_bJson, bool a_bDryRun)
{
    if (a_bJson)
    {
        nlohmann::ordered_json Summary = {{"files", a_Files},
                                          {"fixed", a_Tally.Outcomes(eOutcome::Fixed)},
                                          {"sound", a_Tally.Outcomes(eOutcome::Sound)},
                                          {"cannot_fix", a_Tally.Outcomes(eOutcome::CannotFix)},
                                          {"failed", a_Tally.Outcomes(eOutcome::Failed)},
                                          {"passed_over", a_Tally.m_PassedOver}};
        for (int Index = 0; Index < ACTION_COUNT; ++Index)
        {
            std::string Key = ActionKey(static_cast<eAction>(Index));
            // Hyphens become underscores, so that the action counts match the style of the other
            // keys here, such as cannot_fix: a key "a-b" turns into "a_b".
            for (char& Letter : Key)
            {
                Letter = (Letter == '-') ? '_' : Letter;
            }
            Summary[Key] = a_Tally.m_Actions[Index];
        }
        Summary["left"] = a_Tally.m_Left;
        Summary["dry_run"] = a_bDryRun;
        // Wrapped in an object with the single key "summary", by which a script tells this line
        // from those of the files, which begin with "file".
        RegionCheck::PrintJsonLine({{"summary", Summary}});
        return;
    }
    printf("%zu %s: %ld %s, %ld sound, %ld cannot fix, %ld failed, %ld passed over; chunks: "
           "%ld removed, %ld moved, %ld taken from the backup, %ld given sectors of their own; "
           "%ld %s left\n",
           a_Files, (a_Files == 1) ? "file" : "files", a_Tally.Outcomes(eOutcome::Fixed),
           a_bDryRun ? "would be fixed" : "fixed", a_Tally.Outcomes(eOutcome::Sound),
           a_Tally.Outcomes(eOutcome::CannotFix), a_Tally.Outcomes(eOutcome::Failed),
           a_Tally.m_PassedOver, a_Tally.Actions(eAction::Removed), a_Tally.Actions(eAction::Moved),
           a_Tally.Actions(eAction::FromBackup), a_Tally.Actions(eAction::Relaid), a_Tally.m_Left,
           (a_Tally.m_Left == 1) ? "problem" : "problems");
}

// What to run next for the classes of failure a_Result shows.
void NoteNextSteps(const sResult& a_Result, const sProgramOptions& a_Options,
                   Support::cNextSteps& a_Steps)
{
    const sOptions& Repair = a_Options.m_Repair;
    if (a_Result.m_Outcome == eOutcome::Failed)
    {
        // The outcome does not tell whether reading or writing went wrong, so both are looked
        // into: reading the input, and writing to the folder where the repaired file would go.
        a_Steps.Add(Support::PermissionAdvice(a_Result.m_Path, Support::eAccess::Read));
        const std::string Target =
            Repair.m_bInPlace ? a_Result.m_Path : OutputPathFor(a_Result.m_Path, Repair.m_OutDir);
        const std::string Folder = fs::path(Target).parent_path().string();
        // For a bare file name the parent path is empty, and the current folder is named instead.
        a_Steps.Add(Support::PermissionAdvice(Folder.empty() ? "." : Folder,
                                              Support::eAccess::Write));
        return;
    }
    // True when the run leaves something that a sound copy could still supply: chunks removed,
    // problems left, or a file it could not mend at all.
    const bool bLost = (a_Result.Count(eAction::Removed) > 0) || !a_Result.m_Left.empty() ||
                       (a_Result.m_Outcome == eOutcome::CannotFix);
    // Someone who already gave --from-backup has had that help, so the advice is kept for runs
    // without it.
    if (bLost && Repair.m_BackupDir.empty())
    {
        std::string Paths;
        // Joins the INPUTs as they were typed, not the files found in them, since the advice is
        // about running the program again on the same arguments.
        for (const std::string& Path : a_Options.m_Paths)
        {
            Paths += (Paths.empty() ? "" : " ") + Path;
        }
        a_Steps.Add(Support::FromBackupAdvice(Paths));
    }
}

} // namespace

int main(int argc, char** argv)
{
    Support::CheckOutputAtExit("regionfix");
    sProgramOptions Options;
    bool bHelp = false;
    bool bVersion = false;
    // A usage error has been printed by the time the status comes back. Zero may also mean that
    // help or the version was asked for, so those are answered before Options is put to use.
    if (int Status = ParseArguments(argc, argv, Options, bHelp, bVersion))
    {
        return Status;
    }
    if (Support::AnswerHelpOrVersion(bHelp, bVersion, USAGE, "regionfix"))
    {
        return 0;
    }
    cWholeFileWriter::SetProgram("regionfix");
    // Set up before any temporary is made and before the worker threads start, so that a signal in
    // the middle of a repair finds it in place. The newline in front moves the message off a line
    // on which the terminal has echoed ^C.
    EndOnSignalsRemovingTemporaries(
        "\nregionfix: interrupted; each file is as it was or repaired, never half written\n");
    Support::KeepFreedMemory();

    sOptions& Repair = Options.m_Repair;
    bool bNoRegionFile = false;
    // Const from here on: the worker threads read the list by reference while results are being
    // printed from it.
    const std::vector<sFile> Files =
        FilesOf(RegionCheck::ExpandPaths(Options.m_Paths, "regionfix", bNoRegionFile), Repair);
    // Asked in a dry run too, so that it refuses what the real run would refuse. It comes before
    // OUTDIR is made, so a refused run leaves no new folder behind.
    if (!Repair.m_OutDir.empty())
    {
        const std::string Replaces = ReplacesInput(Files, Repair);
        if (!Replaces.empty())
        {
            fprintf(stderr, "regionfix: %s (--in-place repairs a file where it is)\n",
                    Replaces.c_str());
            return EXIT_USAGE;
        }
    }
    if (!Repair.m_OutDir.empty() && !Repair.m_bDryRun)
    {
        std::error_code Error;
        fs::create_directories(Repair.m_OutDir, Error);
        // Both tests are needed: the error tells why a folder could not be made, and the second
        // catches a path that gave no error and yet is no folder. That is why the message has a
        // text of its own for the case without an error.
        if (Error || !fs::is_directory(Repair.m_OutDir))
        {
            fprintf(stderr, "regionfix: cannot make %s: %s\n", Repair.m_OutDir.c_str(),
                    Error ? Error.message().c_str() : "not a folder");
            return EXIT_FAILED;
        }
    }
    // Stands after OUTDIR has been made and before the first repair starts, so the sweep does not
    // run beside this run's own writing.
    RemoveLeftOvers(Files, Repair);
    sTally Tally;
    Support::cNextSteps NextSteps("regionfix");
    // The first function repairs on the worker threads. The second gets the results in the order
    // of Files, so tally, hints and report come out the same for any number of jobs.
    Support::RunInOrder<sResult>(
        Files.size(), Options.m_Jobs,
        [&](size_t a_Index) { return RepairOne(Files[a_Index], Repair); },
        [&](const sResult& a_Result, size_t a_Index)
        {
            // The result does not say that a file was passed over, or for which other one; the
            // entry at the same index does.
            const sFile& File = Files[a_Index];
            Tally.Add(a_Result, !File.m_Input.m_PassedOverFor.empty());
            if (File.m_Input.m_PassedOverFor.empty())
            {
                NoteNextSteps(a_Result, Options, NextSteps);
            }
            if (Options.m_bJson)
            {
                PrintJson(a_Result, File, Repair.m_bDryRun);
            }
            else
            {
                PrintText(a_Result, File, Repair.m_bDryRun);
            }
        });
    // Printed with --json as well, as the last line, after the results of all files have been
    // tallied.
    PrintSummary(Tally, Files.size(), Options.m_bJson, Repair.m_bDryRun);
    // Advice is for a person: JSON lines go to scripts.
    if (!Options.m_bJson)
    {
        // Empties the buffer so that the hints come after the report, even when standard output is
        // a pipe that would hold it back.
        fflush(stdout);
        NextSteps.Print();
    }
    // A dry run is judged by the same tally, with its planned actions counted as if carried out:
    // if chunks would be removed, it exits 3 although nothing was written.
    return Tally.ExitStatus(bNoRegionFile);
}
