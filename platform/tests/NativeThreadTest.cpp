#include "platform/core/NativeThread.h"

#include "platform/core/LastError.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace native_thread_test {
namespace {

// The C library may hand a thread a cached stack somewhat larger than asked; one larger than the default (8 MiB
// here) shows the size is applied.
TEST(NativeThread, RunsItsBodyOnAStackOfTheAskedSize) {
    constexpr std::size_t kStack = 16u << 20;
    platform::NativeThread thread;
    std::size_t stack = 0;
    bool current = false;
    ASSERT_EQ(thread.Start(kStack, [&] {
        stack = platform::CurrentThreadStackSize();
        current = thread.IsCurrent();
    }), 0);
    EXPECT_TRUE(thread.Joinable());
    EXPECT_FALSE(thread.IsCurrent());
    EXPECT_TRUE(thread.Join());
    EXPECT_GE(stack, kStack);
    EXPECT_TRUE(current);
    EXPECT_FALSE(thread.Joinable());
    EXPECT_FALSE(thread.Join());
}

TEST(NativeThread, ARefusedStartReportsItsErrorAndASecondStartWaitsForTheFirst) {
    platform::NativeThread thread;
    platform::SetLastError(0);
    EXPECT_EQ(thread.Start(1, [] {}), EINVAL);
    EXPECT_EQ(platform::GetLastError(), 87u);  // an invalid parameter
    EXPECT_FALSE(thread.Joinable());
    std::atomic<int> runs{0};
    ASSERT_EQ(thread.Start(1 << 20, [&] { ++runs; }), 0);
    EXPECT_EQ(thread.Start(1 << 20, [&] { ++runs; }), EBUSY);
    thread.Join();
    EXPECT_EQ(runs, 1);
}

// A start the system refuses for want of threads or memory (EAGAIN) reads as the system's want of memory (8), not
// as the table's file in use; only the next start fails.
TEST(NativeThread, AStartRefusedForWantOfResourcesSetsTheSystemsCodeForIt) {
    platform::NativeThread thread;
    platform::SetLastError(0);
    platform::FailNextThreadStartForTesting(EAGAIN);
    EXPECT_EQ(thread.Start(1 << 20, [] {}), EAGAIN);
    EXPECT_EQ(platform::GetLastError(), 8u);
    EXPECT_FALSE(thread.Joinable());
    EXPECT_EQ(thread.Start(1 << 20, [] {}), 0);
    EXPECT_TRUE(thread.Join());
}

}  // namespace
}  // namespace native_thread_test
