/*
 * Runs the flow's product check and then its uninstall step against a machine root prepared per
 * case, and compares what came out. The fixture swaps in a controller whose component manager
 * hands out a recording storage, so the settings wait is noted instead of spent. Registry values
 * and files must be in place before the check, and the event queue must be drained before results
 * are compared. Events, checkpoints and waits are gathered separately, so an order is proved
 * within each list but not between them.
 */
#include "InstallCore/src/DataModel/EventSequence.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/ComponentManager.h"
#include "QDXInstaller/src/Flows/SettingStorage.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/src/Flows/ZrtMigrationSettings.h"
#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zrt_uninstall_step_test {
namespace {

namespace fs = std::filesystem;
using flow_test_support::CheckpointRecord;

// Both lists are empty, so this overlay names no product itself; an older product is found through
// what InstallOlderProduct puts on the machine.
constexpr const char* kIncompatibleProducts = R"({"products_by_windows_uninstall_key": [],
  "products_by_registry_key_presence": []})";

// What the uninstall step asked of the product's settings: the wait for its security-center registration, which
// never comes here (no settings service runs).
struct SettingWait {
    std::wstring name;
    std::int64_t timeoutSeconds;
    std::int64_t intervalSeconds;
    bool operator==(const SettingWait&) const = default;
};

// Answers false at once, so a case that asks for a 30 second wait costs no time. The vector
// belongs to the fixture and must outlive the storage.
class RecordingStorage : public Installer::SettingStorage {
public:
    explicit RecordingStorage(std::vector<SettingWait>& waits) : waits_(waits) {}
    bool WaitForSetting(Installer::RoostClient*, const std::wstring& name, std::int64_t timeoutSeconds,
                        std::int64_t intervalSeconds) override {
        waits_.push_back({name, timeoutSeconds, intervalSeconds});
        return false;
    }

private:
    std::vector<SettingWait>& waits_;
};

class Components : public Installer::ComponentManager {
public:
    Components(flow_test_support::Models& models, InstallCore::EventManager& events, std::vector<SettingWait>& waits)
        : ComponentManager(models.resources, models.settings, events), waits_(waits) {}
    // A new storage for each call, but all of them append to the fixture's one vector, so a second
    // wait would show in the comparison even if it came through another storage.
    std::shared_ptr<Installer::SettingStorage> CreateSettingStorage() override {
        return std::make_shared<RecordingStorage>(waits_);
    }

private:
    std::vector<SettingWait>& waits_;
};

class Controller : public Installer::WebViewAppController {
public:
    Controller(flow_test_support::Models& models, Installer::InstallerTelemetry& telemetry,
               std::vector<SettingWait>& waits)
        : WebViewAppController(models.settings, models.resources, telemetry), models_(models), waits_(waits) {}

protected:
    std::unique_ptr<Installer::ComponentManager> MakeComponentManager() override {
        // The event manager is dereferenced here, so it has to exist by the time the base class
        // asks for its components.
        return std::make_unique<Components>(models_, *GetEventManager(), waits_);
    }

private:
    flow_test_support::Models& models_;
    std::vector<SettingWait>& waits_;
};

struct StepCase {
    const char* name;
    bool olderProductFound;                   // its uninstall entry and signed updater are on the machine
    // With nullopt the value is not written and the expected wait is the default of 30 seconds;
    // with 7 the recorded timeout must be 7.
    std::optional<platform::DWORD> waitSetting;  // "SettingsServiceWaitSeconds" of the machine
    std::vector<std::string> events;
    std::vector<CheckpointRecord> checkpoints;
    std::vector<SettingWait> waits;
    bool uninstallerRan;
};

// The base flow's uninstall step on a real controller: the internal check finds the older product, the step waits
// for the settings service as long as the machine says, then the migration runs the signed uninstaller; the events
// reach the flow's listeners and the event monitor's telemetry in the order they were raised.
class ZrtUninstallStep : public ::testing::TestWithParam<StepCase> {
protected:
    // The uninstall keys and the resource overlay come before Initialize, and the listeners before
    // the flow is created, so no event of the flow can be raised before someone listens.
    void SetUp() override {
        checks_test::CreateUninstallKeys();
        InstallCore::testing::TestArchive archive;
        archive.Add(L"config\\json\\our_incompat_products.json", kIncompatibleProducts);
        Orlix::Internal::v2::ZEBFile loaded;
        ASSERT_TRUE(archive.Load(loaded));
        int id = 0;
        ASSERT_TRUE(models_.resources.AddOverlay(L"data", std::move(loaded), id));

        controller_ = std::make_unique<Controller>(models_, checkpoints_, waits_);
        ASSERT_TRUE(controller_->Initialize());
        // Data is joined to the name with a space when there is some: "uninstallzrt.launched" with
        // "start_16.8" becomes "uninstallzrt.launched start_16.8", while an event without data
        // stays a bare name.
        sequence_ = std::make_shared<InstallCore::EventSequence>([this](const std::string& name, const std::wstring& data) {
            std::scoped_lock lock(lock_);
            events_.push_back(name + (data.empty() ? "" : " " + platform::WideToUtf8(data)));
        });
        // All four names feed one sequence, which keeps the order across different events. No case
        // expects install.succeeded or uninstallzrt.failed, so either one arriving fails the
        // comparison.
        for (const char* name : {"internal.product.check.succeeded", "install.succeeded", "uninstallzrt.launched",
                                 "uninstallzrt.failed"}) {
            handles_.push_back(controller_->GetEventManager()->SubscribeInOrder(name, sequence_));
        }
        flow_ = controller_->CreateFlow(nullptr);
        ASSERT_NE(flow_, nullptr);
    }
    // Runs even when an assertion ended SetUp early, hence the null checks. Listeners go first and
    // the sequence is closed next, because its callback captures the fixture; the controller goes
    // last since unsubscribing needs its event manager.
    void TearDown() override {
        if (controller_) {
            for (auto& handle : handles_) controller_->GetEventManager()->Unsubscribe(handle);
        }
        if (sequence_) sequence_->Close();
        controller_.reset();
    }

    // Builds what the check and the migration look at: an uninstall entry in the 32-bit view, a
    // version, and an agent folder holding the updater. The version written here comes back in the
    // payloads, as in "exit_16.8".
    fs::path InstallOlderProduct() {
        checks_test::RegisterProgram(L"HVC", L"ZRT Antivirus", platform::KEY_WOW64_32KEY, L"zrt-uninstall.exe");
        checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC\\AppInfo\\Substitute\\QueryParams", L"version", L"16.8");
        const fs::path agent = root_.Path() / "opt/zrt/agent";
        fs::create_directories(agent);
        checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC", L"Agent Dir", agent.wstring());
        // The test product stands in as the updater. It leaves its record, zrt-ran, in this
        // folder, which is why the folder is returned.
        fs::copy_file(QDX_ZRT_TEST_PRODUCT, agent / "cvupdate.exe");
        return agent;
    }

    std::vector<std::string> Events() {
        // Drained before the lock is taken: the callback needs the same lock, so draining while
        // holding it could block for good.
        flow_test_support::Drain(*controller_);
        std::scoped_lock lock(lock_);
        return events_;
    }

    // Members are destroyed in reverse order, so the machine root outlives the models, the
    // checkpoints and the controller that work in it.
    platform::testing::TestMachineRoot root_;
    flow_test_support::Models models_;
    flow_test_support::RecordingCheckpoints checkpoints_{models_.settings};
    std::vector<SettingWait> waits_;
    std::unique_ptr<Controller> controller_;
    // Not owned here; nothing in the fixture deletes it.
    Installer::BaseFlow* flow_ = nullptr;
    std::shared_ptr<InstallCore::EventSequence> sequence_;
    std::vector<InstallCore::EventManager::ListenerHandle> handles_;
    std::mutex lock_;
    std::vector<std::string> events_;
};

TEST_P(ZrtUninstallStep, WaitsThenMigratesWithEventsInOrder) {
    const StepCase& c = GetParam();
    fs::path agent;
    if (c.olderProductFound) agent = InstallOlderProduct();
    if (c.waitSetting) {
        platform::HKEY key = nullptr;
        // Written to the 64-bit view, unlike the product's uninstall entry, which is registered in
        // the 32-bit one.
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, Installer::ZrtMigrationSettings::kKey, 0,
                                           nullptr, 0, platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr,
                                           &key, nullptr),
                  platform::ERROR_SUCCESS);
        const platform::DWORD seconds = *c.waitSetting;
        ASSERT_EQ(platform::RegSetValueEx(key, L"SettingsServiceWaitSeconds", 0, platform::REG_DWORD,
                                          reinterpret_cast<const std::uint8_t*>(&seconds), sizeof seconds),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }

    ASSERT_TRUE(flow_->CheckInternalProducts());
    bool overinstall = false;
    // Compares whether the setting could be read, not its value: it must be there after the check
    // exactly when the older product was found.
    EXPECT_EQ(models_.settings.GetBool("Installer.ZrtOverinstall", overinstall), c.olderProductFound);
    flow_->UninstallZrt();

    // Events() drains the queue, so it stays ahead of the reads of checkpoints and waits below.
    EXPECT_EQ(Events(), c.events);
    std::vector<CheckpointRecord> uninstall;
    for (const CheckpointRecord& record : checkpoints_.Records()) {
        // Checkpoints of other steps are left out, so the case lists just those of the uninstall.
        if (record.name == L"uninstall_zrt") uninstall.push_back(record);
    }
    EXPECT_EQ(uninstall, c.checkpoints);
    EXPECT_EQ(waits_, c.waits);
    int time = -1;
    // The duration differs from run to run, so the test asks whether one was stored and ignores
    // the number.
    EXPECT_EQ(models_.settings.GetInt("Performance.ZrtUninstall", time), c.olderProductFound);
    if (c.uninstallerRan) {
        std::ifstream ran(agent / "zrt-ran");
        std::stringstream text;
        text << ran.rdbuf();
        // Three neighbouring lines of the record: the silent argument was passed, and the
        // uninstaller saw the uninstall event held and the in-progress mark set while it ran.
        EXPECT_NE(text.str().find("\narg=/silentuninstall\nuninstall_event=0\nin_progress=1\n"), std::string::npos)
            << text.str();
    }
}

// The first two cases differ in the machine's setting and so in the expected timeout, 30 against
// 7, with the same interval of 2. In the third the check still succeeds, but no wait, checkpoint
// or duration may follow.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZrtUninstallStep,
    ::testing::Values(
        StepCase{"OlderProductWithTheDefaultWait",
                 true,
                 std::nullopt,
                 {"internal.product.check.succeeded", "uninstallzrt.launched start_16.8",
                  "uninstallzrt.launched exit_16.8"},
                 {{0, L"uninstall_zrt", 0, L"start_16.8"}, {0, L"uninstall_zrt", 0, L"exit_16.8"}},
                 {{L"orrery.wsc.api.query.result", 30, 2}},
                 true},
        StepCase{"OlderProductWithTheMachinesWait",
                 true,
                 7,
                 {"internal.product.check.succeeded", "uninstallzrt.launched start_16.8",
                  "uninstallzrt.launched exit_16.8"},
                 {{0, L"uninstall_zrt", 0, L"start_16.8"}, {0, L"uninstall_zrt", 0, L"exit_16.8"}},
                 {{L"orrery.wsc.api.query.result", 7, 2}},
                 true},
        StepCase{"NoOlderProductNothingHappens", false, std::nullopt, {"internal.product.check.succeeded"}, {}, {},
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zrt_uninstall_step_test
