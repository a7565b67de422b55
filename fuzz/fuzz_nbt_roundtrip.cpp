// Arbitrary bytes through the write side: Decompress, ParseData, Serialize, PrintData. Whatever
// tree comes out, its serialized form must parse into a tree that serializes to the same bytes,
// and Compress then Decompress must give those bytes back.
//
// Only input that starts like a gzip stream goes through Decompress (anything else fails in
// zlib's header check, on the path that corrupt streams take too), other input is parsed as
// plain NBT, and the Compress round trip runs only for streams that inflated completely.
#include "nbt/cNBTData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace
{

cNBTData* NewDocument(const char* a_Bytes, size_t a_Size)
{
    std::unique_ptr<char[]> Buffer(new char[a_Size]);
    if (a_Size > 0)
    {
        std::memcpy(Buffer.get(), a_Bytes, a_Size);
    }
    return new cNBTData(Buffer.release(), static_cast<unsigned int>(a_Size));
}

std::string Contents(const cNBTData& a_Doc)
{
    return std::string(a_Doc.m_Buffer, a_Doc.m_BufferSize);
}

// Parses the document's buffer and replaces it with the serialized tree.
std::string ParseAndSerialize(cNBTData& a_Doc)
{
    a_Doc.ParseData();
    if (a_Doc.m_CurrentCompound != &a_Doc)
    {
        abort();
    }
    a_Doc.Serialize();
    return Contents(a_Doc);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    std::unique_ptr<cNBTData> Doc(NewDocument(reinterpret_cast<const char*>(a_Data), a_Size));
    bool Gzip = (a_Size >= 2) && (a_Data[0] == 0x1f) && (a_Data[1] == 0x8b);
    bool Inflated = false;
    if (Gzip)
    {
        Doc->m_bDecompressed = false; // the bytes stand for a stored, compressed document
        Inflated = Doc->Decompress();
        if (!Doc->m_bDecompressed)
        {
            abort();
        }
    }
    std::string First = ParseAndSerialize(*Doc);
    Doc->PrintData();

    std::unique_ptr<cNBTData> Again(NewDocument(First.data(), First.size()));
    if (ParseAndSerialize(*Again) != First)
    {
        abort();
    }

    if (!Inflated)
    {
        return 0;
    }
    Again->Compress();
    if (Again->m_bDecompressed || !Again->Decompress() || (Contents(*Again) != First))
    {
        abort();
    }
    return 0;
}
