#include "AnalyticsCore/Context/CrvRoostContext.h"
#include "AnalyticsCore/Context/LockdownMode.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/com/Bstr.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/registry/Registry.h"
#include "roost-sdk/ctp/client_instance.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/testing/fake_settings_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

namespace crv_roost_context_test {
namespace {

using Corvane::Script::ContextTimings;
using Corvane::Script::CrvRoostContext;
using ctp::testing::fake_action;
using ctp::testing::fake_settings_service;

constexpr std::uint64_t kTestUid = 0x0000AC0000000000ull;

ctp::testing::stored_setting TextSetting(std::wstring_view text) {
    ctp::testing::stored_setting setting;
    setting.kind = 2;
    for (wchar_t c : text) {
        setting.bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        setting.bytes.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
    }
    return setting;
}

std::wstring Text(const std::shared_ptr<Corvane::Script::ScriptVariable>& variable) {
    if (!variable || variable->type != Corvane::Script::ScriptVariableType_String) return L"<none>";
    return std::wstring(variable->value.bstrVal, platform::SysStringLen(variable->value.bstrVal));
}

// No timer fires by itself in a test: the poller's period is far beyond the test, passes are run directly.
ContextTimings QuickTimings() {
    ContextTimings timings;
    timings.connectWait = std::chrono::milliseconds(200);
    timings.connectStep = std::chrono::milliseconds(10);
    timings.pollPeriod = std::chrono::hours(24);
    return timings;
}

class RoostContext : public ::testing::Test {
protected:
    void SetUp() override {
        service_ = std::make_unique<fake_settings_service>();
        service_->set_request_hook([this](const ctp::detail::decoded_request& request) {
            return failReads_.load() && request.type == ctp::detail::client_get_setting ? fake_action::fail
                                                                                         : fake_action::answer;
        });
        ctp::detail::com_connection_options options;
        options.retry_interval = std::chrono::milliseconds(20);
        options.teardown_bound = std::chrono::milliseconds(200);
        auto client = std::make_unique<ctp::external_client_impl>(kTestUid, options);
        client->set_default_timeout(10'000);
        instance_ = ctp::initialize_client(std::move(client));
    }
    void TearDown() override {
        instance_.reset();
        service_.reset();
    }

    AnalyticsCore::testing::AnalyticsTestLog log_;
    std::unique_ptr<fake_settings_service> service_;
    std::unique_ptr<ctp::v1::client_instance> instance_;
    std::atomic<bool> failReads_{false};
};

TEST_F(RoostContext, InitializeReadsEachListedSettingOnceAndAddsTheProcessor) {
    service_->put_setting(L"a", TextSetting(L"1"));
    CrvRoostContext context(QuickTimings());
    ASSERT_TRUE(context.IsConnected());
    context.Initialize(LR"({"settings":["b","a","b",7]})");
    EXPECT_EQ(context.gather_contextual_data(), LR"({"a":"1","b":"","device_cpu_architecture":"x64"})");
    EXPECT_TRUE(context.GetDirtyFlag(L"a"));
    EXPECT_TRUE(context.GetDirtyFlag(L"b"));
    EXPECT_TRUE(context.GetDirtyFlag(L"device_cpu_architecture"));
    EXPECT_TRUE(log_.Has("CrvRoostContext::refresh_analytics: Adding setting a to the list"));
    EXPECT_EQ(log_.Count("CrvRoostContext::refresh_analytics: Adding setting b to the list"), 1);
    // "b" is unknown to the service: not polled, so no poller started.
    EXPECT_EQ(context.polling(), 0u);
}

TEST_F(RoostContext, ProcessorNameFollowsTheMachineFacts) {
    platform::MachineFacts facts;
    facts.architecture = platform::ProcessorArchitecture::Arm64;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    EXPECT_EQ(CrvRoostContext::native_machine_name(), L"arm64");
    facts.architecture = platform::ProcessorArchitecture::X86;
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    EXPECT_EQ(CrvRoostContext::native_machine_name(), L"x86");
}

TEST_F(RoostContext, GetClearsTheDirtyFlagAndSetRaisesIt) {
    CrvRoostContext context(QuickTimings());
    context.Set(L"b", L"2");
    context.Set(L"a", L"1");
    EXPECT_EQ(context.gather_contextual_data(), LR"({"a":"1","b":"2"})");
    EXPECT_EQ(Text(context.Get(L"a")), L"1");
    EXPECT_FALSE(context.GetDirtyFlag(L"a"));
    EXPECT_TRUE(context.GetDirtyFlag(L"b"));
    context.Set(L"a", L"3");
    EXPECT_TRUE(context.GetDirtyFlag(L"a"));
    const int before = log_.Count("Get: setting");
    EXPECT_EQ(context.Get(L"unknown"), nullptr);
    EXPECT_EQ(log_.Count("Get: setting"), before);
    EXPECT_FALSE(context.GetDirtyFlag(L"unknown"));
    EXPECT_EQ(context.Get(nullptr), nullptr);
}

TEST_F(RoostContext, EditionModeIsAnsweredLiveAndAlwaysDirty) {
    CrvRoostContext context(QuickTimings());
    EXPECT_EQ(Text(context.Get(L"device_platform_edition_mode")), L"Non_S");
    EXPECT_TRUE(context.GetDirtyFlag(L"device_platform_edition_mode"));
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, platform::kMachineFactsKey), platform::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDWORDValue(Corvane::Script::kLockdownModeValue, Corvane::Script::kLockdownModeS),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(Text(context.Get(L"device_platform_edition_mode")), L"S");
    EXPECT_TRUE(context.GetDirtyFlag(L"device_platform_edition_mode"));
    EXPECT_EQ(context.gather_contextual_data(), L"{}");
}

struct MalformedCase {
    const char* name;
    const wchar_t* json;
    const char* message;
};

class MalformedInitialize : public RoostContext, public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedInitialize, IsLoggedAndChangesNothing) {
    CrvRoostContext context(QuickTimings());
    context.Initialize(GetParam().json);
    EXPECT_TRUE(log_.Has(GetParam().message)) << log_.Dump();
    EXPECT_EQ(context.gather_contextual_data(), L"{}");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedInitialize,
    ::testing::Values(MalformedCase{"StringList", LR"({"settings":"a"})", "Initialize()::the list should be in array"},
                      MalformedCase{"EmptyObject", L"{}", "Initialize()::no settings list passed"},
                      MalformedCase{"NotJson", L"{settings", "Initialize()::no settings list passed"},
                      MalformedCase{"Array", LR"(["a"])", "Initialize()::no settings list passed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoostContext, UnreadableSettingIsPolledUntilTheServiceAnswers) {
    service_->put_setting(L"late", TextSetting(L"v2"));
    CrvRoostContext context(QuickTimings());
    failReads_ = true;
    context.Initialize(LR"({"settings":["late"]})");
    EXPECT_EQ(Text(context.Get(L"late")), L"");
    EXPECT_EQ(context.polling(), 1u);
    EXPECT_FALSE(context.GetDirtyFlag(L"late"));
    failReads_ = false;
    EXPECT_EQ(context.polling(), 0u);
    EXPECT_TRUE(context.GetDirtyFlag(L"late"));
    EXPECT_EQ(Text(context.Get(L"late")), L"v2");
}

TEST_F(RoostContext, SettingChangesUpdateCachedNamesAndRedactSensitiveOnesInTheLog) {
    CrvRoostContext context(QuickTimings());
    context.Set(L"Product.OOBE.Token", L"secret-1");
    context.Set(L"plain", L"p");
    (void)context.Get(L"Product.OOBE.Token");
    (void)context.Get(L"plain");
    const ctp::v1::data_element changes[] = {
        {L"Product.OOBE.Token", L"secret-2"}, {L"plain", L"q"}, {L"uncached", L"z"}};
    context.OnSettingChanged(L"other.event", changes);
    EXPECT_FALSE(context.GetDirtyFlag(L"plain"));
    context.OnSettingChanged(L"framework.setting_changed", changes);
    EXPECT_TRUE(context.GetDirtyFlag(L"Product.OOBE.Token"));
    EXPECT_TRUE(context.GetDirtyFlag(L"plain"));
    EXPECT_EQ(Text(context.Get(L"Product.OOBE.Token")), L"secret-2");
    EXPECT_EQ(Text(context.Get(L"uncached")), L"<none>");
    EXPECT_TRUE(log_.Has("framework.setting_changed: setting Product.OOBE.Token is updated with [REDACTED]"));
    EXPECT_TRUE(log_.Has("framework.setting_changed: setting plain is updated with q"));
    // The gathered context keeps the real value; only its logged copy is redacted.
    EXPECT_EQ(context.gather_contextual_data(), LR"({"Product.OOBE.Token":"secret-2","plain":"q"})");
    EXPECT_TRUE(log_.Has(R"(gather_contextual_data:{"Product.OOBE.Token":"[REDACTED]","plain":"q"})")) << log_.Dump();
    EXPECT_FALSE(log_.Has("secret-")) << log_.Dump();
}

struct PropertyCase {
    const char* name;
    const wchar_t* payload;
    const wchar_t* stored;  // the item's value afterwards
    const char* message;    // a log line that must appear, or empty
};

class UseProperty : public RoostContext, public ::testing::WithParamInterface<PropertyCase> {};

TEST_P(UseProperty, StoresStringsAndObjectTextOfCachedNames) {
    const PropertyCase& c = GetParam();
    CrvRoostContext context(QuickTimings());
    context.Set(L"item", L"old");
    context.OnUseProperty(L"Analytics.UseProperty", c.payload);
    EXPECT_EQ(Text(context.Get(L"item")), c.stored);
    if (c.message[0] != '\0') {
        EXPECT_TRUE(log_.Has(c.message)) << log_.Dump();
    }
    EXPECT_EQ(Text(context.Get(L"other")), L"<none>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UseProperty,
    ::testing::Values(
        PropertyCase{"String", LR"({"name":"item","value":"new"})", L"new", "Analytics.UseProperty: setting item is updated with new"},
        PropertyCase{"Object", LR"({"name":"item","value":{"n":5}})", LR"({"n":5})", ""},
        PropertyCase{"Number", LR"({"name":"item","value":5})", L"old", "name is not a string and not an object"},
        PropertyCase{"NoValue", LR"({"name":"item"})", L"old", "no kay/pair passed"},
        PropertyCase{"NameNotString", LR"({"name":1,"value":"x"})", L"old", "name is not a string"},
        PropertyCase{"UncachedName", LR"({"name":"other","value":"x"})", L"old", ""},
        PropertyCase{"NotJson", L"nope", L"old", "no kay/pair passed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoostContext, OtherTopicsAreIgnored) {
    CrvRoostContext context(QuickTimings());
    context.Set(L"item", L"old");
    context.OnUseProperty(L"Other.Topic", LR"({"name":"item","value":"new"})");
    EXPECT_EQ(Text(context.Get(L"item")), L"old");
}

}  // namespace
}  // namespace crv_roost_context_test

namespace crv_roost_context_test {
namespace {

TEST(RoostContextWithoutClient, KeepsWhatScriptsStoreAndPollsNothing) {
    AnalyticsCore::testing::AnalyticsTestLog log;
    CrvRoostContext context(nullptr, QuickTimings());
    EXPECT_FALSE(context.IsConnected());
    context.Initialize(LR"({"settings":["s"]})");
    context.Set(L"a", L"1");
    EXPECT_EQ(context.gather_contextual_data(), LR"({"a":"1","device_cpu_architecture":"x64","s":""})");
    EXPECT_EQ(context.polling(), 0u);
    EXPECT_TRUE(log.Has("CrvRoostContext():: roost not connected"));
    EXPECT_FALSE(log.Has("subscribe to settings change"));
}

}  // namespace
}  // namespace crv_roost_context_test
