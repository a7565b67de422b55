// The NBT library on a realistic inflated chunk: parsing against the inflate that precedes it
// in a conversion (Region::Inflate; zlib's uncompress alone for comparison), and serializing
// against parsing. Runs each benchmark with repetitions
// and prints the ratios of the median processor times at the end.
#include "formats/RegionFormat.h"
#include "nbt/cNBTData.h"
#include "worldkit/cWorldWriter.h"

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace
{

// A terrain chunk with a few mobs and a chest, as the sample worlds hold them.
const std::string& ChunkBytes()
{
    static const std::string Bytes = []
    {
        WorldKit::sChunk Chunk = WorldKit::MakeChunk(5, -3, 1);
        Chunk.m_Entities = 2;
        Chunk.m_TileEntities = 1;
        return WorldKit::ChunkNbt(Chunk);
    }();
    return Bytes;
}

template <typename Inflater> void InflateChunk(benchmark::State& a_State, Inflater a_Inflate)
{
    std::string Stored = WorldKit::ZlibCompress(ChunkBytes());
    std::vector<unsigned char> Inflated(Region::INFLATE_CAPACITY);
    for (auto _ : a_State)
    {
        uLongf Length = Inflated.size();
        int Result = a_Inflate(Inflated.data(), &Length,
                               reinterpret_cast<const Bytef*>(Stored.data()), Stored.size());
        benchmark::DoNotOptimize(Result);
        benchmark::DoNotOptimize(Inflated.data());
    }
    a_State.SetBytesProcessed(int64_t(a_State.iterations()) * int64_t(ChunkBytes().size()));
}

// The converter's inflate.
void BM_InflateChunk(benchmark::State& a_State)
{
    InflateChunk(a_State, Region::Inflate);
}
BENCHMARK(BM_InflateChunk);

// zlib alone, as the converter inflated before.
void BM_InflateChunkZlib(benchmark::State& a_State)
{
    InflateChunk(a_State, [](Bytef* a_Dest, uLongf* a_Length, const Bytef* a_Source, size_t a_Size)
                 { return uncompress(a_Dest, a_Length, a_Source, a_Size); });
}
BENCHMARK(BM_InflateChunkZlib);

// Parse and release of the tree, as the chunk step does them. The buffer is taken back from
// each document before it is destroyed, so no copy of the chunk is timed.
void BM_ParseChunk(benchmark::State& a_State)
{
    const std::string& Bytes = ChunkBytes();
    std::unique_ptr<char[]> Buffer(new char[Bytes.size()]);
    memcpy(Buffer.get(), Bytes.data(), Bytes.size());
    for (auto _ : a_State)
    {
        cNBTData Doc(Buffer.get(), static_cast<unsigned int>(Bytes.size()));
        Doc.ParseData();
        benchmark::DoNotOptimize(Doc.m_Compounds.size());
        Doc.m_Buffer = nullptr;
    }
    a_State.SetBytesProcessed(int64_t(a_State.iterations()) * int64_t(Bytes.size()));
}
BENCHMARK(BM_ParseChunk);

void BM_SerializeChunk(benchmark::State& a_State)
{
    const std::string& Bytes = ChunkBytes();
    char* Buffer = new char[Bytes.size()];
    memcpy(Buffer, Bytes.data(), Bytes.size());
    cNBTData Doc(Buffer, static_cast<unsigned int>(Bytes.size()));
    Doc.ParseData();
    for (auto _ : a_State)
    {
        Doc.Serialize();
        benchmark::DoNotOptimize(Doc.m_Buffer);
    }
    a_State.SetBytesProcessed(int64_t(a_State.iterations()) * int64_t(Bytes.size()));
}
BENCHMARK(BM_SerializeChunk);

// The console output, plus the median processor time of each benchmark for the ratios.
class cRatioReporter : public benchmark::ConsoleReporter
{
  public:
    explicit cRatioReporter(OutputOptions a_Options) : ConsoleReporter(a_Options) {}

    void ReportRuns(const std::vector<Run>& a_Runs) override
    {
        ConsoleReporter::ReportRuns(a_Runs);
        for (const Run& Each : a_Runs)
        {
            bool Median = (Each.run_type == Run::RT_Aggregate) && (Each.aggregate_name == "median");
            if (Median || (Each.run_type == Run::RT_Iteration))
            {
                // A median, once reported, stands for all repetitions.
                std::string Name = Each.run_name.function_name;
                if (Median || (m_Medians.count(Name) == 0))
                {
                    m_Medians[Name] = Each.GetAdjustedCPUTime();
                }
            }
        }
    }

    void PrintRatios() const
    {
        double Inflate = Time("BM_InflateChunk");
        double Zlib = Time("BM_InflateChunkZlib");
        double Parse = Time("BM_ParseChunk");
        double Serialize = Time("BM_SerializeChunk");
        if ((Inflate > 0) && (Parse > 0))
        {
            printf("ratio parse/inflate: %.4f (target at most 0.6)\n", Parse / Inflate);
        }
        if ((Zlib > 0) && (Parse > 0))
        {
            printf("ratio parse/zlib inflate: %.4f\n", Parse / Zlib);
            printf("ratio inflate/zlib inflate: %.4f\n", Inflate / Zlib);
        }
        if ((Parse > 0) && (Serialize > 0))
        {
            printf("ratio serialize/parse: %.4f\n", Serialize / Parse);
        }
    }

  private:
    double Time(const std::string& a_Name) const
    {
        auto Found = m_Medians.find(a_Name);
        return (Found == m_Medians.end()) ? 0 : Found->second;
    }

    std::map<std::string, double> m_Medians;
};

} // namespace

int main(int argc, char** argv)
{
    // The heap settings of region2pak, the library's user. With glibc's defaults the freed top
    // of the heap is trimmed after every call that grew it, and the next call takes page
    // faults for it again: that alone made Serialize six times slower in some repetitions.
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    mallopt(M_MMAP_THRESHOLD, 16 << 20);

    // Five repetitions by default, so the ratios come from medians.
    std::vector<char*> Args(argv, argv + argc);
    std::string Repetitions = "--benchmark_repetitions=5";
    bool HasRepetitions = false;
    for (int Index = 1; Index < argc; ++Index)
    {
        HasRepetitions |= (strncmp(argv[Index], "--benchmark_repetitions", 23) == 0);
    }
    if (!HasRepetitions)
    {
        Args.push_back(&Repetitions[0]);
    }
    int Count = static_cast<int>(Args.size());
    benchmark::Initialize(&Count, Args.data());
    if (benchmark::ReportUnrecognizedArguments(Count, Args.data()))
    {
        return 2;
    }
    // Colours only on a terminal, so logs stay plain text.
    cRatioReporter Reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                                  : benchmark::ConsoleReporter::OO_None);
    benchmark::RunSpecifiedBenchmarks(&Reporter);
    Reporter.PrintRatios();
    benchmark::Shutdown();
    return 0;
}
