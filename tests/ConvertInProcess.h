// One conversion called in-process, the way tests look at Converter's result and output.
#pragma once

#include "converter/PackRecord.h"
#include "converter/cDeOrvash.h"
#include "formats/RestFormat.h"
#include "TestSupport.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>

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
    std::string m_Rest; // the side file's bytes; empty when there is none
    sConversionReport m_Report;
};

// How one conversion is run: on how many threads, taking unchanged blocks from the earlier pack.
struct sConversionRun
{
    int m_Threads = 1;
    bool m_bReuse = false;
};

// Converts region/a_Region into world/a_Pack inside a_Dir once, as a_Run says, with standard
// output captured (the C streams and std::cout alike), and returns to the current directory
// afterwards.
inline sConversion ConvertOnce(const std::filesystem::path& a_Dir, const std::string& a_Region,
                               const std::string& a_Pack, bool a_bSalvage,
                               Pack::sCompression a_Compression, bool a_bKeepRest,
                               sConversionRun a_Run)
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
    Converter.SetThreads(a_Run.m_Threads);
    Converter.SetReuse(a_Run.m_bReuse);
    Conversion.m_Result = Converter.Converter(a_Region, a_Pack);
    Conversion.m_Report = Converter.Report();
    std::cout.flush();
    fflush(stdout);
    dup2(Saved, STDOUT_FILENO);
    close(Saved);
    Conversion.m_Output = FileBytes("output.txt");
    std::filesystem::remove("output.txt");
    Conversion.m_Pack = FileBytes(std::filesystem::path("world") / a_Pack);
    Conversion.m_Rest = FileBytes(std::filesystem::path("world") / Rest::NameForPack(a_Pack));
    std::filesystem::current_path(Before);
    return Conversion;
}

// A regular file as it stood, with its record, to be put back; nothing for anything else.
class cStanding
{
  public:
    explicit cStanding(const std::filesystem::path& a_Path) : m_Path(a_Path)
    {
        std::error_code Error;
        const std::filesystem::file_status Status = std::filesystem::symlink_status(a_Path, Error);
        m_bRegular = std::filesystem::is_regular_file(Status);
        m_bAbsent = !std::filesystem::exists(Status);
        if (m_bRegular)
        {
            m_Bytes = FileBytes(a_Path);
            char Value[1024];
            const ssize_t Length =
                getxattr(a_Path.c_str(), PackRecord::ATTRIBUTE, Value, sizeof(Value));
            m_Record.assign(Value, (Length > 0) ? static_cast<size_t>(Length) : 0);
        }
    }
    void PutBack() const
    {
        if (m_bAbsent)
        {
            std::error_code Error;
            std::filesystem::remove(m_Path, Error);
            return;
        }
        if (!m_bRegular)
        {
            return; // a folder or a link: no conversion changes it
        }
        const std::filesystem::path Fresh = m_Path.string() + ".standing";
        std::ofstream(Fresh, std::ios::binary) << m_Bytes;
        if (!m_Record.empty())
        {
            setxattr(Fresh.c_str(), PackRecord::ATTRIBUTE, m_Record.data(), m_Record.size(), 0);
        }
        std::filesystem::rename(Fresh, m_Path);
    }

  private:
    std::filesystem::path m_Path;
    bool m_bRegular = false;
    bool m_bAbsent = false;
    std::string m_Bytes;
    std::string m_Record;
};

// What a conversion gives that must not depend on how it ran.
inline void ExpectSameConversion(const sConversion& a_Run, const sConversion& a_One,
                                 const char* a_How)
{
    EXPECT_EQ(a_Run.m_Result, a_One.m_Result) << a_How;
    EXPECT_EQ(a_Run.m_Output, a_One.m_Output) << a_How;
    EXPECT_TRUE(a_Run.m_Pack == a_One.m_Pack) << a_How << ": the packs differ";
    EXPECT_TRUE(a_Run.m_Rest == a_One.m_Rest) << a_How << ": the side files differ";
    EXPECT_EQ(a_Run.m_Report.m_Entered, a_One.m_Report.m_Entered) << a_How;
    EXPECT_EQ(a_Run.m_Report.m_LeftOut, a_One.m_Report.m_LeftOut) << a_How;
    EXPECT_EQ(a_Run.m_Report.m_Failure, a_One.m_Report.m_Failure) << a_How;
    EXPECT_EQ(a_Run.m_Report.m_PackLeft, a_One.m_Report.m_PackLeft) << a_How;
    EXPECT_EQ(a_Run.m_Report.m_LeftInRegion.Text(), a_One.m_Report.m_LeftInRegion.Text()) << a_How;
}

// Converts region/a_Region into world/a_Pack inside a_Dir, with standard output captured (the
// C streams and std::cout alike), and returns to the current directory afterwards. Unless
// faults are set (their counts run per process), it converts the file twice more from the same
// start, on four threads and then on four threads over the pack just made with -u's reuse,
// and expects the very same outcome of each: every conversion a test makes proves it.
inline sConversion ConvertInProcess(const std::filesystem::path& a_Dir, const std::string& a_Region,
                                    const std::string& a_Pack, bool a_bSalvage = false,
                                    Pack::sCompression a_Compression = {},
                                    bool a_bKeepRest = false)
{
    const char* Faults = getenv("FAULTSHIM");
    if ((Faults != nullptr) && (*Faults != '\0'))
    {
        return ConvertOnce(a_Dir, a_Region, a_Pack, a_bSalvage, a_Compression, a_bKeepRest, {});
    }
    const std::filesystem::path PackPath = a_Dir / "world" / a_Pack;
    const cStanding PackBefore(PackPath);
    const cStanding RestBefore(a_Dir / "world" / Rest::NameForPack(a_Pack));
    const sConversion One =
        ConvertOnce(a_Dir, a_Region, a_Pack, a_bSalvage, a_Compression, a_bKeepRest, {1, false});
    PackBefore.PutBack();
    RestBefore.PutBack();
    const sConversion Threads =
        ConvertOnce(a_Dir, a_Region, a_Pack, a_bSalvage, a_Compression, a_bKeepRest, {4, false});
    ExpectSameConversion(Threads, One, "on four threads");
    EXPECT_EQ(Threads.m_Report.m_Reused, 0);
    if (One.m_Result == 1)
    {
        // Over the pack just made: every block is taken from it, where its record could be kept.
        const sConversion Reused =
            ConvertOnce(a_Dir, a_Region, a_Pack, a_bSalvage, a_Compression, a_bKeepRest, {4, true});
        ExpectSameConversion(Reused, One, "reusing the earlier pack");
        if (One.m_Report.m_RecordErrno == 0)
        {
            EXPECT_EQ(Reused.m_Report.m_Reused, One.m_Report.m_Entered);
            EXPECT_EQ(Reused.m_Report.m_Compressed, 0);
        }
    }
    return One;
}
} // namespace TestSupport
