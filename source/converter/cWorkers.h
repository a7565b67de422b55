// Conversions in worker processes: one forked process per region file, one at a time, each
// compressing its file's chunks on a_Options.m_Jobs threads.
// Each worker's standard output goes to an unlinked temporary file and its result comes back
// on a pipe; the parent prints every file's output in listing order, so the run's standard
// output is the one an in-process run gives.
#pragma once

#include "converter/cBatchFile.h"
#include "converter/cRunStatus.h"

#include <vector>

// Converts the entries of a_Files that are to be converted, each in a worker of its own. A worker
// ended by a signal makes its file a failed file (its earlier pack kept, or else an empty one).
// Returns 0, or the ending signal that ended the run early; then every worker has ended and no
// temporary pack is left.
int ConvertInWorkers(std::vector<sBatchFile>& a_Files, const sBatchOptions& a_Options,
                     cRunStatus& a_Status);

// Processor time of every worker that has ended, in clock() ticks.
long ChildrenClockTicks();
