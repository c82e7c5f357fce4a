#pragma once

#include "platform/core/UniqueFd.h"

// SIGTERM and SIGINT (Ctrl-C), the signals that ask a program of ours to end. A program that has something of its
// own to end first, such as a helper it started as another user, watches for them: for the life of a watch the
// signal no longer ends the process at once. The handler only notes the signal and writes one byte into the watch's
// pipe; the program's own thread sees it, ends what it started and winds its run up, and at the very end ends itself
// with the same signal, so its parent learns what ended it. A long-running service instead blocks them in every
// thread and waits for one.
namespace platform {

class TerminationWatch {
public:
    // Catches SIGTERM and SIGINT from now on; IsValid() is false (and nothing is caught) when the pipe could not be
    // made. One watch at a time.
    TerminationWatch();
    // Puts back the dispositions the signals had before.
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

    bool IsValid() const noexcept { return installed_; }
    // Waits until `fd` (a child's pidfd) becomes readable or a signal is caught: the signal's number, or 0 once the
    // descriptor is ready and no signal came. A signal caught earlier in this watch's life is returned at once.
    int WaitFor(int fd);
    // The signal this watch caught (without waiting); 0 when none.
    int Caught();

private:
    UniqueFd read_;
    UniqueFd write_;
    bool installed_ = false;
    int caught_ = 0;
};

// The first SIGTERM or SIGINT any watch of this process caught; 0 when none did.
int CaughtTerminationSignal() noexcept;

// The code a run ended by `signal` ends with, as a shell reports such a program: 128 + the signal's number.
constexpr int TerminationExitCode(int signal) noexcept { return 128 + signal; }

// Keeps SIGTERM and SIGINT from interrupting any thread; call before the first thread starts, so every thread
// inherits the mask.
void BlockTerminationSignals() noexcept;
// Waits until SIGTERM or SIGINT arrives (blocked by BlockTerminationSignals); returns its number.
int WaitForTerminationSignal() noexcept;

// Ends the process by `signal` with its default action (after the program's own clean-up): the status its parent
// sees is that of a process the signal ended.
[[noreturn]] void EndWithSignal(int signal) noexcept;

}  // namespace platform
