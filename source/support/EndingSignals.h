// The signals that end a run (hang-up, Ctrl-C, quit, a closed pipe, terminate) and what every
// program does on them: remove the temporaries it has under way and end by that signal, so
// that no half-written file is left and the caller sees how the program ended.
#pragma once

#include <signal.h>

constexpr int ENDING_SIGNALS[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGTERM};

// Installs a_Handler for every ending signal, except one that was ignored when the program
// started (nohup), which stays ignored. Without SA_RESTART, so that a signal wakes a wait.
void HandleEndingSignals(void (*a_Handler)(int));

// On an ending signal: remove this process's temporaries, print a_Message on standard error
// (when not null) and end by that signal.
void EndOnSignalsRemovingTemporaries(const char* a_Message);

// An inherited "ignore SIGCHLD" would make the kernel reap children unseen; children are ours
// to wait for.
void RestoreChildSignal();

// Blocks the ending signals for its lifetime.
class cEndingSignalsBlocked
{
  public:
    cEndingSignalsBlocked();
    ~cEndingSignalsBlocked();
    cEndingSignalsBlocked(const cEndingSignalsBlocked&) = delete;
    cEndingSignalsBlocked& operator=(const cEndingSignalsBlocked&) = delete;

    // The mask before; a forked child returns to it once its own handlers are in place.
    const sigset_t& Before() const { return m_Before; }

  private:
    sigset_t m_Before;
};
