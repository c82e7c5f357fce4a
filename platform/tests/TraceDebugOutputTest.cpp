/*
 * Checks that debug output goes, as UTF-8, to the file named by an environment variable, and
 * nowhere when neither that file nor a debugger is there.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/core/Debugger.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/trace/DebugOutput.h"

namespace platform {
namespace {

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(TraceDebugOutput, AppendsToTheNamedFileAsUtf8) {
    testing::TestMachineRoot root;
    const std::filesystem::path file = root.Path() / "debug.txt";
    ::setenv(kDebugOutputVariable, file.c_str(), 1);
    OutputDebugStringW(L">E[ 1a2b:    3c][install_core::install][main.cpp:42][] caf\u00e9\n");
    OutputDebugStringA("[etw] narrow\n");
    // A null text adds nothing and must not crash.
    OutputDebugStringW(nullptr);
    ::unsetenv(kDebugOutputVariable);
    // The variable is looked up again for this call, so unsetting it takes effect at once.
    OutputDebugStringW(L"not written anywhere\n");
    EXPECT_EQ(ReadFile(file),
              ">E[ 1a2b:    3c][install_core::install][main.cpp:42][] caf\xC3\xA9\n[etw] narrow\n");
}

TEST(TraceDebugOutput, WritesNothingWithoutFileOrDebugger) {
    if (IsDebuggerPresent()) GTEST_SKIP() << "a debugger is attached";
    testing::TestMachineRoot root;
    ::unsetenv(kDebugOutputVariable);
    ::testing::internal::CaptureStderr();
    OutputDebugStringW(L"into the void\n");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace platform
