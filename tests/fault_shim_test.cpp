// The fault shim fails exactly the calls its rules name, in this process and preloaded into
// another program, and passes every other call on unchanged.
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace
{

using TestSupport::cFaults;
using TestSupport::cTempDir;

// Writes one byte to a_Path; the errno of the failure, or 0.
int WriteOneByte(const std::string& a_Path)
{
    // O_APPEND lets repeated calls on one path add a byte each, and O_CREAT lets the first call
    // make the file. A failed open returns its own errno, so a result here need not come from the
    // write.
    int Descriptor = open(a_Path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Descriptor < 0)
    {
        return errno;
    }
    // The errno is taken before close, which may overwrite it.
    int Errno = (write(Descriptor, "x", 1) == 1) ? 0 : errno;
    close(Descriptor);
    return Errno;
}

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string Contents(const std::string& a_Path)
{
    std::ifstream File(a_Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

TEST(FaultShim, FailsTheNthMatchingCallWithItsErrno)
{
    struct sCase
    {
        const char* m_Name;
        const char* m_Rules;
        const char* m_File;         // written three times
        // In call order, with 0 for a write that passed.
        std::vector<int> m_Errnos;  // of the three writes
    };
    // A rule is a call name, a path substring after the colon, the call number after '#', '+' for
    // that call and all later ones, and after '=' an errno by name or number (28 is ENOSPC on
    // Linux). In the last case writes 1 and 2 fall to the second rule, yet the first rule still
    // counts them: it reaches 3 on the third write and wins by standing first, giving EROFS,
    // EROFS, EFBIG.
    const sCase Cases[] = {
        {"first by default, EIO by default", "write:a.pak", "a.pak", {EIO, 0, 0}},
        {"the second only", "write:a.pak#2=ENOSPC", "a.pak", {0, ENOSPC, 0}},
        {"the second and every later", "write:a.pak#2+=28", "a.pak", {0, ENOSPC, ENOSPC}},
        {"another path passes", "write:a.pak#1+", "b.pak", {0, 0, 0}},
        {"another call passes", "fsync:a.pak#1+", "a.pak", {0, 0, 0}},
        {"the first of two rules that match", "write:a.pak#3=EFBIG;write:.pak#1+=EROFS", "a.pak",
         {EROFS, EROFS, EFBIG}},
    };
    for (const sCase& Case : Cases)
    {
        SCOPED_TRACE(Case.m_Name);
        // A new folder and a new set of rules for each case, so that neither files nor counts
        // carry over.
        cTempDir Scratch;
        cFaults Faults(Case.m_Rules);
        std::vector<int> Errnos;
        for (int Write = 0; Write < 3; ++Write)
        {
            Errnos.push_back(WriteOneByte(Scratch.Path(Case.m_File)));
        }
        EXPECT_EQ(Errnos, Case.m_Errnos);
    }
}

TEST(FaultShim, TellsAFolderSyncFromAFileSyncAndMatchesEitherNameOfARename)
{
    cTempDir Scratch;
    std::string File = Scratch.Write("file.pak", "x");
    // Both descriptors are opened before any rule is set; the shim has to tell folder from file by
    // the descriptor alone.
    int FileDescriptor = open(File.c_str(), O_RDONLY | O_CLOEXEC);
    int FolderDescriptor = open(Scratch.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(FileDescriptor, 0);
    ASSERT_GE(FolderDescriptor, 0);
    {
        // With no path in the rule, a sync of any folder matches, while the file's sync passes.
        cFaults Faults("dirsync#1+=EIO");
        EXPECT_EQ(fsync(FileDescriptor), 0);
        EXPECT_EQ(fsync(FolderDescriptor), -1);
        EXPECT_EQ(errno, EIO);
    }
    {
        // The reverse of the block above: "fsync" leaves folders alone but covers fdatasync on a
        // file as well.
        cFaults Faults("fsync#1+=ENOSPC");
        EXPECT_EQ(fsync(FolderDescriptor), 0);
        EXPECT_EQ(fdatasync(FileDescriptor), -1);
        EXPECT_EQ(errno, ENOSPC);
    }
    close(FileDescriptor);
    close(FolderDescriptor);

    // Only the new name holds "target.pak". The refused rename leaves the file where it was, so
    // the next one, with neither name matching, can still move it.
    cFaults Faults("rename:target.pak#1+=EXDEV");
    EXPECT_EQ(rename(File.c_str(), Scratch.Path("target.pak").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_EQ(rename(File.c_str(), Scratch.Path("other.pak").c_str()), 0);
}

// '$' ties a substring to the path's end, so that a folder can be told from what it holds;
// '>PATH' changes a file at the chosen call instead of failing it.
TEST(FaultShim, MatchesAtThePathsEndAndChangesAFileInsteadOfFailing)
{
    cTempDir Scratch;
    const std::string Inner = Scratch.Path("world");
    ASSERT_EQ(mkdir(Inner.c_str(), 0755), 0);
    const std::string Watched = Scratch.Write("watched.mcr", "abc");
    int InnerDescriptor = open(Inner.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int OuterDescriptor = open(Scratch.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(InnerDescriptor, 0);
    ASSERT_GE(OuterDescriptor, 0);
    {
        // The scratch folder's path is also the start of the inner folder's path; without '$' the
        // rule would match both and the first sync would fail.
        cFaults Faults("dirsync:" + Scratch.Dir().string() + "$#1+");
        EXPECT_EQ(fsync(InnerDescriptor), 0) << "a folder inside is not the one named";
        EXPECT_EQ(fsync(OuterDescriptor), -1);
    }
    {
        // The '#2' has no '+', so only the second sync appends "!" to the watched file: "abc",
        // then "abc!", and still "abc!" after the third.
        cFaults Faults("dirsync:/world#2>" + Watched);
        EXPECT_EQ(fsync(InnerDescriptor), 0);
        EXPECT_EQ(Contents(Watched), "abc");
        EXPECT_EQ(fsync(InnerDescriptor), 0) << "the call itself passes";
        EXPECT_EQ(Contents(Watched), "abc!");
        EXPECT_EQ(fsync(InnerDescriptor), 0);
        EXPECT_EQ(Contents(Watched), "abc!");
    }
    close(InnerDescriptor);
    close(OuterDescriptor);
}

TEST(FaultShim, FailsTheCompressorAndStartsCountingAgainWhenTheRulesChange)
{
    const std::string Source(1000, 'a');
    // Room for the worst case, so that a full output buffer cannot be the cause of a failure.
    std::vector<Bytef> Packed(compressBound(Source.size()));
    auto Compress = [&]()
    {
        // compress2 reads the capacity from Length and writes the packed size back, so it is set
        // anew for each call.
        uLongf Length = Packed.size();
        return compress2(Packed.data(), &Length, reinterpret_cast<const Bytef*>(Source.data()),
                         Source.size(), 6);
    };
    {
        // The compressor reports through its return value, so the rule names no errno and the
        // failure shows as Z_MEM_ERROR.
        cFaults Faults("compress2#2");
        EXPECT_EQ(Compress(), Z_OK);
        EXPECT_EQ(Compress(), Z_MEM_ERROR);
        EXPECT_EQ(Compress(), Z_OK);
    }
    EXPECT_EQ(Compress(), Z_OK);
    // Four calls have been made by now; '#1' can only hit the next one if the count begins again
    // with the new rules.
    cFaults Faults("compress2#1");
    EXPECT_EQ(Compress(), Z_MEM_ERROR);
}

// A compressor has no path: its rule names a file the process holds open, so that a worker
// converting one region file fails its compression and the others do not.
TEST(FaultShim, FailsTheCompressorOnlyWhileAMatchingFileIsOpen)
{
    cTempDir Scratch;
    const std::string Region = Scratch.Write("r.1.2.mcr", "bytes");
    const std::string Source(1000, 'a');
    std::vector<Bytef> Packed(compressBound(Source.size()));
    auto Compress = [&]()
    {
        uLongf Length = Packed.size();
        return compress2(Packed.data(), &Length, reinterpret_cast<const Bytef*>(Source.data()),
                         Source.size(), 6);
    };
    // Calls made while no matching file is open do not advance the count, so '#2' falls on the
    // fourth call of this test, the second after the open.
    cFaults Faults("compress2:r.1.2.mcr#2");
    EXPECT_EQ(Compress(), Z_OK) << "not counted: no such file is open";
    EXPECT_EQ(Compress(), Z_OK);
    // Nothing is read through this descriptor; holding it open is what makes the rule match.
    const int Descriptor = open(Region.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(Descriptor, 0);
    EXPECT_EQ(Compress(), Z_OK);
    EXPECT_EQ(Compress(), Z_MEM_ERROR);
    EXPECT_EQ(Compress(), Z_OK);
    close(Descriptor);
}

TEST(FaultShim, PreloadedIntoAnotherProgramFailsItsCallsWithTheSystemsReason)
{
    cTempDir Scratch;
    std::string Input = Scratch.Write("input.mcr", "bytes");
    std::string Out;
    // WithFaults gives the prefix that puts the rules in force for cat alone, and 2>&1 brings
    // cat's error message into Out.
    int Status = TestSupport::RunCommand(TestSupport::WithFaults("read:input.mcr=EIO") + "cat " +
                                             TestSupport::Quote(Input) + " 2>&1",
                                         Out);
    EXPECT_NE(Status, 0);
    // The text the system gives for EIO, which shows that cat saw the errno and not just some
    // failure.
    EXPECT_NE(Out.find("Input/output error"), std::string::npos) << Out;

    // Without a matching rule the program runs as it would.
    Status = TestSupport::RunCommand(
        TestSupport::WithFaults("read:other=EIO") + "cat " + TestSupport::Quote(Input), Out);
    EXPECT_EQ(Status, 0);
    // Out held the first run's message, so this also needs RunCommand to replace the text and not
    // add to it.
    EXPECT_EQ(Out, "bytes");
}

} // namespace
