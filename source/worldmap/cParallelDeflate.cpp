#include "worldmap/cParallelDeflate.h"

#include <zlib.h>

#include <algorithm>
#include <utility>

// One raw deflate stream, reset for every piece so that its buffers are reused.
class cParallelDeflate::cCompressor
{
  public:
    explicit cCompressor(int a_Level)
    {
        m_bReady = (deflateInit2(&m_Stream, a_Level, Z_DEFLATED, -MAX_WBITS, 8,
                                 Z_DEFAULT_STRATEGY) == Z_OK);
    }
    ~cCompressor()
    {
        if (m_bReady)
        {
            deflateEnd(&m_Stream);
        }
    }
    cCompressor(const cCompressor&) = delete;
    cCompressor& operator=(const cCompressor&) = delete;

    // A sync flush ends every piece but the last, which ends the stream.
    void Compress(sPiece& a_Piece)
    {
        a_Piece.m_Adler = static_cast<uint32_t>(
            adler32(1, a_Piece.m_Input.data(), static_cast<uInt>(a_Piece.m_Input.size())));
        a_Piece.m_bOk = false;
        if (!m_bReady || (deflateReset(&m_Stream) != Z_OK))
        {
            return;
        }
        if (!a_Piece.m_Window.empty() &&
            (deflateSetDictionary(&m_Stream, a_Piece.m_Window.data(),
                                  static_cast<uInt>(a_Piece.m_Window.size())) != Z_OK))
        {
            return;
        }
        // Room for stored blocks in the worst case, and the flush marker.
        a_Piece.m_Output.resize(deflateBound(&m_Stream, a_Piece.m_Input.size()) + 16);
        m_Stream.next_in = a_Piece.m_Input.data();
        m_Stream.avail_in = static_cast<uInt>(a_Piece.m_Input.size());
        m_Stream.next_out = a_Piece.m_Output.data();
        m_Stream.avail_out = static_cast<uInt>(a_Piece.m_Output.size());
        const int Result = deflate(&m_Stream, a_Piece.m_bLast ? Z_FINISH : Z_SYNC_FLUSH);
        a_Piece.m_bOk = a_Piece.m_bLast ? (Result == Z_STREAM_END)
                                        : ((Result == Z_OK) && (m_Stream.avail_in == 0) &&
                                           (m_Stream.avail_out > 0));
        a_Piece.m_Output.resize(a_Piece.m_Output.size() - m_Stream.avail_out);
    }

  private:
    z_stream m_Stream{};
    bool m_bReady = false;
};

cParallelDeflate::cParallelDeflate(int a_Level, int a_Threads, cOutput a_Output)
    : m_Level(a_Level), m_Output(std::move(a_Output))
{
    const int Workers = (a_Threads <= 1) ? 0 : std::min(a_Threads, MAX_THREADS);
    m_Pieces.resize((Workers == 0) ? 1 : 2 * static_cast<size_t>(Workers));
    m_Current.reserve(PIECE_BYTES);
    if (Workers == 0)
    {
        m_OwnCompressor = std::make_unique<cCompressor>(a_Level);
    }
    for (int Worker = 0; Worker < Workers; ++Worker)
    {
        m_Workers.emplace_back(&cParallelDeflate::Work, this);
    }
}

cParallelDeflate::~cParallelDeflate()
{
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        m_bStopping = true;
    }
    m_WorkReady.notify_all();
    for (std::thread& Worker : m_Workers)
    {
        Worker.join();
    }
}

bool cParallelDeflate::Write(const unsigned char* a_Bytes, size_t a_Size)
{
    while (m_bOk && (a_Size > 0))
    {
        const size_t Taken = std::min(a_Size, PIECE_BYTES - m_Current.size());
        m_Current.insert(m_Current.end(), a_Bytes, a_Bytes + Taken);
        a_Bytes += Taken;
        a_Size -= Taken;
        if (m_Current.size() == PIECE_BYTES)
        {
            Submit(false);
        }
    }
    return m_bOk;
}

bool cParallelDeflate::Finish()
{
    if (m_bOk)
    {
        Submit(true);
    }
    while (m_bOk && (m_Emitted < m_Submitted))
    {
        EmitOldest();
    }
    if (m_bOk)
    {
        const unsigned char Trailer[4] = {
            static_cast<unsigned char>(m_Adler >> 24), static_cast<unsigned char>(m_Adler >> 16),
            static_cast<unsigned char>(m_Adler >> 8), static_cast<unsigned char>(m_Adler)};
        m_bOk = m_Output(Trailer, sizeof(Trailer));
    }
    return m_bOk;
}

void cParallelDeflate::Submit(bool a_bLast)
{
    if (m_Submitted - m_Emitted == m_Pieces.size())
    {
        if (!EmitOldest())
        {
            return;
        }
    }
    sPiece& Piece = m_Pieces[m_Submitted % m_Pieces.size()];
    Piece.m_Window = m_Window;
    // The next piece's window: the last 32 KiB of everything before it.
    const size_t FromCurrent = std::min(m_Current.size(), WINDOW_BYTES);
    const size_t FromWindow = std::min(m_Window.size(), WINDOW_BYTES - FromCurrent);
    m_Window.erase(m_Window.begin(), m_Window.end() - static_cast<ptrdiff_t>(FromWindow));
    m_Window.insert(m_Window.end(), m_Current.end() - static_cast<ptrdiff_t>(FromCurrent),
                    m_Current.end());
    std::swap(Piece.m_Input, m_Current);
    m_Current.clear();
    Piece.m_bLast = a_bLast;
    Piece.m_bDone = false;
    if (m_OwnCompressor)
    {
        m_OwnCompressor->Compress(Piece);
        Piece.m_bDone = true;
        ++m_Submitted;
        EmitOldest();
        return;
    }
    {
        std::lock_guard<std::mutex> Lock(m_Mutex);
        ++m_Submitted;
    }
    m_WorkReady.notify_one();
}

bool cParallelDeflate::EmitOldest()
{
    sPiece& Piece = m_Pieces[m_Emitted % m_Pieces.size()];
    {
        std::unique_lock<std::mutex> Lock(m_Mutex);
        m_PieceDone.wait(Lock, [&Piece] { return Piece.m_bDone; });
    }
    ++m_Emitted;
    m_bOk = Piece.m_bOk && WriteHeader() && m_Output(Piece.m_Output.data(), Piece.m_Output.size());
    m_Adler = static_cast<uint32_t>(
        adler32_combine(m_Adler, Piece.m_Adler, static_cast<z_off_t>(Piece.m_Input.size())));
    return m_bOk;
}

bool cParallelDeflate::WriteHeader()
{
    if (m_bHeaderWritten)
    {
        return true;
    }
    m_bHeaderWritten = true;
    // The header deflateInit would write for this level, with its check bits.
    const int Level = (m_Level == Z_DEFAULT_COMPRESSION) ? 6 : m_Level;
    const unsigned int LevelFlags = (Level < 2) ? 0 : (Level < 6) ? 1 : (Level == 6) ? 2 : 3;
    unsigned int Header = (0x78u << 8) | (LevelFlags << 6);
    Header += 31 - (Header % 31);
    const unsigned char Bytes[2] = {static_cast<unsigned char>(Header >> 8),
                                    static_cast<unsigned char>(Header)};
    return m_Output(Bytes, sizeof(Bytes));
}

void cParallelDeflate::Work()
{
    cCompressor Compressor(m_Level);
    for (;;)
    {
        sPiece* Piece = nullptr;
        {
            std::unique_lock<std::mutex> Lock(m_Mutex);
            m_WorkReady.wait(Lock, [this] { return m_bStopping || (m_Taken < m_Submitted); });
            if (m_bStopping)
            {
                return;
            }
            Piece = &m_Pieces[m_Taken % m_Pieces.size()];
            ++m_Taken;
        }
        Compressor.Compress(*Piece);
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            Piece->m_bDone = true;
        }
        m_PieceDone.notify_all();
    }
}
