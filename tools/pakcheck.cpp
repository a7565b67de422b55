// Lists and checks chunk packs: head, entries, sizes, and every block inflated back.
#include "cWorldWriter.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{

const char* const USAGE =
    "Usage: pakcheck [--summary] PACK...\n"
    "\n"
    "Checks each chunk pack: the head (01 01, chunk count), that the count matches the\n"
    "entries and the file size, and that every block inflates to exactly 81920 bytes.\n"
    "Lists the head and every entry (x, z, compressed and uncompressed size); with\n"
    "--summary prints one line per pack and a total. Exits 1 when any pack is malformed\n"
    "or unreadable, 2 on bad arguments.\n";

// Checks one pack and prints what it finds; false when it is malformed.
bool Inspect(const std::string& a_Path, bool a_Summary, size_t& a_TotalChunks)
{
    std::string Bytes;
    if (!WorldKit::ReadWholeFile(a_Path, Bytes))
    {
        printf("%s: MALFORMED: cannot read the file\n", a_Path.c_str());
        return false;
    }
    WorldKit::sPack Pack;
    std::string Problem = WorldKit::ParsePack(Bytes, Pack);
    if (Problem.empty())
    {
        std::string Block;
        for (size_t Index = 0; (Index < Pack.m_Entries.size()) && Problem.empty(); ++Index)
        {
            Problem = WorldKit::InflateBlock(Bytes, Pack.m_Entries[Index], Block);
            if (!Problem.empty())
            {
                Problem = "entry " + std::to_string(Index) + ": " + Problem;
            }
        }
    }
    if (!Problem.empty())
    {
        printf("%s: MALFORMED: %s\n", a_Path.c_str(), Problem.c_str());
        return false;
    }
    a_TotalChunks += Pack.m_Count;
    if (a_Summary)
    {
        printf("%s: %u chunks, %zu bytes, all blocks inflate to 81920 bytes\n", a_Path.c_str(),
               Pack.m_Count, Bytes.size());
        return true;
    }
    printf("%s: head 01 01, %u chunks, %zu bytes\n", a_Path.c_str(), Pack.m_Count, Bytes.size());
    for (size_t Index = 0; Index < Pack.m_Entries.size(); ++Index)
    {
        const WorldKit::sPackEntry& Entry = Pack.m_Entries[Index];
        printf("  %4zu: x %d, z %d, compressed %u, uncompressed %u, at %zu\n", Index, Entry.m_X,
               Entry.m_Z, Entry.m_CompressedSize, Entry.m_UncompressedSize, Entry.m_FileOffset);
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    bool Summary = false;
    std::vector<std::string> Paths;
    for (int Index = 1; Index < argc; ++Index)
    {
        std::string Arg = argv[Index];
        if ((Arg == "--help") || (Arg == "-h"))
        {
            printf("%s", USAGE);
            return 0;
        }
        if (Arg == "--summary")
        {
            Summary = true;
        }
        else if ((Arg.size() > 1) && (Arg[0] == '-'))
        {
            fprintf(stderr, "pakcheck: unknown option %s\n%s", Arg.c_str(), USAGE);
            return 2;
        }
        else
        {
            Paths.push_back(Arg);
        }
    }
    if (Paths.empty())
    {
        fprintf(stderr, "pakcheck: no pack given\n%s", USAGE);
        return 2;
    }
    size_t TotalChunks = 0;
    size_t Malformed = 0;
    for (const std::string& Path : Paths)
    {
        Malformed += Inspect(Path, Summary, TotalChunks) ? 0 : 1;
    }
    if (Summary)
    {
        printf("%zu packs, %zu chunks, %zu malformed\n", Paths.size(), TotalChunks, Malformed);
    }
    return (Malformed == 0) ? 0 : 1;
}
