/*
 * Runs the install, over-install and cleanup flows on a controller and checks the answer, the
 * events raised and what stays behind in settings, registry and record file. Start builds the
 * controller, subscribes one EventSequence to the event names and creates the flow; flow_ is null
 * until then. Events pass from the event manager through the sequence into events_, guarded by
 * lock_, and Events() drains the controller before copying them. To test overlapping starts, a
 * Gate handed down through TestController and GatedComponents stops Install inside the creation of
 * its secure folder.
 */
#include "InstallCore/src/DataModel/EventSequence.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/SecureFolder.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/src/Installer/InstallRoadRecord.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/process/Process.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <sys/stat.h>
#include <fstream>
#include <optional>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace base_flow_test {
namespace {

namespace fs = std::filesystem;

// Holds the installation at its first step until the test lets it go.
class Gate {
public:
    // Called on the installing thread. It reports the arrival first and then sleeps; the wait
    // gives up lock_, which is what lets Release take it and set released_.
    void Arrive() {
        std::unique_lock lock(lock_);
        arrived_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return released_; });
    }
    // Returns at once if the arrival has already happened, because the flag stays set; the order
    // in which the two threads get here does not matter.
    void WaitForArrival() {
        std::unique_lock lock(lock_);
        changed_.wait(lock, [this] { return arrived_; });
    }
    // A release that comes before the arrival is not lost: Arrive then finds released_ true and
    // does not sleep.
    void Release() {
        std::scoped_lock lock(lock_);
        released_ = true;
        changed_.notify_all();
    }

private:
    std::mutex lock_;
    // Serves both directions, arrival and release. Each waiter tests its own flag, so a wake-up
    // meant for the other side only sends it back to sleep.
    std::condition_variable changed_;
    // Neither flag is ever set back, so a Gate works for one pass; a second Arrive after the
    // release goes straight through.
    bool arrived_ = false;
    bool released_ = false;
};

// Stands in for the folder step: it blocks at the gate and then reports success without creating a
// folder, so the installation goes on to its next step after the release.
class GatedSecureFolder : public Installer::SecureFolder {
public:
    explicit GatedSecureFolder(Gate& gate) : gate_(gate) {}
    bool Create(const std::wstring&, bool) override {
        gate_.Arrive();
        return true;
    }

private:
    // Held by reference, so the gate must outlive the last Create call; the test that uses it
    // keeps the gate on its own stack and waits for the installation to end.
    Gate& gate_;
};

class GatedComponents : public Installer::ComponentManager {
public:
    GatedComponents(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                    InstallCore::EventManager& events, Gate* gate)
        : ComponentManager(resources, settings, events), gate_(gate) {}
    std::shared_ptr<Installer::SecureFolder> CreateSecureFolder() override {
        // Without a gate the base class makes its usual folder object, so tests that call Start()
        // with no argument run the ordinary step.
        if (gate_ == nullptr) return ComponentManager::CreateSecureFolder();
        return std::make_shared<GatedSecureFolder>(*gate_);
    }

private:
    // Null means no gating. The pointer is borrowed and not freed here.
    Gate* gate_;
};

class TestController : public Installer::WebViewAppController {
public:
    // The same models go to the base class and into models_, because MakeComponentManager later
    // needs them to build the replacement components.
    TestController(flow_test_support::Models& models, Installer::InstallerTelemetry& telemetry, Gate* gate)
        : WebViewAppController(models.settings, models.resources, telemetry), models_(models), gate_(gate) {}

protected:
    // The one place where the gate enters the controller. It dereferences GetEventManager(), so
    // the event manager must exist by the time this is called; the components then raise events on
    // the manager that the fixture listens to.
    std::unique_ptr<Installer::ComponentManager> MakeComponentManager() override {
        return std::make_unique<GatedComponents>(models_.resources, models_.settings, *GetEventManager(), gate_);
    }

private:
    flow_test_support::Models& models_;
    Gate* gate_;
};

// A flow on a real controller; every event it raises is recorded in order as "name payload".
class BaseFlowTest : public ::testing::Test {
protected:
    // Settings that a flow needs from the beginning are written before this call. Settings changed
    // afterwards still reach the flow when it reads them at the call, as the store mode test
    // shows.
    void Start(Gate* gate = nullptr) {
        controller_ = std::make_unique<TestController>(models_, checkpoints_, gate);
        ASSERT_TRUE(controller_->Initialize());
        // The payload is added after a space only when there is one: a bare "install.initiated",
        // but "install.failed {...}" with its JSON. The lock is needed because the listener may
        // run on another thread than the test, as when Install runs under std::async.
        sequence_ = std::make_shared<InstallCore::EventSequence>([this](const std::string& name, const std::wstring& data) {
            std::scoped_lock lock(lock_);
            events_.push_back(name + (data.empty() ? "" : " " + platform::WideToUtf8(data)));
        });
        // Only these names are recorded. An event with another name would go unnoticed, so a new
        // event must be added here before a test can expect it or prove its absence.
        for (const char* name : {"os.check.started", "os.check.failed", "overinstall.check.started",
                                 "overinstall.check.failed", "overinstall.check.succeeded", "install.initiated",
                                 "install.started", "install.failed", "install.succeeded", "overinstall.started",
                                 "overinstall.failed", "overinstall.succeeded", "cleanup.started", "cleanup.completed",
                                 "cleanup.failed"}) {
            // One shared sequence for all the names keeps the order between different events, not
            // just among events of the same name. The handles are kept for TearDown.
            handles_.push_back(controller_->GetEventManager()->SubscribeInOrder(name, sequence_));
        }
        // The fixture keeps a plain pointer and does not delete the flow; it is used only while
        // controller_ is alive.
        flow_ = controller_->CreateFlow(nullptr);
        ASSERT_NE(flow_, nullptr);
    }
    // Drains before taking lock_: the listener takes the same non-recursive mutex, so events still
    // being delivered could not be added while this method held it. The copy lets the test compare
    // without the lock.
    std::vector<std::string> Events() {
        flow_test_support::Drain(*controller_);
        std::scoped_lock lock(lock_);
        return events_;
    }
    // The listener captures this fixture, so the subscriptions end and the sequence closes while
    // lock_ and events_ still exist, and the controller goes last. The null checks cover a Start
    // that was not called or stopped early.
    void TearDown() override {
        if (controller_) {
            for (auto& handle : handles_) controller_->GetEventManager()->Unsubscribe(handle);
        }
        if (sequence_) sequence_->Close();
        controller_.reset();
    }

    // Declared first, so it is constructed before the models and the controller and destroyed
    // after them.
    platform::testing::TestMachineRoot root_;
    flow_test_support::Models models_;
    // Built from models_.settings, so it must stay declared after models_.
    flow_test_support::RecordingCheckpoints checkpoints_{models_.settings};
    std::unique_ptr<TestController> controller_;
    Installer::BaseFlow* flow_ = nullptr;
    std::shared_ptr<InstallCore::EventSequence> sequence_;
    std::vector<InstallCore::EventManager::ListenerHandle> handles_;
    std::mutex lock_;
    std::vector<std::string> events_;
};

// Only the language is set, so the query stops at the missing release name. The exact event list
// shows both the failure payload and that no cleanup event follows, and the application error
// becomes 602.
TEST_F(BaseFlowTest, AMissingRequiredSettingFailsTheQueryWithoutCleanup) {
    models_.settings.SetString("Installer.LanguageID", std::wstring(L"en-us"));
    Start();
    EXPECT_FALSE(flow_->Install());
    const std::vector<std::string> expected = {
        "install.initiated",
        R"(install.failed {"error_type":2,"error":0,"debug_info":"missing_product_releasename"})",
    };
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(controller_->GetAppError(), 602);
    // The install time is stored for a failed installation too. The check asks only that the
    // setting exists and leaves its value open.
    int time = -1;
    EXPECT_TRUE(models_.settings.GetInt("Performance.InstallTime", time));
}

// Migration mode installs like any installation: a missing setting fails it the same way.
TEST_F(BaseFlowTest, MigrationModeInstallsLikeAnyInstallation) {
    models_.settings.SetBool("Installer.MigrationMode", true);
    models_.settings.SetString("Installer.LanguageID", std::wstring(L"en-us"));
    Start();
    EXPECT_FALSE(flow_->Install());
    const std::vector<std::string> expected = {
        "install.initiated",
        R"(install.failed {"error_type":2,"error":0,"debug_info":"missing_product_releasename"})",
    };
    EXPECT_EQ(Events(), expected);
    EXPECT_EQ(controller_->GetAppError(), 602);
}

// Both checks answer false, since the product is installed; the difference is in the payload.
// Normally over-installing is possible with reason 0, while store mode makes it impossible with
// reason 2.
TEST_F(BaseFlowTest, OverInstallCheckPayloadFollowsStoreMode) {
    // The product is installed: its folder exists.
    const fs::path installed = root_.Path() / "opt/Corvane/QDX";
    fs::create_directories(installed);
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"Software\\Corvane\\QDX", 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    // The registry call takes raw bytes, so the string is turned into UTF-16LE and the two zero
    // bytes of its terminator are added by hand and counted in the size.
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(installed.wstring());
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(platform::RegSetValueEx(key, L"install_path", 0, platform::REG_SZ, bytes.data(),
                                      static_cast<platform::DWORD>(bytes.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
    Start();
    EXPECT_FALSE(flow_->CheckOverInstall());
    // Set after the first check on the same flow, so the second payload also shows that the mode
    // is read at each check and not fixed when the flow is created.
    models_.settings.SetBool("Installer.MsStoreMode", true);
    EXPECT_FALSE(flow_->CheckOverInstall());
    const std::vector<std::string> expected = {
        "overinstall.check.started",
        R"(overinstall.check.failed {"CanOverInstall":true,"CantOverInstallReason":0})",
        "overinstall.check.started",
        R"(overinstall.check.failed {"CanOverInstall":false,"CantOverInstallReason":2})",
    };
    EXPECT_EQ(Events(), expected);
}

// Puts both halves of an installed product in place: the folder and the registry value
// install_path that names it. It closes the key itself, so the caller has nothing to release.
void MarkProductInstalled(const fs::path& installed) {
    fs::create_directories(installed);
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"Software\\Corvane\\QDX", 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(installed.wstring());
    bytes.insert(bytes.end(), {0, 0});
    ASSERT_EQ(platform::RegSetValueEx(key, L"install_path", 0, platform::REG_SZ, bytes.data(),
                                      static_cast<platform::DWORD>(bytes.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

// One row per state of the record. When road is empty no record is written and product is not
// used; installsAfresh is the answer expected from CheckOverInstall.
struct InterruptedRoadCase {
    const char* name;
    std::optional<Installer::InstallRoadRecord::Road> road;  // none: no record
    const wchar_t* product;
    bool installsAfresh;
};

class InterruptedRoadTest : public BaseFlowTest, public ::testing::WithParamInterface<InterruptedRoadCase> {};

// With the product's folder in place, only the record of this product's interrupted installation makes the check
// pass: that installation is done again from the start rather than taken for an installed product.
TEST_P(InterruptedRoadTest, OnlyThisProductsInterruptedInstallationIsInstalledAfresh) {
    MarkProductInstalled(root_.Path() / "opt/Corvane/QDX");
    // The check compares the record's product with this ID, so it has to be in place before the
    // check. With "{QDX-APP}" here, a record for "{OTHER}" does not match.
    models_.settings.SetString("Product.AppID", std::wstring(L"{QDX-APP}"));
    if (GetParam().road) {
        ASSERT_TRUE(Installer::InstallRoadRecord::Write({*GetParam().road, GetParam().product}));
    }
    Start();
    EXPECT_EQ(flow_->CheckOverInstall(), GetParam().installsAfresh);
    const std::vector<std::string> events = Events();
    // Stops the test here on a wrong count, so that events[1] below is not read past the end. The
    // first event is the start of the check, the second its result.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], GetParam().installsAfresh ? "overinstall.check.succeeded"
                                                    : R"(overinstall.check.failed {"CanOverInstall":true,"CantOverInstallReason":0})");
    // The check only reads the record.
    EXPECT_EQ(Installer::InstallRoadRecord::Read().has_value(), GetParam().road.has_value());
}

// Road and product must both fit. An Install record for "{QDX-APP}" passes; the same road for
// "{OTHER}", an OverInstall record for "{QDX-APP}" and no record at all give the plain result for
// an installed product.
INSTANTIATE_TEST_SUITE_P(
    Records, InterruptedRoadTest,
    ::testing::Values(
        InterruptedRoadCase{"NoRecord", std::nullopt, L"", false},
        InterruptedRoadCase{"InstallOfThisProduct", Installer::InstallRoadRecord::Road::Install, L"{QDX-APP}", true},
        InterruptedRoadCase{"InstallOfAnotherProduct", Installer::InstallRoadRecord::Road::Install, L"{OTHER}", false},
        InterruptedRoadCase{"OverInstallOfThisProduct", Installer::InstallRoadRecord::Road::OverInstall, L"{QDX-APP}",
                            false}),
    [](const ::testing::TestParamInfo<InterruptedRoadCase>& info) { return std::string(info.param.name); });

// A record that is not ours to trust is not followed: not well-formed, or writable by others.
TEST_F(BaseFlowTest, ARecordNotWrittenByUsIsIgnored) {
    MarkProductInstalled(root_.Path() / "opt/Corvane/QDX");
    const fs::path record = Installer::InstallRoadRecord::Folder() / Installer::InstallRoadRecord::kFileName;
    fs::create_directories(record.parent_path());
    // The unknown line extra=1 is what makes this record malformed. The temporary stream closes at
    // the end of the statement, so the content is on disk before the next step.
    std::ofstream(record) << "road=install\nproduct=\nextra=1\n";
    fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(Installer::InstallRoadRecord::Read());
    // Truncating rewrites the content but keeps the file's permissions, so the same owner-only
    // file is now accepted. The empty product is no obstacle to reading it.
    std::ofstream(record, std::ios::trunc) << "road=install\nproduct=\n";
    EXPECT_TRUE(Installer::InstallRoadRecord::Read());
    // Changes nothing but one permission bit: the content accepted a moment ago is now refused,
    // which pins the refusal on the mode alone.
    fs::permissions(record, fs::perms::others_write, fs::perm_options::add);
    EXPECT_FALSE(Installer::InstallRoadRecord::Read());
    Start();
    // With the record refused, the product counts as installed and the check answers false.
    EXPECT_FALSE(flow_->CheckOverInstall());
}

// The over-installation records its road before it writes the product's settings; a failed write keeps it.
TEST_F(BaseFlowTest, AFailedOverInstallKeepsItsRoadRecord) {
    models_.settings.SetString("Product.AppID", std::wstring(L"{QDX-APP}"));
    Start();
    EXPECT_FALSE(flow_->OverInstall());
    // Read gives a record only for a well-formed file that others cannot write, so a value here
    // already shows that the over-installation wrote it in the accepted form.
    const std::optional<Installer::InstallRoadRecord::Entry> record = Installer::InstallRoadRecord::Read();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->road, Installer::InstallRoadRecord::Road::OverInstall);
    EXPECT_EQ(record->product, L"{QDX-APP}");
    // The word struct is needed because stat is also the name of the function called below.
    struct stat info {};
    ASSERT_EQ(::stat((Installer::InstallRoadRecord::Folder() / Installer::InstallRoadRecord::kFileName).c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so the file must be exactly readable and writable by its owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Without a reachable settings service the over-install's settings write fails: 702 with the write's error.
TEST_F(BaseFlowTest, OverInstallWithoutSettingsServiceFails) {
    Start();
    EXPECT_FALSE(flow_->OverInstall());
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "overinstall.started");
    // Only the beginning is compared, because the debug text goes on after "setting_write_error_"
    // with a part this test leaves open. The whole event is printed on a mismatch.
    EXPECT_TRUE(events[1].starts_with(R"(overinstall.failed {"error":2,"debug_info":"setting_write_error_)")) << events[1];
    EXPECT_EQ(controller_->GetAppError(), 702);
    // An over-installation counts as an attempt even though it failed.
    EXPECT_EQ(flow_->GetInstallAttempts(), 1u);
}

// A second start while an installation runs answers false at once and raises nothing.
TEST_F(BaseFlowTest, ASecondStartWhileOneRunsIsRefused) {
    Gate gate;
    Start(&gate);
    // Install must run on its own thread, since it blocks at the gate while this thread makes the
    // other calls.
    auto first = std::async(std::launch::async, [this] { return flow_->Install(); });
    // From here on the first installation is known to be inside its folder step. Without this
    // wait, the calls below could come first and be taken as the running installation.
    gate.WaitForArrival();
    EXPECT_FALSE(flow_->Install());
    EXPECT_FALSE(flow_->OverInstall());
    // Must come before first.get(): the installing thread sleeps until the release, so waiting for
    // its result earlier would hang the test.
    gate.Release();
    EXPECT_FALSE(first.get());  // fails on its own: no product settings
    // Two events in all, both from the first call. Together with the attempt count of 1 below,
    // this shows that the refused starts were neither announced nor counted.
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], "install.initiated");
    EXPECT_TRUE(events[1].starts_with("install.failed ")) << events[1];
    EXPECT_EQ(flow_->GetInstallAttempts(), 1u);
}

class CleanupTest : public BaseFlowTest {
protected:
    // Writes install_path under the product's Cleanup subkey, which is separate from the value
    // that marks the product as installed. An empty path still creates the value, holding just the
    // two-byte terminator.
    void RegisterCleanupPath(const std::wstring& path) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"Software\\Corvane\\QDX\\Cleanup", 0, nullptr,
                                           0, platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key,
                                           nullptr),
                  platform::ERROR_SUCCESS);
        std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(path);
        bytes.insert(bytes.end(), {0, 0});
        ASSERT_EQ(platform::RegSetValueEx(key, L"install_path", 0, platform::REG_SZ, bytes.data(),
                                          static_cast<platform::DWORD>(bytes.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }
    // Places cv-update.exe in the install folder and returns its path, signed on request with the
    // maker's key, certificate and chain. The checks are EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    fs::path Program(bool sign) {
        const fs::path folder = root_.Path() / "opt/Corvane/QDX";
        fs::create_directories(folder);
        const fs::path program = folder / "cv-update.exe";
        fs::copy_file(QDX_TEST_PROGRAM, program, fs::copy_options::overwrite_existing);
        if (sign) {
            const fs::path signing = QDX_SIGNING_DIR;
            platform::ProcessOptions options;
            options.arguments = {"--key", (signing / "maker.key").string(), "--cert", (signing / "maker.pem").string(),
                                 "--chain", (signing / "code-ca.pem").string(), program.string()};
            std::error_code error;
            auto process = platform::Process::Start(QDX_CODESIGN, options, error);
            EXPECT_FALSE(error) << error.message();
            // The tool must finish before the program is used, as it works on that very file; a
            // result other than 0 fails the test.
            EXPECT_EQ(process.Wait(std::chrono::seconds(60)).exitCode, 0);
        }
        return program;
    }
};

// Two ways of having nothing to do: first the Cleanup key does not exist, then it exists with an
// empty path. Neither raises an event, not even cleanup.started.
TEST_F(CleanupTest, NoKeyOrNoPathRunsNothing) {
    Start();
    flow_->RunCleanupCommand();
    RegisterCleanupPath(L"");
    flow_->RunCleanupCommand();
    EXPECT_TRUE(Events().empty());
}

// The program and its path are both in place, so the missing signature is the only difference from
// the test below. Cleanup refuses the program, and RunCleanupCommand stops before the started
// event.
TEST_F(CleanupTest, AnUnsignedProgramIsNotStarted) {
    Program(false);
    RegisterCleanupPath((root_.Path() / "opt/Corvane/QDX").wstring());
    Start();
    std::wstring program;
    std::wstring arguments;
    EXPECT_FALSE(flow_->Cleanup(program, arguments));
    flow_->RunCleanupCommand();
    EXPECT_TRUE(Events().empty());
}

// The signed program is found inside the install folder also when the path has no trailing separator, and runs.
TEST_F(CleanupTest, TheSignedProgramRunsFromTheInstallFolder) {
    const fs::path program = Program(true);
    RegisterCleanupPath((root_.Path() / "opt/Corvane/QDX").wstring());
    Start();
    std::wstring found;
    std::wstring arguments;
    // Cleanup only looks the program up and fills in path and arguments; the run itself comes with
    // RunCleanupCommand below. ASSERT ends the test here, since the two strings mean nothing after
    // a false answer.
    ASSERT_TRUE(flow_->Cleanup(found, arguments));
    EXPECT_EQ(found, program.wstring());
    EXPECT_EQ(arguments, L"/cleanup");
    flow_->RunCleanupCommand();
    EXPECT_EQ(Events(), (std::vector<std::string>{"cleanup.started", "cleanup.completed"}));
    int time = -1;
    // The duration of the cleanup is kept under its own setting, apart from the install time.
    EXPECT_TRUE(models_.settings.GetInt("Performance.FailedInstallCleanupTime", time));
}

}  // namespace
}  // namespace base_flow_test
