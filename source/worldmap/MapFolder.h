// The folder of a tiled map, reached only through descriptors: each folder below it is opened
// with O_NOFOLLOW, so a symlink below it is never followed, whatever it points to. The folder
// itself is opened as the user named it, symlink or not.
#pragma once

#include "support/cInputFile.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Map
{

// What marks the map folder's files (map.json, markers.json, damage.json) as pakmap's.
constexpr const char* MADE_BY = "pakmap";

// A descriptor, closed with its owner.
class cDescriptor
{
  public:
    cDescriptor() = default;
    explicit cDescriptor(int a_Descriptor) : m_Descriptor(a_Descriptor) {}
    ~cDescriptor() { Close(); }
    cDescriptor(cDescriptor&& a_Other) noexcept : m_Descriptor(a_Other.m_Descriptor)
    {
        a_Other.m_Descriptor = -1;
    }
    cDescriptor& operator=(cDescriptor&& a_Other) noexcept;
    cDescriptor(const cDescriptor&) = delete;
    cDescriptor& operator=(const cDescriptor&) = delete;

    explicit operator bool() const { return m_Descriptor >= 0; }
    int Get() const { return m_Descriptor; }
    void Close();

  private:
    int m_Descriptor = -1;
};

// What stands at a name in a folder, the name itself (a symlink is not followed).
enum class eEntry
{
    Missing,
    File, // a regular file
    Folder,
    Link,
    Other, // a FIFO, a device, a socket, or a name that cannot be looked at
};

// What a_Name in a_Folder is, told by one fstatat; a_Stamp gets its size, modification time
// and inode.
eEntry EntryAt(int a_Folder, const std::string& a_Name, Support::sFileStamp* a_Stamp = nullptr);

// What is wrong with a_Found standing where a_Wanted (File or Folder) or nothing must be; ""
// when nothing is. a_Shown names it in the words of the user's path.
std::string EntryProblem(eEntry a_Found, eEntry a_Wanted, const std::string& a_Shown);
// EntryProblem of what stands at a_Name in a_Folder.
std::string CheckEntry(int a_Folder, const std::string& a_Name, eEntry a_Wanted,
                       const std::string& a_Shown);

// Opens folder a_Name in a_Parent, never through a symlink, making it first when a_bMake;
// an empty descriptor (errno set) when it cannot.
cDescriptor OpenFolderIn(int a_Parent, const std::string& a_Name, bool a_bMake);
// Opens file a_Name in a_Folder to read, never through a symlink.
cDescriptor OpenFileIn(int a_Folder, const std::string& a_Name);

// A path that reaches a_Name in the open folder a_Folder whatever lies on the way to it: the
// descriptor's own entry in /proc. For calls that take paths (the writer, libpng).
std::string PathIn(int a_Folder, const std::string& a_Name);

// Whether a_Name in a_Folder, opened without following a symlink, is a regular file that holds
// exactly a_Bytes.
bool HoldsBytes(int a_Folder, const std::string& a_Name, const std::string& a_Bytes);

// Writes a_Name in a_Folder through the writer of whole files; false with a_Errno.
bool WriteFileIn(int a_Folder, const std::string& a_Name, const std::string& a_Bytes,
                 int& a_Errno);

// The names in a folder but "." and ".."; false when it cannot be listed.
bool NamesIn(int a_Folder, std::vector<std::string>& a_Names);
// The same, read through a_Folder itself, whose place in the listing moves on: for a
// descriptor opened for this, at half the calls.
bool ListOwnFolder(int a_Folder, std::vector<std::string>& a_Names);

// The one run that writes into a folder at a time: an flock(2) on a file of the program's own
// inside it, taken through the folder's descriptor and never through a symlink. The kernel
// drops the lock when the process ends, however it ends, so a kill or a power cut leaves no
// stale lock to clear; the file may stay, and is taken again by the next run.
class cFolderLock
{
  public:
    static constexpr const char* NAME = ".pakmap.lock";

    // Takes the lock of a_Folder without waiting; "" when it is held, otherwise why not (held
    // by another run, or NAME is not a regular file). a_Shown names the folder to the user.
    std::string Take(int a_Folder, const std::string& a_Shown);
    // Removes the file Take made (it was not there before), while the lock is still held,
    // then lets go.
    void RemoveMade(int a_Folder);

  private:
    cDescriptor m_File;
    bool m_bMade = false;
};

// Names as the map's record keeps them: JSON strings are UTF-8, a file name any bytes. '%' and
// each byte that is not part of a UTF-8 character become %XX (upper-case hex), so every name
// reads back byte for byte.
std::string EscapeName(const std::string& a_Name);
// False when a_Text holds a '%' not followed by two hex digits.
bool UnescapeName(const std::string& a_Text, std::string& a_Name);

} // namespace Map
