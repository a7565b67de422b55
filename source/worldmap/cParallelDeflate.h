// One zlib stream compressed in fixed-size pieces on worker threads. Each piece is a raw
// deflate stream of its own; every piece but the last has its final block made not final and
// is ended on a byte boundary by an empty stored block, so the pieces join into one stream.
// The bytes do not depend on the thread count.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class cParallelDeflate
{
  public:
    // Receives the stream's bytes in order; false stops the stream.
    using cOutput = std::function<bool(const unsigned char* a_Bytes, size_t a_Size)>;

    static constexpr size_t PIECE_BYTES = 256 * 1024;
    // Worker threads at most, whatever is asked, so that memory stays bounded; each has two
    // pieces in flight.
    static constexpr int MAX_THREADS = 16;

    // a_Level is the compressor's, 1 to 12; a_Threads 1 compresses on the calling thread.
    cParallelDeflate(int a_Level, int a_Threads, cOutput a_Output);
    ~cParallelDeflate();
    cParallelDeflate(const cParallelDeflate&) = delete;
    cParallelDeflate& operator=(const cParallelDeflate&) = delete;

    bool Write(const unsigned char* a_Bytes, size_t a_Size);
    // Ends the stream (last piece and checksum); false when compressing or the output failed.
    bool Finish();

  private:
    class cCompressor;
    struct sPiece
    {
        std::vector<unsigned char> m_Input;
        std::vector<unsigned char> m_Output;
        uint32_t m_Adler = 1;
        bool m_bLast = false;
        bool m_bDone = false;
        bool m_bOk = false;
    };

    void Submit(bool a_bLast);
    bool EmitOldest();
    void Work();
    bool WriteHeader();

    int m_Level;
    cOutput m_Output;
    std::vector<unsigned char> m_Current;
    std::vector<sPiece> m_Pieces; // a ring: piece n lives in slot n % size
    uint64_t m_Submitted = 0;
    uint64_t m_Taken = 0;
    uint64_t m_Emitted = 0;
    uint32_t m_Adler = 1;
    bool m_bHeaderWritten = false;
    bool m_bOk = true;

    std::unique_ptr<cCompressor> m_OwnCompressor; // without workers
    std::mutex m_Mutex;
    std::condition_variable m_WorkReady;
    std::condition_variable m_PieceDone;
    bool m_bStopping = false;
    std::vector<std::thread> m_Workers;
};
