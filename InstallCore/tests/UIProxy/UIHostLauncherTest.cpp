#include "InstallCore/src/UIProxy/UIHostLauncher.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/EnvironmentVariables.h"
#include "platform/TextEncoding.h"
#include "platform/UserCredentials.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/testing/FileInspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace uihost_launcher_test {
namespace {

using InstallCore::UIHostLauncher;
using InstallCore::UIHostOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::uint32_t kNobody = 65534;

TEST(UIHostArguments, OptionsInOrderWithOnlyTheFlagsThatAreSet) {
    UIHostOptions options;
    options.pipeId = L"ABC123";
    options.archives = L"default.zeb|cv-inst-ui.zeb";
    options.languages = L"en-us|ar-sa";
    options.workingFolder = L"/var/lib/work folder";
    options.rightToLeft = true;
    options.reskin = true;
    std::vector<std::wstring> arguments;
    ASSERT_TRUE(UIHostLauncher::BuildArguments(options, arguments));
    EXPECT_THAT(arguments, ElementsAre(L"/p=ABC123", L"/ress=default.zeb|cv-inst-ui.zeb", L"/langs=en-us|ar-sa",
                                       L"/cwd=/var/lib/work folder", L"/rtl", L"/reskin"));
    options.rightToLeft = options.reskin = false;
    options.newerBrowser = options.devTools = true;
    ASSERT_TRUE(UIHostLauncher::BuildArguments(options, arguments));
    EXPECT_THAT(arguments, ElementsAre(L"/p=ABC123", L"/ress=default.zeb|cv-inst-ui.zeb", L"/langs=en-us|ar-sa",
                                       L"/cwd=/var/lib/work folder", L"/wv2", L"/devtools"));
}

TEST(UIHostArguments, AValueHoldingAQuoteIsRefused) {
    InstallCore::testing::LoggedSession log;
    UIHostOptions options;
    options.pipeId = L"ABC";
    options.workingFolder = L"/tmp/a\" /evil";
    std::vector<std::wstring> arguments{L"stale"};
    EXPECT_FALSE(UIHostLauncher::BuildArguments(options, arguments));
    EXPECT_TRUE(arguments.empty());
    EXPECT_THAT(log.Messages(), Contains("Refused UI host option cwd: its value holds a quote"));
}

std::map<std::string, std::vector<std::string>> ReadReport(const std::filesystem::path& file) {
    std::map<std::string, std::vector<std::string>> report;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t split = line.find_first_of("=:");
        if (split == std::string::npos) continue;
        std::string value = line.substr(split + 1);
        value.erase(0, value.find_first_not_of(" \t"));
        report[line.substr(0, split)].push_back(value);
    }
    return report;
}

// A folder that holds a stand-in for the UI host (signed, or not), reachable for another user, and a folder the
// stand-in writes its report into.
class UIHostLaunch : public ::testing::Test {
protected:
    void SetUp() override {
        ::chmod(log_.Root().Path().c_str(), 0755);  // the private test root must be reachable for the other user
        hostFolder_ = log_.Root().Path() / "opt/host";
        reportFolder_ = log_.Root().Path() / "report";
        std::filesystem::create_directories(hostFolder_);
        std::filesystem::create_directories(reportFolder_);
        ::chown(reportFolder_.c_str(), kNobody, kNobody);
    }

    void PlaceHost(bool sign) {
        const auto host = hostFolder_ / "cv-inst-uihost";
        std::filesystem::copy_file(platform::testing::TestProgram("uihost_probe"), host,
                                   std::filesystem::copy_options::overwrite_existing);
        if (!sign) return;
        const std::filesystem::path keys = QDX_SIGNING_DIR;
        platform::ProcessOptions options;
        options.arguments = {"--key", (keys / "maker.key").string(), "--cert", (keys / "maker.pem").string(), "--chain",
                             (keys / "code-ca.pem").string(), host.string()};
        std::error_code error;
        auto signer = platform::Process::Start(QDX_CODESIGN, options, error);
        ASSERT_FALSE(error) << error.message();
        const auto result = signer.Wait(std::chrono::seconds(60));
        ASSERT_EQ(result.exitCode, 0);
    }

    std::vector<std::wstring> Arguments() const {
        UIHostOptions options;
        options.pipeId = L"0123ABCD";
        options.archives = L"default.zeb|cv-inst-ui.zeb";
        options.languages = L"en-us";
        options.workingFolder = platform::Utf8ToWide(reportFolder_.string());
        options.newerBrowser = true;
        std::vector<std::wstring> arguments;
        EXPECT_TRUE(UIHostLauncher::BuildArguments(options, arguments));
        return arguments;
    }

    void SetExitCode(int code) { std::ofstream(reportFolder_ / "exit-code") << code; }

    InstallCore::testing::LoggedSession log_;
    std::filesystem::path hostFolder_;
    std::filesystem::path reportFolder_;
};

TEST_F(UIHostLaunch, AsTheDesktopUserWithOnlyTheDesktopsEnvironmentAndNoOtherDescriptor) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    SetExitCode(602);
    const auto display = platform::ReadEnvironmentVariable("DISPLAY");
    platform::WriteEnvironmentVariable("DISPLAY", std::string(":42"));
    platform::WriteEnvironmentVariable("QDX_LAUNCH_TEST_SECRET", std::string("must not pass"));
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {kNobody}};
    user.name = "nobody";
    user.home = "/nonexistent";
    const UIHostLauncher launcher(user);
    EXPECT_EQ(launcher.HostUid(), kNobody);
    InstallCore::PeerIdentity started;
    std::int32_t exitCode = 0;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), [&](const InstallCore::PeerIdentity& host) { started = host; },
                                exitCode));
    platform::WriteEnvironmentVariable("QDX_LAUNCH_TEST_SECRET", std::nullopt);
    platform::WriteEnvironmentVariable("DISPLAY", display);
    EXPECT_EQ(exitCode, 602);  // the full code, through the exit-code channel
    EXPECT_NE(started.pid, 0u);
    EXPECT_EQ(started.uid, kNobody);

    auto report = ReadReport(reportFolder_ / "report.txt");
    EXPECT_THAT(report["uid"], ElementsAre("65534"));
    EXPECT_THAT(report["euid"], ElementsAre("65534"));
    EXPECT_THAT(report["gid"], ElementsAre("65534"));
    EXPECT_THAT(report["group"], ElementsAre("65534"));
    EXPECT_THAT(report["CapEff"], ElementsAre("0000000000000000"));
    EXPECT_THAT(report["CapPrm"], ElementsAre("0000000000000000"));
    EXPECT_THAT(report["NoNewPrivs"], ElementsAre("1"));
    EXPECT_THAT(report["arg"], ElementsAre("/p=0123ABCD", "/ress=default.zeb|cv-inst-ui.zeb", "/langs=en-us",
                                           "/cwd=" + reportFolder_.string(), "/wv2"));
    const auto& environment = report["env"];
    EXPECT_THAT(environment, Contains("DISPLAY=:42"));
    EXPECT_THAT(environment, Contains("HOME=/nonexistent"));
    EXPECT_THAT(environment, Contains("USER=nobody"));
    EXPECT_THAT(environment, Contains("QDX_MACHINE_ROOT=" + log_.Root().Path().string()));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("QDX_LAUNCH_TEST_SECRET"))));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("XDG_CONFIG_HOME"))));
    // Only the exit-code channel, which the program claimed at its start.
    EXPECT_EQ(report["fd"].size(), 1u);
    EXPECT_THAT(log_.Messages(), Contains(HasSubstr("via active desktop shell (as the desktop user, uid 65534)")));
}

TEST_F(UIHostLaunch, WithoutADesktopUserRootKeepsItsUidButNoneOfItsPowers) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to give up root's powers";
    PlaceHost(true);
    SetExitCode(-1);
    // Root without its powers writes only where root owns the folder.
    ASSERT_EQ(::chown(reportFolder_.c_str(), 0, 0), 0);
    const UIHostLauncher launcher(std::nullopt);
    std::int32_t exitCode = 0;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode));
    EXPECT_EQ(exitCode, -1);
    auto report = ReadReport(reportFolder_ / "report.txt");
    EXPECT_THAT(report["uid"], ElementsAre("0"));
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
        EXPECT_THAT(report[set], ElementsAre("0000000000000000")) << set;
    }
    EXPECT_THAT(report["NoNewPrivs"], ElementsAre("1"));
    // SECBIT_NOROOT and its lock at least.
    ASSERT_EQ(report["securebits"].size(), 1u);
    EXPECT_EQ(std::stoi(report["securebits"][0]) & 0x3, 0x3);
    EXPECT_EQ(report["fd"].size(), 1u);
    EXPECT_THAT(log_.Messages(), Contains(HasSubstr("via new user process (uid 0 without root's powers)")));
}

TEST_F(UIHostLaunch, AHostThatIsMissingOrNotTheMakersIsNeverStarted) {
    const UIHostLauncher launcher(std::nullopt);
    std::int32_t exitCode = 77;
    bool started = false;
    EXPECT_FALSE(launcher.Launch(hostFolder_, Arguments(), [&](const auto&) { started = true; }, exitCode));
    EXPECT_THAT(log_.Messages(), Contains("Presenter process isn't available. Path: " +
                                          (hostFolder_ / "cv-inst-uihost").string()));
    PlaceHost(false);
    EXPECT_FALSE(launcher.Launch(hostFolder_, Arguments(), [&](const auto&) { started = true; }, exitCode));
    EXPECT_FALSE(started);
    EXPECT_EQ(exitCode, 77);
    EXPECT_FALSE(std::filesystem::exists(reportFolder_ / "report.txt"));
}

}  // namespace
}  // namespace uihost_launcher_test
