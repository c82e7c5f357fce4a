#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Installer/InstallerMain.h"
#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Generous: the program ends at once, but a loaded machine may be slow to start it.
constexpr auto kProgramTimeout = 60s;

std::filesystem::path InstallProgram() {
    const char* folder = std::getenv("QDX_BIN_DIR");
    return folder != nullptr ? std::filesystem::path(folder) / "install" : std::filesystem::path();
}

std::string ReadAll(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<std::size_t>(got));
    }
    return text;
}

std::vector<etw_logging::v1::log_event> EventsWith(InstallCore::testing::LoggedSession& log, const std::string& prefix) {
    std::vector<etw_logging::v1::log_event> found;
    for (const auto& event : log.Events()) {
        if (event.message.starts_with(prefix)) found.push_back(event);
    }
    return found;
}

class InstallProgram303 : public ::testing::Test {
protected:
    InstallCore::testing::LoggedSession log_;  // a fresh machine root with a session that records the log
};

// Until the application controller exists, a silent run gets as far as creating it and ends with 303 after the
// end steps; the whole 32-bit code reaches the parent through the exit-code channel.
TEST_F(InstallProgram303, SilentRunEndsWithControllerUnavailable) {
    ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
    const std::filesystem::path program = InstallProgram();
    ASSERT_FALSE(program.empty()) << "QDX_BIN_DIR is not set";
    ASSERT_TRUE(std::filesystem::exists(program)) << program;

    int errorPipe[2];
    ASSERT_EQ(::pipe2(errorPipe, O_CLOEXEC), 0);
    platform::UniqueFd errorRead(errorPipe[0]);
    platform::UniqueFd errorWrite(errorPipe[1]);

    platform::ProcessOptions options;
    options.arguments = {"/silent=1"};
    options.environment = {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}};
    options.stderrFd = errorWrite.Get();
    std::error_code error;
    platform::Process child = platform::Process::Start(program, options, error);
    ASSERT_TRUE(child.IsValid()) << error.message();
    errorWrite.Reset();

    const platform::ProcessWaitResult result = child.Wait(kProgramTimeout);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 303);
    EXPECT_TRUE(result.fromChannel) << "303 does not fit the 8-bit status; it came through the channel";
    EXPECT_EQ(result.signal, 0);

    const std::string console = ReadAll(errorRead.Get());
    EXPECT_TRUE(console.ends_with("Exit code: 303\n")) << console;

    // The log of the run, in the order of its steps.
    std::vector<std::string> lines;
    for (const auto& event : log_.Events()) {
        if (event.process_file_name == "install") lines.push_back(std::to_string(event.level) + " " + event.message);
    }
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0], "6 Starting installer process with command line: " + program.string() + " /silent=1");
    EXPECT_EQ(lines[1], "4 Failed to create app controller");
}

TEST_F(InstallProgram303, TheEntryReturnsTheCodeInProcess) {
    ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
    EXPECT_EQ(Installer::wWinMain(L"install /silent=1"), Installer::kResultInstallerControllerUnavailable);
    EXPECT_EQ(Installer::wWinMain(nullptr), Installer::kResultInstallerControllerUnavailable);

    const auto started = EventsWith(log_, "Starting installer process with command line: ");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].message, "Starting installer process with command line: install /silent=1");
    EXPECT_EQ(started[1].message, "Starting installer process with command line: ");
    EXPECT_TRUE(EventsWith(log_, "Failed to initialize secure DLL loading").empty());
}

}  // namespace
