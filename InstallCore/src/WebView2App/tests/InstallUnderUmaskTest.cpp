/*
 * Checks that an installation started by root under a tight umask still brings up its welcome
 * page. The fixture lays out the media and a picture folder, sets their modes explicitly and opens
 * the file sink. The test then writes a driver script, names it and the picture folder in the
 * testing settings, and starts `install` through a shell that sets the umask. What the page showed
 * comes back as welcome.txt and welcome.png, read once the process has ended and the sink has
 * settled.
 */
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "InstallCore/src/WebView2App/tests/TestPresenterMedia.h"
#include "platform/process/Process.h"
#include "platform/testing/FileSink.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace install_under_umask_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::PresenterTestDriver;
using namespace std::chrono_literals;

constexpr auto kRunTimeout = 110s * QDX_TEST_TIMEOUT_SCALE;

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Text that does not parse and a missing member both give an empty string, so a probe that never
// arrived shows up as a failed comparison.
std::string Member(const std::string& json, const wchar_t* name) {
    InstallCore::JSONParser parsed;
    std::wstring value;
    if (!parsed.Parse(platform::Utf8ToWide(json)) || !parsed.GetString(name, value)) return {};
    return platform::WideToUtf8(value);
}

// Folders 0755, programs 0755, other files 0644: media as a package manager leaves them, whatever the test's umask.
void OpenAsShipped(const fs::path& media) {
    // The iterator below visits what is inside the folder but not the folder itself.
    fs::permissions(media, fs::perms(0755));
    for (const auto& entry : fs::recursive_directory_iterator(media)) {
        if (entry.is_directory()) {
            fs::permissions(entry.path(), fs::perms(0755));
        } else if (entry.is_regular_file()) {
            // The owner's execute bit tells programs from other files, as umasks like 077 leave it
            // alone: 0700 becomes 0755 and 0600 becomes 0644.
            const bool program = (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none;
            fs::permissions(entry.path(), fs::perms(program ? 0755 : 0644));
        }
    }
}

// `program` with `arguments`, started by a shell that sets `umask` first: the umask is the child's alone.
platform::Process StartUnderUmask(const char* umask, const fs::path& program, std::vector<std::string> arguments,
                                  platform::ProcessOptions options, std::error_code& error) {
    // The shell takes the first argument after the script as $0 and the rest as "$@", so the order
    // here matters and paths need no quoting. exec replaces the shell, which makes the awaited
    // process and its exit code those of the program.
    options.arguments = {"-c", std::string("umask ") + umask + " && exec \"$0\" \"$@\"", program.string()};
    options.arguments.insert(options.arguments.end(), arguments.begin(), arguments.end());
    return platform::Process::Start("/bin/sh", options, error);
}

// `install` run by root under a restrictive umask, from media in an open folder, with the machine root two folders
// below /tmp: the way to it that the host's view makes must be open to the host whatever the umask.
class InstallUnderUmask : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        if (::geteuid() != 0) GTEST_SKIP() << "the host runs as a user of its own only when root starts it";
        const char* bin = std::getenv("QDX_BIN_DIR");
        ASSERT_NE(bin, nullptr) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(fs::path(bin) / "Product/install.xml")) << "the demo product is not built";
        media_ = root_.Path().parent_path() / "media";
        // A fatal failure inside the helper leaves only the helper; this wrapper ends SetUp as
        // well.
        ASSERT_NO_FATAL_FAILURE(presenter_test_support::LayMediaWithTestPresenters(media_));
        OpenAsShipped(media_);
        // A transient uid's host sees the machine root read-only: its pictures come through the folder's socket.
        shots_ = root_.Path() / "shots";
        fs::create_directories(shots_);
        // Set after creation because create_directories is subject to the test's own umask. The
        // result is mode 1777, as /tmp commonly has.
        fs::permissions(shots_, fs::perms::all | fs::perms::sticky_bit);
        // Created here rather than with the fixture because it needs the folder to exist.
        sink_.emplace(shots_);
        ASSERT_TRUE(sink_->IsListening());
    }

    // Declared first and so destroyed last, after the sink that works in a folder below it.
    platform::testing::TestMachineRoot root_{"machine"};
    fs::path media_;
    fs::path shots_;
    std::optional<platform::testing::FileSink> sink_;
};

TEST_P(InstallUnderUmask, TheWindowOpensOnTheWelcome) {
    const fs::path script = root_.Path() / "install-driver.js";
    // The settings object precedes the driver's text, so it is defined when that text runs. The
    // stream is a temporary that closes at the end of the statement, which completes the file
    // before `install` starts.
    std::ofstream(script, std::ios::binary)
        << "window.qdxDriver = { shots: [\"welcome\"], prefix: \"\", mode: \"look\", holdProgress: false };\n"
        << ReadFile(QDX_WEBVIEW_TEST_PAGES "/install-driver.js");
    presenter_test_support::WriteTestingSetting(PresenterTestDriver::kScriptValue, script.string());
    presenter_test_support::WriteTestingSetting(PresenterTestDriver::kScreenshotValue, shots_.string());

    platform::ProcessOptions options;
    options.environment = {{"QDX_MACHINE_ROOT", root_.Path().string()}};
    std::error_code error;
    platform::Process install = StartUnderUmask(GetParam(), media_ / "install", {"/offline"}, options, error);
    ASSERT_TRUE(install.IsValid()) << error.message();
    const platform::ProcessWaitResult result = install.Wait(kRunTimeout);
    // Comes before the files are read, since the pictures and records arrive through the sink and
    // not by direct writes.
    sink_->Settle();
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);

    const std::string probe = ReadFile(shots_ / "welcome.txt");
    // The exit code is not asserted, just printed with the probe to explain a failure.
    EXPECT_EQ(Member(probe, L"screen"), "welcome") << "exit code " << result.exitCode << ", probe: " << probe;
    EXPECT_EQ(Member(probe, L"heading"), presenter_test_support::PageText(QDX_UI_PAGE_DIR, "en-us", L"welcome.title"));
    // A check of size alone: the screen's content is judged by the probe above.
    EXPECT_GT(ReadFile(shots_ / "welcome.png").size(), 64u);
}

// 077 takes all access from group and others; 027 leaves the group read and execute and takes
// everything from others.
INSTANTIATE_TEST_SUITE_P(RestrictiveUmasks, InstallUnderUmask, ::testing::Values("077", "027"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // Gives the cases readable names, such as Umask077.
                             return std::string("Umask") + info.param;
                         });

}  // namespace
}  // namespace install_under_umask_test
