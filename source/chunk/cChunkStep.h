// The chunk step: what every reader of region chunks does with one chunk record, in three
// calls. Inflate the stored bytes, Read the document they hold, Leave it. The converter prints
// its own messages between Read and Leave; the tools call them back to back with the NBT
// library's messages captured.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

class cNBTData;

// What the chunk step found in one chunk's document.
struct sChunkContent
{
    bool m_bHasRoot = false;  // the root compound ""
    bool m_bHasLevel = false; // its "Level" compound
    bool m_bHasX = false;
    bool m_bHasZ = false;
    int32_t m_X = 0; // 0 when "xPos" is missing, as the pack enters it
    int32_t m_Z = 0;
    // Length of each block array in block order, -1 when it is missing.
    int m_ArrayLengths[4] = {-1, -1, -1, -1};
    // The four arrays are there at full length and the block holds them.
    bool m_bComplete = false;
    // What "Level" holds that a pack does not keep: its tile entities and entities (items of
    // those lists) and whether it has a biome array.
    size_t m_TileEntities = 0;
    size_t m_Entities = 0;
    bool m_bHasBiomes = false;
};

// What chunks held that their pack entries do not keep, summed over chunks: it is left in the
// region files only.
struct sLeftInRegion
{
    long long m_TileEntities = 0;
    long long m_Entities = 0;
    long long m_BiomeChunks = 0; // chunks with a biome array

    void Add(const sChunkContent& a_Chunk)
    {
        m_TileEntities += static_cast<long long>(a_Chunk.m_TileEntities);
        m_Entities += static_cast<long long>(a_Chunk.m_Entities);
        m_BiomeChunks += a_Chunk.m_bHasBiomes ? 1 : 0;
    }
    void Add(const sLeftInRegion& a_Other)
    {
        m_TileEntities += a_Other.m_TileEntities;
        m_Entities += a_Other.m_Entities;
        m_BiomeChunks += a_Other.m_BiomeChunks;
    }
    bool Any() const { return (m_TileEntities > 0) || (m_Entities > 0) || (m_BiomeChunks > 0); }
    // "321 tile entities, 600 entities, biomes in 3693 chunks"
    std::string Text() const;
};

// Where each block array of a chunk lies in its document, in Pack::BLOCK_ARRAYS' order (each
// its m_Size bytes); null for one missing or short.
struct sArrayPlaces
{
    const unsigned char* m_Bytes[4] = {nullptr, nullptr, nullptr, nullptr};
};

// What the chunk step made of one chunk record.
struct sTaken
{
    int m_Inflate = 0;       // zlib's code for the inflate (Z_OK is 0)
    sChunkContent m_Content; // what the document holds, when the inflate gave Z_OK

    // The one rule for what a pack enters of a chunk: its stored bytes inflate whole and its
    // document holds the four block arrays at full length.
    bool Enters() const { return (m_Inflate == 0) && m_Content.m_bComplete; }
};

// One chunk at a time: the inflated bytes are the step's until Read hands them to the
// document, and the document is the step's until the next chunk (or the step's end).
class cChunkStep
{
  public:
    // With a_bCaptureMessages the NBT library's messages for a chunk are kept in Messages()
    // instead of printed on standard output.
    explicit cChunkStep(bool a_bCaptureMessages = false);
    ~cChunkStep();
    cChunkStep(const cChunkStep&) = delete;
    cChunkStep& operator=(const cChunkStep&) = delete;

    // Inflates a chunk record's stored bytes as one zlib stream, whatever the record's type
    // says; drops the chunk before. A stream that needs more than Region::INFLATE_CAPACITY
    // bytes is inflated again into a growing buffer, up to cNBTData::SCRATCH_CAPACITY.
    // Returns zlib's code: Z_OK when the stream inflated whole, and only then is there a chunk
    // to read. Otherwise the chunk is to be left out: Z_BUF_ERROR past the cap, Z_MEM_ERROR
    // when no buffer could be had, Z_DATA_ERROR for a stream damaged, cut or of another kind.
    int Inflate(const unsigned char* a_Stored, size_t a_Length);
    // Takes a_Bytes (a_Length of them) as the inflated chunk, in place of Inflate.
    void Adopt(std::unique_ptr<char[]> a_Bytes, unsigned int a_Length);

    // Builds the document over the inflated bytes, parses it, moves into "" and "Level" and
    // reads the coordinates; when all four arrays are there at full length, lays them out in
    // a_Block (Pack::BLOCK_BYTES bytes); a null a_Block leaves them in the document, for
    // Arrays and LayOut. Called once, after Inflate answered Z_OK or Adopt.
    sChunkContent Read(unsigned char* a_Block);
    // Inflate, and Read when the inflate gave Z_OK: when the result Enters(), a_Block (unless
    // null) holds the chunk's block. Leave follows, as after Read.
    sTaken Take(const unsigned char* a_Stored, size_t a_Length, unsigned char* a_Block);
    // Moves back out of the chunk; nothing to do before Read.
    void Leave();

    // After Read, until the next chunk: where the block arrays lie in the document.
    const sArrayPlaces& Arrays() const { return m_Arrays; }
    // Copies every array Arrays names into its place in a_Block, as Read does.
    void LayOut(unsigned char* a_Block) const;

    // The document Read built, until the next chunk; null before Read.
    const cNBTData* Document() const { return m_Document.get(); }
    // What the library wrote for the current chunk while captured.
    const std::string& Messages() const { return m_Messages; }

  private:
    void Drop();

    bool m_bCapture;
    std::unique_ptr<char[]> m_Inflated; // until Read hands it to the document
    unsigned int m_InflatedLength = 0;
    std::string m_Messages; // outlives the document that writes into it
    std::unique_ptr<cNBTData> m_Document;
    sArrayPlaces m_Arrays; // in m_Document
};
