#include "platform/core/DirectWake.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace direct_wake_test {
namespace {

using platform::DirectWake;
using Clock = std::chrono::steady_clock;

// Wakes do not add up: any number given before a wait end that one wait, and the next one waits again.
TEST(DirectWake, WakesGivenBeforeAWaitEndThatOneWaitOnly) {
    DirectWake wake;
    for (int i = 0; i < 1000; ++i) wake.Wake();
    EXPECT_TRUE(wake.Wait(0));
    EXPECT_FALSE(wake.Wait(0));
    const auto start = Clock::now();
    EXPECT_FALSE(wake.Wait(30));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(25));
}

// A thread asleep in a wait without limit is woken by another thread's wake.
TEST(DirectWake, WakeFromAnotherThreadEndsAWaitWithoutLimit) {
    DirectWake wake;
    DirectWake back;
    std::thread other([&] {
        for (int i = 0; i < 100; ++i) {
            ASSERT_TRUE(wake.Wait(-1));
            back.Wake();
        }
    });
    for (int i = 0; i < 100; ++i) {
        wake.Wake();
        ASSERT_TRUE(back.Wait(10'000)) << "round " << i;
    }
    other.join();
}

}  // namespace
}  // namespace direct_wake_test
