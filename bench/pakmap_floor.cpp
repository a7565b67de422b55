// The floor under pakmap: reads the given packs and inflates every block with
// Pack::InflateBlock, one pack at a time, and does nothing else. bench/pakmap.sh times it
// as a child process, as it times pakmap, so both pay for start-up and file reads alike.
#include "formats/PackFormat.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if ((argc < 2) || (std::string(argv[1]) == "--help"))
    {
        printf("Usage: pakmap_floor PACK...\n\nInflates every block of the packs; prints the "
               "number of blocks.\n");
        return (argc < 2) ? 2 : 0;
    }
    size_t Blocks = 0;
    unsigned char Sum = 0;
    std::vector<unsigned char> Block;
    for (int Index = 1; Index < argc; ++Index)
    {
        std::ifstream File(argv[Index], std::ios::binary);
        const std::string Bytes((std::istreambuf_iterator<char>(File)),
                                std::istreambuf_iterator<char>());
        Pack::sPack Parsed;
        std::string Problem = Pack::Parse(Bytes, Parsed);
        if (!Problem.empty())
        {
            fprintf(stderr, "pakmap_floor: %s: %s\n", argv[Index], Problem.c_str());
            return 1;
        }
        for (const Pack::sEntry& Entry : Parsed.m_Entries)
        {
            Problem = Pack::InflateBlock(reinterpret_cast<const unsigned char*>(Bytes.data()),
                                         Entry, Block);
            if (!Problem.empty())
            {
                fprintf(stderr, "pakmap_floor: %s: %s\n", argv[Index], Problem.c_str());
                return 1;
            }
            // Keeps the inflate from being optimised away.
            Sum = static_cast<unsigned char>(Sum + Block[Entry.m_X & 0xff]);
            ++Blocks;
        }
    }
    printf("%zu blocks (%u)\n", Blocks, Sum);
    return 0;
}
