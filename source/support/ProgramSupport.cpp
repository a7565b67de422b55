#include "support/ProgramSupport.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace Support
{

namespace
{

const char* g_Program = "";

// Flushes and closes standard output; false when something written to it was lost, with
// a_Error the reason when this flush or close met it. It is 0 when an earlier write failed:
// stdio then drops what it could not write and keeps only its error flag. Standard output
// closed from the start (the program run with ">&-") is no failure while nothing was written.
bool CloseStandardOutput(int& a_Error)
{
    a_Error = 0;
    const bool bFailedBefore = (ferror(stdout) != 0);
    errno = 0;
    if (fflush(stdout) != 0)
    {
        a_Error = (errno != 0) ? errno : EIO;
    }
    // In sync with stdio (the default), std::cout writes through stdout and holds nothing of
    // its own; out of sync, it has its own buffer and error state.
    std::cout.flush();
    const bool bStreamFailed = std::cout.bad();
    errno = 0;
    if ((fclose(stdout) != 0) && (errno != EBADF) && (a_Error == 0))
    {
        a_Error = errno;
    }
    return !bFailedBefore && !bStreamFailed && (a_Error == 0);
}

void CheckOutput()
{
    int Error = 0;
    if (!CloseStandardOutput(Error))
    {
        if (Error != 0)
        {
            fprintf(stderr, "%s: write error: %s\n", g_Program, strerror(Error));
        }
        else
        {
            fprintf(stderr, "%s: write error\n", g_Program);
        }
        _exit(1);
    }
    // Standard error stays open for whatever runs after this (a sanitizer's report).
    if ((fflush(stderr) != 0) || (ferror(stderr) != 0))
    {
        _exit(1);
    }
}

} // namespace

bool IsRegionName(const std::string& a_Name)
{
    return a_Name.find(REGION_NAME_PART) != std::string::npos;
}

bool IsNewerRegionName(const std::string& a_Name)
{
    return a_Name.find(NEWER_REGION_NAME_PART) != std::string::npos;
}

bool ParseNumber(const char* a_Text, long long a_Min, long long a_Max, long long& a_Value)
{
    if (a_Text == nullptr)
    {
        return false;
    }
    // strtoll alone would also take leading blanks.
    const char* Digits = a_Text + (((*a_Text == '-') || (*a_Text == '+')) ? 1 : 0);
    if (!isdigit(static_cast<unsigned char>(*Digits)))
    {
        return false;
    }
    char* End = nullptr;
    errno = 0;
    const long long Value = strtoll(a_Text, &End, 10);
    if ((errno != 0) || (*End != '\0') || (Value < a_Min) || (Value > a_Max))
    {
        return false;
    }
    a_Value = Value;
    return true;
}

void CheckOutputAtExit(const char* a_Program)
{
    g_Program = a_Program;
    atexit(CheckOutput);
}

} // namespace Support
