/*
 * Ties a pack to the region file it was made from and decides whether the pack may stand. Of fills
 * in the region's half of a record, Format turns the record into one line of text, and Keep sets
 * that text as an attribute on the pack being written. On the way back ReadFrom fetches the
 * attribute and Parse takes it apart. IsUpToDate then holds the record against the region file,
 * the pack's index and, when asked, the side file; one mismatch or failed read makes it answer
 * false.
 */
#include "converter/PackRecord.h"

#include "formats/PackFormat.h"
#include "formats/RestFormat.h"
#include "support/Endian.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"

#include <sys/xattr.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

namespace PackRecord
{

namespace
{

std::string LastPart(const std::string& a_Path)
{
    size_t Slash = a_Path.rfind('/');
    return (Slash == std::string::npos) ? a_Path : a_Path.substr(Slash + 1);
}

bool SameFile(const sRecord& a_Record, const std::string& a_RegionPath)
{
    // stat follows a link, unlike the lstat used on the pack: the record's size and times come
    // from the region file as opened, so a link is judged by the file it leads to.
    struct stat Region;
    return (stat(a_RegionPath.c_str(), &Region) == 0) && S_ISREG(Region.st_mode) &&
           (a_Record.m_RegionName == LastPart(a_RegionPath)) &&
           (a_Record.m_RegionSize == static_cast<uint64_t>(Region.st_size)) &&
           (a_Record.m_ModifiedSeconds == static_cast<int64_t>(Region.st_mtim.tv_sec)) &&
           (a_Record.m_ModifiedNanoseconds == Region.st_mtim.tv_nsec);
}

std::string RestPathFor(const std::string& a_PackPath)
{
    const size_t Slash = a_PackPath.rfind('/');
    const size_t NameAt = (Slash == std::string::npos) ? 0 : Slash + 1;
    // For "world/a.pak" the folder part is "world/" and only "a.pak" is renamed; without a slash
    // the whole path is the name.
    return a_PackPath.substr(0, NameAt) + Rest::NameForPack(a_PackPath.substr(NameAt));
}

// True when a_Text continues at a_At with a_Word; a_At then points past it.
bool Skip(const std::string& a_Text, size_t& a_At, const char* a_Word)
{
    // a_At may equal the text's length but not pass it, or compare would throw.
    const size_t Length = strlen(a_Word);
    if (a_Text.compare(a_At, Length, a_Word) != 0)
    {
        return false;
    }
    a_At += Length;
    return true;
}

} // namespace

bool ReadFrom(int a_Descriptor, sRecord& a_Record)
{
    // A record is a few numbers, a coding word and a file name: NAME_MAX bytes and the rest fit.
    std::vector<char> Value(1024);
    ssize_t Length = fgetxattr(a_Descriptor, ATTRIBUTE, Value.data(), Value.size());
    // An attribute longer than the buffer makes the call fail, so it counts as no record, as does
    // an empty one.
    return (Length > 0) && Parse(std::string(Value.data(), static_cast<size_t>(Length)), a_Record);
}

sRecord Of(const std::string& a_RegionName, const struct stat& a_Region)
{
    sRecord Record;
    Record.m_RegionName = a_RegionName;
    Record.m_RegionSize = static_cast<uint64_t>(a_Region.st_size);
    Record.m_ModifiedSeconds = static_cast<int64_t>(a_Region.st_mtim.tv_sec);
    Record.m_ModifiedNanoseconds = a_Region.st_mtim.tv_nsec;
    return Record;
}

std::string Format(const sRecord& a_Record)
{
    char Numbers[512];
    // The nanoseconds are padded to nine digits, so 5 becomes ".000000005". The region name stays
    // out of this buffer, as its length and bytes vary.
    snprintf(Numbers, sizeof(Numbers),
             "1 size=%" PRIu64 " mtime=%" PRId64 ".%09ld pack=%" PRIu64
             " entered=%d leftout=%d tileentities=%lld entities=%lld biomechunks=%lld",
             a_Record.m_RegionSize, a_Record.m_ModifiedSeconds, a_Record.m_ModifiedNanoseconds,
             a_Record.m_PackBytes, a_Record.m_Entered, a_Record.m_LeftOut,
             a_Record.m_LeftInRegion.m_TileEntities, a_Record.m_LeftInRegion.m_Entities,
             a_Record.m_LeftInRegion.m_BiomeChunks);
    std::string Text = Numbers;
    // Parse relies on this omission too: a text that spells out a side file of 0 bytes is turned
    // down, because Format would not give it back.
    if (a_Record.m_RestBytes > 0)
    {
        snprintf(Numbers, sizeof(Numbers), " rest=%" PRIu64 ":%08" PRIx32, a_Record.m_RestBytes,
                 a_Record.m_RestCrc);
        Text += Numbers;
    }
    if (!a_Record.m_Coding.empty())
    {
        snprintf(Numbers, sizeof(Numbers), ":%08" PRIx32, a_Record.m_PackCrc);
        Text += " blocks=" + a_Record.m_Coding + Numbers;
    }
    return Text + " name=" + a_Record.m_RegionName;
}

bool Parse(const std::string& a_Text, sRecord& a_Record)
{
    sRecord Record;
    // sscanf sets End only when it gets through the whole pattern, so -1 afterwards means that
    // some number or word did not match.
    int End = -1;
    sscanf(a_Text.c_str(),
           "1 size=%" SCNu64 " mtime=%" SCNd64 ".%9ld pack=%" SCNu64
           " entered=%d leftout=%d tileentities=%lld entities=%lld biomechunks=%lld%n",
           &Record.m_RegionSize, &Record.m_ModifiedSeconds, &Record.m_ModifiedNanoseconds,
           &Record.m_PackBytes, &Record.m_Entered, &Record.m_LeftOut,
           &Record.m_LeftInRegion.m_TileEntities, &Record.m_LeftInRegion.m_Entities,
           &Record.m_LeftInRegion.m_BiomeChunks, &End);
    // sscanf stops at a null byte while the string searches below do not, so a text holding one is
    // refused outright.
    if ((End < 0) || (a_Text.find('\0') != std::string::npos))
    {
        return false;
    }
    size_t At = static_cast<size_t>(End);
    if (Skip(a_Text, At, " rest="))
    {
        End = -1;
        sscanf(a_Text.c_str() + At, "%" SCNu64 ":%8" SCNx32 "%n", &Record.m_RestBytes,
               &Record.m_RestCrc, &End);
        if (End < 0)
        {
            return false;
        }
        At += static_cast<size_t>(End);
    }
    if (Skip(a_Text, At, " blocks="))
    {
        // The coding word ends at the first colon. From " blocks=abc:0000001f" come "abc" and
        // 0x1f; End is 9, counted from the colon, so At lands just past the last digit.
        const size_t Colon = a_Text.find(':', At);
        End = -1;
        if ((Colon == std::string::npos) ||
            (sscanf(a_Text.c_str() + Colon, ":%8" SCNx32 "%n", &Record.m_PackCrc, &End) != 1) ||
            (End < 0))
        {
            return false;
        }
        Record.m_Coding = a_Text.substr(At, Colon - At);
        At = Colon + static_cast<size_t>(End);
    }
    if (!Skip(a_Text, At, " name="))
    {
        return false;
    }
    Record.m_RegionName = a_Text.substr(At);
    // Only the one spelling counts: no sign, padding or leading zeros that sscanf would take.
    if (Format(Record) != a_Text)
    {
        return false;
    }
    // Assigned only after every test, so a caller's record is untouched when parsing fails.
    a_Record = Record;
    return true;
}

int Keep(cWholeFileWriter& a_Pack, const sRecord& a_Record)
{
    return a_Pack.SetAttribute(ATTRIBUTE, Format(a_Record));
}

namespace
{

// The side file at a_RestPath is the one a_Record names, by its size, trailer and head.
bool IsRestOf(const sRecord& a_Record, const std::string& a_RestPath)
{
    struct stat Info;
    Support::cInputFile Rest;
    std::vector<unsigned char> Head;
    std::vector<unsigned char> Trailer;
    const uint64_t Size = a_Record.m_RestBytes;
    // The size test comes first because Size is unsigned: for a smaller file the trailer's offset
    // would wrap around. The CRC-32 is compared as the trailer states it, not computed over the
    // file.
    return (Size >= Rest::HEAD_BYTES + Rest::TRAILER_BYTES) &&
           (lstat(a_RestPath.c_str(), &Info) == 0) && S_ISREG(Info.st_mode) &&
           Rest.Open(a_RestPath) && (Rest.Size() == Size) &&
           Rest.ReadAt(0, Rest::HEAD_BYTES, Head) &&
           Rest.ReadAt(Size - Rest::TRAILER_BYTES, Rest::TRAILER_BYTES, Trailer) &&
           (Endian::ReadLittle32(Trailer.data()) == a_Record.m_RestCrc) &&
           (Endian::ReadLittle64(Head.data() + Rest::PACK_BYTES_AT) == a_Record.m_PackBytes);
}

} // namespace

bool IsUpToDate(const std::string& a_RegionPath, const std::string& a_PackPath, sRecord* a_Record,
                bool a_bWithRest)
{
    struct stat Info;
    // A symlink at the pack's name is no pack of this run's.
    if ((lstat(a_PackPath.c_str(), &Info) != 0) || !S_ISREG(Info.st_mode))
    {
        return false;
    }
    Support::cInputFile Pack;
    sRecord Record;
    Pack::sPack Index;
    // The order matters, as each test uses what an earlier one opened or read. A pack with chunks
    // left out is never up to date, so an update run converts its region file again even if that
    // has not changed.
    if (!Pack.Open(a_PackPath) || !ReadFrom(Pack.Descriptor(), Record) || (Record.m_LeftOut != 0) ||
        (Record.m_PackBytes != Pack.Size()) || !SameFile(Record, a_RegionPath) ||
        !Pack::ReadIndex(Pack, Index).empty() || (Index.m_Count != Record.m_Entered))
    {
        return false;
    }
    if (a_bWithRest && !IsRestOf(Record, RestPathFor(a_PackPath)))
    {
        return false;
    }
    if (a_Record != nullptr)
    {
        *a_Record = Record;
    }
    return true;
}

} // namespace PackRecord
