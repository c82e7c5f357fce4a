/*
 * Lets a thread collect SIGTERM and SIGINT synchronously. Block them before starting other
 * threads, which inherit the mask; otherwise a signal's default action can end the process.
 */
#include "platform/com/ServiceSignals.h"

#include <csignal>
#include <pthread.h>

namespace platform {
namespace {

sigset_t TerminationSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

}  // namespace

void BlockTerminationSignals() noexcept {
    const sigset_t set = TerminationSet();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() noexcept {
    const sigset_t set = TerminationSet();
    int signal = 0;
    while (sigwait(&set, &signal) != 0) {
    }
    return signal;
}

}  // namespace platform
