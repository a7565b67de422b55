#include "support/cWholeFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>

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
constexpr size_t RANDOM_PART = 6; // the XXXXXX of mkostemp
// What mkostemp makes the XXXXXX of: a name with any other byte there is a user's.
constexpr const char* RANDOM_LETTERS =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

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

// This host's name as temporaries carry it: a '/' or a control character, which no file name
// may hold or should, becomes '_'.
const std::string& HostName()
{
    static const std::string Host = []
    {
        utsname Names;
        std::string Name = (uname(&Names) == 0) ? Names.nodename : "";
        for (char& Character : Name)
        {
            if ((Character == '/') || (static_cast<unsigned char>(Character) < 0x20))
            {
                Character = '_';
            }
        }
        return Name.empty() ? std::string("host") : Name;
    }();
    return Host;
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

std::string BaseOf(const std::string& a_Path)
{
    size_t Slash = a_Path.rfind('/');
    return (Slash == std::string::npos) ? a_Path : a_Path.substr(Slash + 1);
}

// ".<program>-<host>-": what every temporary of this program on this host starts with.
std::string HostPrefix()
{
    return "." + std::string(g_Program) + "-" + HostName() + "-";
}

std::string TemporaryPrefix(pid_t a_Process)
{
    return HostPrefix() + std::to_string(a_Process) + "-";
}

// The process that made a_Name, a temporary of this program on this host; 0 for any other name.
// Only the very shape TemporaryPrefix and mkostemp give counts: a pid as to_string writes it
// (no sign, no leading zero) and a random part of mkostemp's letters.
pid_t MakerOf(const std::string& a_Name)
{
    const std::string Prefix = HostPrefix();
    if ((a_Name.size() < Prefix.size() + 2 + RANDOM_PART) ||
        (a_Name.compare(0, Prefix.size(), Prefix) != 0) ||
        (a_Name[a_Name.size() - RANDOM_PART - 1] != '-') ||
        (a_Name.find_first_not_of(RANDOM_LETTERS, a_Name.size() - RANDOM_PART) !=
         std::string::npos))
    {
        return 0;
    }
    const std::string Digits =
        a_Name.substr(Prefix.size(), a_Name.size() - RANDOM_PART - 1 - Prefix.size());
    if (Digits.empty() || (Digits.size() > 9) || (Digits[0] == '0') ||
        (Digits.find_first_not_of("0123456789") != std::string::npos))
    {
        return 0;
    }
    return static_cast<pid_t>(std::atol(Digits.c_str()));
}

bool IsAlive(pid_t a_Process)
{
    return (kill(a_Process, 0) == 0) || (errno != ESRCH);
}

// Removes the regular files in a_Folder whose names a_Remove(name) accepts. Each is looked at
// and removed through the folder's descriptor, without following a symlink: a symlink or a
// folder that happens to bear such a name is not one of our temporaries.
template <typename tRemove> void RemoveNamesIn(const std::string& a_Folder, tRemove a_Remove)
{
    const int Folder = open(a_Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* Listing = (Folder >= 0) ? fdopendir(Folder) : nullptr;
    if (Listing == nullptr)
    {
        if (Folder >= 0)
        {
            close(Folder);
        }
        return;
    }
    while (dirent* Entry = readdir(Listing))
    {
        struct stat Status;
        if (a_Remove(std::string(Entry->d_name)) &&
            (fstatat(Folder, Entry->d_name, &Status, AT_SYMLINK_NOFOLLOW) == 0) &&
            S_ISREG(Status.st_mode))
        {
            unlinkat(Folder, Entry->d_name, 0);
        }
    }
    closedir(Listing); // closes Folder too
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

// The descriptor of this process that a_Path names (/proc/self/fd/N, /dev/fd/N); -1 for any
// other path.
int DescriptorNamed(const std::string& a_Path)
{
    const std::string Base = BaseOf(a_Path);
    if (Base.empty() || (Base.size() > 9) ||
        (Base.find_first_not_of("0123456789") != std::string::npos))
    {
        return -1;
    }
    char Folder[PATH_MAX];
    if (realpath(FolderOf(a_Path).c_str(), Folder) == nullptr)
    {
        return -1;
    }
    const std::string Own = "/proc/" + std::to_string(getpid()) + "/fd";
    return (Own == Folder) ? std::atoi(Base.c_str()) : -1;
}

// Where a user's output name leads, hop by hop through its symlinks: a_Path is set to the name
// itself or what its symlinks point to; a_Descriptor to one of this process's descriptors when
// a hop names one. False (errno ELOOP) for a loop, or when a link cannot be read.
bool FollowLinks(std::string& a_Path, int& a_Descriptor)
{
    for (int Hop = 0; Hop <= MAX_LINK_HOPS; ++Hop)
    {
        a_Descriptor = DescriptorNamed(a_Path);
        struct stat Info;
        if ((a_Descriptor >= 0) || (lstat(a_Path.c_str(), &Info) != 0) || !S_ISLNK(Info.st_mode))
        {
            return true;
        }
        char Target[PATH_MAX];
        ssize_t Length = readlink(a_Path.c_str(), Target, sizeof(Target) - 1);
        if (Length <= 0)
        {
            return false;
        }
        std::string Next(Target, static_cast<size_t>(Length));
        a_Path = (Next[0] == '/') ? Next : FolderOf(a_Path) + "/" + Next;
    }
    errno = ELOOP;
    return false;
}

// Gives the temporary at a_Descriptor what the file it replaces has: its owner where this
// process may set it, then its mode (after the owner, which would clear set-id bits); a new
// file gets the mode of a plain create.
void TakeOverModeAndOwner(int a_Descriptor, const std::string& a_Target)
{
    struct stat Earlier;
    if ((lstat(a_Target.c_str(), &Earlier) != 0) || !S_ISREG(Earlier.st_mode))
    {
        fchmod(a_Descriptor, CreateMode());
        return;
    }
    if (fchown(a_Descriptor, Earlier.st_uid, Earlier.st_gid) != 0)
    {
        int Ignored = fchown(a_Descriptor, static_cast<uid_t>(-1), Earlier.st_gid);
        (void)Ignored; // the owner stays this process's
    }
    fchmod(a_Descriptor, Earlier.st_mode & 07777);
}

} // namespace

namespace Support
{

bool WriteAll(int a_Descriptor, const void* a_Bytes, size_t a_Size)
{
    const char* Bytes = static_cast<const char*>(a_Bytes);
    size_t Done = 0;
    while (Done < a_Size)
    {
        ssize_t Wrote = write(a_Descriptor, Bytes + Done, a_Size - Done);
        if ((Wrote < 0) && (errno == EINTR))
        {
            continue;
        }
        if (Wrote < 0)
        {
            return false;
        }
        if (Wrote == 0)
        {
            errno = EIO; // no progress and no reason: never spin
            return false;
        }
        Done += static_cast<size_t>(Wrote);
    }
    return true;
}

} // namespace Support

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

cWholeFileWriter::cWholeFileWriter(const std::string& a_Target, int a_Descriptor, int a_Errno)
    : m_Mode(eMode::Direct), m_Target(a_Target), m_Descriptor(a_Descriptor), m_Errno(a_Errno)
{
}

cWholeFileWriter cWholeFileWriter::ForOutput(const std::string& a_Path)
{
    std::string Target = a_Path;
    int Own = (a_Path == "-") ? STDOUT_FILENO : -1;
    if ((Own < 0) && !FollowLinks(Target, Own))
    {
        return cWholeFileWriter(a_Path, -1, errno);
    }
    if (Own >= 0)
    {
        // Whatever this process printed before goes out first.
        fflush(stdout);
        const int Descriptor = fcntl(Own, F_DUPFD_CLOEXEC, 0);
        return cWholeFileWriter(Target, Descriptor, (Descriptor < 0) ? errno : 0);
    }
    struct stat Info;
    if ((lstat(Target.c_str(), &Info) == 0) && !S_ISREG(Info.st_mode))
    {
        return cWholeFileWriter(eMode::Direct, Target);
    }
    return cWholeFileWriter(eMode::Replace, Target);
}

cWholeFileWriter::cWholeFileWriter(cWholeFileWriter&& a_Other) noexcept
    : m_Mode(a_Other.m_Mode), m_Target(std::move(a_Other.m_Target)),
      m_Descriptor(a_Other.m_Descriptor), m_Slot(a_Other.m_Slot), m_Errno(a_Other.m_Errno),
      m_bInPlace(a_Other.m_bInPlace)
{
    a_Other.m_Descriptor = -1;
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
    m_Descriptor = g_bEnding.load() ? -1 : mkostemp(Slot.m_Path, O_CLOEXEC);
    const int MadeErrno = g_bEnding.load() ? EINTR : errno;
    g_Making.fetch_sub(1);
    if (m_Descriptor < 0)
    {
        m_Errno = MadeErrno;
        ReleaseSlot();
        return;
    }
    TakeOverModeAndOwner(m_Descriptor, m_Target);
}

void cWholeFileWriter::OpenDirect()
{
    m_Descriptor = open(m_Target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (m_Descriptor < 0)
    {
        m_Errno = errno;
    }
}

bool cWholeFileWriter::IsStandardOutput() const
{
    struct stat Ours, Standard;
    return (m_Mode == eMode::Direct) && (m_Descriptor >= 0) && (fstat(m_Descriptor, &Ours) == 0) &&
           (fstat(STDOUT_FILENO, &Standard) == 0) && (Ours.st_dev == Standard.st_dev) &&
           (Ours.st_ino == Standard.st_ino);
}

bool cWholeFileWriter::Write(const void* a_Bytes, size_t a_Size)
{
    if ((m_Descriptor < 0) || !Support::WriteAll(m_Descriptor, a_Bytes, a_Size))
    {
        m_Errno = (m_Descriptor < 0) ? EBADF : errno;
        return false;
    }
    return true;
}

bool cWholeFileWriter::Skip(uint64_t a_Size)
{
    if ((m_Descriptor >= 0) && (m_Mode == eMode::Direct))
    {
        static const char ZEROS[65536] = {};
        for (uint64_t Left = a_Size; Left > 0;)
        {
            const size_t Part = static_cast<size_t>(std::min<uint64_t>(Left, sizeof(ZEROS)));
            if (!Write(ZEROS, Part))
            {
                return false;
            }
            Left -= Part;
        }
        return true;
    }
    const off_t Now = (m_Descriptor >= 0) ? lseek(m_Descriptor, 0, SEEK_CUR) : -1;
    if ((Now < 0) || (a_Size > static_cast<uint64_t>(std::numeric_limits<off_t>::max() - Now)))
    {
        m_Errno = (m_Descriptor < 0) ? EBADF : (Now < 0) ? errno : EFBIG;
        errno = m_Errno;
        return false;
    }
    // The temporary is ours and ends where the writing stands: growing it leaves a hole.
    const off_t End = Now + static_cast<off_t>(a_Size);
    if ((ftruncate(m_Descriptor, End) != 0) || (lseek(m_Descriptor, End, SEEK_SET) != End))
    {
        m_Errno = errno;
        return false;
    }
    return true;
}

bool cWholeFileWriter::Sync()
{
    // A direct output is never synced, as Commit does not sync it either.
    const bool bSync = g_bSync.load() && (m_Mode == eMode::Replace);
    if ((m_Descriptor < 0) || (bSync && (fsync(m_Descriptor) != 0)))
    {
        m_Errno = (m_Descriptor < 0) ? EBADF : errno;
        errno = m_Errno;
        return false;
    }
    return true;
}

bool cWholeFileWriter::CloseDescriptor()
{
    int Descriptor = m_Descriptor;
    m_Descriptor = -1;
    // Linux closes the descriptor whatever close answers; EINTR is no failed write.
    return (close(Descriptor) == 0) || (errno == EINTR);
}

bool cWholeFileWriter::Commit()
{
    if (m_Descriptor < 0)
    {
        return false;
    }
    if (m_Mode == eMode::Direct)
    {
        bool Closed = CloseDescriptor();
        m_Errno = Closed ? 0 : errno;
        return Closed;
    }
    const bool bSync = g_bSync.load();
    bool Written = !bSync || (fsync(m_Descriptor) == 0);
    int Errno = errno;
    Written = CloseDescriptor() && Written;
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
        m_bInPlace = true;
        return false;
    }
    return true;
}

void cWholeFileWriter::Discard()
{
    if (m_Descriptor >= 0)
    {
        CloseDescriptor();
    }
    if (m_Slot >= 0)
    {
        unlink(g_Slots[m_Slot].m_Path);
        ReleaseSlot();
    }
}

void cWholeFileWriter::RemoveLeftOversBeside() const
{
    if (m_Mode == eMode::Replace)
    {
        RemoveLeftOvers(FolderOf(m_Target));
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
    HostName();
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
    RemoveNamesIn(a_Folder, [a_Process](const std::string& a_Name)
                  { return MakerOf(a_Name) == a_Process; });
}

void cWholeFileWriter::RemoveLeftOvers(const std::string& a_Folder)
{
    const pid_t Self = getpid();
    RemoveNamesIn(a_Folder,
                  [Self](const std::string& a_Name)
                  {
                      const pid_t Maker = MakerOf(a_Name);
                      return (Maker > 0) && (Maker != Self) && !IsAlive(Maker);
                  });
}

int cWholeFileWriter::SetAttribute(const std::string& a_Name, const std::string& a_Value)
{
    // Only a temporary of our own: a direct output is the user's file, not ours to mark.
    if ((m_Descriptor < 0) || (m_Mode != eMode::Replace))
    {
        return EBADF;
    }
    return (fsetxattr(m_Descriptor, a_Name.c_str(), a_Value.data(), a_Value.size(), 0) == 0)
               ? 0
               : errno;
}
