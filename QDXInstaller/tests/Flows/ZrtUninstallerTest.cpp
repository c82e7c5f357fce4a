/*
 * Runs the uninstaller class on a test machine root with real child processes and checks the
 * events it raises, the registry mark it leaves and what the started program recorded. Each case
 * sets up the machine, then passes through the uninstall event, the wait for a running update,
 * validation of the program, its start and its end, stopping where the case says. Short waits are
 * written to the registry before the object is built. A recording event manager notes triggers as
 * they are made, so nothing has to be drained.
 */
#include "QDXInstaller/src/Flows/ZrtUninstaller.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace zrt_uninstaller_test {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kVersion = L"16.8.0.1";

// Every trigger in the order it was made, as "<event> <payload>".
class RecordingEvents : public InstallCore::EventManager {
public:
    RecordingEvents() : InstallCore::EventManager(pool_) {}
    // Replaces the base's delivery: the trigger is noted on the caller's thread and reported as
    // successful, and no listener is called.
    bool Trigger(const std::string& name, const std::wstring& data) override {
        std::scoped_lock lock(lock_);
        seen_.push_back(name + " " + platform::WideToUtf8(data));
        return true;
    }
    // A named rvalue parameter is an lvalue, so this calls the overload above and not itself.
    // Without it, a temporary name passed through the base class would miss the record.
    bool Trigger(std::string&& name, const std::wstring& data) override { return Trigger(name, data); }
    std::vector<std::string> Seen() {
        std::scoped_lock lock(lock_);
        return seen_;
    }

private:
    InstallCore::ThreadPool pool_{1, 1, false};
    std::mutex lock_;
    std::vector<std::string> seen_;
};

// A failed assertion here leaves this helper but not its caller, so the test goes on with the
// failure noted. The view is the 64-bit one, the same as in GetDword.
void SetDword(const wchar_t* keyName, const wchar_t* name, platform::DWORD value) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, name, 0, platform::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                                      sizeof value),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

// The value, or -1 when it is missing.
long long GetDword(const wchar_t* keyName, const wchar_t* name) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, keyName, 0, platform::KEY_READ | platform::KEY_WOW64_64KEY,
                               &key) != platform::ERROR_SUCCESS) {
        return -1;
    }
    platform::DWORD value = 0;
    platform::DWORD type = 0;
    platform::DWORD bytes = sizeof value;
    const auto status = platform::RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<std::uint8_t*>(&value),
                                                  &bytes);
    platform::RegCloseKey(key);
    // The wider type keeps -1 apart from stored values: a DWORD of 0xFFFFFFFF comes back as
    // 4294967295.
    return status == platform::ERROR_SUCCESS ? static_cast<long long>(value) : -1;
}

// The older product's update, held by a zrt_test_product child until the test lets it go.
class UpdateHolder {
public:
    UpdateHolder() {
        int in[2];
        int out[2];
        // Close-on-exec keeps these ends out of other children. If the uninstaller inherited the
        // write end, closing it in Finish would no longer give the holder an end of input.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        input_.Reset(in[1]);
        output_.Reset(out[0]);
        // These own the child's ends and close the parent's copies when the constructor returns,
        // so FirstLine sees end of file if the child dies instead of waiting out its limit.
        platform::UniqueFd childIn(in[0]);
        platform::UniqueFd childOut(out[1]);
        platform::ProcessOptions options;
        options.arguments = {"--hold-update"};
        options.stdinFd = childIn.Get();
        options.stdoutFd = childOut.Get();
        std::error_code error;
        child_ = platform::Process::Start(QDX_ZRT_TEST_PRODUCT, options, error);
        EXPECT_FALSE(error) << error.message();
    }
    // Reads byte by byte and stops at a newline, at end of file or after 30 seconds without a
    // byte. It returns what it has so far, so a child that dies early gives an empty string and
    // fails the caller's comparison.
    std::string FirstLine() {
        std::string text;
        char c = 0;
        pollfd entry{output_.Get(), POLLIN, 0};
        while (::poll(&entry, 1, 30000) == 1 && ::read(output_.Get(), &c, 1) == 1 && c != '\n') text += c;
        return text;
    }
    // Closing the input is the child's signal to let go. Waiting for its exit means the update is
    // really over on return. An empty input_ means this was done before, so the destructor may
    // call it again.
    void Finish() {
        if (!input_) return;
        input_.Reset();
        EXPECT_EQ(child_.Wait(std::chrono::seconds(30)).status, platform::ProcessWaitStatus::Finished);
    }
    ~UpdateHolder() { Finish(); }

private:
    platform::UniqueFd input_;
    platform::UniqueFd output_;
    platform::Process child_;
};

// Unsigned is a different program with execute rights; NotExecutable is the signed product without
// them, so it gets past validation and fails at the start; for Missing, nothing is copied.
enum class Uninstaller { Signed, Unsigned, NotExecutable, Missing };
// EndsAfterSecondLook lets go from within the second pause; NeverEnds holds on until the holder is
// destroyed at the end of the test.
enum class Update { None, EndsAfterSecondLook, NeverEnds };

struct UninstallCase {
    const char* name;
    Uninstaller uninstaller;
    Update update;
    bool otherInstallerHoldsTheEvent;
    std::string behaviour;       // zrt-behaviour of the test product
    std::vector<std::string> events;
    // Expected to stay 1 after an exit, after a time-out and when another installer holds the
    // event, and to be 0 when validation or the start failed.
    long long inProgressAfter;   // UnInstallInProgress at the end
    bool uninstallerRan;
    std::uint32_t pauses;
    std::uint32_t uninstallerWaitMs = 30000;  // a bound only, except where the case is the time-out
};

std::string Payload(const char* event, const char* word) {
    return std::string(event) + " " + word + platform::WideToUtf8(kVersion);
}

const std::string kLaunched = "UninstallZRT.Launched";
const std::string kFailed = "UninstallZRT.Failed";

class ZrtUninstallerTest : public ::testing::TestWithParam<UninstallCase> {
protected:
    // Three looks 1 ms apart keep the update cases quick. Writing "Present" creates the state key
    // before the uninstaller runs.
    void SetUp() override {
        SetDword(Installer::ZrtMigrationSettings::kKey, L"UpdateLookIntervalMs", 1);
        SetDword(Installer::ZrtMigrationSettings::kKey, L"UpdateLooks", 3);
        SetDword(Installer::ZrtUninstaller::kStateKey, L"Present", 1);
        folder_ = root_.Path() / "opt/Corvane/HVC";
        fs::create_directories(folder_);
    }

    fs::path InstallUninstaller(Uninstaller kind, const std::string& behaviour) {
        const fs::path program = folder_ / "cvupdate";
        // The path is still returned, so the uninstaller is given a name with no file behind it.
        if (kind == Uninstaller::Missing) return program;
        fs::copy_file(kind == Uninstaller::Unsigned ? QDX_TEST_PROGRAM : QDX_ZRT_TEST_PRODUCT, program);
        fs::permissions(program, kind == Uninstaller::NotExecutable ? fs::perms(0644) : fs::perms(0755));
        // The product takes its behaviour from this file beside it, such as "exit_code=3" or
        // "hang=1".
        std::ofstream(folder_ / "zrt-behaviour") << behaviour;
        return program;
    }

    // A missing record reads as an empty string, which the test takes to mean that the uninstaller
    // never ran.
    std::string Ran() {
        std::ifstream file(folder_ / "zrt-ran");
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    platform::testing::TestMachineRoot root_;
    flow_test_support::Models models_;
    RecordingEvents events_;
    fs::path folder_;
};

TEST_P(ZrtUninstallerTest, StepsAndEvents) {
    const UninstallCase& c = GetParam();
    // Must come before the uninstaller is constructed, since the waits are already there to read
    // right after construction.
    SetDword(Installer::ZrtMigrationSettings::kKey, L"UninstallerWaitMs", c.uninstallerWaitMs);
    const fs::path program = InstallUninstaller(c.uninstaller, c.behaviour);
    platform::NamedEvent otherInstaller;
    if (c.otherInstallerHoldsTheEvent) {
        // Held until the test ends, so the event still exists when the uninstaller tries to take
        // it.
        otherInstaller = platform::NamedEvent::Create(Installer::ZrtUninstaller::kUninstallEvent, false, false);
    }
    // A hanging uninstaller runs on after the wait gave up, until this is set (or closed).
    platform::NamedEvent release = platform::NamedEvent::Create(L"Global\\zrt-test-product-release", true, false);
    std::optional<UpdateHolder> update;
    if (c.update != Update::None) {
        update.emplace();
        // The child's first line says that it holds the update. Without waiting for it, the
        // uninstaller could look too early and find none.
        ASSERT_EQ(update->FirstLine(), "status=0");
    }

    std::uint32_t pauses = 0;
    {
        // The inner scope ends the uninstaller before the last check, which needs its uninstall
        // event to be gone.
        Installer::ZrtUninstaller uninstaller(events_, models_.settings);
        EXPECT_EQ(uninstaller.Waits().updateLooks, 3u);
        // Attempts count from 0 and each pause must be the configured 1 ms. In the case that ends
        // early, the pause with attempt 1 blocks until the holder has exited, so the third look
        // finds no update and the count stays at 2. An update that never ends takes attempts 0, 1
        // and 2, so 3 pauses.
        uninstaller.SetPauseForTesting([&](std::uint32_t attempt, std::chrono::milliseconds pause) {
            EXPECT_EQ(attempt, pauses);
            EXPECT_EQ(pause.count(), 1);
            ++pauses;
            if (c.update == Update::EndsAfterSecondLook && attempt == 1) update->Finish();
        });
        uninstaller.RunZrtUninstall(program.wstring(), kVersion);
        // Read before the second installer below runs, so the value is the work of the first one
        // alone.
        EXPECT_EQ(GetDword(Installer::ZrtUninstaller::kStateKey, L"UnInstallInProgress"), c.inProgressAfter);
        if (!c.otherInstallerHoldsTheEvent) {
            // The uninstall event stays for as long as the object lives: a second installer now gives up.
            RecordingEvents second;
            Installer::ZrtUninstaller other(second, models_.settings);
            other.RunZrtUninstall(program.wstring(), kVersion);
            // The second attempt raises one failure and nothing else; its own recorder keeps it
            // out of the list compared below.
            EXPECT_EQ(second.Seen(), std::vector<std::string>{Payload("UninstallZRT.Failed", "uninstall_in_progress_")});
        }
    }
    EXPECT_EQ(events_.Seen(), c.events);
    EXPECT_EQ(pauses, c.pauses);
    // Lets a hanging uninstaller finish once the results that depend on its time-out are in.
    release.Set();
    if (c.behaviour == "hang=1\n") {
        // Whether it got as far as writing its record within the short wait is not the point of this case.
    } else if (c.uninstallerRan) {
        EXPECT_NE(Ran().find("\narg=/silentuninstall\n"), std::string::npos) << Ran();
        // The uninstaller runs while the installer holds the uninstall event and its mark is set.
        EXPECT_NE(Ran().find("\nuninstall_event=0\nin_progress=1\n"), std::string::npos) << Ran();
    } else {
        // Also holds when the program is in place but was refused, could not start, or another
        // installer held the event.
        EXPECT_EQ(Ran(), "");
    }
    // The event may still open when the test itself holds it as the other installer; in the
    // remaining cases it must have gone with the uninstaller.
    EXPECT_FALSE(platform::NamedEvent::Open(Installer::ZrtUninstaller::kUninstallEvent) && !c.otherInstallerHoldsTheEvent)
        << "the uninstall event ends with its object";
}

// An update that outlasts the looks raises a failure, yet the uninstaller is still started. An
// uninstaller that outlasts its 50 ms is reported under Launched with "timeout_", not as a
// failure. A missing program and an unsigned one give the same validation event, and an exit code
// of 3 still counts as a plain exit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZrtUninstallerTest,
    ::testing::Values(
        UninstallCase{"AnotherInstallerHoldsTheEvent", Uninstaller::Signed, Update::NeverEnds, true, "",
                      {Payload("UninstallZRT.Failed", "uninstall_in_progress_")}, 1, false, 0},
        UninstallCase{"NoUpdateAndTheUninstallerExits", Uninstaller::Signed, Update::None, false, "exit_code=3\n",
                      {Payload("UninstallZRT.Launched", "start_"), Payload("UninstallZRT.Launched", "exit_")}, 1, true,
                      0},
        UninstallCase{"UpdateEndsWhileWaiting", Uninstaller::Signed, Update::EndsAfterSecondLook, false, "",
                      {Payload("UninstallZRT.Launched", "wait_for_update_"), Payload("UninstallZRT.Launched", "start_"),
                       Payload("UninstallZRT.Launched", "exit_")},
                      1, true, 2},
        UninstallCase{"UpdateStillRunningAtTheLastLook", Uninstaller::Signed, Update::NeverEnds, false, "",
                      {Payload("UninstallZRT.Launched", "wait_for_update_"),
                       Payload("UninstallZRT.Failed", "wait_for_update_timeout_"),
                       Payload("UninstallZRT.Launched", "start_"), Payload("UninstallZRT.Launched", "exit_")},
                      1, true, 3},
        UninstallCase{"UninstallerTimesOut", Uninstaller::Signed, Update::None, false, "hang=1\n",
                      {Payload("UninstallZRT.Launched", "start_"), Payload("UninstallZRT.Launched", "timeout_")}, 1,
                      true, 0, 50},
        UninstallCase{"UnsignedUninstaller", Uninstaller::Unsigned, Update::None, false, "",
                      {Payload("UninstallZRT.Failed", "validation_failed_")}, 0, false, 0},
        UninstallCase{"MissingUninstaller", Uninstaller::Missing, Update::None, false, "",
                      {Payload("UninstallZRT.Failed", "validation_failed_")}, 0, false, 0},
        UninstallCase{"UninstallerThatCannotStart", Uninstaller::NotExecutable, Update::None, false, "",
                      {Payload("UninstallZRT.Failed", "create_process_failed_")}, 0, false, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZrtUninstallerEmptyPath, DoesNothingAtAll) {
    platform::testing::TestMachineRoot root;
    flow_test_support::Models models;
    RecordingEvents events;
    // Makes the state key exist, so the -1 below means that the mark was not written, not that the
    // key is missing.
    SetDword(Installer::ZrtUninstaller::kStateKey, L"Present", 1);
    Installer::ZrtUninstaller uninstaller(events, models.settings);
    uninstaller.RunZrtUninstall(L"", kVersion);
    EXPECT_TRUE(events.Seen().empty());
    EXPECT_EQ(GetDword(Installer::ZrtUninstaller::kStateKey, L"UnInstallInProgress"), -1);
    // Checked while the uninstaller is still alive: with an empty path the event is not even
    // created, rather than created and released.
    EXPECT_FALSE(platform::NamedEvent::Open(Installer::ZrtUninstaller::kUninstallEvent));
}

// The fresh root holds no settings, so Read falls back to its defaults: 606000 ms is 10 minutes 6
// seconds for the looks, 360000 ms is 6 minutes for the uninstaller, and 30 seconds is the wait
// the step test expects without a machine setting.
TEST(ZrtMigrationSettingsDefaults, AreTheLongWaitsWithoutMachineSettings) {
    platform::testing::TestMachineRoot root;
    const Installer::ZrtMigrationSettings waits = Installer::ZrtMigrationSettings::Read();
    // Pins the product alone, so the interval and the number of looks may change together as long
    // as the total stays the same.
    EXPECT_EQ(waits.updateLookIntervalMs * (waits.updateLooks), 606000u);
    EXPECT_EQ(waits.uninstallerWaitMs, 360000u);
    EXPECT_EQ(waits.settingsServiceWaitSeconds, 30u);
}

}  // namespace
}  // namespace zrt_uninstaller_test
