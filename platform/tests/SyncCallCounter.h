#pragma once

// Counts the fsync() calls of the calling thread: this test program defines fsync itself, forwarding each call to
// the kernel, so that a test can see a sync that changes nothing visible.
namespace platform::testing {

int ThreadFsyncCalls();

}  // namespace platform::testing
