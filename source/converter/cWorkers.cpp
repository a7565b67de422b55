#include "converter/cWorkers.h"

#include "support/EndingSignals.h"
#include "support/cWholeFileWriter.h"


#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>

static_assert(CLOCKS_PER_SEC == 1000000, "clock() ticks are microseconds");

namespace
{

// What the parent's signal handler works with; the main code changes it only with the ending
// signals blocked.
volatile sig_atomic_t g_Signal = 0; // the ending signal once the run is asked to end
pid_t* g_WorkerPids = nullptr;      // one slot per job, 0 when free
int g_WorkerSlots = 0;

// The parent passes the signal on to every worker and lets its loop wind the run down.
extern "C" void ForwardToWorkers(int a_Signal)
{
    g_Signal = a_Signal;
    for (int Slot = 0; Slot < g_WorkerSlots; ++Slot)
    {
        if (g_WorkerPids[Slot] > 0)
        {
            kill(g_WorkerPids[Slot], a_Signal);
        }
    }
}

// An unlinked file in $TMPDIR (or /tmp) for one worker's standard output; -1 on failure.
int CaptureFile()
{
    const char* Directory = getenv("TMPDIR");
    std::string Template =
        std::string((Directory != nullptr) && (*Directory != '\0') ? Directory : "/tmp") +
        "/region2pak-output.XXXXXX";
    int Descriptor = mkostemp(Template.data(), O_CLOEXEC);
    if (Descriptor >= 0)
    {
        unlink(Template.c_str());
    }
    return Descriptor;
}

std::string ReadAll(int a_Descriptor)
{
    std::string Bytes;
    char Piece[65536];
    for (;;)
    {
        ssize_t Got = read(a_Descriptor, Piece, sizeof(Piece));
        if ((Got < 0) && (errno == EINTR))
        {
            continue;
        }
        if (Got <= 0)
        {
            return Bytes;
        }
        Bytes.append(Piece, static_cast<size_t>(Got));
    }
}

// The result frame a worker sends back: "RESULT ENTERED LEFTOUT PACKLEFT TILEENTITIES ENTITIES
// BIOMECHUNKS RECORDERRNO REUSED COMPRESSED\n" and the failure text up to
// the end of the pipe. Kept well below the pipe's capacity, so the worker never waits on it.
std::string ResultFrame(const sBatchFile& a_File)
{
    const sConversionReport& Report = a_File.m_Report;
    std::string Frame = std::to_string(a_File.m_Result) + " " + std::to_string(Report.m_Entered) +
                        " " + std::to_string(Report.m_LeftOut) + " " +
                        std::to_string(static_cast<int>(Report.m_PackLeft)) + " " +
                        std::to_string(Report.m_LeftInRegion.m_TileEntities) + " " +
                        std::to_string(Report.m_LeftInRegion.m_Entities) + " " +
                        std::to_string(Report.m_LeftInRegion.m_BiomeChunks) + " " +
                        std::to_string(Report.m_RecordErrno) + " " +
                        std::to_string(Report.m_Reused) + " " +
                        std::to_string(Report.m_Compressed) + "\n";
    return Frame + Report.m_Failure.substr(0, 3000);
}

bool ParseResultFrame(const std::string& a_Frame, sBatchFile& a_File)
{
    size_t LineEnd = a_Frame.find('\n');
    if (LineEnd == std::string::npos)
    {
        return false;
    }
    std::istringstream Line(a_Frame.substr(0, LineEnd));
    sConversionReport& Report = a_File.m_Report;
    int PackLeft = 0;
    sLeftInRegion& Left = Report.m_LeftInRegion;
    if (!(Line >> a_File.m_Result >> Report.m_Entered >> Report.m_LeftOut >> PackLeft >>
          Left.m_TileEntities >> Left.m_Entities >> Left.m_BiomeChunks >> Report.m_RecordErrno >>
          Report.m_Reused >> Report.m_Compressed))
    {
        return false;
    }
    Report.m_PackLeft = static_cast<ePackLeft>(PackLeft);
    Report.m_Failure = a_Frame.substr(LineEnd + 1);
    return true;
}

// A worker: converts one file with its standard output on a_Output and sends the result frame
// on a_ResultPipe. Signals are blocked on entry (a_Before is the mask to return to).
[[noreturn]] void RunWorker(sBatchFile& a_File, const sBatchOptions& a_Options, int a_Output,
                            int a_ResultPipe, pid_t a_Parent, const sigset_t& a_Before)
{
    // A worker whose parent is gone ends too, and cleans up as on Ctrl-C.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    g_WorkerSlots = 0;
    EndOnSignalsRemovingTemporaries(nullptr);
    sigprocmask(SIG_SETMASK, &a_Before, nullptr);
    if (getppid() != a_Parent)
    {
        _exit(1);
    }
    if (dup2(a_Output, STDOUT_FILENO) < 0)
    {
        _exit(1);
    }
    close(a_Output);
    // Line by line, so that a worker killed outright leaves every whole line it printed.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ConvertFile(a_File, a_Options);
    std::cout.flush();
    bool Flushed = (fflush(stdout) == 0);
    const std::string Frame = ResultFrame(a_File);
    bool Sent = Support::WriteAll(a_ResultPipe, Frame.data(), Frame.size());
    _exit((Flushed && Sent) ? 0 : 1);
}

// Each worker converts its file's chunks on all N threads of -j N, so one worker at a time keeps
// every core busy up to the last chunk of the run, where a worker per file would leave the
// largest file alone at the end.
constexpr size_t WORKERS_AT_A_TIME = 1;

// The status of a worker that could not be waited for.
constexpr int LOST_STATUS = -1;

struct sJob
{
    pid_t m_Pid = 0; // 0: a free slot
    size_t m_File = 0;
    int m_Output = -1;
    int m_ResultPipe = -1;
};

class cPool
{
  public:
    cPool(std::vector<sBatchFile>& a_Files, const sBatchOptions& a_Options, cRunStatus& a_Status)
        : m_Files(a_Files), m_Options(a_Options), m_Status(a_Status), m_Jobs(WORKERS_AT_A_TIME),
          m_Pids(WORKERS_AT_A_TIME, 0), m_Slots(WORKERS_AT_A_TIME), m_Outputs(a_Files.size()),
          m_Finished(a_Files.size(), false)
    {
        g_WorkerPids = m_Pids.data();
        g_WorkerSlots = WORKERS_AT_A_TIME;
        HandleEndingSignals(ForwardToWorkers);
    }
    ~cPool()
    {
        cEndingSignalsBlocked Blocked;
        g_WorkerSlots = 0;
        g_WorkerPids = nullptr;
    }
    cPool(const cPool&) = delete;
    cPool& operator=(const cPool&) = delete;

    int Run()
    {
        for (;;)
        {
            StartJobs();
            PrintFinished();
            if (m_Running == 0)
            {
                return g_Signal;
            }
            ReapOne();
        }
    }

  private:
    // Starts jobs while slots are free and the run is not ending.
    void StartJobs()
    {
        while ((m_Running < m_Jobs) && (g_Signal == 0))
        {
            while ((m_Next < m_Files.size()) &&
                   (m_Files[m_Next].m_State != sBatchFile::eState::Convert))
            {
                m_Finished[m_Next++] = true; // nothing to print
            }
            if (m_Next == m_Files.size())
            {
                return;
            }
            std::string Error;
            if (!Start(m_Next, Error))
            {
                if (m_Running > 0)
                {
                    return; // try again once a worker has ended
                }
                FailUnstarted(m_Next, Error);
            }
            m_Next++;
        }
    }

    bool Start(size_t a_File, std::string& a_Error)
    {
        int Output = CaptureFile();
        int Pipe[2] = {-1, -1};
        if ((Output < 0) || (pipe2(Pipe, O_CLOEXEC) != 0))
        {
            a_Error = "cannot capture a worker's output: " + std::string(strerror(errno));
            CloseAll({Output, Pipe[0], Pipe[1]});
            return false;
        }
        cEndingSignalsBlocked Blocked;
        if (g_Signal != 0)
        {
            CloseAll({Output, Pipe[0], Pipe[1]});
            return true; // the run is ending; the file stays unconverted
        }
        fflush(stdout); // nothing buffered may be printed twice
        // What stands at the pack's name now, for the words if the worker ends without a result.
        m_Files[a_File].m_PackBefore = sPackIdentity::Of(m_Files[a_File].PackPath());
        pid_t Parent = getpid();
        pid_t Pid = fork();
        if (Pid == 0)
        {
            close(Pipe[0]);
            CloseOtherWorkers();
            RunWorker(m_Files[a_File], m_Options, Output, Pipe[1], Parent, Blocked.Before());
        }
        if (Pid < 0)
        {
            a_Error = "cannot start a worker: " + std::string(strerror(errno));
            CloseAll({Output, Pipe[0], Pipe[1]});
            return false;
        }
        close(Pipe[1]);
        size_t Slot = FreeSlot();
        m_Pids[Slot] = Pid;
        m_Slots[Slot] = {Pid, a_File, Output, Pipe[0]};
        m_Running++;
        return true;
    }

    // In a new worker: the capture files and pipes of the workers before it are not its own.
    void CloseOtherWorkers()
    {
        for (size_t Slot = 0; Slot < m_Pids.size(); ++Slot)
        {
            if (m_Pids[Slot] != 0)
            {
                CloseAll({m_Slots[Slot].m_Output, m_Slots[Slot].m_ResultPipe});
            }
        }
    }

    size_t FreeSlot() const
    {
        size_t Slot = 0;
        while (m_Pids[Slot] != 0)
        {
            Slot++;
        }
        return Slot;
    }

    static void CloseAll(std::initializer_list<int> a_Descriptors)
    {
        for (int Descriptor : a_Descriptors)
        {
            if (Descriptor >= 0)
            {
                close(Descriptor);
            }
        }
    }

    void FailUnstarted(size_t a_File, const std::string& a_Error)
    {
        sBatchFile& File = m_Files[a_File];
        File.m_bDone = true;
        File.m_Result = 0;
        File.m_Report.m_Failure = a_Error;
        m_Finished[a_File] = true;
        m_Status.FileDone(File);
    }

    void ReapOne()
    {
        int Status = 0;
        rusage Usage;
        pid_t Pid = wait4(-1, &Status, 0, &Usage);
        if ((Pid < 0) && (errno == ECHILD))
        {
            // No child is left to wait for (reaped unseen): every running worker has ended
            // without its result.
            LoseRunning();
            return;
        }
        if (Pid <= 0)
        {
            return; // interrupted by a signal: the loop looks again
        }
        for (size_t Slot = 0; Slot < m_Pids.size(); ++Slot)
        {
            if (m_Pids[Slot] == Pid)
            {
                ReleaseSlot(Slot);
                Collect(m_Slots[Slot], Status, Usage);
                return;
            }
        }
    }

    void ReleaseSlot(size_t a_Slot)
    {
        {
            cEndingSignalsBlocked Blocked;
            m_Pids[a_Slot] = 0;
        }
        m_Running--;
    }

    void LoseRunning()
    {
        for (size_t Slot = 0; Slot < m_Pids.size(); ++Slot)
        {
            if (m_Pids[Slot] != 0)
            {
                ReleaseSlot(Slot);
                rusage Usage;
                memset(&Usage, 0, sizeof(Usage));
                Collect(m_Slots[Slot], LOST_STATUS, Usage);
            }
        }
    }

    void Collect(const sJob& a_Job, int a_Status, const rusage& a_Usage)
    {
        sBatchFile& File = m_Files[a_Job.m_File];
        lseek(a_Job.m_Output, 0, SEEK_SET);
        std::string Output = ReadAll(a_Job.m_Output);
        std::string Frame = ReadAll(a_Job.m_ResultPipe);
        CloseAll({a_Job.m_Output, a_Job.m_ResultPipe});
        bool bExited =
            (a_Status != LOST_STATUS) && WIFEXITED(a_Status) && (WEXITSTATUS(a_Status) == 0);
        if (bExited && ParseResultFrame(Frame, File))
        {
            Finish(a_Job.m_File, Output);
            return;
        }
        cWholeFileWriter::RemoveLeftBy(a_Job.m_Pid, File.WorldFolder());
        if ((a_Status != LOST_STATUS) && WIFSIGNALED(a_Status) &&
            (WTERMSIG(a_Status) == g_Signal))
        {
            return; // ended with the run: not finished, its old pack left as it was
        }
        FailEnded(File, a_Status);
        std::ostringstream TimeLine;
        PrintTimeLine(TimeLine, a_Usage.ru_utime.tv_sec + a_Usage.ru_stime.tv_sec +
                                    (a_Usage.ru_utime.tv_usec + a_Usage.ru_stime.tv_usec) / 1e6);
        Finish(a_Job.m_File, Output + TimeLine.str());
    }

    // A worker that ended without its result: the file failed; what stands at the pack's name
    // stays (a pack renamed in place before the worker ended is not the earlier one), or else it
    // gets an empty one.
    static void FailEnded(sBatchFile& a_File, int a_Status)
    {
        std::string How =
            (a_Status == LOST_STATUS) ? "ended and could not be waited for"
            : WIFSIGNALED(a_Status)
                ? "ended by signal " + std::to_string(WTERMSIG(a_Status)) + " (" +
                      strsignal(WTERMSIG(a_Status)) + ")"
                : "ended with status " + std::to_string(WEXITSTATUS(a_Status)) + " and no result";
        a_File.m_Result = 0;
        a_File.m_Report = sConversionReport();
        a_File.m_Report.m_Failure = "the worker converting it " + How;
        a_File.m_Report.m_LeftOut = cDeOrvash::ChunksNamedIn(a_File.m_RegionName, a_File.m_Folder);
        if (!cDeOrvash::LeaveFailedPack(a_File.m_PackName, a_File.m_PackBefore, a_File.m_Report,
                                        a_File.m_Folder))
        {
            a_File.m_Report.m_Failure += "; no empty pack could be left either";
        }
    }

    void Finish(size_t a_File, const std::string& a_Output)
    {
        m_Files[a_File].m_bDone = true;
        m_Outputs[a_File] = a_Output;
        m_Finished[a_File] = true;
        m_Status.FileDone(m_Files[a_File]);
    }

    // Prints the outputs of finished files in listing order, up to the first unfinished one.
    void PrintFinished()
    {
        bool bHidden = false;
        while ((m_NextPrint < m_Files.size()) && m_Finished[m_NextPrint])
        {
            std::string& Output = m_Outputs[m_NextPrint];
            if (!Output.empty() && !bHidden)
            {
                m_Status.BeforeOutput();
                bHidden = true;
            }
            fwrite(Output.data(), 1, Output.size(), stdout);
            std::string().swap(Output);
            m_NextPrint++;
        }
        fflush(stdout);
        if (bHidden)
        {
            m_Status.Show();
        }
    }

    std::vector<sBatchFile>& m_Files;
    const sBatchOptions& m_Options;
    cRunStatus& m_Status;
    size_t m_Jobs;
    std::vector<pid_t> m_Pids;
    std::vector<sJob> m_Slots;
    std::vector<std::string> m_Outputs;
    std::vector<bool> m_Finished;
    size_t m_Running = 0;
    size_t m_Next = 0;      // next file to start
    size_t m_NextPrint = 0; // next file whose output is due
};

} // namespace

int ConvertInWorkers(std::vector<sBatchFile>& a_Files, const sBatchOptions& a_Options,
                     cRunStatus& a_Status)
{
    cPool Pool(a_Files, a_Options, a_Status);
    return Pool.Run();
}

long ChildrenClockTicks()
{
    rusage Usage;
    if (getrusage(RUSAGE_CHILDREN, &Usage) != 0)
    {
        return 0;
    }
    return (Usage.ru_utime.tv_sec + Usage.ru_stime.tv_sec) * 1000000L + Usage.ru_utime.tv_usec +
           Usage.ru_stime.tv_usec;
}
