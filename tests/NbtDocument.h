// Test documents over NBT bytes, built the way the converter builds them.
#pragma once

#include "nbt/cNBTData.h"
#include "worldkit/cNbtBytes.h"

#include <algorithm>
#include <memory>
#include <string>

// A document over a fresh new[] copy of the bytes; the document owns the copy.
inline std::unique_ptr<cNBTData> MakeDocument(const std::string& a_Bytes)
{
    char* Buffer = new char[a_Bytes.size()];
    std::copy(a_Bytes.begin(), a_Bytes.end(), Buffer);
    return std::make_unique<cNBTData>(Buffer, static_cast<unsigned int>(a_Bytes.size()));
}
