// Whether a file's bytes are a whole PNG, told without decoding it: a tile a power cut or a
// stopped copy left short or empty must not pass for one.
#pragma once

#include <string>

namespace Map
{

// True when a_Bytes are the PNG signature, then chunks whose CRCs hold, IHDR first, at least
// one IDAT, and IEND last with nothing after it.
bool IsWholePng(const std::string& a_Bytes);

} // namespace Map
