#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

namespace setup_under_umask_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The payload is unpacked and the page loaded; only a hung run reaches it.
constexpr auto kRunBound = 120s * QDX_TEST_TIMEOUT_SCALE;

// QDXSetup run by root under a restrictive umask (what sudo gives a user whose shell sets it), with the machine
// root two folders below /tmp: the installer it unpacks opens the window as under umask 022.
class SetupUnderUmask : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        const char* display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0') GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        if (::geteuid() != 0) GTEST_SKIP() << "the host runs as a user of its own only when root starts it";
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        const char* bin = std::getenv("QDX_BIN_DIR");
        ASSERT_NE(bin, nullptr) << "QDX_BIN_DIR is not set";
        setup_ = fs::path(bin) / "QDXSetup";
        ASSERT_TRUE(fs::exists(setup_)) << "QDXSetup is not built";
    }

    // Whether the host's page has loaded (its line in the log); false when the run ended first or the bound passed.
    bool PageLoaded(platform::Process& run) {
        const auto end = std::chrono::steady_clock::now() + kRunBound;
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& event : log_.Events()) {
                if (event.process_file_name == "cv-inst-uihost" &&
                    event.message.find("Navigation completed. Success:1") != std::string::npos) {
                    return true;
                }
            }
            if (run.Wait(250ms).status != platform::ProcessWaitStatus::Timeout) return false;
        }
        return false;
    }

    // What install logged of its host and its end.
    std::string HostLines() {
        std::string lines;
        for (const auto& event : log_.Events()) {
            const bool told = event.message.find("UI host") != std::string::npos ||
                              event.message.find("exit code") != std::string::npos;
            if (event.process_file_name == "install" && told) lines += event.message + "\n";
        }
        return lines;
    }

    InstallCore::testing::LoggedSession log_{"machine"};
    fs::path setup_;
};

TEST_P(SetupUnderUmask, TheInstallersWindowOpens) {
    platform::ProcessOptions options;
    // The umask is the child's alone: a shell sets it, then becomes QDXSetup.
    options.arguments = {"-c", std::string("umask ") + GetParam() + " && exec \"$0\" \"$@\"", setup_.string(),
                         "/offline", "/wait"};
    options.environment = {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}};
    // A group of its own, so that the end reaches the installer it started too.
    options.newSession = true;
    std::error_code error;
    platform::Process run = platform::Process::Start("/bin/sh", options, error);
    ASSERT_TRUE(run.IsValid()) << error.message();
    const bool loaded = PageLoaded(run);
    // Ended as a user's Ctrl-C would: the installer ends its host and its host's user.
    if (run.Wait(0ms).status == platform::ProcessWaitStatus::Timeout) {
        EXPECT_EQ(::kill(-static_cast<int>(run.Id()), SIGTERM), 0);
    }
    EXPECT_EQ(run.Wait(kRunBound).status, platform::ProcessWaitStatus::Finished);
    EXPECT_TRUE(loaded) << "install's lines of its host:\n" << HostLines();
}

INSTANTIATE_TEST_SUITE_P(RestrictiveUmasks, SetupUnderUmask, ::testing::Values("077", "027"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string("Umask") + info.param;
                         });

}  // namespace
}  // namespace setup_under_umask_test
