/*
 * Wraps the file system calls behind the map folder so that names are looked up from an open
 * descriptor, and turns names of any bytes into text that JSON can hold. OpenFolderIn gives the
 * descriptor of a folder, against which files are then checked, compared, written and listed;
 * failures come back as an empty descriptor, false or a message for the user. cFolderLock guards
 * the folder: Take comes before the writing and RemoveMade after it, since the latter also lets
 * the lock go. UnescapeName undoes EscapeName.
 */
#include "worldmap/MapFolder.h"

#include "support/cWholeFileWriter.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace Map
{

namespace
{

// The length of the UTF-8 character at a_Text[a_At], 0 when none starts there: no overlong
// form, no surrogate, nothing past U+10FFFF.
size_t Utf8Length(const std::string& a_Text, size_t a_At)
{
    auto Byte = [&a_Text](size_t a_Index) { return static_cast<unsigned char>(a_Text[a_Index]); };
    const unsigned char Lead = Byte(a_At);
    if (Lead < 0x80)
    {
        return 1;
    }
    size_t Length = 0;
    unsigned char Low = 0x80, High = 0xbf; // the range of the second byte
    // Leads 80 to c1 and f5 upward match no branch and leave Length 0: continuation bytes,
    // overlong two-byte leads and leads past the last character.
    if ((Lead >= 0xc2) && (Lead <= 0xdf))
    {
        Length = 2;
    }
    else if ((Lead >= 0xe0) && (Lead <= 0xef))
    {
        Length = 3;
        // After e0, a second byte below a0 would spell a character that fits two bytes; after ed,
        // one above 9f would spell a surrogate.
        Low = (Lead == 0xe0) ? 0xa0 : 0x80;
        High = (Lead == 0xed) ? 0x9f : 0xbf;
    }
    else if ((Lead >= 0xf0) && (Lead <= 0xf4))
    {
        Length = 4;
        // After f0, a second byte below 90 would be overlong; after f4, one above 8f would pass
        // U+10FFFF.
        Low = (Lead == 0xf0) ? 0x90 : 0x80;
        High = (Lead == 0xf4) ? 0x8f : 0xbf;
    }
    // The size is tested before the second byte is read, so a character cut off by the end of the
    // text counts as none.
    if ((Length == 0) || (a_At + Length > a_Text.size()) || (Byte(a_At + 1) < Low) ||
        (Byte(a_At + 1) > High))
    {
        return 0;
    }
    for (size_t Next = 2; Next < Length; ++Next)
    {
        if ((Byte(a_At + Next) & 0xc0) != 0x80)
        {
            return 0;
        }
    }
    return Length;
}

int HexValue(char a_Digit)
{
    if ((a_Digit >= '0') && (a_Digit <= '9'))
    {
        return a_Digit - '0';
    }
    if ((a_Digit >= 'A') && (a_Digit <= 'F'))
    {
        return a_Digit - 'A' + 10;
    }
    if ((a_Digit >= 'a') && (a_Digit <= 'f'))
    {
        return a_Digit - 'a' + 10;
    }
    return -1;
}

} // namespace

cDescriptor& cDescriptor::operator=(cDescriptor&& a_Other) noexcept
{
    // Without this test, assigning a descriptor to itself would close it.
    if (this != &a_Other)
    {
        Close();
        m_Descriptor = a_Other.m_Descriptor;
        a_Other.m_Descriptor = -1;
    }
    return *this;
}

void cDescriptor::Close()
{
    if (m_Descriptor >= 0)
    {
        close(m_Descriptor);
        m_Descriptor = -1;
    }
}

eEntry EntryAt(int a_Folder, const std::string& a_Name, Support::sFileStamp* a_Stamp)
{
    struct stat Info;
    if (fstatat(a_Folder, a_Name.c_str(), &Info, AT_SYMLINK_NOFOLLOW) != 0)
    {
        // Any other error, such as a folder that may not be searched, must not pass for a free
        // name, so it becomes Other.
        return ((errno == ENOENT) || (errno == ENOTDIR)) ? eEntry::Missing : eEntry::Other;
    }
    if (a_Stamp != nullptr)
    {
        *a_Stamp = Support::StampOf(Info);
    }
    if (S_ISREG(Info.st_mode))
    {
        return eEntry::File;
    }
    if (S_ISDIR(Info.st_mode))
    {
        return eEntry::Folder;
    }
    return S_ISLNK(Info.st_mode) ? eEntry::Link : eEntry::Other;
}

std::string EntryProblem(eEntry a_Found, eEntry a_Wanted, const std::string& a_Shown)
{
    // Missing is no problem, because the caller can still make the entry.
    if ((a_Found == eEntry::Missing) || (a_Found == a_Wanted))
    {
        return std::string();
    }
    if (a_Found == eEntry::Link)
    {
        return a_Shown + " is a symlink, which pakmap does not write through";
    }
    return a_Shown + ((a_Wanted == eEntry::Folder) ? " is not a folder" : " is not a regular file");
}

std::string CheckEntry(int a_Folder, const std::string& a_Name, eEntry a_Wanted,
                       const std::string& a_Shown)
{
    return EntryProblem(EntryAt(a_Folder, a_Name), a_Wanted, a_Shown);
}

cDescriptor OpenFolderIn(int a_Parent, const std::string& a_Name, bool a_bMake)
{
    // EEXIST is let through whatever stands there: the open below, with O_DIRECTORY and
    // O_NOFOLLOW, refuses a file or a symlink.
    if (a_bMake && (mkdirat(a_Parent, a_Name.c_str(), 0777) != 0) && (errno != EEXIST))
    {
        return cDescriptor();
    }
    return cDescriptor(openat(a_Parent, a_Name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

cDescriptor OpenFileIn(int a_Folder, const std::string& a_Name)
{
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO. The caller
    // still has to check that it got a regular file, as HoldsBytes does.
    return cDescriptor(
        openat(a_Folder, a_Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

std::string PathIn(int a_Folder, const std::string& a_Name)
{
    // Descriptor 7 and map.json give /proc/self/fd/7/map.json; an empty name gives the folder
    // itself. The path holds only in this process and while the descriptor stays open.
    return "/proc/self/fd/" + std::to_string(a_Folder) + (a_Name.empty() ? "" : "/" + a_Name);
}

bool HoldsBytes(int a_Folder, const std::string& a_Name, const std::string& a_Bytes)
{
    const cDescriptor File = OpenFileIn(a_Folder, a_Name);
    struct stat Info;
    if (!File || (fstat(File.Get(), &Info) != 0) || !S_ISREG(Info.st_mode) ||
        (static_cast<uint64_t>(Info.st_size) != a_Bytes.size()))
    {
        return false;
    }
    // One byte more than expected is asked for, so that a file grown since is told too.
    std::string Held(a_Bytes.size() + 1, '\0');
    size_t Got = 0;
    while (Got < Held.size())
    {
        // A read may return less than asked for, so each one goes on at offset Got until the
        // buffer is full or the file ends.
        const ssize_t Read = pread(File.Get(), &Held[Got], Held.size() - Got, off_t(Got));
        if (Read < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            return false;
        }
        if (Read == 0)
        {
            break;
        }
        Got += size_t(Read);
    }
    // For 10 expected bytes the buffer takes 11: a file that grew yields 11 and fails here, one
    // that shrank yields fewer.
    return (Got == a_Bytes.size()) && (Held.compare(0, Got, a_Bytes) == 0);
}

bool WriteFileIn(int a_Folder, const std::string& a_Name, const std::string& a_Bytes,
                 int& a_Errno)
{
    cWholeFileWriter File(PathIn(a_Folder, a_Name));
    if (!File || !File.Write(a_Bytes.data(), a_Bytes.size()) || !File.Commit())
    {
        // The writer's own error goes first; errno stands in when it has none.
        a_Errno = (File.Errno() != 0) ? File.Errno() : errno;
        return false;
    }
    return true;
}

bool NamesIn(int a_Folder, std::vector<std::string>& a_Names)
{
    a_Names.clear();
    // The listing takes a descriptor of its own and closes it.
    const int Copy = openat(a_Folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Opening "." anew, unlike dup, gives the listing a position of its own, so the one of
    // a_Folder does not move.
    if (Copy < 0)
    {
        return false;
    }
    // On success fdopendir takes Copy over and closedir closes it; only on failure must it be
    // closed here.
    std::unique_ptr<DIR, int (*)(DIR*)> Listing(fdopendir(Copy), closedir);
    if (!Listing)
    {
        close(Copy);
        return false;
    }
    while (const dirent* Entry = readdir(Listing.get()))
    {
        const std::string Name = Entry->d_name;
        if ((Name != ".") && (Name != ".."))
        {
            a_Names.push_back(Name);
        }
    }
    return true;
}

bool ListOwnFolder(int a_Folder, std::vector<std::string>& a_Names)
{
    a_Names.clear();
    std::vector<char> Buffer(32768);
    for (;;)
    {
        const ssize_t Got = getdents64(a_Folder, Buffer.data(), Buffer.size());
        if ((Got < 0) && (errno == EINTR))
        {
            continue;
        }
        if (Got <= 0)
        {
            // 0 is the end of the listing, a negative value an error, after which a_Names may hold
            // part of the names.
            return Got == 0;
        }
        // Entries as the kernel lays them out, which struct dirent64 describes.
        for (size_t At = 0; At < size_t(Got);)
        {
            const dirent64* Entry = reinterpret_cast<const dirent64*>(Buffer.data() + At);
            // Entries differ in length, so each tells the distance to the next.
            At += Entry->d_reclen;
            const std::string Name = Entry->d_name;
            if ((Name == ".") || (Name == ".."))
            {
                continue;
            }
            a_Names.push_back(Name);
        }
    }
}

std::string cFolderLock::Take(int a_Folder, const std::string& a_Shown)
{
    const std::string Shown = a_Shown + "/" + NAME;
    // A run that held the lock may remove its file before letting go: a lock on a file no
    // longer at the name holds nothing, so it is taken again on the file now there.
    for (int Attempt = 0; Attempt < 8; ++Attempt)
    {
        // O_EXCL lets the open succeed just when this call makes the file, which m_bMade records.
        // A symlink at the name gives EEXIST too, and CheckEntry below then reports it.
        m_File = cDescriptor(
            openat(a_Folder, NAME, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        m_bMade = bool(m_File);
        if (!m_File && (errno != EEXIST))
        {
            return "cannot make " + Shown + ": " + strerror(errno);
        }
        if (!m_File)
        {
            const std::string Problem = CheckEntry(a_Folder, NAME, eEntry::File, Shown);
            if (!Problem.empty())
            {
                return Problem;
            }
            // O_NONBLOCK: a FIFO put there since the check is not waited on.
            m_File =
                cDescriptor(openat(a_Folder, NAME, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // The file was removed between the two opens, so the next attempt tries to make it.
            if (!m_File && (errno == ENOENT))
            {
                continue;
            }
        }
        struct stat Held, Named;
        if (!m_File || (fstat(m_File.Get(), &Held) != 0))
        {
            return "cannot open " + Shown + ": " + strerror(errno);
        }
        if (!S_ISREG(Held.st_mode))
        {
            return Shown + " is not a regular file";
        }
        if (flock(m_File.Get(), LOCK_EX | LOCK_NB) != 0)
        {
            // Saved first, as closing may change errno. With m_File empty, a later RemoveMade
            // leaves the other run's file alone.
            const int Error = errno;
            m_File.Close();
            if (Error == EWOULDBLOCK)
            {
                return a_Shown + " is being drawn by another pakmap run (it holds " + Shown + ")";
            }
            return "cannot lock " + Shown + ": " + strerror(Error);
        }
        // Say this run opened the file just before its holder removed it: the lock is then on a
        // nameless inode, while a third run can make and lock a new file. Differing inodes show
        // this.
        if ((fstatat(a_Folder, NAME, &Named, AT_SYMLINK_NOFOLLOW) == 0) &&
            (Named.st_dev == Held.st_dev) && (Named.st_ino == Held.st_ino))
        {
            return std::string();
        }
        m_File.Close();
    }
    return "cannot lock " + Shown + ": it is replaced again and again";
}

void cFolderLock::RemoveMade(int a_Folder)
{
    struct stat Held, Named;
    // Only the very file made, should another have been put at its name.
    if (m_File && m_bMade && (fstat(m_File.Get(), &Held) == 0) &&
        (fstatat(a_Folder, NAME, &Named, AT_SYMLINK_NOFOLLOW) == 0) &&
        (Named.st_dev == Held.st_dev) && (Named.st_ino == Held.st_ino))
    {
        // Unlinked before the close lets the lock go: the other way round, another run could lock
        // this file and then have its name removed.
        unlinkat(a_Folder, NAME, 0);
    }
    m_File.Close();
}

std::string EscapeName(const std::string& a_Name)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string Text;
    for (size_t At = 0; At < a_Name.size();)
    {
        // '%' is escaped as well: left as it is, a name holding %41 would read back as A.
        const size_t Length = (a_Name[At] == '%') ? 0 : Utf8Length(a_Name, At);
        if (Length == 0)
        {
            // Just this byte is escaped and the scan goes on at the next one: the bytes C3 28
            // become %C3 followed by a plain parenthesis.
            const unsigned char Byte = static_cast<unsigned char>(a_Name[At]);
            Text += '%';
            Text += HEX[Byte >> 4];
            Text += HEX[Byte & 15];
            ++At;
            continue;
        }
        Text.append(a_Name, At, Length);
        At += Length;
    }
    return Text;
}

bool UnescapeName(const std::string& a_Text, std::string& a_Name)
{
    a_Name.clear();
    for (size_t At = 0; At < a_Text.size(); ++At)
    {
        if (a_Text[At] != '%')
        {
            a_Name += a_Text[At];
            continue;
        }
        // In "100%" the sign is at 3 and 3 + 2 >= 4, so the text is refused. What was read so far
        // stays in a_Name.
        if (At + 2 >= a_Text.size())
        {
            return false;
        }
        const int First = HexValue(a_Text[At + 1]), Second = HexValue(a_Text[At + 2]);
        if ((First < 0) || (Second < 0))
        {
            return false;
        }
        // C3 gives 12 * 16 + 3 = 195. The step of 2 passes the digits, the loop's own step the
        // '%'.
        a_Name += static_cast<char>(First * 16 + Second);
        At += 2;
    }
    return true;
}

} // namespace Map
