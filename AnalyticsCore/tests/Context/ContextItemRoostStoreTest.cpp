#include "AnalyticsCore/Context/ContextItemRoostStore.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/tests/ScriptHostTestSupport.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "roost-sdk/ctp/client_instance.h"
#include "roost-sdk/ctp/external_client_impl.h"
#include "roost-sdk/testing/fake_settings_service.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace context_item_roost_store_test {
namespace {

using Corvane::Script::ContextItemRoostStore;
using Corvane::Script::CPluginFactory;
using Corvane::Script::IScriptableObject;
using Corvane::Script::ScriptVariable;
using Corvane::Script::testing::BoolValue;
using Corvane::Script::testing::IntValue;
using Corvane::Script::testing::StringValue;
using Corvane::Script::testing::TestEnvironmentFactory;
using Corvane::Script::testing::TextOf;

// A script's call: the result as text ("true"/"false" for a bool), or "<failed>".
std::wstring Call(IScriptableObject& store, const wchar_t* method, std::vector<ScriptVariable> args = {}) {
    ScriptVariable result;
    if (!store.Execute(method, result, static_cast<std::uint32_t>(args.size()), args.empty() ? nullptr : args.data())) {
        return L"<failed>";
    }
    if (result.type == Corvane::Script::ScriptVariableType_Bool) return result.value.boolVal ? L"true" : L"false";
    return TextOf(result);
}

class RoostStore : public ::testing::Test {
protected:
    void SetUp() override {
        Corvane::Script::ContextTimings timings;
        timings.connectWait = std::chrono::milliseconds(200);
        timings.connectStep = std::chrono::milliseconds(10);
        timings.pollPeriod = std::chrono::hours(24);
        ContextItemRoostStore::SetContextTimings(timings);
        service_ = std::make_unique<ctp::testing::fake_settings_service>();
        ctp::detail::com_connection_options options;
        options.retry_interval = std::chrono::milliseconds(20);
        options.teardown_bound = std::chrono::milliseconds(200);
        auto client = std::make_unique<ctp::external_client_impl>(0x0000AD0000000000ull, options);
        client->set_default_timeout(10'000);
        instance_ = ctp::initialize_client(std::move(client));
        factory_.RegisterLocal<ContextItemRoostStore>(ContextItemRoostStore::kPluginName);
    }
    void TearDown() override {
        instance_.reset();
        service_.reset();
        ContextItemRoostStore::SetContextTimings({});
    }

    std::shared_ptr<IScriptableObject> Create() {
        auto store = factory_.Create(ContextItemRoostStore::kPluginName);
        EXPECT_TRUE(store);
        return store;
    }

    AnalyticsCore::testing::AnalyticsTestLog log_;
    std::unique_ptr<ctp::testing::fake_settings_service> service_;
    std::unique_ptr<ctp::v1::client_instance> instance_;
    TestEnvironmentFactory environment_;
    CPluginFactory factory_{environment_};
};

TEST_F(RoostStore, StoresShareOneContextThatLivesWithTheLastOfThem) {
    auto first = Create();
    auto second = Create();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Call(*first, L"GetName"), L"ContextItemRoostStore");
    EXPECT_EQ(Call(*first, L"GetVersion"), L"1");
    EXPECT_EQ(Call(*first, L"Set", {StringValue(L"k"), StringValue(L"v")}), L"");
    EXPECT_EQ(Call(*second, L"Get", {StringValue(L"k")}), L"v");
    first.reset();
    EXPECT_TRUE(ContextItemRoostStore::HasContext());
    EXPECT_EQ(Call(*second, L"Get", {StringValue(L"k")}), L"v");
    second.reset();
    EXPECT_FALSE(ContextItemRoostStore::HasContext());
    auto third = Create();
    EXPECT_EQ(Call(*third, L"Get", {StringValue(L"k")}), L"");
}

struct SetCase {
    const char* name;
    ScriptVariable (*value)();
    const char* warning;  // empty when the value is stored
};

class StoreSet : public RoostStore, public ::testing::WithParamInterface<SetCase> {};

TEST_P(StoreSet, OnlyTextIsStored) {
    auto store = Create();
    ASSERT_TRUE(store);
    EXPECT_EQ(Call(*store, L"Set", {StringValue(L"k"), GetParam().value()}), L"");
    const bool refused = GetParam().warning[0] != '\0';
    if (refused) {
        EXPECT_TRUE(log_.Has(GetParam().warning)) << log_.Dump();
    }
    EXPECT_EQ(Call(*store, L"GetDirtyFlag", {StringValue(L"k")}), refused ? L"false" : L"true");
    EXPECT_EQ(Call(*store, L"Get", {StringValue(L"k")}), refused ? L"" : L"text");
    EXPECT_EQ(Call(*store, L"GetDirtyFlag", {StringValue(L"k")}), L"false");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreSet,
    ::testing::Values(SetCase{"Text", [] { return StringValue(L"text"); }, ""},
                      SetCase{"Bool", [] { return BoolValue(true); }, "Item type 2 is disallowed in context store"},
                      SetCase{"Int", [] { return IntValue(4); }, "Item type 3 is disallowed in context store"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoostStore, SetWithOnlyANameIsRefusedAsTypeZero) {
    auto store = Create();
    ASSERT_TRUE(store);
    EXPECT_EQ(Call(*store, L"Set", {StringValue(L"k")}), L"");
    EXPECT_TRUE(log_.Has("Item type 0 is disallowed in context store")) << log_.Dump();
}

TEST_F(RoostStore, EmptyNamesAndListsAreWarnedAbout) {
    auto store = Create();
    ASSERT_TRUE(store);
    EXPECT_EQ(Call(*store, L"Get", {StringValue(L"")}), L"");
    EXPECT_TRUE(log_.Has("Item name is required for lookup from context store"));
    EXPECT_EQ(Call(*store, L"GetDirtyFlag", {StringValue(L"")}), L"false");
    EXPECT_TRUE(log_.Has("Item name is required for get dirty flag"));
    EXPECT_EQ(Call(*store, L"Initialize", {StringValue(L"")}), L"");
    EXPECT_TRUE(log_.Has("Item list is required for initialze context store"));
    EXPECT_EQ(Call(*store, L"Set", {StringValue(L""), StringValue(L"v")}), L"");
    EXPECT_TRUE(log_.Has("Item name is required for saving to context store"));
    EXPECT_EQ(Call(*store, L"Get", {IntValue(1)}), L"<failed>");
}

TEST_F(RoostStore, UnknownItemsReadEmptyAndTheEditionModeIsAlwaysDirty) {
    auto store = Create();
    ASSERT_TRUE(store);
    const int before = log_.Count("Get: setting");
    EXPECT_EQ(Call(*store, L"Get", {StringValue(L"absent")}), L"");
    EXPECT_EQ(log_.Count("Get: setting"), before);
    EXPECT_EQ(Call(*store, L"GetDirtyFlag", {StringValue(L"device_platform_edition_mode")}), L"true");
}

TEST_F(RoostStore, InitializeAndToJsonStringReachTheContext) {
    auto store = Create();
    ASSERT_TRUE(store);
    Call(*store, L"Initialize", {StringValue(LR"({"settings":["s"]})")});
    Call(*store, L"Set", {StringValue(L"a"), StringValue(L"1")});
    const std::wstring expected = LR"({"a":"1","device_cpu_architecture":"x64","s":""})";
    EXPECT_EQ(Call(*store, L"ToJsonString"), expected);
    EXPECT_EQ(Call(*store, L"ToJsonString", {IntValue(1), StringValue(L"ignored")}), expected);
}

}  // namespace
}  // namespace context_item_roost_store_test
