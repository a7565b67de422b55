// Arbitrary bytes as an inflated chunk, through the chunk step: the parser, then exactly the
// reads the converter makes.
#include "formats/PackFormat.h"
#include "chunk/cChunkStep.h"
#include "nbt/cNBTData.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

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

// Compounds between the document's cursor and the document itself; -1 when the cursor is in
// no compound of this document.
int Depth(const cNBTData& a_Doc)
{
    int Depth = 0;
    for (const cNBTCompound* Compound = a_Doc.m_CurrentCompound; Compound != &a_Doc;
         Compound = Compound->m_ParentCompound)
    {
        if (Compound == nullptr)
        {
            return -1;
        }
        ++Depth;
    }
    return Depth;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* a_Data, size_t a_Size)
{
    std::unique_ptr<char[]> Buffer(new char[a_Size]);
    if (a_Size > 0)
    {
        std::memcpy(Buffer.get(), a_Data, a_Size);
    }
    cChunkStep Step(true);
    Step.Adopt(std::move(Buffer), static_cast<unsigned int>(a_Size));
    static unsigned char Block[Pack::BLOCK_BYTES];
    sChunkContent Content = Step.Read(Block);
    const cNBTData& Doc = *Step.Document();
    // The parser stopped at the end and closed every compound it opened: the cursor is just
    // the compounds the step opened below the document.
    if ((Doc.m_Index < Doc.m_BufferSize) ||
        (Depth(Doc) != int(Content.m_bHasRoot) + int(Content.m_bHasLevel)))
    {
        abort();
    }

    // Coordinates are arbitrary ints here; widen before adding them.
    volatile long long Position = static_cast<long long>(Content.m_X) + Content.m_Z;
    (void)Position;
    volatile unsigned Sum = 0;
    for (const Pack::sBlockArray& Array : Pack::BLOCK_ARRAYS)
    {
        const std::map<std::string, char*>& Arrays = Doc.m_CurrentCompound->m_ByteArrays;
        auto Found = Arrays.find(Array.m_Name);
        const char* Bytes = (Found != Arrays.end()) ? Found->second : nullptr;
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
    Step.Leave();
    if (Doc.m_CurrentCompound != &Doc)
    {
        abort();
    }
    return 0;
}
