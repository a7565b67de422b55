// Checks region files chunk by chunk and tells what region2pak will do with each chunk.
#include "regioncheck/cRegionCheck.h"
#include "support/ProgramSupport.h"

#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace RegionCheck;

namespace
{

const char* const USAGE =
    "Usage: regioncheck [--json] [-j N] [--salvage] PATH...\n"
    "\n"
    "Checks region files chunk by chunk and tells, for every chunk, what region2pak does\n"
    "with it: entered into the pack, left out, or the conversion of the file fails.\n"
    "A PATH is a region file or a folder; of a folder, every entry whose name contains\n"
    "\".mcr\" is checked, in name order.\n"
    "\n"
    "  --json        one JSON object per region file and line, for scripts\n"
    "  -j, --jobs N  check N files at a time (1 to 256, default 1); the output is the same\n"
    "                for any N\n"
    "  --salvage     verdicts for a conversion that salvages: one that passes over chunks\n"
    "                whose bytes cannot be read instead of failing\n"
    "  -h, --help    this text\n"
    "\n"
    "Exit status: 0 when every chunk would be entered, 3 when problems were found, 1 when\n"
    "a file could not be read (a FIFO, device or folder is not read: not a regular file)\n"
    "or the report could not be written, 2 for a usage error.\n";

constexpr int EXIT_PROBLEMS = 3;
constexpr int EXIT_UNREADABLE = 1;
constexpr int EXIT_USAGE = 2;
constexpr long MAX_JOBS = 256;

struct sOptions
{
    bool m_bJson = false;
    bool m_bSalvage = false;
    long m_Jobs = 1;
    std::vector<std::string> m_Paths;
};

int UsageError(const std::string& a_Message)
{
    fprintf(stderr, "regioncheck: %s\n%s", a_Message.c_str(), USAGE);
    return EXIT_USAGE;
}

// 0 when the arguments are good, otherwise the exit status (help, or a usage error).
int ParseArguments(int argc, char** argv, sOptions& a_Options, bool& a_bHelp)
{
    enum
    {
        OPTION_JSON = 256,
        OPTION_SALVAGE,
    };
    static const option LONG_OPTIONS[] = {
        {"json", no_argument, nullptr, OPTION_JSON},
        {"jobs", required_argument, nullptr, 'j'},
        {"salvage", no_argument, nullptr, OPTION_SALVAGE},
        {"help", no_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };
    const std::string JobsError =
        "-j takes a number of files from 1 to " + std::to_string(MAX_JOBS);
    // The leading ':' tells a missing value (':') from a bad option ('?').
    opterr = 0;
    int Option;
    while ((Option = getopt_long(argc, argv, ":hj:", LONG_OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        case 'h':
            a_bHelp = true;
            return 0;
        case OPTION_JSON:
            a_Options.m_bJson = true;
            break;
        case OPTION_SALVAGE:
            a_Options.m_bSalvage = true;
            break;
        case 'j':
            if (!Support::ParseNumber(optarg, 1, MAX_JOBS, a_Options.m_Jobs))
            {
                return UsageError(JobsError);
            }
            break;
        case ':': // only -j takes a value
            return UsageError(JobsError);
        default:
        {
            // getopt_long names a known long option given a value in optopt, an unknown one 0.
            const std::string Arg = argv[optind - 1];
            if (Arg.compare(0, 2, "--") == 0)
            {
                return UsageError((optopt != 0) ? Arg.substr(0, Arg.find('=')) + " takes no value"
                                                : "unknown option " + Arg);
            }
            return UsageError(std::string("unknown option -") + static_cast<char>(optopt));
        }
        }
    }
    a_Options.m_Paths.assign(argv + optind, argv + argc);
    if (a_Options.m_Paths.empty())
    {
        return UsageError("no PATH given");
    }
    return 0;
}

// One file to check; a folder that cannot be listed stands as a file with its error.
struct sInput
{
    std::string m_Path;
    std::string m_Error;
};

// The region files of the PATHs, in order: a file as given, a folder's region files by name.
std::vector<sInput> ExpandPaths(const std::vector<std::string>& a_Paths)
{
    std::vector<sInput> Files;
    for (const std::string& Path : a_Paths)
    {
        std::error_code Error;
        if (!fs::is_directory(Path, Error))
        {
            Files.push_back({Path, ""});
            continue;
        }
        std::vector<std::string> Names;
        for (fs::directory_iterator It(Path, Error), End; !Error && (It != End);
             It.increment(Error))
        {
            std::string Name = It->path().filename().string();
            if (Support::IsRegionName(Name))
            {
                Names.push_back(Name);
            }
        }
        if (Error)
        {
            Files.push_back({Path, Error.message()});
            continue;
        }
        if (Names.empty())
        {
            fprintf(stderr, "regioncheck: %s holds no region files\n", Path.c_str());
        }
        std::sort(Names.begin(), Names.end());
        for (const std::string& Name : Names)
        {
            Files.push_back({(fs::path(Path) / Name).string(), ""});
        }
    }
    return Files;
}

sFileResult Check(const sInput& a_Input, bool a_bSalvage)
{
    if (a_Input.m_Error.empty())
    {
        return CheckFile(a_Input.m_Path, a_bSalvage);
    }
    sFileResult Result;
    Result.m_Path = a_Input.m_Path;
    Result.m_State = eState::Unreadable;
    Result.m_Detail = a_Input.m_Error;
    return Result;
}

// Checks the files on a_Jobs threads and hands each result to a_Print in input order. A
// worker runs at most a few files ahead of the printer, so few results are held at once.
template <typename tPrint>
void CheckAll(const std::vector<sInput>& a_Files, const sOptions& a_Options, tPrint a_Print)
{
    const size_t Ahead = 2 * static_cast<size_t>(a_Options.m_Jobs);
    std::vector<sFileResult> Results(a_Files.size());
    std::vector<char> Done(a_Files.size(), 0);
    std::mutex Mutex;
    std::condition_variable Changed;
    size_t Next = 0;
    size_t Printed = 0;

    auto Work = [&]()
    {
        for (;;)
        {
            size_t Index;
            {
                std::unique_lock<std::mutex> Lock(Mutex);
                Changed.wait(Lock,
                             [&] { return (Next >= a_Files.size()) || (Next < Printed + Ahead); });
                if (Next >= a_Files.size())
                {
                    return;
                }
                Index = Next++;
            }
            sFileResult Result = Check(a_Files[Index], a_Options.m_bSalvage);
            {
                std::lock_guard<std::mutex> Lock(Mutex);
                Results[Index] = std::move(Result);
                Done[Index] = 1;
            }
            Changed.notify_all();
        }
    };
    std::vector<std::thread> Workers;
    for (long Count = 0; Count < a_Options.m_Jobs; ++Count)
    {
        Workers.emplace_back(Work);
    }
    while (Printed < a_Files.size())
    {
        sFileResult Result;
        {
            std::unique_lock<std::mutex> Lock(Mutex);
            Changed.wait(Lock, [&] { return Done[Printed] != 0; });
            Result = std::move(Results[Printed]);
        }
        a_Print(Result, Printed + 1);
        {
            std::lock_guard<std::mutex> Lock(Mutex);
            Printed++;
        }
        Changed.notify_all();
    }
    for (std::thread& Worker : Workers)
    {
        Worker.join();
    }
}

nlohmann::ordered_json Coordinate(bool a_bKnown, int64_t a_Value)
{
    return a_bKnown ? nlohmann::ordered_json(a_Value) : nlohmann::ordered_json(nullptr);
}

void PrintJson(const sFileResult& a_File)
{
    nlohmann::ordered_json File = {{"file", a_File.m_Path}, {"state", StateKey(a_File.m_State)}};
    if (!a_File.m_Detail.empty())
    {
        File["detail"] = a_File.m_Detail;
    }
    nlohmann::ordered_json Chunks = nlohmann::ordered_json::array();
    for (const sChunkResult& Chunk : a_File.m_Chunks)
    {
        int64_t X = 0, Z = 0;
        bool bX = a_File.ReportX(Chunk, X);
        bool bZ = a_File.ReportZ(Chunk, Z);
        nlohmann::ordered_json Entry = {{"slot", Chunk.m_Slot},
                                        {"x", Coordinate(bX, X)},
                                        {"z", Coordinate(bZ, Z)},
                                        {"offset", Chunk.m_Offset},
                                        {"status", StatusKey(Chunk.m_Status)},
                                        {"verdict", VerdictKey(Chunk.m_Verdict)}};
        if (!Chunk.m_Detail.empty())
        {
            Entry["detail"] = Chunk.m_Detail;
        }
        Chunks.push_back(std::move(Entry));
    }
    File["chunks"] = std::move(Chunks);
    // Paths need not be UTF-8; such bytes become U+FFFD rather than failing the dump.
    std::string Line = File.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    fwrite(Line.data(), 1, Line.size(), stdout);
    fputc('\n', stdout);
}

std::string CoordinateText(bool a_bKnown, int64_t a_Value)
{
    return a_bKnown ? std::to_string(a_Value) : std::string("?");
}

// Counts for the summary table.
struct sTally
{
    long m_Statuses[STATUS_COUNT] = {};
    long m_Verdicts[VERDICT_COUNT] = {};
    long m_States[STATE_COUNT] = {};
    long m_Chunks = 0;

    void Add(const sFileResult& a_File)
    {
        m_States[static_cast<int>(a_File.m_State)]++;
        for (const sChunkResult& Chunk : a_File.m_Chunks)
        {
            m_Statuses[static_cast<int>(Chunk.m_Status)]++;
            m_Verdicts[static_cast<int>(Chunk.m_Verdict)]++;
            m_Chunks++;
        }
    }
};

void PrintText(const sFileResult& a_File)
{
    const char* Path = a_File.m_Path.c_str();
    if (a_File.m_State != eState::Ok)
    {
        printf("%s: %s", Path, StateWords(a_File.m_State));
        if (!a_File.m_Detail.empty())
        {
            printf(": %s", a_File.m_Detail.c_str());
        }
        printf("\n");
    }
    for (const sChunkResult& Chunk : a_File.m_Chunks)
    {
        if ((Chunk.m_Status == eStatus::Ok) && (Chunk.m_Verdict == eVerdict::Entered))
        {
            continue;
        }
        int64_t X = 0, Z = 0;
        bool bX = a_File.ReportX(Chunk, X);
        bool bZ = a_File.ReportZ(Chunk, Z);
        printf("%s: chunk %s, %s (slot %d): %s", Path, CoordinateText(bX, X).c_str(),
               CoordinateText(bZ, Z).c_str(), Chunk.m_Slot, StatusWords(Chunk.m_Status));
        if (!Chunk.m_Detail.empty())
        {
            printf(": %s", Chunk.m_Detail.c_str());
        }
        printf("; %s\n", VerdictKey(Chunk.m_Verdict));
    }
}

void PrintSummary(const sTally& a_Tally, size_t a_Files)
{
    printf("\n%-44s %8s\n", "status", "chunks");
    for (int Index = 0; Index < STATUS_COUNT; ++Index)
    {
        eStatus Status = static_cast<eStatus>(Index);
        if ((Status != eStatus::Empty) && (a_Tally.m_Statuses[Index] != 0))
        {
            printf("%-44s %8ld\n", StatusWords(Status), a_Tally.m_Statuses[Index]);
        }
    }
    printf("%-44s %8ld\n", "total", a_Tally.m_Chunks);
    printf("%ld entered, %ld left out, %ld in failed conversions; %zu files: %ld ok, %ld too "
           "small for their tables, %ld unreadable\n",
           a_Tally.m_Verdicts[static_cast<int>(eVerdict::Entered)],
           a_Tally.m_Verdicts[static_cast<int>(eVerdict::LeftOut)],
           a_Tally.m_Verdicts[static_cast<int>(eVerdict::ConversionFails)], a_Files,
           a_Tally.m_States[static_cast<int>(eState::Ok)],
           a_Tally.m_States[static_cast<int>(eState::TooSmall)],
           a_Tally.m_States[static_cast<int>(eState::Unreadable)]);
}

} // namespace

int main(int argc, char** argv)
{
    Support::CheckOutputAtExit("regioncheck");
    sOptions Options;
    bool bHelp = false;
    if (int Status = ParseArguments(argc, argv, Options, bHelp))
    {
        return Status;
    }
    if (bHelp)
    {
        printf("%s", USAGE);
        return 0;
    }
    // Every chunk allocates and frees the same few buffers, as in the converter: keep the
    // freed memory in the heap.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    std::vector<sInput> Files = ExpandPaths(Options.m_Paths);
    const bool bProgress = isatty(STDERR_FILENO) != 0;
    sTally Tally;
    bool bUnreadable = false;
    bool bProblems = false;
    CheckAll(Files, Options,
             [&](const sFileResult& a_File, size_t a_Count)
             {
                 Tally.Add(a_File);
                 bUnreadable = bUnreadable || (a_File.m_State == eState::Unreadable);
                 bProblems = bProblems || a_File.HasProblem();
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
                     fflush(stdout);
                     fprintf(stderr, "\rregioncheck: %zu of %zu files", a_Count, Files.size());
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
    if (bUnreadable)
    {
        return EXIT_UNREADABLE;
    }
    return bProblems ? EXIT_PROBLEMS : 0;
}
