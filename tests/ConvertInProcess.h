// One conversion called in-process, the way tests look at Converter's result and output.
#pragma once

#include "converter/cDeOrvash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace TestSupport
{

// What one conversion returned, printed and left behind.
struct sConversion
{
    int m_Result = -1;
    std::string m_Output;
    std::string m_Pack; // the pack's bytes; empty when there is none
    sConversionReport m_Report;
};

inline std::string FileBytes(const std::filesystem::path& a_Path)
{
    std::ifstream File(a_Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(File), std::istreambuf_iterator<char>());
}

// Converts region/a_Region into world/a_Pack inside a_Dir, with standard output captured (the
// C streams and std::cout alike), and returns to the current directory afterwards.
inline sConversion ConvertInProcess(const std::filesystem::path& a_Dir, const std::string& a_Region,
                                    const std::string& a_Pack, bool a_bSalvage = false,
                                    Pack::sCompression a_Compression = {},
                                    bool a_bKeepRest = false)
{
    sConversion Conversion;
    const std::filesystem::path Before = std::filesystem::current_path();
    std::filesystem::current_path(a_Dir);
    std::cout.flush();
    fflush(stdout);
    int Saved = dup(STDOUT_FILENO);
    int Capture = open("output.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(Capture, STDOUT_FILENO);
    close(Capture);
    cDeOrvash Converter(a_bSalvage, a_Compression, a_bKeepRest);
    Conversion.m_Result = Converter.Converter(a_Region, a_Pack);
    Conversion.m_Report = Converter.Report();
    std::cout.flush();
    fflush(stdout);
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    Conversion.m_Output = FileBytes("output.txt");
    std::filesystem::remove("output.txt");
    Conversion.m_Pack = FileBytes(std::filesystem::path("world") / a_Pack);
    std::filesystem::current_path(Before);
    return Conversion;
}

} // namespace TestSupport
