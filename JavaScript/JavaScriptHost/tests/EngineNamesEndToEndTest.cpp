#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "platform/TextEncoding.h"
#include "platform/testing/ManualMessageClock.h"
#include "platform/testing/TestMachineRoot.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace engine_names_end_to_end_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

constexpr std::uint32_t kTwoIntegers[] = {kArgInt, kArgInt};
constexpr std::uint32_t kOneValue[] = {kArgAny};

// A plug-in with an integer method, one that keeps an object and returns it, and one that calls the kept object.
class CounterPlugin final : public PluginObject {
public:
    explicit CounterPlugin(IScriptEnvironmentFactory& factory)
        : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<CounterPlugin>>(kBindings)) {}
    std::wstring GetName() override { return L"Counter"; }
    std::wstring GetVersion() override { return L"1"; }

    void Add(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        CheckArguments(kTwoIntegers, argc, argv);
        result = IntValue(argv[0].value.intVal + argv[1].value.intVal);
    }
    void Keep(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        CheckArguments(kOneValue, argc, argv);
        kept_ = argv[0];
        result = argv[0];
    }
    void CallKept(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
        std::shared_ptr<IScriptOperation> operation;
        if (!kept_.GetInvoker() || !kept_.GetInvoker()->Invoke(L"ping", operation) ||
            operation->Wait(0xFFFFFFFFu, result) != kScriptOperationSucceeded) {
            throw std::runtime_error("the kept object did not answer");
        }
    }

private:
    ScriptVariable kept_;
    static const std::array<Binding<CounterPlugin>, 3> kBindings;
};

const std::array<Binding<CounterPlugin>, 3> CounterPlugin::kBindings = {{
    {L"Add", &CounterPlugin::Add},
    {L"Keep", &CounterPlugin::Keep},
    {L"CallKept", &CounterPlugin::CallKept},
}};

constexpr char kScript[] =
    "var plugin = PluginFactory.Create(\"Counter\");\r\n"
    "var mine = { ping: function () { return \"pong\"; } };\r\n"
    "function sum(a, b) { return plugin.Add(a, b); }\r\n"
    "function roundTrip() { return plugin.Keep(mine) === mine; }\r\n"
    "function pluginBack() { return plugin; }\r\n"
    "function viaNative() { return plugin.CallKept(); }\r\n"
    "function fraction() {\r\n"
    "  try { plugin.Add(1.5, 2); return \"no error\"; } catch (e) { return plugin.GetLastErrorMessage(); }\r\n"
    "}\r\n"
    "function startTicking() { return timer.setInterval(100, { OnTimeout: function () { probe.Tick(); } }); }\r\n";

class EngineNameEndToEnd : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(EngineNameEndToEnd, ASignedScriptUsesTimersAndPlugInsAndStopsCleanly) {
    platform::testing::TestMachineRoot root;
    platform::testing::ScopedManualMessageClock clock;
    auto environment = CreateScriptEnvironmentFactory(ScriptEngineNames.at(GetParam()));
    ASSERT_TRUE(environment);
    CAsyncScriptHost host(*environment, true);
    ASSERT_TRUE(host.Start());
    auto invoker = host.GetInvoker();
    ASSERT_TRUE(invoker);

    std::mutex madeMutex;
    std::vector<std::shared_ptr<CounterPlugin>> made;
    auto plugins = std::make_shared<CPluginFactory>(*environment);
    plugins->Register(L"Counter", [&](IScriptEnvironmentFactory& factory) -> std::shared_ptr<IScriptableObject> {
        auto plugin = std::make_shared<CounterPlugin>(factory);
        std::scoped_lock lock(madeMutex);
        made.push_back(plugin);
        return plugin;
    });
    auto probe = std::make_shared<RecordingObject>();
    ScriptVariable ignored;
    ASSERT_EQ(CallAndWait(*invoker, L"set", {StringValue(L"PluginFactory"), ObjectValue(plugins)}, ignored),
              kScriptOperationSucceeded);
    ASSERT_EQ(CallAndWait(*invoker, L"set", {StringValue(L"probe"), ObjectValue(probe)}, ignored),
              kScriptOperationSucceeded);

    scriptsign::ScriptSigner signer;
    std::string error;
    ASSERT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    const std::string signedScript = signer.SignJavaScript(kScript, error);
    ASSERT_FALSE(signedScript.empty()) << error;
    std::ofstream(root.Path() / "main.js", std::ios::binary) << signedScript;
    std::ofstream(root.Path() / "unsigned.js", std::ios::binary) << kScript;
    const auto path = [&](const char* name) { return StringValue(platform::Utf8ToWide((root.Path() / name).string())); };
    EXPECT_EQ(CallAndWait(*invoker, L"AddScriptFromFile", {path("unsigned.js")}, ignored), kScriptOperationFailed);
    ASSERT_EQ(CallAndWait(*invoker, L"AddScriptFromFile", {path("main.js")}, ignored), kScriptOperationSucceeded);

    ScriptVariable result;
    ASSERT_EQ(CallAndWait(*invoker, L"sum", {IntValue(3), IntValue(4)}, result), kScriptOperationSucceeded);
    EXPECT_EQ(result.type, ScriptVariableType_Int);
    EXPECT_EQ(result.value.intVal, 7);
    ASSERT_EQ(CallAndWait(*invoker, L"roundTrip", {}, result), kScriptOperationSucceeded);
    EXPECT_TRUE(result.value.boolVal);
    ScriptVariable pluginBack;
    ASSERT_EQ(CallAndWait(*invoker, L"pluginBack", {}, pluginBack), kScriptOperationSucceeded);
    {
        std::scoped_lock lock(madeMutex);
        ASSERT_EQ(made.size(), 1u);
        EXPECT_EQ(pluginBack.object, made[0]);
    }
    ASSERT_EQ(CallAndWait(*invoker, L"viaNative", {}, result), kScriptOperationSucceeded);
    EXPECT_EQ(TextOf(result), L"pong");
    ASSERT_EQ(CallAndWait(*invoker, L"fraction", {}, result), kScriptOperationSucceeded);
    EXPECT_EQ(TextOf(result), L"Incorrect number of parameters or invalid types. Number of parameters passed: 2");

    ASSERT_EQ(CallAndWait(*invoker, L"startTicking", {}, result), kScriptOperationSucceeded);
    clock.Advance(100);
    ASSERT_TRUE(probe->WaitForCalls(1));
    EXPECT_EQ(probe->Names()[0], L"Tick");

    // Native code still holds a plug-in and a script object when the host stops.
    ScriptVariable mine;
    ASSERT_EQ(CallAndWait(*invoker, L"get", {StringValue(L"mine")}, mine), kScriptOperationSucceeded);
    ASSERT_EQ(mine.type, ScriptVariableType_Object);
    host.Stop();
    EXPECT_NE(CallAndWait(*mine.GetInvoker(), L"ping", {}, result), kScriptOperationSucceeded);
    mine.Clear();
    pluginBack.Clear();
    made.clear();
    // And it starts again on a fresh engine.
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(CallAndWait(*host.GetInvoker(), L"get", {StringValue(L"plugin")}, result), kScriptOperationSucceeded);
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
    host.Stop();
}

INSTANTIATE_TEST_SUITE_P(Names, EngineNameEndToEnd,
                         ::testing::Values(L"default", L"activescript", L"olddefault", L"legacy"),
                         [](const auto& info) { return platform::WideToUtf8(info.param); });

}  // namespace
}  // namespace engine_names_end_to_end_test
