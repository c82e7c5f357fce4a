#include "platform/core/NativeThread.h"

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
    EXPECT_EQ(thread.Start(1, [] {}), EINVAL);
    EXPECT_FALSE(thread.Joinable());
    std::atomic<int> runs{0};
    ASSERT_EQ(thread.Start(1 << 20, [&] { ++runs; }), 0);
    EXPECT_EQ(thread.Start(1 << 20, [&] { ++runs; }), EBUSY);
    thread.Join();
    EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace native_thread_test
