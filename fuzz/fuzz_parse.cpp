// Arbitrary bytes as an inflated chunk: the parser, then exactly the reads the converter makes.
#include "cNBTData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace
{

const char* const BLOCK_ARRAYS[] = {"Blocks", "Data", "BlockLight", "SkyLight"};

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

    Doc.OpenCompound("");
    Doc.OpenCompound("Level");
    // Coordinates are arbitrary ints here; widen before adding them.
    volatile long long Position =
        static_cast<long long>(Doc.GetInteger("xPos")) + Doc.GetInteger("zPos");
    (void)Position;
    volatile unsigned Sum = 0;
    for (const char* Name : BLOCK_ARRAYS)
    {
        const char* Bytes = Doc.GetByteArray(Name);
        int Length = Doc.GetByteArrayLength(Name);
        if ((Bytes == nullptr) && (Length != 0))
        {
            abort();
        }
        if (Bytes != nullptr)
        {
            Sum = Sum + Checksum(Bytes, Length);
        }
    }
    Doc.CloseCompound();
    Doc.CloseCompound();
    if (Doc.m_CurrentCompound != &Doc)
    {
        abort();
    }
    return 0;
}
