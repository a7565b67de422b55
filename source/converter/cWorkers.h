// Conversions in worker processes: one forked process per region file, at most N at a time.
// Each worker's standard output goes to an unlinked temporary file and its result comes back
// on a pipe; the parent prints every file's output in listing order, so the run's standard
// output is the one an in-process run gives.
#pragma once

#include "converter/cBatchFile.h"
#include "converter/cRunStatus.h"

#include <vector>

// Converts the entries of a_Files that are to be converted, a_Jobs at a time. A worker ended by
// a signal makes its file a failed file with an empty pack. Returns 0, or the signal (SIGINT,
// SIGTERM) that ended the run early; then every worker has ended and no temporary pack is left.
int ConvertInWorkers(std::vector<sBatchFile>& a_Files, int a_Jobs, bool a_bSalvage,
                     cRunStatus& a_Status);

// Processor time of every worker that has ended, in clock() ticks.
long ChildrenClockTicks();

// SIGINT and SIGTERM remove the temporary pack of the conversion under way, print a_Message
// (when not null) on standard error and end the process by that signal.
void EndOnSignalsWithoutPartialPack(const char* a_Message);
