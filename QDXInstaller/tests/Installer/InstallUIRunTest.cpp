#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "platform/desktop/XAuthority.h"
#include "platform/process/Process.h"
#include "platform/processlist/AccountIds.h"
#include "platform/processlist/HostAccount.h"
#include "platform/processlist/ProcessList.h"
#include "platform/registry/Registry.h"
#include "platform/testing/FifoReport.h"
#include "platform/testing/UserLeftovers.h"
#include "platform/trace/TraceSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace install_ui_run_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

using install_program_support::BuildBin;
using install_program_support::kInstallerLogSession;

constexpr auto kProgramTimeout = 180s * QDX_TEST_TIMEOUT_SCALE;
constexpr std::uint32_t kNobody = 65534;

std::vector<std::string> ReadLines(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

struct UIRun {
    platform::ProcessWaitResult result;
    std::string err;
    std::vector<std::string> report;  // what the UI host received, in order
    std::vector<std::string> logged;  // what install logged
    std::vector<std::string> hostLogged;  // what the UI host and its presenters logged at level 4 (error)
};

// `install` without /silent over the test's machine root, from a folder where the UI host is a program of the tests.
class InstallUIRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        ASSERT_FALSE(BuildBin().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(fs::exists(BuildBin() / "Product/install.xml")) << "the demo product is not built";
        media_ = log_.Root().Path() / "media";
        install_program_support::CopyInstallerMedia(media_);
        // Without a desktop user the host runs as a uid of its own: the machine root is reachable for it as "/" is,
        // and the test host's report is a FIFO it may write, as its file system view is read-only.
        fs::permissions(log_.Root().Path(),
                        fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        report_.emplace(media_ / "test-uihost-report.txt");
    }
    void TearDown() override {
        // A failed end-to-end run is read from its whole story: the page's side and the installer's log.
        if (HasFailure()) {
            std::string story = "stderr:\n" + last_.err + "host report:\n";
            for (const std::string& line : last_.report) story += "  " + line + "\n";
            story += "install log:\n";
            for (const std::string& line : last_.logged) story += "  " + line + "\n";
            story += "host errors:\n";
            for (const std::string& line : last_.hostLogged) story += "  " + line + "\n";
            std::fputs(story.c_str(), stdout);
        }
        platform::trace::StopTraceSession(kInstallerLogSession);
    }

    static void Place(const fs::path& source, const fs::path& target) {
        std::error_code error;
        fs::remove(target, error);
        fs::copy_file(source, target);
    }
    void UseHost(const fs::path& program) { Place(program, media_ / "cv-inst-uihost"); }

    UIRun Run(const std::vector<std::string>& arguments, const install_program_support::Environment& environment = {},
              const std::function<void(platform::Process& install)>& meanwhile = {}) {
        install_program_support::Environment variables = {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}};
        variables.insert(variables.end(), environment.begin(), environment.end());
        install_program_support::ProgramOutput output =
            install_program_support::RunProgram(media_ / "install", arguments, variables, kProgramTimeout, meanwhile);
        report_->Finish();
        UIRun run{output.result, std::move(output.err), ReadLines(media_ / "test-uihost-report.txt"), {}, {}};
        report_.emplace(media_ / "test-uihost-report.txt");
        for (const auto& event : log_.Events()) {
            if (event.process_file_name == "install") run.logged.push_back(event.message);
            if (event.process_file_name == "cv-inst-uihost" && event.level == 4) {
                run.hostLogged.push_back(event.message);
            }
        }
        last_ = run;
        return run;
    }

    InstallCore::testing::LoggedSession log_;
    fs::path media_;
    std::optional<platform::testing::FifoReport> report_;
    UIRun last_;
};

std::ptrdiff_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
    const auto found =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(prefix); });
    return found == lines.end() ? -1 : found - lines.begin();
}

// The percentages of one progress event in the order the page received them.
std::vector<int> Percents(const std::vector<std::string>& report, const std::string& event) {
    std::vector<int> percents;
    const std::string prefix = "recv 3 event triggered {\"name\":\"" + event + "\"";
    const std::string key = "progress_percent\\\":";
    for (const std::string& line : report) {
        if (!line.starts_with(prefix)) continue;
        const std::size_t at = line.find(key);
        if (at != std::string::npos) percents.push_back(std::stoi(line.substr(at + key.size())));
    }
    return percents;
}

// What the test host said of itself at its start: an unprivileged uid (a transient one, with its gid and no
// supplementary groups, when there is no desktop user) and nothing of the installer's but /dev/null on its standard
// streams and its exit-code channel.
void ExpectAHostThatHoldsNothingOfRoots(const std::vector<std::string>& report, bool transient) {
    std::string identity;
    std::map<int, std::string> fds;
    std::string home;
    for (const std::string& line : report) {
        if (line.starts_with("self uid=")) identity = line;
        if (line.starts_with("self home ")) home = line.substr(10);
        if (line.starts_with("self fd ")) {
            const std::size_t blank = line.find(' ', 8);
            fds[std::stoi(line.substr(8, blank - 8))] = line.substr(blank + 1);
        }
    }
    unsigned uid = 0;
    unsigned gid = 0;
    int groups = -1;
    ASSERT_EQ(std::sscanf(identity.c_str(), "self uid=%u gid=%u groups=%d", &uid, &gid, &groups), 3) << identity;
    EXPECT_NE(uid, 0u);
    if (transient) {
        EXPECT_GE(uid, 61184u);
        EXPECT_LE(uid, 65519u);
        EXPECT_EQ(gid, uid);
        EXPECT_EQ(groups, 0);
        EXPECT_EQ(home, "700 " + std::to_string(uid));
    }
    for (int stream = 0; stream < 3; ++stream) EXPECT_EQ(fds[stream], "/dev/null") << stream;
    EXPECT_EQ(fds.size(), 4u) << ::testing::PrintToString(report);
    EXPECT_EQ(std::count_if(fds.begin(), fds.end(), [](const auto& fd) { return fd.second.starts_with("pipe:"); }),
              1);
}

// The installed programs list's command: the program and its arguments.
void WriteProgramsListCommandLine(const std::vector<std::wstring>& elements) {
    std::vector<std::uint8_t> data;
    for (const std::wstring& element : elements) {
        for (const wchar_t unit : element) data.insert(data.end(), {static_cast<std::uint8_t>(unit), 0});
        data.insert(data.end(), {0, 0});
    }
    data.insert(data.end(), {0, 0});
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\Installer", 0, nullptr, 0,
                                       platform::KEY_SET_VALUE, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, L"InstalledProgramsCommand", 0, platform::REG_MULTI_SZ, data.data(),
                                      static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

// The installed programs list's command: a shell that says, into the FIFO it is given, who it runs as and whether it
// can read the X cookie it was given.
void WriteProgramsListCommand(const fs::path& fifo) {
    WriteProgramsListCommandLine(
        {L"/bin/sh", L"-c",
         L"printf 'uid=%s readable=%s xauthority=%s home=%s\\n' \"$(/usr/bin/id -u)\" "
         L"\"$(test -r \"$XAUTHORITY\" && echo yes || echo no)\" \"$XAUTHORITY\" \"$HOME\" > \"$0\"",
         fifo.wstring()});
}

// An X authority file only root can read (as xvfb-run's, or root's own under sudo -E), with a cookie for `display`.
fs::path WriteRootOnlyCookie(const fs::path& folder, const std::string& display) {
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path file = folder / "Xauthority";
    std::ofstream(file, std::ios::binary)
        << platform::SerializeXAuthority({{256, "host", display.substr(1), "MIT-MAGIC-COOKIE-1", std::string(16, 'k')}});
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    return file;
}

struct PlayCase {
    const char* name;
    const char* options;
    bool asAnotherUser = false;  // the desktop user named by SUDO_UID: nobody
};

class InstallUIPlay : public InstallUIRun, public ::testing::WithParamInterface<PlayCase> {};

// The page of the test host drives a whole installation of the demo product through the pipe.
TEST_P(InstallUIPlay, TheHostDrivesAWholeInstallation) {
    const PlayCase& c = GetParam();
    UseHost(QDX_TEST_UIHOST);
    std::ofstream(media_ / "test-uihost-options") << c.options;
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.asAnotherUser) {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the host as another user";
        ASSERT_EQ(::chown((media_ / "test-uihost-report.txt").c_str(), kNobody, kNobody), 0);
        environment = {{"SUDO_UID", std::to_string(kNobody)}, {"SUDO_GID", std::to_string(kNobody)}};
    }
    const bool programs = std::string(c.options).find("programs") != std::string::npos;
    if (programs) {
        // Root's cookie for the display is one only root may read; the command reports into a FIFO.
        const fs::path fifo = media_ / "programs-fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        fs::permissions(fifo, static_cast<fs::perms>(0666));
        ASSERT_NO_FATAL_FAILURE(WriteProgramsListCommand(fifo));
        environment.emplace_back("DISPLAY", ":42");
        environment.emplace_back("XAUTHORITY", WriteRootOnlyCookie(log_.Root().Path() / "root-only", ":42").string());
    }
    const UIRun run = Run({"/offline"}, environment);
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 0) << run.err << ::testing::PrintToString(run.report);
    EXPECT_EQ(run.err, "Exit code: 0\n");
    const std::vector<std::string>& report = run.report;
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(report.back(), "done") << ::testing::PrintToString(report);

    // Requests answered in the order made; the subscriptions; the check's progress; the installation's.
    EXPECT_THAT(report, Contains(HasSubstr("recv 3 resource got {\"id\":\"window.title\",\"value\":")));
    EXPECT_THAT(report, Contains("recv 3 setting got {\"name\":\"Installer.PotentialQdxOverinstall\",\"value\":\"false\"}"));
    EXPECT_EQ(std::count_if(report.begin(), report.end(),
                            [](const std::string& line) { return line.starts_with("recv 3 event subscribed "); }),
              4);
    // The page hears events in the order they were raised: progress climbs, and ends before the outcome.
    EXPECT_THAT(Percents(report, "Precheck.Progress.Update"), ::testing::ElementsAre(0, 25, 50, 75, 100));
    const std::vector<int> install = Percents(report, "Install.Progress.Update");
    ASSERT_FALSE(install.empty());
    EXPECT_TRUE(std::is_sorted(install.begin(), install.end())) << ::testing::PrintToString(install);
    EXPECT_EQ(install.back(), 100);
    // Closing is disabled before the installation begins; the window is closed at the end. (Closing is enabled
    // again once the step has returned, which may come after the page, told of the success, asked to exit.)
    const std::ptrdiff_t disabled = IndexOf(report, "recv 4 false");
    const std::ptrdiff_t succeeded = IndexOf(report, "recv 3 event triggered {\"name\":\"Install.Succeeded\"");
    ASSERT_GE(disabled, 0);
    ASSERT_GE(succeeded, 0);
    EXPECT_LT(disabled, succeeded);
    const auto progressAfter = std::find_if(report.begin() + succeeded, report.end(), [](const std::string& line) {
        return line.starts_with("recv 3 event triggered {\"name\":\"Install.Progress.Update\"");
    });
    EXPECT_EQ(progressAfter, report.end()) << "progress after the outcome: " << *progressAfter;
    const std::ptrdiff_t enabled = IndexOf(report, "recv 4 true");
    if (enabled >= 0) {
        EXPECT_LT(disabled, enabled);
    }
    EXPECT_EQ(IndexOf(report, "recv 3 event triggered {\"name\":\"Install.Failed\""), -1);
    EXPECT_THAT(report, Contains("recv 2"));

    EXPECT_TRUE(fs::is_regular_file(log_.Root().Path() / "opt/Corvane/QDX/bin/qdx-demo"));
    EXPECT_THAT(run.logged, Contains(HasSubstr("Connection received. ClientId: 1")));
    EXPECT_THAT(run.logged, Contains("RunWebViewApp returned with result: 0"));
    EXPECT_THAT(run.logged, Contains(HasSubstr(c.asAnotherUser
                                                   ? "via active desktop shell (as the desktop user, uid 65534)"
                                                   : "via new user process (transient uid ")));
    ExpectAHostThatHoldsNothingOfRoots(report, !c.asAnotherUser);
    if (programs) {
        // The page's command ran as the host's own uid, which holds the display, never as root, and could read the
        // cookie it was given: a copy in the host's place, not root's file.
        const std::ptrdiff_t self = IndexOf(report, "self uid=");
        const std::ptrdiff_t ran = IndexOf(report, "programs ");
        ASSERT_GE(self, 0);
        ASSERT_GE(ran, 0);
        const std::string uid = report[self].substr(9, report[self].find(' ', 9) - 9);
        EXPECT_NE(uid, "0");
        EXPECT_THAT(report[ran], ::testing::StartsWith("programs uid=" + uid + " readable=yes xauthority=" +
                                                       (log_.Root().Path() / "run/qdx/uihost" / (uid + "-")).string()));
        if (!c.asAnotherUser) {
            EXPECT_THAT(report[ran], HasSubstr(" home=" + (log_.Root().Path() / "run/qdx/uihost" / (uid + "-")).string()));
        }
        EXPECT_THAT(run.logged, Contains("Opened the installed programs list as uid " + uid));
    }

    const std::string options = c.options;
    if (options.find("intruder") != std::string::npos) {
        EXPECT_THAT(report, Contains("intruder refused"));
        EXPECT_THAT(run.logged, Contains(HasSubstr("Refused a connection from process")));
    } else {
        EXPECT_THAT(run.logged, Not(Contains(HasSubstr("Refused a connection"))));
    }
    if (options.find("forbidden") != std::string::npos) {
        const std::string refused = "\"reason\":\"request is not permitted\"}";
        EXPECT_THAT(report, Contains(::testing::AllOf(HasSubstr("recv 3 event failed {\"action\":\"trigger\""),
                                                      HasSubstr("Install.Succeeded"), HasSubstr(refused))));
        EXPECT_THAT(report, Contains(::testing::AllOf(HasSubstr("recv 3 setting failed {\"action\":\"set\""),
                                                      HasSubstr("InstallScriptVariables.PRODUCT_PKG_PATH"),
                                                      HasSubstr(refused))));
        EXPECT_THAT(report, Contains(::testing::AllOf(HasSubstr("recv 3 event failed {\"action\":\"subscribe\""),
                                                      HasSubstr(refused))));
        EXPECT_THAT(run.logged, Contains("Refused the page's trigger of event: Install.Succeeded"));
        EXPECT_THAT(run.logged,
                    Contains("Refused the page's write of setting: InstallScriptVariables.PRODUCT_PKG_PATH"));
    }
}

// The maker's older product, found by the checks in a version that can be replaced: after the installation the page
// starts its uninstall, which runs the product's signed uninstaller with "/silentuninstall".
TEST_F(InstallUIRun, ThePageMigratesFromTheOlderProduct) {
    checks_test::CreateUninstallKeys();
    checks_test::RegisterProgram(L"HVC", L"ZRT Antivirus", platform::KEY_WOW64_32KEY, L"zrt-uninstall.exe");
    checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC\\AppInfo\\Substitute\\QueryParams", L"version", L"16.8");
    const fs::path agent = log_.Root().Path() / "opt/zrt/agent";
    fs::create_directories(agent);
    checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC", L"Agent Dir", agent.wstring());
    fs::copy_file(QDX_ZRT_TEST_PRODUCT, agent / "cvupdate.exe");
    // No settings service runs here: the wait for it is kept short.
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\QDX\\Migration", 0, nullptr,
                                       0, platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    const platform::DWORD oneSecond = 1;
    ASSERT_EQ(platform::RegSetValueEx(key, L"SettingsServiceWaitSeconds", 0, platform::REG_DWORD,
                                      reinterpret_cast<const std::uint8_t*>(&oneSecond), sizeof oneSecond),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    UseHost(QDX_TEST_UIHOST);
    std::ofstream(media_ / "test-uihost-options") << "zrt";

    const UIRun run = Run({"/offline"});
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    ASSERT_FALSE(run.report.empty());
    EXPECT_EQ(run.report.back(), "done") << ::testing::PrintToString(run.report);
    EXPECT_THAT(run.report, Contains(::testing::AllOf(
                                HasSubstr("recv 3 event triggered {\"name\":\"UninstallZRT.Launched\""), HasSubstr("exit_"))));
    EXPECT_THAT(run.logged, Contains("ZRT auto uninstall is required"));
    EXPECT_THAT(run.logged, Contains("Launch ZRT uninstallation"));
    const std::vector<std::string> ran = ReadLines(agent / "zrt-ran");
    EXPECT_THAT(ran, Contains("arg=/silentuninstall"));
}

// The page starts the installation, and once it has succeeded starts it again and then the over-installation: both
// later starts are logged and ignored, nothing more reaches the page, and the run keeps its success.
TEST_F(InstallUIRun, AStartAfterTheInstallationIsIgnoredAndTheRunKeepsItsSuccess) {
    UseHost(QDX_TEST_UIHOST);
    std::ofstream(media_ / "test-uihost-options") << "again";
    const UIRun run = Run({"/offline"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    EXPECT_EQ(run.err, "Exit code: 0\n");
    ASSERT_FALSE(run.report.empty());
    EXPECT_EQ(run.report.back(), "done") << ::testing::PrintToString(run.report);
    EXPECT_EQ(std::count(run.logged.begin(), run.logged.end(), "Start installation"), 1);
    EXPECT_THAT(run.logged, Not(Contains("Start overinstallation")));
    // A start that arrives while the first one's handler is still returning is refused as busy instead; either
    // refusal is logged and ignored.
    for (const char* step : {"Flow.Start.Installation", "Flow.Start.OverInstallation"}) {
        const std::string ignored = std::string("Ignored page event ") + step + ": ";
        EXPECT_THAT(run.logged, Contains(::testing::AnyOf(
                                    HasSubstr(ignored + "this run has already started its installation"),
                                    HasSubstr(ignored + "the one before is still being handled"))));
    }
    // One installation told to the page: closing disabled once, one outcome.
    EXPECT_EQ(std::count(run.report.begin(), run.report.end(), "recv 4 false"), 1);
    EXPECT_EQ(std::count_if(run.report.begin(), run.report.end(),
                            [](const std::string& line) {
                                return line.starts_with("recv 3 event triggered {\"name\":\"Install.Succeeded\"") ||
                                       line.starts_with("recv 3 event triggered {\"name\":\"Install.Failed\"");
                            }),
              1);
}

// After the installation the host sends 50,000 messages of each kind (20,000 under the sanitizers): flow starts,
// page messages of many sorts, kinds the installer does not know. The installer's memory grows by at most 16 MiB,
// the flow starts once, and the run ends with its success soon after the flood.
TEST_F(InstallUIRun, AFloodFromTheHostIsBoundedAndTheRunEndsNormally) {
    UseHost(QDX_TEST_UIHOST);
    std::ofstream(media_ / "test-uihost-options") << "flood";
    const UIRun run = Run({"/offline"});
    const auto ended = std::chrono::steady_clock::now();
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 0) << run.err;
    ASSERT_FALSE(run.report.empty());
    EXPECT_EQ(run.report.back(), "done") << ::testing::PrintToString(run.report);

    const std::ptrdiff_t rss = IndexOf(run.report, "rss ");
    const std::ptrdiff_t floodEnd = IndexOf(run.report, "flood-end ");
    ASSERT_GE(rss, 0);
    ASSERT_GE(floodEnd, 0);
    long before = 0;
    long peak = 0;
    ASSERT_EQ(std::sscanf(run.report[rss].c_str(), "rss %ld %ld", &before, &peak), 2);
    ASSERT_GT(before, 0) << "the installer's memory could not be read";
    std::printf("installer resident before the flood %ld KiB, at most %ld KiB during it\n", before, peak);
#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer's quarantine holds freed blocks back, so there the resident size says nothing of what we keep.)
    EXPECT_LE(peak - before, 16 * 1024) << "KiB grown during the flood";
#endif
    const std::chrono::steady_clock::time_point floodEnded{
        std::chrono::nanoseconds(std::stoll(run.report[floodEnd].substr(10)))};
    const auto afterFlood = std::chrono::duration_cast<std::chrono::milliseconds>(ended - floodEnded);
    std::printf("the installer ended %lld ms after the flood\n", static_cast<long long>(afterFlood.count()));
    EXPECT_LE(afterFlood, 30s);

    EXPECT_EQ(std::count(run.logged.begin(), run.logged.end(), "Start installation"), 1);
    EXPECT_THAT(run.logged, Contains(HasSubstr("Ignored a flow start: the flow has already started")));
    EXPECT_THAT(run.logged, Contains(HasSubstr("Unsupported presenter command 0 received from client 1")));
    // Each refusal is logged at growing intervals, not once per message.
    EXPECT_LT(std::count_if(run.logged.begin(), run.logged.end(),
                            [](const std::string& line) { return line.starts_with("Ignored a flow start"); }),
              40);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallUIPlay,
                         ::testing::Values(PlayCase{"Alone", ""}, PlayCase{"WithASecondProcess", "intruder"},
                                           PlayCase{"WithForbiddenRequests", "forbidden"},
                                           PlayCase{"AsTheDesktopUser", "intruder", true},
                                           PlayCase{"OpeningTheProgramsListAsTheHostsUser", "programs"},
                                           PlayCase{"OpeningTheProgramsListAsTheDesktopUser", "programs", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A display number no server listens on, local socket or lock file.
std::string DisplayWithoutAServer() {
    for (int number = 470;; ++number) {
        const std::string n = std::to_string(number);
        if (!fs::exists("/tmp/.X11-unix/X" + n) && !fs::exists("/tmp/.X" + n + "-lock")) return ":" + n;
    }
}

enum class Unreachable {
    NoneNamed,       // DISPLAY and WAYLAND_DISPLAY empty
    NoServer,        // DISPLAY names a display no server runs
    CookieWithheld,  // xvfb's display, and root has no cookie for it
};

struct UnreachableDisplayCase {
    const char* name;
    Unreachable display;
    const char* messageBox;  // how the background offer is answered
    std::int32_t exitCode;
    bool installed;
};

class InstallWithAnUnreachableDisplay : public InstallUIRun,
                                        public ::testing::WithParamInterface<UnreachableDisplayCase> {};

// Without a desktop user the host reaches the display only through the copy of root's cookie for it. Where root has
// none (cookie withheld), no server runs on the display named, or none is named, the real host's presenters cannot
// open it: each presenter says so once with the displays it was given, and the host's result is the one of a browser
// that could not be shown. `install` then offers the background installation: OK installs without a window, Cancel
// ends the run as cancelled.
TEST_P(InstallWithAnUnreachableDisplay, TheBackgroundInstallationIsOffered) {
    const UnreachableDisplayCase& c = GetParam();
    const char* xvfb = std::getenv("DISPLAY");
    if (xvfb == nullptr || *xvfb == '\0') GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the host then runs as a user of its own";
    const std::string display = c.display == Unreachable::NoneNamed        ? std::string()
                                : c.display == Unreachable::CookieWithheld ? std::string(xvfb)
                                                                           : DisplayWithoutAServer();
    const fs::path noCookie = log_.Root().Path() / "empty-xauthority";
    std::ofstream(noCookie).close();
    const UIRun run = Run({"/offline"}, {{"DISPLAY", display},
                                         {"XAUTHORITY", noCookie.string()},
                                         {"WAYLAND_DISPLAY", ""},
                                         {"QDX_MESSAGE_BOX", c.messageBox}});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(run.err.ends_with("Exit code: " + std::to_string(c.exitCode) + "\n")) << run.err;
    EXPECT_EQ(fs::is_regular_file(log_.Root().Path() / "opt/Corvane/QDX/bin/qdx-demo"), c.installed);

    EXPECT_THAT(run.logged, Contains(HasSubstr("via new user process (transient uid ")));
    std::string said = "Cannot show the installer's window: ";
    if (c.display == Unreachable::NoneNamed) {
        said += "no display is named (DISPLAY, WAYLAND_DISPLAY and WAYLAND_SOCKET are unset)";
        EXPECT_THAT(run.logged, Not(Contains(HasSubstr("No X authority for the UI host"))));
    } else {
        const std::string number = display.substr(1, display.find('.') - 1);
        EXPECT_THAT(run.logged, Contains("No X authority for the UI host on display " + display + ": " +
                                         noCookie.string() + ": no entry for display " + number));
        said += "the display cannot be opened: X display " + display + " (X authority none)";
    }
    // Both presenters were tried (the modern one, then the older one the host falls back to), each said why once.
    EXPECT_EQ(std::count(run.hostLogged.begin(), run.hostLogged.end(), said), 2) << said;
    EXPECT_THAT(run.hostLogged, Not(Contains("Failed to instantiate application window")));
    EXPECT_THAT(run.logged, Contains("RunWebViewApp returned with result: 5"));
    EXPECT_THAT(run.err, HasSubstr("Install in the background instead?"));
    EXPECT_THAT(run.logged, Contains(HasSubstr(c.installed ? "user_accepted_silent_install"
                                                           : "user_declined_silent_install")));
    EXPECT_EQ(std::find(run.logged.begin(), run.logged.end(), "Start silent flow") != run.logged.end(), c.installed);
    EXPECT_EQ(run.err.find("Corvane QDX was installed.") != std::string::npos, c.installed) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallWithAnUnreachableDisplay,
    ::testing::Values(
        UnreachableDisplayCase{"NoneNamedThenInstalledInTheBackground", Unreachable::NoneNamed, "console", 0, true},
        UnreachableDisplayCase{"NoServerThenInstalledInTheBackground", Unreachable::NoServer, "console", 0, true},
        UnreachableDisplayCase{"NoServerThenDeclinedEndsCancelled", Unreachable::NoServer, "console:cancel", 2, false},
        UnreachableDisplayCase{"CookieWithheldThenInstalledInTheBackground", Unreachable::CookieWithheld, "console",
                               0, true},
        UnreachableDisplayCase{"CookieWithheldThenDeclinedEndsCancelled", Unreachable::CookieWithheld,
                               "console:cancel", 2, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct RealHostCase {
    const char* name;
    const char* presenter;  // stub presenter variant placed as the fallback presenter
    std::int32_t hostExitCode;
    std::int32_t exitCode;
    bool installed;
    bool backgroundOffered;
    const char* messageBox = "console";  // how the offer's box is answered: its default button, OK
};

class InstallWithTheRealHost : public InstallUIRun, public ::testing::WithParamInterface<RealHostCase> {};

// The real UI host, started by `install`, loads a presenter of the tests signed like the shipped ones; the
// presenter's result becomes the installer's exit code as the result table says. A browser that could not be shown
// before any installation leads to the offer of a background installation, answered on the console: OK (the default
// button) installs without a user interface and the run ends with 0; Cancel ends it as cancelled, with 2.
TEST_P(InstallWithTheRealHost, PresenterResultsReachTheExitCode) {
    const RealHostCase& c = GetParam();
    fs::remove(media_ / "cv-inst-ui2.so");
    Place(fs::path(QDX_STUB_PRESENTER_DIR) / (std::string("stub_presenter_") + c.presenter + ".so"),
          media_ / "cv-inst-ui.so");
    const UIRun run = Run({"/offline"}, {{"QDX_MESSAGE_BOX", c.messageBox}});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, c.exitCode) << run.err;
    EXPECT_TRUE(run.err.ends_with("Exit code: " + std::to_string(c.exitCode) + "\n")) << run.err;
    EXPECT_EQ(fs::is_regular_file(log_.Root().Path() / "opt/Corvane/QDX/bin/qdx-demo"), c.installed);
    EXPECT_THAT(run.logged, Contains("RunWebViewApp returned with result: " + std::to_string(c.hostExitCode)));
    // A host that ended with a code other than 0 is said to have failed, with its code, before anything else.
    const std::string failed = "The UI host failed: it exited with code " + std::to_string(c.hostExitCode) + "\n";
    EXPECT_EQ(run.err.starts_with(failed), c.hostExitCode != 0) << run.err;
    if (::geteuid() == 0) {
        // No desktop user: the real host and its presenter ran as a transient uid.
        EXPECT_THAT(run.logged, Contains(HasSubstr("via new user process (transient uid ")));
    }
    // A presenter the host refuses never runs, so nothing connects; the page stubs all run.
    const bool presenterRan = std::string(c.presenter).starts_with("page");
    EXPECT_EQ(std::find_if(run.logged.begin(), run.logged.end(),
                           [](const std::string& line) {
                               return line.find("Connection received. ClientId: 1") != std::string::npos;
                           }) != run.logged.end(),
              presenterRan);
    // An accepted offer installs in the background; a declined one ends the run as cancelled.
    const bool backgroundInstall = c.backgroundOffered && c.installed;
    EXPECT_EQ(run.err.find("Install in the background instead?") != std::string::npos, c.backgroundOffered) << run.err;
    EXPECT_EQ(run.err.find("Corvane QDX was installed.") != std::string::npos, backgroundInstall) << run.err;
    EXPECT_EQ(std::find(run.logged.begin(), run.logged.end(), "Start silent flow") != run.logged.end(),
              backgroundInstall);
    if (c.backgroundOffered) {
        EXPECT_THAT(run.logged, Contains(HasSubstr(backgroundInstall ? "user_accepted_silent_install"
                                                                     : "user_declined_silent_install")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallWithTheRealHost,
    ::testing::Values(
        RealHostCase{"PageInstallsThenCloses", "page_install0", 0, 0, true, false},
        RealHostCase{"PageClosesWithoutInstalling", "page0", 0, 2, false, false},
        RealHostCase{"PresenterFailureIsACancelledRun", "page1", 1, 2, false, false},
        RealHostCase{"PresenterLaunchFailureIsACancelledRun", "page3", 3, 2, false, false},
        RealHostCase{"BrowserMissingOffersABackgroundInstall", "page4", 4, 0, true, true},
        RealHostCase{"BrowserFailureBeforeInstallingOffersABackgroundInstall", "page5", 5, 0, true, true},
        RealHostCase{"BackgroundInstallDeclinedEndsCancelled", "page5", 5, 2, false, true, "console:cancel"},
        RealHostCase{"BrowserProcessEndedOffersABackgroundInstall", "page6", 6, 0, true, true},
        RealHostCase{"BrowserFailureAfterInstallingOffersNothing", "page_install5", 5, 0, true, false},
        RealHostCase{"UnsignedPresenterIsRefused", "unsigned", 2, 2, false, false},
        RealHostCase{"OtherPublishersPresenterIsRefused", "foreign", 2, 2, false, false},
        RealHostCase{"PresenterWithoutEntryIsRefused", "noentry", 3, 2, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Planted { HomesFolder, PipesFolder };

struct RefusedHostCase {
    const char* name;
    Planted planted;
    const char* folder;  // below the machine's runtime folder
};

class InstallWithARefusedHost : public InstallUIRun, public ::testing::WithParamInterface<RefusedHostCase> {};

// A folder the UI host needs is planted (a link where root's folder belongs): the host is not started and the run
// ends with 2 as a cancelled one, but the log (level 4) and the console say which folder was refused and why.
TEST_P(InstallWithARefusedHost, TheRefusalIsLoggedAndSaid) {
    const RefusedHostCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root prepares a host of its own user";
    UseHost(QDX_TEST_UIHOST);
    const fs::path runtime = log_.Root().Path() / "run/qdx";
    fs::create_directories(runtime);
    const fs::path elsewhere = log_.Root().Path() / "elsewhere";
    fs::create_directories(elsewhere);
    std::error_code ignored;
    fs::remove_all(runtime / c.folder, ignored);
    fs::create_directory_symlink(elsewhere, runtime / c.folder);

    const UIRun run = Run({"/offline"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2) << run.err;
    const std::string said = "The UI host was not started: the " +
                             std::string(c.planted == Planted::HomesFolder ? "homes" : "pipes") + " folder " +
                             (runtime / c.folder).string() + " cannot be used: " +
                             std::generic_category().message(ELOOP);
    EXPECT_EQ(run.err, said + "\nExit code: 2\n");
    const auto events = log_.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const auto& event) {
                                return event.process_file_name == "install" && event.message == said &&
                                       event.level == 4;
                            }),
              1)
        << ::testing::PrintToString(run.logged);
    // The Parts' own lines stay: the run ends as one the user cancelled before any check.
    EXPECT_THAT(run.logged, Contains("Failed to run proxy presenter"));
    EXPECT_THAT(run.logged, Contains("Failed to run WebViewApp session"));
    EXPECT_THAT(run.logged, Contains("Installation was cancelled before any precheck is done"));
    EXPECT_TRUE(run.report.empty()) << ::testing::PrintToString(run.report);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallWithARefusedHost,
                         ::testing::Values(RefusedHostCase{"PlantedHomesFolder", Planted::HomesFolder, "uihost"},
                                           RefusedHostCase{"PlantedPipesFolder", Planted::PipesFolder, "pipes"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host refused for what its user cannot open: the console's one line, said once in the log, and a run that ends
// with 2 as one cancelled before any check, the host never started. `rest` follows the host user's uid.
void ExpectARefusalOfTheHostsUser(const UIRun& run, const std::string& rest) {
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2) << run.err;
    EXPECT_THAT(run.err, ::testing::StartsWith("The UI host was not started: its user (uid "));
    EXPECT_THAT(run.err, ::testing::EndsWith(rest + "\nExit code: 2\n"));
    const std::string said = run.err.substr(0, run.err.find('\n'));
    EXPECT_EQ(std::count(run.logged.begin(), run.logged.end(), said), 1) << ::testing::PrintToString(run.logged);
    EXPECT_THAT(run.logged, Contains("Installation was cancelled before any precheck is done"));
    EXPECT_TRUE(run.report.empty()) << ::testing::PrintToString(run.report);
}

// Root with no desktop user runs the installer from a folder other users cannot enter (media unpacked in root's
// 0700 home, a mktemp -d folder): the host's own user cannot reach its program, and the console says so and what
// to do, as for the other refused hosts; the run still ends as a cancelled one.
TEST_F(InstallUIRun, AFolderTheHostCannotReachIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root prepares a host of its own user";
    UseHost(QDX_TEST_UIHOST);
    ASSERT_EQ(::chmod(media_.c_str(), 0700), 0);
    const UIRun run = Run({"/offline"});
    ASSERT_EQ(::chmod(media_.c_str(), 0755), 0);
    ExpectARefusalOfTheHostsUser(run, ") cannot reach the installer's folder " + media_.string() + ": " +
                                          media_.string() +
                                          " (mode 0700, owner uid 0, group gid 0) is closed to it; run the installer "
                                          "from a folder that other users may enter (it and every folder above it "
                                          "open to them, as /opt or /usr/local are)");
}

// The same from media below a folder closed to other users under /tmp, where the host's view rebuilds the way to the
// installer's folder in its private /tmp: the rebuilt folder is as closed as the machine's, so the host is refused as
// from any other place, and the line names the closed folder.
TEST_F(InstallUIRun, AClosedFolderAboveTheInstallersFolderUnderTmpIsSaid) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root prepares a host of its own user";
    char pattern[] = "/tmp/qdx-closed-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    struct Removal {
        fs::path folder;
        ~Removal() {
            std::error_code ignored;
            fs::remove_all(folder, ignored);
        }
    } const closed{pattern};
    media_ = closed.folder / "media";
    install_program_support::CopyInstallerMedia(media_);
    fs::permissions(media_, fs::perms(0755));
    UseHost(QDX_TEST_UIHOST);
    const UIRun run = Run({"/offline"});
    report_.reset();  // its FIFO lies in the closed folder, which goes with the test
    ExpectARefusalOfTheHostsUser(run, ") cannot reach the installer's folder " + media_.string() + ": " +
                                          closed.folder.string() +
                                          " (mode 0700, owner uid 0, group gid 0) is closed to it; run the installer "
                                          "from a folder that other users may enter (it and every folder above it "
                                          "open to them, as /opt or /usr/local are)");
}

struct UnopenableFileCase {
    const char* name;
    const char* file;  // in the installer's folder
    fs::perms mode;    // as unpacked with umask 077 or 027 (root's group)
    const char* access;
};

class InstallWithAnUnopenableHostFile : public InstallUIRun,
                                        public ::testing::WithParamInterface<UnopenableFileCase> {};

// The installer's files were unpacked with umask 077 or 027 into a folder others may enter: the host's user may reach
// the folder but not open one of the files the host needs before it can say anything itself (a transient uid is in
// no group of the files). The host is not started, and the console and the log name the file, its mode, owner and
// group, not the folder; the run ends as a cancelled one.
TEST_P(InstallWithAnUnopenableHostFile, TheFileIsSaid) {
    const UnopenableFileCase& c = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root prepares a host of its own user";
    UseHost(QDX_TEST_UIHOST);
    const fs::path file = media_ / c.file;
    ASSERT_TRUE(fs::is_regular_file(file)) << file;
    fs::permissions(file, c.mode);
    const UIRun run = Run({"/offline"});
    char mode[8] = {};
    std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(c.mode));
    ExpectARefusalOfTheHostsUser(run, ") cannot " + std::string(c.access) + " " + file.string() + " (mode " + mode +
                                          ", owner uid 0, group gid 0): the installer's files must be readable by "
                                          "other users "
                                          "(unpacked with umask 022, as a package manager leaves them)");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallWithAnUnopenableHostFile,
    ::testing::Values(UnopenableFileCase{"Program", "cv-inst-uihost", fs::perms::owner_all, "run"},
                      UnopenableFileCase{"PageArchive", "cv-inst-ui.zeb", fs::perms::owner_read | fs::perms::owner_write,
                                         "read"},
                      UnopenableFileCase{"DefaultArchive", "default.zeb", fs::perms::owner_read | fs::perms::owner_write,
                                         "read"},
                      UnopenableFileCase{"Presenter", "cv-inst-ui2.so", fs::perms::owner_read | fs::perms::owner_write,
                                         "read"},
                      UnopenableFileCase{"ProgramOfRootsGroup", "cv-inst-uihost", fs::perms(0750), "run"},
                      UnopenableFileCase{"ArchiveOfRootsGroup", "default.zeb", fs::perms(0640), "read"}),
    [](const auto& info) { return std::string(info.param.name); });

enum class FailingHost {
    Unsigned,        // a program without the maker's signature where the host belongs
    TestHost,        // the test host with `options`
    DamagedArchive,  // the real host, with a page archive that is no archive
    ClosedByUser,    // the real host, whose page the user closes before any check
};

struct HostFailureCase {
    const char* name;
    FailingHost host;
    const char* options;
    const char* cause;  // what follows the program path (Unsigned) or "The UI host failed: "; none for the user
    const char* presenterExitCode;  // the log's "UI presenter exit code"; none when the host never ran
};

class InstallWithAFailedHost : public InstallUIRun, public ::testing::WithParamInterface<HostFailureCase> {};

// A UI host that is refused, killed, crashes or cannot load its page ends the run with 2 as a cancelled one, as
// before; but the console and the log (level 4, once) say the cause first, so that nobody takes it for the user's
// own cancel, which keeps its words alone.
TEST_P(InstallWithAFailedHost, TheCauseIsSaidBeforeTheRunEndsCancelled) {
    const HostFailureCase& c = GetParam();
    const fs::path program = media_ / "cv-inst-uihost";
    std::vector<std::pair<std::string, std::string>> environment;
    if (c.host == FailingHost::Unsigned) {
        UseHost(QDX_TEST_PROGRAM);
    } else if (c.host == FailingHost::TestHost) {
        UseHost(QDX_TEST_UIHOST);
        std::ofstream(media_ / "test-uihost-options") << c.options;
    } else if (c.host == FailingHost::DamagedArchive) {
        std::ofstream(media_ / "cv-inst-ui.zeb", std::ios::binary | std::ios::trunc) << "no archive";
    } else {
        fs::remove(media_ / "cv-inst-ui2.so");
        Place(fs::path(QDX_STUB_PRESENTER_DIR) / "stub_presenter_page0.so", media_ / "cv-inst-ui.so");
    }
    const UIRun run = Run({"/offline"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2) << run.err;
    if (c.presenterExitCode != nullptr) {
        EXPECT_THAT(run.logged, Contains(std::string("UI presenter exit code: ") + c.presenterExitCode));
    }
    const std::ptrdiff_t cancelled = IndexOf(run.logged, "Installation was cancelled before any precheck is done");
    ASSERT_GE(cancelled, 0) << ::testing::PrintToString(run.logged);
    if (c.cause == nullptr) {
        // The user's own cancel reads as it did: nothing more on the console, no failure in the log.
        EXPECT_EQ(run.err, "Exit code: 2\n");
        EXPECT_EQ(std::find_if(run.logged.begin(), run.logged.end(),
                               [](const std::string& line) { return line.starts_with("The UI host "); }),
                  run.logged.end())
            << ::testing::PrintToString(run.logged);
        return;
    }
    // The lines that give no cause stay, in their order.
    const std::ptrdiff_t session = IndexOf(run.logged, "Failed to run WebViewApp session");
    ASSERT_GE(session, 0) << ::testing::PrintToString(run.logged);
    EXPECT_LT(session, cancelled);
    // No host got as far as a page.
    EXPECT_TRUE(run.report.empty()) << ::testing::PrintToString(run.report);
    const std::string said = c.host == FailingHost::Unsigned
                                 ? "The UI host was not started: its program " + program.string() + " " + c.cause
                                 : std::string("The UI host failed: ") + c.cause;
    EXPECT_EQ(run.err, said + "\nExit code: 2\n");
    const auto events = log_.Events();
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [&](const auto& event) {
                                return event.process_file_name == "install" && event.message == said &&
                                       event.level == 4;
                            }),
              1)
        << ::testing::PrintToString(run.logged);
    EXPECT_LT(IndexOf(run.logged, said), session);
    if (c.host == FailingHost::Unsigned) {
        EXPECT_THAT(run.logged, Contains(HasSubstr("Digital signature validation failed for: " + program.string())));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallWithAFailedHost,
    ::testing::Values(
        HostFailureCase{"SignatureRefused", FailingHost::Unsigned, "", "was refused: not signed by Corvane", nullptr},
        HostFailureCase{"Killed", FailingHost::TestHost, "raise=9", "it was ended by SIGKILL", "137"},
        HostFailureCase{"Aborted", FailingHost::TestHost, "raise=6", "it was ended by SIGABRT", "134"},
        HostFailureCase{"Crashed", FailingHost::TestHost, "raise=11", "it was ended by SIGSEGV", "139"},
        HostFailureCase{"DamagedPageArchive", FailingHost::DamagedArchive, "", "it exited with code 4294967295",
                        "4294967295"},
        HostFailureCase{"ClosedByTheUser", FailingHost::ClosedByUser, "", nullptr, "0"}),
    [](const auto& info) { return std::string(info.param.name); });

// What the test host in "linger" mode said once it held its IPC objects.
struct LingeringHost {
    std::uint32_t uid = 0;
    platform::testing::IpcObjects ipc;
};

// The lingering host's line from the FIFO, read while `install` runs; none when install ended (or the FIFO's writer
// went) first.
std::optional<LingeringHost> AwaitLingeringHost(int fifo, platform::Process& install) {
    std::string text;
    for (;;) {
        pollfd waits[2] = {{fifo, POLLIN, 0}, {install.PidFd(), POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        char buffer[256];
        const ssize_t got = (waits[0].revents & (POLLIN | POLLHUP)) != 0 ? ::read(fifo, buffer, sizeof buffer) : -1;
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        if (text.find('\n') != std::string::npos) {
            LingeringHost host;
            std::istringstream line(text);
            if (!(line >> host.uid >> host.ipc.sharedMemory >> host.ipc.semaphores >> host.ipc.messageQueue >>
                  host.ipc.posixQueue)) {
                return std::nullopt;
            }
            return host;
        }
        if (got == 0 || waits[1].revents != 0) return std::nullopt;
    }
}

class InstallWithALingeringHost : public InstallUIRun {
protected:
    void SetUp() override {
        InstallUIRun::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root runs the host as a transient uid";
        UseHost(QDX_TEST_UIHOST);
        std::ofstream(media_ / "test-uihost-options") << "linger";
        const fs::path fifo = media_ / "test-uihost-ready";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);  // the host's uid writes it
        ready_ = platform::UniqueFd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        ASSERT_TRUE(ready_);
    }

    // Runs `install` with the lingering host and sends `signal` to install once the host holds its objects.
    UIRun RunAndSignal(int signal, std::optional<LingeringHost>& host) {
        return Run({"/offline"}, {}, [&](platform::Process& install) {
            host = AwaitLingeringHost(ready_.Get(), install);
            if (host) static_cast<void>(install.SendSignal(signal));
        });
    }

    // Nothing of the host's uid is left anywhere: no process, no file on any file system of the machine root nor in
    // the machine's shared temporary folders, no IPC object, no kernel key, no lock file.
    void ExpectNothingOfTheUidLeft(const LingeringHost& host) {
        const fs::path root = log_.Root().Path();
        EXPECT_TRUE(platform::IdsHeldByProcesses(host.uid, host.uid).empty());
        EXPECT_EQ(platform::testing::FilesOwnedBy(root, host.uid, false), "");
        for (const char* shared : {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"}) {
            if (fs::is_directory(shared)) {
                EXPECT_EQ(platform::testing::FilesOwnedBy(shared, host.uid, true), "") << shared;
            }
        }
        EXPECT_THAT(platform::testing::IpcObjectsLeft(host.ipc), ::testing::IsEmpty());
        EXPECT_FALSE(platform::testing::KernelKeepsKeysOf(host.uid));
        EXPECT_FALSE(fs::exists(root / "run/qdx/uids" / (std::to_string(host.uid) + ".lock")));
    }

    platform::UniqueFd ready_;
};

// `install` killed outright while its host runs leaves the host's uid its lock file, home, pipe socket and IPC
// objects. The next run, a silent one that starts no host, removes them at its start and says so once: nothing of
// the uid remains and the uid can be chosen again.
TEST_F(InstallWithALingeringHost, AKilledRunLeavesNothingAfterTheNextStart) {
    std::optional<LingeringHost> host;
    const UIRun killed = RunAndSignal(SIGKILL, host);
    ASSERT_TRUE(host.has_value()) << killed.err;
    EXPECT_EQ(killed.result.signal, SIGKILL);
    // The host goes once its pipe closes.
    for (int round = 0; round < 1000 && !platform::IdsHeldByProcesses(host->uid, host->uid).empty(); ++round) {
        std::this_thread::sleep_for(20ms);
    }
    const fs::path lock = log_.Root().Path() / "run/qdx/uids" / (std::to_string(host->uid) + ".lock");
    ASSERT_TRUE(fs::exists(lock));
    ASSERT_EQ(platform::testing::IpcObjectsLeft(host->ipc).size(), 4u);

    const UIRun next = Run({"/silent=1", "/offline"});
    ASSERT_EQ(next.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(next.result.exitCode, 0) << next.err;
    const std::string swept = "Swept the UI host user of an ended run, transient uid " + std::to_string(host->uid) +
                              ": removed ";
    EXPECT_EQ(std::count_if(next.logged.begin(), next.logged.end(),
                            [&](const std::string& line) { return line.starts_with(swept); }),
              1)
        << ::testing::PrintToString(next.logged);
    ExpectNothingOfTheUidLeft(*host);
    std::error_code error;
    EXPECT_NE(platform::HostAccount::ClaimTransient({host->uid, host->uid, {}, {}}, error), nullptr)
        << error.message();
}

struct StopCase {
    const char* name;
    int signal;
    const char* said;
};

class InstallToldToStop : public InstallWithALingeringHost, public ::testing::WithParamInterface<StopCase> {};

// SIGTERM or Ctrl-C of `install` while its host runs: the host is ended, the run cleans up as at any end of its host
// (the uid's processes, IPC, home, lock and pipe socket), winds up with its account in the log, and ends by the
// same signal, so its parent sees 143 or 130.
TEST_P(InstallToldToStop, TheHostEndsAndTheRunCleansUpBeforeItEnds) {
    const StopCase& c = GetParam();
    std::optional<LingeringHost> host;
    const UIRun run = RunAndSignal(c.signal, host);
    ASSERT_TRUE(host.has_value()) << run.err;
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.signal, c.signal);
    const int code = 128 + c.signal;
    EXPECT_EQ(run.result.exitCode, code);
    EXPECT_TRUE(run.err.ends_with("Exit code: " + std::to_string(code) + "\n")) << run.err;
    const std::string said = c.said;
    EXPECT_THAT(run.logged, Contains(HasSubstr("The installer was ended by " + said + " while the UI host ran")));
    EXPECT_THAT(run.logged, Contains(HasSubstr("The run was ended by " + said)));
    EXPECT_THAT(run.logged, Contains("Exit code: " + std::to_string(code)));
    EXPECT_THAT(run.logged, Not(Contains(HasSubstr("did not end cleanly"))));
    // The host ended because the run was told to stop: that is no failure of the host's.
    EXPECT_THAT(run.err, Not(HasSubstr("The UI host")));
    EXPECT_THAT(run.logged, Not(Contains(HasSubstr("The UI host failed"))));
    ExpectNothingOfTheUidLeft(*host);
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallToldToStop,
                         ::testing::Values(StopCase{"Terminated", SIGTERM, "SIGTERM"},
                                           StopCase{"Interrupted", SIGINT, "SIGINT"}),
                         [](const auto& info) { return std::string(info.param.name); });

// The parent of process `pid` as /proc tells it; 0 when it does not.
std::uint32_t ParentOf(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("PPid:")) return static_cast<std::uint32_t>(std::stoul(line.substr(5)));
    }
    return 0;
}

// The transient uid that runs at least `count` processes "sleep 300" started by `install` or by its child, polled in
// 20 ms steps while `install` runs (bounded: the host gives up waiting for the command's line long after); 0 when
// install ended first.
std::uint32_t AwaitSleepersOfATransientUid(int count, platform::Process& install) {
    for (int round = 0; round < 6000; ++round) {
        std::map<std::uint32_t, int> sleepers;
        std::vector<platform::ProcessListEntry> processes;
        std::error_code error;
        platform::ListProcesses(processes, error);
        for (const platform::ProcessListEntry& process : processes) {
            fs::path image;
            std::vector<std::string> arguments;
            struct stat entry {};
            const std::string proc = "/proc/" + std::to_string(process.pid);
            if (platform::ReadProcessImageAndArguments(process.pid, image, arguments) || arguments.size() != 2 ||
                fs::path(arguments[0]).filename() != "sleep" || arguments[1] != "300" ||
                ::stat(proc.c_str(), &entry) != 0 || entry.st_uid < platform::kTransientUidFirst ||
                entry.st_uid > platform::kTransientUidLast) {
                continue;
            }
            const std::uint32_t parent = ParentOf(process.pid);
            if (parent != install.Id() && ParentOf(parent) != install.Id()) continue;  // another test's
            if (++sleepers[entry.st_uid] >= count) return entry.st_uid;
        }
        if (install.Wait(20ms).status != platform::ProcessWaitStatus::Timeout) return 0;
    }
    return 0;
}

struct ProgramsListCase {
    const char* name;
    std::vector<std::wstring> command;
    int sleepers;  // its processes "sleep 300" once it runs
};

// The page has asked for the installed programs list, whose command runs on (the test host waits for a line from it
// that never comes) as the host's transient uid.
class InstallKilledWhileItsProgramsListRuns : public InstallUIRun,
                                              public ::testing::WithParamInterface<ProgramsListCase> {
protected:
    void SetUp() override {
        InstallUIRun::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: only root runs the host as a transient uid";
        UseHost(QDX_TEST_UIHOST);
        std::ofstream(media_ / "test-uihost-options") << "programs";
        const fs::path fifo = media_ / "programs-fifo";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ASSERT_EQ(::chmod(fifo.c_str(), 0666), 0);  // the host's uid opens it
        ASSERT_NO_FATAL_FAILURE(WriteProgramsListCommandLine(GetParam().command));
    }
    void TearDown() override {
        if (uid_ != 0) platform::EndProcessesOfUser(uid_);
        InstallUIRun::TearDown();
    }

    std::uint32_t uid_ = 0;
};

// `install` killed outright while the command runs: the kernel ends the host, the command and what the command
// started, so within 2 s no process of the uid is left, and the next run sweeps the uid, which can then be chosen
// again.
TEST_P(InstallKilledWhileItsProgramsListRuns, NoProcessOfItsUidOutlivesItAndTheNextRunReusesTheUid) {
    const ProgramsListCase& c = GetParam();
    const UIRun killed = Run({"/offline"}, {}, [&](platform::Process& install) {
        uid_ = AwaitSleepersOfATransientUid(c.sleepers, install);
        if (uid_ != 0) static_cast<void>(install.SendSignal(SIGKILL));
    });
    ASSERT_NE(uid_, 0u) << killed.err;
    EXPECT_EQ(killed.result.signal, SIGKILL);
    const std::uint32_t uid = uid_;
    for (int round = 0; round < 100 && platform::testing::LiveProcessesOf(uid) != 0; ++round) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(platform::testing::LiveProcessesOf(uid), 0) << "processes of uid " << uid << " 2 s after the kill";
    // The killed ones are the machine's init's to collect, in its own time; until then they hold the uid.
    for (int round = 0; round < 1000 && !platform::IdsHeldByProcesses(uid, uid).empty(); ++round) {
        std::this_thread::sleep_for(20ms);
    }

    // A silent run starts no host; its over-installation's own outcome is not what is looked at here.
    const UIRun next = Run({"/silent=1", "/offline"});
    ASSERT_EQ(next.result.status, platform::ProcessWaitStatus::Finished);
    const std::string swept = "Swept the UI host user of an ended run, transient uid " + std::to_string(uid) + ": ";
    const auto sweptLines = std::count_if(next.logged.begin(), next.logged.end(),
                                          [&](const std::string& line) { return line.starts_with(swept); });
    EXPECT_EQ(sweptLines, 1) << ::testing::PrintToString(next.logged);
    EXPECT_THAT(next.logged, Not(Contains(::testing::AllOf(HasSubstr(swept), HasSubstr("; but ")))));
    EXPECT_FALSE(fs::exists(log_.Root().Path() / "run/qdx/uids" / (std::to_string(uid) + ".lock")));
    std::error_code error;
    EXPECT_NE(platform::HostAccount::ClaimTransient({uid, uid, {}, {}}, error), nullptr) << error.message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallKilledWhileItsProgramsListRuns,
    ::testing::Values(ProgramsListCase{"ALongCommand", {L"/bin/sleep", L"300"}, 1},
                      ProgramsListCase{"ACommandThatLeavesAChild", {L"/bin/sh", L"-c", L"sleep 300 & sleep 300"}, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace install_ui_run_test
