/*
 * Tests WaitForMultipleObjectsEx on eventfd descriptors, which are readable, and so signalled,
 * while their counter is above zero. Event makes one in a chosen state, Signal raises it, and
 * reading it takes the signal back. The third argument selects waiting for all handles instead of
 * any one, and the fourth is the time-out in milliseconds.
 */
#include "platform/native/Wait.h"

#include "platform/core/LastError.h"
#include "platform/core/UniqueFd.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

namespace platform {
namespace {

UniqueFd Event(bool signalled) {
    UniqueFd event(::eventfd(signalled ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK));
    EXPECT_TRUE(event.IsValid());
    return event;
}

void Signal(int event) {
    // An eventfd takes writes of eight bytes and adds the value to its counter, hence the 64-bit
    // type.
    const std::uint64_t one = 1;
    ASSERT_EQ(::write(event, &one, sizeof one), static_cast<ssize_t>(sizeof one));
}

// Counts how often the calling thread gave up the processor by blocking; RUSAGE_THREAD keeps other
// threads out of the number.
long VoluntarySwitchesOfThisThread() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

TEST(WaitForMultipleObjects, AnyReturnsTheFirstSignalledHandle) {
    UniqueFd quiet = Event(false);
    UniqueFd ready = Event(true);
    const int handles[] = {quiet.Get(), ready.Get()};
    EXPECT_EQ(WaitForMultipleObjectsEx(2, handles, false, INFINITE, false), WAIT_OBJECT_0 + 1);
    // A count of 1 hides the signalled second handle, so only the quiet one is looked at.
    EXPECT_EQ(WaitForMultipleObjectsEx(1, handles, false, 0, false), WAIT_TIMEOUT);
}

TEST(WaitForMultipleObjects, AllReturnsOnceTheLastHandleIsSignalled) {
    UniqueFd first = Event(true);
    UniqueFd second = Event(false);
    UniqueFd third = Event(false);
    const int handles[] = {first.Get(), second.Get(), third.Get()};
    EXPECT_EQ(WaitForMultipleObjectsEx(3, handles, true, 0, false), WAIT_TIMEOUT);
    std::thread signaller([&] {
        Signal(second.Get());
        Signal(third.Get());
    });
    // The two signals come one after the other, so the wait may find second set and third still
    // clear, and must then go on.
    EXPECT_EQ(WaitForMultipleObjectsEx(3, handles, true, INFINITE, false), WAIT_OBJECT_0);
    signaller.join();
}

TEST(WaitForMultipleObjects, AllCountsOnlyHandlesSignalledTogether) {
    UniqueFd first = Event(true);
    UniqueFd second = Event(false);
    const int handles[] = {first.Get(), second.Get()};
    // The first is taken back before the second comes: the wait goes on until both hold at once.
    std::thread signaller([&] {
        std::uint64_t value = 0;
        // Reading resets the counter to 0, so first is no longer signalled.
        ASSERT_EQ(::read(first.Get(), &value, sizeof value), static_cast<ssize_t>(sizeof value));
        Signal(second.Get());
    });
    // Joined before the wait so that the state is fixed: first clear, second set.
    signaller.join();
    EXPECT_EQ(WaitForMultipleObjectsEx(2, handles, true, 0, false), WAIT_TIMEOUT);
    Signal(first.Get());
    EXPECT_EQ(WaitForMultipleObjectsEx(2, handles, true, INFINITE, false), WAIT_OBJECT_0);
}

TEST(WaitForMultipleObjects, AllSleepsOnTheHandlesInsteadOfPolling) {
    UniqueFd ready = Event(true);
    UniqueFd quiet = Event(false);
    const int handles[] = {ready.Get(), quiet.Get()};
    // One handle stays signalled for the whole time-out; a wait that sleeps and looks again wakes up again and
    // again, one that waits on the other handle wakes once.
    const long before = VoluntarySwitchesOfThisThread();
    EXPECT_EQ(WaitForMultipleObjectsEx(2, handles, true, 100, false), WAIT_TIMEOUT);
    // A look every millisecond would block about 100 times in the 100 ms; the limit of 5 leaves
    // room for a few incidental switches.
    EXPECT_LE(VoluntarySwitchesOfThisThread() - before, 5);
}

TEST(WaitForMultipleObjects, AClosedHandleFailsTheWait) {
    UniqueFd ready = Event(true);
    int closed = ::eventfd(0, EFD_CLOEXEC);
    ASSERT_GE(closed, 0);
    ::close(closed);
    const int handles[] = {ready.Get(), closed};
    // The time-out is infinite, so a stale descriptor that was merely ignored would hang the test
    // instead of failing it.
    EXPECT_EQ(WaitForMultipleObjectsEx(2, handles, true, INFINITE, false), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
}

}  // namespace
}  // namespace platform
