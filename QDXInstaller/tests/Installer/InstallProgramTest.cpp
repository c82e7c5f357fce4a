#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Flows/ResultCodes.h"
#include "QDXInstaller/src/Installer/InstallerMain.h"
#include "QDXInstaller/src/Installer/SingleInstance.h"
#include "QDXInstaller/tests/Installer/InstallProgramSupport.h"
#include "etw-logging/etw-controller/log_file_names.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/runtime/RuntimeFolder.h"
#include "platform/testing/OutsideVictim.h"
#include "platform/trace/TraceSession.h"
#include "platform/usertask/UserTask.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Generous: the program ends at once, but a loaded machine may be slow to start it.
constexpr auto kProgramTimeout = 60s;

using install_program_support::kInstallerLogSession;

std::filesystem::path InstallProgram() {
    const std::filesystem::path folder = install_program_support::BuildBin();
    return folder.empty() ? folder : folder / "install";
}

std::vector<etw_logging::v1::log_event> EventsWith(InstallCore::testing::LoggedSession& log, const std::string& prefix) {
    std::vector<etw_logging::v1::log_event> found;
    for (const auto& event : log.Events()) {
        if (event.message.starts_with(prefix)) found.push_back(event);
    }
    return found;
}

struct ProgramRun {
    platform::ProcessWaitResult result;
    std::string console;
    std::vector<std::string> lines;  // "<level> <message>" of every event the program logged, in order
};

class InstallProgramStartup : public ::testing::Test {
protected:
    // Starts build/bin/install with the arguments against the session's machine root and collects its log.
    ProgramRun Run(const std::vector<std::string>& arguments, const std::filesystem::path& program = InstallProgram()) {
        install_program_support::ProgramOutput output = install_program_support::RunProgram(
            program, arguments, {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}}, kProgramTimeout);
        ProgramRun run{output.result, std::move(output.err), {}};
        for (const auto& event : install_program_support::InstallerEvents(log_)) {
            run.lines.push_back(std::to_string(event.level) + " " + event.message);
        }
        return run;
    }

    void SetUp() override {
        ASSERT_EQ(log_.StartResult(), platform::ERROR_SUCCESS);
        ASSERT_FALSE(InstallProgram().empty()) << "QDX_BIN_DIR is not set";
        ASSERT_TRUE(std::filesystem::exists(InstallProgram())) << InstallProgram();
    }

    // The installer's session outlives the program by design; each test's ends with the test.
    void TearDown() override { platform::trace::StopTraceSession(kInstallerLogSession); }

    std::filesystem::path LogFolder() const { return log_.Root().Path() / "var/lib/Corvane/qdx/log"; }

    // A kernel too old for the user interface: a run without silent mode then ends before the UI host would start.
    static void RefuseUserInterface() {
        platform::MachineFacts facts;
        facts.buildNumber = 17133;
        ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    }

    InstallCore::testing::LoggedSession log_;  // a fresh machine root with a session that records the log
};

// A run that asks for the user interface on a kernel too old for it ends after the whole start-up without starting
// the UI host: nothing was started or recorded, so the run counts as cancelled.
TEST_F(InstallProgramStartup, ARunWhoseKernelRefusesTheUserInterfaceEndsCancelled) {
    RefuseUserInterface();
    const ProgramRun run = Run({});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_TRUE(run.result.fromChannel);
    EXPECT_EQ(run.result.signal, 0);
    EXPECT_TRUE(run.console.ends_with("Exit code: 2\n")) << run.console;

    // The folder names carry the time of the run and the root is the test's own: both are written as placeholders.
    std::vector<std::string> lines;
    const std::string root = log_.Root().Path().string();
    for (std::string line : run.lines) {
        for (std::size_t at = line.find(root); at != std::string::npos; at = line.find(root)) line.replace(at, root.size(), "<root>");
        line = std::regex_replace(line, std::regex("(qdxcache_|qdxcwd_)[0-9]+"), "$1N");
        // The settings-service client library logs its own teardown; its steps are that library's tests' concern.
        if (line.find("[framework]") != std::string::npos || line.find("[task]") != std::string::npos) continue;
        // So does the telemetry: the analytics engine's own lines (its scripts, its queue file, its start and stop),
        // the events sent and the path scrubbing of their texts (a test root has no home folders), which the
        // telemetry tests check.
        if (line.find("[console]") != std::string::npos || line.find("[Persistent_Q]") != std::string::npos ||
            line.find("ALE ") != std::string::npos || line.find("Sending telemetry event: ") != std::string::npos ||
            line.find("Failed to obtain user paths") != std::string::npos) {
            continue;
        }
        // The update engine's proxy set-up runs on a pool worker; on a slow machine it still logs while the run waits
        // for pending events, so its place among the last lines is not fixed.
        if (line.find("xmlUpdater_proxy") != std::string::npos ||
            line.find("proxy data for xmlUpdater") != std::string::npos) {
            continue;
        }
        lines.push_back(line);
    }
    // The log session's settings make the machine hive at step 3, and a new machine hive carries the machine
    // GUID, so the single-instance step finds it.
    const std::vector<std::string> expectedStart = {
        "6 Starting installer process with command line: " + InstallProgram().string(),
        "6 Resource file attached: default.zeb",
    };
    ASSERT_GE(lines.size(), expectedStart.size());
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expectedStart.size()), expectedStart);
    const std::vector<std::string> expectedEnd = {
        "4 Failed to run WebViewApp session",
        "6 Waiting for completion of pending events",
        "6 Event processing is completed",
        "6 Installation was cancelled before any precheck is done",
        "6 Exit code: 2",
        "6 ctp::client_instance released",
        "6 Remove installer cache directory: <root>/run/qdx/tmp/qdxcache_N",
        "6 Remove installer cache directory: <root>/run/qdx/tmp/qdxcwd_N",
    };
    ASSERT_GE(lines.size(), expectedEnd.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - expectedEnd.size(), lines.end()), expectedEnd);
    // Both folders are gone after the end steps.
    for (const auto& entry : std::filesystem::directory_iterator(log_.Root().Path() / "run/qdx/tmp")) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("qdxc")) << entry.path();
    }
    // The run also logged into files of its own in the log folder.
    bool logFileFound = false;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
        logFileFound = logFileFound ||
                       std::regex_match(entry.path().filename().wstring(), etw_logging::v1::log_file_name_pattern());
    }
    EXPECT_TRUE(logFileFound);
}

// The command line reaches the settings model: every option the table knows is logged with its value.
TEST_F(InstallProgramStartup, OptionsOfTheCommandLineAreLoggedAsSettings) {
    RefuseUserInterface();
    const ProgramRun run = Run({"/silent=0", "/affid=123", "/culture=de-de"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2);

    // The refusal's message box reads the command line again with models of its own: each option twice, the same.
    std::set<std::string> passed;
    for (const std::string& line : run.lines) {
        if (line.starts_with("6 Passed in arg: ")) passed.insert(line.substr(2));
    }
    EXPECT_THAT(passed, ::testing::UnorderedElementsAre("Passed in arg: silent, value: 0",
                                                        "Passed in arg: affid, value: 123",
                                                        "Passed in arg: culture, value: de-de"));
}

// A link planted in place of the maker's folder under ProgramData is removed, never followed.
TEST_F(InstallProgramStartup, PlantedLinkForTheMakersFolderIsRemoved) {
    const std::filesystem::path programData = log_.Root().Path() / "var/lib";
    const std::filesystem::path target = log_.Root().Path() / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(programData);
    std::filesystem::create_directory_symlink(target, programData / "Corvane");

    RefuseUserInterface();
    const ProgramRun run = Run({});
    EXPECT_EQ(run.result.exitCode, 2);
    // The log session makes a real folder in its place later on; nothing went through the link.
    EXPECT_FALSE(std::filesystem::is_symlink(programData / "Corvane"));
    EXPECT_TRUE(std::filesystem::is_directory(target));
    EXPECT_TRUE(std::filesystem::is_empty(target));
}

// How often the console says that the run has no log.
std::size_t LoggingOffLines(const std::string& console) {
    std::size_t count = 0;
    for (std::size_t at = console.find("Logging is off: "); at != std::string::npos;
         at = console.find("Logging is off: ", at + 1)) {
        ++count;
    }
    return count;
}

// A link planted at the log folder or above it, as any user who could create it would (here leading outside the
// machine root): the run makes nothing in the link's target (no log folder, lock file or log file), says once on
// standard error that it has no log, and still gets as far as it does without a log.
class LinkOnTheLogFolderWay : public InstallProgramStartup, public ::testing::WithParamInterface<const char*> {};

TEST_P(LinkOnTheLogFolderWay, IsNotFollowedAndIsSaidOnce) {
    const platform::testing::OutsideVictim victim;
    const std::filesystem::path link = log_.Root().Path() / "var/lib/Corvane" / GetParam();
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(victim.Folder(), link);

    RefuseUserInterface();
    const ProgramRun run = Run({});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2);
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(LoggingOffLines(run.console), 1u) << run.console;
    EXPECT_NE(run.console.find("Logging is off: the log folder " + LogFolder().string() + " is refused"),
              std::string::npos)
        << run.console;
}

INSTANTIATE_TEST_SUITE_P(Places, LinkOnTheLogFolderWay, ::testing::Values("qdx", "qdx/log"),
                         [](const auto& info) {
                             return std::string(info.param) == "qdx" ? std::string("Above") : std::string("At");
                         });

// The product's session runs on after a run; its next file's name is known from the last one. A user plants that
// name (their own file, or a FIFO) in a log folder others may write (sticky, as R/tmp is): the next run refuses the
// folder and says so, as for any folder others may change, writes nothing into the user's file and does not wait on
// the FIFO.
class PlantedInALogFolderOthersMayWrite : public InstallProgramStartup,
                                          public ::testing::WithParamInterface<const char*> {};

TEST_P(PlantedInALogFolderOthersMayWrite, IsRefusedAndSaidWithoutWritingOrWaiting) {
    // Each run is bounded well inside the test's time-out: a run that waits on the FIFO fails the test.
    const auto runBound = std::chrono::seconds(20 * QDX_TEST_TIMEOUT_SCALE);
    const auto run = [&] {
        return install_program_support::RunProgram(
            InstallProgram(), {}, {{"QDX_MACHINE_ROOT", log_.Root().Path().string()}}, runBound);
    };
    RefuseUserInterface();
    ASSERT_EQ(run().result.status, platform::ProcessWaitStatus::Finished);
    std::wsmatch parts;
    std::wstring last;
    int lastNumber = 0;
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder())) {
        const std::wstring name = entry.path().filename().wstring();
        if (!std::regex_match(name, parts, etw_logging::v1::log_file_name_pattern())) continue;
        if (const int number = std::stoi(parts[4].str()); number > lastNumber) {
            lastNumber = number;
            last = name;
        }
    }
    ASSERT_GT(lastNumber, 0);
    const std::wstring suffix = L"-" + std::to_wstring(lastNumber) + L".etl";
    const std::filesystem::path next =
        LogFolder() / (last.substr(0, last.size() - suffix.size()) + L"-" + std::to_wstring(lastNumber + 1) + L".etl");
    const std::string usersText = "the user's own file";
    if (std::string(GetParam()) == "UsersFile") {
        std::ofstream(next) << usersText;
        ASSERT_EQ(::chown(next.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chmod(next.c_str(), 0666), 0);
    } else {
        ASSERT_EQ(::mkfifo(next.c_str(), 0666), 0);
    }
    ASSERT_EQ(::chown(next.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(LogFolder().c_str(), 01777), 0);

    const install_program_support::ProgramOutput second = run();
    if (second.result.status != platform::ProcessWaitStatus::Finished) {
        const int release = ::open(next.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (release >= 0) ::close(release);
    }
    ASSERT_EQ(second.result.status, platform::ProcessWaitStatus::Finished) << "the run waited on " << next;
    EXPECT_EQ(LoggingOffLines(second.err), 1u) << second.err;
    EXPECT_THAT(second.err, ::testing::HasSubstr("Logging is off: the log folder " + LogFolder().string() +
                                                 " is refused: a symbolic link or a folder other users may change"));
    struct stat status {};
    ASSERT_EQ(::lstat(next.c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, 65534u);
    if (std::string(GetParam()) == "UsersFile") {
        std::ifstream in(next, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), usersText);
    } else {
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }
}

INSTANTIATE_TEST_SUITE_P(AtTheNextName, PlantedInALogFolderOthersMayWrite, ::testing::Values("UsersFile", "Fifo"),
                         [](const auto& info) { return std::string(info.param); });

// A trace writer that is refused (here an unsigned program beside a copy of `install`) leaves the run without a
// log: that is said once on standard error, and the run ends as it would anyway (no archives beside the copy).
TEST_F(InstallProgramStartup, ARefusedTraceWriterIsSaidOnce) {
    const std::filesystem::path folder = log_.Root().Path() / "app";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(InstallProgram(), folder / "install");
    std::filesystem::copy_file("/bin/true", folder / "qdx-trace-writer");

    const ProgramRun run = Run({"/silent=2", "/offline"}, folder / "install");
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, Installer::kResultInstallerResourceLoadingFailed);
    EXPECT_EQ(LoggingOffLines(run.console), 1u) << run.console;
    EXPECT_NE(run.console.find("Logging is off: the log session did not start"), std::string::npos) << run.console;
}

// A link planted on the way to the maker's folder under ProgramData (here the machine's "var" folder leads outside
// the root, where a "lib/Corvane" link stands) is never walked through: the link it would reach stays.
TEST_F(InstallProgramStartup, ALinkOnTheWayToTheMakersFolderRemovesNothingOutside) {
    const platform::testing::OutsideVictim victim("lib/Corvane");
    const std::filesystem::path folder = log_.Root().Path() / "app";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(InstallProgram(), folder / "install");
    std::filesystem::remove_all(log_.Root().Path() / "var");
    std::filesystem::create_directory_symlink(victim.Folder(), log_.Root().Path() / "var");

    const ProgramRun run = Run({"/silent=2", "/offline"}, folder / "install");
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, Installer::kResultInstallerResourceLoadingFailed);
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    EXPECT_EQ(LoggingOffLines(run.console), 1u) << run.console;
}

// A runtime folder that cannot be trusted (a link planted where the sessions' folders go) is no running installer:
// the run ends with the general installer failure and a console line, not with "already running".
TEST_F(InstallProgramStartup, ARefusedRuntimeFolderEndsAsAGeneralFailure) {
    const platform::testing::OutsideVictim victim;
    const std::filesystem::path sessions = log_.Root().Path() / "run/qdx/sessions";
    std::filesystem::remove_all(sessions);
    std::filesystem::create_directories(sessions.parent_path());
    std::filesystem::create_directory_symlink(victim.Folder(), sessions);

    const ProgramRun run = Run({"/silent=1"});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, Installer::kResultInstallerGeneralFailure);
    EXPECT_NE(run.console.find("The installer cannot run: its runtime folder below "), std::string::npos)
        << run.console;
    EXPECT_EQ(run.console.find("already running"), std::string::npos) << run.console;
    EXPECT_THAT(run.lines, ::testing::Contains(::testing::StartsWith("4 Couldn't use the runtime folder below ")));
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
    EXPECT_TRUE(std::filesystem::is_symlink(sessions));
}

constexpr std::uint32_t kLocalUser = 4015;  // a local user who would keep root's runs from starting

int AsLocalUser(const std::function<int()>& task) {
    std::error_code error;
    const int status = platform::RunTaskAsUser(platform::ProcessCredentials{kLocalUser, kLocalUser, {}}, task, error);
    EXPECT_FALSE(error) << error.message();
    return status;
}

// As the local user: the staging name of a cache folder for every millisecond of the next half minute (a run tried
// 1,000 names from its start) in the machine's shared temporary folder, where the names once came from the time.
int TakeTempNames(const std::filesystem::path& temp) {
    const platform::UniqueFd folder(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return 1;
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    for (long long ms = now; ms < now + 30'000; ++ms) {
        const std::string name = ".qdxcache_" + std::to_string(ms) + ".new";
        const platform::UniqueFd file(::openat(folder.Get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!file) return 2;
    }
    return 0;
}

// The folder of the installer's own temporary folders.
std::filesystem::path InstallerTemp(const std::filesystem::path& root) { return root / "run/qdx/tmp"; }

// The cache folder the run logged removing at its end; empty when it logged none.
std::string RemovedCacheFolder(const ProgramRun& run) {
    static const std::string kRemove = "6 Remove installer cache directory: ";
    for (const std::string& line : run.lines) {
        if (line.starts_with(kRemove) && line.find("qdxcache_") != std::string::npos) return line.substr(kRemove.size());
    }
    return {};
}

// A local user who takes every name of the next half minute in the machine's shared temporary folder stops no run:
// the cache and working folders are made in the installer's own temporary folder, which only root may write.
TEST_F(InstallProgramStartup, NamesTakenInTheSharedTemporaryFolderStopNoRun) {
    if (::geteuid() != 0) GTEST_SKIP() << "a local user of its own needs root";
    RefuseUserInterface();
    const std::filesystem::path root = log_.Root().Path();
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::filesystem::create_directories(root / "tmp");
    std::filesystem::permissions(root / "tmp", std::filesystem::perms(01777));
    ASSERT_EQ(AsLocalUser([&] { return TakeTempNames(root / "tmp"); }), 0);

    const ProgramRun run = Run({});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2) << run.console;
    const std::string cache = RemovedCacheFolder(run);
    EXPECT_EQ(std::filesystem::path(cache).parent_path(), InstallerTemp(root)) << cache;
    struct stat temp {};
    ASSERT_EQ(::stat(InstallerTemp(root).c_str(), &temp), 0);
    EXPECT_EQ(temp.st_uid, 0u);
    EXPECT_EQ(temp.st_mode & 07777, 0711u);
    // Nothing of the run's went to the shared folder.
    for (const auto& entry : std::filesystem::directory_iterator(root / "tmp")) {
        struct stat status {};
        ASSERT_EQ(::lstat(entry.path().c_str(), &status), 0);
        ASSERT_EQ(status.st_uid, kLocalUser) << entry.path();
    }
}

enum class Planted { Link, File, Fifo };

struct PlantedEntryCase {
    const char* name;
    Planted kind;
};

// As the local user: something else than a folder where the next session's folder belongs.
int PlantAt(const std::filesystem::path& place, Planted kind, const std::filesystem::path& linkTarget) {
    switch (kind) {
        case Planted::Link:
            return ::symlink(linkTarget.c_str(), place.c_str()) == 0 ? 0 : 1;
        case Planted::File: {
            const platform::UniqueFd file(::open(place.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
            return file ? 0 : 1;
        }
        case Planted::Fifo:
            return ::mkfifo(place.c_str(), 0666) == 0 ? 0 : 1;
    }
    return 1;
}

class PlantedSessionEntry : public InstallProgramStartup, public ::testing::WithParamInterface<PlantedEntryCase> {};

// A link, a file or a FIFO a local user planted in the shared sessions folder where the run's session folder
// belongs is put aside as it is, a fresh folder takes its place and the run goes on; nothing is followed.
TEST_P(PlantedSessionEntry, IsPutAsideAndTheRunGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "a local user of its own needs root";
    RefuseUserInterface();
    const platform::testing::OutsideVictim victim;
    const std::filesystem::path root = log_.Root().Path();
    const std::filesystem::path sessions = root / "run/qdx/sessions";
    const std::string id = platform::CurrentSessionId();
    std::filesystem::permissions(root, std::filesystem::perms(0755));
    std::filesystem::create_directories(sessions);
    std::filesystem::permissions(sessions, std::filesystem::perms(01777));
    std::filesystem::remove_all(sessions / id);
    ASSERT_EQ(AsLocalUser([&] { return PlantAt(sessions / id, GetParam().kind, victim.Folder()); }), 0);

    const ProgramRun run = Run({});
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 2) << run.console;
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::symlink_status(sessions / id)));
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(sessions)) {
        if (entry.path().filename().string().starts_with(id + ".planted-")) aside.push_back(entry.path());
    }
    ASSERT_EQ(aside.size(), 1u);
    struct stat status {};
    ASSERT_EQ(::lstat(aside[0].c_str(), &status), 0);
    EXPECT_EQ(status.st_uid, kLocalUser);
    const mode_t type = GetParam().kind == Planted::Link ? S_IFLNK : GetParam().kind == Planted::File ? S_IFREG : S_IFIFO;
    EXPECT_EQ(status.st_mode & S_IFMT, type);
    EXPECT_TRUE(victim.Untouched()) << victim.Listing();
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedSessionEntry,
                         ::testing::Values(PlantedEntryCase{"Link", Planted::Link},
                                           PlantedEntryCase{"File", Planted::File},
                                           PlantedEntryCase{"Fifo", Planted::Fifo}),
                         [](const auto& info) { return std::string(info.param.name); });

// A second installer in the same session is refused while the first holds the single-instance mutex: 301, with
// the "already running" text unless the command line asks for silence, and no folders made.
struct RunningInstanceCase {
    const char* name;
    std::vector<std::string> arguments;
    bool showsText;
};

class SecondInstance : public InstallProgramStartup, public ::testing::WithParamInterface<RunningInstanceCase> {};

TEST_P(SecondInstance, EndsWith301) {
    // The mutex name carries the machine GUID, which a new machine hive receives: make the hive first, as the
    // installer's log session does before its single-instance step.
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane", 0, nullptr, 0,
                                       platform::KEY_READ, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    auto held = Installer::AcquireSingleInstanceMutex();
    ASSERT_TRUE(held.has_value());

    const ProgramRun run = Run(GetParam().arguments);
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, 301);
    EXPECT_THAT(run.lines, ::testing::Contains(std::string("4 Couldn't run installer as there exists a running instance")));
    EXPECT_EQ(run.console.find("already running") != std::string::npos, GetParam().showsText) << run.console;
    for (const char* temp : {"tmp", "run/qdx/tmp"}) {
        EXPECT_FALSE(std::filesystem::exists(log_.Root().Path() / temp) &&
                     !std::filesystem::is_empty(log_.Root().Path() / temp))
            << temp;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SecondInstance, ::testing::Values(
    RunningInstanceCase{"UserInterface", {}, true},
    RunningInstanceCase{"Silent", {"/silent=1"}, false}),
    [](const auto& info) { return info.param.name; });

// In process, the entry's folder is the test program's, which holds no resource archives: the start-up ends at
// the resource step.
TEST_F(InstallProgramStartup, TheEntryReturnsTheCodeInProcess) {
    EXPECT_EQ(Installer::wWinMain(L"install /silent=1"), Installer::kResultInstallerResourceLoadingFailed);
    EXPECT_EQ(Installer::wWinMain(nullptr), Installer::kResultInstallerResourceLoadingFailed);

    const auto started = EventsWith(log_, "Starting installer process with command line: ");
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].message, "Starting installer process with command line: install /silent=1");
    EXPECT_EQ(started[1].message, "Starting installer process with command line: ");
    EXPECT_EQ(EventsWith(log_, "Failed to start up. Error: 302").size(), 2u);
    EXPECT_TRUE(EventsWith(log_, "Failed to initialize secure DLL loading").empty());
}

// `install` copied into a folder of its own, beside a default.zeb that is missing or damaged.
struct ArchiveCase {
    const char* name;
    bool withArchive;
    std::size_t flippedByte;  // offset from the end of the archive; 0 leaves it intact
    int expectedCode;
    const char* expectedLine;
};

class InstallBesideArchive : public InstallProgramStartup, public ::testing::WithParamInterface<ArchiveCase> {};

TEST_P(InstallBesideArchive, EndsAsTheArchiveAllows) {
    const ArchiveCase& c = GetParam();
    const std::filesystem::path folder = log_.Root().Path() / "app";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(InstallProgram(), folder / "install");
    if (c.withArchive) {
        const std::filesystem::path archive = folder / "default.zeb";
        std::filesystem::copy_file(InstallProgram().parent_path() / "default.zeb", archive);
        if (c.flippedByte != 0) {
            std::fstream file(archive, std::ios::in | std::ios::out | std::ios::binary);
            file.seekg(-static_cast<std::streamoff>(c.flippedByte), std::ios::end);
            const char original = static_cast<char>(file.get());
            file.seekp(-static_cast<std::streamoff>(c.flippedByte), std::ios::end);
            file.put(static_cast<char>(original ^ 0x01));
        }
    }

    const ProgramRun run = Run({"/silent=2", "/offline"}, folder / "install");
    ASSERT_EQ(run.result.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(run.result.exitCode, c.expectedCode);
    EXPECT_THAT(run.lines, ::testing::Contains(std::string(c.expectedLine)));
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallBesideArchive, ::testing::Values(
    ArchiveCase{"Intact", true, 0, 602, "4 Product installation failed"},
    ArchiveCase{"Tampered", true, 100, 302, "4 Failed to start up. Error: 302"},
    ArchiveCase{"Missing", false, 0, 302, "4 Failed to start up. Error: 302"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
