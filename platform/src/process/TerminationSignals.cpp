#include "platform/process/TerminationSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

sigset_t TerminationSet() noexcept {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kSignals) sigaddset(&set, signal);
    return set;
}

// What the handler may touch: lock-free atomics only.
std::atomic<int> wakeFd{-1};
std::atomic<int> firstCaught{0};
std::atomic<int> handlersRunning{0};
struct sigaction previous[2];

static_assert(std::atomic<int>::is_always_lock_free);

void OnSignal(int signal) {
    const int savedErrno = errno;
    handlersRunning.fetch_add(1);
    int none = 0;
    firstCaught.compare_exchange_strong(none, signal);
    if (const int fd = wakeFd.load(); fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(signal);
        static_cast<void>(::write(fd, &byte, 1));  // non-blocking: a full pipe already says enough
    }
    handlersRunning.fetch_sub(1);
    errno = savedErrno;
}

}  // namespace

TerminationWatch::TerminationWatch() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_ = UniqueFd(ends[0]);
    write_ = UniqueFd(ends[1]);
    wakeFd.store(write_.Get());
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous[i]);
    installed_ = true;
}

TerminationWatch::~TerminationWatch() {
    if (!installed_) return;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous[i], nullptr);
    // A handler that started on another thread before the dispositions went back may still be about to write: the
    // pipe is closed only once none is running.
    wakeFd.store(-1);
    while (handlersRunning.load() != 0) ::sched_yield();
}

int TerminationWatch::Caught() {
    if (caught_ == 0 && read_) {
        unsigned char byte = 0;
        if (::read(read_.Get(), &byte, 1) == 1) caught_ = byte;
    }
    return caught_;
}

int TerminationWatch::WaitFor(int fd) {
    if (!installed_) {
        pollfd entry{fd, POLLIN, 0};
        while (::poll(&entry, 1, -1) < 0 && errno == EINTR) {
        }
        return 0;
    }
    for (;;) {
        if (const int signal = Caught(); signal != 0) return signal;
        pollfd entries[2] = {{fd, POLLIN, 0}, {read_.Get(), POLLIN, 0}};
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        // The signal first when both are ready: a Ctrl-C reaches the child and us at once.
        if (const int signal = Caught(); signal != 0) return signal;
        if (ready < 0 || entries[0].revents != 0) return 0;
    }
}

int CaughtTerminationSignal() noexcept { return firstCaught.load(); }

void BlockTerminationSignals() noexcept {
    const sigset_t set = TerminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() noexcept {
    const sigset_t set = TerminationSet();
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    return signal;
}

void EndWithSignal(int signal) noexcept {
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    ::sigaction(signal, &defaults, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    std::raise(signal);
    // A signal whose default is not to end the process (none of ours): end with its code all the same.
    std::_Exit(TerminationExitCode(signal));
}

}  // namespace platform
