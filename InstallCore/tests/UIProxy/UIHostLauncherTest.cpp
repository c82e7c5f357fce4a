#include "InstallCore/src/UIProxy/UIHostLauncher.h"

#include "InstallCore/src/Utility/Security/FileLocker.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/com/LocalSocket.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/commandline/CommandLine.h"
#include "platform/desktop/XAuthority.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/process/BrowserEnginePrograms.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/registry/Registry.h"
#include "platform/testing/FifoReport.h"
#include "platform/testing/FileInspection.h"
#include "platform/testing/ProcessReach.h"
#include "platform/testing/UserLeftovers.h"
#include "platform/tests/ProcessTestPrograms.h"
#include "platform/text/TextEncoding.h"
#include "platform/usertask/UserTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace uihost_launcher_test {
namespace {

using InstallCore::UIHostLauncher;
using InstallCore::UIHostOptions;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::uint32_t kNobody = 65534;

TEST(UIHostArguments, OptionsInOrderWithOnlyTheFlagsThatAreSet) {
    UIHostOptions options;
    options.pipeId = L"ABC123";
    options.archives = L"default.zeb|cv-inst-ui.zeb";
    options.languages = L"en-us|ar-sa";
    options.workingFolder = L"/var/lib/work folder";
    options.rightToLeft = true;
    options.reskin = true;
    EXPECT_THAT(UIHostLauncher::BuildArguments(options),
                ElementsAre(L"/p=ABC123", L"/ress=default.zeb|cv-inst-ui.zeb", L"/langs=en-us|ar-sa",
                            L"/cwd=/var/lib/work folder", L"/rtl", L"/reskin"));
    options.rightToLeft = options.reskin = false;
    options.newerBrowser = options.devTools = true;
    EXPECT_THAT(UIHostLauncher::BuildArguments(options),
                ElementsAre(L"/p=ABC123", L"/ress=default.zeb|cv-inst-ui.zeb", L"/langs=en-us|ar-sa",
                            L"/cwd=/var/lib/work folder", L"/wv2", L"/devtools"));
}

// Values the host must get back byte for byte from its command-line text (the join of the vector).
TEST(UIHostArguments, AnyValueComesBackWholeThroughTheHostsCommandLineText) {
    const std::vector<std::wstring> values = {
        L"/tmp/a\" /evil",       L"\"\"",           L"C:\\dir with blank\\", L"a\\\"b",
        L"tab\there \"and\" \\", L"", L"trailing\\\\",   L"x=y|z\"",
    };
    for (const std::wstring& value : values) {
        UIHostOptions options;
        options.pipeId = L"ABC";
        options.archives = value;
        options.languages = value;
        options.workingFolder = value;
        const std::vector<std::wstring> arguments = UIHostLauncher::BuildArguments(options);
        EXPECT_THAT(arguments, ElementsAre(L"/p=ABC", L"/ress=" + value, L"/langs=" + value, L"/cwd=" + value))
            << platform::WideToUtf8(value);
        std::vector<std::wstring> argv = {L"/opt/qdx/cv-inst-uihost"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        EXPECT_EQ(platform::SplitCommandLine(platform::JoinCommandLine(argv)), argv) << platform::WideToUtf8(value);
    }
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

// Sets variables for one test and puts the old values back.
class ScopedVariables {
public:
    void Set(const char* name, std::optional<std::string> value) {
        saved_.emplace_back(name, platform::ReadEnvironmentVariable(name));
        platform::WriteEnvironmentVariable(name, value);
    }
    ~ScopedVariables() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            platform::WriteEnvironmentVariable(it->first.c_str(), it->second);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The descriptors the probe found open, by number: what each one is.
std::map<int, std::string> Descriptors(const std::vector<std::string>& lines) {
    std::map<int, std::string> fds;
    for (const std::string& line : lines) {
        const std::size_t blank = line.find(' ');
        fds[std::stoi(line.substr(0, blank))] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return fds;
}

// The host holds nothing of ours but /dev/null on its standard streams, its exit-code channel and the extra
// descriptors named.
void ExpectOnlyNullStreamsAndTheChannel(const std::vector<std::string>& lines, std::size_t extra = 0) {
    const auto fds = Descriptors(lines);
    for (int stream = 0; stream < 3; ++stream) {
        ASSERT_EQ(fds.count(stream), 1u) << stream;
        EXPECT_EQ(fds.at(stream), "/dev/null") << stream;
    }
    std::size_t pipes = 0;
    for (const auto& [fd, what] : fds) pipes += fd > 2 && what.rfind("pipe:", 0) == 0 ? 1 : 0;
    EXPECT_EQ(pipes, 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(fds.size(), 4u + extra) << ::testing::PrintToString(lines);
}

void WriteAccountSetting(const std::optional<std::wstring>& account) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, UIHostLauncher::kSettingKey, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    if (account) {
        std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(*account);
        bytes.insert(bytes.end(), {0, 0});
        ASSERT_EQ(platform::RegSetValueEx(key, UIHostLauncher::kAccountValue, 0, platform::REG_SZ, bytes.data(),
                                          static_cast<platform::DWORD>(bytes.size())),
                  platform::ERROR_SUCCESS);
    }
    platform::RegCloseKey(key);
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
        report_.emplace(reportFolder_ / "report.txt");
    }

    // What the host reported; the report is ready for the next run again.
    std::map<std::string, std::vector<std::string>> HostReport() {
        report_->Finish();
        auto report = ReadReport(reportFolder_ / "report.txt");
        report_.emplace(reportFolder_ / "report.txt");
        return report;
    }

    // True when no host wrote a report.
    bool NoHostReport() {
        const bool none = report_->Finish().empty();
        report_.emplace(reportFolder_ / "report.txt");
        return none;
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
        return UIHostLauncher::BuildArguments(options);
    }

    void SetExitCode(int code) { std::ofstream(reportFolder_ / "exit-code") << code; }

    InstallCore::testing::LoggedSession log_;
    std::filesystem::path hostFolder_;
    std::filesystem::path reportFolder_;
    // A FIFO: a transient uid's host sees the test's folders read-only.
    std::optional<platform::testing::FifoReport> report_;
};

TEST_F(UIHostLaunch, AsTheDesktopUserWithOnlyTheDesktopsEnvironmentAndNoOtherDescriptor) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    SetExitCode(602);
    const auto display = platform::ReadEnvironmentVariable("DISPLAY");
    platform::WriteEnvironmentVariable("DISPLAY", std::string(":42"));
    platform::WriteEnvironmentVariable("QDX_LAUNCH_TEST_SECRET", std::string("must not pass"));
    ScopedVariables variables;
    variables.Set("GDK_SCALE", "2");
    variables.Set("GTK_MODULES", "/tmp/evil");
    variables.Set("XDG_RUNTIME_DIR", "/run/user/0");
    variables.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {kNobody}};
    user.name = "nobody";
    user.home = "/nonexistent";
    UIHostLauncher launcher(user);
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

    auto report = HostReport();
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
    EXPECT_THAT(environment, Contains("GDK_SCALE=2"));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("GTK_MODULES"))));
    // Root's own session is no use to the user's host: neither its runtime folder nor its bus reaches it.
    EXPECT_THAT(environment, Not(Contains(HasSubstr("/run/user/0"))));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("DBUS_SESSION_BUS_ADDRESS"))));
    // The user's home keeps its shader cache: the engine paints as it would for the user.
    EXPECT_THAT(environment, Not(Contains(HasSubstr("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("WEBKIT_DISABLE_COMPOSITING_MODE"))));
    ExpectOnlyNullStreamsAndTheChannel(report["fd"]);
    EXPECT_THAT(log_.Messages(), Contains(HasSubstr("via active desktop shell (as the desktop user, uid 65534)")));
}

// The host gets every value as it was given, quotes, blanks and backslashes included (here in the folder it is told
// to report into, so the report itself shows it arrived).
TEST_F(UIHostLaunch, AValueWithQuotesBlanksAndBackslashesReachesTheHostUnchanged) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    reportFolder_ = log_.Root().Path() / "report \"quoted\" a\\\"b \\ end\\";
    ASSERT_TRUE(std::filesystem::create_directory(reportFolder_));
    ASSERT_EQ(::chown(reportFolder_.c_str(), kNobody, kNobody), 0);
    SetExitCode(7);
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {kNobody}};
    user.name = "nobody";
    user.home = "/nonexistent";
    UIHostLauncher launcher(user);
    UIHostOptions options;
    options.pipeId = L"0123ABCD";
    options.archives = L"a \"b\".zeb|c\\d.zeb";
    options.languages = L"en-us";
    options.workingFolder = platform::Utf8ToWide(reportFolder_.string());
    std::int32_t exitCode = 0;
    ASSERT_TRUE(launcher.Launch(hostFolder_, UIHostLauncher::BuildArguments(options), {}, exitCode))
        << ::testing::PrintToString(log_.Messages());
    EXPECT_EQ(exitCode, 7);
    auto report = HostReport();
    EXPECT_THAT(report["arg"], ElementsAre("/p=0123ABCD", "/ress=a \"b\".zeb|c\\d.zeb", "/langs=en-us",
                                           "/cwd=" + reportFolder_.string()));
}

// Root's own desktop (a console, CI under xvfb-run): the host runs as a transient uid that holds nothing of root's,
// reaches the display through a copy of the cookie of that display alone, and leaves nothing behind.
TEST_F(UIHostLaunch, WithoutADesktopUserTheHostRunsAsATransientUserThatHoldsNothingOfRoots) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    SetExitCode(-1);
    ScopedVariables variables;
    variables.Set("SUDO_UID", std::nullopt);
    variables.Set("PKEXEC_UID", std::nullopt);
    variables.Set("DISPLAY", ":42");
    variables.Set("XDG_RUNTIME_DIR", "/run/user/0");
    variables.Set("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/0/bus");
    const platform::XAuthorityEntry cookie{256, "host", "42", "MIT-MAGIC-COOKIE-1", std::string(16, 'k')};
    const platform::XAuthorityEntry other{256, "host", "43", "MIT-MAGIC-COOKIE-1", std::string(16, 'o')};
    const auto authority = log_.Root().Path() / "root-xauthority";
    std::ofstream(authority, std::ios::binary) << platform::SerializeXAuthority({other, cookie});
    ::chmod(authority.c_str(), 0600);
    variables.Set("XAUTHORITY", authority.string());

    UIHostLauncher launcher(std::nullopt);
    const std::uint32_t uid = launcher.HostUid();
    ASSERT_NE(launcher.Account(), nullptr);
    EXPECT_GE(uid, platform::kTransientUidFirst);
    EXPECT_LE(uid, platform::kTransientUidLast);
    EXPECT_FALSE(platform::IsKnownAccountId(uid));
    const std::filesystem::path home = launcher.Account()->Home();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(home)));  // only the host's view holds it
    // The report folder is the host's: the uid is known before anything starts.
    ASSERT_EQ(::chown(reportFolder_.c_str(), uid, uid), 0);
    InstallCore::PeerIdentity started;
    std::int32_t exitCode = 0;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), [&](const InstallCore::PeerIdentity& host) { started = host; },
                                exitCode));
    EXPECT_EQ(exitCode, -1);
    EXPECT_EQ(started.uid, uid);

    auto report = HostReport();
    const std::string id = std::to_string(uid);
    EXPECT_THAT(report["uid"], ElementsAre(id));
    EXPECT_THAT(report["euid"], ElementsAre(id));
    EXPECT_THAT(report["gid"], ElementsAre(id));
    EXPECT_THAT(report["group"], ::testing::IsEmpty());  // no supplementary groups
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
        EXPECT_THAT(report[set], ElementsAre("0000000000000000")) << set;
    }
    EXPECT_THAT(report["NoNewPrivs"], ElementsAre("1"));
    ExpectOnlyNullStreamsAndTheChannel(report["fd"]);
    // A private home of its own, and in it a cookie for display 42 only, readable by the host alone.
    const auto& environment = report["env"];
    EXPECT_THAT(environment, Contains("HOME=" + home.string()));
    EXPECT_THAT(report["stat HOME"], ElementsAre(StartsWith("700 " + id + " " + id + " ")));
    EXPECT_THAT(environment, Contains("XAUTHORITY=" + (home / ".Xauthority").string()));
    EXPECT_THAT(report["stat XAUTHORITY"],
                ElementsAre("600 " + id + " " + id + " " +
                            std::to_string(platform::SerializeXAuthority({cookie}).size())));
    EXPECT_THAT(environment, Contains("XDG_RUNTIME_DIR=" + (home / "runtime").string()));
    EXPECT_THAT(environment, Contains("DISPLAY=:42"));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("DBUS_SESSION_BUS_ADDRESS"))));
    EXPECT_THAT(environment, Not(Contains(HasSubstr("/run/user/0"))));
    // Its home keeps no shader cache from one run to the next: the page is painted and composed on the CPU.
    EXPECT_THAT(environment, Contains("WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"));
    EXPECT_THAT(environment, Contains("WEBKIT_DISABLE_COMPOSITING_MODE=1"));
    // No kernel key of the uid: a keyring outlives the processes that made it.
    EXPECT_THAT(report["add_key"], ElementsAre(std::to_string(EPERM)));
    EXPECT_THAT(report["persistent-keyring"], ElementsAre(std::to_string(EPERM)));
    EXPECT_THAT(log_.Messages(), Contains(HasSubstr("via new user process (transient uid " + id + ", home ")));
    // Nothing of the run is left: no process holds the uid, the home is gone.
    EXPECT_EQ(platform::IdsHeldByProcesses(uid, uid).count(uid), 0u);
    EXPECT_FALSE(std::filesystem::exists(home));
}

// The first folder of the way from `place` to each of `folders` that lies below it: what a private folder holds of
// a folder put back at its path in it, or made below it.
std::set<std::string> WaysDown(const std::filesystem::path& place, const std::vector<std::filesystem::path>& folders) {
    std::set<std::string> ways;
    for (const std::filesystem::path& folder : folders) {
        const std::filesystem::path below = folder.lexically_normal().lexically_relative(place.lexically_normal());
        if (below.empty() || below == "." || *below.begin() == "..") continue;
        ways.insert(below.begin()->string());
    }
    return ways;
}

// The folders of the report files named by the sanitizer options in `environment` (a sanitizer build hands them to
// the host): its run-time makes them at its start, where it runs. None outside such builds.
std::vector<std::filesystem::path> SanitizerReportFolders(const std::vector<std::string>& environment) {
    std::vector<std::filesystem::path> folders;
    for (const std::string& variable : environment) {
        const std::size_t equals = variable.find('=');
        const std::string name = variable.substr(0, equals);
        if (equals == std::string::npos ||
            (name != "ASAN_OPTIONS" && name != "LSAN_OPTIONS" && name != "UBSAN_OPTIONS")) {
            continue;
        }
        std::istringstream options(variable.substr(equals + 1));
        for (std::string option; std::getline(options, option, ':');) {
            const std::string key = "log_path=";
            if (option.rfind(key, 0) != 0) continue;
            const std::filesystem::path report = option.substr(key.size());
            if (report.is_absolute()) folders.push_back(report.parent_path());
        }
    }
    return folders;
}

// A transient uid's host can leave a file nowhere: the machine's temporary folders and the machine root's are its
// own empty ones, a folder open to everyone is read-only, its home is nosuid; after the run nothing is its uid's.
TEST_F(UIHostLaunch, ATransientHostLeavesNoFileOfItsUid) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    ScopedVariables variables;
    variables.Set("SUDO_UID", std::nullopt);
    variables.Set("PKEXEC_UID", std::nullopt);
    variables.Set("DISPLAY", ":42");
    const auto root = log_.Root().Path();
    const auto shared = root / "shared";
    for (const auto& folder : {root / "tmp", shared}) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "planted") << "x";
    }
    ASSERT_EQ(::chmod((root / "tmp").c_str(), 01777), 0);
    ASSERT_EQ(::chown(shared.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
    std::vector<std::filesystem::path> places = {shared, root / "tmp"};
    for (const char* place : {"/tmp", "/var/tmp", "/dev/shm", "/run/lock"}) {
        if (std::filesystem::is_directory(place)) places.emplace_back(place);
    }
    {
        std::ofstream list(reportFolder_ / "places");
        for (const auto& place : places) list << place.string() << "\n";
    }
    // A chain deeper than any walk that counts its depth, left in the home.
    std::ofstream(reportFolder_ / "deep-home") << 300;

    // The folders the view keeps in sight wherever they lie, as this run names them.
    const std::vector<std::filesystem::path> keptFolders = {platform::MachineRoot(), hostFolder_};

    UIHostLauncher launcher(std::nullopt);
    const std::uint32_t uid = launcher.HostUid();
    ASSERT_NE(launcher.Account(), nullptr);
    ASSERT_EQ(::chown(reportFolder_.c_str(), uid, uid), 0);
    std::int32_t exitCode = 1;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode)) << ::testing::PrintToString(log_.Messages());

    auto report = HostReport();
    const std::vector<std::filesystem::path> reportFolders = SanitizerReportFolders(report["env"]);
    std::map<std::string, std::set<std::string>> held;
    for (const std::string& entry : report["entry"]) {
        const std::size_t blank = entry.find(' ');
        held[entry.substr(0, blank)].insert(entry.substr(blank + 1));
    }
    ASSERT_EQ(report["place"].size(), places.size()) << ::testing::PrintToString(report["place"]);
    for (std::size_t i = 0; i < places.size(); ++i) {
        const std::string place = places[i].string();
        if (places[i] == shared) {
            EXPECT_EQ(report["place"][i], place + " error " + std::to_string(EROFS));
            continue;
        }
        // Elsewhere a private folder that holds nothing of the machine's: only the way to each folder the view
        // keeps, where that lies below it, and in /tmp the folder of the display's socket, bound in where the
        // machine has display 42 (whatever else runs there). What the host made itself may lie there too: the
        // way to its sanitizer reports' folder, in a sanitizer build.
        EXPECT_THAT(report["place"][i], StartsWith(place + " created "));
        const std::set<std::string> ways = WaysDown(places[i], keptFolders);
        std::set<std::string> allowed = ways;
        allowed.merge(WaysDown(places[i], reportFolders));
        if (place == "/tmp") allowed.insert(".X11-unix");
        EXPECT_THAT(held[place], ::testing::IsSubsetOf(allowed)) << place;
        EXPECT_THAT(held[place], ::testing::IsSupersetOf(ways)) << place;
    }
    EXPECT_THAT(report["home-nosuid"], ElementsAre("1"));
    EXPECT_THAT(log_.Messages(), Not(Contains(HasSubstr("did not end cleanly"))));
    char ours[128] = {};
    ASSERT_GT(::readlink("/proc/self/ns/mnt", ours, sizeof ours - 1), 0);
    EXPECT_THAT(report["mntns"], ElementsAre(Not(std::string(ours))));
    // Nothing of the uid is left on the machine root's file systems or in the machine's temporary folders (but the
    // report folder the test gave it).
    ASSERT_EQ(::chown(reportFolder_.c_str(), 0, 0), 0);
    for (const auto& place : places) {
        EXPECT_EQ(platform::testing::FilesOwnedBy(place == shared ? root : place, uid, true), "") << place;
    }
    EXPECT_EQ(std::ifstream(shared / "planted").get(), 'x');
}

constexpr std::uint32_t kLocalUser = 54321;  // a local user besides the host's

// Opens the host's hold FIFO for writing once the host waits on it (after its report): invalid when the host ended
// first.
platform::UniqueFd HoldHost(const std::filesystem::path& fifo, int hostPidFd) {
    while (true) {
        platform::UniqueFd hold(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
        if (hold || errno != ENXIO) return hold;
        pollfd ended{hostPidFd, POLLIN, 0};
        if (::poll(&ended, 1, 20) != 0) return {};
    }
}

// Mount points the host's mount table names (readable by all).
std::vector<std::string> MountPointsOf(std::uint32_t pid) {
    std::ifstream table("/proc/" + std::to_string(pid) + "/mountinfo");
    std::vector<std::string> points;
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string field;
        for (int i = 0; i < 5 && fields >> field; ++i) {
        }
        points.push_back(field);
    }
    return points;
}

struct OutsideAttempt {
    const char* what;
    std::function<bool(std::uint32_t pid, const std::filesystem::path& escape)> succeeds;
    // Closed to the host's own uid only by the host's non-dumpable flag, which the stand-in does not set:
    // UIHost.ATransientHostsProcessIsClosedToItsUidOutsideItsView tries these on the real host.
    bool onTheProcess = false;
};

// What a process outside the host's view might try; each must fail.
const OutsideAttempt kOutsideAttempts[] = {
    {"reach the home's copy", [](std::uint32_t, const std::filesystem::path& escape) {
         struct stat status {};
         return ::stat(escape.c_str(), &status) == 0;
     }},
    {"reach the copy through a path the host's mount table names", [](std::uint32_t pid, const std::filesystem::path&) {
         for (const std::string& point : MountPointsOf(pid)) {
             struct stat status {};
             if (::stat((point + "/escape").c_str(), &status) == 0) return true;
         }
         return false;
     }},
    {"run the copy", [](std::uint32_t, const std::filesystem::path& escape) {
         const pid_t child = ::fork();
         if (child == 0) {
             const int null = ::open("/dev/null", O_WRONLY);
             ::dup2(null, 1);
             ::dup2(null, 2);
             ::execl(escape.c_str(), escape.c_str(), static_cast<char*>(nullptr));
             ::_exit(127);
         }
         int status = 0;
         return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
     }},
    {"ptrace the host", [](std::uint32_t pid, const std::filesystem::path&) {
         return platform::testing::CanReach(pid, platform::testing::ProcessWay::Ptrace);
     }, true},
    {"read the host's environment", [](std::uint32_t pid, const std::filesystem::path&) {
         return platform::testing::CanReach(pid, platform::testing::ProcessWay::Environment);
     }, true},
    {"open the host's root", [](std::uint32_t pid, const std::filesystem::path&) {
         return platform::testing::CanReach(pid, platform::testing::ProcessWay::Root);
     }, true},
};

// While a transient host runs, nothing of its uid can be reached from outside its view, even after the host (as a
// page that took it would) left a set-uid copy of a program in its home and opened the home to all: another local
// user can neither reach nor run the copy, by the home's path or one the host's mount table names, nor ptrace the
// host or read its /proc entries; nor can a process of the host's own uid that root starts outside the view reach
// or run the copy.
TEST_F(UIHostLaunch, NothingOfATransientHostIsReachableFromOutsideItsView) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    ScopedVariables variables;
    variables.Set("SUDO_UID", std::nullopt);
    variables.Set("PKEXEC_UID", std::nullopt);
    const auto hold = reportFolder_ / "hold";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(hold.c_str(), 0666), 0);
    UIHostLauncher launcher(std::nullopt);
    const std::uint32_t uid = launcher.HostUid();
    ASSERT_NE(launcher.Account(), nullptr);
    ASSERT_EQ(::chown(reportFolder_.c_str(), uid, uid), 0);
    const std::filesystem::path escape = launcher.Account()->Home() / "escape";
    std::vector<std::string> reached;
    bool held = false;
    std::int32_t exitCode = 1;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), [&](const InstallCore::PeerIdentity& host) {
        platform::UniqueFd holding = HoldHost(hold, host.pidFd);
        held = holding.IsValid();
        if (!held) return;
        for (const std::uint32_t who : {kLocalUser, uid}) {
            for (const OutsideAttempt& attempt : kOutsideAttempts) {
                if (who == uid && attempt.onTheProcess) continue;
                std::error_code error;
                const int status = platform::RunTaskAsUser(platform::ProcessCredentials{who, who, {}}, [&] {
                    return attempt.succeeds(host.pid, escape) ? 1 : 0;
                }, error);
                if (status != 0) reached.push_back(std::to_string(who) + ": " + attempt.what + " (" +
                                                   std::to_string(status) + ")");
            }
        }
    }, exitCode)) << ::testing::PrintToString(log_.Messages());
    ASSERT_TRUE(held);
    const auto report = HostReport();
    // The copy was made set-uid and the home opened, inside.
    EXPECT_THAT(report.at("escape"), ElementsAre("6755 755"));
    EXPECT_THAT(reached, ::testing::IsEmpty());
}

// The log lines (level and text) that name one of `programs`.
std::vector<std::pair<int, std::string>> LinesNaming(const std::vector<etw_logging::v1::log_event>& events,
                                                    const std::vector<std::filesystem::path>& programs) {
    std::vector<std::pair<int, std::string>> lines;
    for (const auto& event : events) {
        for (const std::filesystem::path& program : programs) {
            if (event.message.find(program.string()) != std::string::npos) lines.emplace_back(event.level, event.message);
        }
    }
    return lines;
}

// A program of the browser engine's that is not where the build put it runs dumpable: a transient host's launch
// says so once for each, with its path, as a warning; with every one there it says nothing of them. The engine's
// folder is hidden from the launch alone, by an empty tmpfs in a mount namespace of the launching thread.
TEST_F(UIHostLaunch, AnAbsentBrowserEngineProgramIsLoggedWithItsPathAsAProtectionOff) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    ScopedVariables variables;
    variables.Set("SUDO_UID", std::nullopt);
    variables.Set("PKEXEC_UID", std::nullopt);
    const std::vector<std::filesystem::path> programs = platform::BrowserEnginePrograms();
    ASSERT_FALSE(programs.empty());
    const std::filesystem::path engineFolder = programs.front().parent_path();
    for (const bool hidden : {false, true}) {
        UIHostLauncher launcher(std::nullopt);
        ASSERT_NE(launcher.Account(), nullptr);
        ASSERT_EQ(::chown(reportFolder_.c_str(), launcher.HostUid(), launcher.HostUid()), 0);
        const std::size_t before = log_.Events().size();
        int coverError = 0;
        bool launched = false;
        std::thread launching([&] {
            if (hidden && (::unshare(CLONE_NEWNS) != 0 ||
                           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                           ::mount("tmpfs", engineFolder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64k") != 0)) {
                coverError = errno;
                return;
            }
            std::int32_t exitCode = 1;
            launched = launcher.Launch(hostFolder_, Arguments(), {}, exitCode);
        });
        launching.join();
        ASSERT_EQ(coverError, 0) << std::strerror(coverError);
        ASSERT_TRUE(launched) << ::testing::PrintToString(log_.Messages());
        HostReport();
        const auto events = log_.Events();
        const auto lines = LinesNaming({events.begin() + static_cast<std::ptrdiff_t>(before), events.end()}, programs);
        if (!hidden) {
            EXPECT_THAT(lines, ::testing::IsEmpty());
            continue;
        }
        ASSERT_EQ(lines.size(), programs.size()) << ::testing::PrintToString(lines);
        for (std::size_t i = 0; i < programs.size(); ++i) {
            EXPECT_EQ(lines[i].first, 4) << lines[i].second;
            EXPECT_THAT(lines[i].second, HasSubstr(programs[i].string() + " is not there: "));
            EXPECT_THAT(lines[i].second, HasSubstr("not run execute-only"));
        }
    }
}

// Wayland: the compositor's socket lies in root's runtime folder, so the host gets a connection made for it.
TEST_F(UIHostLaunch, WithoutADesktopUserTheHostGetsAConnectionToTheCompositor) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    const auto runtime = log_.Root().Path() / "run/user/0";
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);
    const platform::UniqueFd runtimeFd(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::error_code listenError;
    const platform::UniqueFd compositor = platform::ListenLocalStream(runtimeFd.Get(), "wayland-7", 0700, listenError);
    ASSERT_TRUE(compositor) << listenError.message();
    ScopedVariables variables;
    variables.Set("DISPLAY", std::nullopt);
    variables.Set("WAYLAND_DISPLAY", "wayland-7");
    variables.Set("XDG_RUNTIME_DIR", runtime.string());

    UIHostLauncher launcher(std::nullopt);
    ASSERT_EQ(::chown(reportFolder_.c_str(), launcher.HostUid(), launcher.HostUid()), 0);
    std::int32_t exitCode = 1;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode));
    EXPECT_EQ(exitCode, 0);
    auto report = HostReport();
    std::string socketVariable;
    for (const std::string& variable : report["env"]) {
        if (variable.rfind("WAYLAND_SOCKET=", 0) == 0) socketVariable = variable.substr(15);
    }
    ASSERT_FALSE(socketVariable.empty()) << ::testing::PrintToString(report["env"]);
    EXPECT_THAT(report["env"], Not(Contains(HasSubstr("WAYLAND_DISPLAY"))));
    EXPECT_THAT(Descriptors(report["fd"])[std::stoi(socketVariable)], StartsWith("socket:"));
    ExpectOnlyNullStreamsAndTheChannel(report["fd"], 1);
    EXPECT_THAT(report["wayland-greeted"], ElementsAre("1"));
    // The connection the host was given is the compositor's: what the host wrote arrives there.
    std::error_code acceptError;
    const platform::UniqueFd connection = platform::AcceptLocalStream(compositor.Get(), -1, 10000, acceptError);
    ASSERT_TRUE(connection) << acceptError.message();
    char greeting[13] = {};
    ASSERT_TRUE(platform::ReadExact(connection.Get(), greeting, sizeof greeting));
    EXPECT_EQ(std::string(greeting, sizeof greeting), "probe-wayland");
}

// The host's own user must reach the program folder like any other user; where it cannot, the log says so, and
// the failed start gives the system's code.
TEST_F(UIHostLaunch, AProgramFolderTheHostsUserCannotReachIsSaid) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    ASSERT_EQ(::chmod(hostFolder_.parent_path().c_str(), 0700), 0);
    UIHostLauncher launcher(std::nullopt);
    const std::filesystem::path home = launcher.Account()->Home();
    std::int32_t exitCode = 77;
    EXPECT_FALSE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode));
    EXPECT_EQ(exitCode, 77);
    EXPECT_THAT(log_.Messages(), Contains(HasSubstr("cannot reach the program folder " + hostFolder_.string())));
    // The system's code for access denied, not the errno (13).
    EXPECT_THAT(log_.Messages(), Contains(std::string("CreateProcessAsUser failed. Error: 5")));
    EXPECT_FALSE(std::filesystem::exists(home));
}

// An X authority file only root can read (as xvfb-run's, or root's own under sudo -E), holding `entries`.
std::filesystem::path WriteRootOnlyCookie(const std::filesystem::path& folder,
                                          const std::vector<platform::XAuthorityEntry>& entries) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    const auto file = folder / "Xauthority";
    std::ofstream(file, std::ios::binary) << platform::SerializeXAuthority(entries);
    ::chmod(file.c_str(), 0600);
    return file;
}

platform::DesktopUser Nobody() {
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {kNobody}};
    user.name = "nobody";
    user.home = "/nonexistent";
    return user;
}

// The desktop user's host with root's X authority in the environment, a file only root may read: the host gets a
// copy of the display's cookie and a temporary folder in a place of its own, the user's alone, which is gone after
// the run.
TEST_F(UIHostLaunch, TheDesktopUsersHostGetsACopyOfARootOnlyCookieInAPlaceOfItsOwn) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    ScopedVariables variables;
    variables.Set("DISPLAY", ":42");
    const platform::XAuthorityEntry cookie{256, "host", "42", "MIT-MAGIC-COOKIE-1", std::string(16, 'k')};
    const platform::XAuthorityEntry other{256, "host", "43", "MIT-MAGIC-COOKIE-1", std::string(16, 'o')};
    const auto rootOnly = WriteRootOnlyCookie(log_.Root().Path() / "root-only", {other, cookie});
    variables.Set("XAUTHORITY", rootOnly.string());
    UIHostLauncher launcher(Nobody());
    std::int32_t exitCode = 1;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode)) << ::testing::PrintToString(log_.Messages());
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(launcher.Refusal().empty());

    auto report = HostReport();
    const auto& environment = report["env"];
    EXPECT_THAT(environment, Contains("HOME=/nonexistent"));  // the user keeps the account's home
    EXPECT_THAT(environment, Not(Contains("XAUTHORITY=" + rootOnly.string())));
    std::string authority;
    std::string temporary;
    for (const std::string& variable : environment) {
        if (variable.starts_with("XAUTHORITY=")) authority = variable.substr(11);
        if (variable.starts_with("TMPDIR=")) temporary = variable.substr(7);
    }
    const std::filesystem::path homes = log_.Root().Path() / "run/qdx/uihost";
    ASSERT_EQ(std::filesystem::path(authority).parent_path().parent_path(), homes) << authority;
    EXPECT_THAT(std::filesystem::path(authority).parent_path().filename().string(), StartsWith("65534-"));
    EXPECT_EQ(std::filesystem::path(temporary), std::filesystem::path(authority).parent_path() / "tmp");
    const std::string id = std::to_string(kNobody);
    EXPECT_THAT(report["stat XAUTHORITY"],
                ElementsAre("600 " + id + " " + id + " " +
                            std::to_string(platform::SerializeXAuthority({cookie}).size())));
    // Nothing of the run's place is left.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(authority).parent_path()));
}

// Where root's environment names no X authority file, the desktop user's host reads the user's own (no XAUTHORITY);
// one without a cookie for the display is not passed on either, never root's file.
TEST_F(UIHostLaunch, TheDesktopUsersHostNeverGetsRootsCookieFile) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    ScopedVariables variables;
    variables.Set("DISPLAY", ":42");
    const auto rootOnly = WriteRootOnlyCookie(log_.Root().Path() / "root-only",
                                              {{256, "host", "43", "MIT-MAGIC-COOKIE-1", std::string(16, 'o')}});
    for (const std::optional<std::string>& named : {std::optional<std::string>(), std::optional(rootOnly.string())}) {
        variables.Set("XAUTHORITY", named);
        UIHostLauncher launcher(Nobody());
        std::int32_t exitCode = 1;
        ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode));
        const auto report = HostReport();
        EXPECT_THAT(report.at("env"), Not(Contains(HasSubstr("XAUTHORITY")))) << named.value_or("unset");
    }
    EXPECT_THAT(log_.Messages(), Contains("No X authority for the UI host on display :42: " + rootOnly.string() +
                                          ": no entry for display 42"));
}

struct ProgramUserCase {
    const char* name;
    bool desktopUser;
};

class UIHostProgramUser : public UIHostLaunch, public ::testing::WithParamInterface<ProgramUserCase> {};

// A program for the host's window (the page's installed programs list) runs as the user that holds the display, never
// as root: the desktop user, else the host's own account in its home; with a cookie it can read, nothing of ours on
// its standard streams, and (for a transient account) not past the run.
TEST_P(UIHostProgramUser, ItRunsAsTheUserThatHoldsTheDisplay) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    const ProgramUserCase& c = GetParam();
    PlaceHost(true);
    ScopedVariables variables;
    variables.Set("SUDO_UID", std::nullopt);
    variables.Set("PKEXEC_UID", std::nullopt);
    variables.Set("DISPLAY", ":42");
    const auto rootOnly = WriteRootOnlyCookie(log_.Root().Path() / "root-only",
                                              {{256, "host", "42", "MIT-MAGIC-COOKIE-1", std::string(16, 'k')}});
    variables.Set("XAUTHORITY", rootOnly.string());
    std::filesystem::copy_file(platform::testing::TestProgram("uihost_probe"), hostFolder_ / "programs-list");
    const auto programFolder = log_.Root().Path() / "programs";
    std::filesystem::create_directories(programFolder);

    UIHostLauncher launcher(c.desktopUser ? std::optional(Nobody()) : std::nullopt);
    const std::uint32_t uid = launcher.HostUid();
    ASSERT_NE(uid, 0u);
    ASSERT_EQ(::chown(reportFolder_.c_str(), uid, uid), 0);
    ASSERT_EQ(::chown(programFolder.c_str(), uid, uid), 0);
    platform::testing::FifoReport programReport(programFolder / "report.txt");
    std::optional<platform::ProcessWaitResult> programEnded;
    std::uint32_t ranAs = 0;
    std::string refusal;
    std::int32_t exitCode = 1;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), [&](const InstallCore::PeerIdentity&) {
        platform::ProcessOptions options;
        options.arguments = {"/cwd=" + programFolder.string()};
        std::error_code error;
        platform::Process program =
            UIHostLauncher::StartAsHostUser(hostFolder_ / "programs-list", options, ranAs, refusal, error);
        if (program.IsValid()) programEnded = program.Wait(std::chrono::seconds(60));
    }, exitCode)) << ::testing::PrintToString(log_.Messages());
    ASSERT_TRUE(programEnded.has_value()) << refusal;
    EXPECT_EQ(programEnded->status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(ranAs, uid);

    programReport.Finish();
    auto report = ReadReport(programFolder / "report.txt");
    const std::string id = std::to_string(uid);
    EXPECT_THAT(report["uid"], ElementsAre(id));
    EXPECT_THAT(report["euid"], ElementsAre(id));
    EXPECT_THAT(report["CapEff"], ElementsAre("0000000000000000"));
    ExpectOnlyNullStreamsAndTheChannel(report["fd"], 0);
    const auto& environment = report["env"];
    EXPECT_THAT(environment, Not(Contains("XAUTHORITY=" + rootOnly.string())));
    EXPECT_THAT(report["stat XAUTHORITY"], ElementsAre(StartsWith("600 " + id + " ")));
    EXPECT_THAT(environment, Contains(StartsWith("XAUTHORITY=" + (log_.Root().Path() / "run/qdx/uihost").string())));
    if (c.desktopUser) {
        EXPECT_THAT(environment, Contains("HOME=/nonexistent"));
        EXPECT_THAT(environment, Not(Contains(HasSubstr("TMPDIR"))));  // its program may outlive the run's place
    } else {
        EXPECT_THAT(environment, Contains(StartsWith("HOME=" + (log_.Root().Path() / "run/qdx/uihost" / (id + "-")).string())));
        // In the host's own file system view, not ours.
        char ours[128] = {};
        ASSERT_GT(::readlink("/proc/self/ns/mnt", ours, sizeof ours - 1), 0);
        EXPECT_THAT(report["mntns"], ElementsAre(Not(std::string(ours))));
        EXPECT_EQ(report["mntns"], HostReport()["mntns"]);
        EXPECT_THAT(report["add_key"], ElementsAre(std::to_string(EPERM)));
    }
    EXPECT_THAT(log_.Messages(), Not(Contains(HasSubstr("did not end cleanly"))));
}

INSTANTIATE_TEST_SUITE_P(Cases, UIHostProgramUser,
                         ::testing::Values(ProgramUserCase{"AsTheDesktopUser", true},
                                           ProgramUserCase{"AsTheHostsOwnAccount", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Root with no host running starts nothing for the window: no user but root would run it.
TEST_F(UIHostLaunch, WithoutARunningHostRootStartsNoProgramForTheWindow) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "the refusal is root's";
    const auto marker = log_.Root().Path() / "ran";
    platform::ProcessOptions options;
    options.arguments = {"-c", "echo ran > " + marker.string()};
    std::uint32_t ranAs = 77;
    std::string refusal;
    std::error_code error;
    platform::Process program = UIHostLauncher::StartAsHostUser("/bin/sh", options, ranAs, refusal, error);
    EXPECT_FALSE(program.IsValid());
    EXPECT_EQ(refusal, "no UI host is running, so no user but root would run it");
    EXPECT_EQ(ranAs, 77u);
    EXPECT_FALSE(std::filesystem::exists(marker));
}

// A link planted where the homes folder belongs: neither a host of its own account nor the desktop user's is
// started, and the launcher says which folder was refused.
TEST_F(UIHostLaunch, APlantedHomesFolderRefusesTheHostWithItsReason) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to prepare the host's place";
    PlaceHost(true);
    const auto runtime = log_.Root().Path() / "run/qdx";
    std::filesystem::create_directories(runtime);
    std::filesystem::create_directories(log_.Root().Path() / "elsewhere");
    std::filesystem::create_directory_symlink(log_.Root().Path() / "elsewhere", runtime / "uihost");
    for (const bool desktopUser : {false, true}) {
        UIHostLauncher launcher(desktopUser ? std::optional(Nobody()) : std::nullopt);
        bool started = false;
        std::int32_t exitCode = 77;
        EXPECT_FALSE(launcher.Launch(hostFolder_, Arguments(), [&](const auto&) { started = true; }, exitCode));
        EXPECT_FALSE(started);
        EXPECT_THAT(launcher.Refusal(), StartsWith("The UI host was not started: the homes folder " +
                                                   (runtime / "uihost").string() + " cannot be used: "))
            << desktopUser;
    }
    EXPECT_TRUE(std::filesystem::is_empty(log_.Root().Path() / "elsewhere"));
    EXPECT_TRUE(NoHostReport());
}

struct AccountCase {
    const char* name;
    const wchar_t* setting;
    bool fixed;            // the named account is used; else a transient uid, with the log line
    const char* logLine;
};

class UIHostAccountSetting : public UIHostLaunch, public ::testing::WithParamInterface<AccountCase> {};

// A machine setting may name the account the host runs as; root is never one, an unknown name is not guessed at.
TEST_P(UIHostAccountSetting, TheNamedAccountOrATransientUser) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    const AccountCase& c = GetParam();
    PlaceHost(true);
    WriteAccountSetting(std::wstring(c.setting));
    UIHostLauncher launcher(std::nullopt);
    const std::uint32_t uid = launcher.HostUid();
    ASSERT_NE(launcher.Account(), nullptr);
    EXPECT_EQ(launcher.Account()->IsTransient(), !c.fixed);
    if (c.fixed) {
        EXPECT_EQ(uid, kNobody);
    } else {
        EXPECT_GE(uid, platform::kTransientUidFirst);
    }
    const std::filesystem::path home = launcher.Account()->Home();
    ASSERT_EQ(::chown(reportFolder_.c_str(), uid, uid), 0);
    std::int32_t exitCode = 1;
    ASSERT_TRUE(launcher.Launch(hostFolder_, Arguments(), {}, exitCode));
    auto report = HostReport();
    EXPECT_THAT(report["uid"], ElementsAre(std::to_string(uid)));
    EXPECT_THAT(report["group"], ::testing::IsEmpty());
    EXPECT_THAT(report["stat HOME"], ElementsAre(StartsWith("700 " + std::to_string(uid) + " ")));
    EXPECT_FALSE(std::filesystem::exists(home));
    if (c.logLine != nullptr) {
        EXPECT_THAT(log_.Messages(), Contains(HasSubstr(c.logLine)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UIHostAccountSetting,
    ::testing::Values(AccountCase{"ByName", L"nobody", true, "via new user process (account uid 65534"},
                      AccountCase{"ByUid", L"65534", true, nullptr},
                      AccountCase{"RootIsRefused", L"root", false, "Refused the UI host account \"root\""},
                      AccountCase{"UnknownIsNotGuessed", L"no-such-account-here", false,
                                  "The UI host account \"no-such-account-here\" is not known"},
                      AccountCase{"EmptyMeansTransient", L"", false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UIHostLaunch, AHostThatIsMissingOrNotTheMakersIsNeverStarted) {
    UIHostLauncher launcher(std::nullopt);
    std::int32_t exitCode = 77;
    bool started = false;
    EXPECT_FALSE(launcher.Launch(hostFolder_, Arguments(), [&](const auto&) { started = true; }, exitCode));
    EXPECT_THAT(log_.Messages(), Contains("Presenter process isn't available. Path: " +
                                          (hostFolder_ / "cv-inst-uihost").string()));
    EXPECT_EQ(launcher.Refusal(), "");
    PlaceHost(false);
    // A launcher serves one run: its host's user ends with it.
    UIHostLauncher second(std::nullopt);
    EXPECT_FALSE(second.Launch(hostFolder_, Arguments(), [&](const auto&) { started = true; }, exitCode));
    EXPECT_FALSE(started);
    EXPECT_EQ(exitCode, 77);
    EXPECT_TRUE(NoHostReport());
    // The validator's own words, for the console.
    EXPECT_EQ(second.Refusal(), "The UI host was not started: its program " +
                                      (hostFolder_ / "cv-inst-uihost").string() + " was refused: not signed by Corvane");
}

// The path is taken over between the check and the start: the checked host runs, not what now lies at the path.
TEST_F(UIHostLaunch, AHostSwappedInAfterItsCheckIsNotWhatRuns) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to start a program as another user";
    PlaceHost(true);
    SetExitCode(7);
    const auto host = hostFolder_ / "cv-inst-uihost";
    const auto intruder = hostFolder_ / "intruder";
    std::ofstream(intruder) << "#!/bin/sh\nexit 9\n";
    ::chmod(intruder.c_str(), 0755);
    int checks = 0;
    InstallCore::FileLocker::SetCheckedHookForTesting([&] {
        ++checks;
        std::filesystem::rename(intruder, host);
    });
    platform::DesktopUser user;
    user.credentials = platform::ProcessCredentials{kNobody, kNobody, {kNobody}};
    user.name = "nobody";
    user.home = "/nonexistent";
    UIHostLauncher launcher(user);
    std::int32_t exitCode = 0;
    const bool launched = launcher.Launch(hostFolder_, Arguments(), {}, exitCode);
    InstallCore::FileLocker::SetCheckedHookForTesting({});
    ASSERT_TRUE(launched) << ::testing::PrintToString(log_.Messages());
    EXPECT_EQ(checks, 1);
    EXPECT_EQ(exitCode, 7);
    EXPECT_EQ(HostReport()["arg"].front(), "/p=0123ABCD");
    EXPECT_EQ(platform::testing::FileContent(host).substr(0, 9), "#!/bin/sh");
}

// A parent that left SIGCHLD ignored lets the kernel collect the host itself, so the wait for it fails (a killed host
// leaves no code on its channel either): the log gives the system's code for the failure from the one errno table,
// not the errno.
TEST_F(UIHostLaunch, AFailedWaitIsLoggedWithTheSystemsCode) {
    PlaceHost(true);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
    UIHostLauncher launcher(std::nullopt);
    std::int32_t exitCode = 77;
    const bool launched = launcher.Launch(
        hostFolder_, Arguments(), [](const InstallCore::PeerIdentity& host) { ::kill(host.pid, SIGKILL); }, exitCode);
    ::sigaction(SIGCHLD, &previous, nullptr);
    EXPECT_FALSE(launched);
    EXPECT_EQ(exitCode, 77);
    const unsigned long code = platform::Win32ErrorFromErrno(ECHILD);
    ASSERT_NE(code, static_cast<unsigned long>(ECHILD));
    EXPECT_THAT(log_.Messages(), Contains("Failed to wait for process: " + (hostFolder_ / "cv-inst-uihost").string() +
                                          ". Error: " + std::to_string(code)))
        << ::testing::PrintToString(log_.Messages());
    EXPECT_TRUE(launcher.Failure().empty());
}

// A signed host that someone besides root may write could change under the open descriptor: it is never started.
TEST_F(UIHostLaunch, AHostOthersMayChangeIsNeverStarted) {
    if (!platform::IsPrivileged()) GTEST_SKIP() << "needs root to give the host to another user";
    PlaceHost(true);
    const auto host = hostFolder_ / "cv-inst-uihost";
    struct Case {
        const char* what;
        mode_t mode;
        uid_t owner;
    };
    const Case cases[] = {{"group-writable", 0775, 0}, {"world-writable", 0757, 0}, {"another user's", 0755, kNobody}};
    for (const Case& c : cases) {
        ASSERT_EQ(::chown(host.c_str(), c.owner, 0), 0) << c.what;
        ASSERT_EQ(::chmod(host.c_str(), c.mode), 0) << c.what;
        UIHostLauncher launcher(std::nullopt);
        std::int32_t exitCode = 77;
        bool started = false;
        EXPECT_FALSE(launcher.Launch(hostFolder_, Arguments(), [&](const auto&) { started = true; }, exitCode))
            << c.what;
        EXPECT_FALSE(started) << c.what;
        EXPECT_EQ(exitCode, 77) << c.what;
        EXPECT_THAT(log_.Messages(), Contains(StartsWith("LockFile failed for: " + host.string()))) << c.what;
        char mode[8] = {};
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.mode));
        EXPECT_EQ(launcher.Refusal(), "The UI host was not started: its program " + host.string() +
                                          " was refused: a user other than root and the installer's owner may "
                                          "change it (mode " + mode + ", owner uid " + std::to_string(c.owner) + ")")
            << c.what;
    }
    EXPECT_TRUE(NoHostReport());
}

}  // namespace
}  // namespace uihost_launcher_test
