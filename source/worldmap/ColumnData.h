// What the tile page tells of the column under the pointer: the height and block of the top
// block the day view draws. It comes per deepest tile of the day layer, in a small file beside
// the tile's picture, DIR/<deepest zoom>/<x>/<z>.js, which the page adds as a script when the
// pointer first comes over that tile (a page opened from file:// may add scripts, but may not
// fetch or read files):
//
//     mapColumns(<x>,<z>,<side>,"<base64>");\n
//
// x and z are the tile's numbers, side = 256 / scale the blocks along each side of it. The
// base64 (standard alphabet, padded) holds a zlib stream, which the page inflates with the
// browser's DecompressionStream("deflate"), of 3 * side * side bytes: the heights, then the
// block ids, then the Data values, each a plane of side rows (z down) of side columns (x to
// the right). A height is the y (0-127) of the drawn block, or one of the COLUMN_ values
// below, whose columns have id and Data 0.
#pragma once

#include "worldmap/cMapRenderer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace Map
{

constexpr uint8_t COLUMN_EMPTY = 128;  // the chunk is drawn, the column is air down to y 0
constexpr uint8_t COLUMN_HOLE = 254;   // the chunk is there but could not be drawn
constexpr uint8_t COLUMN_ABSENT = 255; // no chunk, or a column outside the area drawn
constexpr const char* COLUMN_SCRIPT_SUFFIX = ".js";

// One deepest tile's columns, every one absent until set.
class cColumnData
{
  public:
    explicit cColumnData(int a_Side);

    int Side() const { return m_Side; }
    // Column (x, z) of the tile, both 0 to side - 1: the column its block is drawn from.
    void SetDrawn(int a_X, int a_Z, const sColumn& a_Column);
    void SetHole(int a_X, int a_Z);
    // The file of tile (a_TileX, a_TileZ), compressed at libdeflate level a_Level; false when
    // it cannot be compressed.
    bool Script(int64_t a_TileX, int64_t a_TileZ, int a_Level, std::string& a_Script) const;

  private:
    void Set(int a_X, int a_Z, uint8_t a_Height, uint8_t a_Id, uint8_t a_Data);

    int m_Side;
    std::vector<uint8_t> m_Planes; // heights, ids, Data values
};

// Whether a_Script is the whole file of tile (a_TileX, a_TileZ) with a_Side blocks along each
// side: the exact frame, strict base64 and a zlib stream of exactly the planes' size, its
// checksum holding and nothing after it.
bool IsWholeColumnScript(const std::string& a_Script, int64_t a_TileX, int64_t a_TileZ, int a_Side);

// The names the page gives block ids: by id, a name, or an array of one name per Data value
// where the name depends on it; "" for an id the palette does not have.
nlohmann::json BlockNamesJson();

} // namespace Map
