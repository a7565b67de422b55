// nbtdump: prints the tree of NBT files, plain or gzip-framed, as indented text.
#include "nbt/cNBTData.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace
{

const char* const USAGE = "Usage: nbtdump FILE...\n"
                          "Prints the NBT tree of each FILE as indented text. A file that\n"
                          "starts with the gzip magic bytes (1F 8B) is decompressed first.\n"
                          "Files larger than 125829120 bytes are refused.\n"
                          "\n"
                          "  -h, --help  this text\n"
                          "  --version   print the version and exit\n"
                          "\n"
                          "Exit status: 0 when every file was dumped, 1 when a file cannot\n"
                          "be read (also when it is not a regular file) or does not parse\n"
                          "whole, or when the dump cannot be written, 2 when no FILE is\n"
                          "given.\n";

// A whole file in a new[] buffer that the document can take over.
struct cFileBytes
{
    std::unique_ptr<char[]> m_Bytes;
    unsigned int m_Size = 0;
};

// Reads the whole file, at most cNBTData::SCRATCH_CAPACITY bytes; prints the reason
// to stderr and returns false when it cannot.
bool ReadInput(const char* a_Path, cFileBytes& a_File)
{
    Support::cInputFile File;
    if (!File.Open(a_Path))
    {
        fprintf(stderr, "nbtdump: cannot open %s: %s\n", a_Path, File.Error().c_str());
        return false;
    }
    if (File.Size() > cNBTData::SCRATCH_CAPACITY)
    {
        fprintf(stderr, "nbtdump: %s is larger than %u bytes, refused\n", a_Path,
                cNBTData::SCRATCH_CAPACITY);
        return false;
    }
    std::string Bytes;
    if (!File.ReadAll(cNBTData::SCRATCH_CAPACITY, Bytes))
    {
        fprintf(stderr, "nbtdump: cannot read %s: %s\n", a_Path, File.Error().c_str());
        return false;
    }
    a_File.m_Size = static_cast<unsigned int>(Bytes.size());
    a_File.m_Bytes.reset(new char[Bytes.size()]);
    std::memcpy(a_File.m_Bytes.get(), Bytes.data(), Bytes.size());
    return true;
}

bool IsGzip(const cFileBytes& a_File)
{
    return (a_File.m_Size >= 2) && (static_cast<unsigned char>(a_File.m_Bytes[0]) == 0x1F) &&
           (static_cast<unsigned char>(a_File.m_Bytes[1]) == 0x8B);
}

// Reads, decompresses when needed, parses and dumps one file; false when it could not be
// read or did not parse whole (what was parsed is still dumped).
bool DumpFile(const char* a_Path)
{
    cFileBytes File;
    if (!ReadInput(a_Path, File))
    {
        return false;
    }
    bool Gzip = IsGzip(File);
    cNBTData Document(File.m_Bytes.get(), File.m_Size);
    File.m_Bytes.release(); // the document owns the bytes now
    if (Gzip)
    {
        Document.m_bDecompressed = false;
        if (!Document.Decompress())
        {
            fprintf(stderr, "nbtdump: %s is not a complete gzip stream\n", a_Path);
            return false;
        }
    }
    Document.ParseData();
    Document.PrintData();
    if (!Document.ParsedWhole())
    {
        fflush(stdout);
        fprintf(stderr, "nbtdump: %s did not parse whole: %s\n", a_Path,
                cNBTData::ParseEndText(Document.LastParseEnd()));
        return false;
    }
    return true;
}

} // namespace

int main(int a_Argc, char** a_Argv)
{
    Support::CheckOutputAtExit("nbtdump");
    if (a_Argc < 2)
    {
        fputs(USAGE, stderr);
        return 2;
    }
    for (int i = 1; i < a_Argc; i++)
    {
        if ((strcmp(a_Argv[i], "--help") == 0) || (strcmp(a_Argv[i], "-h") == 0))
        {
            fputs(USAGE, stdout);
            return 0;
        }
        if (strcmp(a_Argv[i], "--version") == 0)
        {
            Support::PrintVersion("nbtdump");
            return 0;
        }
    }
    bool AllDumped = true;
    for (int i = 1; i < a_Argc; i++)
    {
        if (a_Argc > 2)
        {
            printf("%s:\n", a_Argv[i]);
        }
        // stdout and stderr stay in order when both go to one place.
        fflush(stdout);
        AllDumped = DumpFile(a_Argv[i]) && AllDumped;
        fflush(stdout);
    }
    return AllDumped ? 0 : 1;
}
