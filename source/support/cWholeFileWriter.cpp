#include "support/cWholeFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

namespace
{

// The temporaries under way, for a signal handler to remove: fixed slots, so that the handler
// reads only memory that is never freed. A slot's path is complete before it is marked named.
struct sSlot
{
    std::atomic<bool> m_bClaimed{false};
    std::atomic<pid_t> m_Owner{0}; // the process that made it; a forked child inherits a copy
    char m_Path[PATH_MAX];
};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<pid_t>::is_always_lock_free,
              "the registry is read by signal handlers");
constexpr int SLOT_COUNT = 256; // more than one writer per thread of any of our programs
sSlot g_Slots[SLOT_COUNT];

// Once a signal ends the process, no thread makes another temporary; the handler waits for
// those making one (g_Making) before it removes them, as each may be about to name its file.
std::atomic<bool> g_bEnding{false};
std::atomic<int> g_Making{0};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");
constexpr int ENDING_WAITS = 1000; // of 0.1 ms: a handler on a thread that is making one

char g_Program[64] = "tmp";
std::atomic<bool> g_bSync{true};

constexpr int MAX_LINK_HOPS = 40; // as the kernel allows

mode_t CurrentUmask()
{
    mode_t Mask = umask(0);
    umask(Mask);
    return Mask;
}

// The permissions a plain create would give, read once: umask cannot be read without setting it.
mode_t CreateMode()
{
    static const mode_t Mode = 0666 & ~CurrentUmask();
    return Mode;
}

std::string FolderOf(const std::string& a_Path)
{
    size_t Slash = a_Path.rfind('/');
    if (Slash == std::string::npos)
    {
        return ".";
    }
    return (Slash == 0) ? "/" : a_Path.substr(0, Slash);
}

std::string TemporaryPrefix(pid_t a_Process)
{
    return "." + std::string(g_Program) + "-" + std::to_string(a_Process) + "-";
}

// Syncs a folder, so that a rename in it survives a power cut. Folders that cannot be synced
// (EINVAL: the file system does not sync folders) have nothing to wait for.
bool SyncFolder(const std::string& a_Folder)
{
    int Descriptor = open(a_Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (Descriptor < 0)
    {
        return false;
    }
    bool Synced = (fsync(Descriptor) == 0) || (errno == EINVAL);
    int Errno = errno;
    close(Descriptor);
    errno = Errno;
    return Synced;
}

// Where a user's output name leads: the name itself, or what its symlinks point to.
std::string FollowLinks(const std::string& a_Path)
{
    std::string Path = a_Path;
    for (int Hop = 0; Hop < MAX_LINK_HOPS; ++Hop)
    {
        struct stat Info;
        if ((lstat(Path.c_str(), &Info) != 0) || !S_ISLNK(Info.st_mode))
        {
            return Path;
        }
        char Target[PATH_MAX];
        ssize_t Length = readlink(Path.c_str(), Target, sizeof(Target) - 1);
        if (Length <= 0)
        {
            return Path;
        }
        std::string Next(Target, static_cast<size_t>(Length));
        Path = (Next[0] == '/') ? Next : FolderOf(Path) + "/" + Next;
    }
    return Path; // a loop: creating beside it fails with the system's reason
}

} // namespace

cWholeFileWriter::cWholeFileWriter(const std::string& a_Path) : cWholeFileWriter(eMode::Replace, a_Path)
{
}

cWholeFileWriter::cWholeFileWriter(eMode a_Mode, const std::string& a_Target)
    : m_Mode(a_Mode), m_Target(a_Target)
{
    if (m_Mode == eMode::Replace)
    {
        CreateTemporary();
    }
    else
    {
        OpenDirect();
    }
}

cWholeFileWriter cWholeFileWriter::ForOutput(const std::string& a_Path)
{
    if (a_Path == "-")
    {
        return cWholeFileWriter(eMode::Direct, a_Path);
    }
    std::string Target = FollowLinks(a_Path);
    struct stat Info;
    if ((lstat(Target.c_str(), &Info) == 0) && !S_ISREG(Info.st_mode) && !S_ISLNK(Info.st_mode))
    {
        return cWholeFileWriter(eMode::Direct, Target);
    }
    return cWholeFileWriter(eMode::Replace, Target);
}

cWholeFileWriter::cWholeFileWriter(cWholeFileWriter&& a_Other) noexcept
    : m_Mode(a_Other.m_Mode), m_Target(std::move(a_Other.m_Target)), m_Stream(a_Other.m_Stream),
      m_Slot(a_Other.m_Slot), m_Errno(a_Other.m_Errno)
{
    a_Other.m_Stream = nullptr;
    a_Other.m_Slot = -1;
}

cWholeFileWriter::~cWholeFileWriter()
{
    Discard();
}

void cWholeFileWriter::CreateTemporary()
{
    std::string Template = FolderOf(m_Target) + "/" + TemporaryPrefix(getpid()) + "XXXXXX";
    if (Template.size() >= PATH_MAX)
    {
        m_Errno = ENAMETOOLONG;
        return;
    }
    for (int Slot = 0; (Slot < SLOT_COUNT) && (m_Slot < 0); ++Slot)
    {
        bool Free = false;
        if (g_Slots[Slot].m_bClaimed.compare_exchange_strong(Free, true))
        {
            m_Slot = Slot;
        }
    }
    if (m_Slot < 0)
    {
        m_Errno = EMFILE;
        return;
    }
    sSlot& Slot = g_Slots[m_Slot];
    memcpy(Slot.m_Path, Template.c_str(), Template.size() + 1);
    // Named before the file exists: a signal from here on removes it, whatever thread takes it.
    Slot.m_Owner.store(getpid());
    g_Making.fetch_add(1);
    int Descriptor = g_bEnding.load() ? -1 : mkostemp(Slot.m_Path, O_CLOEXEC);
    const int MadeErrno = g_bEnding.load() ? EINTR : errno;
    g_Making.fetch_sub(1);
    if (Descriptor < 0)
    {
        m_Errno = MadeErrno;
        ReleaseSlot();
        return;
    }
    fchmod(Descriptor, CreateMode());
    m_Stream = fdopen(Descriptor, "wb");
    if (m_Stream == nullptr)
    {
        m_Errno = errno;
        close(Descriptor);
        Discard();
    }
}

void cWholeFileWriter::OpenDirect()
{
    if (m_Target == "-")
    {
        m_Stream = stdout;
        return;
    }
    int Descriptor = open(m_Target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    m_Stream = (Descriptor >= 0) ? fdopen(Descriptor, "wb") : nullptr;
    if (m_Stream == nullptr)
    {
        m_Errno = errno;
        if (Descriptor >= 0)
        {
            close(Descriptor);
        }
    }
}

bool cWholeFileWriter::Write(const void* a_Bytes, size_t a_Size)
{
    if ((m_Stream == nullptr) || (fwrite(a_Bytes, 1, a_Size, m_Stream) != a_Size))
    {
        m_Errno = errno;
        return false;
    }
    return true;
}

bool cWholeFileWriter::Commit()
{
    if (m_Stream == nullptr)
    {
        return false;
    }
    FILE* Stream = m_Stream;
    m_Stream = nullptr;
    if (m_Mode == eMode::Direct)
    {
        bool Flushed = (fflush(Stream) == 0) && !ferror(Stream);
        m_Errno = errno;
        if (Stream != stdout)
        {
            Flushed = (fclose(Stream) == 0) && Flushed;
            m_Errno = Flushed ? 0 : errno;
        }
        return Flushed;
    }
    const bool bSync = g_bSync.load();
    bool Written = (fflush(Stream) == 0) && (!bSync || (fsync(fileno(Stream)) == 0));
    int Errno = errno;
    Written = (fclose(Stream) == 0) && Written;
    if (!Written || (rename(g_Slots[m_Slot].m_Path, m_Target.c_str()) != 0))
    {
        m_Errno = Written ? errno : Errno;
        Discard();
        return false;
    }
    ReleaseSlot();
    if (bSync && !SyncFolder(FolderOf(m_Target)))
    {
        m_Errno = errno;
        return false;
    }
    return true;
}

void cWholeFileWriter::Discard()
{
    if ((m_Stream != nullptr) && (m_Stream != stdout))
    {
        fclose(m_Stream);
    }
    m_Stream = nullptr;
    if (m_Slot >= 0)
    {
        unlink(g_Slots[m_Slot].m_Path);
        ReleaseSlot();
    }
}

void cWholeFileWriter::ReleaseSlot()
{
    g_Slots[m_Slot].m_Owner.store(0);
    g_Slots[m_Slot].m_bClaimed.store(false);
    m_Slot = -1;
}

void cWholeFileWriter::SetProgram(const char* a_Program)
{
    size_t Length = strnlen(a_Program, sizeof(g_Program) - 1);
    memcpy(g_Program, a_Program, Length);
    g_Program[Length] = '\0';
    CreateMode();
}

void cWholeFileWriter::SetSync(bool a_bSync)
{
    g_bSync.store(a_bSync);
}

void cWholeFileWriter::RemoveTemporaries()
{
    g_bEnding.store(true);
    for (int Wait = 0; (Wait < ENDING_WAITS) && (g_Making.load() != 0); ++Wait)
    {
        const struct timespec Tenth = {0, 100000};
        nanosleep(&Tenth, nullptr); // safe in a signal handler
    }
    pid_t Self = getpid();
    for (sSlot& Slot : g_Slots)
    {
        if (Slot.m_Owner.load() == Self)
        {
            unlink(Slot.m_Path);
        }
    }
}

void cWholeFileWriter::RemoveLeftBy(pid_t a_Process, const std::string& a_Folder)
{
    DIR* Listing = opendir(a_Folder.c_str());
    if (Listing == nullptr)
    {
        return;
    }
    const std::string Prefix = TemporaryPrefix(a_Process);
    while (dirent* Entry = readdir(Listing))
    {
        std::string Name = Entry->d_name;
        if ((Name.size() == Prefix.size() + 6) && (Name.compare(0, Prefix.size(), Prefix) == 0))
        {
            unlink((a_Folder + "/" + Name).c_str());
        }
    }
    closedir(Listing);
}
