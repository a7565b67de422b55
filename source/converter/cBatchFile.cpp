/*
 * Runs one batch entry through a converter of its own, storing result and report in the entry
 * before printing the time line.
 */
#include "converter/cBatchFile.h"

#include "converter/cTimer.h"

#include <ctime>
#include <iostream>

bool sBatchFile::Failed() const
{
    // A result of 0 is also the initial value, so it counts only once m_bDone is set.
    return (m_State == eState::Refused) ||
           ((m_State == eState::Convert) && m_bDone && (m_Result == 0));
}

void ConvertFile(sBatchFile& a_File, const sBatchOptions& a_Options)
{
    cTimer Timer;
    // Processor time, summed over the process's threads, not elapsed time.
    long Start = clock();
    cDeOrvash Converter(a_Options.m_bSalvage, a_Options.m_Compression, a_Options.m_bKeepRest,
                        a_File.m_Folder);
    Converter.SetThreads(a_Options.m_Jobs);
    Converter.SetReuse(a_Options.m_bUpdate);
    a_File.m_Result = Converter.Converter(a_File.m_RegionName, a_File.m_PackName);
    a_File.m_Report = Converter.Report();
    a_File.m_bDone = true;
    PrintTimeLine(std::cout, Timer.diffclock(clock(), Start));
}

void PrintTimeLine(std::ostream& a_Out, double a_Seconds)
{
    a_Out << "Time to convert chunk: " << a_Seconds << " Seconds" << std::endl;
}
