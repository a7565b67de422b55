/*
 * Turns a signal that ends the run into removal of temporaries followed by death from that same
 * signal, and lets a scope hold such signals back. Installing, masking and blocking all draw on
 * one signal list.
 */
#include "support/EndingSignals.h"

#include "support/cWholeFileWriter.h"

#include <pthread.h>
#include <unistd.h>

#include <cstring>

namespace
{

const char* volatile g_EndMessage = nullptr;

sigset_t EndingSet()
{
    sigset_t Set;
    sigemptyset(&Set);
    for (int Signal : ENDING_SIGNALS)
    {
        sigaddset(&Set, Signal);
    }
    return Set;
}

extern "C" void RemoveTemporariesAndEnd(int a_Signal)
{
    cWholeFileWriter::RemoveTemporaries();
    const char* Message = g_EndMessage;
    if (Message != nullptr)
    {
        // Plain write, since stdio is not async-signal-safe.
        ssize_t Ignored = write(STDERR_FILENO, Message, strlen(Message));
        (void)Ignored;
    }
    signal(a_Signal, SIG_DFL);
    // The signal is blocked while its handler runs, so this one stays pending and ends the process
    // by the default action once the handler returns.
    raise(a_Signal);
}

} // namespace

void HandleEndingSignals(void (*a_Handler)(int))
{
    struct sigaction Action;
    memset(&Action, 0, sizeof(Action));
    Action.sa_handler = a_Handler;
    // A second ending signal waits until the handler returns, so it cannot interrupt the removal.
    Action.sa_mask = EndingSet();
    Action.sa_flags = 0;
    for (int Signal : ENDING_SIGNALS)
    {
        struct sigaction Before;
        if ((sigaction(Signal, nullptr, &Before) == 0) && (Before.sa_handler != SIG_IGN))
        {
            sigaction(Signal, &Action, nullptr);
        }
    }
}

void EndOnSignalsRemovingTemporaries(const char* a_Message)
{
    // Set before the handlers go in, so the first signal finds it; only the pointer is kept, so
    // the text must outlive them.
    g_EndMessage = a_Message;
    HandleEndingSignals(RemoveTemporariesAndEnd);
}

void RestoreChildSignal()
{
    signal(SIGCHLD, SIG_DFL);
}

cEndingSignalsBlocked::cEndingSignalsBlocked()
{
    sigset_t Ending = EndingSet();
    pthread_sigmask(SIG_BLOCK, &Ending, &m_Before);
}

cEndingSignalsBlocked::~cEndingSignalsBlocked()
{
    // Puts back the whole earlier mask, so an inner scope leaves an outer one's signals blocked.
    pthread_sigmask(SIG_SETMASK, &m_Before, nullptr);
}
