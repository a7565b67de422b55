/*
 * Turns the stored bytes of one region chunk into a parsed document and, when a block is given,
 * into the bytes a pack holds. Take runs the usual path: Inflate fills a buffer and gives it to
 * Adopt, Read builds the document over it and notes where the block arrays lie, and LayOut copies
 * them out. The buffer, document, array places and messages belong to one chunk at a time, and
 * Drop clears them before the next. Leave undoes the two moves into compounds that Read made.
 */
#include "chunk/cChunkStep.h"

#include "formats/PackFormat.h"
#include "formats/RegionFormat.h"
#include "nbt/cNBTData.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <new>
#include <string>

namespace
{

// The library refuses documents beyond this size, so no chunk is inflated beyond it either.
constexpr uLongf MAX_INFLATED = cNBTData::SCRATCH_CAPACITY;
static_assert(Z_OK == 0, "sTaken::Enters compares the inflate's code with 0");
static_assert(Region::INFLATE_CAPACITY <= MAX_INFLATED, "the first buffer must be within the cap");
static_assert(Pack::BLOCK_ARRAY_COUNT == 4, "sArrayPlaces has one place per block array");

// Items of the list a_Name in a_Compound; 0 when there is none. Looked up without adding one.
size_t ListItems(const cNBTCompound& a_Compound, const char* a_Name)
{
    auto Found = a_Compound.m_Lists.find(a_Name);
    return ((Found == a_Compound.m_Lists.end()) || (Found->second == nullptr))
               ? 0
               : Found->second->m_List.size();
}

// The biome array counts whether it was parsed as bytes or as ints. Only its presence is kept, not
// its length.
void CountWhatPacksDrop(const cNBTCompound& a_Level, sChunkContent& a_Content)
{
    a_Content.m_TileEntities = ListItems(a_Level, "TileEntities");
    a_Content.m_Entities = ListItems(a_Level, "Entities");
    a_Content.m_bHasBiomes =
        (a_Level.m_ByteArrays.count("Biomes") != 0) || (a_Level.m_IntArrays.count("Biomes") != 0);
}

sChunkContent ReadChunk(cNBTData& a_Doc, sArrayPlaces& a_Arrays)
{
    sChunkContent Content;
    Content.m_bHasRoot = a_Doc.OpenCompound("");
    Content.m_bHasLevel = a_Doc.OpenCompound("Level");
    const std::map<std::string, int>& Integers = a_Doc.m_CurrentCompound->m_Integers;
    // Presence is noted apart from the value, since a missing coordinate reads as 0 and 0 is a
    // valid one too.
    Content.m_bHasX = (Integers.count("xPos") != 0);
    Content.m_bHasZ = (Integers.count("zPos") != 0);
    Content.m_X = a_Doc.GetInteger("xPos");
    Content.m_Z = a_Doc.GetInteger("zPos");
    CountWhatPacksDrop(*a_Doc.m_CurrentCompound, Content);
    Content.m_bComplete = true;
    for (int Index = 0; Index < Pack::BLOCK_ARRAY_COUNT; ++Index)
    {
        const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[Index];
        const char* Bytes = a_Doc.GetByteArray(Array.m_Name);
        Content.m_ArrayLengths[Index] =
            (Bytes == nullptr) ? -1 : a_Doc.GetByteArrayLength(Array.m_Name);
        // Never read past a short array.
        const bool bFull = (Content.m_ArrayLengths[Index] >= Array.m_Size);
        Content.m_bComplete = Content.m_bComplete && bFull;
        a_Arrays.m_Bytes[Index] = bFull ? reinterpret_cast<const unsigned char*>(Bytes) : nullptr;
    }
    return Content;
}

} // namespace

std::string sLeftInRegion::Text() const
{
    auto Count = [](long long a_Count, const char* a_One, const char* a_Many)
    { return std::to_string(a_Count) + " " + ((a_Count == 1) ? a_One : a_Many); };
    return Count(m_TileEntities, "tile entity", "tile entities") + ", " +
           Count(m_Entities, "entity", "entities") + ", biomes in " +
           Count(m_BiomeChunks, "chunk", "chunks");
}

cChunkStep::cChunkStep(bool a_bCaptureMessages) : m_bCapture(a_bCaptureMessages) {}

// Defined here, where cNBTData is a complete type; the header only declares it, and unique_ptr
// could not delete it there.
cChunkStep::~cChunkStep() = default;

void cChunkStep::Drop()
{
    // The places go before the document they point into. The messages are cleared after it, as it
    // may hold a pointer to them until it is gone.
    m_Arrays = sArrayPlaces();
    m_Document.reset();
    m_Inflated.reset();
    m_InflatedLength = 0;
    m_Messages.clear();
}

int cChunkStep::Inflate(const unsigned char* a_Stored, size_t a_Length)
{
    Drop();
    // The first buffer holds nearly every real chunk; only a stream that fills it whole
    // (Z_BUF_ERROR: more output, not less input) is tried again, in a buffer twice the size.
    uLongf Capacity = Region::INFLATE_CAPACITY;
    for (;;)
    {
        std::unique_ptr<char[]> Buffer(new (std::nothrow) char[Capacity]);
        if (!Buffer)
        {
            return Z_MEM_ERROR;
        }
        uLongf Length = Capacity;
        int Result = Region::Inflate(reinterpret_cast<unsigned char*>(Buffer.get()), &Length,
                                     a_Stored, a_Length);
        if (Result == Z_OK)
        {
            Adopt(std::move(Buffer), static_cast<unsigned int>(Length));
            return Z_OK;
        }
        if ((Result != Z_BUF_ERROR) || (Capacity == MAX_INFLATED))
        {
            return Result;
        }
        // Doubling stops exactly at the cap, which the test above relies on to end the loop: with
        // a first buffer of 3 and a cap of 10 the sizes tried are 3, 6 and 10.
        Capacity = std::min(2 * Capacity, MAX_INFLATED);
    }
}

void cChunkStep::Adopt(std::unique_ptr<char[]> a_Bytes, unsigned int a_Length)
{
    Drop();
    m_Inflated = std::move(a_Bytes);
    m_InflatedLength = a_Length;
}

sChunkContent cChunkStep::Read(unsigned char* a_Block)
{
    // m_Inflated gives up the bytes only once the document exists, so they are still freed if
    // creating it throws. A second Read of the same chunk would pass a null pointer here.
    m_Document.reset(new cNBTData(m_Inflated.get(), m_InflatedLength));
    m_Inflated.release(); // the document owns the bytes now
    m_InflatedLength = 0;
    if (m_bCapture)
    {
        m_Document->CaptureMessages(&m_Messages);
    }
    m_Document->ParseData();
    const sChunkContent Content = ReadChunk(*m_Document, m_Arrays);
    if (a_Block != nullptr)
    {
        LayOut(a_Block);
    }
    return Content;
}

void cChunkStep::LayOut(unsigned char* a_Block) const
{
    for (int Index = 0; Index < Pack::BLOCK_ARRAY_COUNT; ++Index)
    {
        // A missing or short array leaves its part of a_Block as it was, so an incomplete chunk
        // can still have written some of the block; callers go by m_bComplete.
        if (m_Arrays.m_Bytes[Index] != nullptr)
        {
            const Pack::sBlockArray& Array = Pack::BLOCK_ARRAYS[Index];
            std::memcpy(a_Block + Array.m_Offset, m_Arrays.m_Bytes[Index], Array.m_Size);
        }
    }
}

sTaken cChunkStep::Take(const unsigned char* a_Stored, size_t a_Length, unsigned char* a_Block)
{
    sTaken Taken;
    Taken.m_Inflate = Inflate(a_Stored, a_Length);
    if (Taken.m_Inflate == Z_OK)
    {
        Taken.m_Content = Read(a_Block);
    }
    return Taken;
}

void cChunkStep::Leave()
{
    if (m_Document)
    {
        m_Document->CloseCompound();
        m_Document->CloseCompound();
    }
}
