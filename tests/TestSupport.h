// Scratch directories and shell commands for tests that run programs or touch files.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace TestSupport
{

// A fresh directory under the system's temporary folder, removed with everything in it.
class cTempDir
{
  public:
    explicit cTempDir(const std::string& a_Prefix = "region2pak-test")
    {
        std::string Pattern =
            (std::filesystem::temp_directory_path() / (a_Prefix + "-XXXXXX")).string();
        if (mkdtemp(Pattern.data()) != nullptr)
        {
            m_Dir = Pattern;
        }
    }
    ~cTempDir()
    {
        std::error_code Ignored;
        std::filesystem::remove_all(m_Dir, Ignored);
    }
    cTempDir(const cTempDir&) = delete;
    cTempDir& operator=(const cTempDir&) = delete;

    // Empty when the directory could not be made.
    const std::filesystem::path& Dir() const { return m_Dir; }
    std::string Path(const std::string& a_Name) const { return (m_Dir / a_Name).string(); }
    // Writes a file inside; returns its path.
    std::string Write(const std::string& a_Name, const std::string& a_Bytes) const
    {
        std::string FilePath = Path(a_Name);
        std::ofstream(FilePath, std::ios::binary) << a_Bytes;
        return FilePath;
    }

  private:
    std::filesystem::path m_Dir;
};

// Single-quotes a word for the shell (the test paths hold no quotes).
inline std::string Quote(const std::string& a_Text)
{
    return "'" + a_Text + "'";
}

// Runs a shell command; returns its exit status (-1 when it did not exit normally) and what
// it wrote to standard output.
inline int RunCommand(const std::string& a_Command, std::string& a_Out)
{
    a_Out.clear();
    FILE* Pipe = popen(a_Command.c_str(), "r");
    if (Pipe == nullptr)
    {
        return -1;
    }
    char Chunk[65536];
    size_t Got;
    while ((Got = fread(Chunk, 1, sizeof(Chunk), Pipe)) > 0)
    {
        a_Out.append(Chunk, Got);
    }
    int Status = pclose(Pipe);
    return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
}

} // namespace TestSupport
