#include "InstallCore/src/UIProxy/PresenterProxy.h"

#include "QDXInstaller/tests/Presenter/PresenterTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/processlist/ProcessList.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/ProcessReach.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "platform/usertask/UserTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace uihost_test {
namespace {

using presenter_test_support::StubPresenter;
using ::testing::ElementsAreArray;

// The installer's flow as the tests drive it: when a presenter's page is ready it calls a page function, then
// closes the window. Every page message is recorded.
class DrivingFlow : public InstallCore::IWebViewFlow {
public:
    void Start() override {
        Record(L"start");
        if (presenter == nullptr) return;
        const wchar_t* arguments[] = {L"hello"};
        presenter->InvokeScriptAsync(L"processMessage", arguments, 1);
        presenter->Exit();
    }
    bool GetResource(const wchar_t*, const std::uint8_t*&, std::uint32_t&) override { return false; }
    void Reserved(void*) override {}
    bool GetString(const wchar_t*, wchar_t*&) override { return false; }
    void FreeString(wchar_t*) override {}
    void ScriptNotify(const wchar_t* message) override { Record(message); }
    void ReleasePresenter() override { presenter = nullptr; }

    std::vector<std::string> Calls() {
        std::scoped_lock lock(lock_);
        return calls_;
    }

    InstallCore::IWebViewPresenter* presenter = nullptr;

private:
    void Record(const std::wstring& call) {
        std::scoped_lock lock(lock_);
        calls_.push_back(platform::WideToUtf8(call));
    }
    std::mutex lock_;
    std::vector<std::string> calls_;
};

class Controller : public InstallCore::IWebViewAppController {
public:
    explicit Controller(DrivingFlow& flow) : flow_(flow) {}
    bool IsSilentMode() override { return false; }
    bool IsRightToLeft() override { return false; }
    bool IsDevToolsEnabled() override { return false; }
    InstallCore::IWebViewFlow* GetFlow(InstallCore::IWebViewPresenter* presenter) override {
        flow_.presenter = presenter;
        return &flow_;
    }
    void SetAppError(std::int32_t) override {}
    std::int32_t GetAppError() override { return 0; }
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override { width = height = 0; }
    const wchar_t* GetWorkingDirectory() override { return L"/tmp"; }
    bool IsReskinEnabled() override { return false; }

private:
    DrivingFlow& flow_;
};

// A folder like the installer's: the UI host, the default archive and the presenters a case puts there.
// The machine root is reachable for the host's own uid, as "/" is.
std::filesystem::path MakeHostFolder(const std::filesystem::path& root, const char* modern, const char* fallback) {
    std::filesystem::permissions(root, std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                           std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    const auto folder = root / "opt/qdx";
    std::filesystem::create_directories(folder);
    const std::filesystem::path bin = std::filesystem::path(QDX_UIHOST_PROGRAM).parent_path();
    std::filesystem::copy_file(QDX_UIHOST_PROGRAM, folder / "cv-inst-uihost");
    std::filesystem::copy_file(bin / "default.zeb", folder / "default.zeb");
    if (modern != nullptr) std::filesystem::copy_file(StubPresenter(modern), folder / "cv-inst-ui2.so");
    if (fallback != nullptr) std::filesystem::copy_file(StubPresenter(fallback), folder / "cv-inst-ui.so");
    return folder;
}

// What one presenter run shows the installer: its start, the page ready, the echo of the page function call.
std::vector<std::string> PresenterRun(const std::string& result) {
    return {"stub:" + result + ":started", "start", "stub:" + result + ":invoke:processMessage:hello"};
}

struct HostCase {
    const char* name;
    bool newerBrowser;
    const char* modern;    // stub variant as cv-inst-ui2.so; null: none
    const char* fallback;  // stub variant as cv-inst-ui.so; null: none
    std::int32_t exitCode;
    std::vector<std::string> presentersRun;  // results of the presenters that ran, in order
};

class UIHostResults : public ::testing::TestWithParam<HostCase> {};

TEST_P(UIHostResults, FallbackAndExitCodeTables) {
    const HostCase& c = GetParam();
    platform::testing::TestMachineRoot root;
    const auto folder = MakeHostFolder(root.Path(), c.modern, c.fallback);
    DrivingFlow flow;
    Controller controller(flow);
    InstallCore::PresenterProxy proxy(&controller, L"default.zeb", L"en-us", c.newerBrowser, {},
                                      std::make_unique<InstallCore::UIHostLauncher>(std::nullopt));
    proxy.SetProgramFolder(folder);
    ASSERT_TRUE(proxy.Run());
    EXPECT_EQ(proxy.ExitCode(), c.exitCode);
    std::vector<std::string> expected;
    for (const std::string& result : c.presentersRun) {
        const auto run = PresenterRun(result);
        expected.insert(expected.end(), run.begin(), run.end());
    }
    EXPECT_THAT(flow.Calls(), ElementsAreArray(expected));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UIHostResults,
    ::testing::Values(
        // Without the newer-browser option only the fallback presenter is tried, whatever else lies there.
        HostCase{"OlderOnlyReturns4", false, "0", "4", 4, {"4"}},
        HostCase{"OlderOnlyReturns0", false, nullptr, "0", 0, {"0"}},
        HostCase{"OlderOnlyReturns6", false, nullptr, "6", 6, {"6"}},
        HostCase{"OlderMissing", false, "1", nullptr, 2, {}},
        HostCase{"OlderUnsigned", false, nullptr, "unsigned", 2, {}},
        HostCase{"OlderWithoutEntry", false, nullptr, "noentry", 3, {}},
        // With it, 0, 1 and 6 stand; 2 to 5 lead to the fallback, whose result replaces the first.
        HostCase{"Modern0Stands", true, "0", "5", 0, {"0"}},
        HostCase{"Modern1Stands", true, "1", "5", 1, {"1"}},
        HostCase{"Modern6Stands", true, "6", "5", 6, {"6"}},
        HostCase{"Modern2FallsBack", true, "2", "1", 1, {"2", "1"}},
        HostCase{"Modern3FallsBack", true, "3", "0", 0, {"3", "0"}},
        HostCase{"Modern4FallsBack", true, "4", "6", 6, {"4", "6"}},
        HostCase{"Modern5FallsBack", true, "5", "4", 4, {"5", "4"}},
        HostCase{"ModernUnsignedFallsBack", true, "unsigned", "1", 1, {"1"}},
        HostCase{"ModernOtherPublisherFallsBack", true, "foreign", "1", 1, {"1"}},
        HostCase{"ModernWithoutEntryFallsBack", true, "noentry", "4", 4, {"4"}},
        HostCase{"ModernMissingFallsBack", true, nullptr, "0", 0, {"0"}},
        HostCase{"BothFailGive2", true, "4", nullptr, 2, {"4"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UIHost, AnArchiveThatDoesNotLoadEndsTheHostWithMinusOne) {
    platform::testing::TestMachineRoot root;
    const auto folder = MakeHostFolder(root.Path(), nullptr, "0");
    DrivingFlow flow;
    Controller controller(flow);
    InstallCore::PresenterProxy proxy(&controller, L"default.zeb|missing.zeb", L"en-us", false, {},
                                      std::make_unique<InstallCore::UIHostLauncher>(std::nullopt));
    proxy.SetProgramFolder(folder);
    ASSERT_TRUE(proxy.Run());
    EXPECT_EQ(proxy.ExitCode(), -1);
    EXPECT_TRUE(flow.Calls().empty());
}

TEST(UIHost, RunsAsTheDesktopUserOverASocketMadeForThatUser) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start the host as another user";
    InstallCore::testing::LoggedSession log;
    const platform::testing::TestMachineRoot& root = log.Root();
    std::filesystem::permissions(root.Path(), std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_read | std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);  // reachable for the other user
    const auto folder = MakeHostFolder(root.Path(), "4", "6");
    DrivingFlow flow;
    Controller controller(flow);
    platform::DesktopUser nobody;
    nobody.credentials = platform::ProcessCredentials{65534, 65534, {65534}};
    nobody.name = "nobody";
    InstallCore::PresenterProxy proxy(&controller, L"default.zeb", L"en-us", true, {},
                                      std::make_unique<InstallCore::UIHostLauncher>(nobody));
    proxy.SetProgramFolder(folder);
    ASSERT_TRUE(proxy.Run());
    EXPECT_EQ(proxy.ExitCode(), 6);
    std::vector<std::string> expected = PresenterRun("4");
    const auto second = PresenterRun("6");
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_THAT(flow.Calls(), ElementsAreArray(expected)) << ::testing::PrintToString(log.Messages());
}

// The running UI hosts of `uid` (at most one in a passing run).
std::vector<std::uint32_t> HostsOf(std::uint32_t uid) {
    std::vector<platform::ProcessListEntry> processes;
    std::error_code error;
    EXPECT_TRUE(platform::ListProcesses(processes, error)) << error.message();
    std::vector<std::uint32_t> hosts;
    for (const platform::ProcessListEntry& process : processes) {
        struct stat status {};
        if (process.exeFile == "cv-inst-uihost" &&
            ::stat(("/proc/" + std::to_string(process.pid)).c_str(), &status) == 0 && status.st_uid == uid) {
            hosts.push_back(process.pid);
        }
    }
    return hosts;
}

// While the page is up, a process of the host's own uid that root starts outside the host's view tries each way
// into the host that only the host's non-dumpable flag closes; then the window is closed.
class ProbingFlow : public DrivingFlow {
public:
    explicit ProbingFlow(std::uint32_t uid) : uid_(uid) {}

    void Start() override {
        const std::vector<std::uint32_t> hosts = HostsOf(uid_);
        hostsFound = hosts.size();
        for (const std::uint32_t host : hosts) {
            for (const platform::testing::ProcessWay way : platform::testing::kProcessWays) {
                std::error_code error;
                const int result = platform::RunTaskAsUser(platform::ProcessCredentials{uid_, uid_, {}}, [&] {
                    return platform::testing::CanReach(host, way) ? 1 : 0;
                }, error);
                if (result != 0) {
                    reached.push_back(std::string(platform::testing::NameOf(way)) +
                                      (result < 0 ? " (the attempt failed: " + error.message() + ")" : ""));
                }
            }
        }
        if (presenter != nullptr) presenter->Exit();
    }

    std::size_t hostsFound = 0;
    std::vector<std::string> reached;

private:
    std::uint32_t uid_;
};

// The real host, started as the installer starts it when no desktop user is known (a transient uid, in a view of
// its own), makes itself non-dumpable: a process of its uid outside the view cannot ptrace it, read its
// environment or open its root.
TEST(UIHost, ATransientHostsProcessIsClosedToItsUidOutsideItsView) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start the host as a transient user";
    InstallCore::testing::LoggedSession log;
    const auto folder = MakeHostFolder(log.Root().Path(), nullptr, "0");
    auto launcher = std::make_unique<InstallCore::UIHostLauncher>(std::nullopt);
    ASSERT_NE(launcher->Account(), nullptr);
    ASSERT_TRUE(launcher->Account()->IsTransient());
    const std::uint32_t uid = launcher->HostUid();
    ProbingFlow flow(uid);
    Controller controller(flow);
    InstallCore::PresenterProxy proxy(&controller, L"default.zeb", L"en-us", false, {}, std::move(launcher));
    proxy.SetProgramFolder(folder);
    ASSERT_TRUE(proxy.Run()) << ::testing::PrintToString(log.Messages());
    EXPECT_EQ(proxy.ExitCode(), 0);
    EXPECT_EQ(flow.hostsFound, 1u);
    EXPECT_THAT(flow.reached, ::testing::IsEmpty());
}

}  // namespace
}  // namespace uihost_test
