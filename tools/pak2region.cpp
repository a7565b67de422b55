// pak2region: region files made again from chunk packs and the side files region2pak
// --keep-rest writes beside them, the way back to the format every other tool reads.
#include "formats/PackFormat.h"
#include "formats/RestFormat.h"
#include "pak2region/cRebuild.h"
#include "support/Endian.h"
#include "support/EndingSignals.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"

#include <dirent.h>
#include <getopt.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace
{

// Handed to AnswerHelpOrVersion for --help; main prints it on standard error after a usage error.
const char USAGE[] =
    "Usage: pak2region -o DIR [--force] [-q] PACK...\n"
    "Makes region files again from chunk packs and their side files (X<x>_Z<z>.rest\n"
    "beside X<x>_Z<z>.pak, written by region2pak --keep-rest): DIR/r.<x>.<z>.mcr for each\n"
    "pack, every chunk in its slot with its timestamp and its document byte for byte as\n"
    "it was, and chunks the conversion left out as they were stored. A PACK that is a\n"
    "folder stands for every .pak file in it (world/, say).\n"
    "\n"
    "  -o, --output=DIR  write the region files into DIR (made when missing)\n"
    "  -f, --force       replace region files that stand in DIR already\n"
    "  -q, --quiet       no line per file on standard error\n"
    "      --help        print this help and exit\n"
    "      --version     print the version and exit\n"
    "\n"
    "A pack without its side file is refused. A file is never written through a symlink\n"
    "nor over one of the packs or side files read, and appears whole or not at all.\n"
    "Chunks whose record could not be read at all are left out of the region file; their\n"
    "bytes stay in the side file (nbtdump shows them).\n"
    "\n"
    "Exit status:\n"
    "  0  every region file was written\n"
    "  1  a pack or side file cannot be read, is damaged or the two are not a pair, or a\n"
    "     file cannot be written\n"
    "  2  a usage error, or a region file stands in DIR already and --force is not given\n"
    "     (nothing is written then)\n"
    "  128+N  ended by signal N (SIGHUP, SIGINT, SIGQUIT, SIGPIPE or SIGTERM: the shell\n"
    "         shows 130 after Ctrl-C); no file is left half written\n";

// Filled by ParseCommandLine. When that returns Run, m_Output is not empty and m_Inputs holds at
// least one operand.
struct sOptions
{
    std::string m_Output;
    bool m_bForce = false;
    bool m_bQuiet = false;
    std::vector<std::string> m_Inputs;
};

// One region file to make: its pack, side file and output.
struct sJob
{
    // For a folder that could not be listed this is the operand itself, so the error line can name
    // it.
    std::string m_Pack;
    std::string m_Rest;
    // Stays empty when the side file's head gave no region. Plan skips such a job in its checks of
    // the outputs, and Make reports its m_Error.
    std::string m_Output;
    std::string m_Error; // why it cannot be made, found before any is written
};

bool EndsWith(const std::string& a_Text, const std::string& a_End)
{
    // The length test guards the subtraction, which would wrap for a text shorter than the ending.
    // For X0_Z0.pak and .pak the compare starts at 9 - 4 = 5.
    return (a_Text.size() >= a_End.size()) &&
           (a_Text.compare(a_Text.size() - a_End.size(), a_End.size(), a_End) == 0);
}

// The packs an operand stands for: itself, or a folder's .pak files by name; false when a
// folder cannot be listed.
bool PacksOf(const std::string& a_Input, std::vector<std::string>& a_Packs)
{
    struct stat Info;
    // A path that stat cannot reach is passed on as a pack, so the error comes later from the
    // attempt to read it. As stat follows links, a link to a folder is listed like the folder.
    if ((stat(a_Input.c_str(), &Info) != 0) || !S_ISDIR(Info.st_mode))
    {
        a_Packs.push_back(a_Input);
        return true;
    }
    DIR* Listing = opendir(a_Input.c_str());
    if (Listing == nullptr)
    {
        fprintf(stderr, "pak2region: cannot list %s: %s\n", a_Input.c_str(), strerror(errno));
        return false;
    }
    std::vector<std::string> Names;
    while (dirent* Entry = readdir(Listing))
    {
        const std::string Name = Entry->d_name;
        // Hidden names are passed over, a bare .pak among them. Name[0] is there to read because
        // the ending has already matched.
        if (EndsWith(Name, ".pak") && (Name[0] != '.'))
        {
            Names.push_back(Name);
        }
    }
    closedir(Listing);
    // readdir promises no order; sorting makes the jobs and their messages come out the same on
    // each run.
    std::sort(Names.begin(), Names.end());
    const std::string Folder = EndsWith(a_Input, "/") ? a_Input : a_Input + "/";
    for (const std::string& Name : Names)
    {
        a_Packs.push_back(Folder + Name);
    }
    return true;
}

std::string RestPathFor(const std::string& a_Pack)
{
    // Only the file name goes through NameForPack, and the folder is put back in front. For
    // world/X0_Z0.pak the slash is at 5, so world/ is kept and the name starts at 6; without a
    // slash the folder part is empty.
    const size_t Slash = a_Pack.rfind('/');
    const size_t NameAt = (Slash == std::string::npos) ? 0 : Slash + 1;
    return a_Pack.substr(0, NameAt) + Rest::NameForPack(a_Pack.substr(NameAt));
}

// A well-formed pack that holds no chunk, by the pack reader.
bool IsPackOfNoChunks(const std::string& a_Pack)
{
    Pack::sPack Parsed;
    // ReadIndex gives back a problem text, so a pack that cannot be read is not taken for an empty
    // one. The count is looked at only after a good read.
    return Pack::ReadIndex(a_Pack, Parsed).empty() && (Parsed.m_Count == 0);
}

// The region a side file's head names, read without trusting the rest of it (the whole file
// is checked when it is read for its region file); false when the head cannot be read.
bool RegionOfHead(const std::string& a_Rest, Rest::sRest& a_Region, std::string& a_Error)
{
    Support::cInputFile File;
    std::vector<unsigned char> Head;
    struct stat Info;
    // lstat sees the link itself, so a side file that is a dangling link fails at Open with that
    // error. The hint about --keep-rest is kept for a name that does not exist at all.
    if ((lstat(a_Rest.c_str(), &Info) != 0) && (errno == ENOENT))
    {
        a_Error = "no side file " + a_Rest + " beside it: convert with region2pak --keep-rest";
        return false;
    }
    if (!File.Open(a_Rest))
    {
        a_Error = "cannot open " + a_Rest + ": " + File.Error();
        return false;
    }
    if (!File.ReadAt(0, Rest::HEAD_BYTES, Head))
    {
        a_Error = a_Rest + ": too short for a side file";
        return false;
    }
    // The two coordinates are little-endian 64-bit values at bytes 8 and 16, so HEAD_BYTES must
    // cover at least 24 bytes. The cast to signed brings back negative regions: eight FF bytes
    // give -1. Nothing else in a_Region is filled.
    a_Region.m_RegionX = static_cast<int64_t>(Endian::ReadLittle64(Head.data() + 8));
    a_Region.m_RegionZ = static_cast<int64_t>(Endian::ReadLittle64(Head.data() + 16));
    return true;
}

// Tells whether two paths lead to one file, whatever they are called. The inode alone would not
// do, as it is unique only within its device.
struct sIdentity
{
    dev_t m_Device;
    ino_t m_Inode;
    bool operator<(const sIdentity& a_Other) const
    {
        // Orders by device, then inode, the strict ordering std::set needs to find equal entries.
        return std::make_pair(m_Device, m_Inode) < std::make_pair(a_Other.m_Device, a_Other.m_Inode);
    }
};

void AddIdentity(const std::string& a_Path, std::set<sIdentity>& a_Inputs)
{
    struct stat Info;
    // Follows links, so the file that will really be read is recorded. A path that is missing adds
    // nothing.
    if (stat(a_Path.c_str(), &Info) == 0)
    {
        a_Inputs.insert({Info.st_dev, Info.st_ino});
    }
}

// Plans every region file and refuses, before anything is written, what must not be
// written: 2 for an output that stands already (without --force), is an input or is named
// twice; 0 otherwise. Jobs that cannot be made carry their error.
int Plan(const sOptions& a_Options, std::vector<sJob>& a_Jobs)
{
    // Works in two passes. The first builds the jobs and gathers the identity of each pack and
    // side file; the second judges the outputs. They cannot be merged, since an output may be the
    // input of a pack named later.
    std::vector<std::string> Packs;
    for (const std::string& Input : a_Options.m_Inputs)
    {
        if (!PacksOf(Input, Packs))
        {
            // A folder that cannot be listed becomes a job with an error, so the other operands
            // are still handled and the exit status ends up 1.
            sJob Failed;
            Failed.m_Pack = Input;
            Failed.m_Error = "cannot be listed";
            a_Jobs.push_back(Failed);
        }
    }
    std::set<sIdentity> Inputs;
    std::set<std::string> Outputs;
    for (const std::string& Pack : Packs)
    {
        sJob Job;
        Job.m_Pack = Pack;
        Job.m_Rest = RestPathFor(Pack);
        Rest::sRest Head;
        if (RegionOfHead(Job.m_Rest, Head, Job.m_Error))
        {
            // The output's name comes from the coordinates in the side file's head, not from the
            // pack's own name.
            Job.m_Output = a_Options.m_Output + "/" + Rebuild::RegionName(Head);
        }
        else if (IsPackOfNoChunks(Pack))
        {
            // What region2pak leaves for a region file shorter than its tables.
            Job.m_Error = "a pack of no chunks with no side file: it stands for a region file "
                          "that held none (shorter than its tables), so there is nothing to "
                          "make again";
        }
        AddIdentity(Job.m_Pack, Inputs);
        AddIdentity(Job.m_Rest, Inputs);
        a_Jobs.push_back(Job);
    }
    int Status = 0;
    for (const sJob& Job : a_Jobs)
    {
        if (Job.m_Output.empty())
        {
            continue;
        }
        struct stat Info;
        // lstat judges a link standing at the output name as itself. Info is filled only when this
        // succeeds, which is why the identity test below checks bStands first.
        const bool bStands = (lstat(Job.m_Output.c_str(), &Info) == 0);
        const char* Why = nullptr;
        // This test has to come first: the insert also records the name for the jobs that follow,
        // so it must run for each one. Paths are compared as text.
        if (!Outputs.insert(Job.m_Output).second)
        {
            Why = "is named by two packs";
        }
        else if (bStands && (Inputs.count({Info.st_dev, Info.st_ino}) != 0))
        {
            Why = "is one of the files read";
        }
        else if (bStands && !a_Options.m_bForce)
        {
            Why = "stands already (--force replaces it)";
        }
        if (Why != nullptr)
        {
            fprintf(stderr, "pak2region: %s %s; nothing written\n", Job.m_Output.c_str(), Why);
            // The loop goes on after a clash, so one run names each output that stands in the way.
            Status = 2;
        }
    }
    return Status;
}

// Makes one region file; false (said on standard error) when it cannot be made.
bool Make(const sJob& a_Job, bool a_bQuiet)
{
    if (!a_Job.m_Error.empty())
    {
        fprintf(stderr, "pak2region: %s: %s\n", a_Job.m_Pack.c_str(), a_Job.m_Error.c_str());
        return false;
    }
    Rest::sRest Rest;
    // Reads and checks the whole side file; Plan had looked at its head alone.
    std::string Error = Rest::Read(a_Job.m_Rest, Rest);
    if (!Error.empty())
    {
        fprintf(stderr, "pak2region: %s: %s\n", a_Job.m_Rest.c_str(), Error.c_str());
        return false;
    }
    // Plan cleared one output name. If the side file now names another region, that output was not
    // checked against the inputs or existing files, so the job is refused.
    if (a_Job.m_Output != a_Job.m_Output.substr(0, a_Job.m_Output.rfind('/') + 1) +
                              Rebuild::RegionName(Rest))
    {
        fprintf(stderr, "pak2region: %s: the side file changed while it was read\n",
                a_Job.m_Rest.c_str());
        return false;
    }
    std::string Pack;
    // The string called Pack does not hide the namespace in Pack::MaxFileBytes, as names before ::
    // are looked up without variables.
    Error = Support::ReadWholeFile(a_Job.m_Pack, Pack::MaxFileBytes(), Pack);
    if (!Error.empty())
    {
        fprintf(stderr, "pak2region: %s: %s\n", a_Job.m_Pack.c_str(), Error.c_str());
        return false;
    }
    std::string Region;
    Rebuild::sCounts Counts;
    // Builds the complete region in memory before the writer below exists, so a pack and side file
    // that do not fit together leave the output alone.
    Error = Rebuild::RegionBytes(Pack, Rest, Region, Counts);
    if (!Error.empty())
    {
        fprintf(stderr, "pak2region: %s with %s: %s\n", a_Job.m_Pack.c_str(),
                a_Job.m_Rest.c_str(), Error.c_str());
        return false;
    }
    cWholeFileWriter File(a_Job.m_Output);
    // Commit comes last and runs only after a full write. An earlier failure ends the chain
    // without it.
    if (!File || !File.Write(Region.data(), Region.size()) || !File.Commit())
    {
        // The writer's own error number is preferred, with errno used when it has none.
        fprintf(stderr, "pak2region: cannot write %s: %s\n", a_Job.m_Output.c_str(),
                strerror(File.Errno() != 0 ? File.Errno() : errno));
        return false;
    }
    // Quiet drops this success line only; the errors above are printed either way.
    if (!a_bQuiet)
    {
        fprintf(stderr, "pak2region: %s: %d chunks made again, %d as stored", a_Job.m_Output.c_str(),
                Counts.m_Entered, Counts.m_Stored);
        if (Counts.m_Unread > 0)
        {
            fprintf(stderr, ", %d unread left out (their bytes stay in %s)", Counts.m_Unread,
                    a_Job.m_Rest.c_str());
        }
        fprintf(stderr, "\n");
    }
    return true;
}

enum class eCommand
{
    Run,
    Answered,
    UsageError,
};

eCommand ParseCommandLine(int argc, char** argv, sOptions& a_Options)
{
    enum
    {
        // Starts above the range of a char, so these values cannot collide with the short option
        // letters.
        OPTION_HELP = 256,
        OPTION_VERSION,
    };
    static const option LONG_OPTIONS[] = {
        {"output", required_argument, nullptr, 'o'},
        {"force", no_argument, nullptr, 'f'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, OPTION_HELP},
        {"version", no_argument, nullptr, OPTION_VERSION},
        {nullptr, 0, nullptr, 0},
    };
    // Help and version are noted here and answered after the loop, so a bad option anywhere on the
    // line is still a usage error.
    bool bHelp = false;
    bool bVersion = false;
    int Option;
    // Silences getopt's own message, as the default case prints one of its own.
    opterr = 0;
    while ((Option = getopt_long(argc, argv, "o:fq", LONG_OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        case 'o':
            a_Options.m_Output = optarg;
            break;
        case 'f':
            a_Options.m_bForce = true;
            break;
        case 'q':
            a_Options.m_bQuiet = true;
            break;
        case OPTION_HELP:
            bHelp = true;
            break;
        case OPTION_VERSION:
            bVersion = true;
            break;
        default:
            fprintf(stderr, "pak2region: %s\n",
                    Support::BadOptionError(argv[optind - 1], optopt).c_str());
            return eCommand::UsageError;
        }
    }
    if (Support::AnswerHelpOrVersion(bHelp, bVersion, USAGE, "pak2region"))
    {
        return eCommand::Answered;
    }
    // getopt_long has moved past the options, so what is left from optind on are the operands.
    a_Options.m_Inputs.assign(argv + optind, argv + argc);
    // An empty value for -o counts as a missing one. When both are missing, the message is about
    // -o.
    if (a_Options.m_Output.empty() || a_Options.m_Inputs.empty())
    {
        fprintf(stderr, "pak2region: %s\n",
                a_Options.m_Output.empty() ? "-o DIR is required" : "no PACK given");
        return eCommand::UsageError;
    }
    return eCommand::Run;
}

} // namespace

// Runs in a fixed order: options, output folder, plan of all jobs, then the files one by one.
// Nothing is made again until Plan has accepted each output name.
int main(int argc, char** argv)
{
    Support::CheckOutputAtExit("pak2region");
    cWholeFileWriter::SetProgram("pak2region");
    sOptions Options;
    switch (ParseCommandLine(argc, argv, Options))
    {
    case eCommand::Answered:
        return 0;
    case eCommand::UsageError:
        fputs(USAGE, stderr);
        return 2;
    case eCommand::Run:
        break;
    }
    // Makes the last folder of the path only; a missing parent is an error and ends the run with
    // 1.
    if ((mkdir(Options.m_Output.c_str(), 0777) != 0) && (errno != EEXIST))
    {
        fprintf(stderr, "pak2region: cannot make %s: %s\n", Options.m_Output.c_str(),
                strerror(errno));
        return 1;
    }
    std::vector<sJob> Jobs;
    if (Plan(Options, Jobs) != 0)
    {
        return 2;
    }
    // Stands before the first writer is created, so a signal during any of the writes below is
    // covered.
    EndOnSignalsRemovingTemporaries(nullptr);
    bool bAll = true;
    for (const sJob& Job : Jobs)
    {
        // Make is on the left so that it runs for each job even after one has failed.
        bAll = Make(Job, Options.m_bQuiet) && bAll;
    }
    return bAll ? 0 : 1;
}
