/*
 * Builds the hint texts that tell a person what to run after a failure, and gathers them for
 * standard error. The advice functions return plain text, which cNextSteps::Add collects and Print
 * writes out. The permission functions also question the file system, and give "" when they find
 * no permission to name. Add passes over "", so their result can be added unchecked.
 */
#include "support/NextStep.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace Support
{

namespace
{

std::string WithSlash(const std::string& a_Folder)
{
    return (!a_Folder.empty() && (a_Folder.back() == '/')) ? a_Folder : a_Folder + "/";
}

// Refused by permission, not missing: only then is there a permission to name.
bool Refused(const std::string& a_Path, int a_Mode)
{
    // errno is read only after access() has failed, since a successful call need not reset it. A
    // missing path gives ENOENT and so counts as not refused.
    return (access(a_Path.c_str(), a_Mode) != 0) && (errno == EACCES);
}

} // namespace

void cNextSteps::Add(const std::string& a_Advice)
{
    if (!a_Advice.empty() && (std::find(m_Hints.begin(), m_Hints.end(), a_Advice) == m_Hints.end()))
    {
        m_Hints.push_back(a_Advice);
    }
}

std::string HintLine(const char* a_Program, const std::string& a_Advice)
{
    return std::string(a_Program) + ": hint: " + a_Advice + "\n";
}

void cNextSteps::Print() const
{
    // The list is kept, so a second call prints the same hints again.
    for (const std::string& Hint : m_Hints)
    {
        fputs(HintLine(m_Program, Hint).c_str(), stderr);
    }
}

std::string DamagedChunksAdvice(const std::string& a_Region)
{
    return "regioncheck " + a_Region + " names the damaged chunks; " + MendAdvice(a_Region);
}

std::string MendAdvice(const std::string& a_Region)
{
    return "regionfix --in-place " + a_Region +
           " mends what it can, or region2pak --salvage converts the rest of each file";
}

std::string FromBackupAdvice(const std::string& a_Region)
{
    return "with a backup of the save at hand, regionfix --from-backup DIR --in-place " +
           a_Region + " takes the chunks left out from it";
}

std::string StoppedRunAdvice()
{
    return "region2pak -u goes on where the run stopped: it passes over every file whose pack "
           "is up to date";
}

std::string MissingFoldersAdvice(const std::vector<std::string>& a_Folders)
{
    std::string Folders;
    for (const std::string& Folder : a_Folders)
    {
        // Each name brings its own leading space, so "a" and "b" end the advice as "mkdir a b".
        Folders += " " + Folder;
    }
    return std::string("make the missing folder") + ((a_Folders.size() == 1) ? "" : "s") +
           " for the packs and run again: mkdir" + Folders;
}

std::string ShortRegionAdvice(const std::string& a_Region)
{
    return "a region file shorter than its tables holds no chunk; regionfix --in-place " +
           a_Region + " makes it a region file of no chunks (the original is kept)";
}

// The search starts at 1 to pass over the root's slash. For "/a/b/c" the loop tests "/a" and then
// "/a/b"; "c" is left to the checks below.
std::string MissingPermission(const std::string& a_Path, eAccess a_Access)
{
    // Every folder on the way must be searchable; the working directory is.
    for (size_t Slash = a_Path.find('/', 1); Slash != std::string::npos;
         Slash = a_Path.find('/', Slash + 1))
    {
        const std::string Folder = a_Path.substr(0, Slash);
        if (Refused(Folder, X_OK))
        {
            return "search permission on the folder " + WithSlash(Folder);
        }
    }
    if (a_Access == eAccess::Write)
    {
        // Making a file in a folder takes search permission as well as write.
        return Refused(a_Path, W_OK | X_OK) ? "write permission on the folder " + WithSlash(a_Path)
                                            : "";
    }
    if (!Refused(a_Path, R_OK))
    {
        return "";
    }
    return "read permission on " + a_Path;
}

std::string PermissionAdvice(const std::string& a_Path, eAccess a_Access)
{
    // The first letter of this text picks the chmod letter: "search" gives x, "read" r and "write"
    // w. Rewording MissingPermission's results would change the command.
    const std::string Missing = MissingPermission(a_Path, a_Access);
    if (Missing.empty())
    {
        return "";
    }
    // The letter chmod gives the permission by, and the path it is given on.
    const char Letter = (Missing[0] == 's') ? 'x' : Missing[0];
    const std::string On = Missing.substr(Missing.rfind(' ') + 1);
    return "this user lacks " + Missing + ": its owner (or root) can grant it with chmod +" +
           Letter + " " + On;
}

} // namespace Support
