// Arbitrary bytes as a chunk pack through the map tool's two passes: the first reads the
// head and entries, the second fetches, inflates and draws every block of every band, once
// whole and once cut to an area with another top rule. A malformed pack must be refused with
// a problem, never read out of bounds; a pack that is accepted must give every row of its
// picture.
#include "worldmap/cMapRenderer.h"
#include "worldmap/cWorldMap.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{

std::string g_PackPath;

// Counts the rows and touches every byte of each, so a row outside the band shows.
class cCountingSink : public Map::cRowSink
{
  public:
    explicit cCountingSink(size_t a_RowBytes) : m_RowBytes(a_RowBytes) {}
    bool WriteRow(const unsigned char* a_Rgba) override
    {
        for (size_t Index = 0; Index < m_RowBytes; ++Index)
        {
            m_Sum = static_cast<unsigned char>(m_Sum + a_Rgba[Index]);
        }
        ++m_Rows;
        return true;
    }
    int64_t m_Rows = 0;

  private:
    size_t m_RowBytes;
    unsigned char m_Sum = 0;
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const char* Base = getenv("TMPDIR");
    std::string Template = std::string((Base != nullptr) ? Base : "/tmp") + "/fuzz_pakmap.XXXXXX";
    int Descriptor = mkstemp(&Template[0]);
    if (Descriptor < 0)
    {
        perror("fuzz_pakmap: cannot make a scratch file");
        exit(1);
    }
    close(Descriptor);
    g_PackPath = Template + ".pak";
    if (rename(Template.c_str(), g_PackPath.c_str()) != 0)
    {
        perror("fuzz_pakmap: cannot name the scratch file");
        exit(1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    FILE* File = fopen(g_PackPath.c_str(), "wb");
    if ((File == nullptr) || ((a_Size > 0) && (fwrite(a_Data, a_Size, 1, File) != 1)) ||
        (fclose(File) != 0))
    {
        abort();
    }
    Map::cWorldMap World;
    World.AddInput(g_PackPath);
    World.Collect(1);
    if (World.ChunkCount() == 0)
    {
        return 0;
    }
    // Pictures too large to draw are refused before any row is asked for; large ones that
    // are drawn only cost time here.
    const Map::sExtent Extent = World.Extent();
    if (!World.CheckSize(1).empty() || (Extent.Width(1) * Extent.Height(1) > (1 << 22)))
    {
        return 0;
    }
    cCountingSink Sink(static_cast<size_t>(Extent.Width(1)) * Map::BYTES_PER_PIXEL);
    if (!World.Render(1, true, 2, Sink) || (Sink.m_Rows != Extent.Height(1)))
    {
        abort();
    }
    // Again cut to an area that starts and ends inside chunks, with a top rule the input's
    // last byte chooses; the clusters must hold every chunk.
    uint64_t Clustered = 0;
    for (const Map::sCluster& Cluster : World.Clusters())
    {
        Clustered += Cluster.m_Chunks;
    }
    if (Clustered != World.ChunkCount())
    {
        abort();
    }
    const uint8_t Choice = a_Data[a_Size - 1];
    const int64_t Cut = 1 + Choice % 7;
    if ((Extent.m_BlocksWide <= 2 * Cut) || (Extent.m_BlocksHigh <= 2 * Cut))
    {
        return 0;
    }
    const int64_t Left = Extent.m_MinX * 16 + Cut;
    const int64_t Top = Extent.m_MinZ * 16 + Cut;
    const Map::sArea Area = {Left, Top, Left + Extent.m_BlocksWide - 2 * Cut - 1,
                             Top + Extent.m_BlocksHigh - 2 * Cut - 1};
    Map::cWorldMap Part;
    Part.AddInput(g_PackPath);
    Part.SetArea(Area);
    Part.SetTopRule({Choice & 0x7f, (Choice & 0x80) != 0});
    Part.Collect(1);
    const Map::sExtent PartExtent = Part.Extent();
    cCountingSink PartSink(static_cast<size_t>(PartExtent.Width(1)) * Map::BYTES_PER_PIXEL);
    if ((Part.ChunkCount() > 0) &&
        (!Part.Render(1, true, 2, PartSink) || (PartSink.m_Rows != PartExtent.Height(1))))
    {
        abort();
    }
    return 0;
}
