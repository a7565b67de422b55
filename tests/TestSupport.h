// Scratch directories and shell commands for tests that run programs or touch files.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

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

// What a program said: its exit status and both streams.
struct sRun
{
    int m_Status = -1;
    std::string m_Out;
    std::string m_Err;
};

// The whole of a file; "" when it cannot be read.
inline std::string FileBytes(const std::filesystem::path& a_Path)
{
    std::ifstream In(a_Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

// Ends this test program (SIGALRM) if the scope is not left within a_Seconds: a call that
// waits forever (on a FIFO, say) then fails the tests instead of holding them.
class cDeadline
{
  public:
    explicit cDeadline(unsigned a_Seconds) { alarm(a_Seconds); }
    ~cDeadline() { alarm(0); }
    cDeadline(const cDeadline&) = delete;
    cDeadline& operator=(const cDeadline&) = delete;
};

// Leaves a socket at a_Path (bound, then closed: the file stays); false when it cannot.
inline bool MakeSocketFile(const std::string& a_Path)
{
    sockaddr_un Address = {};
    Address.sun_family = AF_UNIX;
    if (a_Path.size() >= sizeof(Address.sun_path))
    {
        return false;
    }
    std::memcpy(Address.sun_path, a_Path.c_str(), a_Path.size() + 1);
    int Socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool bBound = (Socket >= 0) &&
                  (bind(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof(Address)) == 0);
    if (Socket >= 0)
    {
        close(Socket);
    }
    return bBound;
}

// A write lease on a file this process made: another process that opens the file waits in
// that open until the lease is released (or the kernel's lease-break-time passes), which
// holds that process at a known point with no timing involved.
class cLease
{
  public:
    explicit cLease(const std::string& a_Path)
    {
        m_Descriptor = open(a_Path.c_str(), O_RDONLY | O_CLOEXEC);
        // The notice of a waiting open comes as a signal; SIGURG is ignored unless handled.
        if ((m_Descriptor < 0) || (fcntl(m_Descriptor, F_SETSIG, SIGURG) != 0) ||
            (fcntl(m_Descriptor, F_SETLEASE, F_WRLCK) != 0) || (BreakSeconds() < 20))
        {
            Release();
        }
    }
    ~cLease() { Release(); }
    cLease(const cLease&) = delete;
    cLease& operator=(const cLease&) = delete;

    // False where the file system has no leases (or ends them within seconds).
    bool Held() const { return m_Descriptor >= 0; }

    // Waits until another process's open waits on the lease; false after 20 seconds.
    bool WaitUntilAnOpenWaits() const
    {
        auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (Held() && (std::chrono::steady_clock::now() < Deadline))
        {
            // A write lease that is being broken reports the lease it will be lowered to.
            if (fcntl(m_Descriptor, F_GETLEASE) != F_WRLCK)
            {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Lets the waiting opens go on (also while a forked child still holds the descriptor).
    void Release()
    {
        if (m_Descriptor >= 0)
        {
            fcntl(m_Descriptor, F_SETLEASE, F_UNLCK);
            close(m_Descriptor);
            m_Descriptor = -1;
        }
    }

  private:
    static int BreakSeconds()
    {
        std::ifstream File("/proc/sys/fs/lease-break-time");
        int Seconds = 0;
        File >> Seconds;
        return Seconds;
    }

    int m_Descriptor = -1;
};

// Fails chosen calls of a program through the fault shim (tests/FaultShim.cpp, whose header
// gives the rules): a shell prefix that preloads the shim with a_Rules into the next program.
#ifdef FAULTSHIM_PATH
inline std::string WithFaults(const std::string& a_Rules)
{
    // A sanitized program checks that its runtime comes first; the preloaded shim comes before it.
    return "env FAULTSHIM=" + Quote(a_Rules) + " LD_PRELOAD=" + Quote(FAULTSHIM_PATH) +
           " ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\" ";
}
#endif

// For tests of permissions, which root passes over: the unprivileged user runs take as theirs.
constexpr uid_t NOBODY = 65534;

// Gives a_Path and everything in it to NOBODY (links themselves, not what they name).
inline bool GiveToNobody(const std::filesystem::path& a_Path)
{
    std::error_code Error;
    bool bAll = (lchown(a_Path.c_str(), NOBODY, NOBODY) == 0);
    for (std::filesystem::recursive_directory_iterator It(a_Path, Error), End; !Error && (It != End);
         It.increment(Error))
    {
        bAll = (lchown(It->path().c_str(), NOBODY, NOBODY) == 0) && bAll;
    }
    return bAll && !Error;
}

// In a child process about to exec a program: drops root for NOBODY, for good; ends the child
// when it cannot, so that no run passes as root.
inline void BecomeNobody()
{
    if ((setgroups(0, nullptr) != 0) || (setgid(NOBODY) != 0) || (setuid(NOBODY) != 0))
    {
        _exit(126);
    }
}

// Whether NOBODY can reach a_Folder (search every folder on the way), asked of a child that
// has become NOBODY: the permissions of a folder only root may enter say no more than that.
inline bool NobodyCanReach(const std::filesystem::path& a_Folder)
{
    pid_t Child = fork();
    if (Child == 0)
    {
        BecomeNobody();
        _exit((access(a_Folder.c_str(), X_OK) == 0) ? 0 : 1);
    }
    int Status = 0;
    return (Child > 0) && (waitpid(Child, &Status, 0) == Child) && WIFEXITED(Status) &&
           (WEXITSTATUS(Status) == 0);
}

// A program NOBODY can run and a temporary folder NOBODY can write, for runs that drop to
// NOBODY: the build, and $TMPDIR, may lie in a folder only root may enter (a root shell's
// home, a mktemp -d folder), where NOBODY can neither start the program nor make its
// temporaries. The program is copied into a fresh folder (mode 0755) under the first of
// $TMPDIR, /tmp, /var/tmp and /dev/shm that NOBODY can reach; removed with the object. For
// root only.
class cNobodysPlace
{
  public:
    explicit cNobodysPlace(const std::string& a_Program)
    {
        namespace fs = std::filesystem;
        std::error_code Error;
        std::vector<fs::path> Bases;
        Bases.push_back(fs::temp_directory_path(Error));
        Bases.insert(Bases.end(), {"/tmp", "/var/tmp", "/dev/shm"});
        for (const fs::path& Base : Bases)
        {
            if (!Base.empty() && fs::is_directory(Base, Error) && NobodyCanReach(Base) &&
                Make(Base, a_Program))
            {
                return;
            }
        }
        m_Why = "NOBODY can reach none of $TMPDIR, /tmp, /var/tmp and /dev/shm to run " +
                a_Program + " from";
    }
    ~cNobodysPlace()
    {
        std::error_code Ignored;
        if (!m_Dir.empty())
        {
            std::filesystem::remove_all(m_Dir, Ignored);
        }
    }
    cNobodysPlace(const cNobodysPlace&) = delete;
    cNobodysPlace& operator=(const cNobodysPlace&) = delete;

    // Empty when there is no such place; Why() then says why.
    const std::string& Program() const { return m_Program; }
    // A folder of NOBODY's, for the program's $TMPDIR.
    const std::string& TempDir() const { return m_TempDir; }
    const std::string& Why() const { return m_Why; }

  private:
    bool Make(const std::filesystem::path& a_Base, const std::string& a_Program)
    {
        namespace fs = std::filesystem;
        std::string Pattern = (a_Base / "region2pak-nobody-XXXXXX").string();
        if (mkdtemp(Pattern.data()) == nullptr)
        {
            return false;
        }
        m_Dir = Pattern;
        const fs::path Program = m_Dir / fs::path(a_Program).filename();
        const fs::path Temp = m_Dir / "tmp";
        std::error_code Error;
        if ((chmod(m_Dir.c_str(), 0755) == 0) && fs::copy_file(a_Program, Program, Error) &&
            (chmod(Program.c_str(), 0755) == 0) && fs::create_directory(Temp, Error) &&
            GiveToNobody(Temp) && NobodyCanReach(Program))
        {
            m_Program = Program.string();
            m_TempDir = Temp.string();
            return true;
        }
        fs::remove_all(m_Dir, Error);
        m_Dir.clear();
        return false;
    }

    std::filesystem::path m_Dir;
    std::string m_Program;
    std::string m_TempDir;
    std::string m_Why;
};

// Sets the fault shim's rules in this process (a test program linked with the shim) for the
// scope's life.
class cFaults
{
  public:
    explicit cFaults(const std::string& a_Rules) { setenv("FAULTSHIM", a_Rules.c_str(), 1); }
    ~cFaults() { unsetenv("FAULTSHIM"); }
    cFaults(const cFaults&) = delete;
    cFaults& operator=(const cFaults&) = delete;
};

// Temporaries of the writer of whole files: ".<program>-<host>-<pid>-XXXXXX".

// This host's name, as temporaries carry it.
inline std::string ThisHost()
{
    char Name[256] = "";
    gethostname(Name, sizeof(Name) - 1);
    return Name;
}

// The id of a process that has ended (a child started and waited for).
inline pid_t EndedProcess()
{
    pid_t Child = fork();
    if (Child == 0)
    {
        _exit(0);
    }
    waitpid(Child, nullptr, 0);
    return Child;
}

} // namespace TestSupport
