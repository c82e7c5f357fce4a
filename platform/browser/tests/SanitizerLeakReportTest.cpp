// Sanitizer build only: the leak suppressions of system libraries leave a leak of ours reported, also when our code
// runs inside the GLib main loop (whose frames lie below every callback of ours).
#if defined(__SANITIZE_ADDRESS__)

#include "platform/process/Process.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace sanitizer_leak_report_test {
namespace {

using namespace platform;

// The leak reports of a report text, each from its "Direct leak"/"Indirect leak" line to the next blank line.
std::vector<std::string> LeakBlocks(const std::string& report) {
    std::vector<std::string> blocks;
    std::size_t at = 0;
    while (true) {
        const std::size_t direct = report.find("Direct leak of", at);
        const std::size_t indirect = report.find("Indirect leak of", at);
        const std::size_t start = std::min(direct, indirect);
        if (start == std::string::npos) return blocks;
        std::size_t end = report.find("\n\n", start);
        if (end == std::string::npos) end = report.size();
        blocks.push_back(report.substr(start, end - start));
        at = end;
    }
}

TEST(SanitizerLeakReport, LeakOfOurCallbackUnderTheGtkMainLoopIsReported) {
    platform::testing::TestPipe errors;
    ProcessOptions options;
    options.stderrFd = errors.write.Get();
    options.exitCodeChannel = false;
    // The build's own defaults (options and suppressions) only: nothing a caller set for its run.
    options.removedEnvironment = {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"};
    std::error_code error;
    Process child = Process::Start(platform::testing::TestProgram("gtk_callback_leak"), options, error);
    ASSERT_FALSE(error) << error.message();
    errors.write.Reset();
    const std::string report = platform::testing::ReadAll(errors.read.Get());
    const ProcessWaitResult result = child.Wait(std::chrono::seconds(60));
    ASSERT_EQ(result.status, ProcessWaitStatus::Finished);
    ASSERT_NE(result.exitCode, 3) << "GTK did not start (no display?):\n" << report;

    EXPECT_NE(result.exitCode, 0) << "the leak ended the program well:\n" << report;
    std::size_t ours = 0;
    for (const std::string& leak : LeakBlocks(report)) {
        if (leak.find("LeakFromProjectCallback") == std::string::npos) continue;
        ++ours;
        EXPECT_NE(leak.find("Direct leak of 4242 byte(s) in 1 object(s)"), std::string::npos) << leak;
        EXPECT_NE(leak.find("g_main_context_dispatch"), std::string::npos) << "not under the main loop:\n" << leak;
    }
    EXPECT_EQ(ours, 1u) << report;
}

}  // namespace
}  // namespace sanitizer_leak_report_test

#endif
