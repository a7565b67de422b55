#include "converter/cDeOrvash.h"

#include "chunk/cChunkStep.h"

#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "support/cInputFile.h"
#include "support/cWholeFileWriter.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace
{

// "ERROR <code> at slot S, offset O: <meaning>", the words a summary gives a failure.
std::string DescribeFailure(const Region::sFailure& a_Failure)
{
    std::string Text = std::string("ERROR ") + a_Failure.m_Code;
    if (a_Failure.m_Slot >= 0)
    {
        Text += " at slot " + std::to_string(a_Failure.m_Slot) + ", offset " +
                std::to_string(a_Failure.m_Offset);
    }
    return Text + ": " + Region::Code::Meaning(a_Failure.m_Code);
}

// One call of Converter: the walk's messages, the chunk step and the pack state.
class cConversion : public Region::cWalkVisitor
{
  public:
    cConversion(const std::string& a_RegionPath, Pack::sCompression a_Compression,
                sConversionReport& a_Report)
        : m_RegionPath(a_RegionPath), m_Report(a_Report), m_Pack(a_Compression),
          m_Block(Pack::BLOCK_BYTES)
    {
    }

    const Pack::cWriter& Pack() const { return m_Pack; }

    void OnFailure(const Region::sFailure& a_Failure) override
    {
        if (Region::Code::IsCode(a_Failure.m_Code, Region::Code::OFFSET_IN_TABLES))
        {
            std::cout << "ERROR " << a_Failure.m_Code << " IN COLLECTED CHUNK OFFSETS "
                      << a_Failure.m_Offset;
        }
        else
        {
            std::cout << "ERROR " << a_Failure.m_Code << " READING FROM FILE " << m_RegionPath;
        }
        if (a_Failure.m_bSkipped)
        {
            std::cout << "\n";
            m_Report.m_LeftOut++;
        }
        else
        {
            m_Report.m_Failure = DescribeFailure(a_Failure);
        }
    }

    void OnSectorOutOfRange(int, uint32_t a_Sector) override
    {
        printf("ERROR %s SECTOR %u OUT OF RANGE, CHUNK SKIPPED IN FILE %s\n",
               Region::Code::SECTOR_OUT_OF_RANGE, a_Sector, m_RegionPath.c_str());
        m_Report.m_LeftOut++;
    }

    void OnOverlap(int, uint32_t a_Offset) override
    {
        printf("ERROR %s CHUNK AT OFFSET %u OVERLAPS THE CHUNK BEFORE IT, SKIPPED IN FILE %s\n",
               Region::Code::OVERLAP, a_Offset, m_RegionPath.c_str());
        m_Report.m_LeftOut++;
    }

    bool OnRecord(const Region::sRecord& a_Record) override
    {
        // The type is not interpreted: every chunk is inflated as a zlib stream.
        const sTaken Taken =
            m_Step.Take(a_Record.m_Stored.data(), a_Record.m_Stored.size(), m_Block.data());
        if (!Taken.Enters())
        {
            ReportLeftOut(Taken, a_Record.m_Offset);
            m_Report.m_LeftOut++;
            m_Step.Leave();
            return true;
        }
        return ChunkStep(Taken.m_Content);
    }

  private:
    static void ReportInflateFailure(int a_Result)
    {
        printf("ERROR: Decompressing chunk data! %i", a_Result);
        switch (a_Result)
        {
        case Z_MEM_ERROR:
            printf("Not enough memory");
            break;
        case Z_DATA_ERROR:
            printf("Input data corrupted or incomplete");
            break;
        case Z_BUF_ERROR:
            printf("Not enough room in output buffer");
            break;
        default:
            break;
        }
        printf("\n");
    }

    // Never enter what a broken stream gave before it broke, nor a block of short arrays.
    void ReportLeftOut(const sTaken& a_Taken, uint32_t a_Offset) const
    {
        if (a_Taken.m_Inflate != Z_OK)
        {
            ReportInflateFailure(a_Taken.m_Inflate);
            return;
        }
        printf("ERROR %s CHUNK AT OFFSET %u LACKS FULL BLOCK ARRAYS, SKIPPED IN FILE %s\n",
               ConverterCode::LACKS_BLOCK_ARRAYS, a_Offset, m_RegionPath.c_str());
    }

    bool ChunkStep(const sChunkContent& a_Content)
    {
        int Result = m_Pack.Add(a_Content.m_X, a_Content.m_Z, m_Block.data());
        if (Result != Z_OK)
        {
            printf("Error compressing data (%i)", Result);
            m_Report.m_LeftOut++;
            return false;
        }
        m_Report.m_LeftInRegion.Add(a_Content);
        m_Step.Leave();
        return true;
    }

    const std::string& m_RegionPath;
    sConversionReport& m_Report;
    Pack::cWriter m_Pack;
    cChunkStep m_Step;
    std::vector<unsigned char> m_Block;
};

// Chunk records the location table names, for a failed conversion's count of lost chunks.
int UsedSlots(const Region::cWalk& a_Walk)
{
    int Used = 0;
    for (int Slot = 0; Slot < Region::CHUNK_SLOTS; ++Slot)
    {
        Used += (a_Walk.Location(Slot).m_Sector != 0) ? 1 : 0;
    }
    return Used;
}

} // namespace

bool cDeOrvash::LeaveFailedPack(const std::string& a_PackName, sConversionReport& a_Report)
{
    struct stat Info;
    if (lstat(("world/" + a_PackName).c_str(), &Info) == 0)
    {
        a_Report.m_bKeptEarlier = true;
        return true;
    }
    cWholeFileWriter Empty("world/" + a_PackName);
    return Empty.Commit();
}

int cDeOrvash::Converter(std::string a_RegionName, std::string a_PackName)
{
    m_Report = sConversionReport();
    // Paths are unbounded: any name the directory can hold converts.
    const std::string RegionPath = "region/" + a_RegionName;
    const std::string PackPath = "world/" + a_PackName;

    cWholeFileWriter PackFile(PackPath);
    if (!PackFile)
    {
        printf("uhoh!\n");
        fflush(stdout);
        m_Report.m_Failure =
            "cannot create a pack in world/: " + std::string(strerror(PackFile.Errno()));
        return 0;
    }
    printf("Now Converting %s to %s\n", a_RegionName.c_str(), a_PackName.c_str());

    Support::cInputFile RegionFile;
    FILE* RegionStream = RegionFile.Open(RegionPath) ? RegionFile.Stream() : nullptr;
    if (RegionStream == nullptr)
    {
        m_Report.m_Failure = "cannot open " + RegionPath + ": " + RegionFile.Error();
        return Fail(PackFile, a_PackName);
    }
    Region::cWalk Walk(RegionStream, m_bSalvage);
    cConversion Conversion(RegionPath, m_Compression, m_Report);
    if (Walk.Run(Conversion) == Region::eWalkEnd::Failed)
    {
        m_Report.m_LeftOut = UsedSlots(Walk);
        return Fail(PackFile, a_PackName);
    }
    if (!Conversion.Pack().Write(PackFile.Stream()) || !PackFile.Commit())
    {
        std::cout << "ERROR " << ConverterCode::PACK_WRITE << " WRITING TO FILE " << PackPath;
        m_Report.m_Failure = std::string("ERROR ") + ConverterCode::PACK_WRITE + ": the pack could not be written: " +
                             strerror(PackFile.Errno() != 0 ? PackFile.Errno() : errno);
        m_Report.m_LeftOut = UsedSlots(Walk);
        return Fail(PackFile, a_PackName);
    }
    m_Report.m_Entered = Conversion.Pack().Count();
    return 1;
}

int cDeOrvash::Fail(cWholeFileWriter& a_PackFile, const std::string& a_PackName)
{
    a_PackFile.Discard();
    m_Report.m_Entered = 0;
    m_Report.m_LeftInRegion = sLeftInRegion();
    LeaveFailedPack(a_PackName, m_Report);
    return 0;
}
