#pragma once

namespace platform::testing {

// For the life of the object the calling thread is held to file modes as any other user is: it leaves the
// capabilities that let root read, write and search past them out of its effective set (capabilities are the
// thread's own, so other threads keep theirs), and takes them back when the object goes. A test running as root
// gets a real "access denied" from the kernel this way. Where the thread holds no such capability, Dropped() is
// false and the test skips.
class ThreadWithoutAccessOverride {
public:
    ThreadWithoutAccessOverride();
    ~ThreadWithoutAccessOverride();
    ThreadWithoutAccessOverride(const ThreadWithoutAccessOverride&) = delete;
    ThreadWithoutAccessOverride& operator=(const ThreadWithoutAccessOverride&) = delete;

    bool Dropped() const noexcept { return dropped_; }

private:
    unsigned effective_ = 0;  // the first word of the effective set as it was
    bool dropped_ = false;
};

}  // namespace platform::testing
