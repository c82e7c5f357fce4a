/*
 * Runs FailFast in child processes through death tests and checks that SIGABRT ends them with a
 * line on stderr. The first test also installs exit and abort handlers whose output must be
 * missing; the second blocks the signal beforehand.
 */
#include "platform/core/FailFast.h"
#include "platform/native/NtStatus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace platform {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::KilledBySignal;
using ::testing::Not;

struct FailFastCase {
    std::uint32_t code;
    const char* line;
};

TEST(FailFastDeathTest, EndsAtOnceWithTheCodeAndAddress) {
    // This style starts the test binary again for the child instead of just forking, so threads of
    // the parent cannot leave locks held in it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const FailFastCase cases[] = {
        {FAST_FAIL_FATAL_APP_EXIT, "fail-fast: code 0x00000007 at 0x0000000000001234"},
        {static_cast<std::uint32_t>(STATUS_FAIL_FAST_EXCEPTION), "fail-fast: code 0xc0000602 at 0x0000000000001234"},
    };
    for (const FailFastCase& c : cases) {
        EXPECT_EXIT(
            {
                std::atexit([] { std::fputs("exit handler ran\n", stderr); });
                std::signal(SIGABRT, [](int) {
                    std::fputs("abort handler ran\n", stderr);
                    // Had the handler run, the child would exit with 0 and KilledBySignal would
                    // fail as well.
                    std::_Exit(0);
                });
                FailFast(c.code, reinterpret_cast<const void*>(0x1234));
            },
            KilledBySignal(SIGABRT), AllOf(HasSubstr(c.line), Not(HasSubstr("handler ran"))));
    }
}

TEST(FailFastDeathTest, EndsEvenWithAbortBlocked) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, SIGABRT);
            ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            FailFast(FAST_FAIL_FATAL_APP_EXIT, nullptr);
        },
        KilledBySignal(SIGABRT), "fail-fast");
}

}  // namespace
}  // namespace platform
