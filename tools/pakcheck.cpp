// Lists and checks chunk packs: head, entries, sizes, and every block inflated back.
#include "formats/PackFormat.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace
{

const char* const USAGE =
    "Usage: pakcheck [--summary] PACK...\n"
    "\n"
    "Checks each chunk pack: the head (01 01, chunk count), that the count matches the\n"
    "entries and the file size, and that every block inflates to exactly 81920 bytes.\n"
    "Lists the head and every entry (x, z, compressed and uncompressed size); with\n"
    "--summary prints one line per pack and a total. Warns on standard error about every\n"
    "coordinate that more than one entry holds (legal, but a reader sees only one of them;\n"
    "the pack still passes).\n"
    "\n"
    "  --summary   one line per pack\n"
    "  -h, --help  this text\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status: 0 when every pack is well formed, 1 when any pack is malformed or\n"
    "unreadable (also a path that is not a regular file) or the report cannot be\n"
    "written, 2 on bad arguments.\n";

// What is wrong with a pack that was read whole; "" when it is well formed.
std::string Check(const std::string& a_Bytes, Pack::sPack& a_Pack)
{
    std::string Problem = Pack::Parse(a_Bytes, a_Pack);
    std::vector<unsigned char> Block;
    const auto* Bytes = reinterpret_cast<const unsigned char*>(a_Bytes.data());
    for (size_t Index = 0; (Index < a_Pack.m_Entries.size()) && Problem.empty(); ++Index)
    {
        Problem = Pack::InflateBlock(Bytes, a_Pack.m_Entries[Index], Block);
        if (!Problem.empty())
        {
            Problem = "entry " + std::to_string(Index) + ": " + Problem;
        }
    }
    return Problem;
}

// One line on standard error per coordinate that more than one entry holds, in coordinate
// order, with how many hold it.
void WarnRepeatedCoordinates(const std::string& a_Path, const Pack::sPack& a_Pack)
{
    std::map<std::pair<int32_t, int32_t>, size_t> Holders;
    for (const Pack::sEntry& Entry : a_Pack.m_Entries)
    {
        Holders[{Entry.m_X, Entry.m_Z}]++;
    }
    for (const auto& Coordinate : Holders)
    {
        if (Coordinate.second > 1)
        {
            fprintf(stderr,
                    "pakcheck: %s: %zu entries hold x %d, z %d; a reader sees only one of them\n",
                    a_Path.c_str(), Coordinate.second, Coordinate.first.first,
                    Coordinate.first.second);
        }
    }
}

// Checks one pack and prints what it finds; false when it is malformed.
bool Inspect(const std::string& a_Path, bool a_Summary, size_t& a_TotalChunks)
{
    std::string Bytes;
    std::string Unread = Support::ReadWholeFile(a_Path, Pack::MaxFileBytes(), Bytes);
    if (!Unread.empty())
    {
        printf("%s: MALFORMED: cannot read the file (%s)\n", a_Path.c_str(), Unread.c_str());
        return false;
    }
    Pack::sPack Pack;
    std::string Problem = Check(Bytes, Pack);
    if (!Problem.empty())
    {
        printf("%s: MALFORMED: %s\n", a_Path.c_str(), Problem.c_str());
        return false;
    }
    a_TotalChunks += Pack.m_Count;
    if (a_Summary)
    {
        printf("%s: %u chunks, %zu bytes, all blocks inflate to %u bytes\n", a_Path.c_str(),
               Pack.m_Count, Bytes.size(), Pack::BLOCK_BYTES);
    }
    else
    {
        printf("%s: head 01 01, %u chunks, %zu bytes\n", a_Path.c_str(), Pack.m_Count,
               Bytes.size());
        for (size_t Index = 0; Index < Pack.m_Entries.size(); ++Index)
        {
            const Pack::sEntry& Entry = Pack.m_Entries[Index];
            printf("  %4zu: x %d, z %d, compressed %u, uncompressed %u, at %zu\n", Index, Entry.m_X,
                   Entry.m_Z, Entry.m_CompressedSize, Entry.m_UncompressedSize, Entry.m_FileOffset);
        }
    }
    fflush(stdout); // the pack's warnings follow its lines
    WarnRepeatedCoordinates(a_Path, Pack);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    Support::CheckOutputAtExit("pakcheck");
    static const option OPTIONS[] = {
        {"summary", no_argument, nullptr, 's'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    bool Summary = false;
    int Option;
    while ((Option = getopt_long(argc, argv, "h", OPTIONS, nullptr)) != -1)
    {
        switch (Option)
        {
        case 's':
            Summary = true;
            break;
        case 'h':
            printf("%s", USAGE);
            return 0;
        case 'V':
            Support::PrintVersion("pakcheck");
            return 0;
        default:
            fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    if (optind >= argc)
    {
        fprintf(stderr, "pakcheck: no pack given\n%s", USAGE);
        return 2;
    }
    size_t TotalChunks = 0;
    size_t Malformed = 0;
    for (int Index = optind; Index < argc; ++Index)
    {
        Malformed += Inspect(argv[Index], Summary, TotalChunks) ? 0 : 1;
    }
    if (Summary)
    {
        printf("%d packs, %zu chunks, %zu malformed\n", argc - optind, TotalChunks, Malformed);
    }
    return (Malformed == 0) ? 0 : 1;
}
