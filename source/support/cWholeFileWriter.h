// The one way to write a file that must never be half there: its bytes go to a temporary
// beside the final name, ".<program>-<host>-<pid>-XXXXXX" (short, so it fits whatever the final
// name's length, and plainly this program's on this host), which is synced, renamed over the
// final name, and then the folder is synced, so that the file is whole on disk before anyone is
// told it is written. On every other path the temporary is removed and the final name is left
// as it was. Bytes go out with plain write(2) calls, nothing is buffered on the way.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace Support
{
// Writes all a_Size bytes to a_Descriptor, again after a short write or EINTR; false (errno
// kept) when a write fails.
bool WriteAll(int a_Descriptor, const void* a_Bytes, size_t a_Size);
} // namespace Support

class cWholeFileWriter
{
  public:
    // Writes a_Path through a temporary beside it. A symlink standing at a_Path is replaced by
    // the file, never written through. A regular file replaced keeps its mode, and its owner
    // where this process may set it; a new file gets the mode a plain create would give.
    explicit cWholeFileWriter(const std::string& a_Path);
    // An output named by a user: "-" is standard output, and so is a name of one of this
    // process's descriptors (/dev/stdout, /dev/fd/N), written into as the descriptor stands; a
    // symlink is followed and the file it points to replaced (a loop of symlinks is refused,
    // ELOOP); a name that is neither missing nor a regular file (a device, a FIFO) is written
    // into directly, never renamed over.
    static cWholeFileWriter ForOutput(const std::string& a_Path);

    ~cWholeFileWriter();
    cWholeFileWriter(cWholeFileWriter&& a_Other) noexcept;
    cWholeFileWriter& operator=(cWholeFileWriter&&) = delete;
    cWholeFileWriter(const cWholeFileWriter&) = delete;
    cWholeFileWriter& operator=(const cWholeFileWriter&) = delete;

    // True while the file can be written.
    explicit operator bool() const { return m_Descriptor >= 0; }
    // The bytes go where standard output goes ("-", /dev/stdout, or the very file it is), so
    // that nothing else may be printed there.
    bool IsStandardOutput() const;
    // The file the bytes end up in (after following a symlink).
    const std::string& Target() const { return m_Target; }
    // errno of the failure that made or committed the file; 0 when there was none.
    int Errno() const { return m_Errno; }
    // After a Commit that failed: the new file stands at its final name all the same (the
    // folder sync failed), so it is in place but not known to be on disk.
    bool InPlace() const { return m_bInPlace; }

    // Writes a_Size bytes; false (errno kept) when they cannot all be written.
    bool Write(const void* a_Bytes, size_t a_Size);
    // Adds a_Size zero bytes as a hole where the file system keeps holes, so that a sparse
    // file copied stays sparse; a direct output gets them written. False (errno kept) on failure.
    bool Skip(uint64_t a_Size);
    // Syncs the bytes written so far, and nothing else: for files committed as a pair, and so
    // that a caller's last look before Commit comes right before the rename instead of before
    // the sync's wait. False (errno kept) when the sync fails; the temporary stays for Discard.
    bool Sync();
    // Syncs the bytes, renames the temporary over the final name and syncs the folder; only
    // then true. On failure the temporary is removed and errno kept.
    bool Commit();
    // Forgets what was written: the temporary is removed, the final name left as it was.
    void Discard();
    // Sets an extended attribute on the file before Commit, so that the rename brings it and
    // the sync keeps it; 0, or errno (ENOTSUP where the file system keeps none). A failure
    // here leaves the file to be committed as it is.
    int SetAttribute(const std::string& a_Name, const std::string& a_Value);
    // RemoveLeftOvers in the folder the temporary is made in; nothing for a direct output.
    void RemoveLeftOversBeside() const;

    // The name temporaries carry, ".<a_Program>-<host>-"; set once, before any file is written.
    static void SetProgram(const char* a_Program);
    // Without sync (scratch runs), Commit renames without waiting for the disk.
    static void SetSync(bool a_bSync);
    // Removes every temporary of this process under way, and lets no thread make another:
    // for a signal handler, as the process ends. Safe in a signal handler.
    static void RemoveTemporaries();
    // Removes the temporaries that process a_Process of this program, on this host, left in
    // a_Folder when it was killed outright; nothing else is touched.
    static void RemoveLeftBy(pid_t a_Process, const std::string& a_Folder);
    // Removes the temporaries of this program left in a_Folder by processes on this host that
    // are no longer alive (a power cut, a kill); another host's, or a live process's, stay.
    static void RemoveLeftOvers(const std::string& a_Folder);

  private:
    enum class eMode
    {
        Replace, // temporary, sync, rename, folder sync
        Direct,  // written into as it stands (a device, a FIFO, a descriptor)
    };
    cWholeFileWriter(eMode a_Mode, const std::string& a_Target);
    // Direct into a_Descriptor, already open (-1: refused, a_Errno says why).
    cWholeFileWriter(const std::string& a_Target, int a_Descriptor, int a_Errno);

    void CreateTemporary();
    void OpenDirect();
    // Releases the registry slot of the temporary; the name in it is gone or renamed by now.
    void ReleaseSlot();
    // Closes the descriptor; false (errno kept) when the close reports a failed write.
    bool CloseDescriptor();

    eMode m_Mode;
    std::string m_Target;
    int m_Descriptor = -1;
    int m_Slot = -1; // registry slot of the temporary, -1 when there is none
    int m_Errno = 0;
    bool m_bInPlace = false;
};
