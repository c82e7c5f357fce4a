#pragma once

#include <cstddef>
#include <functional>

// A thread with a stack of a size the caller sets, the stand-in for a C runtime thread start with an explicit stack
// size. The owner joins it; a thread that owns its own NativeThread (and destroys it) detaches instead.
namespace platform {

class NativeThread {
public:
    NativeThread() = default;
    ~NativeThread();
    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // 0, or the errno of the failed start (EINVAL for a stack below the system minimum, EAGAIN, ...); a failed start
    // also sets the calling thread's last error to the system's code for it, as a thread start there does. Starting
    // a thread while one is still held fails with EBUSY.
    int Start(std::size_t stackBytes, std::function<void()> body) noexcept;
    bool Joinable() const noexcept { return started_; }
    // Waits for the thread's end; false (and nothing done) on the thread itself or without a thread.
    bool Join() noexcept;
    bool IsCurrent() const noexcept;

private:
    unsigned long handle_ = 0;
    bool started_ = false;
};

// Tests only: the next start fails with `error` (an errno) where the system would refuse it, as a system out of
// threads or memory makes it fail; 0: none.
void FailNextThreadStartForTesting(int error) noexcept;

// The stack size of the calling thread.
std::size_t CurrentThreadStackSize() noexcept;

}  // namespace platform
