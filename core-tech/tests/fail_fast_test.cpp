#include "core_tech/assertion.h"
#include "core_tech/fail_fast.h"
#include "core_tech/library_startup.h"
#include "core_tech/testing/assertion_sink_override.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace core_tech::v1 {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

constexpr assertion_record first_record{"x == 1", "fail_fast_test", "check", 17};
constexpr assertion_record second_record{"y == 2", "fail_fast_test", "", 18};

std::atomic<int> sink_calls{0};

// Prints each call; a second call (which must never happen) ends the process with exit code 3.
void recording_sink(const assertion_record* record, int kind) {
    const int call = ++sink_calls;
    std::fprintf(stderr, "sink call %d: [%d] %s %s %d %s\n", call, kind, record->source_file, record->function,
                 record->line, record->expression);
    if (call > 1) ::_exit(3);
}

void returning_sink(const assertion_record* record, int kind) { recording_sink(record, kind); }

void throwing_sink(const assertion_record* record, int kind) {
    recording_sink(record, kind);
    throw std::runtime_error("sink failed");
}

void nesting_sink(const assertion_record* record, int kind) {
    recording_sink(record, kind);
    assertion_failed(&second_record, 1);  // an assertion raised while the first is being logged
}

class FailFastDeathTest : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FailFastDeathTest, EndsWithTheFastFailCodeAndNoExitHandlers) {
    EXPECT_EXIT(
        {
            std::atexit([] { std::fputs("atexit ran\n", stderr); });
            fail_fast();
        },
        KilledBySignal(SIGABRT), AllOf(HasSubstr("fail-fast: code 0x00000007 at 0x"), Not(HasSubstr("atexit ran"))));
}

TEST_F(FailFastDeathTest, BypassesAnAbortHandler) {
    EXPECT_EXIT(
        {
            std::signal(SIGABRT, [](int) { ::_exit(0); });
            fail_fast();
        },
        KilledBySignal(SIGABRT), "fail-fast");
}

TEST_F(FailFastDeathTest, WithoutTheInterruptTheExceptionCodeIsReported) {
    EXPECT_EXIT(
        {
            detail::fast_fail_available = false;  // as on a processor without the fast-fail interrupt
            fail_fast();
        },
        KilledBySignal(SIGABRT), "fail-fast: code 0xc0000602 at 0x");
}

TEST_F(FailFastDeathTest, AssertionReachesTheSinkThenEndsTheProcess) {
    EXPECT_EXIT(
        {
            testing::exchange_assertion_sink(&returning_sink);
            assertion_failed(&first_record, 1);
        },
        KilledBySignal(SIGABRT),
        "sink call 1: \\[1\\] fail_fast_test check 17 x == 1\n(.|\n)*fail-fast: code 0x00000007");
}

TEST_F(FailFastDeathTest, ReportAssertionUsesKindTwo) {
    EXPECT_EXIT(
        {
            testing::exchange_assertion_sink(&returning_sink);
            report_assertion(&second_record);
        },
        KilledBySignal(SIGABRT), "sink call 1: \\[2\\] fail_fast_test  18 y == 2");
}

TEST_F(FailFastDeathTest, ASinkThatThrowsStillEndsTheProcess) {
    EXPECT_EXIT(
        {
            testing::exchange_assertion_sink(&throwing_sink);
            assertion_failed(&first_record, 2);
        },
        KilledBySignal(SIGABRT), "sink call 1(.|\n)*fail-fast");
}

TEST_F(FailFastDeathTest, AnAssertionInsideTheSinkDoesNotRecurse) {
    EXPECT_EXIT(
        {
            testing::exchange_assertion_sink(&nesting_sink);
            assertion_failed(&first_record, 2);
        },
        KilledBySignal(SIGABRT), "sink call 1(.|\n)*fail-fast");
}

// The first thread's sink waits (bounded) until a second sink call would have happened; the second thread's
// assertion must skip the sink and end the process instead.
std::mutex gate_mutex;
std::condition_variable gate;
bool never = false;

void blocking_sink(const assertion_record* record, int kind) {
    recording_sink(record, kind);
    std::unique_lock lock(gate_mutex);
    gate.wait_for(lock, std::chrono::seconds(30), [] { return never; });
}

TEST_F(FailFastDeathTest, TwoThreadsFailingTogetherCallTheSinkOnce) {
    EXPECT_EXIT(
        {
            testing::exchange_assertion_sink(&blocking_sink);
            std::atomic<bool> first_in_sink{false};
            std::thread first([&] {
                first_in_sink = true;
                assertion_failed(&first_record, 2);
            });
            while (!first_in_sink.load() || sink_calls.load() == 0) std::this_thread::yield();
            std::thread second([] { assertion_failed(&second_record, 2); });
            first.join();
            second.join();
        },
        KilledBySignal(SIGABRT), "sink call 1(.|\n)*fail-fast");
}

TEST(ThreadLocalData, OneRecordPerThread) {
    thread_local_data* mine = get_thread_local_data();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(get_thread_local_data(), mine);
    EXPECT_EQ(std::memcmp(mine->tag, "CORE_TLD", 8), 0);
    EXPECT_NE(mine->owner, nullptr);
    EXPECT_EQ(mine->context_slot, nullptr);
    EXPECT_EQ(mine->report_depth, 0);

    mine->report_depth = 3;
    thread_local_data* theirs = nullptr;
    const void* their_owner = nullptr;
    int their_depth = -1;
    std::thread other([&] {
        theirs = get_thread_local_data();
        their_owner = theirs->owner;
        their_depth = theirs->report_depth;
    });
    other.join();
    EXPECT_NE(theirs, mine);
    EXPECT_NE(their_owner, mine->owner);
    EXPECT_EQ(their_depth, 0) << "a new thread starts with its own zeroed record";
    EXPECT_EQ(get_thread_local_data()->report_depth, 3);
    mine->report_depth = 0;
}

}  // namespace
}  // namespace core_tech::v1
