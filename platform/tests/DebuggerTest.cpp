#include "platform/core/Debugger.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

namespace platform {
namespace {

TEST(Debugger, NotPresentWithoutATracer) {
    // The test runner does not trace its tests; a developer running this under gdb sees it fail, rightly.
    EXPECT_FALSE(IsDebuggerPresent());
}

// The child asks to be traced by this test, which then acts as its debugger.
TEST(Debugger, PresentUnderATracerAndABreakResumes) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        const char traced = ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0 ? 1 : 0;
        (void)!::write(ready[1], &traced, 1);
        ::close(ready[1]);
        if (!traced) ::_exit(77);
        if (!IsDebuggerPresent()) ::_exit(1);
        DebugBreak();  // stops here until the tracer resumes it
        ::_exit(0);
    }
    ::close(ready[1]);
    char traced = 0;
    ASSERT_EQ(::read(ready[0], &traced, 1), 1);
    ::close(ready[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (!traced) {
        GTEST_SKIP() << "this machine does not allow tracing";
    }
    ASSERT_TRUE(WIFSTOPPED(status)) << "the break stops the traced child";
    EXPECT_EQ(WSTOPSIG(status), SIGTRAP);
    ASSERT_EQ(::ptrace(PTRACE_CONT, child, nullptr, nullptr), 0);  // resume without delivering the signal
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1 means the traced child did not see its debugger";
}

}  // namespace
}  // namespace platform
