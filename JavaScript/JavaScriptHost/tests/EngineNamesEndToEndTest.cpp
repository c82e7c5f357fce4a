/*
 * Runs one signed script under five engine names and checks that scripts, plug-ins and timers work
 * together with them. The test sets a plug-in factory and a probe as globals, then loads the
 * script, whose first line creates a Counter plug-in. Later calls to the script's functions go
 * from the test into script, on into the native plug-in and, for the kept object, back into
 * script. At the end the host is stopped while native code still holds objects, and started again
 * to show that nothing carries over.
 */
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "platform/testing/ManualMessageClock.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace engine_names_end_to_end_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

// The argument lists handed to CheckArguments; the number of entries is the number of arguments a
// call must pass.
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
        // Has to come before argv is read: with a wrong count or type it raises the error that the
        // script catches, and the integer fields below are not touched.
        CheckArguments(kTwoIntegers, argc, argv);
        result = IntValue(argv[0].value.intVal + argv[1].value.intVal);
    }
    void Keep(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        CheckArguments(kOneValue, argc, argv);
        kept_ = argv[0];
        // Gives back the same variable it stored, so the script can test with === that its object
        // comes back as itself and not as a new wrapper.
        result = argv[0];
    }
    // Called by script, so it runs on the script thread in the middle of another call. The wait
    // can end only if the kept object's invoker finishes its work without needing this call to
    // return first. With nothing kept there is no invoker, and the call throws.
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

// Counts the calls of its method "Tick" (a plug-in, so that every engine lets scripts call it).
class ProbePlugin final : public PluginObject {
public:
    explicit ProbePlugin(IScriptEnvironmentFactory& factory)
        : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<ProbePlugin>>(kBindings)) {}
    std::wstring GetName() override { return L"Probe"; }
    std::wstring GetVersion() override { return L"1"; }
    void Tick(ScriptVariable& result, std::uint32_t, ScriptVariable*) {
        result.Clear();
        {
            // Ticks arrive on the script thread while the test waits on its own, so the count
            // changes under the lock; the lock is dropped before notifying so that the woken
            // thread can take it at once.
            std::scoped_lock lock(mutex_);
            ++ticks_;
        }
        changed_.notify_all();
    }
    bool WaitForTicks(int count) {
        std::unique_lock lock(mutex_);
        // The condition is tested before waiting, so a tick that came earlier still counts. If
        // none comes in 30 seconds the result is false and the test fails instead of hanging.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return ticks_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int ticks_ = 0;
    static const std::array<Binding<ProbePlugin>, 1> kBindings;
};

const std::array<Binding<ProbePlugin>, 1> ProbePlugin::kBindings = {{{L"Tick", &ProbePlugin::Tick}}};

// The first line runs while the script loads, so PluginFactory must already be a global then.
// probe and timer are looked up later, when startTicking and its callback run. argumentError
// prefers the plug-in's own message and falls back to the exception's text when that message is
// empty.
constexpr char kScript[] =
    "var plugin = PluginFactory.Create(\"Counter\");\r\n"
    "var mine = { ping: function () { return \"pong\"; } };\r\n"
    "function sum(a, b) { return plugin.Add(a, b); }\r\n"
    "function roundTrip() { return plugin.Keep(mine) === mine; }\r\n"
    "function pluginBack() { return plugin; }\r\n"
    "function viaNative() { return plugin.CallKept(); }\r\n"
    "function fraction(value) { try { return plugin.Add(value, 0); } catch (e) { return \"refused\"; } }\r\n"
    "function fractions() { return fraction(3.9) + \",\" + fraction(-2.5); }\r\n"
    "function argumentError() {\r\n"
    "  try { plugin.Add(\"one\", 2); return \"no error\"; }\r\n"
    "  catch (e) { var text = plugin.GetLastErrorMessage(); return text !== \"\" ? text : e.message; }\r\n"
    "}\r\n"
    "function startTicking() { return timer.setInterval(100, { OnTimeout: function () { probe.Tick(); } }); }\r\n";

struct EngineCase {
    const wchar_t* name;
    // Selects the expected result of the fraction calls, the one place where the engines may
    // differ.
    bool javaScriptCore;
};

class EngineNameEndToEnd : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineNameEndToEnd, ASignedScriptUsesTimersAndPlugInsAndStopsCleanly) {
    platform::testing::TestMachineRoot root;
    platform::testing::ScopedManualMessageClock clock;
    const EngineCase& engine = GetParam();
    auto environment = CreateScriptEnvironmentFactory(ScriptEngineNames.at(engine.name));
    ASSERT_TRUE(environment);
    CAsyncScriptHost host(*environment, true);
    ASSERT_TRUE(host.Start());
    auto invoker = host.GetInvoker();
    ASSERT_TRUE(invoker);

    // The creator below runs when the script calls Create, on the script thread, so the list is
    // locked there and where the test reads it.
    std::mutex madeMutex;
    std::vector<std::shared_ptr<CounterPlugin>> made;
    auto plugins = std::make_shared<CPluginFactory>(*environment);
    plugins->Register(L"Counter", [&](IScriptEnvironmentFactory& factory) -> std::shared_ptr<IScriptableObject> {
        auto plugin = std::make_shared<CounterPlugin>(factory);
        std::scoped_lock lock(madeMutex);
        made.push_back(plugin);
        return plugin;
    });
    auto probe = std::make_shared<ProbePlugin>(*environment);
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
    // The same text without a signature is refused first, so the success on the next line is due
    // to the signature.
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
        // The script hands back the very plug-in the factory made, compared by pointer.
        EXPECT_EQ(pluginBack.object, made[0]);
    }
    ASSERT_EQ(CallAndWait(*invoker, L"viaNative", {}, result), kScriptOperationSucceeded);
    EXPECT_EQ(TextOf(result), L"pong");
    // A fraction reaches JavaScriptCore's plug-ins as its ToInt32 and Duktape's as no value, which they refuse.
    ASSERT_EQ(CallAndWait(*invoker, L"fractions", {}, result), kScriptOperationSucceeded);
    // ToInt32 drops the fraction towards zero, so 3.9 + 0 gives 3 and -2.5 + 0 gives -2. With
    // Duktape both calls fail the argument check, and the script's catch turns each into
    // "refused".
    EXPECT_EQ(TextOf(result), engine.javaScriptCore ? L"3,-2" : L"refused,refused");
    ASSERT_EQ(CallAndWait(*invoker, L"argumentError", {}, result), kScriptOperationSucceeded);
    // Two arguments were passed, as Add wants, so it is the text "one" that is refused. Only the
    // start of the message is compared.
    EXPECT_EQ(TextOf(result).rfind(L"Incorrect number of parameters or invalid types. Number of parameters passed: 2", 0),
              0u)
        << platform::WideToUtf8(TextOf(result));

    ASSERT_EQ(CallAndWait(*invoker, L"startTicking", {}, result), kScriptOperationSucceeded);
    // Moves the clock by one full interval, which makes the callback due once.
    clock.Advance(100);
    ASSERT_TRUE(probe->WaitForTicks(1));

    // Native code still holds a plug-in and a script object when the host stops.
    ScriptVariable mine;
    ASSERT_EQ(CallAndWait(*invoker, L"get", {StringValue(L"mine")}, mine), kScriptOperationSucceeded);
    ASSERT_EQ(mine.type, ScriptVariableType_Object);
    host.Stop();
    // The script object outlives its engine in native hands. Calling it must return with a
    // failure; which failure is left open.
    EXPECT_NE(CallAndWait(*mine.GetInvoker(), L"ping", {}, result), kScriptOperationSucceeded);
    // The native references are dropped while the host is stopped, so none from the old engine is
    // left when the next one starts.
    mine.Clear();
    pluginBack.Clear();
    made.clear();
    // And it starts again on a fresh engine.
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(CallAndWait(*host.GetInvoker(), L"get", {StringValue(L"plugin")}, result), kScriptOperationSucceeded);
    // The global plugin came from main.js, which was not loaded again, so the new engine does not
    // know it.
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
    host.Stop();
}

INSTANTIATE_TEST_SUITE_P(Names, EngineNameEndToEnd,
                         ::testing::Values(EngineCase{L"default", true}, EngineCase{L"activescript", false},
                                           EngineCase{L"olddefault", false}, EngineCase{L"jsrt", true},
                                           EngineCase{L"legacy", false}),
                         [](const auto& info) { return platform::WideToUtf8(info.param.name); });

}  // namespace
}  // namespace engine_names_end_to_end_test
