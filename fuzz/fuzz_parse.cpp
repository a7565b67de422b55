// Arbitrary bytes as an inflated chunk: the parser, then exactly the reads the converter makes.
#include "formats/PackFormat.h"
#include "chunk/cChunkStep.h"
#include "nbt/cNBTData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

// Touches every byte the array claims to hold, so a wrong length shows as a bad read.
unsigned Checksum(const char* a_Bytes, int a_Length)
{
    unsigned Sum = 0;
    for (int Index = 0; Index < a_Length; ++Index)
    {
        Sum += static_cast<unsigned char>(a_Bytes[Index]);
    }
    return Sum;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    std::unique_ptr<char[]> Buffer(new char[a_Size]);
    if (a_Size > 0)
    {
        std::memcpy(Buffer.get(), a_Data, a_Size);
    }
    cNBTData Doc(Buffer.release(), static_cast<unsigned int>(a_Size));
    Doc.ParseData();
    // Every compound the parser opened it closed again, and it stopped at the end.
    if ((Doc.m_CurrentCompound != &Doc) || (Doc.m_Index < Doc.m_BufferSize))
    {
        abort();
    }

    static unsigned char Block[Pack::BLOCK_BYTES];
    sChunkContent Content = ReadChunk(Doc, Block);
    // Coordinates are arbitrary ints here; widen before adding them.
    volatile long long Position = static_cast<long long>(Content.m_X) + Content.m_Z;
    (void)Position;
    volatile unsigned Sum = 0;
    for (const Pack::sBlockArray& Array : Pack::BLOCK_ARRAYS)
    {
        const char* Bytes = Doc.GetByteArray(Array.m_Name);
        int Length = Doc.GetByteArrayLength(Array.m_Name);
        if ((Bytes == nullptr) && (Length != 0))
        {
            abort();
        }
        if (Bytes != nullptr)
        {
            Sum = Sum + Checksum(Bytes, Length);
        }
    }
    LeaveChunk(Doc);
    if (Doc.m_CurrentCompound != &Doc)
    {
        abort();
    }
    return 0;
}
