#include "support/ProgramSupport.h"

#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <tuple>

#ifndef REGION2PAK_VERSION
#define REGION2PAK_VERSION "unknown"
#endif

namespace Support
{

namespace
{

const char* g_Program = "";

// Flushes and closes standard output; false when something written to it was lost, with
// a_Error the reason when this flush or close met it. It is 0 when an earlier write failed:
// stdio then drops what it could not write and keeps only its error flag. Standard output
// closed from the start (the program run with ">&-") is no failure while nothing was written.
bool CloseStandardOutput(int& a_Error)
{
    a_Error = 0;
    const bool bFailedBefore = (ferror(stdout) != 0);
    errno = 0;
    if (fflush(stdout) != 0)
    {
        a_Error = (errno != 0) ? errno : EIO;
    }
    // In sync with stdio (the default), std::cout writes through stdout and holds nothing of
    // its own; out of sync, it has its own buffer and error state.
    std::cout.flush();
    const bool bStreamFailed = std::cout.bad();
    errno = 0;
    if ((fclose(stdout) != 0) && (errno != EBADF) && (a_Error == 0))
    {
        a_Error = errno;
    }
    return !bFailedBefore && !bStreamFailed && (a_Error == 0);
}

void CheckOutput()
{
    int Error = 0;
    if (!CloseStandardOutput(Error))
    {
        if (Error != 0)
        {
            fprintf(stderr, "%s: write error: %s\n", g_Program, strerror(Error));
        }
        else
        {
            fprintf(stderr, "%s: write error\n", g_Program);
        }
        _exit(1);
    }
    // Standard error stays open for whatever runs after this (a sanitizer's report).
    if ((fflush(stderr) != 0) || (ferror(stderr) != 0))
    {
        _exit(1);
    }
}

// The text before the first ".", or all of it when there is none.
std::string UpToDot(const std::string& a_Text)
{
    return a_Text.substr(0, a_Text.find('.'));
}

// The text after the first ".", or all of it when there is none.
std::string AfterDot(const std::string& a_Text)
{
    size_t Dot = a_Text.find('.');
    return (Dot == std::string::npos) ? a_Text : a_Text.substr(Dot + 1);
}

bool EndsWithMcr(const std::string& a_Name)
{
    return (a_Name.size() >= 4) && (a_Name.compare(a_Name.size() - 4, 4, ".mcr") == 0);
}

} // namespace

std::string PackNameFor(const std::string& a_EntryName)
{
    std::string Remainder = (a_EntryName.size() > 2) ? a_EntryName.substr(2) : std::string();
    return "X" + UpToDot(Remainder) + "_Z" + UpToDot(AfterDot(Remainder)) + ".pak";
}

std::vector<size_t> PackWriters(const std::vector<std::string>& a_Names, bool a_bInOrder)
{
    auto Better = [&](size_t a_This, size_t a_Than)
    {
        const bool bThis = EndsWithMcr(a_Names[a_This]);
        const bool bThan = EndsWithMcr(a_Names[a_Than]);
        if (bThis != bThan)
        {
            return bThis;
        }
        return a_bInOrder ? (a_This < a_Than) : (a_Names[a_This] < a_Names[a_Than]);
    };
    // Pack name -> the entry that writes it.
    std::map<std::string, size_t> Writer;
    std::vector<std::string> Packs;
    Packs.reserve(a_Names.size());
    for (size_t Index = 0; Index < a_Names.size(); ++Index)
    {
        Packs.push_back(PackNameFor(a_Names[Index]));
        auto Found = Writer.emplace(Packs.back(), Index);
        if (!Found.second && Better(Index, Found.first->second))
        {
            Found.first->second = Index;
        }
    }
    std::vector<size_t> Writers;
    Writers.reserve(a_Names.size());
    for (const std::string& Pack : Packs)
    {
        Writers.push_back(Writer[Pack]);
    }
    return Writers;
}

bool IsRegionName(const std::string& a_Name)
{
    return a_Name.find(REGION_NAME_PART) != std::string::npos;
}

bool IsNewerRegionName(const std::string& a_Name)
{
    return a_Name.find(NEWER_REGION_NAME_PART) != std::string::npos;
}

bool ParseNumber(const char* a_Text, long long a_Min, long long a_Max, long long& a_Value)
{
    if (a_Text == nullptr)
    {
        return false;
    }
    // strtoll alone would also take leading blanks.
    const char* Digits = a_Text + (((*a_Text == '-') || (*a_Text == '+')) ? 1 : 0);
    if (!isdigit(static_cast<unsigned char>(*Digits)))
    {
        return false;
    }
    char* End = nullptr;
    errno = 0;
    const long long Value = strtoll(a_Text, &End, 10);
    if ((errno != 0) || (*End != '\0') || (Value < a_Min) || (Value > a_Max))
    {
        return false;
    }
    a_Value = Value;
    return true;
}

long CoreCount(long a_Max)
{
    // The cores this process may run on (taskset, a container's cpuset), not all online.
    cpu_set_t Allowed;
    CPU_ZERO(&Allowed);
    const long Cores = (sched_getaffinity(0, sizeof(Allowed), &Allowed) == 0)
                           ? CPU_COUNT(&Allowed)
                           : sysconf(_SC_NPROCESSORS_ONLN);
    return (Cores < 1) ? 1 : ((Cores > a_Max) ? a_Max : Cores);
}

std::string JobsError(long a_Max)
{
    return "-j takes a number of files from 1 to " + std::to_string(a_Max) +
           ", or 0 for one per core";
}

bool ParseJobs(const char* a_Text, long a_Max, long& a_Jobs)
{
    long Jobs = 0;
    if (!ParseNumber(a_Text, 0, a_Max, Jobs))
    {
        return false;
    }
    a_Jobs = (Jobs == 0) ? CoreCount(a_Max) : Jobs;
    return true;
}

std::string BadOptionError(const std::string& a_Arg, int a_Option)
{
    if (a_Arg.compare(0, 2, "--") == 0)
    {
        return (a_Option != 0) ? a_Arg.substr(0, a_Arg.find('=')) + " takes no value"
                               : "unknown option " + a_Arg;
    }
    return std::string("unknown option -") + static_cast<char>(a_Option);
}

bool AnswerHelpOrVersion(bool a_bHelp, bool a_bVersion, const char* a_Usage, const char* a_Program)
{
    if (a_bHelp)
    {
        printf("%s", a_Usage);
        return true;
    }
    if (a_bVersion)
    {
        PrintVersion(a_Program);
        return true;
    }
    return false;
}

bool cInputFiles::sIdentity::operator<(const sIdentity& a_Other) const
{
    return std::tie(m_Device, m_Inode) < std::tie(a_Other.m_Device, a_Other.m_Inode);
}

bool cInputFiles::IdentityOf(const std::string& a_Path, sIdentity& a_Identity)
{
    struct stat Info;
    if (stat(a_Path.c_str(), &Info) != 0)
    {
        return false;
    }
    a_Identity = {Info.st_dev, Info.st_ino};
    return true;
}

namespace
{

// realpath(3) as a string; "" when it fails.
std::string RealPath(const std::string& a_Path)
{
    std::unique_ptr<char, void (*)(void*)> Resolved(realpath(a_Path.c_str(), nullptr), free);
    return (Resolved != nullptr) ? std::string(Resolved.get()) : std::string();
}

} // namespace

bool cPathResolver::Resolve(const std::string& a_Path, std::string& a_Resolved, struct stat& a_Info)
{
    a_Resolved.clear();
    if (lstat(a_Path.c_str(), &a_Info) != 0)
    {
        return false;
    }
    const size_t Slash = a_Path.find_last_of('/');
    const std::string Name = (Slash == std::string::npos) ? a_Path : a_Path.substr(Slash + 1);
    if (S_ISLNK(a_Info.st_mode) || Name.empty() || (Name == ".") || (Name == ".."))
    {
        a_Resolved = RealPath(a_Path);
        return true;
    }
    const std::string Folder = (Slash == std::string::npos) ? "."
                               : (Slash == 0)               ? "/"
                                                            : a_Path.substr(0, Slash);
    auto Found = m_Folders.find(Folder);
    if (Found == m_Folders.end())
    {
        Found = m_Folders.emplace(Folder, RealPath(Folder)).first;
    }
    if (Found->second.empty())
    {
        a_Resolved = RealPath(a_Path); // a folder that cannot be listed, say
        return true;
    }
    a_Resolved = ((Found->second == "/") ? "" : Found->second) + "/" + Name;
    return true;
}

void cInputFiles::Add(const std::string& a_Path)
{
    struct stat Info;
    std::string Resolved;
    if (!m_Resolver.Resolve(a_Path, Resolved, Info))
    {
        return;
    }
    // What is not a symlink is its own file, so lstat told both.
    const bool bLink = S_ISLNK(Info.st_mode);
    if (bLink && (stat(a_Path.c_str(), &Info) != 0))
    {
        return;
    }
    const sIdentity Identity = {Info.st_dev, Info.st_ino};
    m_Inputs.emplace(Identity, a_Path);
    m_Holders.emplace(Identity, a_Path);
    // The folders above the file itself, and above the link's name when it is a link (when it
    // is not, those are the same folders).
    const size_t Last = Resolved.find_last_of('/');
    if (Last != std::string::npos)
    {
        AddFolders((Last == 0) ? "/" : Resolved.substr(0, Last), a_Path);
    }
    if (!bLink)
    {
        return;
    }
    const size_t Slash = a_Path.find_last_of('/');
    const std::string Folder = (Slash == std::string::npos) ? "." : a_Path.substr(0, Slash + 1);
    const std::string LinkFolder = RealPath(Folder);
    if (!LinkFolder.empty())
    {
        AddFolders(LinkFolder, a_Path);
    }
}

void cInputFiles::AddFolders(const std::string& a_Folder, const std::string& a_Input)
{
    std::string Folder = a_Folder;
    // A folder noted before has its own folders noted too.
    while (m_Noted.insert(Folder).second)
    {
        sIdentity Identity;
        if (IdentityOf(Folder, Identity))
        {
            m_Holders.emplace(Identity, a_Input);
        }
        const size_t Slash = Folder.find_last_of('/');
        if ((Slash == std::string::npos) || (Folder == "/"))
        {
            return;
        }
        Folder = (Slash == 0) ? "/" : Folder.substr(0, Slash);
    }
}

std::string cInputFiles::Find(const std::string& a_Path) const
{
    sIdentity Identity;
    if (!IdentityOf(a_Path, Identity))
    {
        return "";
    }
    auto Found = m_Inputs.find(Identity);
    return (Found != m_Inputs.end()) ? Found->second : "";
}

std::string cInputFiles::FindOpen(int a_Descriptor) const
{
    struct stat Info;
    if ((fstat(a_Descriptor, &Info) != 0) || !S_ISREG(Info.st_mode))
    {
        return "";
    }
    auto Found = m_Inputs.find({Info.st_dev, Info.st_ino});
    return (Found != m_Inputs.end()) ? Found->second : "";
}

std::string cInputFiles::FindWithin(const std::string& a_Folder) const
{
    sIdentity Identity;
    if (!IdentityOf(a_Folder, Identity))
    {
        return "";
    }
    auto Found = m_Holders.find(Identity);
    return (Found != m_Holders.end()) ? Found->second : Find(a_Folder);
}

std::string ReplacesInputError(const std::string& a_Output, const std::string& a_Input)
{
    return a_Output + " would replace the input " + a_Input + "; nothing written";
}

std::string StandardOutputIsInputError(const std::string& a_Input)
{
    return "standard output is the input " + a_Input + "; nothing written";
}

std::string StandardOutputIntoInput(const std::vector<std::string>& a_Paths)
{
    cInputFiles Inputs;
    for (const std::string& Path : a_Paths)
    {
        Inputs.Add(Path);
    }
    const std::string Input = Inputs.FindOpen(STDOUT_FILENO);
    return Input.empty() ? "" : StandardOutputIsInputError(Input);
}

void KeepFreedMemory()
{
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

void PrintVersion(const char* a_Program)
{
    printf("%s %s\n", a_Program, REGION2PAK_VERSION);
}

void CheckOutputAtExit(const char* a_Program)
{
    g_Program = a_Program;
    // An oversized write is a failed write: the file it was for fails, and the run reports it.
    signal(SIGXFSZ, SIG_IGN);
    atexit(CheckOutput);
}

} // namespace Support
