// Draws a top-down PNG map of chunk packs or region files.
#include "support/ProgramSupport.h"
#include "support/SaveFolder.h"
#include "worldmap/cMapRenderer.h"
#include "worldmap/cPngWriter.h"
#include "worldmap/cTileMap.h"
#include "worldmap/cWorldMap.h"
#include "support/EndingSignals.h"
#include "support/cWholeFileWriter.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{

// The text goes to standard output with status 0 for -h, and to standard error behind the message
// of UsageError with status 2. PAKMAP_LEAFLET_DIR is joined in by literal concatenation, so the
// macro must expand to a string literal. The limits are typed out by hand here: raising MAX_JOBS,
// for one, leaves the "1 to 256" in this text as it is.
const char* const USAGE =
    "Usage: pakmap [-o FILE.png] [--scale N] [-j N] [-z N] [--grid] [--area X0,Z0,X1,Z1]\n"
    "              [--max-y Y] [--skip-ceiling | --no-skip-ceiling] [--dimension D]\n"
    "              [--view day|night|caves] [--lit-caves] [--no-relief] INPUT...\n"
    "       pakmap --tiles DIR [--layers L,...] [--leaflet DIR] [--scale N] [-j N] [-z N]\n"
    "              [--area ...] [--no-relief] INPUT...\n"
    "\n"
    "Draws a top-down map of a world as one PNG covering all its chunks: x to the right,\n"
    "z downward, 16 x 16 pixels per chunk at scale 1, absent chunks transparent.\n"
    "\n"
    "An INPUT is a chunk pack (.pak), a region file (a name containing .mcr), or a folder\n"
    "holding them. A folder holding neither but world/ or region/ (of any dimension) is a\n"
    "save folder: one dimension of it is drawn (the overworld unless --dimension says),\n"
    "its packs when its world/ has any, else its region files; a line on standard error\n"
    "names the other dimensions it holds. Region chunks are read\n"
    "as the converter reads them, so a chunk it leaves out is a hole here too; readable\n"
    "chunks of a damaged region file are still drawn.\n"
    "\n"
    "  -o, --output FILE   the picture to write (default map.png; - for standard output)\n"
    "  -s, --scale N       N x N pixels per block, 1 to 16 (default 1)\n"
    "  -j, --jobs N        chunks decoded in parallel, 1 to 256, or 0 for one per core\n"
    "                      (the default)\n"
    "  -z, --compression N\n"
    "                      compression level of the picture or tiles, 1 (fastest) to 9\n"
    "                      (smallest file; default 5, for tiles 2)\n"
    "  -g, --grid          darken the region borders (every 512 blocks)\n"
    "  -a, --area X0,Z0,X1,Z1\n"
    "                      draw only these blocks (corners inclusive, in any order)\n"
    "  -y, --max-y Y       draw the highest block at or below Y, 0 to 127 (default 127)\n"
    "  -c, --skip-ceiling  pass the blocks at the top of each column (or at --max-y) down to\n"
    "                      the first air, and draw the highest block below it; a column\n"
    "                      with nothing below is drawn black. The default for the nether:\n"
    "                      an input in a folder named DIM-1, or a world whose columns\n"
    "                      mostly start with bedrock at y 127\n"
    "  -C, --no-skip-ceiling  draw the top even for the nether\n"
    "  -d, --dimension D   of a save folder, draw D: overworld (region/ and world/),\n"
    "                      nether (DIM-1/) or end (DIM1/)\n"
    "  -v, --view V        what each column shows: day (the default), night (day's colour\n"
    "                      scaled by the light on the drawn block, the sun down: block\n"
    "                      light, and sky light as 4 of 15) or caves (the highest floor\n"
    "                      under air the sky does not reach, coloured by its height from\n"
    "                      red at y 0 through yellow, green and cyan to blue at y 127;\n"
    "                      dark grey where there is none)\n"
    "  -l, --lit-caves     the caves view, only floors under air that holds block light\n"
    "  -R, --no-relief     no hill-shade; by default each block is brighter by 1/16 of\n"
    "                      its colour for each block it stands above its west and north\n"
    "                      neighbours, darker for each below (at most 6), the light\n"
    "                      falling from the north-west\n"
    "  -t, --tiles DIR     draw a zoomable map for a browser instead: 256 x 256 tiles in\n"
    "                      DIR/<zoom>/<x>/<z>.png, DIR/index.html and DIR/map.json. Zoom 0\n"
    "                      is the coarsest; the deepest has --scale (1, 2, 4, 8 or 16)\n"
    "                      pixels per block. Tile (0, 0) of the deepest zoom starts at\n"
    "                      block (0, 0). Drawing again into DIR redraws only the tiles of\n"
    "                      inputs that are not exactly as map.json recorded them (size,\n"
    "                      time to the nanosecond, inode), whatever their dates, or new or\n"
    "                      gone (all of them when the inputs come in another order or the\n"
    "                      last run did not finish).\n"
    "                      DIR must be empty, missing or a map pakmap drew (by its\n"
    "                      map.json); only files map.json names are removed or replaced,\n"
    "                      and a symlink below DIR is refused, never followed. One run at a\n"
    "                      time: a run into a DIR that another holds (its lock on\n"
    "                      DIR/.pakmap.lock) is refused at once, with nothing written.\n"
    "                      DIR/markers.json (and markers.js for the page) lists the\n"
    "                      spawners, chests, signs, beds and portals by their blocks, and\n"
    "                      the spawn point from a save folder's level.dat; a sign's lines,\n"
    "                      a spawner's mob and a chest's stacks come from the region files\n"
    "                      drawn, or from the side files (.rest) beside the packs\n"
    "                      DIR/damage.json (and damage.js) lists the chunks of the region\n"
    "                      files drawn that regioncheck calls damaged, with its status;\n"
    "                      the page shows them as red squares (empty for packs).\n"
    "                      Each deepest day tile has the top block of its columns in\n"
    "                      <z>.js beside its <z>.png: the page shows the height and name\n"
    "                      of the block under the pointer\n"
    "      --layers L,...  the layers of the tiles, each its own tree, one page switching\n"
    "                      between them: day (DIR/<zoom>/...), night, caves and lit-caves\n"
    "                      (DIR/<layer>/<zoom>/...); default day\n"
    "      --leaflet DIR   where leaflet.js, leaflet.css and images/ are (default: the\n"
    "                      environment's PAKMAP_LEAFLET, else " PAKMAP_LEAFLET_DIR ")\n"
    "  -h, --help          this text\n"
    "      --version       print the version and exit\n"
    "\n"
    "Each column shows its top-most block that is not air, brighter the higher it lies;\n"
    "water darkens with depth. The picture appears whole or not at all: it is written\n"
    "beside its name, synced and renamed (a symlink's file is replaced; a device or FIFO\n"
    "is written into). SIGINT, SIGTERM, SIGHUP, SIGPIPE and SIGQUIT leave no partial file.\n"
    "A picture that would replace an input (by any name, link or hard link) or is named\n"
    "*.pak or *.mcr, and a DIR that is or holds an input, are refused as bad arguments.\n"
    "\n"
    "Exit status:\n"
    "  0  every input was drawn\n"
    "  1  an input could not be read, is malformed or holds no region file or pack (the\n"
    "     others are still drawn), or no input holds a chunk (then nothing is written)\n"
    "  2  bad arguments\n"
    "  128+N  ended by signal N (SIGHUP, SIGINT, SIGQUIT, SIGPIPE or SIGTERM: the shell\n"
    "         shows 130 after Ctrl-C); no partial file is left\n"
    "\n"
    "Block ids the palette does not know are drawn magenta and counted on standard error.\n"
    "A picture too large to draw is refused, naming the clusters of chunks it holds (the\n"
    "chunks of regions that touch) and the --area of the largest.\n";

// Bounds both what -j accepts and the core count taken when -j is 0 or not given.
constexpr int MAX_JOBS = 256;
// A world scattered over hundreds of clusters would otherwise flood standard error; ReportTooLarge
// still states the full number.
constexpr size_t MAX_CLUSTERS_LISTED = 10;

// Whether the ceiling is skipped: as asked, or by the inputs' folder.
enum class eCeiling
{
    // Holds only until the chunks are collected: main then turns it into Skip for a nether. If it
    // stays, it draws the same as Keep, because the drawing code below compares with Skip alone.
    ByInput,
    Skip,
    Keep,
};

// What the command line asked for. The "given" flags exist because a default value looks the same
// as that value typed out, and some combinations are refused only when the option was really
// there.
struct sOptions
{
    std::string m_Output = "map.png";
    // Without this flag, "-o map.png" could not be told from the default, and --tiles must refuse
    // the one and ignore the other.
    bool m_bOutputGiven = false;
    std::string m_Tiles; // the folder of a tiled map; "" for one picture
    // Stays as --leaflet gave it for a single picture; for a tiled map main fills an empty one
    // from PAKMAP_LEAFLET or the built-in folder.
    std::string m_Leaflet;
    int m_Scale = 1;
    // main replaces this with the core count before it reads the options, and turns a "-j 0" into
    // that count too, so no later code meets a 0.
    int m_Jobs = 1;
    int m_Compression = 5;
    bool m_bCompressionGiven = false; // else tiles take their own default
    bool m_bGrid = false;
    bool m_bArea = false;
    // Meaningful only when m_bArea is set. Both corners belong to the area, and ParseArea stores
    // the smaller coordinates as the minimum.
    Map::sArea m_Area;
    int m_MaxY = Map::CHUNK_HEIGHT - 1;
    eCeiling m_Ceiling = eCeiling::ByInput;
    // Never null once the options are read: an unknown name ends the run with a usage error, so
    // main can dereference it.
    const Support::sDimension* m_Dimension = &Support::Overworld();
    Map::eView m_View = Map::eView::Day;
    bool m_bViewGiven = false;
    bool m_bLitCaves = false;
    bool m_bRelief = true;
    // Empty means that --layers was not given; TileOptions then leaves the default layers of
    // sTileOptions alone.
    std::vector<Map::sTileLayer> m_Layers;
};

// "day", "night", "caves" or "lit-caves"; false for anything else.
bool ParseView(const std::string& a_Name, Map::eView& a_View)
{
    // The names come from the same table the map code uses, and the match is exact, so "Day"
    // fails. a_View is written only on a match and keeps its old value otherwise.
    for (const Map::sViewName& View : Map::VIEW_NAMES)
    {
        if (a_Name == View.m_Name)
        {
            a_View = View.m_View;
            return true;
        }
    }
    return false;
}

// "L,L,...": layer names, each once.
bool ParseLayers(const std::string& a_Text, std::vector<Map::sTileLayer>& a_Layers)
{
    // Emptied first, so a repeated --layers replaces the earlier list instead of adding to it.
    // After a failure the list may hold the names read so far; the caller ends the run then.
    a_Layers.clear();
    size_t Start = 0;
    for (;;)
    {
        // For "day,caves" the first comma is at 3, giving "day" and a new start of 4; the next
        // search finds no comma, so the rest, "caves", is the last name. A trailing comma leaves
        // an empty last name, which goes through ParseView like any other.
        const size_t Comma = a_Text.find(',', Start);
        const std::string Name =
            a_Text.substr(Start, (Comma == std::string::npos) ? std::string::npos : Comma - Start);
        Map::sTileLayer Layer;
        Layer.m_Name = Name;
        if (!ParseView(Name, Layer.m_View))
        {
            return false;
        }
        // A linear search is enough, as the list can hold no more entries than there are distinct
        // view names. A repeat is refused because each layer is drawn into its own tree of tiles.
        for (const Map::sTileLayer& Earlier : a_Layers)
        {
            if (Earlier.m_Name == Name)
            {
                return false;
            }
        }
        a_Layers.push_back(Layer);
        if (Comma == std::string::npos)
        {
            return true;
        }
        // The comma lies inside the text, so the new start is at most its size, which substr
        // accepts by returning an empty string.
        Start = Comma + 1;
    }
}

// "X0,Z0,X1,Z1": four block coordinates, the corners in any order.
bool ParseArea(const std::string& a_Text, Map::sArea& a_Area)
{
    // Kept in the order typed, X0, Z0, X1, Z1, so entries 0 and 2 are the x pair and 1 and 3 the z
    // pair.
    int64_t Numbers[4];
    size_t Start = 0;
    for (int Index = 0; Index < 4; ++Index)
    {
        // The first three numbers must end at a comma, and a missing one fails at once. The fourth
        // takes all that is left, so in "1,2,3,4,5" the last part is "4,5" and is judged as one
        // number.
        const size_t Comma = (Index < 3) ? a_Text.find(',', Start) : a_Text.size();
        if (Comma == std::string::npos)
        {
            return false;
        }
        const std::string Part = a_Text.substr(Start, Comma - Start);
        if (!Support::ParseNumber(Part.c_str(), Map::MIN_BLOCK, Map::MAX_BLOCK, Numbers[Index]))
        {
            return false;
        }
        Start = Comma + 1;
    }
    // Sorting each axis by itself lets any two opposite corners be given: "100,-5,-20,40" becomes
    // x -20 to 100 and z -5 to 40. Code that computes a width as maximum minus minimum plus 1
    // relies on this order.
    a_Area = {std::min(Numbers[0], Numbers[2]), std::min(Numbers[1], Numbers[3]),
              std::max(Numbers[0], Numbers[2]), std::max(Numbers[1], Numbers[3])};
    return true;
}

// Writes the form ParseArea reads, so the area ReportTooLarge suggests can be pasted straight
// behind --area.
std::string AreaText(const Map::sArea& a_Area)
{
    return std::to_string(a_Area.m_MinX) + "," + std::to_string(a_Area.m_MinZ) + "," +
           std::to_string(a_Area.m_MaxX) + "," + std::to_string(a_Area.m_MaxZ);
}

// Whether a path, as given or resolved, passes through a folder named DIM-1, where the
// nether's files are kept.
bool IsInNether(const std::string& a_Path)
{
    // The slashes added at both ends make a whole folder name match wherever it stands: "DIM-1"
    // alone and "DIM-1/region" are found, "DIM-10" and "OLDDIM-1" are not.
    auto HasFolder = [](const std::string& a_Text)
    { return ("/" + a_Text + "/").find("/DIM-1/") != std::string::npos; };
    // realpath allocates its result when given no buffer, hence free as the deleter. It returns
    // null for a path that does not exist, and then only the text as given counts. The resolved
    // path catches a link into DIM-1, or "region" named from inside that folder.
    std::unique_ptr<char, void (*)(void*)> Resolved(realpath(a_Path.c_str(), nullptr), free);
    return HasFolder(a_Path) || ((Resolved != nullptr) && HasFolder(Resolved.get()));
}

// Why the picture is refused, with the clusters of chunks it holds and what to draw instead.
void ReportTooLarge(const Map::cWorldMap& a_World, const std::string& a_Why,
                    const sOptions& a_Options)
{
    fprintf(stderr, "pakmap: %s; %s not written\n", a_Why.c_str(), a_Options.m_Output.c_str());
    // The caller has already dealt with a world that has no chunks. That matters further down,
    // where front() needs at least one cluster.
    const std::vector<Map::sCluster> Clusters = a_World.Clusters();
    if (Clusters.size() > MAX_CLUSTERS_LISTED)
    {
        fprintf(stderr, "pakmap: the chunks lie in %zu clusters; the %zu largest:\n",
                Clusters.size(), MAX_CLUSTERS_LISTED);
    }
    else
    {
        fprintf(stderr, "pakmap: the chunks lie in %zu cluster%s:\n", Clusters.size(),
                (Clusters.size() == 1) ? "" : "s");
    }
    for (size_t Index = 0; Index < std::min(Clusters.size(), MAX_CLUSTERS_LISTED); ++Index)
    {
        const Map::sArea& Blocks = Clusters[Index].m_Blocks;
        fprintf(stderr, "pakmap:   x %lld to %lld, z %lld to %lld: %llu chunks\n",
                static_cast<long long>(Blocks.m_MinX), static_cast<long long>(Blocks.m_MaxX),
                static_cast<long long>(Blocks.m_MinZ), static_cast<long long>(Blocks.m_MaxZ),
                static_cast<unsigned long long>(Clusters[Index].m_Chunks));
    }
    // The listing and this suggestion both take the clusters to come largest first; front() would
    // name the wrong one under another order.
    const Map::sArea& Largest = Clusters.front().m_Blocks;
    Map::sExtent Extent;
    // Both edges are part of the area, so the width needs the 1 added: x from 0 to 511 is 512
    // blocks.
    Extent.m_BlocksWide = Largest.m_MaxX - Largest.m_MinX + 1;
    Extent.m_BlocksHigh = Largest.m_MaxZ - Largest.m_MinZ + 1;
    // The same test that refused the whole picture is put to the largest cluster alone, at the
    // same scale, so an --area is suggested only when it would pass. Otherwise the advice is a
    // smaller part, or tiles.
    if (Map::cWorldMap::CheckSize(Extent, a_Options.m_Scale).empty())
    {
        fprintf(stderr, "pakmap: draw the largest with --area %s, or all of it with --tiles\n",
                AreaText(Largest).c_str());
    }
    else
    {
        fprintf(stderr,
                "pakmap: even the largest is too large; draw part of it with --area, or all of "
                "it with --tiles\n");
    }
}

// One line per block id drawn magenta, in id order.
void ReportUnknown(const Map::cWorldMap& a_World)
{
    const Map::cIdCounts& Unknown = a_World.UnknownColumns();
    // The index into the counts is the block id itself, so walking them in order gives the id
    // order; ids that no column showed are passed over.
    for (size_t Id = 0; Id < Unknown.size(); ++Id)
    {
        if (Unknown[Id] > 0)
        {
            fprintf(stderr, "pakmap: block id %zu: %llu column%s drawn magenta\n", Id,
                    static_cast<unsigned long long>(Unknown[Id]), (Unknown[Id] == 1) ? "" : "s");
        }
    }
}

// Returns the exit status for bad arguments, so callers can write it as one return statement in
// main.
int UsageError(const std::string& a_Text)
{
    fprintf(stderr, "pakmap: %s\n\n%s", a_Text.c_str(), USAGE);
    return 2;
}

// The size is compared first because the subtraction is unsigned and would wrap for a text shorter
// than the ending. The match minds case: "a.pak" ends with ".pak", "a.PAK" does not.
bool EndsWith(const std::string& a_Text, const std::string& a_End)
{
    return (a_Text.size() >= a_End.size()) &&
           (a_Text.compare(a_Text.size() - a_End.size(), a_End.size(), a_End) == 0);
}

// Why the picture or the tile folder would replace an input (a file or folder named, a file
// of such a folder, the leaflet files) or is named as one (the first of "-o world/*.pak");
// "" when neither.
std::string ReplacesInput(const Map::cWorldMap& a_World, const std::vector<std::string>& a_Named,
                          const sOptions& a_Options)
{
    // Takes in both the files found by AddInput and the arguments as typed, since a named folder
    // is an input itself besides the files inside it.
    Support::cInputFiles Inputs;
    for (const Map::sSource& Source : a_World.Sources())
    {
        Inputs.Add(Source.m_Path);
    }
    for (const std::string& Named : a_Named)
    {
        Inputs.Add(Named);
    }
    if (!a_Options.m_Tiles.empty())
    {
        // The leaflet files are read for the map's page, so a tile folder that holds them is
        // refused just like one that holds a world file.
        Inputs.Add(a_Options.m_Leaflet);
        const std::string Input = Inputs.FindWithin(a_Options.m_Tiles);
        return Input.empty() ? ""
                             : "the tile folder " + a_Options.m_Tiles + " holds the input " +
                                   Input + "; nothing written";
    }
    const std::string& Output = a_Options.m_Output;
    // Standard output has no name to compare, so the open descriptor is checked instead; this is
    // for a shell redirection such as "-o - > world.pak".
    if (Output == "-")
    {
        const std::string Input = Inputs.FindOpen(STDOUT_FILENO);
        return Input.empty() ? "" : Support::StandardOutputIsInputError(Input);
    }
    // The comparison with real inputs comes before the test of the name's ending, so the message
    // names the input at stake when there is one.
    const std::string Input = Inputs.Find(Output);
    if (!Input.empty())
    {
        return Support::ReplacesInputError("the picture " + Output, Input);
    }
    // Such a name is an input's, given or to be found in a folder by the next run.
    const bool bPack = EndsWith(Output, ".pak");
    if (bPack || EndsWith(Output, ".mcr"))
    {
        return "the picture " + Output + " is named as a " +
               (bPack ? "chunk pack (.pak)" : "region file (.mcr)") + "; nothing written";
    }
    return "";
}

// The PNG being written through the writer of whole files, so no partial picture is ever left.
class cPngFile : public Map::cRowSink
{
  public:
    // Opens the output at once, while the PNG starts only in Start. The compressor hands its bytes
    // to Put through a lambda that holds this object's address, so the object must stay where it
    // was built: a copy or move would leave the lambda pointing at the old one.
    cPngFile(const std::string& a_Output, int a_Level, int a_Threads)
        : m_File(cWholeFileWriter::ForOutput(a_Output)),
          m_Png(a_Level, a_Threads,
                [this](const unsigned char* a_Bytes, size_t a_Size) { return Put(a_Bytes, a_Size); })
    {
        if (!m_File)
        {
            m_Error = "cannot write " + a_Output + ": " + strerror(m_File.Errno());
        }
        m_File.RemoveLeftOversBeside();
        m_bOnStandardOutput = m_File.IsStandardOutput();
    }

    // Why the file is unusable; "" while all is well.
    const std::string& Error() const { return m_Error; }
    // The picture goes where standard output goes.
    bool OnStandardOutput() const { return m_bOnStandardOutput; }

    // A file that could not be opened stops here, before any compression begins, with the reason
    // already kept by the constructor.
    bool Start(int64_t a_Width, int64_t a_Height)
    {
        return m_File &&
               m_Png.Start(static_cast<uint32_t>(a_Width), static_cast<uint32_t>(a_Height));
    }

    bool WriteRow(const unsigned char* a_Rgba) override
    {
        // DeflateFailed always returns false, so the right-hand side never turns a failure into
        // success; it is there to make sure Error() has a text.
        return m_Png.WriteRow(a_Rgba) || DeflateFailed();
    }

    // Ends the PNG and puts it in place.
    bool Publish()
    {
        // Finishing must come before Commit: the end of the PNG still has to reach the file, and
        // once committed the file stands under its final name.
        if (!m_Png.Finish())
        {
            return DeflateFailed();
        }
        if (!m_File.Commit())
        {
            m_Error = "cannot write " + m_File.Target() + ": " + strerror(m_File.Errno());
            return false;
        }
        return true;
    }

  private:
    // The compressor's way to the file. The reason is recorded here, where errno is still at hand;
    // the compressor only passes on a false.
    bool Put(const unsigned char* a_Bytes, size_t a_Size)
    {
        if (!m_File.Write(a_Bytes, a_Size))
        {
            m_Error = "cannot write " + m_File.Target() + ": " + strerror(m_File.Errno());
            return false;
        }
        return true;
    }

    // A failure the output did not name is the compressor's.
    bool DeflateFailed()
    {
        // Put runs inside the compressor, so a full disk also shows up as a failed WriteRow or
        // Finish. An error already noted is therefore kept, and the compressor is blamed only when
        // there is none.
        if (m_Error.empty())
        {
            m_Error = "cannot compress the picture";
        }
        return false;
    }

    // Declared before m_Png and so destroyed after it: the stream that writes through Put never
    // outlives the file.
    cWholeFileWriter m_File;
    bool m_bOnStandardOutput = false;
    Map::cPngStream m_Png;
    std::string m_Error;
};

// What the tiled map is drawn with, but the settings that wait for the world's collection.
Map::sTileOptions TileOptions(const sOptions& a_Options)
{
    Map::sTileOptions Tiles;
    Tiles.m_Dir = a_Options.m_Tiles;
    Tiles.m_LeafletDir = a_Options.m_Leaflet;
    Tiles.m_Scale = a_Options.m_Scale;
    // Copied only when -z was given, because m_Compression holds the picture's default of 5, which
    // would override the tiles' own.
    if (a_Options.m_bCompressionGiven)
    {
        Tiles.m_Level = a_Options.m_Compression;
    }
    Tiles.m_Threads = a_Options.m_Jobs;
    // Progress is for someone watching; with standard error sent to a file or pipe it is left off.
    Tiles.m_bProgress = isatty(STDERR_FILENO) != 0;
    if (!a_Options.m_Layers.empty())
    {
        Tiles.m_Layers = a_Options.m_Layers;
    }
    return Tiles;
}

// The tiled map, its folder opened and locked: what was drawn and kept goes in the summary
// line on standard output.
int DrawTiles(Map::cWorldMap& a_World, const sOptions& a_Options, Map::cTileMap& a_Map,
              size_t a_Reported)
{
    // A text that sums up the draw rule, such as "top at y 64, ceiling skipped, area 0,0,511,511,
    // no relief". It can be set only now, because the ceiling is decided after the chunks are
    // collected.
    a_Map.SetSettings("top at y " + std::to_string(a_Options.m_MaxY) +
                      ((a_Options.m_Ceiling == eCeiling::Skip) ? ", ceiling skipped" : "") +
                      (a_Options.m_bArea ? ", area " + AreaText(a_Options.m_Area) : "") +
                      (a_Options.m_bRelief ? ", relief" : ", no relief"));
    const bool bDrawn = a_Map.Draw();
    // Starts at the number main has already printed, so only problems met while drawing appear
    // here and none is shown twice. They are printed before the failure checks so that they are
    // not lost when drawing fails.
    for (size_t Index = a_Reported; Index < a_World.Problems().size(); ++Index)
    {
        fprintf(stderr, "pakmap: %s\n", a_World.Problems()[Index].c_str());
    }
    // The two failures differ in what is left on disk: one that comes before the map was started
    // has changed nothing, a later one leaves an unfinished map and the message says so.
    if (!bDrawn && !a_Map.Started())
    {
        fprintf(stderr, "pakmap: %s; nothing written\n", a_Map.Error().c_str());
        return 1;
    }
    if (!bDrawn)
    {
        fprintf(stderr, "pakmap: %s; the map in %s is not complete\n", a_Map.Error().c_str(),
                a_Options.m_Tiles.c_str());
        return 1;
    }
    ReportUnknown(a_World);
    const Map::sTileCounts& Counts = a_Map.Counts();
    printf("%s: zooms 0 to %d, %llu tiles drawn, %llu kept", a_Options.m_Tiles.c_str(),
           Counts.m_DeepestZoom, static_cast<unsigned long long>(Counts.m_Drawn),
           static_cast<unsigned long long>(Counts.m_Kept));
    if (Counts.m_Removed > 0)
    {
        printf(", %llu removed", static_cast<unsigned long long>(Counts.m_Removed));
    }
    printf(", %zu chunks from %zu files", a_World.ChunkCount(), a_World.Sources().size());
    if (a_World.LeftOut() > 0)
    {
        printf(", %zu region chunks without full block arrays left out", a_World.LeftOut());
    }
    printf("\n");
    // A map that was drawn still gives status 1 when an input had a problem, at any stage, so a
    // script can tell a full map from one with holes.
    return a_World.Problems().empty() ? 0 : 1;
}


} // namespace

int main(int argc, char** argv)
{
    // These calls come before anything is opened, so the signal handling is in place by the time
    // the first temporary file can exist.
    cWholeFileWriter::SetProgram("pakmap");
    EndOnSignalsRemovingTemporaries("pakmap: interrupted; no partial picture left\n");
    Support::CheckOutputAtExit("pakmap");
    sOptions Options;
    Options.m_Jobs = static_cast<int>(Support::CoreCount(MAX_JOBS));
    // Each long option returns the letter of its short form. 'L', 'Y' and 'V' do not appear in the
    // short option string below, so --leaflet, --layers and --version have no short form.
    static const option LONG_OPTIONS[] = {
        {"output", required_argument, nullptr, 'o'},
        {"scale", required_argument, nullptr, 's'},
        {"jobs", required_argument, nullptr, 'j'},
        {"compression", required_argument, nullptr, 'z'},
        {"grid", no_argument, nullptr, 'g'},
        {"area", required_argument, nullptr, 'a'},
        {"max-y", required_argument, nullptr, 'y'},
        {"skip-ceiling", no_argument, nullptr, 'c'},
        {"no-skip-ceiling", no_argument, nullptr, 'C'},
        {"dimension", required_argument, nullptr, 'd'},
        {"tiles", required_argument, nullptr, 't'},
        {"leaflet", required_argument, nullptr, 'L'},
        {"view", required_argument, nullptr, 'v'},
        {"lit-caves", no_argument, nullptr, 'l'},
        {"no-relief", no_argument, nullptr, 'R'},
        {"layers", required_argument, nullptr, 'Y'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0},
    };
    // Keeps getopt_long from printing its own messages; every bad option ends in UsageError with
    // this program's wording.
    opterr = 0;
    int Option;
    while ((Option = getopt_long(argc, argv, "o:s:j:z:ga:y:cCd:t:v:lRh", LONG_OPTIONS, nullptr)) !=
           -1)
    {
        switch (Option)
        {
        case 'o':
            Options.m_Output = optarg;
            Options.m_bOutputGiven = true;
            break;
        case 't':
            Options.m_Tiles = optarg;
            if (Options.m_Tiles.empty())
            {
                return UsageError("--tiles needs a folder name");
            }
            break;
        case 'L':
            Options.m_Leaflet = optarg;
            break;
        case 's':
            if (!Support::ParseNumber(optarg, 1, Map::MAX_SCALE, Options.m_Scale))
            {
                return UsageError("--scale takes a whole number from 1 to " +
                                  std::to_string(Map::MAX_SCALE) + ", not " + optarg);
            }
            break;
        case 'j':
            if (!Support::ParseNumber(optarg, 0, MAX_JOBS, Options.m_Jobs))
            {
                return UsageError("-j takes a whole number from 1 to " + std::to_string(MAX_JOBS) +
                                  ", or 0 for one per core, not " + optarg);
            }
            // Resolves 0 here, so everything that takes a thread count gets at least the number
            // the core count gives and never a 0 with a special meaning.
            Options.m_Jobs = (Options.m_Jobs == 0) ? static_cast<int>(Support::CoreCount(MAX_JOBS)) : Options.m_Jobs;
            break;
        case 'z':
            if (!Support::ParseNumber(optarg, 1, 9, Options.m_Compression))
            {
                return UsageError(std::string("-z takes a level from 1 to 9, not ") + optarg);
            }
            Options.m_bCompressionGiven = true;
            break;
        case 'g':
            Options.m_bGrid = true;
            break;
        case 'a':
            if (!ParseArea(optarg, Options.m_Area))
            {
                return UsageError("--area takes four block coordinates X0,Z0,X1,Z1 from " +
                                  std::to_string(Map::MIN_BLOCK) + " to " +
                                  std::to_string(Map::MAX_BLOCK) + ", not " + optarg);
            }
            Options.m_bArea = true;
            break;
        case 'y':
            if (!Support::ParseNumber(optarg, 0, Map::CHUNK_HEIGHT - 1, Options.m_MaxY))
            {
                return UsageError("--max-y takes a height from 0 to " +
                                  std::to_string(Map::CHUNK_HEIGHT - 1) + ", not " + optarg);
            }
            break;
        case 'c':
            // -c and -C set the same field, so the last one on the command line wins, and either
            // of them switches off the choice by input.
            Options.m_Ceiling = eCeiling::Skip;
            break;
        case 'C':
            Options.m_Ceiling = eCeiling::Keep;
            break;
        case 'd':
            Options.m_Dimension = Support::DimensionNamed(optarg);
            if (Options.m_Dimension == nullptr)
            {
                return UsageError(std::string("--dimension takes overworld, nether or end, not ") +
                                  optarg);
            }
            break;
        case 'v':
            if (!ParseView(optarg, Options.m_View))
            {
                return UsageError(std::string("--view takes day, night, caves or lit-caves, not ") +
                                  optarg);
            }
            Options.m_bViewGiven = true;
            break;
        case 'l':
            Options.m_bLitCaves = true;
            break;
        case 'R':
            Options.m_bRelief = false;
            break;
        case 'Y':
            if (!ParseLayers(optarg, Options.m_Layers))
            {
                return UsageError(std::string("--layers takes day, night, caves and lit-caves, "
                                              "each once, separated by commas, not ") +
                                  optarg);
            }
            break;
        case 'h':
            // Acts as soon as it is reached: options before it have been checked, anything after
            // it, a missing input included, has not.
            printf("%s", USAGE);
            return 0;
        case 'V':
            Support::PrintVersion("pakmap");
            return 0;
        default:
            return UsageError(std::string("bad argument ") + argv[optind - 1]);
        }
    }
    if (optind >= argc)
    {
        return UsageError("no input given");
    }
    // An empty name can come only from the command line, as the default is "map.png".
    if (Options.m_Output.empty())
    {
        return UsageError("-o needs a file name");
    }
    // Settled before the --tiles checks on purpose: marking the view as given makes "--tiles DIR
    // --lit-caves" fail below like any other --view, instead of being ignored.
    if (Options.m_bLitCaves)
    {
        if (Options.m_bViewGiven && (Options.m_View != Map::eView::Caves) &&
            (Options.m_View != Map::eView::LitCaves))
        {
            return UsageError("--lit-caves is the caves view; it goes with no other --view");
        }
        // Also overrides "--view caves", which --lit-caves narrows to floors under lit air.
        Options.m_View = Map::eView::LitCaves;
        Options.m_bViewGiven = true;
    }
    if (Options.m_Tiles.empty() && !Options.m_Layers.empty())
    {
        return UsageError("--layers names the layers of --tiles; one picture takes --view");
    }
    if (!Options.m_Tiles.empty())
    {
        if (Options.m_bViewGiven)
        {
            return UsageError("--tiles draws --layers (day unless told); --view is for one "
                              "picture");
        }
        if (Options.m_bOutputGiven)
        {
            return UsageError("--tiles writes a folder; -o names a single picture");
        }
        if (Options.m_bGrid)
        {
            return UsageError("--tiles draws no grid into the tiles; the map's page shows the "
                              "region borders");
        }
        // ParseNumber has let through every whole number up to MAX_SCALE, so 3 is fine for one
        // picture but is refused here.
        if (!Map::IsTileScale(Options.m_Scale))
        {
            return UsageError("--tiles takes --scale 1, 2, 4, 8 or 16, not " +
                              std::to_string(Options.m_Scale));
        }
        if (Options.m_Leaflet.empty())
        {
            // The order is --leaflet, then the environment, then the built-in folder. A variable
            // set to nothing counts as not set.
            const char* Leaflet = getenv("PAKMAP_LEAFLET");
            Options.m_Leaflet =
                ((Leaflet != nullptr) && (*Leaflet != '\0')) ? Leaflet : PAKMAP_LEAFLET_DIR;
        }
    }

    Map::cWorldMap World;
    // Set before the first AddInput because the sources are read right after the loop, before
    // Collect, and which files of a save folder are drawn depends on the dimension.
    World.SetDimension(*Options.m_Dimension);
    bool bNether = false;
    for (int Index = optind; Index < argc; ++Index)
    {
        World.AddInput(argv[Index]);
        bNether = bNether || IsInNether(argv[Index]);
    }
    // A save folder given as "world" has no DIM-1 in its own name; that shows only in the paths
    // found inside it. Once one input lies in the nether, the default applies to the whole run.
    for (const Map::sSource& Source : World.Sources())
    {
        // A save folder's nether: its files lie in DIM-1/.
        bNether = bNether || (("/" + Source.m_Path).find("/DIM-1/") != std::string::npos);
    }
    const std::string Replaces =
        ReplacesInput(World, std::vector<std::string>(argv + optind, argv + argc), Options);
    // Checked before the tile folder is opened or the picture's file created, so a refusal leaves
    // the disk untouched.
    if (!Replaces.empty())
    {
        fprintf(stderr, "pakmap: %s\n", Replaces.c_str());
        return 2;
    }
    for (const std::string& Note : World.Notes())
    {
        fprintf(stderr, "pakmap: %s\n", Note.c_str());
    }
    if (Options.m_bArea)
    {
        World.SetArea(Options.m_Area);
    }
    // The folder is locked before the inputs are read, so that a second run into it is
    // refused at once, and stays locked until the map is complete.
    std::unique_ptr<Map::cTileMap> Tiles;
    // The tiled map is built on World before the chunks are collected and drawn after. World is
    // declared first and so is destroyed last.
    if (!Options.m_Tiles.empty())
    {
        Tiles = std::make_unique<Map::cTileMap>(World, TileOptions(Options));
        if (!Tiles->Open())
        {
            fprintf(stderr, "pakmap: %s; nothing written\n", Tiles->Error().c_str());
            return 1;
        }
    }
    World.Collect(Options.m_Jobs);
    // Must follow Collect, since HasCeiling judges by the columns of the chunks. It is asked only
    // if no path has settled the matter, and an explicit -c or -C bypasses both tests.
    if ((Options.m_Ceiling == eCeiling::ByInput) && (bNether || World.HasCeiling()))
    {
        fprintf(stderr, "pakmap: %s, the nether: drawing below its ceiling (--skip-ceiling; "
                        "--no-skip-ceiling draws the roof)\n",
                bNether ? "an input lies in DIM-1" : "most columns start with bedrock at y 127");
        Options.m_Ceiling = eCeiling::Skip;
    }
    // Given only after the ceiling is decided, and before either way of drawing. For tiles the
    // view here is still Day, as --view is refused with them and each layer carries its own.
    World.SetDrawRule(
        {{Options.m_MaxY, Options.m_Ceiling == eCeiling::Skip}, Options.m_View, Options.m_bRelief});
    int Status = World.Problems().empty() ? 0 : 1;
    // Keeps its own count of what was printed, hence mutable: the call after Collect prints the
    // problems so far, the one after Render only those added since. The size is read again on each
    // turn.
    auto ReportProblems = [&World, Reported = size_t(0)]() mutable
    {
        for (; Reported < World.Problems().size(); ++Reported)
        {
            fprintf(stderr, "pakmap: %s\n", World.Problems()[Reported].c_str());
        }
    };
    // Comes before the check for no chunks, so the reasons why nothing could be read stand above
    // the line saying so.
    ReportProblems();
    if (World.ChunkCount() == 0)
    {
        // The temporary string behind c_str() lives until the whole fprintf call ends, so the
        // pointer is valid while it is printed.
        fprintf(stderr, "pakmap: no chunks in the %s; %s not written\n",
                Options.m_bArea ? ("area " + AreaText(Options.m_Area)).c_str() : "input",
                Options.m_Tiles.empty() ? Options.m_Output.c_str() : Options.m_Tiles.c_str());
        return 1;
    }
    // Leaves before the size check: that limit is for a single picture, and tiles are what
    // ReportTooLarge recommends for a world beyond it.
    if (!Options.m_Tiles.empty())
    {
        return DrawTiles(World, Options, *Tiles, World.Problems().size());
    }
    // An empty text means the picture fits; otherwise it is the reason for the refusal.
    std::string TooLarge = World.CheckSize(Options.m_Scale);
    if (!TooLarge.empty())
    {
        ReportTooLarge(World, TooLarge, Options);
        return 1;
    }

    const Map::sExtent Extent = World.Extent();
    // Created only after every refusal above, so a run that draws nothing never opens the output.
    cPngFile Png(Options.m_Output, Options.m_Compression, Options.m_Jobs);
    // Each step runs only if the one before succeeded, so a picture that failed half way never
    // reaches Publish and the target name is not touched by a rename.
    bool bDrawn = Png.Start(Extent.Width(Options.m_Scale), Extent.Height(Options.m_Scale)) &&
                  World.Render(Options.m_Scale, Options.m_bGrid, Options.m_Jobs, Png) &&
                  Png.Publish();
    ReportProblems();
    if (!bDrawn)
    {
        fprintf(stderr, "pakmap: %s; nothing written\n", Png.Error().c_str());
        return 1;
    }
    ReportUnknown(World);
    // Taken again because rendering may have added problems since Collect: the picture is in
    // place, yet the status is 1 if any input fell short.
    Status = World.Problems().empty() ? 0 : 1;
    // With the picture on standard output, the summary goes beside it on standard error.
    FILE* Summary = Png.OnStandardOutput() ? stderr : stdout;
    fprintf(Summary, "%s: %lld x %lld pixels, %zu chunks from %zu files", Options.m_Output.c_str(),
           static_cast<long long>(Extent.Width(Options.m_Scale)),
           static_cast<long long>(Extent.Height(Options.m_Scale)), World.ChunkCount(),
           World.Sources().size());
    if (World.LeftOut() > 0)
    {
        fprintf(Summary, ", %zu region chunks without full block arrays left out", World.LeftOut());
    }
    fprintf(Summary, "\n");
    return Status;
}
