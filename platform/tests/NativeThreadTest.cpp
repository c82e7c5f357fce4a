#include "platform/NativeThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace native_thread_test {
namespace {

TEST(NativeThread, RunsItsBodyOnAStackOfTheAskedSize) {
    platform::NativeThread thread;
    std::size_t stack = 0;
    bool current = false;
    ASSERT_EQ(thread.Start(4194304, [&] {
        stack = platform::CurrentThreadStackSize();
        current = thread.IsCurrent();
    }), 0);
    EXPECT_TRUE(thread.Joinable());
    EXPECT_FALSE(thread.IsCurrent());
    EXPECT_TRUE(thread.Join());
    EXPECT_EQ(stack, 4194304u);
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
