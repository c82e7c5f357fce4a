#include "QDXInstaller/src/Flows/FlowEventMonitor.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace flow_event_monitor_test {
namespace {

using flow_test_support::CheckpointRecord;

struct MonitorCase {
    const char* event;
    std::wstring payload;
    std::optional<std::int32_t> recorded;  // the code recorded on the controller, none when nothing is
    CheckpointRecord checkpoint;
};

class FlowEventMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        models_.settings.SetInt("Performance.InstallTime", 1234);
        models_.settings.SetInt("Performance.OverInstallTime", 77);
        models_.settings.SetInt("Performance.FailedInstallCleanupTime", 9);
        models_.settings.SetString("Product.EULAVersion", std::wstring(L"3.1"));
        ASSERT_TRUE(controller_.Initialize());
    }

    void Trigger(const char* event, const std::wstring& payload) {
        ASSERT_TRUE(controller_.GetEventManager()->Trigger(event, payload));
    }

    InstallCore::testing::LoggedSession log_;  // with the test's machine root
    flow_test_support::Models models_;
    flow_test_support::RecordingCheckpoints checkpoints_{models_.settings};
    Installer::WebViewAppController controller_{models_.settings, models_.resources, checkpoints_};
};

TEST_F(FlowEventMonitorTest, EachEventGivesItsCodeAndCheckpoint) {
    const std::vector<MonitorCase> cases = {
        {"OS.Check.Failed", LR"({"error":5})", 508, {508, L"unsupported_os", 0, L""}},
        {"OS.Check.Failed", LR"({"error":1})", 502, {502, L"unsupported_os", 0, L""}},
        {"OS.Check.Failed", LR"({"error":3})", 504, {504, L"unsupported_os", 0, L""}},
        {"OS.Check.Failed", LR"({"error":4})", 503, {503, L"unsupported_os", 0, L""}},
        {"OS.Check.Failed", LR"({"error":2})", 501, {501, L"unsupported_os", 0, L""}},
        {"OS.Check.Failed", LR"({"error":"3"})", 501, {501, L"unsupported_os", 0, L""}},
        {"os.check.FAILED", L"", 501, {501, L"unsupported_os", 0, L""}},
        {"OverInstall.Check.Failed", LR"({"CanOverInstall":true})", 505, {505, L"product_already_installed", 0, L""}},
        {"Internal.Product.Check.Failed", LR"({"incompatible_products":["A","","B"]})", 506,
         {506, L"internal_incompat_product_detected", 0, L"A,,B"}},
        {"External.Product.Check.Failed", LR"({"incompatible_products":["A","B"]})", 507,
         {507, L"external_incompat_product_detected", 0, L"A,B"}},
        {"External.Product.Check.Failed", L"not json", 507, {507, L"external_incompat_product_detected", 0, L""}},
        {"UI.EULA.Accepted", L"", std::nullopt, {0, L"eula_accepted", 0, L"3.1"}},
        {"Install.Succeeded", LR"({"reboot_required":true,"uninstall_zrt":false})", 1,
         {1, L"install_succeeded", 1234, L""}},
        {"Install.Succeeded", LR"({"reboot_required":false})", std::nullopt, {0, L"install_succeeded", 1234, L""}},
        {"Install.Succeeded", LR"({"reboot_required":1})", std::nullopt, {0, L"install_succeeded", 1234, L""}},
        {"Install.Failed", LR"({"error_type":1,"error":15615,"debug_info":"appx"})", 601,
         {601, L"install_failed", 1234, L"appx"}},
        // The system error in the low word of a result code.
        {"Install.Failed", LR"({"error_type":1,"error":-2147009281})", 601, {601, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":1,"error":5})", 607, {607, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":1})", 607, {607, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":2,"error":0,"debug_info":"missing_product_appid"})", 602,
         {602, L"install_failed", 1234, L"missing_product_appid"}},
        {"Install.Failed", LR"({"error_type":3})", 603, {603, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":4})", 604, {604, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":5})", 605, {605, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":6})", 606, {606, L"install_failed", 1234, L""}},
        {"Install.Failed", LR"({"error_type":9})", 600, {600, L"install_failed", 1234, L""}},
        {"Install.Failed", L"[1]", 600, {600, L"install_failed", 1234, L""}},
        {"OverInstall.Succeeded", L"", std::nullopt, {0, L"overinstall_succeeded", 77, L""}},
        {"OverInstall.Failed", LR"({"error":2,"debug_info":"setting_write"})", 702,
         {702, L"overinstall_failed", 77, L"setting_write"}},
        {"OverInstall.Failed", LR"({"error":1})", 700, {700, L"overinstall_failed", 77, L""}},
        {"OverInstall.Failed", L"", 700, {700, L"overinstall_failed", 77, L""}},
        {"UninstallZRT.Launched", L"raw text", std::nullopt, {0, L"uninstall_zrt", 0, L"raw text"}},
        {"UninstallZRT.Failed", L"raw text", std::nullopt, {-1, L"uninstall_zrt", 0, L"raw text"}},
        {"Cleanup.Failed", L"x", std::nullopt, {-1, L"cleanup_failed", 9, L"x"}},
        {"Cleanup.Completed", L"", std::nullopt, {0, L"cleanup_complete", 9, L""}},
        {"InstallCondition.WebViewRequired", L"existing_webview_version_1.2", std::nullopt,
         {0, L"webview_required", 0, L"existing_webview_version_1.2"}},
        {"Telemetry.WebView.Status", LR"({"result":1,"duration":350,"details":"slow"})", std::nullopt,
         {200, L"webview_status", 350, L"slow"}},
        {"Telemetry.WebView.Status", LR"({"result":5,"duration":-4})", std::nullopt, {205, L"webview_status", 0, L""}},
        {"Telemetry.WebView.Status", LR"({"result":2})", std::nullopt, {201, L"webview_status", 0, L""}},
        {"Telemetry.WebView.Status", L"{}", std::nullopt, {0, L"webview_status", 0, L""}},
        {"Telemetry.WebView.OpenLink", LR"({"uri":"https://example.invalid/"})", std::nullopt,
         {0, L"webview_openlink", 0, L"https://example.invalid/"}},
    };
    for (const MonitorCase& entry : cases) {
        SCOPED_TRACE(std::string(entry.event) + " " + std::string(entry.payload.begin(), entry.payload.end()));
        controller_.DiscardAppErrors();
        checkpoints_.Clear();
        Trigger(entry.event, entry.payload);
        flow_test_support::Drain(controller_);
        EXPECT_EQ(controller_.GetAppError(), entry.recorded.value_or(0));
        EXPECT_EQ(checkpoints_.Records(), std::vector<CheckpointRecord>{entry.checkpoint});
    }
}

TEST_F(FlowEventMonitorTest, InstallStartedIsSentOnceAfterEachInitiation) {
    Trigger("Install.Initiated", L"");
    for (const int type : {1, 1, 2, 3}) {
        Trigger("Install.Progress.Update", L"{\"type\":" + std::to_wstring(type) + L",\"progress_percent\":5}");
    }
    Trigger("Install.Initiated", L"");
    Trigger("Install.Progress.Update", LR"({"progress_percent":5})");
    Trigger("Install.Progress.Update", LR"({"type":4,"progress_percent":9})");
    Trigger("Install.Progress.Update", LR"({"type":5,"progress_percent":9})");
    flow_test_support::Drain(controller_);
    const std::vector<CheckpointRecord> expected = {
        {0, L"install_initiated", 0, L""},
        {0, L"install_started", 0, L""},
        {0, L"install_initiated", 0, L""},
        {0, L"install_started", 0, L""},
    };
    EXPECT_EQ(checkpoints_.Records(), expected);
}

TEST_F(FlowEventMonitorTest, AnAttemptDiscardsTheCodesRecordedBeforeIt) {
    Trigger("OverInstall.Check.Failed", L"");
    Trigger("External.Product.Check.Failed", L"");
    Trigger("OverInstall.Started", L"");
    flow_test_support::Drain(controller_);
    EXPECT_EQ(controller_.GetAppError(), 0);
    EXPECT_EQ(controller_.GetDiscardedAppErrors(), (std::vector<std::int32_t>{505, 507}));

    Trigger("OS.Check.Failed", LR"({"error":4})");
    Trigger("Install.Initiated", L"");
    Trigger("Install.Failed", LR"({"error_type":3})");
    flow_test_support::Drain(controller_);
    EXPECT_EQ(controller_.GetAppError(), 603);
    EXPECT_EQ(controller_.GetDiscardedAppErrors(), (std::vector<std::int32_t>{505, 507, 503}));
}

// The monitor's own checkpoints follow the order in which the events were triggered.
TEST_F(FlowEventMonitorTest, CheckpointsFollowTheTriggerOrder) {
    std::vector<CheckpointRecord> expected;
    for (int round = 0; round < 50; ++round) {
        Trigger("Cleanup.Completed", std::to_wstring(round));
        Trigger("UninstallZRT.Launched", std::to_wstring(round));
        expected.push_back({0, L"cleanup_complete", 9, std::to_wstring(round)});
        expected.push_back({0, L"uninstall_zrt", 0, std::to_wstring(round)});
    }
    flow_test_support::Drain(controller_);
    EXPECT_EQ(checkpoints_.Records(), expected);
}

// The checkpoints the page can ask for are sent up to their limit in a run, whichever of them it repeats; the
// installer's own checkpoints are never dropped for that.
TEST_F(FlowEventMonitorTest, ThePagesCheckpointsAreBoundedPerRun) {
    constexpr std::uint32_t kTriggers = 1000;
    for (std::uint32_t i = 0; i < kTriggers; ++i) {
        Trigger(i % 3 == 0 ? "UI.EULA.Accepted" : i % 3 == 1 ? "Telemetry.WebView.Status" : "Telemetry.WebView.OpenLink",
                LR"({"result":0,"uri":"https://example.invalid/"})");
    }
    Trigger("Cleanup.Completed", L"own");
    flow_test_support::Drain(controller_);
    const std::vector<CheckpointRecord> records = checkpoints_.Records();
    ASSERT_EQ(records.size(), Installer::FlowEventMonitor::kPageCheckpointLimit + 1);
    EXPECT_EQ(records.back().name, L"cleanup_complete");
    const auto messages = log_.Messages();
    const auto dropped = std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
        return line.starts_with("Dropped the page's checkpoint");
    });
    EXPECT_GE(dropped, 1);
    EXPECT_LE(dropped, 11);  // the 1st, 2nd, 4th ... 512th of 936
    EXPECT_THAT(messages, ::testing::Contains(::testing::HasSubstr("more than 64 in this run (1 dropped)")));
}

TEST(FlowEventMonitorRows, SubscribesTheNineteenEventsInTableOrder) {
    const auto& rows = Installer::FlowEventMonitor::Rows();
    ASSERT_EQ(rows.size(), 19u);
    EXPECT_STREQ(rows.front().event, "OS.Check.Failed");
    EXPECT_STREQ(rows[5].event, "Install.Initiated");
    EXPECT_STREQ(rows.back().event, "Telemetry.WebView.OpenLink");
}

}  // namespace
}  // namespace flow_event_monitor_test
