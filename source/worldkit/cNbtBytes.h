// Builds NBT byte sequences tag by tag, so sample data and test fixtures read like the data.
#pragma once

#include "support/Endian.h"
#include "nbt/cNBTData.h"

#include <cstdint>
#include <string>
#include <vector>

// Appends big-endian NBT to one growing string, and the calls that add to it return the builder so
// that they chain. A named tag is Header plus a payload, while list elements get the payload
// alone, so a compound inside a list starts straight with its fields. Nothing tracks nesting or
// counts: the caller must match each Compound, and each compound element of a list, with one End,
// and append as many payloads as a list header promised. Bytes shows the result so far, and Take
// ends the building.
class cNbtBytes
{
  public:
    using Tag = cNBTCompound::ENUM_TAG;

    // Takes ints so that values above 127 need no cast: 0xff is stored as the single byte FF.
    cNbtBytes& Raw(std::initializer_list<int> a_Bytes)
    {
        for (int Byte : a_Bytes)
        {
            m_Out.push_back(static_cast<char>(Byte));
        }
        return *this;
    }
    cNbtBytes& Header(Tag a_Tag, const std::string& a_Name)
    {
        m_Out.push_back(static_cast<char>(a_Tag));
        return Name(a_Name);
    }
    // Also serves as the payload of a string tag, which has the same form as a name. The length is
    // two bytes wide and counts bytes, not characters, so a_Name must stay within 65535 bytes.
    cNbtBytes& Name(const std::string& a_Name)
    {
        Endian::AppendBig(m_Out, a_Name.size(), 2);
        m_Out += a_Name;
        return *this;
    }
    cNbtBytes& Byte(const std::string& a_Name, int a_Value)
    {
        Header(cNBTCompound::TAG_Byte, a_Name);
        return Big(static_cast<uint8_t>(a_Value), 1);
    }
    // The cast to the unsigned type of the same width keeps the sign from spreading into the
    // 64-bit argument of Big: Short("Fire", -1) gives 02, 00 04, 46 69 72 65, FF FF.
    cNbtBytes& Short(const std::string& a_Name, int a_Value)
    {
        Header(cNBTCompound::TAG_Short, a_Name);
        return Big(static_cast<uint16_t>(a_Value), 2);
    }
    cNbtBytes& Int(const std::string& a_Name, int32_t a_Value)
    {
        Header(cNBTCompound::TAG_Int, a_Name);
        return Big(static_cast<uint32_t>(a_Value), 4);
    }
    cNbtBytes& Long(const std::string& a_Name, int64_t a_Value)
    {
        Header(cNBTCompound::TAG_Long, a_Name);
        return Big(static_cast<uint64_t>(a_Value), 8);
    }
    cNbtBytes& Float(const std::string& a_Name, float a_Value)
    {
        Header(cNBTCompound::TAG_Float, a_Name);
        return FloatPayload(a_Value);
    }
    cNbtBytes& Double(const std::string& a_Name, double a_Value)
    {
        Header(cNBTCompound::TAG_Double, a_Name);
        return DoublePayload(a_Value);
    }
    cNbtBytes& String(const std::string& a_Name, const std::string& a_Value)
    {
        Header(cNBTCompound::TAG_String, a_Name);
        return Name(a_Value);
    }
    cNbtBytes& ByteArray(const std::string& a_Name, const std::string& a_Bytes)
    {
        Header(cNBTCompound::TAG_ByteArray, a_Name);
        Big(static_cast<uint32_t>(a_Bytes.size()), 4);
        m_Out += a_Bytes;
        return *this;
    }
    cNbtBytes& IntArray(const std::string& a_Name, const std::vector<int32_t>& a_Items)
    {
        Header(cNBTCompound::TAG_IntArray, a_Name);
        // The count is in elements, not bytes: two ints give a count of 2 followed by 8 bytes.
        Big(static_cast<uint32_t>(a_Items.size()), 4);
        for (int32_t Item : a_Items)
        {
            Big(static_cast<uint32_t>(Item), 4);
        }
        return *this;
    }
    cNbtBytes& LongArray(const std::string& a_Name, const std::vector<int64_t>& a_Items)
    {
        Header(cNBTCompound::TAG_LongArray, a_Name);
        Big(static_cast<uint32_t>(a_Items.size()), 4);
        for (int64_t Item : a_Items)
        {
            Big(static_cast<uint64_t>(Item), 8);
        }
        return *this;
    }
    cNbtBytes& Compound(const std::string& a_Name)
    {
        return Header(cNBTCompound::TAG_Compound, a_Name);
    }
    cNbtBytes& End() { return Raw({0}); }
    // A list header; the caller appends a_Count payloads.
    cNbtBytes& List(const std::string& a_Name, Tag a_ElementTag, int32_t a_Count)
    {
        Header(cNBTCompound::TAG_List, a_Name);
        return ListPayloadHeader(a_ElementTag, a_Count);
    }
    // For a list that is itself a list element, which has neither tag nor name of its own, only
    // the element tag and the count.
    cNbtBytes& ListPayloadHeader(Tag a_ElementTag, int32_t a_Count)
    {
        m_Out.push_back(static_cast<char>(a_ElementTag));
        return Big(static_cast<uint32_t>(a_Count), 4);
    }
    cNbtBytes& DoubleList(const std::string& a_Name, std::initializer_list<double> a_Values)
    {
        List(a_Name, cNBTCompound::TAG_Double, static_cast<int32_t>(a_Values.size()));
        for (double Value : a_Values)
        {
            DoublePayload(Value);
        }
        return *this;
    }
    cNbtBytes& FloatList(const std::string& a_Name, std::initializer_list<float> a_Values)
    {
        List(a_Name, cNBTCompound::TAG_Float, static_cast<int32_t>(a_Values.size()));
        for (float Value : a_Values)
        {
            FloatPayload(Value);
        }
        return *this;
    }
    cNbtBytes& Big(uint64_t a_Value, int a_Width)
    {
        Endian::AppendBig(m_Out, a_Value, a_Width);
        return *this;
    }
    cNbtBytes& FloatPayload(float a_Value) { return Big(Endian::BitsOfFloat(a_Value), 4); }
    cNbtBytes& DoublePayload(double a_Value) { return Big(Endian::BitsOfDouble(a_Value), 8); }

    const std::string& Bytes() const { return m_Out; }
    // Moves the string out, so the builder's content is unspecified afterwards; call it last.
    std::string Take() { return std::move(m_Out); }

  private:
    std::string m_Out;
};
