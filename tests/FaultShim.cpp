// Fails chosen system and compressor calls on purpose, so that tests can show what our programs
// do when a write, a sync, a rename, a read or a compressor fails. Preloaded into a program
// (LD_PRELOAD) or linked into a test program, it interposes the calls below and passes each on
// unchanged unless a rule in the environment variable FAULTSHIM matches it.
//
// FAULTSHIM holds rules separated by ';', each  CALL[:SUBSTRING][#N|#N+][=ERRNO|>PATH]
//   CALL       open, read, write, fsync, dirsync (fsync of a folder), syncfs, rename, unlink,
//              setxattr, compress2, deflate (libdeflate's compressors)
//   SUBSTRING  must occur in the path the call acts on (a descriptor's path is read from
//              /proc/self/fd; a rename matches by either name); ending in '$', it must end it.
//              A compressor acts on no path: its SUBSTRING must occur in the path of a file
//              the process holds open, such as the region file being converted
//   #N         the Nth matching call fails (1-based, the default 1); #N+ that one and every later
//   ERRNO      a name (EIO, ENOSPC, ...) or a number; EIO by default
//   >PATH      instead of failing the call, appends one byte to the file PATH and then passes
//              the call on: a file that another process changes at that very moment
// The variable is read at every call, so a test program may change it between steps; the counts
// start again whenever it changes. Counts are per process (a forked child copies its parent's).
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <climits>
#include <cstring>

namespace
{

enum eCall
{
    CALL_OPEN,
    CALL_READ,
    CALL_WRITE,
    CALL_FSYNC,
    CALL_DIRSYNC,
    CALL_SYNCFS,
    CALL_RENAME,
    CALL_UNLINK,
    CALL_SETXATTR,
    CALL_COMPRESS2,
    CALL_DEFLATE,
    CALL_COUNT
};

const char* const CALL_NAMES[CALL_COUNT] = {"open",   "read",     "write",     "fsync",
                                            "dirsync", "syncfs",  "rename",    "unlink",
                                            "setxattr", "compress2", "deflate"};

struct sErrnoName
{
    const char* m_Name;
    int m_Value;
};

const sErrnoName ERRNO_NAMES[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EFBIG", EFBIG},   {"EROFS", EROFS},
    {"ENOTSUP", ENOTSUP}, {"EOPNOTSUPP", EOPNOTSUPP}, {"EACCES", EACCES}, {"EPERM", EPERM},
    {"EDQUOT", EDQUOT}, {"EINTR", EINTR},   {"ENOMEM", ENOMEM}, {"EXDEV", EXDEV},
    {"ENOENT", ENOENT}, {"EBADF", EBADF},   {"EINVAL", EINVAL},
};

constexpr int MAX_RULES = 16;
constexpr size_t MAX_TEXT = 4096;

struct sRule
{
    eCall m_Call;
    char m_Substring[256];
    unsigned long m_Nth;
    bool m_bOnward;
    int m_Errno;
    unsigned long m_Seen;
    bool m_bAtEnd;          // SUBSTRING must end the path
    char m_Change[PATH_MAX]; // >PATH: the file to change instead of failing; "" to fail
};

pthread_mutex_t g_Lock = PTHREAD_MUTEX_INITIALIZER;
char g_Text[MAX_TEXT]; // the FAULTSHIM value the rules were parsed from
sRule g_Rules[MAX_RULES];
int g_RuleCount = 0;

int ErrnoOf(const char* a_Text)
{
    for (const sErrnoName& Name : ERRNO_NAMES)
    {
        if (strcmp(Name.m_Name, a_Text) == 0)
        {
            return Name.m_Value;
        }
    }
    int Value = atoi(a_Text);
    return (Value > 0) ? Value : EIO;
}

// Parses one rule of the form above into a_Rule; false for a rule it cannot read.
bool ParseRule(char* a_Text, sRule& a_Rule)
{
    a_Rule = sRule{CALL_OPEN, "", 1, false, EIO, 0, false, ""};
    if (char* Arrow = strchr(a_Text, '>'))
    {
        *Arrow = '\0';
        snprintf(a_Rule.m_Change, sizeof(a_Rule.m_Change), "%s", Arrow + 1);
    }
    if (char* Equals = strchr(a_Text, '='))
    {
        *Equals = '\0';
        a_Rule.m_Errno = ErrnoOf(Equals + 1);
    }
    if (char* Hash = strrchr(a_Text, '#'))
    {
        *Hash = '\0';
        a_Rule.m_Nth = strtoul(Hash + 1, nullptr, 10);
        a_Rule.m_bOnward = (strchr(Hash + 1, '+') != nullptr);
        if (a_Rule.m_Nth == 0)
        {
            a_Rule.m_Nth = 1;
        }
    }
    if (char* Colon = strchr(a_Text, ':'))
    {
        *Colon = '\0';
        snprintf(a_Rule.m_Substring, sizeof(a_Rule.m_Substring), "%s", Colon + 1);
        const size_t Length = strlen(a_Rule.m_Substring);
        a_Rule.m_bAtEnd = (Length > 0) && (a_Rule.m_Substring[Length - 1] == '$');
        a_Rule.m_Substring[a_Rule.m_bAtEnd ? Length - 1 : Length] = '\0';
    }
    for (int Call = 0; Call < CALL_COUNT; ++Call)
    {
        if (strcmp(CALL_NAMES[Call], a_Text) == 0)
        {
            a_Rule.m_Call = static_cast<eCall>(Call);
            return true;
        }
    }
    fprintf(stderr, "faultshim: unknown call in rule '%s'\n", a_Text);
    return false;
}

// Called with the lock held: parses FAULTSHIM again when it differs from the last value seen.
void RefreshRules(const char* a_Value)
{
    if (strncmp(g_Text, a_Value, MAX_TEXT) == 0)
    {
        return;
    }
    snprintf(g_Text, sizeof(g_Text), "%s", a_Value);
    char Copy[MAX_TEXT];
    snprintf(Copy, sizeof(Copy), "%s", a_Value);
    g_RuleCount = 0;
    char* Saved = nullptr;
    for (char* Part = strtok_r(Copy, ";", &Saved); (Part != nullptr) && (g_RuleCount < MAX_RULES);
         Part = strtok_r(nullptr, ";", &Saved))
    {
        if (ParseRule(Part, g_Rules[g_RuleCount]))
        {
            ++g_RuleCount;
        }
    }
}

template <typename tFunction> tFunction Real(const char* a_Name)
{
    return reinterpret_cast<tFunction>(dlsym(RTLD_NEXT, a_Name));
}

#define REAL(name) static auto Real_##name = Real<decltype(&::name)>(#name)

// True when a_Path holds the rule's substring (at its end, when the rule says so).
bool PathMatches(const sRule& a_Rule, const char* a_Path)
{
    if (a_Path == nullptr)
    {
        return false;
    }
    const char* Found = strstr(a_Path, a_Rule.m_Substring);
    if (!a_Rule.m_bAtEnd || (Found == nullptr))
    {
        return Found != nullptr;
    }
    const size_t Length = strlen(a_Path);
    const size_t Wanted = strlen(a_Rule.m_Substring);
    return (Length >= Wanted) && (strcmp(a_Path + Length - Wanted, a_Rule.m_Substring) == 0);
}

// True when a file the process holds open has a path the rule's substring matches. readdir's
// own open is glibc's internal one, which passes through no rule.
bool AnOpenFileMatches(const sRule& a_Rule)
{
    DIR* Descriptors = opendir("/proc/self/fd");
    if (Descriptors == nullptr)
    {
        return false;
    }
    bool bMatches = false;
    while (dirent* Entry = readdir(Descriptors))
    {
        char Link[64 + sizeof(Entry->d_name)];
        char Path[PATH_MAX];
        snprintf(Link, sizeof(Link), "/proc/self/fd/%s", Entry->d_name);
        const ssize_t Length = readlink(Link, Path, sizeof(Path) - 1);
        if (Length > 0)
        {
            Path[Length] = '\0';
            if (PathMatches(a_Rule, Path))
            {
                bMatches = true;
                break;
            }
        }
    }
    closedir(Descriptors);
    return bMatches;
}

bool IsCompressor(eCall a_Call)
{
    return (a_Call == CALL_COMPRESS2) || (a_Call == CALL_DEFLATE);
}

// Appends one byte to a_Path through the real calls, as another process would.
void ChangeFile(const char* a_Path)
{
    REAL(open);
    REAL(write);
    const int Descriptor = Real_open(a_Path, O_WRONLY | O_APPEND | O_CLOEXEC, 0);
    if (Descriptor >= 0)
    {
        const ssize_t Ignored = Real_write(Descriptor, "!", 1);
        (void)Ignored;
        close(Descriptor);
    }
}

// The errno the call must fail with, or 0 to pass it on. a_Second is a second path (a rename's).
int FaultFor(eCall a_Call, const char* a_Path, const char* a_Second = nullptr)
{
    const char* Value = getenv("FAULTSHIM");
    if ((Value == nullptr) || (*Value == '\0'))
    {
        return 0;
    }
    // A signal handler that removes temporaries may interrupt a call that holds the lock.
    if (pthread_mutex_trylock(&g_Lock) != 0)
    {
        if (a_Call == CALL_UNLINK)
        {
            return 0;
        }
        pthread_mutex_lock(&g_Lock);
    }
    RefreshRules(Value);
    int Errno = 0;
    char Change[PATH_MAX] = "";
    for (int Index = 0; Index < g_RuleCount; ++Index)
    {
        sRule& Rule = g_Rules[Index];
        bool bMatches = (Rule.m_Call == a_Call) &&
                        ((Rule.m_Substring[0] == '\0') || PathMatches(Rule, a_Path) ||
                         PathMatches(Rule, a_Second) ||
                         (IsCompressor(a_Call) && AnOpenFileMatches(Rule)));
        if (!bMatches)
        {
            continue;
        }
        ++Rule.m_Seen;
        if ((Rule.m_Seen == Rule.m_Nth) || (Rule.m_bOnward && (Rule.m_Seen > Rule.m_Nth)))
        {
            Errno = (Rule.m_Change[0] == '\0') ? Rule.m_Errno : 0;
            snprintf(Change, sizeof(Change), "%s", Rule.m_Change);
            break;
        }
    }
    pthread_mutex_unlock(&g_Lock);
    if (Change[0] != '\0')
    {
        // Outside the lock: the real calls made here pass through no rule.
        const int Saved = errno;
        ChangeFile(Change);
        errno = Saved;
    }
    return Errno;
}

// A descriptor's path, for matching; empty when it cannot be read.
struct sDescriptorPath
{
    explicit sDescriptorPath(int a_Descriptor)
    {
        char Link[64];
        snprintf(Link, sizeof(Link), "/proc/self/fd/%d", a_Descriptor);
        ssize_t Length = readlink(Link, m_Path, sizeof(m_Path) - 1);
        m_Path[(Length > 0) ? Length : 0] = '\0';
    }
    char m_Path[4096];
};

// The fault for a call on a descriptor, errno kept as it was when the call passes.
int FaultForDescriptor(eCall a_Call, int a_Descriptor)
{
    if (getenv("FAULTSHIM") == nullptr)
    {
        return 0;
    }
    int Saved = errno;
    sDescriptorPath Path(a_Descriptor);
    int Errno = FaultFor(a_Call, Path.m_Path);
    errno = Saved;
    return Errno;
}

bool IsFolder(int a_Descriptor)
{
    int Saved = errno;
    struct stat Status;
    bool bFolder = (fstat(a_Descriptor, &Status) == 0) && S_ISDIR(Status.st_mode);
    errno = Saved;
    return bFolder;
}

int Fail(int a_Errno)
{
    errno = a_Errno;
    return -1;
}

mode_t ModeOf(int a_Flags, va_list a_Arguments)
{
    return ((a_Flags & O_CREAT) || ((a_Flags & O_TMPFILE) == O_TMPFILE))
               ? static_cast<mode_t>(va_arg(a_Arguments, int))
               : 0;
}

} // namespace

extern "C"
{

int open(const char* a_Path, int a_Flags, ...)
{
    va_list Arguments;
    va_start(Arguments, a_Flags);
    mode_t Mode = ModeOf(a_Flags, Arguments);
    va_end(Arguments);
    REAL(open);
    if (int Errno = FaultFor(CALL_OPEN, a_Path))
    {
        return Fail(Errno);
    }
    return Real_open(a_Path, a_Flags, Mode);
}

int open64(const char* a_Path, int a_Flags, ...)
{
    va_list Arguments;
    va_start(Arguments, a_Flags);
    mode_t Mode = ModeOf(a_Flags, Arguments);
    va_end(Arguments);
    REAL(open64);
    if (int Errno = FaultFor(CALL_OPEN, a_Path))
    {
        return Fail(Errno);
    }
    return Real_open64(a_Path, a_Flags, Mode);
}

int openat(int a_Folder, const char* a_Path, int a_Flags, ...)
{
    va_list Arguments;
    va_start(Arguments, a_Flags);
    mode_t Mode = ModeOf(a_Flags, Arguments);
    va_end(Arguments);
    REAL(openat);
    if (int Errno = FaultFor(CALL_OPEN, a_Path))
    {
        return Fail(Errno);
    }
    return Real_openat(a_Folder, a_Path, a_Flags, Mode);
}

int openat64(int a_Folder, const char* a_Path, int a_Flags, ...)
{
    va_list Arguments;
    va_start(Arguments, a_Flags);
    mode_t Mode = ModeOf(a_Flags, Arguments);
    va_end(Arguments);
    REAL(openat64);
    if (int Errno = FaultFor(CALL_OPEN, a_Path))
    {
        return Fail(Errno);
    }
    return Real_openat64(a_Folder, a_Path, a_Flags, Mode);
}

ssize_t read(int a_Descriptor, void* a_Buffer, size_t a_Count)
{
    REAL(read);
    if (int Errno = FaultForDescriptor(CALL_READ, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_read(a_Descriptor, a_Buffer, a_Count);
}

ssize_t pread(int a_Descriptor, void* a_Buffer, size_t a_Count, off_t a_Offset)
{
    REAL(pread);
    if (int Errno = FaultForDescriptor(CALL_READ, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_pread(a_Descriptor, a_Buffer, a_Count, a_Offset);
}

ssize_t pread64(int a_Descriptor, void* a_Buffer, size_t a_Count, off64_t a_Offset)
{
    REAL(pread64);
    if (int Errno = FaultForDescriptor(CALL_READ, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_pread64(a_Descriptor, a_Buffer, a_Count, a_Offset);
}

ssize_t write(int a_Descriptor, const void* a_Buffer, size_t a_Count)
{
    REAL(write);
    if (int Errno = FaultForDescriptor(CALL_WRITE, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_write(a_Descriptor, a_Buffer, a_Count);
}

ssize_t pwrite(int a_Descriptor, const void* a_Buffer, size_t a_Count, off_t a_Offset)
{
    REAL(pwrite);
    if (int Errno = FaultForDescriptor(CALL_WRITE, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_pwrite(a_Descriptor, a_Buffer, a_Count, a_Offset);
}

ssize_t pwrite64(int a_Descriptor, const void* a_Buffer, size_t a_Count, off64_t a_Offset)
{
    REAL(pwrite64);
    if (int Errno = FaultForDescriptor(CALL_WRITE, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_pwrite64(a_Descriptor, a_Buffer, a_Count, a_Offset);
}

int fsync(int a_Descriptor)
{
    REAL(fsync);
    if (int Errno =
            FaultForDescriptor(IsFolder(a_Descriptor) ? CALL_DIRSYNC : CALL_FSYNC, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_fsync(a_Descriptor);
}

int fdatasync(int a_Descriptor)
{
    REAL(fdatasync);
    if (int Errno =
            FaultForDescriptor(IsFolder(a_Descriptor) ? CALL_DIRSYNC : CALL_FSYNC, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_fdatasync(a_Descriptor);
}

int syncfs(int a_Descriptor)
{
    REAL(syncfs);
    if (int Errno = FaultForDescriptor(CALL_SYNCFS, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_syncfs(a_Descriptor);
}

int rename(const char* a_From, const char* a_To)
{
    REAL(rename);
    if (int Errno = FaultFor(CALL_RENAME, a_From, a_To))
    {
        return Fail(Errno);
    }
    return Real_rename(a_From, a_To);
}

int renameat(int a_FromFolder, const char* a_From, int a_ToFolder, const char* a_To)
{
    REAL(renameat);
    if (int Errno = FaultFor(CALL_RENAME, a_From, a_To))
    {
        return Fail(Errno);
    }
    return Real_renameat(a_FromFolder, a_From, a_ToFolder, a_To);
}

int renameat2(int a_FromFolder, const char* a_From, int a_ToFolder, const char* a_To,
              unsigned int a_Flags)
{
    REAL(renameat2);
    if (int Errno = FaultFor(CALL_RENAME, a_From, a_To))
    {
        return Fail(Errno);
    }
    return Real_renameat2(a_FromFolder, a_From, a_ToFolder, a_To, a_Flags);
}

int unlink(const char* a_Path)
{
    REAL(unlink);
    if (int Errno = FaultFor(CALL_UNLINK, a_Path))
    {
        return Fail(Errno);
    }
    return Real_unlink(a_Path);
}

int unlinkat(int a_Folder, const char* a_Path, int a_Flags)
{
    REAL(unlinkat);
    if (int Errno = FaultFor(CALL_UNLINK, a_Path))
    {
        return Fail(Errno);
    }
    return Real_unlinkat(a_Folder, a_Path, a_Flags);
}

int setxattr(const char* a_Path, const char* a_Name, const void* a_Value, size_t a_Size,
             int a_Flags)
{
    REAL(setxattr);
    if (int Errno = FaultFor(CALL_SETXATTR, a_Path))
    {
        return Fail(Errno);
    }
    return Real_setxattr(a_Path, a_Name, a_Value, a_Size, a_Flags);
}

int lsetxattr(const char* a_Path, const char* a_Name, const void* a_Value, size_t a_Size,
              int a_Flags)
{
    REAL(lsetxattr);
    if (int Errno = FaultFor(CALL_SETXATTR, a_Path))
    {
        return Fail(Errno);
    }
    return Real_lsetxattr(a_Path, a_Name, a_Value, a_Size, a_Flags);
}

int fsetxattr(int a_Descriptor, const char* a_Name, const void* a_Value, size_t a_Size,
              int a_Flags)
{
    REAL(fsetxattr);
    if (int Errno = FaultForDescriptor(CALL_SETXATTR, a_Descriptor))
    {
        return Fail(Errno);
    }
    return Real_fsetxattr(a_Descriptor, a_Name, a_Value, a_Size, a_Flags);
}

int compress2(Bytef* a_Dest, uLongf* a_DestLength, const Bytef* a_Source, uLong a_SourceLength,
              int a_Level)
{
    REAL(compress2);
    if (FaultFor(CALL_COMPRESS2, nullptr) != 0)
    {
        return Z_MEM_ERROR;
    }
    return Real_compress2(a_Dest, a_DestLength, a_Source, a_SourceLength, a_Level);
}

// libdeflate's compressors, declared here so the shim needs none of its headers: 0 means failure.
struct libdeflate_compressor;
size_t libdeflate_zlib_compress(libdeflate_compressor* a_Compressor, const void* a_In,
                                size_t a_InBytes, void* a_Out, size_t a_OutBytes)
{
    REAL(libdeflate_zlib_compress);
    if ((Real_libdeflate_zlib_compress == nullptr) || (FaultFor(CALL_DEFLATE, nullptr) != 0))
    {
        return 0;
    }
    return Real_libdeflate_zlib_compress(a_Compressor, a_In, a_InBytes, a_Out, a_OutBytes);
}

size_t libdeflate_deflate_compress(libdeflate_compressor* a_Compressor, const void* a_In,
                                   size_t a_InBytes, void* a_Out, size_t a_OutBytes)
{
    REAL(libdeflate_deflate_compress);
    if ((Real_libdeflate_deflate_compress == nullptr) || (FaultFor(CALL_DEFLATE, nullptr) != 0))
    {
        return 0;
    }
    return Real_libdeflate_deflate_compress(a_Compressor, a_In, a_InBytes, a_Out, a_OutBytes);
}

} // extern "C"
