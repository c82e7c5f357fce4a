#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/Process.h"
#include "platform/Registry.h"
#include "platform/TextEncoding.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace install_with_page_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::PresenterTestDriver;
using presenter_test_support::WriteTestingSetting;
using namespace std::chrono_literals;

constexpr auto kInstallTimeout = 110s;

fs::path BuildBin() {
    const char* folder = std::getenv("QDX_BIN_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
}

bool IsPng(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return bytes.size() > 64 && bytes.compare(1, 3, "PNG") == 0;
}

// The installer's media in the machine root: the build's programs and product, with the presenters' test variants
// (signed like the shipped ones) in place of the shipped presenters, which carry no page test driver.
void LayMediaWithTestPresenters(const fs::path& media) {
    fs::create_directories(media);
    for (const auto& entry : fs::directory_iterator(BuildBin())) {
        const bool unused = entry.path().extension() == ".debug" || entry.path().filename() == "QDXSetup";
        if (entry.is_regular_file() && !unused) fs::copy_file(entry.path(), media / entry.path().filename());
    }
    fs::copy(BuildBin() / "Product", media / "Product", fs::copy_options::recursive);
    for (const fs::path& library : presenter_test_support::PathList(QDX_PRESENTER_TEST_VARIANTS)) {
        ASSERT_TRUE(fs::exists(media / library.filename())) << "no shipped presenter " << library.filename();
        fs::copy_file(library, media / library.filename(), fs::copy_options::overwrite_existing);
    }
}

// `install` without /silent, its page driven by the driver script, in a machine root of its own; the pictures of
// the screens go to the build's screenshot folder.
class InstallWithPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(BuildBin() / "Product/install.xml")) << "the demo product is not built";
        fs::create_directories(QDX_SCREENSHOT_DIR);
        // Without a desktop user the UI host runs as a uid of its own: the machine root is reachable for it as "/" is,
        // and it writes the pictures into a folder open to it like /tmp (the test removes old ones first).
        fs::permissions(root_.Path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec, fs::perm_options::add);
        fs::permissions(QDX_SCREENSHOT_DIR, fs::perms::all | fs::perms::sticky_bit);
        media_ = root_.Path() / "media";
        ASSERT_NO_FATAL_FAILURE(LayMediaWithTestPresenters(media_));
    }

    struct Drive {
        std::vector<std::string> shots;  // the screens pictured as <prefix><screen>.png
        std::string prefix;
        std::string mode = "install";    // "install" walks through, "look" leaves from the welcome screen
        std::string direction = "ltr";
    };

    // Runs `install /offline` with the page driven as `drive` says.
    platform::ProcessWaitResult RunInstall(const Drive& drive,
                                           std::vector<std::pair<std::string, std::string>> environment = {}) {
        std::string shots;
        for (const std::string& screen : drive.shots) {
            fs::remove(Picture(drive.prefix + screen));
            shots += (shots.empty() ? "\"" : ", \"") + screen + "\"";
        }
        std::ifstream driver(QDX_WEBVIEW_TEST_PAGES "/install-driver.js", std::ios::binary);
        const std::string script{std::istreambuf_iterator<char>(driver), std::istreambuf_iterator<char>()};
        const fs::path scriptFile = root_.Path() / "install-driver.js";
        std::ofstream(scriptFile, std::ios::binary)
            << "window.qdxDriver = { shots: [" << shots << "], prefix: \"" << drive.prefix << "\", mode: \""
            << drive.mode << "\", direction: \"" << drive.direction << "\" };\n" << script;
        WriteTestingSetting(PresenterTestDriver::kScriptValue, scriptFile.string());
        WriteTestingSetting(PresenterTestDriver::kScreenshotValue, QDX_SCREENSHOT_DIR);

        platform::ProcessOptions options;
        options.arguments = {"/offline"};
        environment.emplace_back("QDX_MACHINE_ROOT", root_.Path().string());
        options.environment = std::move(environment);
        std::error_code error;
        platform::Process install = platform::Process::Start(media_ / "install", options, error);
        if (!install.IsValid()) {
            ADD_FAILURE() << error.message();
            return {};
        }
        return install.Wait(kInstallTimeout);
    }

    static fs::path Picture(const std::string& name) { return fs::path(QDX_SCREENSHOT_DIR) / (name + ".png"); }

    platform::testing::TestMachineRoot root_;
    fs::path media_;
};

TEST_F(InstallWithPageTest, TheUserAcceptsTheLicenceAndTheDemoProductIsInstalled) {
    const platform::ProcessWaitResult result =
        RunInstall({{"welcome", "checks", "progress", "success"}, "", "install", "ltr"});
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(root_.Path() / "opt/Corvane/QDX/bin/qdx-demo"));
    for (const char* screen : {"welcome", "progress", "success"}) EXPECT_TRUE(IsPng(Picture(screen))) << screen;
}

TEST_F(InstallWithPageTest, AFailedInstallationEndsOnTheFailureScreen) {
    // A file where the product's folder goes: the installation cannot create it.
    fs::create_directories(root_.Path() / "opt");
    std::ofstream(root_.Path() / "opt/Corvane") << "in the way";
    const platform::ProcessWaitResult result = RunInstall({{"failure"}, "", "install", "ltr"});
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_NE(result.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(root_.Path() / "opt/Corvane"));
    EXPECT_TRUE(IsPng(Picture("failure")));
}

TEST_F(InstallWithPageTest, AHebrewDesktopGetsTheWelcomeRightToLeft) {
    const platform::ProcessWaitResult result =
        RunInstall({{"welcome"}, "rtl-", "look", "rtl"}, {{"LANGUAGE", "he"}, {"LANG", "he_IL.UTF-8"}});
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_TRUE(IsPng(Picture("rtl-welcome")));
    EXPECT_FALSE(fs::exists(root_.Path() / "opt/Corvane/QDX/bin/qdx-demo"));
}

}  // namespace
}  // namespace install_with_page_test
