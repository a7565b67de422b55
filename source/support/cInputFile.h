// Input files for every program: how a file is opened for reading, and read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct stat;

namespace Support
{

// What a path that names a FIFO, a device, a folder or a socket gets instead of a read.
constexpr const char* NOT_REGULAR = "not a regular file";

// One state of a file, told from another without reading it: its size, modification time to
// the nanosecond and inode number, as fstat gives them.
struct sFileStamp
{
    uint64_t m_Size = 0;
    int64_t m_ModifiedSeconds = 0;
    int64_t m_ModifiedNanoseconds = 0;
    uint64_t m_Inode = 0;

    bool operator==(const sFileStamp& a_Other) const
    {
        return (m_Size == a_Other.m_Size) && (m_ModifiedSeconds == a_Other.m_ModifiedSeconds) &&
               (m_ModifiedNanoseconds == a_Other.m_ModifiedNanoseconds) &&
               (m_Inode == a_Other.m_Inode);
    }
    bool operator!=(const sFileStamp& a_Other) const { return !(*this == a_Other); }
};
// The stamp of what a_Info describes.
sFileStamp StampOf(const struct stat& a_Info);

// A file opened for reading, closed on every path. Only a regular file is handed out: the
// open does not wait (O_NONBLOCK), so a FIFO without a writer or a device cannot hold the
// program, and anything but a regular file is refused before the first read. The descriptor
// is close-on-exec, so no child process inherits it.
class cInputFile
{
  public:
    cInputFile() = default;
    ~cInputFile() { Close(); }
    cInputFile(const cInputFile&) = delete;
    cInputFile& operator=(const cInputFile&) = delete;

    // Opens a_Path, closing the file held before; false, with Error() saying why, when it
    // cannot be opened or is not a regular file.
    bool Open(const std::string& a_Path);
    void Close();

    explicit operator bool() const { return m_Descriptor >= 0; }
    int Descriptor() const { return m_Descriptor; }
    // The size fstat gave when the file was opened.
    uint64_t Size() const { return m_Stamp.m_Size; }
    // The file as it was when opened.
    const sFileStamp& Stamp() const { return m_Stamp; }
    // Why the last call failed: NOT_REGULAR, "larger than N bytes" or the system's words.
    const std::string& Error() const { return m_Error; }
    // errno of the read that failed last (EIO, say); 0 when the file ended before the bytes
    // asked for, or no read failed.
    int Errno() const { return m_Errno; }

    // A stdio stream over the file, made on the first call and closed with the file; nullptr
    // (Error() set) when none can be made. Reads through it and through ReadAll share one
    // position, so use one or the other.
    FILE* Stream();
    // Reads exactly a_Count bytes at a_Offset into a_Dest (resized to a_Count), leaving the
    // position alone; false when fewer arrive.
    bool ReadAt(uint64_t a_Offset, size_t a_Count, std::vector<unsigned char>& a_Dest);
    // Reads from the position to the end into a_Bytes; false, without reading more than
    // a_MaxBytes + 1 bytes, when the file holds more than a_MaxBytes or a read fails.
    bool ReadAll(size_t a_MaxBytes, std::string& a_Bytes);

  private:
    bool Fail(const std::string& a_Error);

    int m_Descriptor = -1;
    FILE* m_Stream = nullptr;
    sFileStamp m_Stamp;
    std::string m_Error;
    int m_Errno = 0;
};

// Reads the file at a_Path whole, at most a_MaxBytes of it: the callers' bound keeps any
// input from driving the allocation. "" when a_Bytes holds the file, otherwise why not.
std::string ReadWholeFile(const std::string& a_Path, size_t a_MaxBytes, std::string& a_Bytes);

} // namespace Support
