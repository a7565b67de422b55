// The converter: one region file into one chunk pack.
#pragma once

#include "chunk/cChunkStep.h"
#include "formats/PackFormat.h"

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

class cWholeFileWriter;
struct stat;

// The converter's own codes, beside the region format's read codes.
namespace ConverterCode
{
constexpr const char* LACKS_BLOCK_ARRAYS = "2b01";
constexpr const char* PACK_WRITE = "wr31";
// The side file (--keep-rest) could not be made or written.
constexpr const char* REST_WRITE = "wr32";
// A chunk's stored bytes did not inflate: its record is kept as stored with this code.
constexpr const char* INFLATE = "zl01";
// The region file could not be read: the system's reason follows, for this is no damage.
constexpr const char* REGION_READ = "rd31";
} // namespace ConverterCode

// What stands at a pack's name, by lstat: enough to tell later whether it is still the same file.
struct sPackIdentity
{
    bool m_bExists = false;
    mode_t m_Type = 0; // S_IFREG, S_IFDIR, S_IFLNK, ...
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    off_t m_Size = 0;

    static sPackIdentity Of(const std::string& a_Path);
    // The same regular file, of the same size.
    bool IsSameRegularFile(const sPackIdentity& a_Other) const;
};

// What a failed conversion left at the pack's name.
enum class ePackLeft
{
    Nothing,      // not even an empty pack could be left
    EmptyPack,    // there was none before: an empty pack stands for it
    KeptEarlier,  // the earlier regular file, unchanged (same inode and size)
    NewNotSynced, // a new pack is in place, but not known to be on disk
    Folder,       // a folder at the name, left as it was
    Symlink,      // a symlink at the name, left as it was
    DanglingSymlink,
    NotAFile, // a FIFO, a socket or a device at the name, left as it was
    // There was none before and the region file holds no chunk (it is shorter than its
    // tables): a well-formed pack of no chunks stands for it, as it would for a region file of
    // empty tables.
    PackOfNoChunks,
};

// What a failed file's summary line says of its pack name; "" when there is nothing to say.
// a_Folder is the dimension's folder that holds world/ ("" or "DIM-1/").
std::string PackLeftWords(ePackLeft a_Left, const std::string& a_PackName,
                          const std::string& a_Folder = "");

// How one call of Converter went, for a summary; the messages on standard output stay the
// record of every detail.
struct sConversionReport
{
    int m_Entered = 0; // chunks in the pack
    int m_LeftOut = 0; // chunk records that got no entry (in a failed conversion: every one)
    // Empty when the conversion succeeded; otherwise what failed, in words.
    std::string m_Failure;
    // What a failed conversion left at the pack's name.
    ePackLeft m_PackLeft = ePackLeft::Nothing;
    // The region file is shorter than its tables, so it holds no chunk.
    bool m_bShortRegion = false;
    // What the entered chunks held that the pack does not keep.
    sLeftInRegion m_LeftInRegion;
    // errno when the pack's record of its region file could not be kept (ENOTSUP: the file
    // system keeps no extended attributes); --update then converts the file again.
    int m_RecordErrno = 0;
    // Of the entered chunks: how many blocks the earlier pack gave (-u), how many were
    // compressed.
    int m_Reused = 0;
    int m_Compressed = 0;
};

class cDeOrvash
{
  public:
    // With salvage, a chunk whose bytes cannot be read is passed over instead of ending the
    // conversion. a_Compression says how the pack's blocks are compressed.
    // With a_bKeepRest the side file (Rest format) is written beside the pack, the two as a
    // pair: both or neither. a_Folder is the folder of a dimension that holds its region/ and
    // world/: "" for the working directory, else a path ending in '/' ("DIM-1/").
    explicit cDeOrvash(bool a_bSalvage = false, Pack::sCompression a_Compression = {},
                       bool a_bKeepRest = false, std::string a_Folder = "")
        : m_bSalvage(a_bSalvage), m_bKeepRest(a_bKeepRest), m_Compression(a_Compression),
          m_Folder(std::move(a_Folder))
    {
    }

    // Converts a_Folder + "region/" + a_RegionName into a_Folder + "world/" + a_PackName; in
    // the working directory it says so on standard output by the names, in a dimension's
    // folder by the paths. Returns 1 when the pack
    // was written whole and synced, holding every chunk the walk entered; 0 when the conversion
    // failed (a read, a compress, a write or a sync of ours failed, or the region is damaged);
    // then an earlier pack stays, or else an empty one is left. The pack appears whole or not
    // at all. Every outcome is reported on standard output.
    int Converter(std::string a_RegionName, std::string a_PackName);

    // Chunks are inflated, read and compressed on a_Threads threads (1: in the caller's
    // thread); the pack and the output are the same for any number.
    void SetThreads(int a_Threads) { m_Threads = a_Threads; }
    // With a_bReuse, an unchanged chunk's block is taken from the earlier pack at the pack's
    // name where that pack's record says it was made the same way (cEarlierPack).
    void SetReuse(bool a_bReuse) { m_bReuse = a_bReuse; }

    const sConversionReport& Report() const { return m_Report; }

    // What a failed conversion into "world/" + a_PackName leaves, a_Before being what stood at
    // the name when it began: whatever stands there stays as it is (a_Report says what it is);
    // where nothing does, an empty file, or for a region file shorter than its tables
    // (a_Report.m_bShortRegion) a well-formed pack of no chunks. False when even that cannot
    // be written.
    static bool LeaveFailedPack(const std::string& a_PackName, const sPackIdentity& a_Before,
                                sConversionReport& a_Report, const std::string& a_Folder = "");

    // The chunks the location table of "region/" + a_RegionName names, for the count of a
    // failed file whose walk is not known; 0 when the table cannot be read.
    static int ChunksNamedIn(const std::string& a_RegionName, const std::string& a_Folder = "");

  private:
    // Sets on the pack, before its commit, the record of the region file as it was opened
    // and of what the conversion gave.
    void KeepRecord(cWholeFileWriter& a_PackFile, const std::string& a_RegionName,
                    const struct stat& a_Region, const Pack::cWriter& a_Pack,
                    const std::string& a_Rest);
    // Writes the pack and, with a_Rest, its side file at a_RestPath: both synced before
    // either is renamed, the side file first. False with m_Report.m_Failure set.
    bool WritePair(cWholeFileWriter& a_PackFile, const Pack::cWriter& a_Pack,
                   const std::string& a_PackPath, const std::string* a_Rest,
                   const std::string& a_RestPath);
    // Reports a pack that could not be written or committed; false.
    bool PackWriteFailed(cWholeFileWriter& a_PackFile, const std::string& a_PackPath);
    // What a failed pair's summary says of the side file's name.
    static std::string RestLeftWords(const std::string& a_RestPath);
    // Ends a failed conversion: nothing of a_PackFile is kept, and LeaveFailedPack decides.
    int Fail(cWholeFileWriter& a_PackFile, const std::string& a_PackName,
             const sPackIdentity& a_Before);

    bool m_bSalvage;
    bool m_bKeepRest;
    Pack::sCompression m_Compression;
    std::string m_Folder;
    int m_Threads = 1;
    bool m_bReuse = false;
    sConversionReport m_Report;
};
