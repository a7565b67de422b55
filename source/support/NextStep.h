// What a failure tells a person to run next: one line per class of failure on standard error,
// "<program>: hint: <advice>", after the program's summary and never on standard output. The
// advice of each class is worded here once, so that it reads the same in every program.
#pragma once

#include <string>
#include <vector>

namespace Support
{

// "<a_Program>: hint: <a_Advice>" and a newline.
std::string HintLine(const char* a_Program, const std::string& a_Advice);

// The hints of one run, printed together at its end.
class cNextSteps
{
  public:
    explicit cNextSteps(const char* a_Program) : m_Program(a_Program) {}

    // Notes a hint; "" and a hint noted already are passed over.
    void Add(const std::string& a_Advice);
    // Prints the hints in the order noted, one line each, on standard error.
    void Print() const;
    const std::vector<std::string>& Hints() const { return m_Hints; }

  private:
    const char* m_Program;
    std::vector<std::string> m_Hints;
};

// Damaged chunks in the region files of a_Region (a folder or a file): where to see and mend
// them, or how to convert the rest.
std::string DamagedChunksAdvice(const std::string& a_Region);

// The same, for a program that has named them already: how to mend or convert the rest.
std::string MendAdvice(const std::string& a_Region);

// Chunks left out (or removed by a repair) of the files of a_Region: a backup of the save can
// give them back.
std::string FromBackupAdvice(const std::string& a_Region);

// A conversion run that was stopped: how to go on without converting again what is done.
std::string StoppedRunAdvice();

// Folders that the packs had no place in: the command that makes them.
std::string MissingFoldersAdvice(const std::vector<std::string>& a_Folders);

// Region files shorter than their tables (a_Region a folder or a file): they hold no chunk,
// and regionfix turns them into region files that say so.
std::string ShortRegionAdvice(const std::string& a_Region);

// What a program wants of a path it was refused.
enum class eAccess
{
    Read,  // open a file, or list a folder
    Write, // make files in a folder
};

// The permission this process lacks for a_Access on a_Path: "search permission on the folder
// region/", "read permission on region/r.0.0.mcr" or "write permission on the folder world/",
// the first on the way that is missing; "" when none is (or the path is not there).
std::string MissingPermission(const std::string& a_Path, eAccess a_Access);

// The advice for a refused path: the permission missing and who can grant it; "" when no
// permission is missing.
std::string PermissionAdvice(const std::string& a_Path, eAccess a_Access);

} // namespace Support
