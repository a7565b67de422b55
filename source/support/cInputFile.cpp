#include "support/cInputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Support
{

namespace
{

bool IsNonRegular(const std::string& a_Path)
{
    struct stat Info;
    return (stat(a_Path.c_str(), &Info) == 0) && !S_ISREG(Info.st_mode);
}

// The open of a regular file that another process holds a lease on (a file server's
// oplock): without O_NONBLOCK it waits, as a read from a slow disk would, until the holder
// lets go or the kernel ends the lease. The file is checked before that open, and opened
// through the checked descriptor, so what is opened is that regular file. -1 (errno set)
// on failure.
int OpenLeased(const std::string& a_Path)
{
    const int Path = open(a_Path.c_str(), O_PATH | O_CLOEXEC);
    if (Path < 0)
    {
        return -1;
    }
    int Descriptor = -1;
    struct stat Info;
    if ((fstat(Path, &Info) == 0) && S_ISREG(Info.st_mode))
    {
        const std::string Reopen = "/proc/self/fd/" + std::to_string(Path);
        Descriptor = open(Reopen.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    }
    else
    {
        errno = EWOULDBLOCK;
    }
    const int Error = errno;
    close(Path);
    errno = Error;
    return Descriptor;
}

} // namespace

sFileStamp StampOf(const struct stat& a_Info)
{
    sFileStamp Stamp;
    Stamp.m_Size = static_cast<uint64_t>(a_Info.st_size);
    Stamp.m_ModifiedSeconds = static_cast<int64_t>(a_Info.st_mtim.tv_sec);
    Stamp.m_ModifiedNanoseconds = static_cast<int64_t>(a_Info.st_mtim.tv_nsec);
    Stamp.m_Inode = static_cast<uint64_t>(a_Info.st_ino);
    return Stamp;
}

bool cInputFile::Open(const std::string& a_Path)
{
    Close();
    m_Error.clear();
    m_Errno = 0;
    // O_NOCTTY: a terminal named as input never becomes the controlling terminal.
    m_Descriptor = open(a_Path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if ((m_Descriptor < 0) && (errno == EWOULDBLOCK))
    {
        m_Descriptor = OpenLeased(a_Path);
    }
    if (m_Descriptor < 0)
    {
        // A socket, for one, cannot be opened at all (ENXIO); it is still no regular file.
        const int Error = errno;
        return Fail(IsNonRegular(a_Path) ? NOT_REGULAR : strerror(Error));
    }
    struct stat Info;
    if (fstat(m_Descriptor, &Info) != 0)
    {
        return Fail(strerror(errno));
    }
    if (!S_ISREG(Info.st_mode))
    {
        return Fail(NOT_REGULAR);
    }
    // Reads of a regular file wait for the disk as they always do.
    const int Flags = fcntl(m_Descriptor, F_GETFL);
    if ((Flags < 0) || (fcntl(m_Descriptor, F_SETFL, Flags & ~O_NONBLOCK) != 0))
    {
        return Fail(strerror(errno));
    }
    m_Stamp = StampOf(Info);
    return true;
}

void cInputFile::Close()
{
    if (m_Stream != nullptr)
    {
        fclose(m_Stream);
    }
    else if (m_Descriptor >= 0)
    {
        close(m_Descriptor);
    }
    m_Stream = nullptr;
    m_Descriptor = -1;
    m_Stamp = sFileStamp();
}

bool cInputFile::Fail(const std::string& a_Error)
{
    Close();
    m_Error = a_Error;
    return false;
}

FILE* cInputFile::Stream()
{
    if ((m_Stream == nullptr) && (m_Descriptor >= 0))
    {
        m_Stream = fdopen(m_Descriptor, "rb");
        if (m_Stream == nullptr)
        {
            m_Error = strerror(errno);
        }
    }
    return m_Stream;
}

bool cInputFile::ReadAt(uint64_t a_Offset, size_t a_Count, std::vector<unsigned char>& a_Dest)
{
    a_Dest.resize(a_Count);
    m_Errno = 0;
    size_t Got = 0;
    while (Got < a_Count)
    {
        ssize_t Piece = pread(m_Descriptor, a_Dest.data() + Got, a_Count - Got,
                              static_cast<off_t>(a_Offset + Got));
        if ((Piece < 0) && (errno == EINTR))
        {
            continue;
        }
        if (Piece <= 0)
        {
            m_Errno = (Piece < 0) ? errno : 0;
            m_Error = (Piece < 0) ? strerror(m_Errno) : "the file ends early";
            return false;
        }
        Got += static_cast<size_t>(Piece);
    }
    return true;
}

bool cInputFile::ReadAll(size_t a_MaxBytes, std::string& a_Bytes)
{
    const std::string TooLarge = "larger than " + std::to_string(a_MaxBytes) + " bytes";
    a_Bytes.clear();
    m_Errno = 0;
    if (m_Stamp.m_Size > a_MaxBytes)
    {
        m_Error = TooLarge;
        return false;
    }
    // The size is only a hint: a file may grow, and some (in /proc) say 0.
    a_Bytes.reserve(static_cast<size_t>(m_Stamp.m_Size));
    char Piece[65536];
    for (;;)
    {
        const size_t Room = a_MaxBytes - a_Bytes.size();
        // One byte past the bound tells a file that is too large from one that fits exactly.
        const size_t Want = (Room < sizeof(Piece)) ? Room + 1 : sizeof(Piece);
        ssize_t Got = read(m_Descriptor, Piece, Want);
        if ((Got < 0) && (errno == EINTR))
        {
            continue;
        }
        if (Got < 0)
        {
            m_Errno = errno;
            m_Error = strerror(m_Errno);
            return false;
        }
        if (Got == 0)
        {
            return true;
        }
        if (static_cast<size_t>(Got) > Room)
        {
            m_Error = TooLarge;
            a_Bytes.clear();
            return false;
        }
        a_Bytes.append(Piece, static_cast<size_t>(Got));
    }
}

std::string ReadWholeFile(const std::string& a_Path, size_t a_MaxBytes, std::string& a_Bytes)
{
    cInputFile File;
    if (!File.Open(a_Path) || !File.ReadAll(a_MaxBytes, a_Bytes))
    {
        a_Bytes.clear();
        return File.Error();
    }
    return std::string();
}

} // namespace Support
