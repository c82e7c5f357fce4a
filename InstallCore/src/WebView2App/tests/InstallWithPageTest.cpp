#include "InstallCore/src/UpdateCheck/UpdateServiceLocation.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "InstallCore/src/WebView2App/tests/TestPresenterMedia.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "XmlUpdater/tests/Support/TestCertificates.h"
#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/FileSink.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/SmallFileSystem.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace install_with_page_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::PresenterTestDriver;
using presenter_test_support::WriteTestingSetting;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr auto kInstallTimeout = 110s * QDX_TEST_TIMEOUT_SCALE;

fs::path BuildBin() {
    const char* folder = std::getenv("QDX_BIN_DIR");
    return folder != nullptr ? fs::path(folder) : fs::path();
}

std::string ReadFile(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool IsPng(const std::string& bytes) {
    return bytes.size() > 64 && bytes.compare(1, 3, "PNG") == 0;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// A string member of a JSON object text; empty when the text is no object or has no such string.
std::string Member(const std::string& json, const wchar_t* name) {
    InstallCore::JSONParser parsed;
    std::wstring value;
    if (!parsed.Parse(platform::Utf8ToWide(json)) || !parsed.GetString(name, value)) return {};
    return platform::WideToUtf8(value);
}

std::string PageText(const std::string& culture, const wchar_t* key) {
    return presenter_test_support::PageText(QDX_UI_PAGE_DIR, culture, key);
}

// One message of the installer to the page (a bridge response): what the page got. For an event, its name and
// data; for a setting, its name and value.
struct BridgeMessage {
    std::string requester, category, action, name, data;
};
std::vector<BridgeMessage> ReadBridge(const std::string& text) {
    std::vector<BridgeMessage> messages;
    for (const std::string& line : Lines(text)) {
        BridgeMessage message;
        message.requester = Member(line, L"requester");
        message.category = Member(line, L"category");
        message.action = Member(line, L"action");
        const std::string param = Member(line, L"param");
        message.name = Member(param, L"name");
        message.data = message.category == "event" ? Member(param, L"data") : Member(param, L"value");
        messages.push_back(std::move(message));
    }
    return messages;
}
std::vector<std::string> EventData(const std::vector<BridgeMessage>& messages, const std::string& name) {
    std::vector<std::string> data;
    for (const BridgeMessage& message : messages) {
        if (message.category == "event" && message.action == "triggered" && message.name == name) {
            data.push_back(message.data);
        }
    }
    return data;
}

// The machine's settings name `url` as the update service the online road asks.
void NameUpdateService(const std::wstring& url) {
    platform::testing::RegistryKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"Software\\Corvane\\QDX\\Update", 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, key.Out(),
                                       nullptr),
              platform::ERROR_SUCCESS);
    const std::vector<std::uint8_t> value = platform::testing::Utf16SzBytes(platform::WideToUtf16(url));
    ASSERT_EQ(platform::RegSetValueEx(key.Get(), InstallCore::kUpdateServiceUrlValue, 0, platform::REG_SZ,
                                      value.data(), static_cast<platform::DWORD>(value.size())),
              platform::ERROR_SUCCESS);
}

// The installed product's settings service, running as its unit would, with what it prints kept.
class SettingsService {
public:
    explicit SettingsService(const fs::path& root) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        out_ = platform::UniqueFd(fds[0]);
        platform::UniqueFd write(fds[1]);
        platform::ProcessOptions options;
        options.environment = {{"QDX_MACHINE_ROOT", root.string()}};
        options.stdoutFd = write.Get();
        std::error_code error;
        process_ = platform::Process::Start(root / "opt/Corvane/QDX/bin/qdx-demo-settings", options, error);
    }
    // A paused service takes requests but answers none until it goes on.
    bool Pause() { return process_.SendSignal(SIGSTOP); }
    bool Resume() { return process_.SendSignal(SIGCONT); }
    ~SettingsService() {
        if (!process_.IsValid()) return;
        static_cast<void>(Resume());
        static_cast<void>(process_.SendSignal(SIGTERM));
        static_cast<void>(process_.Wait(std::chrono::seconds(30)));
    }
    // The lines printed so far, waiting up to `wait` for one that contains `expected`.
    std::vector<std::string> LinesUntil(const std::string& expected, std::chrono::milliseconds wait) {
        const auto end = std::chrono::steady_clock::now() + wait;
        while (text_.find(expected) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd ready{out_.Get(), POLLIN, 0};
            if (::poll(&ready, 1, 100) != 1) continue;
            char buffer[4096];
            const ssize_t got = ::read(out_.Get(), buffer, sizeof buffer);
            if (got <= 0) break;
            text_.append(buffer, static_cast<std::size_t>(got));
        }
        return Lines(text_);
    }

private:
    platform::Process process_;
    platform::UniqueFd out_;
    std::string text_;
};

// The failure screen of a real failed run: what it says happened and what to do (the page's texts for `cause`),
// the code `install` ended with, and the system error the page was given with the failure.
struct FailureScreen {
    std::int32_t exitCode;
    const char* cause;   // the key of the page's texts after "failure.cause." / "failure.action."
    std::int32_t error;  // the "error" of "Install.Failed"
    // The picture's name prefix: only the file in the product folder's place pictures the README's failure screen.
    const char* prefix = "";
    bool offline = true;  // false: the update check asks the service the machine's settings name
};

// `install` without /silent, its page driven by the driver script, in a machine root of its own. The pictures of the
// screens and what the driver recorded go to a folder of the run; the folder QDX_SCREENSHOT_DIR names, when set, gets
// a copy of the pictures (`scripts/setup.sh screenshots` makes docs/screenshots/ so).
class InstallWithPageTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
        ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(BuildBin() / "Product/install.xml")) << "the demo product is not built";
        // Without a desktop user the UI host runs as a uid of its own: the machine root is reachable for it as "/" is,
        // and it writes the pictures into a folder open to it like /tmp.
        fs::permissions(root_.Path(), fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec, fs::perm_options::add);
        shots_ = root_.Path() / "shots";
        fs::create_directories(shots_);
        fs::permissions(shots_, fs::perms::all | fs::perms::sticky_bit);
        // A transient uid's host sees the folder read-only: its pictures come through the folder's socket.
        sink_.emplace(shots_);
        ASSERT_TRUE(sink_->IsListening());
        media_ = root_.Path() / "media";
        ASSERT_NO_FATAL_FAILURE(presenter_test_support::LayMediaWithTestPresenters(media_));
    }

    struct Drive {
        std::vector<std::string> shots;  // the screens pictured as <prefix><screen>.png
        std::string prefix;
        std::string mode = "install";    // "install" walks through, "look" leaves from the welcome screen,
                                         // "launch" asks for the installed product from the success screen
        bool holdProgress = false;       // the progress screen pictured before the installer's later messages
                                         // reach the page
        bool offline = true;             // false: the online road, which asks the update service first
    };

    // What one picture shows, as the page's state probe said when it was taken.
    struct Picture {
        std::string png;
        std::string screen, ready, lang, dir, title, heading, text;
    };

    // Runs `install /offline` with the page driven as `drive` says; `whileRunning` runs once it has started.
    platform::ProcessWaitResult RunInstall(const Drive& drive,
                                           std::vector<std::pair<std::string, std::string>> environment = {},
                                           const std::function<void()>& whileRunning = {}) {
        std::string shots;
        for (const std::string& screen : drive.shots) shots += (shots.empty() ? "\"" : ", \"") + screen + "\"";
        const std::string script = ReadFile(QDX_WEBVIEW_TEST_PAGES "/install-driver.js");
        const fs::path scriptFile = root_.Path() / "install-driver.js";
        std::ofstream(scriptFile, std::ios::binary)
            << "window.qdxDriver = { shots: [" << shots << "], prefix: \"" << drive.prefix << "\", mode: \""
            << drive.mode << "\", holdProgress: " << (drive.holdProgress ? "true" : "false") << " };\n" << script;
        WriteTestingSetting(PresenterTestDriver::kScriptValue, scriptFile.string());
        WriteTestingSetting(PresenterTestDriver::kScreenshotValue, shots_.string());

        platform::ProcessOptions options;
        if (drive.offline) options.arguments = {"/offline"};
        environment.emplace_back("QDX_MACHINE_ROOT", root_.Path().string());
        options.environment = std::move(environment);
        std::error_code error;
        platform::Process install = platform::Process::Start(media_ / "install", options, error);
        if (!install.IsValid()) {
            ADD_FAILURE() << error.message();
            return {};
        }
        if (whileRunning) whileRunning();
        const platform::ProcessWaitResult result = install.Wait(kInstallTimeout);
        sink_->Settle();
        PublishPictures(drive.prefix);
        return result;
    }

    // A silent installation of the product, as a machine that has it already.
    void InstallSilently() {
        platform::ProcessOptions options;
        options.arguments = {"/silent=2", "/offline"};
        options.environment = {{"QDX_MACHINE_ROOT", root_.Path().string()}};
        std::error_code error;
        platform::Process install = platform::Process::Start(media_ / "install", options, error);
        ASSERT_TRUE(install.IsValid()) << error.message();
        const platform::ProcessWaitResult result = install.Wait(kInstallTimeout);
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        ASSERT_EQ(result.exitCode, 0);
    }

    Picture PictureOf(const std::string& name) const {
        Picture picture;
        picture.png = ReadFile(shots_ / (name + ".png"));
        const std::string probe = ReadFile(shots_ / (name + ".txt"));
        picture.screen = Member(probe, L"screen");
        picture.ready = Member(probe, L"ready");
        picture.lang = Member(probe, L"lang");
        picture.dir = Member(probe, L"dir");
        picture.title = Member(probe, L"title");
        picture.heading = Member(probe, L"heading");
        picture.text = Member(probe, L"text");
        // For the log: what the test saw in each picture.
        std::cout << "picture " << name << ": " << probe << "\n";
        return picture;
    }

    // Each named picture exists, shows its screen with its data, in the culture, and differs from every other.
    void ExpectPicturesOfTheirScreens(const std::string& prefix, const std::vector<std::string>& screens,
                                      const std::string& lang) const {
        std::map<std::string, std::string> seen;  // png bytes -> screen
        for (const std::string& screen : screens) {
            SCOPED_TRACE(prefix + screen);
            const Picture picture = PictureOf(prefix + screen);
            EXPECT_TRUE(IsPng(picture.png));
            EXPECT_EQ(picture.screen, screen);
            EXPECT_EQ(picture.ready, "1");
            EXPECT_EQ(picture.lang, lang);
            EXPECT_FALSE(picture.heading.empty());
            const auto [other, added] = seen.emplace(picture.png, screen);
            EXPECT_TRUE(added) << "the same picture as " << other->second;
        }
    }

    std::vector<BridgeMessage> Bridge(const std::string& prefix) const {
        return ReadBridge(ReadFile(shots_ / (prefix + "bridge.txt")));
    }

    void PublishPictures(const std::string& prefix) const {
        const char* folder = std::getenv("QDX_SCREENSHOT_DIR");
        if (folder == nullptr || *folder == '\0') return;
        std::error_code error;
        fs::create_directories(folder, error);
        for (const auto& entry : fs::directory_iterator(shots_)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".png" || name.rfind(prefix, 0) != 0) continue;
            fs::copy_file(entry.path(), fs::path(folder) / name, fs::copy_options::overwrite_existing, error);
            if (error) ADD_FAILURE() << "cannot copy " << name << " to " << folder << ": " << error.message();
        }
    }

    // A page text of en-us with the product's name in it, as the screen shows it.
    static std::string Shown(const std::string& key) {
        std::string text = PageText("en-us", platform::Utf8ToWide(key).c_str());
        for (std::size_t at; (at = text.find("{product}")) != std::string::npos;) text.replace(at, 9, "Corvane QDX");
        return text;
    }

    // Runs `install` to its failure screen and checks what the screen says against `expected`.
    void ExpectFailureScreen(const FailureScreen& expected) {
        Drive drive{{"failure"}, expected.prefix, "install"};
        drive.offline = expected.offline;
        const platform::ProcessWaitResult result = RunInstall(drive);
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        EXPECT_EQ(result.exitCode, expected.exitCode);
        ExpectPicturesOfTheirScreens(expected.prefix, {"failure"}, "en-us");
        const Picture failure = PictureOf(std::string(expected.prefix) + "failure");
        const std::string cause = Shown(std::string("failure.cause.") + expected.cause);
        const std::string action = Shown(std::string("failure.action.") + expected.cause);
        ASSERT_FALSE(cause.empty());
        ASSERT_FALSE(action.empty());
        EXPECT_NE(failure.text.find(cause + " " + action), std::string::npos) << failure.text;
        std::string code = Shown("failure.code");
        code.replace(code.find("{code}"), 6, std::to_string(expected.exitCode));
        EXPECT_NE(failure.text.find(code), std::string::npos) << failure.text;
        const std::vector<std::string> failures = EventData(Bridge(expected.prefix), "Install.Failed");
        ASSERT_EQ(failures.size(), 1u);
        InstallCore::JSONParser payload;
        ASSERT_TRUE(payload.Parse(platform::Utf8ToWide(failures[0])));
        std::int32_t error = 0;
        EXPECT_TRUE(payload.GetInt(L"error", error));
        EXPECT_EQ(error, expected.error) << failures[0];
    }

    platform::testing::TestMachineRoot root_;
    fs::path media_;
    fs::path shots_;
    std::optional<platform::testing::FileSink> sink_;
};

// The whole walk from the welcome to the success screen, each pictured with its data (the demo product installs in
// a moment: the page gets the installer's messages after its report of 40 % only once the progress screen has been
// pictured); the page gets the installer's progress and can read where the log is.
TEST_F(InstallWithPageTest, TheUserAcceptsTheLicenceAndTheDemoProductIsInstalled) {
    Drive drive{{"welcome", "progress", "success"}, "", "install"};
    drive.holdProgress = true;
    const platform::ProcessWaitResult result = RunInstall(drive);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(root_.Path() / "opt/Corvane/QDX/bin/qdx-demo"));
    ExpectPicturesOfTheirScreens("", {"welcome", "progress", "success"}, "en-us");
    EXPECT_EQ(PictureOf("welcome").heading, PageText("en-us", L"welcome.title"));
    // The installation's own progress screen, not the update's.
    EXPECT_EQ(PictureOf("progress").heading, PageText("en-us", L"progress.title"));
    EXPECT_EQ(PictureOf("success").heading, PageText("en-us", L"success.title"));

    const std::vector<BridgeMessage> bridge = Bridge("");
    EXPECT_FALSE(EventData(bridge, "Install.Progress.Update").empty());
    // The installer's log folder, as the page reads it through the bridge.
    std::string logFolder;
    for (const BridgeMessage& message : bridge) {
        if (message.requester == "qdxdriver" && message.category == "setting" &&
            message.name == "Installer.LogFolder") {
            EXPECT_EQ(message.action, "got");
            logFolder = message.data;
        }
    }
    ASSERT_FALSE(logFolder.empty());
    EXPECT_EQ(logFolder.rfind(root_.Path().string(), 0), 0u) << logFolder;
    EXPECT_TRUE(fs::is_directory(logFolder)) << logFolder;
}

// The desktop user's host where root's X authority file, one only root may read, is in the environment (xvfb-run,
// sudo -E): the host gets a copy of the display's cookie in a place of its own, the page shows and installs, and
// nothing of that place (the cookie, the browser's folders) is left after the run.
TEST_F(InstallWithPageTest, TheDesktopUsersHostShowsThePageThoughRootsCookieIsRootsAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the host as the desktop user";
    const fs::path rootOnly = root_.Path() / "root-only";
    fs::create_directories(rootOnly);
    fs::permissions(rootOnly, fs::perms::owner_all, fs::perm_options::replace);
    const char* authority = std::getenv("XAUTHORITY");
    std::ofstream(rootOnly / "Xauthority", std::ios::binary)
        << (authority != nullptr && *authority != '\0' ? ReadFile(authority) : std::string());
    fs::permissions(rootOnly / "Xauthority", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    const platform::ProcessWaitResult result =
        RunInstall({{"welcome", "success"}, "desktop-", "install"},
                   {{"SUDO_UID", "65534"}, {"SUDO_GID", "65534"}, {"XAUTHORITY", (rootOnly / "Xauthority").string()}});
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_TRUE(fs::is_regular_file(root_.Path() / "opt/Corvane/QDX/bin/qdx-demo"));
    ExpectPicturesOfTheirScreens("desktop-", {"welcome", "success"}, "en-us");
    const fs::path homes = root_.Path() / "run/qdx/uihost";
    ASSERT_TRUE(fs::is_directory(homes));
    EXPECT_TRUE(fs::is_empty(homes)) << fs::directory_iterator(homes)->path();
}

// A file where the product's folder belongs: the copy fails with "not a folder" (267), which the page names as a file
// in the way, and `install` ends with the installation's 605. The file stays.
TEST_F(InstallWithPageTest, AFileWhereTheProductsFolderBelongsIsNamedOnTheFailureScreen) {
    fs::create_directories(root_.Path() / "opt/Corvane");
    std::ofstream(root_.Path() / "opt/Corvane/QDX") << "in the way";
    ExpectFailureScreen({605, "605.folder", 267});
    EXPECT_EQ(ReadFile(root_.Path() / "opt/Corvane/QDX"), "in the way");
}

// One byte of the signed instruction script changed: the script is refused for its signature before it runs, and
// the screen says the installer's files are damaged (download it again), not that something unexpected happened.
TEST_F(InstallWithPageTest, AChangedByteInTheSignedScriptSaysTheInstallersFilesAreDamaged) {
    std::string script = ReadFile(media_ / "Product/install.xml");
    const std::size_t at = script.find("demo product");
    ASSERT_NE(at, std::string::npos);
    script[at] = 'D';
    std::ofstream(media_ / "Product/install.xml", std::ios::binary | std::ios::trunc) << script;
    ExpectFailureScreen({600, "damaged", static_cast<std::int32_t>(0x80096010u), "damaged-script-"});
    EXPECT_FALSE(fs::exists(root_.Path() / "opt/Corvane/QDX"));
}

// One byte of a signed program of the product changed: the copy lands, the program is refused for its signature when
// the script runs it, and the screen says the installer's files are damaged.
TEST_F(InstallWithPageTest, AProgramRefusedForItsSignatureSaysTheInstallersFilesAreDamaged) {
    const fs::path program = media_ / "Product/payload/bin/qdx-demo";
    std::string bytes = ReadFile(program);
    ASSERT_GT(bytes.size(), 4096u);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    std::ofstream(program, std::ios::binary | std::ios::trunc) << bytes;
    ExpectFailureScreen({605, "damaged", 577, "damaged-program-"});
}

// The disk fills during the copy (the product's parent folder is a small file system of its own, which only root may
// mount): the screen says there is not enough free space.
TEST_F(InstallWithPageTest, ADiskThatFillsDuringTheCopySaysThereIsNotEnoughSpace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small file system needs root";
    fs::create_directories(root_.Path() / "opt/Corvane");
    platform::testing::SmallFileSystem small(root_.Path() / "opt/Corvane", "size=64k,mode=0755");
    if (!small.Mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(small.Error());
    ExpectFailureScreen({605, "605.space", 112, "disk-full-"});
}

// The online road with an update service where nothing listens (the machine's settings name a loopback port that
// refuses): the update check gets no answer, `install` ends with the failed query's 602, and the screen asks to check
// the connection, the proxy and the firewall, not to download the installer again.
TEST_F(InstallWithPageTest, AnUpdateServiceThatCannotBeReachedAsksToCheckTheConnection) {
    ASSERT_NO_FATAL_FAILURE(NameUpdateService(L"https://127.0.0.1:1"));
    FailureScreen expected{602, "602.connection", 3, "no-update-service-"};
    expected.offline = false;
    ExpectFailureScreen(expected);
    EXPECT_FALSE(fs::exists(root_.Path() / "opt/Corvane/QDX"));
}

// The online road with an update service that answers, but with 503 (busy, down for maintenance): `install` ends with
// the failed query's 602 and the screen says the service answered with an error, to wait and run again, without the
// connection advice of a service that gave no answer.
TEST_F(InstallWithPageTest, AnUpdateServiceThatAnswersWithAnErrorAsksToTryAgainLater) {
    XMLUpdater::v3::testing::TestCertificateAuthority authority("Installer page test authority");
    authority.WriteCertificate(root_.Path() / "ca.pem");
    XMLUpdater::v3::testing::TrustCertificateAuthority(root_.Path() / "ca.pem");
    XMLUpdater::v3::testing::HttpsTestServer service(root_.Path() / "update-service", authority);
    XMLUpdater::v3::testing::HttpsTestRoute unavailable;
    unavailable.status = 503;
    unavailable.body = "down for maintenance";
    service.SetRoute("/hearth/1.0.0.0/", unavailable);
    ASSERT_NO_FATAL_FAILURE(NameUpdateService(service.Url("/")));
    FailureScreen expected{602, "602.service", 4, "update-service-error-"};
    expected.offline = false;
    ExpectFailureScreen(expected);
    EXPECT_FALSE(fs::exists(root_.Path() / "opt/Corvane/QDX"));
}

// The desktop's language decides the page's: German and Hebrew (right to left) welcome screens in their own text.
TEST_F(InstallWithPageTest, TheDesktopsLanguageGivesTheWelcomeItsText) {
    struct Case {
        const char* culture;
        const char* language;
        const char* locale;
        const char* dir;
    };
    const Case cases[] = {{"de", "de", "de_DE.UTF-8", "ltr"}, {"he", "he", "he_IL.UTF-8", "rtl"}};
    std::vector<std::string> pictures;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.culture);
        const std::string prefix = std::string(c.culture) + "-";
        const platform::ProcessWaitResult result =
            RunInstall({{"welcome"}, prefix, "look"}, {{"LANGUAGE", c.language}, {"LANG", c.locale}});
        ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        ExpectPicturesOfTheirScreens(prefix, {"welcome"}, c.culture);
        const Picture welcome = PictureOf(prefix + "welcome");
        EXPECT_EQ(welcome.dir, c.dir);
        EXPECT_EQ(welcome.heading, PageText(c.culture, L"welcome.title"));
        EXPECT_NE(welcome.heading, PageText("en-us", L"welcome.title"));
        EXPECT_THAT(pictures, ::testing::Not(Contains(welcome.png)));
        pictures.push_back(welcome.png);
    }
    EXPECT_FALSE(fs::exists(root_.Path() / "opt/Corvane/QDX/bin/qdx-demo"));
}

// Installed already, with its settings service running: the page installs over it and shows the step while the
// product takes its settings (the service is held until the progress screen has been pictured), then from the success
// screen asks for the product's window, which the service hears.
TEST_F(InstallWithPageTest, AnOverInstallShowsItsStepAndTheSuccessScreenOpensTheProduct) {
    ASSERT_NO_FATAL_FAILURE(InstallSilently());
    SettingsService service(root_.Path());
    ASSERT_THAT(service.LinesUntil("ready on", 20s), Contains(HasSubstr("ready on")));
    ASSERT_TRUE(service.Pause());
    bool pictured = false;
    const platform::ProcessWaitResult result = RunInstall({{"progress", "success"}, "over-", "launch"}, {}, [&] {
        // Until the picture is whole (its last chunk written), or a screen other than the progress was pictured.
        const std::string end("IEND\xae\x42\x60\x82", 8);
        // Bound by the installation's own bound, not a shorter one: a loaded machine (or a sanitizer build) can take
        // longer than 30 s to reach the progress screen.
        const auto deadline = std::chrono::steady_clock::now() + kInstallTimeout;
        while (!pictured && std::chrono::steady_clock::now() < deadline) {
            const std::string png = ReadFile(shots_ / "over-progress.png");
            pictured = png.size() > end.size() && png.compare(png.size() - end.size(), end.size(), end) == 0;
            if (fs::exists(shots_ / "over-progress-unsettled.png")) break;
            if (!pictured) std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(service.Resume());
    });
    EXPECT_TRUE(pictured);
    ASSERT_EQ(result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(result.exitCode, 0);
    ExpectPicturesOfTheirScreens("over-", {"progress", "success"}, "en-us");
    // Every screen of the update says so, its success heading too.
    EXPECT_EQ(PictureOf("over-progress").heading, PageText("en-us", L"overinstall.title"));
    EXPECT_EQ(PictureOf("over-success").heading, PageText("en-us", L"success.overinstall.title"));
    const std::vector<BridgeMessage> bridge = Bridge("over-");
    EXPECT_THAT(EventData(bridge, "Install.Progress.Update"), Contains(R"({"type":4,"progress_percent":0})"));
    EXPECT_EQ(EventData(bridge, "OverInstall.Succeeded").size(), 1u);
    EXPECT_THAT(service.LinesUntil("qdxui.launch", 20s),
                Contains(std::string(R"(qdx-demo-settings: qdxui.launch {"source":"installer"})")));
}

}  // namespace
}  // namespace install_with_page_test
