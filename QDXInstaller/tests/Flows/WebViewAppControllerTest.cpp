/*
 * Checks the controller that holds an installation's error codes, its current flow and the
 * factories for its components. Each test builds its own controller over the fixture's settings,
 * resources and recording checkpoints. Tests that need flows, components or events call Initialize
 * first, while the error codes and the settings-based answers are used without it. The last test
 * relies on the controller being destroyed before the checkpoints, which record what its events
 * deliver.
 */
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/SilentFlow.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace web_view_app_controller_test {
namespace {

class WebViewAppControllerTest : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot root_;
    flow_test_support::Models models_;
    // Built from models_.settings, so it must stay below models_: members are initialised in the
    // order of their declaration.
    flow_test_support::RecordingCheckpoints checkpoints_{models_.settings};
};

TEST_F(WebViewAppControllerTest, DiscardKeepsConsecutiveEqualCodesOnce) {
    Installer::WebViewAppController controller(models_.settings, models_.resources, checkpoints_);
    // The latest code is the current one, so 507 is reported, but the earlier ones are remembered
    // until they are discarded.
    for (const std::int32_t code : {505, 505, 507}) controller.SetAppError(code);
    EXPECT_EQ(controller.GetAppError(), 507);
    controller.DiscardAppErrors();
    EXPECT_EQ(controller.GetAppError(), 0);
    EXPECT_EQ(controller.GetDiscardedAppErrors(), (std::vector<std::int32_t>{505, 507}));
    // The discarded list already ends in 507, so this one is not added again. The comparison
    // therefore reaches across separate calls to DiscardAppErrors.
    controller.SetAppError(507);
    controller.DiscardAppErrors();
    EXPECT_EQ(controller.GetDiscardedAppErrors(), (std::vector<std::int32_t>{505, 507}));
}

struct WebView2Case {
    // An empty optional leaves the setting unset, which is a different input from an explicit
    // false.
    std::optional<bool> enabledByDefault;
    std::optional<int> affiliateId;
    std::optional<std::wstring> enabledAffiliates;
    bool expected;
};

TEST_F(WebViewAppControllerTest, WebView2FollowsTheDefaultOrTheAffiliateList) {
    // The list is matched by whole pieces: 15 is not found in "1,5". Empty pieces do no harm, as
    // in ",,5,", but the blank in "1, 5" keeps 5 from matching. Negative ids and 0 are valid ids.
    // When the default is not true, both an id and a list are needed.
    const std::vector<WebView2Case> cases = {
        {true, std::nullopt, std::nullopt, true},
        {false, 5, L",,5,", true},
        {false, 5, L"1, 5", false},
        {false, -5, L"-5", true},
        {std::nullopt, 15, L"1,5", false},
        {false, std::nullopt, L"5", false},
        {false, 5, std::nullopt, false},
        {std::nullopt, 0, L"00,0", true},
    };
    for (const WebView2Case& entry : cases) {
        flow_test_support::Models models;
        if (entry.enabledByDefault) models.settings.SetBool("WebView2.EnabledByDefault", *entry.enabledByDefault);
        if (entry.affiliateId) models.settings.SetInt("Product.AffID", *entry.affiliateId);
        if (entry.enabledAffiliates) models.settings.SetString("WebView2.EnabledAffids", *entry.enabledAffiliates);
        Installer::WebViewAppController controller(models.settings, models.resources, checkpoints_);
        // The message shows -999 for a missing id, and the length of the list instead of its wide
        // text, which a narrow stream cannot print as text.
        EXPECT_EQ(controller.IsWebView2Enabled(), entry.expected)
            << entry.affiliateId.value_or(-999) << " " << entry.enabledAffiliates.value_or(L"(none)").size();
    }
}

TEST_F(WebViewAppControllerTest, SilentModeAndFixedAnswers) {
    Installer::WebViewAppController controller(models_.settings, models_.resources, checkpoints_);
    EXPECT_FALSE(controller.IsSilentMode());
    // Changed after the controller was built, so the answer has to come from the settings at each
    // call.
    models_.settings.SetInt("Installer.SilentMode", 2);
    EXPECT_TRUE(controller.IsSilentMode());
    // Both start at 0, so the sizes checked below can only come from the call.
    std::int32_t width = 0;
    std::int32_t height = 0;
    controller.GetWindowSize(width, height);
    EXPECT_EQ(width, 694);
    EXPECT_EQ(height, 556);
    EXPECT_TRUE(controller.IsReskinEnabled());
}

TEST_F(WebViewAppControllerTest, CreateFlowReplacesTheCurrentFlow) {
    Installer::WebViewAppController controller(models_.settings, models_.resources, checkpoints_);
    ASSERT_TRUE(controller.Initialize());
    Installer::BaseFlow* first = controller.CreateFlow(nullptr);
    // A dynamic_cast of a null pointer is null as well, so this one check covers both a missing
    // flow and a flow of another type.
    ASSERT_NE(dynamic_cast<Installer::SilentFlow*>(first), nullptr);
    EXPECT_EQ(controller.GetFlow(nullptr), first);
    Installer::BaseFlow* second = controller.CreateFlow(nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(controller.GetCurrentFlow(), second);
}

TEST_F(WebViewAppControllerTest, ComponentFactoriesMakeNewObjects) {
    Installer::WebViewAppController controller(models_.settings, models_.resources, checkpoints_);
    ASSERT_TRUE(controller.Initialize());
    Installer::ComponentManager* components = controller.GetComponentManager();
    ASSERT_NE(components, nullptr);
    // Both results exist when they are compared, so equal values would mean one shared object and
    // not a reused address.
    EXPECT_NE(components->CreateUpdateCheck(), components->CreateUpdateCheck());
    EXPECT_NE(components->CreateSettingStorage(), components->CreateSettingStorage());
    EXPECT_NE(components->CreateRoostClient(), components->CreateRoostClient());
}

// Destroying the controller runs every queued delivery before the monitor goes.
TEST_F(WebViewAppControllerTest, DestructionRunsQueuedDeliveriesFirst) {
    constexpr int kEvents = 200;
    {
        // The inner block ends the controller's life before the count is taken, while
        // checkpoints_, a fixture member, is still there to be read.
        Installer::WebViewAppController controller(models_.settings, models_.resources, checkpoints_);
        ASSERT_TRUE(controller.Initialize());
        for (int i = 0; i < kEvents; ++i) controller.GetEventManager()->Trigger("Cleanup.Completed", L"");
    }
    // An exact count shows that no delivery was lost on destruction and that none ran twice.
    EXPECT_EQ(checkpoints_.Records().size(), static_cast<std::size_t>(kEvents));
}

}  // namespace
}  // namespace web_view_app_controller_test
