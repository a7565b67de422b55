// Runs the converter and two floors alternately over one world and compares their processor
// times. A floor does only the work no conversion can avoid: inflating every chunk and
// compress2 (level -1) of the same 81920-byte blocks, which are extracted before its clock
// starts. The zlib floor inflates with zlib's uncompress (what the converter did before); the
// libdeflate floor with libdeflate alone, which is the limit now. The converter runs as a
// child process in the world's directory; its processor time and peak resident memory come
// from the kernel's accounting of that child.
#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "chunk/cChunkStep.h"
#include "nbt/cNBTData.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

const char* const USAGE =
    "Usage: sidebyside --world DIR --converter PATH [--rounds N]\n"
    "\n"
    "DIR holds region/ (the input) and world/ (where the converter writes its packs). Each of\n"
    "the N rounds (default 5) runs the converter once and each floor once; the lines printed\n"
    "are the times of each round, the medians, and the converter's peak resident memory\n"
    "against the bound of twice the largest pack plus 8 MiB. The last line sums it up as\n"
    "key=value pairs.\n";

// One chunk as the floor needs it: the stored zlib stream and its 81920-byte block.
struct sChunkWork
{
    std::vector<unsigned char> m_Stored;
    std::vector<unsigned char> m_Block;
    size_t m_InflatedLength = 0;
};

std::vector<std::string> ListDirectory(const std::string& a_Path,
                                       bool (*a_Wanted)(const std::string& a_Name))
{
    std::vector<std::string> Names;
    std::unique_ptr<DIR, int (*)(DIR*)> Dir(opendir(a_Path.c_str()), closedir);
    if (!Dir)
    {
        return Names;
    }
    while (dirent* Entry = readdir(Dir.get()))
    {
        if (a_Wanted(Entry->d_name))
        {
            Names.push_back(Entry->d_name);
        }
    }
    std::sort(Names.begin(), Names.end());
    return Names;
}

// Inflates and parses a stored chunk into its block, through the converter's own chunk step;
// false for a chunk the converter leaves out.
bool ExtractBlock(sChunkWork& a_Chunk)
{
    cChunkStep Step(true);
    if (Step.Inflate(a_Chunk.m_Stored.data(), a_Chunk.m_Stored.size()) != Z_OK)
    {
        return false;
    }
    a_Chunk.m_Block.resize(Pack::BLOCK_BYTES);
    bool Complete = Step.Read(a_Chunk.m_Block.data()).m_bComplete;
    Step.Leave();
    a_Chunk.m_InflatedLength = Step.Document()->m_BufferSize;
    return Complete;
}

// Collects every chunk record of a region file as the converter's walk reads them.
class cCollector : public Region::cWalkVisitor
{
  public:
    explicit cCollector(std::vector<sChunkWork>& a_Chunks) : m_Chunks(a_Chunks) {}
    bool m_bFailed = false;

    void OnFailure(const Region::sFailure&) override { m_bFailed = true; }
    void OnSectorOutOfRange(int, uint32_t) override {}
    void OnOverlap(int, uint32_t) override {}
    bool OnRecord(const Region::sRecord& a_Record) override
    {
        sChunkWork Chunk;
        Chunk.m_Stored = a_Record.m_Stored;
        if (ExtractBlock(Chunk))
        {
            m_Chunks.push_back(std::move(Chunk));
        }
        return true;
    }

  private:
    std::vector<sChunkWork>& m_Chunks;
};

// Every chunk of a well-formed region file, in file order.
bool LoadRegion(const std::string& a_Path, std::vector<sChunkWork>& a_Chunks)
{
    Support::cInputFile File;
    FILE* Stream = File.Open(a_Path) ? File.Stream() : nullptr;
    if (Stream == nullptr)
    {
        return false;
    }
    Region::cWalk Walk(Stream, false);
    cCollector Collector(a_Chunks);
    return (Walk.Run(Collector) == Region::eWalkEnd::Complete) && !Collector.m_bFailed;
}

double Seconds(const timeval& a_Time)
{
    return a_Time.tv_sec + a_Time.tv_usec / 1e6;
}

double ProcessorSeconds(const rusage& a_Usage)
{
    return Seconds(a_Usage.ru_utime) + Seconds(a_Usage.ru_stime);
}

// The zlib floor's inflate: zlib alone on purpose, since this floor measures it.
bool InflateZlib(unsigned char* a_Dest, size_t* a_Length,
                 const std::vector<unsigned char>& a_Stored)
{
    uLongf Length = *a_Length;
    bool Inflated = uncompress(a_Dest, &Length, a_Stored.data(), a_Stored.size()) == Z_OK;
    *a_Length = Length;
    return Inflated;
}

// The libdeflate floor's inflate: the library alone, without the checks that make the
// converter's results zlib's.
bool InflateLibdeflate(unsigned char* a_Dest, size_t* a_Length,
                       const std::vector<unsigned char>& a_Stored)
{
    static libdeflate_decompressor* const DECOMPRESSOR = libdeflate_alloc_decompressor();
    size_t Consumed = 0;
    return libdeflate_zlib_decompress_ex(DECOMPRESSOR, a_Stored.data(), a_Stored.size(), a_Dest,
                                         *a_Length, &Consumed, a_Length) == LIBDEFLATE_SUCCESS;
}

// A floor: processor seconds for inflating every chunk and compressing every block once.
double RunFloor(const std::vector<sChunkWork>& a_Chunks,
                bool (*a_Inflate)(unsigned char*, size_t*, const std::vector<unsigned char>&))
{
    // Room for the largest chunk, which the converter too inflates whole.
    size_t Capacity = Region::INFLATE_CAPACITY;
    for (const sChunkWork& Chunk : a_Chunks)
    {
        Capacity = std::max(Capacity, Chunk.m_InflatedLength);
    }
    std::vector<unsigned char> Inflated(Capacity);
    std::vector<unsigned char> Compressed(compressBound(Pack::BLOCK_BYTES));
    uLong Total = 0;
    rusage Before;
    getrusage(RUSAGE_SELF, &Before);
    for (const sChunkWork& Chunk : a_Chunks)
    {
        size_t InflatedLength = Inflated.size();
        uLongf CompressedLength = Compressed.size();
        if (!a_Inflate(Inflated.data(), &InflatedLength, Chunk.m_Stored) ||
            (compress2(Compressed.data(), &CompressedLength, Chunk.m_Block.data(),
                       Pack::BLOCK_BYTES, Z_DEFAULT_COMPRESSION) != Z_OK))
        {
            fprintf(stderr, "sidebyside: a floor failed on a chunk it read before\n");
            exit(1);
        }
        Total += InflatedLength + CompressedLength;
    }
    rusage After;
    getrusage(RUSAGE_SELF, &After);
    if (Total == 0)
    {
        fprintf(stderr, "sidebyside: the floor did no work\n");
    }
    return ProcessorSeconds(After) - ProcessorSeconds(Before);
}

// Runs the converter in a_World; processor seconds and peak resident KiB of the child.
bool RunConverter(const std::string& a_Converter, const std::string& a_World, double& a_Seconds,
                  long& a_PeakKiB)
{
    pid_t Child = fork();
    if (Child < 0)
    {
        return false;
    }
    if (Child == 0)
    {
        int Null = open("/dev/null", O_WRONLY);
        if ((chdir(a_World.c_str()) != 0) || (Null < 0) || (dup2(Null, STDOUT_FILENO) < 0))
        {
            _exit(127);
        }
        // One thread, as the floors run: processor time against processor time.
        execl(a_Converter.c_str(), a_Converter.c_str(), "-j", "1", static_cast<char*>(nullptr));
        _exit(127);
    }
    int Status = 0;
    rusage Usage;
    if ((wait4(Child, &Status, 0, &Usage) != Child) || !WIFEXITED(Status) ||
        (WEXITSTATUS(Status) != 0))
    {
        return false;
    }
    a_Seconds = ProcessorSeconds(Usage);
    a_PeakKiB = Usage.ru_maxrss;
    return true;
}

// A small process, forked before the chunks are loaded, that starts the converter on request.
// A child's peak resident size counts what it inherited before exec, so converters forked from
// the benchmark itself would carry all of its chunks in their figure.
class cLauncher
{
  public:
    struct sResult
    {
        bool m_Ran;
        double m_Seconds;
        long m_PeakKiB;
    };

    cLauncher(const std::string& a_Converter, const std::string& a_World) : m_Pid(-1)
    {
        int Requests[2];
        int Results[2];
        if ((pipe(Requests) != 0) || (pipe(Results) != 0))
        {
            return;
        }
        m_Pid = fork();
        if (m_Pid == 0)
        {
            close(Requests[1]);
            close(Results[0]);
            char Request;
            while (read(Requests[0], &Request, 1) == 1)
            {
                sResult Result{false, 0, 0};
                Result.m_Ran =
                    RunConverter(a_Converter, a_World, Result.m_Seconds, Result.m_PeakKiB);
                if (write(Results[1], &Result, sizeof(Result)) != sizeof(Result))
                {
                    break;
                }
            }
            _exit(0);
        }
        close(Requests[0]);
        close(Results[1]);
        m_Requests = Requests[1];
        m_Results = Results[0];
    }

    ~cLauncher()
    {
        if (m_Pid > 0)
        {
            close(m_Requests);
            close(m_Results);
            waitpid(m_Pid, nullptr, 0);
        }
    }

    cLauncher(const cLauncher&) = delete;
    cLauncher& operator=(const cLauncher&) = delete;

    sResult Run()
    {
        sResult Result{false, 0, 0};
        char Request = 1;
        if ((m_Pid <= 0) || (write(m_Requests, &Request, 1) != 1) ||
            (read(m_Results, &Result, sizeof(Result)) != sizeof(Result)))
        {
            Result.m_Ran = false;
        }
        return Result;
    }

  private:
    pid_t m_Pid;
    int m_Requests = -1;
    int m_Results = -1;
};

double Median(std::vector<double> a_Values)
{
    std::sort(a_Values.begin(), a_Values.end());
    size_t Middle = a_Values.size() / 2;
    return (a_Values.size() % 2 == 1) ? a_Values[Middle]
                                      : (a_Values[Middle - 1] + a_Values[Middle]) / 2;
}

long long LargestPack(const std::string& a_World)
{
    long long Largest = 0;
    auto IsPack = [](const std::string& a_Name)
    { return a_Name.find(".pak") != std::string::npos; };
    for (const std::string& Name : ListDirectory(a_World + "/world", IsPack))
    {
        struct stat Info;
        if (stat((a_World + "/world/" + Name).c_str(), &Info) == 0)
        {
            Largest = std::max<long long>(Largest, Info.st_size);
        }
    }
    return Largest;
}

} // namespace

int main(int argc, char** argv)
{
    std::string World;
    std::string Converter;
    int Rounds = 5;
    for (int Index = 1; Index < argc; ++Index)
    {
        std::string Arg = argv[Index];
        bool HasValue = (Index + 1 < argc);
        if ((Arg == "--world") && HasValue)
        {
            World = argv[++Index];
        }
        else if ((Arg == "--converter") && HasValue)
        {
            Converter = argv[++Index];
        }
        else if ((Arg == "--rounds") && HasValue)
        {
            if (!Support::ParseNumber(argv[++Index], 1, INT_MAX, Rounds))
            {
                fprintf(stderr, "%s", USAGE);
                return 2;
            }
        }
        else
        {
            fprintf(stderr, "%s", USAGE);
            return 2;
        }
    }
    char Resolved[PATH_MAX];
    if (World.empty() || (Rounds < 1) || (realpath(Converter.c_str(), Resolved) == nullptr))
    {
        fprintf(stderr, "%s", USAGE);
        return 2;
    }
    Converter = Resolved;
    cLauncher Launcher(Converter, World);

    std::vector<sChunkWork> Chunks;
    std::vector<std::string> Regions = ListDirectory(World + "/region", Support::IsRegionName);
    for (const std::string& Name : Regions)
    {
        if (!LoadRegion(World + "/region/" + Name, Chunks))
        {
            fprintf(stderr, "sidebyside: %s/region/%s is not a well-formed region file\n",
                    World.c_str(), Name.c_str());
            return 1;
        }
    }
    if (Chunks.empty())
    {
        fprintf(stderr, "sidebyside: no chunks in %s/region\n", World.c_str());
        return 1;
    }
    printf("%s: %zu regions, %zu chunks, %d rounds\n", World.c_str(), Regions.size(), Chunks.size(),
           Rounds);

    std::vector<double> ConverterTimes;
    std::vector<double> FloorTimes;
    std::vector<double> ZlibFloorTimes;
    std::vector<double> Ratios;
    std::vector<double> ZlibRatios;
    long PeakKiB = 0;
    for (int Round = 1; Round <= Rounds; ++Round)
    {
        cLauncher::sResult Run = Launcher.Run();
        if (!Run.m_Ran)
        {
            fprintf(stderr, "sidebyside: the converter did not run to the end\n");
            return 1;
        }
        double ConverterSeconds = Run.m_Seconds;
        long RoundPeakKiB = Run.m_PeakKiB;
        double FloorSeconds = RunFloor(Chunks, InflateLibdeflate);
        double ZlibFloorSeconds = RunFloor(Chunks, InflateZlib);
        ConverterTimes.push_back(ConverterSeconds);
        FloorTimes.push_back(FloorSeconds);
        ZlibFloorTimes.push_back(ZlibFloorSeconds);
        Ratios.push_back(ConverterSeconds / FloorSeconds);
        ZlibRatios.push_back(ConverterSeconds / ZlibFloorSeconds);
        PeakKiB = std::max(PeakKiB, RoundPeakKiB);
        printf("round %d: converter %.3f s, libdeflate floor %.3f s, zlib floor %.3f s, ratios "
               "%.4f and %.4f, peak %ld KiB\n",
               Round, ConverterSeconds, FloorSeconds, ZlibFloorSeconds, Ratios.back(),
               ZlibRatios.back(), RoundPeakKiB);
        fflush(stdout);
    }
    double Ratio = Median(Ratios);
    double ZlibRatio = Median(ZlibRatios);
    double PerChunkUs = Median(ConverterTimes) / Chunks.size() * 1e6;
    double FloorPerChunkUs = Median(FloorTimes) / Chunks.size() * 1e6;
    double ZlibFloorPerChunkUs = Median(ZlibFloorTimes) / Chunks.size() * 1e6;
    long long BoundKiB = (2 * LargestPack(World) + 8 * 1048576) / 1024;
    printf("median: converter %.1f us per chunk, libdeflate floor %.1f us, zlib floor %.1f us, "
           "ratios %.4f and %.4f\n",
           PerChunkUs, FloorPerChunkUs, ZlibFloorPerChunkUs, Ratio, ZlibRatio);
    printf("converter peak resident memory %ld KiB, bound %lld KiB (twice the largest pack "
           "plus 8 MiB)\n",
           PeakKiB, BoundKiB);
    printf("summary chunks=%zu ratio=%.4f ratio_zlib=%.4f converter_us_per_chunk=%.2f "
           "floor_us_per_chunk=%.2f zlib_floor_us_per_chunk=%.2f peak_kib=%ld bound_kib=%lld\n",
           Chunks.size(), Ratio, ZlibRatio, PerChunkUs, FloorPerChunkUs, ZlibFloorPerChunkUs,
           PeakKiB, BoundKiB);
    return 0;
}
