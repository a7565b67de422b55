// Lists and checks chunk packs: head, entries, sizes, and every block inflated back.
#include "formats/PackFormat.h"
#include "pakcheck/cAgainst.h"
#include "support/InOrder.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Printed on standard output for --help and on standard error for usage errors. It is also the
// full account of the exit statuses, which differ between the plain check and --against.
const char* const USAGE =
    "Usage: pakcheck [--summary] PACK...\n"
    "       pakcheck --against REGION [--json] [-j N] [--salvage] [PACK...]\n"
    "\n"
    "Checks each chunk pack: the head (01 01, chunk count), that the count matches the\n"
    "entries and the file size, and that every block inflates to exactly 81920 bytes.\n"
    "Lists the head and every entry (x, z, compressed and uncompressed size); with\n"
    "--summary prints one line per pack and a total. Warns on standard error about every\n"
    "coordinate that more than one entry holds (legal, but a reader sees only one of them;\n"
    "the pack still passes).\n"
    "\n"
    "With --against, checks the packs against the region files they were converted from,\n"
    "before region/ is removed: every chunk region2pak enters from a region file must be in\n"
    "the pack of the same name at its coordinates, its 81920 block bytes equal to the\n"
    "chunk's four arrays (inflated, so packs of any level verify), and the pack must hold\n"
    "nothing else. REGION is a region/ folder, a save folder, or a region file; a PACK may\n"
    "be a folder of packs. A save folder stands for every dimension's region folder in it\n"
    "(region/, DIM-1/region/, DIM1/region/), each checked against the packs given from its\n"
    "own world/ folder (SAVE/world, SAVE/DIM-1/world, SAVE/DIM1/world; packs from elsewhere\n"
    "go with region/); with no PACK, against all of its own world/. A dimension none of\n"
    "whose packs is given is not checked, and a line on standard error says so. Of\n"
    "region files that give one pack name, the one region2pak converts is compared. A\n"
    "region file without its pack, a pack without its region file, a region file\n"
    "region2pak fails, and any difference fail (one line each, naming the chunks).\n"
    "Chunks region2pak leaves out, and what stays in region/ only (tile entities,\n"
    "entities, biomes), are counted in the summary, as region2pak counts them.\n"
    "Whatever else a region folder holds (.mca files of the newer format, which are\n"
    "not read, and any other entry) is named, one line each: no pack holds it.\n"
    "\n"
    "The side file beside a pack (X0_Z0.rest beside X0_Z0.pak, written by\n"
    "region2pak --keep-rest) must hold the rest of its region file: it was written with\n"
    "this very pack (size and CRC-32), every slot's timestamp and location are the region\n"
    "file's, every entered chunk's document put back together with the chunk's block is\n"
    "its inflated document byte for byte, and every chunk left out is kept as the file\n"
    "stores it. A side file that differs, is damaged or cannot be read fails, naming the\n"
    "slot and the first byte that differs. The last line says \"safe to delete\" only when\n"
    "the packs and side files hold everything the region files do; otherwise it names\n"
    "what region/ alone holds and what keeps it (region2pak --keep-rest; regionfix for\n"
    "chunks left out).\n"
    "\n"
    "  --summary         one line per pack\n"
    "  --against REGION  check the packs against the region files of REGION\n"
    "  --json            with --against: one JSON object per region file and line, then\n"
    "                    a summary object\n"
    "  -j, --jobs N      with --against: compare N files at a time (0 for one per core,\n"
    "                    up to 256; default 1); the output is the same for any N\n"
    "  --salvage         with --against: the packs were made by region2pak --salvage\n"
    "  -h, --help        this text\n"
    "  --version         print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every pack is well formed\n"
    "  1  a pack is malformed or unreadable (also a path that is not a regular file), or\n"
    "     the report cannot be written\n"
    "  2  bad arguments\n"
    "With --against:\n"
    "  0  every pack and side file verified and the region folders hold nothing else\n"
    "     (safe to delete)\n"
    "  1  a pack or side file differs, a file is missing, extra or cannot be read, REGION\n"
    "     holds no region file, or two PACKs have one name (in one dimension)\n"
    "  2  bad arguments\n"
    "  3  every pack verified, but a region folder alone holds something: a region file\n"
    "     with chunks and no side file, chunks left out that no side file keeps, a region\n"
    "     file passed over, other files\n";

// The usage text repeats this number, so change both together.
constexpr long MAX_JOBS = 256;

// Filled by main's option loop. An empty m_Region selects the plain check of packs, and the other
// fields count only when it is set.
struct sAgainstOptions
{
    std::string m_Region; // "" without --against
    bool m_bJson = false;
    bool m_bSalvage = false;
    long m_Jobs = 1;
};

// Returns the status itself, so that main can print and leave in one statement.
int UsageError(const std::string& a_Message)
{
    fprintf(stderr, "pakcheck: %s\n%s", a_Message.c_str(), USAGE);
    return 2;
}

// Compares the packs with the region files of a_Options.m_Region and prints the outcome.
// The report appended to a file it reads would change what it reads: 2, or 0 to go on.
int RefuseOutputIntoInput(const std::vector<std::string>& a_Inputs)
{
    // An empty text means no clash. Callers use the result as a condition: 0 goes on, and 2 is
    // returned as the exit status.
    const std::string IntoInput = Support::StandardOutputIntoInput(a_Inputs);
    if (IntoInput.empty())
    {
        return 0;
    }
    fprintf(stderr, "pakcheck: %s\n", IntoInput.c_str());
    return 2;
}

// Pairs packs with region files, makes sure the report does not go into one of them, compares the
// pairs, then lists what no pack holds and prints the summary. Tally collects results along the
// way and decides the exit status at the end.
int RunAgainst(const sAgainstOptions& a_Options, const std::vector<std::string>& a_Packs)
{
    std::vector<Against::sPair> Pairs;
    Against::sCoverage Coverage;
    std::string Problem = Against::PairUp(a_Options.m_Region, a_Packs, Pairs, Coverage);
    // Without pairs there is nothing to compare, so this leaves with 1 before any of the report is
    // printed.
    if (!Problem.empty())
    {
        fprintf(stderr, "pakcheck: %s\n", Problem.c_str());
        return 1;
    }
    // Both files of each pair are read, so both are tested against standard output.
    std::vector<std::string> Inputs;
    for (const Against::sPair& Pair : Pairs)
    {
        Inputs.push_back(Pair.m_RegionPath);
        Inputs.push_back(Pair.m_PackPath);
    }
    if (int Status = RefuseOutputIntoInput(Inputs))
    {
        return Status;
    }
    for (const std::string& Note : Coverage.m_Notes)
    {
        fprintf(stderr, "pakcheck: %s\n", Note.c_str());
    }
    const std::string RegionFolder = Coverage.FoldersText();
    Against::sTally Tally;
    // The first function may run for several pairs at a time, so it only reads Pairs and the
    // options. Tally and the printing belong to the second, which takes the results in order; that
    // keeps the output the same for any number of jobs. Both capture by reference, so Pairs must
    // stay unchanged until this call returns.
    Support::RunInOrder<Against::sPairResult>(
        Pairs.size(), a_Options.m_Jobs,
        [&](size_t a_Index) { return Against::Compare(Pairs[a_Index], a_Options.m_bSalvage); },
        [&](const Against::sPairResult& a_Result, size_t)
        {
            Tally.Add(a_Result);
            const std::string Warning = Against::PassedOverWarning(a_Result);
            if (!Warning.empty())
            {
                // Lines already printed go out first, so the warning appears at its place among
                // them when both streams share a terminal.
                fflush(stdout);
                fprintf(stderr, "pakcheck: warning: %s\n", Warning.c_str());
            }
            const std::string Line =
                a_Options.m_bJson ? Against::JsonLine(a_Result) : Against::FailureLine(a_Result);
            // An empty line means there is nothing to say about the pair, and no blank line is
            // printed for it.
            if (!Line.empty())
            {
                printf("%s\n", Line.c_str());
            }
        });
    // Two rounds, first the files of the newer format and then all other entries. The flag picks
    // both the list and the wording, so the two must stay matched.
    for (bool bNewerFormat : {true, false})
    {
        for (const std::string& Path :
             bNewerFormat ? Coverage.m_NewerFormat : Coverage.m_Others)
        {
            const std::string Line = a_Options.m_bJson ? Against::UnreadJsonLine(Path, bNewerFormat)
                                                       : Against::UnreadLine(Path, bNewerFormat);
            printf("%s\n", Line.c_str());
        }
    }
    // These counts come from the folder listing, not from a comparison, so Add has not seen them.
    // They must be set before the summary and ExitStatus, which report what a region folder alone
    // holds.
    Tally.m_NewerFormat = static_cast<long>(Coverage.m_NewerFormat.size());
    Tally.m_Others = static_cast<long>(Coverage.m_Others.size());
    if (a_Options.m_bJson)
    {
        printf("%s\n", Tally.SummaryJson(RegionFolder).c_str());
    }
    else
    {
        // Unlike the JSON branch this adds no line end, so the summary text has to bring its own.
        printf("%s", Tally.SummaryText(RegionFolder).c_str());
    }
    return Tally.ExitStatus();
}

// What is wrong with a pack that was read whole; "" when it is well formed.
std::string Check(const std::string& a_Bytes, Pack::sPack& a_Pack)
{
    // Parse fills a_Pack with the entries the loop below walks. If it reports a problem, the
    // loop's condition is false from the start and no block is inflated.
    std::string Problem = Pack::Parse(a_Bytes, a_Pack);
    std::vector<unsigned char> Block;
    const auto* Bytes = reinterpret_cast<const unsigned char*>(a_Bytes.data());
    // Stops at the first bad block, so a pack gets one message. Block is reused from entry to
    // entry.
    for (size_t Index = 0; (Index < a_Pack.m_Entries.size()) && Problem.empty(); ++Index)
    {
        Problem = Pack::InflateBlock(Bytes, a_Pack.m_Entries[Index], Block);
        if (!Problem.empty())
        {
            // Counts from 0, the same number the listing in Inspect shows for the entry.
            Problem = "entry " + std::to_string(Index) + ": " + Problem;
        }
    }
    return Problem;
}

// One line on standard error per coordinate that more than one entry holds, in coordinate
// order, with how many hold it.
void WarnRepeatedCoordinates(const std::string& a_Path, const Pack::sPack& a_Pack)
{
    // The key sorts by x, then z, so the warnings come in that order whatever the order in the
    // pack. A new key starts at 0 before the increment; three entries at x 4, z -2 leave a 3 there
    // and give one line.
    std::map<std::pair<int32_t, int32_t>, size_t> Holders;
    for (const Pack::sEntry& Entry : a_Pack.m_Entries)
    {
        Holders[{Entry.m_X, Entry.m_Z}]++;
    }
    for (const auto& Coordinate : Holders)
    {
        if (Coordinate.second > 1)
        {
            fprintf(stderr,
                    "pakcheck: %s: %zu entries hold x %d, z %d; a reader sees only one of them\n",
                    a_Path.c_str(), Coordinate.second, Coordinate.first.first,
                    Coordinate.first.second);
        }
    }
}

// Checks one pack and prints what it finds; false when it is malformed.
bool Inspect(const std::string& a_Path, bool a_Summary, size_t& a_TotalChunks)
{
    std::string Bytes;
    // An unreadable file is reported on standard output like a malformed one, since both are
    // results of the check and both count as malformed in the total.
    std::string Unread = Support::ReadWholeFile(a_Path, Pack::MaxFileBytes(), Bytes);
    if (!Unread.empty())
    {
        printf("%s: MALFORMED: cannot read the file (%s)\n", a_Path.c_str(), Unread.c_str());
        return false;
    }
    // From here on Pack is also a variable, but Pack::BLOCK_BYTES and Pack::sEntry still name the
    // namespace, because lookup before :: leaves variables out.
    Pack::sPack Pack;
    std::string Problem = Check(Bytes, Pack);
    if (!Problem.empty())
    {
        printf("%s: MALFORMED: %s\n", a_Path.c_str(), Problem.c_str());
        return false;
    }
    // Added only after Check has passed, so the total leaves out the chunks of malformed packs.
    a_TotalChunks += Pack.m_Count;
    if (a_Summary)
    {
        // The words about all blocks hold because Check has inflated each one by now.
        printf("%s: %u chunks, %zu bytes, all blocks inflate to %u bytes\n", a_Path.c_str(),
               Pack.m_Count, Bytes.size(), Pack::BLOCK_BYTES);
    }
    else
    {
        printf("%s: head 01 01, %u chunks, %zu bytes\n", a_Path.c_str(), Pack.m_Count,
               Bytes.size());
        for (size_t Index = 0; Index < Pack.m_Entries.size(); ++Index)
        {
            const Pack::sEntry& Entry = Pack.m_Entries[Index];
            printf("  %4zu: x %d, z %d, compressed %u, uncompressed %u, at %zu\n", Index, Entry.m_X,
                   Entry.m_Z, Entry.m_CompressedSize, Entry.m_UncompressedSize, Entry.m_FileOffset);
        }
    }
    fflush(stdout); // the pack's warnings follow its lines
    WarnRepeatedCoordinates(a_Path, Pack);
    // Repeated coordinates bring a warning but leave the pack well formed.
    return true;
}

} // namespace

// Reads all options, rejects combinations that do not belong together, then goes one of two ways:
// RunAgainst when a region is given, otherwise Inspect for each pack in turn.
int main(int argc, char** argv)
{
    Support::CheckOutputAtExit("pakcheck");
    enum
    {
        // Values from 256 up stay clear of the letters h and j, which share the switch below.
        OPTION_SUMMARY = 256,
        OPTION_AGAINST,
        OPTION_JSON,
        OPTION_SALVAGE,
        OPTION_VERSION,
    };
    static const option OPTIONS[] = {
        {"summary", no_argument, nullptr, OPTION_SUMMARY},
        {"against", required_argument, nullptr, OPTION_AGAINST},
        {"json", no_argument, nullptr, OPTION_JSON},
        {"jobs", required_argument, nullptr, 'j'},
        {"salvage", no_argument, nullptr, OPTION_SALVAGE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    bool Summary = false;
    bool bAgainstOnly = false; // an option that goes with --against only
    sAgainstOptions Against;
    int Option;
    while ((Option = getopt_long(argc, argv, "hj:", OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        case OPTION_SUMMARY:
            Summary = true;
            break;
        case OPTION_AGAINST:
            Against.m_Region = optarg;
            // Refused here because an empty m_Region stands for no --against at all; let through,
            // the run would turn into a plain check.
            if (Against.m_Region.empty())
            {
                return UsageError("--against takes a region folder");
            }
            break;
        case OPTION_JSON:
            // Notes the use of an option tied to --against. Whether --against is there can be
            // judged only after the loop, as it may come later on the line.
            Against.m_bJson = bAgainstOnly = true;
            break;
        case OPTION_SALVAGE:
            Against.m_bSalvage = bAgainstOnly = true;
            break;
        case 'j':
            bAgainstOnly = true;
            if (!Support::ParseJobs(optarg, MAX_JOBS, Against.m_Jobs))
            {
                return UsageError(Support::JobsError(MAX_JOBS));
            }
            break;
        case 'h':
            // Takes effect when it is reached, so later arguments are not looked at.
            printf("%s", USAGE);
            return 0;
        case OPTION_VERSION:
            Support::PrintVersion("pakcheck");
            return 0;
        default:
            // getopt_long has already printed what was wrong, so only the usage text is added.
            fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    // A save folder needs no PACK: each dimension's world/ holds its packs.
    if ((optind >= argc) && (Against.m_Region.empty() || !Against::IsSaveFolder(Against.m_Region)))
    {
        return UsageError("no pack given");
    }
    if (Against.m_Region.empty() && bAgainstOnly)
    {
        return UsageError("--json, -j and --salvage go with --against");
    }
    if (!Against.m_Region.empty())
    {
        if (Summary)
        {
            return UsageError("--summary does not go with --against");
        }
        // The list may be empty here, which the test above allows for a save folder only.
        return RunAgainst(Against, std::vector<std::string>(argv + optind, argv + argc));
    }
    // Tests all packs before the first is opened, so a refused run prints no part of the report.
    if (int Status = RefuseOutputIntoInput(std::vector<std::string>(argv + optind, argv + argc)))
    {
        return Status;
    }
    size_t TotalChunks = 0;
    size_t Malformed = 0;
    for (int Index = optind; Index < argc; ++Index)
    {
        // Each pack is checked even after a bad one; a false result adds 1 to the count, which
        // decides the exit status.
        Malformed += Inspect(argv[Index], Summary, TotalChunks) ? 0 : 1;
    }
    if (Summary)
    {
        // The number of packs includes the malformed ones, while the chunks are those of
        // well-formed packs. With three packs of 10 chunks, one of them damaged, this prints 3
        // packs, 20 chunks, 1 malformed.
        printf("%d packs, %zu chunks, %zu malformed\n", argc - optind, TotalChunks, Malformed);
    }
    return (Malformed == 0) ? 0 : 1;
}
