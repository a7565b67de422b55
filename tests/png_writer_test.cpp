// The map's one PNG writer: chunk CRCs against values computed elsewhere, whole pictures and
// streamed ones passed by the strict reader and read back pixel for pixel, and the strict
// reader itself refusing each kind of damage.
#include "StrictPng.h"
#include "TestSupport.h"
#include "support/Endian.h"
#include "worldmap/cPngWriter.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <string>
#include <vector>

namespace
{

using tPixels = std::vector<unsigned char>;

// A picture of a_Width x a_Height: runs of a few colours, as maps hold, and (a_bNoisy) noise;
// the pixels of every a_HoleEvery-th row transparent (0: none).
tPixels MapLike(uint32_t a_Width, uint32_t a_Height, uint32_t a_HoleEvery = 0, bool a_bNoisy = true)
{
    // Widening the first factor makes the whole product size_t, so a large picture's byte count
    // does not wrap at 32 bits; the offset of each pixel below does the same.
    tPixels Pixels(size_t(a_Width) * a_Height * 4);
    // A fixed seed, stepped once for each pixel whether or not it is noise, so the same arguments
    // give the same picture in every call. Comparing thread counts and reading back both rest on
    // that.
    uint32_t State = 2024;
    for (uint32_t Y = 0; Y < a_Height; ++Y)
    {
        for (uint32_t X = 0; X < a_Width; ++X)
        {
            State = State * 1103515245u + 12345u;
            unsigned char* Pixel = Pixels.data() + 4 * (size_t(Y) * a_Width + X);
            // Noise fills squares of 16 x 16 pixels along diagonals. The square at column 0, row 0
            // gives 0 % 5 and is noise, the next four in its row are flat, and the one starting at
            // X = 80 is noise again.
            const bool bNoise = a_bNoisy && ((X / 16 + Y / 16) % 5 == 0);
            Pixel[0] = bNoise ? static_cast<unsigned char>(State >> 24) : 95;
            Pixel[1] = bNoise ? static_cast<unsigned char>(State >> 16) : 159;
            // The flat part changes colour only every 16 columns: a picture 256 wide has 16 values
            // here, 0 to 150, so without noise it fits a palette easily.
            Pixel[2] = static_cast<unsigned char>((X / 16) * 10);
            // Row 0 is a multiple of everything, so any a_HoleEvery but 0 makes the top row
            // transparent, even in a picture of one pixel.
            Pixel[3] = ((a_HoleEvery != 0) && (Y % a_HoleEvery == 0)) ? 0 : 255;
            if (Pixel[3] == 0)
            {
                // With the colour cleared too, all transparent pixels are one colour and add a
                // single palette entry.
                Pixel[0] = Pixel[1] = Pixel[2] = 0;
            }
        }
    }
    return Pixels;
}

// The RGBA pixels of a PNG in memory, through libpng; empty when it cannot be read.
tPixels ReadBack(const std::string& a_Png, uint32_t& a_Width, uint32_t& a_Height)
{
    png_image Image{};
    Image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&Image, a_Png.data(), a_Png.size()))
    {
        return tPixels();
    }
    // Set between the two libpng calls: it makes libpng expand palette and RGB pictures to RGBA,
    // so that all colour types compare directly with the input. PNG_IMAGE_SIZE below also depends
    // on it.
    Image.format = PNG_FORMAT_RGBA;
    a_Width = Image.width;
    a_Height = Image.height;
    tPixels Pixels(PNG_IMAGE_SIZE(Image));
    // A row stride of 0 means rows without padding, as MapLike lays them out. No background is
    // needed because the format keeps alpha.
    if (!png_image_finish_read(&Image, nullptr, Pixels.data(), 0, nullptr))
    {
        png_image_free(&Image);
        return tPixels();
    }
    return Pixels;
}

// The colour type in IHDR; 255 (no PNG colour type), with a failure, for a picture too
// short to hold one.
uint8_t ColourType(const std::string& a_Png)
{
    constexpr size_t AT = 8 + 8 + 9;
    if (a_Png.size() <= AT)
    {
        ADD_FAILURE() << "a PNG of " << a_Png.size() << " bytes has no colour type";
        return 255;
    }
    return static_cast<uint8_t>(a_Png[AT]);
}

// The picture streamed row by row on a_Threads threads.
std::string Streamed(const tPixels& a_Pixels, uint32_t a_Width, uint32_t a_Height, int a_Threads)
{
    // Declared before the stream, whose output function holds a reference to it, so it is
    // destroyed after the stream.
    std::string Png;
    Map::cPngStream Stream(5, a_Threads,
                           [&Png](const unsigned char* a_Bytes, size_t a_Size)
                           {
                               Png.append(reinterpret_cast<const char*>(a_Bytes), a_Size);
                               return true;
                           });
    bool bOk = Stream.Start(a_Width, a_Height);
    for (uint32_t Row = 0; bOk && (Row < a_Height); ++Row)
    {
        bOk = Stream.WriteRow(a_Pixels.data() + size_t(Row) * a_Width * 4);
    }
    // Finish runs only if every row was taken; a failure at any step gives an empty string, never
    // part of a picture.
    return (bOk && Stream.Finish()) ? Png : std::string();
}

size_t CountChunks(const std::string& a_Png, const std::string& a_Type)
{
    size_t Count = 0;
    // Starts after the signature and steps from chunk to chunk: length, type and CRC take 12 bytes
    // beside the data, so an IHDR of 13 bytes at 8 puts the next chunk at 33. The condition keeps
    // the reads of length and type inside the string.
    for (size_t At = 8; At + 12 <= a_Png.size();)
    {
        const uint32_t Length =
            StrictPng::Big32(reinterpret_cast<const unsigned char*>(a_Png.data()) + At);
        Count += (a_Png.compare(At + 4, 4, a_Type) == 0) ? 1 : 0;
        At += 12 + size_t(Length);
    }
    return Count;
}

TEST(PngWriter, ChunkCrcsMatchValuesComputedElsewhere)
{
    // Each CRC computed over type and data by another program's crc32.
    const std::string Header256 = std::string("\0\0\1\0\0\0\1\0\10\6\0\0\0", 13);
    // The length is given because the bytes hold zeros, at which a plain C string would end. The
    // escapes are octal: \10 is a bit depth of 8.
    const std::string Header1 = std::string("\0\0\0\1\0\0\0\1\10\2\0\0\0", 13);
    struct sCase
    {
        const char* m_Type;
        std::string m_Data;
        uint32_t m_Crc;
    } const CASES[] = {
        {"IEND", "", 0xae426082u}, // no data: not crc32's null-buffer answer, 0
        {"IHDR", Header256, 0x5c72a866u},
        {"IHDR", Header1, 0x907753deu},
        {"IDAT", "abc", 0x33afd672u},
    };
    for (const sCase& Case : CASES)
    {
        EXPECT_EQ(Map::Png::ChunkCrc(Case.m_Type,
                                     reinterpret_cast<const unsigned char*>(Case.m_Data.data()),
                                     Case.m_Data.size()),
                  Case.m_Crc)
            << Case.m_Type << " of " << Case.m_Data.size() << " bytes";
    }
    // A length of zero, the type, and the CRC of the first case above, highest byte first.
    EXPECT_EQ(Map::Png::Tail(), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
    EXPECT_EQ(Map::Png::Head(256, 256).substr(8),
              std::string("\0\0\0\x0dIHDR", 8) + Header256 + std::string("\x5c\x72\xa8\x66", 4));
}

TEST(PngWriter, WholePicturesAreStrictAndReadBackAsTheyWere)
{
    struct sCase
    {
        const char* m_Name;
        uint32_t m_Width;
        uint32_t m_Height;
        uint32_t m_HoleEvery;
        // 3 is a palette, 2 is RGB, 6 is RGBA. Noise alone does not rule out a palette: 3 x 5 has
        // only 15 pixels. At 300 x 5 the noisy squares cover 4 x 16 columns of 5 rows, 320 pixels,
        // enough to pass 256 colours.
        uint8_t m_ColourType;
        bool m_bNoisy = true; // noise gives more colours than a palette holds
    } const CASES[] = {
        {"one opaque pixel", 1, 1, 0, 3},
        {"one transparent pixel", 1, 1, 1, 3},
        {"a tile of few colours", 256, 256, 0, 3, false},
        {"a tile of few colours, some rows transparent", 256, 256, 7, 3, false},
        {"an opaque tile of many colours", 256, 256, 0, 2, true},
        {"a tile of many colours, some rows transparent", 256, 256, 7, 6, true},
        {"an odd size", 3, 5, 0, 3},
        {"an odd size of many colours", 300, 5, 0, 2, true},
    };
    // One encoder takes all the cases in turn, so anything it wrongly kept from one picture would
    // show in the next.
    Map::cPngEncoder Encoder(4);
    for (const sCase& Case : CASES)
    {
        const tPixels Pixels =
            MapLike(Case.m_Width, Case.m_Height, Case.m_HoleEvery, Case.m_bNoisy);
        std::string Png;
        ASSERT_TRUE(Encoder.Encode(Pixels.data(), Case.m_Width, Case.m_Height, Png)) << Case.m_Name;
        EXPECT_EQ(StrictPng::Check(Png), "") << Case.m_Name;
        EXPECT_EQ(ColourType(Png), Case.m_ColourType) << Case.m_Name;
        uint32_t Width = 0, Height = 0;
        EXPECT_EQ(ReadBack(Png, Width, Height), Pixels) << Case.m_Name;
        EXPECT_EQ(Width, Case.m_Width);
        EXPECT_EQ(Height, Case.m_Height);
    }
}

TEST(PngWriter, StreamedPicturesAreStrictWithTheSameBytesForAnyThreadCount)
{
    // 300 x 300 RGBA rows are 1.4 pieces of the parallel stream: more than one IDAT.
    struct sCase
    {
        uint32_t m_Width;
        uint32_t m_Height;
    } const CASES[] = {{1, 1}, {300, 300}, {700, 9}};
    for (const sCase& Case : CASES)
    {
        SCOPED_TRACE(std::to_string(Case.m_Width) + " x " + std::to_string(Case.m_Height));
        const tPixels Pixels = MapLike(Case.m_Width, Case.m_Height, 5);
        const std::string One = Streamed(Pixels, Case.m_Width, Case.m_Height, 1);
        ASSERT_FALSE(One.empty());
        EXPECT_EQ(StrictPng::Check(One), "");
        // RGBA even for the single pixel, which the encoder above stores with a palette: Start
        // writes the head before any pixel is known.
        EXPECT_EQ(ColourType(One), 6);
        uint32_t Width = 0, Height = 0;
        EXPECT_EQ(ReadBack(One, Width, Height), Pixels);
        for (int Threads : {2, 5})
        {
            EXPECT_EQ(Streamed(Pixels, Case.m_Width, Case.m_Height, Threads), One) << Threads;
        }
    }
    // Two pieces alone would make two chunks; the count passes that because the zlib stream's
    // header and checksum are output apart from them.
    EXPECT_GT(CountChunks(Streamed(MapLike(300, 300), 300, 300, 3), "IDAT"), 2u);
}

TEST(PngWriter, AFailingOutputOrCompressorStopsThePicture)
{
    for (int Threads : {1, 3})
    {
        int Calls = 0;
        // Takes the first output and refuses from the second on, so Start succeeds and the failure
        // falls on the compressed data.
        Map::cPngStream Stream(5, Threads,
                               [&Calls](const unsigned char*, size_t) { return ++Calls < 2; });
        ASSERT_TRUE(Stream.Start(300, 300)) << "the head is the first output";
        const tPixels Pixels = MapLike(300, 300);
        bool bOk = true;
        for (uint32_t Row = 0; bOk && (Row < 300); ++Row)
        {
            bOk = Stream.WriteRow(Pixels.data() + size_t(Row) * 300 * 4);
        }
        // The refusal may come back from a WriteRow or only from Finish, so either counts.
        EXPECT_FALSE(bOk && Stream.Finish()) << Threads;
    }
    // Made only after the streams that must fail through their output alone; it stays in force to
    // the end of the test, for the encoder too.
    TestSupport::cFaults Faults("deflate#1+");
    for (int Threads : {1, 3})
    {
        bool bOk = true;
        std::string Png;
        Map::cPngStream Stream(5, Threads,
                               [&Png](const unsigned char* a_Bytes, size_t a_Size)
                               {
                                   Png.append(reinterpret_cast<const char*>(a_Bytes), a_Size);
                                   return true;
                               });
        ASSERT_TRUE(Stream.Start(300, 300));
        const tPixels Pixels = MapLike(300, 300);
        for (uint32_t Row = 0; bOk && (Row < 300); ++Row)
        {
            bOk = Stream.WriteRow(Pixels.data() + size_t(Row) * 300 * 4);
        }
        EXPECT_FALSE(bOk && Stream.Finish()) << Threads;
        // This output refuses nothing, so Png holds all that was let out: not even the zlib header
        // may go out before the first piece has succeeded.
        EXPECT_EQ(Png.find("IDAT"), std::string::npos) << "the first piece failed";
    }
    Map::cPngEncoder Encoder(4);
    const tPixels Pixels = MapLike(16, 16);
    std::string Png;
    EXPECT_FALSE(Encoder.Encode(Pixels.data(), 16, 16, Png));
}

// Damage done to a good streamed picture, whose last IDAT chunk is the stream's Adler-32.
std::string Damaged(std::string a_Png, const std::string& a_How)
{
    // Reads a_Png as it is at the moment of the call, so lengths must be taken before the bytes
    // they describe are moved or erased.
    auto LengthAt = [&a_Png](size_t a_At)
    { return StrictPng::Big32(reinterpret_cast<const unsigned char*>(a_Png.data()) + a_At); };
    // The search finds the chunk's type; its length field starts 4 bytes earlier. The picture must
    // have an IDAT.
    const size_t FirstIdat = a_Png.find("IDAT") - 4;
    const size_t LastIdat = a_Png.rfind("IDAT") - 4;
    if (a_How == "IEND CRC 0")
    {
        a_Png.replace(a_Png.size() - 4, 4, std::string(4, '\0'));
    }
    else if (a_How == "IDAT byte flipped")
    {
        // The first data byte, after length and type. The CRC stays as it was and so no longer
        // matches.
        a_Png[LastIdat + 8] ^= 0x10;
    }
    else if (a_How == "Adler-32 wrong")
    {
        // The CRC made again, so that only the checksum inside the stream is wrong.
        a_Png[LastIdat + 8 + 3] ^= 0x01;
        std::string Crc;
        Endian::AppendBig(
            Crc,
            Map::Png::ChunkCrc(
                "IDAT", reinterpret_cast<const unsigned char*>(a_Png.data() + LastIdat + 8), 4),
            4);
        // The checksum's 4 data bytes lie at 8 to 11 from the chunk's start, so its CRC follows at
        // 12.
        a_Png.replace(LastIdat + 12, 4, Crc);
    }
    else if (a_How == "stream cut short")
    {
        // The whole chunk goes, so every chunk left still has a good CRC and only the zlib stream
        // lacks its end.
        a_Png.erase(LastIdat, 12 + size_t(LengthAt(LastIdat)));
    }
    else if (a_How == "no IEND")
    {
        a_Png.erase(a_Png.size() - 12);
    }
    else if (a_How == "bytes after IEND")
    {
        a_Png += "x";
    }
    else if (a_How == "IHDR not first")
    {
        // 25 bytes: 12 around 13 of data. Moved whole to just before the 12 bytes of IEND, it
        // keeps a good CRC and only the order is wrong.
        const std::string Ihdr = a_Png.substr(8, 25);
        a_Png.erase(8, 25);
        a_Png.insert(a_Png.size() - 12, Ihdr);
    }
    else if (a_How == "a chunk between the IDATs")
    {
        std::string Text;
        Map::Png::AppendChunk(Text, "tEXt", reinterpret_cast<const unsigned char*>("a\0b"), 3);
        // Right behind the first IDAT, which lies between two only if another follows; the
        // caller's picture has several.
        a_Png.insert(FirstIdat + 12 + size_t(LengthAt(FirstIdat)), Text);
    }
    // An unknown a_How returns the picture whole; the strict reader then says nothing and the
    // caller's search for a message fails.
    return a_Png;
}

// Whatever is broken comes back as a reason: every cut of a picture, a header asking for
// more rows than its data can hold (4 GiB of them, which would not be allocated), and the
// helpers that look into a picture fail the test instead of reading past it.
TEST(StrictPng, ABrokenPictureIsAReasonNeverACrash)
{
    const std::string Good = Streamed(MapLike(40, 30, 3), 40, 30, 1);
    ASSERT_EQ(StrictPng::Check(Good), "");
    for (size_t Length = 0; Length < Good.size(); ++Length)
    {
        EXPECT_NE(StrictPng::Check(Good.substr(0, Length)), "") << Length;
    }
    // IHDR at 8: length, type, then width and height; its CRC follows its 13 bytes.
    std::string Huge = Good;
    const unsigned char Size[8] = {0, 0, 0x80, 0, 0, 0, 0x7F, 0xFF};
    Huge.replace(16, 8, reinterpret_cast<const char*>(Size), 8);
    const uLong Crc = crc32(0, reinterpret_cast<const Bytef*>(Huge.data()) + 12, 17);
    for (int Byte = 0; Byte < 4; ++Byte)
    {
        Huge[29 + Byte] = static_cast<char>((Crc >> (24 - 8 * Byte)) & 0xFF);
    }
    EXPECT_EQ(StrictPng::Check(Huge), "the image data is too short for the rows the header asks for");
    testing::TestPartResultArray Failures;
    uint8_t Type = 0;
    {
        testing::ScopedFakeTestPartResultReporter Reporter(
            testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &Failures);
        Type = ColourType(Good.substr(0, 20));
    }
    EXPECT_EQ(Type, 255);
    ASSERT_EQ(Failures.size(), 1);
    EXPECT_NE(std::string(Failures.GetTestPartResult(0).message()).find("has no colour type"),
              std::string::npos);
    uint32_t Width = 7, Height = 7;
    EXPECT_TRUE(ReadBack(Good.substr(0, Good.size() / 2), Width, Height).empty());
}

TEST(PngWriter, TheStrictReaderRefusesEachKindOfDamage)
{
    // 300 x 300: several IDAT chunks, the stream's header, pieces and checksum.
    const std::string Good = Streamed(MapLike(300, 300, 3), 300, 300, 2);
    ASSERT_EQ(StrictPng::Check(Good), "");
    struct sCase
    {
        const char* m_How;
        const char* m_Said;
    } const CASES[] = {
        {"IEND CRC 0", "chunk IEND has a bad CRC"},
        {"IDAT byte flipped", "chunk IDAT has a bad CRC"},
        {"Adler-32 wrong", "bad data or Adler-32"},
        {"stream cut short", "not one whole zlib stream"},
        {"no IEND", "before IEND"},
        {"bytes after IEND", "bytes after IEND"},
        {"IHDR not first", "not IHDR"},
        {"a chunk between the IDATs", "not one after another"},
    };
    for (const sCase& Case : CASES)
    {
        const std::string Said = StrictPng::Check(Damaged(Good, Case.m_How));
        EXPECT_NE(Said.find(Case.m_Said), std::string::npos) << Case.m_How << ": " << Said;
    }
    // An indexed picture without its palette, or with one too short for its indices.
    Map::cPngEncoder Encoder(4);
    // Four flat colours, one for each 16 columns, so the encoder writes a palette with more than
    // one entry.
    const tPixels Pixels = MapLike(64, 64, 0, false);
    std::string Indexed;
    ASSERT_TRUE(Encoder.Encode(Pixels.data(), 64, 64, Indexed));
    ASSERT_EQ(StrictPng::Check(Indexed), "");
    const size_t PlteAt = Indexed.find("PLTE") - 4;
    const uint32_t PlteLength =
        StrictPng::Big32(reinterpret_cast<const unsigned char*>(Indexed.data()) + PlteAt);
    // An entry is 3 bytes. With only one, the palette cut down below would be no shorter than this
    // one.
    ASSERT_GT(PlteLength, 3u);
    EXPECT_NE(StrictPng::Check(std::string(Indexed).erase(PlteAt, 12 + PlteLength))
                  .find("without a PLTE"),
              std::string::npos);
    std::string OneEntry;
    // Keeps the first entry alone, in a chunk with its own right length and CRC, so the only thing
    // left to refuse is an index above 0.
    Map::Png::AppendChunk(OneEntry, "PLTE",
                          reinterpret_cast<const unsigned char*>(Indexed.data()) + PlteAt + 8, 3);
    EXPECT_EQ(StrictPng::Check(std::string(Indexed).replace(PlteAt, 12 + PlteLength, OneEntry)),
              "an index past the palette");
}

} // namespace
