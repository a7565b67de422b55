// The page of a tiled map, tiles_index.html as built in: "/*MAP*/" in it stands for the map's
// settings, which pakmap writes there.
#pragma once

namespace Map
{

extern const char* const TILES_PAGE;

} // namespace Map
