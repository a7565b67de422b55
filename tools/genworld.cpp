// Writes a deterministic sample world: DIR/region/r.X.Z.mcr files and an empty DIR/world/.
#include "support/ProgramSupport.h"
#include "support/cWholeFileWriter.h"
#include "worldkit/cWorldWriter.h"

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Goes to standard output for --help and to standard error with status 2 after a bad argument or a
// missing --out. The ranges it quotes for --chunks and --played stand again as literals in main's
// ParseNumber calls, so change both together.
const char* const USAGE =
    "Usage: genworld --out DIR [--regions N] [--chunks N] [--seed S] [--flat] [--played P]\n"
    "\n"
    "Writes N region files (default 4) of terrain-like chunks into DIR/region/ and creates\n"
    "DIR/world/ for the converter's packs. Regions sit on a grid around the origin, so\n"
    "coordinates run negative too. --chunks sets the chunks of every region (1 to 1024);\n"
    "without it the first region is full and each further one holds half as many.\n"
    "The same seed (default 1) always gives the same bytes. --flat writes a flat world\n"
    "instead: bedrock, two layers of dirt, grass and air above, the same in every column.\n"
    "--played P writes the same world after some play: P percent (0 to 100) of every\n"
    "region's chunks have a few blocks changed, spread over the file.\n"
    "\n"
    "  -h, --help  this text\n"
    "  --version   print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  every file was written\n"
    "  1  a folder or file could not be written (or standard output)\n"
    "  2  bad arguments\n";

bool MakeDirectory(const std::string& a_Path)
{
    // A name that exists already counts as success, which lets a second run write into the same
    // DIR.
    return (mkdir(a_Path.c_str(), 0755) == 0) || (errno == EEXIST);
}

} // namespace

// Reads all arguments before it touches the disk, then makes and writes one region at a time. A
// failed write ends the run with 1; regions finished before it stay in place.
int main(int argc, char** argv)
{
    Support::CheckOutputAtExit("genworld");
    cWholeFileWriter::SetProgram("genworld");
    std::string Out;
    long long Regions = 4;
    long long Chunks = 0;
    long long Seed = 1;
    long long Played = 0;
    WorldKit::eTerrain Terrain = WorldKit::eTerrain::Natural;
    for (int Index = 1; Index < argc; ++Index)
    {
        // Copied before any ++Index below, so the error message names the option and not its
        // rejected value. An option that needs a value but comes last fails HasValue and ends in
        // that same message.
        std::string Arg = argv[Index];
        bool HasValue = (Index + 1 < argc);
        if ((Arg == "--help") || (Arg == "-h"))
        {
            printf("%s", USAGE);
            return 0;
        }
        if (Arg == "--version")
        {
            Support::PrintVersion("genworld");
            return 0;
        }
        if (Arg == "--flat")
        {
            Terrain = WorldKit::eTerrain::Flat;
        }
        else if ((Arg == "--out") && HasValue)
        {
            Out = argv[++Index];
        }
        else if (!(((Arg == "--regions") && HasValue &&
                    Support::ParseNumber(argv[++Index], 1, 4096, Regions)) ||
                   ((Arg == "--chunks") && HasValue &&
                    Support::ParseNumber(argv[++Index], 1, 1024, Chunks)) ||
                   ((Arg == "--played") && HasValue &&
                    Support::ParseNumber(argv[++Index], 0, 100, Played)) ||
                   ((Arg == "--seed") && HasValue &&
                    Support::ParseNumber(argv[++Index], 0, 0x7fffffffffffffffLL, Seed))))
        {
            fprintf(stderr, "genworld: bad argument %s\n%s", Arg.c_str(), USAGE);
            return 2;
        }
    }
    if (Out.empty())
    {
        fprintf(stderr, "genworld: --out DIR is required\n%s", USAGE);
        return 2;
    }
    if (!MakeDirectory(Out) || !MakeDirectory(Out + "/region") || !MakeDirectory(Out + "/world"))
    {
        fprintf(stderr, "genworld: cannot create %s/region and %s/world: %s\n", Out.c_str(),
                Out.c_str(), strerror(errno));
        return 1;
    }
    // The grid's side is the square root rounded up, and half of it is taken off to centre the
    // grid. Four regions give Side 2 and X and Z from -1 to 0; five give Side 3, and Index 4 lands
    // on 0, 0.
    int Side = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(Regions))));
    for (int Index = 0; Index < Regions; ++Index)
    {
        int RegionX = Index % Side - Side / 2;
        int RegionZ = Index / Side - Side / 2;
        // Chunks stays 0 when --chunks is not given, as its parser takes nothing below 1. The
        // halving then gives 1024, 512, 256 and so on; the min holds the shift at 10, so region 10
        // and later ones get one chunk and the shift stays within the int's width.
        int Count =
            (Chunks > 0) ? static_cast<int>(Chunks) : std::max(1, 1024 >> std::min(Index, 10));
        // The last argument is the played share rounded to the nearest whole chunk: 512 chunks at
        // 5 percent give (2560 + 50) / 100 = 26.
        WorldKit::sRegionPlan Plan =
            WorldKit::MakeRegion(RegionX, RegionZ, Count, static_cast<uint64_t>(Seed), Terrain,
                                 static_cast<int>((Count * Played + 50) / 100));
        std::string Name = "r." + std::to_string(RegionX) + "." + std::to_string(RegionZ) + ".mcr";
        // Through the writer: a link left at the name is replaced, never written through.
        cWholeFileWriter Writer(Out + "/region/" + Name);
        if (!Writer || !Writer.Write(Plan.m_Bytes.data(), Plan.m_Bytes.size()) ||
            !Writer.Commit())
        {
            fprintf(stderr, "genworld: cannot write %s/region/%s: %s\n", Out.c_str(),
                    Name.c_str(), strerror(errno));
            return 1;
        }
        printf("%s: %d chunks, %zu bytes\n", Name.c_str(), Count, Plan.m_Bytes.size());
    }
    return 0;
}
