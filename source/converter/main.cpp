// The batch driver: converts the region files in "region/" into chunk packs in "world/".
// Without arguments it is the classic run, its standard output unchanged, with an honest exit
// status.
#include "converter/cBatch.h"
#include "support/EndingSignals.h"
#include "support/cWholeFileWriter.h"
#include "support/ProgramSupport.h"

#include <getopt.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Turns the command line into batch options, moves into the folder to work in and hands the run
// over to RunBatch, whose return value becomes the exit status. ParseCommandLine only collects
// choices and reports bad ones; main acts on them, so help, version and usage errors end the
// program before a directory is entered or a file touched. Folder names are relative, so the -C
// directories are entered before the dimension folders are listed and their leftovers cleared.
// This text goes to standard output for --help and to standard error after a usage error.
const char USAGE[] =
    "Usage: region2pak [OPTION]... [REGION_FILE]...\n"
    "Converts every region file in region/ (each name containing \".mcr\") into a chunk pack\n"
    "in world/: r.<x>.<z>.mcr becomes world/X<x>_Z<z>.pak. With REGION_FILE names, converts\n"
    "only those files of region/, in the order given.\n"
    "\n"
    "  -C, --directory=DIR  work in DIR, a save folder: without REGION_FILE names,\n"
    "                       convert every dimension's region/ in it (region/,\n"
    "                       DIM-1/region/, DIM1/region/) into the world/ beside it\n"
    "  -j, --jobs=N         compress chunks on N threads, each region file in a worker\n"
    "                       process of its own (default 0: one per core; 1: one\n"
    "                       thread, in this process)\n"
    "      --salvage        skip a chunk whose bytes cannot be read and go on with the\n"
    "                       next one, instead of leaving the file's pack empty\n"
    "      --level=N        compress blocks with libdeflate at level N, from 1 (fastest)\n"
    "                       to 12 (smallest); without it, zlib at its default level, the\n"
    "                       only choice that writes the same pack bytes as ever\n"
    "      --keep-rest      write beside each pack its side file (X<x>_Z<z>.rest):\n"
    "                       every chunk's document without the block arrays, chunks\n"
    "                       left out as stored, and the timestamps, so that pak2region\n"
    "                       can make the region file again; pack and side file are\n"
    "                       written as a pair, both or neither\n"
    "  -q, --quiet          no progress line and no summary on standard error\n"
    "  -u, --update         pass over a file whose pack was made from it as it is now\n"
    "                       (same name, size and modification time) with every chunk\n"
    "                       entered, and with --keep-rest its side file beside it;\n"
    "                       convert the others (to resume a stopped run), taking from\n"
    "                       the earlier pack the block of every chunk whose arrays are\n"
    "                       unchanged (compared byte for byte) when it was made with\n"
    "                       the same compression: the same pack bytes, sooner\n"
    "      --help           print this help and exit\n"
    "      --version        print the version and exit\n"
    "\n"
    "Standard output carries the converter's messages and time lines, in listing order\n"
    "whatever the number of jobs; the summary and progress go to standard error.\n"
    "Without -C only region/ is converted; a warning names the DIM-1/region/ and\n"
    "DIM1/region/ left for -C, and the .mca files (of the newer format) left unread.\n"
    "When two entries give one pack name, only one is converted: one whose name ends in\n"
    "\".mcr\"; among equals the first named, or of region/ the first by name. A pack\n"
    "appears whole or not at all.\n"
    "\n"
    "Exit status:\n"
    "  0  every region file converted and every chunk found was entered, each pack synced\n"
    "     to disk (also when there are none)\n"
    "  1  a region file failed (one that is not a regular file fails), region/ cannot be\n"
    "     listed, DIR cannot be entered, or standard output or standard error cannot be\n"
    "     written; 1 wins over 3\n"
    "  2  a usage error; nothing is converted\n"
    "  3  every file converted, but chunks were left out (damaged, or skipped by\n"
    "     --salvage; regioncheck names them)\n"
    "  128+N  ended by signal N (SIGHUP, SIGINT, SIGQUIT, SIGPIPE or SIGTERM: the shell\n"
    "         shows 130 after Ctrl-C); the pack under way is removed and an older pack of\n"
    "         its name stays as it was\n";

// What main is to do once the options are read. UsageError means that the message is already
// printed, so main adds only the usage text and returns 2.
enum class eCommand
{
    Convert,
    Help,
    Version,
    UsageError,
};

// The directories stay apart from m_Options because main uses them itself, before RunBatch gets
// the options. ParseCommandLine leaves m_bEveryDimension alone; main works it out from both
// members.
struct sCommandLine
{
    sBatchOptions m_Options;
    std::vector<std::string> m_Directories; // -C, each relative to the one before
};

// N of -j: 0 (one per core) up to 4096.
bool ParseJobs(const char* a_Text, int& a_Jobs)
{
    long Value = 0;
    if (!Support::ParseNumber(a_Text, 0, 4096, Value))
    {
        return false;
    }
    // 0 is replaced here by the same call that sets the default in ParseCommandLine, so "-j 0" and
    // no -j at all ask for the same number of threads.
    if (Value == 0)
    {
        Value = Support::CoreCount(4096);
    }
    a_Jobs = static_cast<int>(Value);
    return true;
}

// N of --level: a libdeflate level.
bool ParseLevel(const char* a_Text, Pack::sCompression& a_Compression)
{
    char* End = nullptr;
    // strtol reports overflow through errno but does not reset it on success, so a value left by
    // an earlier call would reject a good level.
    errno = 0;
    long Value = strtol(a_Text, &End, 10);
    // End == a_Text catches text without a number, such as "" or "x"; *End catches a tail, as in
    // "6x". The range is tested while the value is still a long, so the cast below cannot cut it.
    // a_Compression is written only after every test has passed.
    if ((errno != 0) || (End == a_Text) || (*End != '\0') ||
        (Value < Pack::sCompression::MIN_LEVEL) || (Value > Pack::sCompression::MAX_LEVEL))
    {
        return false;
    }
    a_Compression.m_Level = static_cast<int>(Value);
    return true;
}

// Fills a_Line as the options come, a later -j or --level replacing an earlier one. After
// UsageError it may be partly filled and is not to be used.
eCommand ParseCommandLine(int argc, char** argv, sCommandLine& a_Line)
{
    enum
    {
        // getopt_long returns a short option as its character code ('j' is 106), so long options
        // without a letter start at 256, above every such code.
        OPTION_SALVAGE = 256,
        OPTION_LEVEL,
        OPTION_KEEP_REST,
        OPTION_HELP,
        OPTION_VERSION,
    };
    // With a null third field getopt_long returns the fourth, so "--jobs" and "-j" reach the same
    // case below. The row of zeros ends the table; without it getopt_long would read past the
    // array.
    static const option LONG_OPTIONS[] = {
        {"directory", required_argument, nullptr, 'C'},
        {"jobs", required_argument, nullptr, 'j'},
        {"salvage", no_argument, nullptr, OPTION_SALVAGE},
        {"level", required_argument, nullptr, OPTION_LEVEL},
        {"keep-rest", no_argument, nullptr, OPTION_KEEP_REST},
        {"quiet", no_argument, nullptr, 'q'},
        {"update", no_argument, nullptr, 'u'},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    sBatchOptions& Options = a_Line.m_Options;
    // The output is the same for any number of jobs, so every core by default.
    Options.m_Jobs = Support::CoreCount(4096);
    // Help and Version are only remembered while the loop goes on, so a bad option after them
    // still counts: "--help -j x" is a usage error.
    eCommand Command = eCommand::Convert;
    int Option;
    while ((Option = getopt_long(argc, argv, "C:j:qu", LONG_OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        case 'C':
            a_Line.m_Directories.push_back(optarg);
            break;
        case 'j':
            if (!ParseJobs(optarg, Options.m_Jobs))
            {
                fprintf(stderr, "region2pak: invalid number of jobs '%s'\n", optarg);
                return eCommand::UsageError;
            }
            break;
        case OPTION_SALVAGE:
            Options.m_bSalvage = true;
            break;
        case OPTION_LEVEL:
            if (!ParseLevel(optarg, Options.m_Compression))
            {
                fprintf(stderr, "region2pak: invalid compression level '%s' (%d to %d)\n", optarg,
                        Pack::sCompression::MIN_LEVEL, Pack::sCompression::MAX_LEVEL);
                return eCommand::UsageError;
            }
            break;
        case OPTION_KEEP_REST:
            Options.m_bKeepRest = true;
            break;
        case 'q':
            Options.m_bQuiet = true;
            break;
        case 'u':
            Options.m_bUpdate = true;
            break;
        case OPTION_HELP:
            Command = eCommand::Help;
            break;
        case OPTION_VERSION:
            // Help wins in either order: --help overwrites Version, and --version leaves Help
            // standing.
            if (Command != eCommand::Help)
            {
                Command = eCommand::Version;
            }
            break;
        default: // getopt_long has said what is wrong
            return eCommand::UsageError;
        }
    }
    // After the loop optind is the index of the first argument that is no option. For "region2pak
    // -j 4 r.0.0.mcr" argc is 4 and optind 3, which gives one name; with no names the list is
    // empty, which main tests below.
    Options.m_Names.assign(argv + optind, argv + argc);
    return Command;
}

// Each chdir starts from where the last one led, so "-C a -C b" ends in a/b. A failure stops
// there, with the directories before it already entered.
bool EnterDirectories(const std::vector<std::string>& a_Directories)
{
    for (const std::string& Directory : a_Directories)
    {
        if (chdir(Directory.c_str()) != 0)
        {
            fprintf(stderr, "region2pak: cannot enter %s: %s\n", Directory.c_str(),
                    strerror(errno));
            return false;
        }
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Belongs before any worker is forked. A process can inherit an ignored SIGCHLD, and then the
    // kernel reaps children unseen: wait4 in cWorkers.cpp gets ECHILD and the files count as
    // failed.
    RestoreChildSignal();
    cWholeFileWriter::SetProgram("region2pak");
    Support::CheckOutputAtExit("region2pak");
    // Every chunk allocates and frees the same few large buffers; keeping the freed memory
    // in the heap spares the kernel from handing out (and zeroing) those pages again.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    // Blocks below 16 MiB normally come from the heap, where the 64 MiB trim threshold can keep
    // them after they are freed; a larger one gets its own mapping, which goes back to the kernel
    // at once.
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    sCommandLine Line;
    switch (ParseCommandLine(argc, argv, Line))
    {
    case eCommand::Help:
        fputs(USAGE, stdout);
        return 0;
    case eCommand::Version:
        Support::PrintVersion("region2pak");
        return 0;
    case eCommand::UsageError:
        fputs(USAGE, stderr);
        return 2;
    case eCommand::Convert:
        break;
    }
    // Must come before DimensionFolders and RunBatch, since "region/" and "world" are looked up
    // from the current directory.
    if (!EnterDirectories(Line.m_Directories))
    {
        return 1;
    }
    // -C names a save folder: every dimension of it is converted.
    Line.m_Options.m_bEveryDimension =
        !Line.m_Directories.empty() && Line.m_Options.m_Names.empty();
    // Temporaries of runs on this host that ended without cleaning up (a power cut, a kill).
    for (const std::string& Folder : DimensionFolders(Line.m_Options))
    {
        // "world" is appended without a separator, so Folder has to be empty or end in a slash.
        // Clearing comes before RunBatch, when this run has no temporaries of its own yet.
        cWholeFileWriter::RemoveLeftOvers(Folder + "world");
    }
    return RunBatch(Line.m_Options);
}
