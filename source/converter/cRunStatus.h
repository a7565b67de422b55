// What a batch run tells a person on standard error: a progress line while standard error is a
// terminal, and a summary at the end. Quiet runs tell nothing.
#pragma once

#include "converter/cBatchFile.h"

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class cRunStatus
{
  public:
    // a_Conversions: the files the run hands to the converter.
    cRunStatus(bool a_bQuiet, size_t a_Conversions);

    // Clears the progress line; the next FileDone or Show draws it again.
    void Hide();
    // Clears the progress line when standard output goes to a terminal too, so that what is
    // printed there starts on a clean line.
    void BeforeOutput();
    // Counts a converted or failed file and redraws the progress line.
    void FileDone(const sBatchFile& a_File);
    // Draws the progress line again (after Hide), when standard error is a terminal.
    void Show();
    // Clears the progress line and prints the summary: counts, times, one line per failed or
    // passed-over file, and last one hint per class of failure met, saying what to run next
    // (quiet runs keep those too). a_ListingError is "" or why the listing of "region/" failed
    // the run. a_Warnings are said too, one line each, unless the run is quiet.
    void Summary(const std::vector<sBatchFile>& a_Files, double a_ProcessorSeconds,
                 const std::string& a_ListingError, const std::vector<std::string>& a_Warnings,
                 bool a_bInterrupted);

    double WallSeconds() const;
    // The run writes side files (--keep-rest): what packs do not keep is kept beside them.
    void SetKeepsRest(bool a_bKeepsRest) { m_bKeepsRest = a_bKeepsRest; }
    // The run updates (-u): the summary says how many blocks the earlier packs gave.
    void SetUpdates(bool a_bUpdates) { m_bUpdates = a_bUpdates; }

  private:
    bool m_bQuiet;
    bool m_bKeepsRest = false;
    bool m_bUpdates = false;
    bool m_bProgress; // standard error is a terminal and the run is not quiet
    bool m_bOutputOnTerminal;
    size_t m_Conversions;
    size_t m_Done = 0;
    long long m_Chunks = 0;
    size_t m_ShownWidth = 0; // characters of the progress line on screen, 0 when none
    std::chrono::steady_clock::time_point m_Start;
};
