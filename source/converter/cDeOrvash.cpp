#include "converter/cDeOrvash.h"

#include "chunk/cChunkStep.h"

#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "nbt/cNBTData.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <vector>

namespace
{

// The temporary pack of the conversion under way, for a signal handler to remove.
char g_TemporaryPath[PATH_MAX];
volatile sig_atomic_t g_bTemporaryExists = 0;

// A C stream, closed on every path. Close tells whether buffered writes reached the file.
class cFile
{
  public:
    explicit cFile(FILE* a_Stream) : m_Stream(a_Stream) {}
    ~cFile() { Close(); }
    cFile(const cFile&) = delete;
    cFile& operator=(const cFile&) = delete;

    FILE* Get() const { return m_Stream; }
    explicit operator bool() const { return m_Stream != nullptr; }

    bool Close()
    {
        if (m_Stream == nullptr)
        {
            return true;
        }
        bool Closed = (fclose(m_Stream) == 0);
        m_Stream = nullptr;
        return Closed;
    }

  private:
    FILE* m_Stream;
};

// The pack file while it is written: created exclusively under a temporary name beside its
// final name, and renamed over that name once complete, so that no reader ever sees a partial
// pack and a symlink standing at the final name is replaced, never written through. Removed
// if it is never published.
class cPackFile
{
  public:
    explicit cPackFile(const std::string& a_FinalPath)
        : m_FinalPath(a_FinalPath), m_Stream(nullptr), m_Errno(0)
    {
        std::string Directory, Name = a_FinalPath;
        size_t Slash = a_FinalPath.rfind('/');
        if (Slash != std::string::npos)
        {
            Directory = a_FinalPath.substr(0, Slash + 1);
            Name = a_FinalPath.substr(Slash + 1);
        }
        std::string Template = Directory + "." + Name + ".XXXXXX";
        if (Template.size() >= sizeof(g_TemporaryPath))
        {
            m_Errno = ENAMETOOLONG;
            return;
        }
        // No signal handler may run between creating the file and recording its name.
        sigset_t Ending, Before;
        sigemptyset(&Ending);
        sigaddset(&Ending, SIGINT);
        sigaddset(&Ending, SIGTERM);
        sigprocmask(SIG_BLOCK, &Ending, &Before);
        int Descriptor = mkstemp(Template.data());
        m_Errno = errno;
        if (Descriptor >= 0)
        {
            memcpy(g_TemporaryPath, Template.c_str(), Template.size() + 1);
            g_bTemporaryExists = 1;
        }
        sigprocmask(SIG_SETMASK, &Before, nullptr);
        if (Descriptor < 0)
        {
            return;
        }
        m_Errno = 0;
        m_TemporaryPath = Template;
        // A pack gets the permissions a plain create would give it, not mkstemp's 0600.
        fchmod(Descriptor, 0666 & ~CurrentUmask());
        m_Stream = fdopen(Descriptor, "wb");
        if (m_Stream == nullptr)
        {
            m_Errno = errno;
            close(Descriptor);
            Discard();
        }
    }
    ~cPackFile()
    {
        if (m_Stream != nullptr)
        {
            fclose(m_Stream);
        }
        Discard();
    }
    cPackFile(const cPackFile&) = delete;
    cPackFile& operator=(const cPackFile&) = delete;

    explicit operator bool() const { return m_Stream != nullptr; }
    FILE* Get() const { return m_Stream; }
    // errno of the failure that made or published the file.
    int Errno() const { return m_Errno; }

    // Closes the file and renames it over the final name; false (errno kept) on failure.
    bool Publish()
    {
        bool Closed = (fclose(m_Stream) == 0);
        m_Stream = nullptr;
        if (!Closed || (rename(m_TemporaryPath.c_str(), m_FinalPath.c_str()) != 0))
        {
            m_Errno = errno;
            return false;
        }
        g_bTemporaryExists = 0;
        m_TemporaryPath.clear();
        return true;
    }

    // Publishes an empty pack in place of whatever was written.
    void PublishEmpty()
    {
        if (m_TemporaryPath.empty())
        {
            return;
        }
        if (m_Stream == nullptr)
        {
            // Closed by a failed Publish: the temporary file is still ours to reuse.
            m_Stream = fopen(m_TemporaryPath.c_str(), "wb");
            if (m_Stream != nullptr)
            {
                Publish();
            }
            return;
        }
        fflush(m_Stream);
        if (ftruncate(fileno(m_Stream), 0) == 0)
        {
            Publish();
        }
    }

  private:
    static mode_t CurrentUmask()
    {
        mode_t Mask = umask(0);
        umask(Mask);
        return Mask;
    }

    void Discard()
    {
        if (!m_TemporaryPath.empty())
        {
            // Unlinked before it is forgotten, so a signal in between finds nothing left to do.
            unlink(m_TemporaryPath.c_str());
            g_bTemporaryExists = 0;
            m_TemporaryPath.clear();
        }
    }

    std::string m_FinalPath;
    std::string m_TemporaryPath;
    FILE* m_Stream;
    int m_Errno;
};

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
    cConversion(const std::string& a_RegionPath, sConversionReport& a_Report)
        : m_RegionPath(a_RegionPath), m_Report(a_Report), m_Block(Pack::BLOCK_BYTES)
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
        int Result = m_Step.Inflate(a_Record.m_Stored.data(), a_Record.m_Stored.size());
        if (Result != Z_OK)
        {
            // Never enter what a broken stream gave before it broke.
            ReportInflateFailure(Result);
            m_Report.m_LeftOut++;
            return true;
        }
        return ChunkStep(a_Record.m_Offset);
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

    bool ChunkStep(uint32_t a_Offset)
    {
        sChunkContent Content = m_Step.Read(m_Block.data());
        if (!Content.m_bComplete)
        {
            printf("ERROR %s CHUNK AT OFFSET %u LACKS FULL BLOCK ARRAYS, SKIPPED IN FILE %s\n",
                   Region::Code::LACKS_BLOCK_ARRAYS, a_Offset, m_RegionPath.c_str());
            m_Report.m_LeftOut++;
            m_Step.Leave();
            return true;
        }
        int Result = m_Pack.Add(Content.m_X, Content.m_Z, m_Block.data());
        if (Result != Z_OK)
        {
            printf("Error compressing data (%i)", Result);
            m_Report.m_LeftOut++;
            return false;
        }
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

void cDeOrvash::RemoveTemporaryPack()
{
    if (g_bTemporaryExists)
    {
        unlink(g_TemporaryPath);
    }
}

void cDeOrvash::RemoveLeftTemporaryPacks(const std::string& a_PackName)
{
    DIR* Listing = opendir("world/");
    if (Listing == nullptr)
    {
        return;
    }
    // mkstemp's template ".<pack>.XXXXXX", as cPackFile makes it.
    const std::string Prefix = "." + a_PackName + ".";
    while (dirent* Entry = readdir(Listing))
    {
        std::string Name = Entry->d_name;
        if ((Name.size() == Prefix.size() + 6) && (Name.compare(0, Prefix.size(), Prefix) == 0))
        {
            unlink(("world/" + Name).c_str());
        }
    }
    closedir(Listing);
}

bool cDeOrvash::PublishEmptyPack(const std::string& a_PackName)
{
    cPackFile PackFile("world/" + a_PackName);
    return PackFile && PackFile.Publish();
}

int cDeOrvash::Converter(std::string a_RegionName, std::string a_PackName)
{
    m_Report = sConversionReport();
    // Paths are unbounded: any name the directory can hold converts.
    const std::string RegionPath = "region/" + a_RegionName;
    const std::string PackPath = "world/" + a_PackName;

    cPackFile PackFile(PackPath);
    if (!PackFile)
    {
        printf("uhoh!\n");
        fflush(stdout);
        m_Report.m_Failure =
            "cannot create a pack in world/: " + std::string(strerror(PackFile.Errno()));
        return 0;
    }
    printf("Now Converting %s to %s\n", a_RegionName.c_str(), a_PackName.c_str());

    cFile RegionFile(fopen(RegionPath.c_str(), "rb"));
    if (!RegionFile)
    {
        m_Report.m_Failure = "cannot open " + RegionPath + ": " + strerror(errno);
        PackFile.PublishEmpty();
        return 0;
    }
    Region::cWalk Walk(RegionFile.Get(), m_bSalvage);
    cConversion Conversion(RegionPath, m_Report);
    if (Walk.Run(Conversion) == Region::eWalkEnd::Failed)
    {
        m_Report.m_Entered = 0;
        m_Report.m_LeftOut = UsedSlots(Walk);
        PackFile.PublishEmpty();
        return 0;
    }
    bool Written = Conversion.Pack().Write(PackFile.Get());
    int WriteErrno = errno;
    if (!Written || !PackFile.Publish())
    {
        std::cout << "ERROR " << Region::Code::PACK_WRITE << " WRITING TO FILE " << PackPath;
        m_Report.m_Failure = std::string("ERROR ") + Region::Code::PACK_WRITE + ": " +
                             Region::Code::Meaning(Region::Code::PACK_WRITE) + ": " +
                             strerror(Written ? PackFile.Errno() : WriteErrno);
        m_Report.m_Entered = 0;
        m_Report.m_LeftOut = UsedSlots(Walk);
        // Never leave a partial pack behind.
        PackFile.PublishEmpty();
        return 0;
    }
    m_Report.m_Entered = Conversion.Pack().Count();
    return 1;
}
