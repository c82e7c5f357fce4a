/*
 * Defines fsync for the whole program, counting calls per thread before passing each to the
 * kernel.
 */
#include "SyncCallCounter.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

thread_local int t_fsyncCalls = 0;

}  // namespace

extern "C" int fsync(int fd) {
    ++t_fsyncCalls;
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace platform::testing {

int ThreadFsyncCalls() { return t_fsyncCalls; }

}  // namespace platform::testing
