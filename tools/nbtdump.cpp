// nbtdump: prints the tree of NBT files, plain or gzip-framed, as indented text.
#include "formats/RegionFormat.h"
#include "formats/RestFormat.h"
#include "nbt/cNBTData.h"
#include "support/ProgramSupport.h"
#include "support/cInputFile.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

// Printed on standard output for --help, on standard error for a usage error. The byte limit is
// written out here while the checks use cNBTData::SCRATCH_CAPACITY, so the two have to be kept in
// step.
const char* const USAGE = "Usage: nbtdump [--] FILE...\n"
                          "Prints the NBT tree of each FILE as indented text. A file that\n"
                          "starts with the gzip magic bytes (1F 8B) is decompressed first.\n"
                          "Files larger than 125829120 bytes are refused, before or after\n"
                          "decompression. A negative length or count stops the parse.\n"
                          "A side file of region2pak --keep-rest (X0_Z0.rest) is shown slot by\n"
                          "slot: each chunk's document as kept (without its block arrays), and\n"
                          "each chunk left out with its code, reason and the bytes kept.\n"
                          "The tree shows the elements of lists of compounds and of floats\n"
                          "only; each other list is named on standard error with its element\n"
                          "tag and count, as not shown. A FILE whose name starts with - goes\n"
                          "after --.\n"
                          "\n"
                          "  -h, --help  this text\n"
                          "  --version   print the version and exit\n"
                          "\n"
                          "Exit status:\n"
                          "  0  every file was dumped\n"
                          "  1  a file cannot be read (also when it is not a regular file)\n"
                          "     or does not parse whole, or the dump cannot be written\n"
                          "  2  no FILE is given, an unknown option, or standard output is one\n"
                          "     of the FILEs\n";

// The tag's name as the format calls it.
const char* TagName(cNBTCompound::ENUM_TAG a_Tag)
{
    // Indexed by the tag's numeric value, so the order must follow the enum, from TAG_End at 0 to
    // TAG_LongArray as the last.
    static const char* const NAMES[] = {
        "TAG_End",      "TAG_Byte",     "TAG_Short",     "TAG_Int",    "TAG_Long",
        "TAG_Float",    "TAG_Double",   "TAG_ByteArray", "TAG_String", "TAG_List",
        "TAG_Compound", "TAG_IntArray", "TAG_LongArray",
    };
    // The range is tested before the lookup because the element tag comes out of a file; a value
    // outside the table gives TAG_? instead of a read past its end.
    return ((a_Tag >= 0) && (a_Tag <= cNBTCompound::TAG_LongArray)) ? NAMES[a_Tag] : "TAG_?";
}

// One line on standard error per list whose elements the dump cannot show.
void ReportUnkeptLists(const char* a_Path, const cNBTData& a_Document)
{
    for (const cNBTData::sUnkeptList& List : a_Document.UnkeptLists())
    {
        fprintf(stderr, "nbtdump: %s: list \"%s\" of %d %s not shown\n", a_Path,
                List.m_Name.c_str(), List.m_Count, TagName(List.m_ElementTag));
    }
    // The document may count more lists than it keeps records of. With 70 counted and 64 recorded,
    // 64 lines are printed above and one more line says 6. The subtraction is unsigned, so the
    // count must not be below the number of records.
    size_t Unrecorded = a_Document.UnkeptListCount() - a_Document.UnkeptLists().size();
    if (Unrecorded > 0)
    {
        fprintf(stderr, "nbtdump: %s: %zu more lists not shown\n", a_Path, Unrecorded);
    }
}

// A whole file in a new[] buffer that the document can take over.
struct cFileBytes
{
    // Has to come from new[]: DumpFile hands the pointer to cNBTData, and until that release this
    // holder frees it with delete[].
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
    // Refuses by size before any of the content is read. ReadAll gets the same limit again, since
    // a file can grow between the two calls.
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
    // The cast loses nothing, because ReadAll was held to SCRATCH_CAPACITY, itself printed as an
    // unsigned int above.
    a_File.m_Size = static_cast<unsigned int>(Bytes.size());
    // An empty file gives a zero-length array, which is still a valid pointer to copy nothing into
    // and to release later.
    a_File.m_Bytes.reset(new char[Bytes.size()]);
    std::memcpy(a_File.m_Bytes.get(), Bytes.data(), Bytes.size());
    return true;
}

bool IsGzip(const cFileBytes& a_File)
{
    // The size test comes first, so a file of 0 or 1 bytes is not read past its end. The casts
    // matter where char is signed: 0x8B would then read as -117 and not compare equal.
    return (a_File.m_Size >= 2) && (static_cast<unsigned char>(a_File.m_Bytes[0]) == 0x1F) &&
           (static_cast<unsigned char>(a_File.m_Bytes[1]) == 0x8B);
}

const char* KindText(Rest::eKind a_Kind)
{
    // Empty leaves the switch and shares the final return with any value outside the enum.
    // DumpSideFile skips empty slots before it asks for a text.
    switch (a_Kind)
    {
    case Rest::eKind::Cut:
        return "entered, kept without its block arrays";
    case Rest::eKind::Whole:
        return "entered, kept whole";
    case Rest::eKind::Stored:
        return "left out, kept as stored";
    case Rest::eKind::Unread:
        return "left out, unread";
    case Rest::eKind::Empty:
        break;
    }
    return "empty";
}

// Dumps a side file slot by slot, each slot headed by its chunk coordinates; false when it is
// damaged or a document does not parse whole.
bool DumpSideFile(const char* a_Path, const cFileBytes& a_File)
{
    // The variable has the namespace's name, yet Rest:: below still finds the namespace, because
    // lookup before :: passes over variables.
    Rest::sRest Rest;
    const std::string Error =
        Rest::Parse(reinterpret_cast<const unsigned char*>(a_File.m_Bytes.get()), a_File.m_Size, Rest);
    if (!Error.empty())
    {
        fprintf(stderr, "nbtdump: %s: not a sound side file: %s\n", a_Path, Error.c_str());
        return false;
    }
    // Cleared by a slot that fails, while the loop goes on, so one damaged document does not hide
    // the slots after it.
    bool bAll = true;
    for (int Index = 0; Index < Region::CHUNK_SLOTS; ++Index)
    {
        const Rest::sSlot& Slot = Rest.m_Slots[Index];
        if (Slot.m_Kind == Rest::eKind::Empty)
        {
            continue;
        }
        printf("slot %d, chunk %lld, %lld, timestamp %u: %s\n", Index,
               static_cast<long long>(Region::SlotChunkX(Rest.m_RegionX, Index)),
               static_cast<long long>(Region::SlotChunkZ(Rest.m_RegionZ, Index)),
               Slot.m_Timestamp, KindText(Slot.m_Kind));
        // A chunk left out has no document to parse here: its code, reason and kept size are the
        // whole report, and it does not make the dump fail.
        if (!Slot.IsEntered())
        {
            printf("  code %s: %s; %zu bytes kept\n", Slot.m_Code.c_str(), Slot.m_Reason.c_str(),
                   Slot.m_Record.size());
            continue;
        }
        std::vector<unsigned char> Bytes;
        // An empty text means success. Otherwise the slot's heading is already on standard output
        // and the reason goes to standard error.
        const std::string Inflated = Rest::InflateDocument(Slot, Bytes);
        if (!Inflated.empty())
        {
            fprintf(stderr, "nbtdump: %s: slot %d: %s\n", a_Path, Index, Inflated.c_str());
            bAll = false;
            continue;
        }
        // The document takes over a new[] buffer, and a vector cannot give its storage away, hence
        // the copy.
        std::unique_ptr<char[]> Owned(new char[Bytes.size()]);
        std::memcpy(Owned.get(), Bytes.data(), Bytes.size());
        cNBTData Document(Owned.release(), static_cast<unsigned int>(Bytes.size()));
        Document.ParseData();
        Document.PrintData();
        // Pushes the tree out before the notes about its lists go to standard error, so the notes
        // follow the tree they belong to.
        fflush(stdout);
        ReportUnkeptLists(a_Path, Document);
        bAll = Document.ParsedWhole() && bAll;
    }
    return bAll;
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
    // Side files are recognised before the gzip test and the NBT parse, as they have a layout of
    // their own and hold many documents.
    if (Rest::IsSideFile(reinterpret_cast<const unsigned char*>(File.m_Bytes.get()), File.m_Size))
    {
        return DumpSideFile(a_Path, File);
    }
    // Must be worked out before the release below, which leaves File.m_Bytes null.
    bool Gzip = IsGzip(File);
    cNBTData Document(File.m_Bytes.get(), File.m_Size);
    File.m_Bytes.release(); // the document owns the bytes now
    if (Gzip)
    {
        // Set only for input with the gzip magic, and before Decompress is called; plain input
        // skips this block and is parsed as read.
        Document.m_bDecompressed = false;
        if (!Document.Decompress())
        {
            // Decompress reports one failure for two causes, so this asks which it was: output
            // over the limit, or a stream that is broken or cut short.
            if (Document.DecompressOverLimit())
            {
                fprintf(stderr, "nbtdump: %s is larger than the %u-byte limit once decompressed\n",
                        a_Path, cNBTData::SCRATCH_CAPACITY);
            }
            else
            {
                fprintf(stderr, "nbtdump: %s is not a complete gzip stream\n", a_Path);
            }
            return false;
        }
    }
    Document.ParseData();
    Document.PrintData();
    fflush(stdout);
    ReportUnkeptLists(a_Path, Document);
    // Tested after the dump on purpose: the part that did parse is already printed, and the reason
    // it stopped comes after it.
    if (!Document.ParsedWhole())
    {
        fprintf(stderr, "nbtdump: %s did not parse whole: %s\n", a_Path,
                cNBTData::ParseEndText(Document.LastParseEnd()));
        return false;
    }
    return true;
}

} // namespace

// Collects the file names first, refuses the run if standard output is one of them, then dumps the
// files in the order given. A file that fails turns the exit status to 1 without stopping the
// others.
int main(int a_Argc, char** a_Argv)
{
    Support::CheckOutputAtExit("nbtdump");
    std::vector<std::string> Files;
    bool bOptions = true;
    for (int i = 1; i < a_Argc; i++)
    {
        const std::string Argument = a_Argv[i];
        // A lone - and an empty argument count as file names, not options. Once -- has cleared
        // bOptions, everything after it lands here too, including a second --.
        if (!bOptions || (Argument == "-") || Argument.empty() || (Argument[0] != '-'))
        {
            Files.push_back(Argument);
        }
        else if (Argument == "--")
        {
            bOptions = false;
        }
        else if ((Argument == "--help") || (Argument == "-h"))
        {
            // Acts as soon as it is reached, so an unknown option further left still wins with
            // status 2.
            fputs(USAGE, stdout);
            return 0;
        }
        else if (Argument == "--version")
        {
            Support::PrintVersion("nbtdump");
            return 0;
        }
        else
        {
            fprintf(stderr, "nbtdump: unknown option %s\n%s", Argument.c_str(), USAGE);
            return 2;
        }
    }
    if (Files.empty())
    {
        fputs(USAGE, stderr);
        return 2;
    }
    // As cat refuses to: the dump would go into a file it reads.
    const std::string IntoInput = Support::StandardOutputIntoInput(Files);
    if (!IntoInput.empty())
    {
        fprintf(stderr, "nbtdump: %s\n", IntoInput.c_str());
        return 2;
    }
    bool AllDumped = true;
    for (const std::string& File : Files)
    {
        if (Files.size() > 1)
        {
            printf("%s:\n", File.c_str());
        }
        // stdout and stderr stay in order when both go to one place.
        fflush(stdout);
        // DumpFile stands left of the && so that it runs for each file; the other way round, the
        // first failure would skip all later files.
        AllDumped = DumpFile(File.c_str()) && AllDumped;
        fflush(stdout);
    }
    return AllDumped ? 0 : 1;
}
