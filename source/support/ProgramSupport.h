// What every program shares: its numbers on the command line, the region-file name test, the
// check that an output is none of its inputs and the check of its output at exit.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

namespace Support
{

// What a region file's name holds: every entry of a folder whose name contains it is a
// region file.
constexpr const char* REGION_NAME_PART = ".mcr";

bool IsRegionName(const std::string& a_Name);

// The newer region format's files, which this format's readers do not read; a folder of only
// those is worth a word to the user.
constexpr const char* NEWER_REGION_NAME_PART = ".mca";

bool IsNewerRegionName(const std::string& a_Name);

// The pack a region file's entry gives: r.X.Z.mcr gives XX_ZZ.pak (the text after the name's
// first two characters, cut at its dots).
std::string PackNameFor(const std::string& a_EntryName);

// One writer per pack. For each of a_Names, the index in a_Names of the entry that writes its
// pack (its own index when it is that writer). Of the entries that give one pack, one whose
// name ends in ".mcr" wins over the others (r.0.0.mcr over r.0.0.mcr.bak); among equals, the
// first in a_Names when a_bInOrder (names the user gave, in the order given), otherwise the
// first by name, since a folder lists its entries in no set order.
std::vector<size_t> PackWriters(const std::vector<std::string>& a_Names, bool a_bInOrder);

// A decimal number from a_Min to a_Max: digits with an optional sign and nothing else (no
// blanks, no empty text). False, leaving a_Value alone, for anything else or one out of range.
bool ParseNumber(const char* a_Text, long long a_Min, long long a_Max, long long& a_Value);

// The same into a narrower integer; a_Min and a_Max lie within its range.
template <typename tNumber>
bool ParseNumber(const char* a_Text, long long a_Min, long long a_Max, tNumber& a_Value)
{
    static_assert(std::is_integral<tNumber>::value, "a whole number");
    long long Value = 0;
    if (!ParseNumber(a_Text, a_Min, a_Max, Value) ||
        (static_cast<long long>(static_cast<tNumber>(Value)) != Value))
    {
        return false;
    }
    a_Value = static_cast<tNumber>(Value);
    return true;
}

// The jobs that "-j 0" stands for: one per core, at least 1 and at most a_Max.
long CoreCount(long a_Max);

// The usage error of a -j that is not a number of jobs up to a_Max, or 0.
std::string JobsError(long a_Max);

// A -j value: 1 to a_Max jobs, or 0 for one per core. False, leaving a_Jobs alone, for
// anything else.
bool ParseJobs(const char* a_Text, long a_Max, long& a_Jobs);

// The usage error of an option getopt_long refused: a_Arg is the argument it stopped at
// (argv[optind - 1]), a_Option its optopt (for a long option, nonzero when the option is known
// but was given a value).
std::string BadOptionError(const std::string& a_Arg, int a_Option);

// What a program does when asked for --help (a_Usage on standard output) or --version; false
// when asked for neither.
bool AnswerHelpOrVersion(bool a_bHelp, bool a_bVersion, const char* a_Usage, const char* a_Program);

// For a program whose every chunk allocates and frees the same few buffers: the freed memory
// stays in the heap instead of going back to the kernel each time.
void KeepFreedMemory();

// Paths resolved as realpath(3) resolves them, each folder once: a path that is not itself a
// symlink is its folder's resolved path and its own name, so a folder of many inputs costs one
// lstat per file instead of a readlink per part of each path.
class cPathResolver
{
  public:
    // False when a_Path does not exist (lstat fails); a_Info is then what lstat gives (the
    // link itself, for a symlink), and a_Resolved the path with every symlink resolved, ""
    // when that cannot be told (a dangling symlink).
    bool Resolve(const std::string& a_Path, std::string& a_Resolved, struct stat& a_Info);

  private:
    std::map<std::string, std::string> m_Folders; // as named: resolved, "" when it cannot be
};

// The files and folders a run reads, known by what they are (device and inode, links
// followed) rather than by how they are spelled, so that an output named through ./ or ../, a
// symlink or a hard link is still recognised as one of them.
class cInputFiles
{
  public:
    // An input file or folder; one that does not exist is left out.
    void Add(const std::string& a_Path);

    // The input a_Path is, its links followed; "" when it is none of them or does not exist.
    std::string Find(const std::string& a_Path) const;

    // The input that the open descriptor a_Descriptor writes into, when it is a regular file
    // (standard output sent with ">>" into an input); "" otherwise.
    std::string FindOpen(int a_Descriptor) const;

    // An input that a_Folder is or holds at any depth (so writing into a_Folder could
    // replace it); "" when none.
    std::string FindWithin(const std::string& a_Folder) const;

  private:
    struct sIdentity
    {
        dev_t m_Device;
        ino_t m_Inode;
        bool operator<(const sIdentity& a_Other) const;
    };
    static bool IdentityOf(const std::string& a_Path, sIdentity& a_Identity);
    // Notes the resolved a_Folder and every folder above it up to the root as holding a_Input.
    void AddFolders(const std::string& a_Path, const std::string& a_Input);

    std::map<sIdentity, std::string> m_Inputs;  // each input, by what it is
    std::map<sIdentity, std::string> m_Holders; // it and each folder above it: the first it holds
    std::set<std::string> m_Noted;              // the resolved folders noted in m_Holders
    cPathResolver m_Resolver;
};

// The usage error of an output that is an input: "<a_Output> would replace the input
// <a_Input>; nothing written", a_Output saying what the output is ("the picture map.png").
std::string ReplacesInputError(const std::string& a_Output, const std::string& a_Input);
// The same for standard output sent into an input: "standard output is the input <a_Input>;
// nothing written".
std::string StandardOutputIsInputError(const std::string& a_Input);

// StandardOutputIsInputError for the one of a_Paths that standard output writes into (a
// report sent with ">>" into a file the run reads); "" when it writes into none of them.
std::string StandardOutputIntoInput(const std::vector<std::string>& a_Paths);

// Prints "<a_Program> <version>" on standard output: the one version of every program, the
// project's.
void PrintVersion(const char* a_Program);

// Makes the program's exit check that everything it wrote reached standard output and
// standard error: at exit, standard output is flushed and closed, and if a write to either
// failed the program prints "<a_Program>: write error: <reason>" on standard error (while it
// can still be written) and exits 1. A write beyond the file-size limit (ulimit -f) fails
// with EFBIG like any other failed write, instead of ending the program by SIGXFSZ. Call once,
// first thing in main.
void CheckOutputAtExit(const char* a_Program);

} // namespace Support
