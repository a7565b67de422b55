/*
 * Compresses a stream in pieces of PIECE_BYTES, on several threads, and joins the results into one
 * zlib stream. Write gathers bytes and Submit puts each full piece in a ring; Work compresses
 * pieces in whatever order threads finish, and EmitOldest passes them to the output in the order
 * they came. Only the calling thread runs the output function. m_Submitted and m_Taken are shared
 * with the workers under m_Mutex. Finish must be called once, after the last Write, to add the
 * final piece and the checksum.
 */
#include "worldmap/cParallelDeflate.h"

#include "formats/DeflateCheck.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <utility>

namespace
{

// Makes the raw deflate stream a_Stream go on into the next: its final block no longer final,
// cut after that block, then an empty stored block (three zero header bits, zeros to the
// byte boundary, length 0 and its complement). False when the stream cannot be walked.
bool MakeNotFinal(std::vector<unsigned char>& a_Stream)
{
    Deflate::sFinalBlock Block;
    if (!Deflate::FindFinalBlock(a_Stream.data(), a_Stream.size(), Block))
    {
        return false;
    }
    // Deflate numbers bits from the lowest of each byte, and a block's first bit is its final
    // flag.
    a_Stream[Block.m_StartBit / 8] &= static_cast<unsigned char>(~(1u << (Block.m_StartBit % 8)));
    const size_t KeptBytes = (Block.m_EndBit + 7) / 8;
    if (Block.m_EndBit % 8 != 0)
    {
        // The bits after the block become the next header, so they must be zero. An end at bit 21
        // keeps the low five bits of the third byte.
        a_Stream[KeptBytes - 1] &= static_cast<unsigned char>((1u << (Block.m_EndBit % 8)) - 1);
    }
    a_Stream.resize(KeptBytes);
    // Room for three header bits: an end at bit 21 still fits three bytes, one at 22 needs a
    // fourth.
    a_Stream.resize((Block.m_EndBit + 3 + 7) / 8, 0);
    const unsigned char EmptyStored[4] = {0x00, 0x00, 0xff, 0xff};
    a_Stream.insert(a_Stream.end(), EmptyStored, EmptyStored + sizeof(EmptyStored));
    return true;
}

} // namespace

// One compressor, reused for every piece a thread compresses.
class cParallelDeflate::cCompressor
{
  public:
    explicit cCompressor(int a_Level) : m_Compressor(libdeflate_alloc_compressor(a_Level)) {}
    ~cCompressor() { libdeflate_free_compressor(m_Compressor); }
    cCompressor(const cCompressor&) = delete;
    cCompressor& operator=(const cCompressor&) = delete;

    // Fills in the piece's checksum, output and result. Failure is left in m_bOk for EmitOldest to
    // find, since a worker has no caller to tell.
    void Compress(sPiece& a_Piece)
    {
        a_Piece.m_Adler = libdeflate_adler32(1, a_Piece.m_Input.data(), a_Piece.m_Input.size());
        a_Piece.m_bOk = false;
        if (m_Compressor == nullptr)
        {
            return;
        }
        a_Piece.m_Output.resize(
            libdeflate_deflate_compress_bound(m_Compressor, a_Piece.m_Input.size()));
        const size_t Size = libdeflate_deflate_compress(
            m_Compressor, a_Piece.m_Input.data(), a_Piece.m_Input.size(), a_Piece.m_Output.data(),
            a_Piece.m_Output.size());
        a_Piece.m_Output.resize(Size);
        // A size of 0 means the compressor failed. Every piece but the last is then reopened so
        // that the next can follow it.
        a_Piece.m_bOk = (Size > 0) && (a_Piece.m_bLast || MakeNotFinal(a_Piece.m_Output));
    }

  private:
    libdeflate_compressor* m_Compressor;
};

cParallelDeflate::cParallelDeflate(int a_Level, int a_Threads, cOutput a_Output)
    : m_Level(a_Level), m_Output(std::move(a_Output))
{
    // One thread or fewer means no workers: the caller's thread compresses.
    const int Workers = (a_Threads <= 1) ? 0 : std::min(a_Threads, MAX_THREADS);
    // Two slots for each worker, so three workers can have six pieces under way before Submit has
    // to wait.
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
    // Wakes all the workers, as each must see the flag before it can be joined. Pieces not yet
    // taken are dropped.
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
        // Sent even when m_Current is empty, because the stream needs a piece whose last block
        // stays final.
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
    // With the ring full, the next slot still holds the oldest piece, which must go out first.
    if (m_Submitted - m_Emitted == m_Pieces.size())
    {
        if (!EmitOldest())
        {
            return;
        }
    }
    sPiece& Piece = m_Pieces[m_Submitted % m_Pieces.size()];
    // Hands the bytes over without copying and takes back the slot's old buffer for reuse.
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
        // Raised only after the piece is filled in, since this is what lets a worker take it.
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
    // Each piece's checksum started from 1; combining them in order, with each input's length,
    // gives that of the whole input.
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
    // The header a zlib stream of this level starts with, with its check bits.
    const unsigned int LevelFlags = (m_Level < 2) ? 0 : (m_Level < 6) ? 1 : (m_Level == 6) ? 2 : 3;
    unsigned int Header = (0x78u << 8) | (LevelFlags << 6);
    // Makes the header a multiple of 31: level 6 gives 0x7880, remainder 3, so 28 is added for
    // 0x789c.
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
            // Counted under the lock, so no two workers take the same piece.
            ++m_Taken;
        }
        // Done without the lock, so that the workers compress side by side.
        Compressor.Compress(*Piece);
        {
            std::lock_guard<std::mutex> Lock(m_Mutex);
            Piece->m_bDone = true;
        }
        m_PieceDone.notify_all();
    }
}
