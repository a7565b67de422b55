#include "chunk/cChunkStep.h"

#include "formats/PackFormat.h"
#include "nbt/cNBTData.h"

#include <cstring>
#include <map>
#include <string>

sChunkContent ReadChunk(cNBTData& a_Doc, unsigned char* a_Block)
{
    sChunkContent Content;
    Content.m_bHasRoot = a_Doc.OpenCompound("");
    Content.m_bHasLevel = a_Doc.OpenCompound("Level");
    const std::map<std::string, int>& Integers = a_Doc.m_CurrentCompound->m_Integers;
    Content.m_bHasX = (Integers.count("xPos") != 0);
    Content.m_bHasZ = (Integers.count("zPos") != 0);
    Content.m_X = a_Doc.GetInteger("xPos");
    Content.m_Z = a_Doc.GetInteger("zPos");
    Content.m_bComplete = true;
    for (int Index = 0; Index < Pack::BLOCK_ARRAY_COUNT; ++Index)
    {
        const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[Index];
        const char* Bytes = a_Doc.GetByteArray(Array.m_Name);
        Content.m_ArrayLengths[Index] =
            (Bytes == nullptr) ? -1 : a_Doc.GetByteArrayLength(Array.m_Name);
        if (Content.m_ArrayLengths[Index] < Array.m_Size)
        {
            // Never read past a short array.
            Content.m_bComplete = false;
            continue;
        }
        std::memcpy(a_Block + Array.m_Offset, Bytes, Array.m_Size);
    }
    return Content;
}

void LeaveChunk(cNBTData& a_Doc)
{
    a_Doc.CloseCompound();
    a_Doc.CloseCompound();
}

