// The one way to write a file that must never be half there: its bytes go to a temporary
// beside the final name, ".<program>-<pid>-XXXXXX" (short, so it fits whatever the final name's
// length, and plainly this program's), which is synced, renamed over the final name, and then
// the folder is synced, so that the file is whole on disk before anyone is told it is written.
// On every other path the temporary is removed and the final name is left as it was.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

class cWholeFileWriter
{
  public:
    // Writes a_Path through a temporary beside it. A symlink standing at a_Path is replaced by
    // the file, never written through.
    explicit cWholeFileWriter(const std::string& a_Path);
    // An output named by a user: "-" is standard output; a symlink is followed and the file it
    // points to replaced; a name that is neither missing nor a regular file (a device, a FIFO)
    // is written into directly, never renamed over.
    static cWholeFileWriter ForOutput(const std::string& a_Path);

    ~cWholeFileWriter();
    cWholeFileWriter(cWholeFileWriter&& a_Other) noexcept;
    cWholeFileWriter& operator=(cWholeFileWriter&&) = delete;
    cWholeFileWriter(const cWholeFileWriter&) = delete;
    cWholeFileWriter& operator=(const cWholeFileWriter&) = delete;

    // True while the file can be written.
    explicit operator bool() const { return m_Stream != nullptr; }
    FILE* Stream() const { return m_Stream; }
    // The file the bytes end up in (after following a symlink).
    const std::string& Target() const { return m_Target; }
    // errno of the failure that made or committed the file; 0 when there was none.
    int Errno() const { return m_Errno; }

    // Writes a_Size bytes; false (errno kept) when they cannot all be buffered or written.
    bool Write(const void* a_Bytes, size_t a_Size);
    // Flushes and syncs the bytes, renames the temporary over the final name and syncs the
    // folder; only then true. On failure the temporary is removed and errno kept.
    bool Commit();
    // Forgets what was written: the temporary is removed, the final name left as it was.
    void Discard();

    // The name temporaries carry, ".<a_Program>-"; set once, before any file is written.
    static void SetProgram(const char* a_Program);
    // Without sync (scratch runs), Commit renames without waiting for the disk.
    static void SetSync(bool a_bSync);
    // Removes every temporary of this process under way, and lets no thread make another:
    // for a signal handler, as the process ends. Safe in a signal handler.
    static void RemoveTemporaries();
    // Removes the temporaries that process a_Process of this program left in a_Folder when it
    // was killed outright; nothing else is touched.
    static void RemoveLeftBy(pid_t a_Process, const std::string& a_Folder);

  private:
    enum class eMode
    {
        Replace, // temporary, sync, rename, folder sync
        Direct,  // written into as it stands (a device, a FIFO, standard output)
    };
    cWholeFileWriter(eMode a_Mode, const std::string& a_Target);

    void CreateTemporary();
    void OpenDirect();
    // Releases the registry slot of the temporary; the name in it is gone or renamed by now.
    void ReleaseSlot();
    bool Fail();

    eMode m_Mode;
    std::string m_Target;
    FILE* m_Stream = nullptr;
    int m_Slot = -1; // registry slot of the temporary, -1 when there is none
    int m_Errno = 0;
};
