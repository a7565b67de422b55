// Which raw deflate streams every decoder reads alike.
//
// Decoders agree on a stream that keeps to the format's strict rules; they differ only outside
// them. zlib rejects, where faster decoders accept: dynamic blocks declaring more than 286
// literal/length or 30 distance codes, literal/length codes 286 and 287 or distance codes 30
// and 31 in fixed blocks, and incomplete codes (whose unused codewords some decoders map to a
// symbol). Encoders never write such streams.
#pragma once

#include <cstddef>

namespace Deflate
{

// Walks the blocks of the raw deflate stream a_Stream[0, a_Length) without producing output:
// true when every block is stored (lengths matching), fixed or dynamic with complete codes
// within the counts above, and no fixed block uses the codes above. Distances, the symbols of
// a final dynamic block and the bytes after the final block are not looked at: the caller
// knows from a decoder that the stream ends within a_Length. Reads only within a_Length bytes.
bool IsStrict(const unsigned char* a_Stream, size_t a_Length);

// Where the final block of a raw deflate stream lies, in bits from the stream's start (least
// significant bit of each byte first): the bit that marks it final, and the bit just past its
// end (after its end-of-block code, or a stored block's bytes).
struct sFinalBlock
{
    size_t m_StartBit = 0;
    size_t m_EndBit = 0;
};

// Walks every block of a stream a trusted encoder wrote into a_Stream[0, a_Length), symbols of
// the final block included; false on anything it cannot walk within a_Length (the codes
// IsStrict refuses among them). Reads only within a_Length bytes.
bool FindFinalBlock(const unsigned char* a_Stream, size_t a_Length, sFinalBlock& a_Block);

} // namespace Deflate
