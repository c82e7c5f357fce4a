// Calls from a script loop into a native method that takes and returns an integer. On Duktape the call goes
// through the engine's IDispatch bridge into a plug-in object of the Active Scripting host; the reference is the
// same loop calling a bare duk_c_function on a plain heap (goal: at most 4x its time). On JavaScriptCore the call
// goes through our JsRT binding into a plug-in object of the JsRT host; the reference is the same loop calling a
// bare C-API function on a plain global context (goal: at most 2x its time). Batches of both sides alternate on
// this thread in one run; the comparison is of the medians of one batch, wall and CPU.
#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/IScriptOperation.h"
#include "JavaScript/JavaScriptHost/IScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/ScriptEnvironmentFactory.h"
#include "platform/text/TextEncoding.h"

#include "bench/BenchProcess.h"
#include "bench/BenchTiming.h"

#include <benchmark/benchmark.h>
#include <JavaScriptCore/JavaScript.h>
#include <duktape.h>

#include <array>
#include <cstdint>
#include <memory>

namespace {

using namespace Corvane::Script;

constexpr std::int32_t kCallsPerBatch = 2000;
constexpr char kLoop[] = "function loop(n) { var s = 0; for (var i = 0; i < n; i++) { s = plugin.Add(s, 1); } return s; }";
constexpr std::uint32_t kTwoIntegers[] = {kArgInt, kArgInt};

class AddPlugin final : public PluginObject {
public:
    explicit AddPlugin(IScriptEnvironmentFactory& factory)
        : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<AddPlugin>>(kBindings)) {}
    std::wstring GetName() override { return L"Add"; }
    std::wstring GetVersion() override { return L"1"; }
    void Add(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        CheckArguments(kTwoIntegers, argc, argv);
        result.Clear();
        result.value.intVal = argv[0].value.intVal + argv[1].value.intVal;
        result.type = ScriptVariableType_Int;
    }

private:
    static const std::array<Binding<AddPlugin>, 1> kBindings;
};
const std::array<Binding<AddPlugin>, 1> AddPlugin::kBindings = {{{L"Add", &AddPlugin::Add}}};

duk_ret_t BareAdd(duk_context* ctx) {
    duk_push_int(ctx, duk_get_int(ctx, 0) + duk_get_int(ctx, 1));
    return 1;
}

std::int32_t RunBare(duk_context* ctx) {
    duk_get_global_string(ctx, "loop");
    duk_push_int(ctx, kCallsPerBatch);
    std::int32_t sum = -1;
    if (duk_pcall(ctx, 1) == DUK_EXEC_SUCCESS) sum = duk_get_int(ctx, -1);
    duk_pop(ctx);
    return sum;
}

std::int32_t RunBridge(IScriptOperationInvoker& global) {
    ScriptVariable count;
    count.value.intVal = kCallsPerBatch;
    count.type = ScriptVariableType_Int;
    std::shared_ptr<IScriptOperation> op;
    ScriptVariable result;
    if (!global.Invoke(L"loop", count, op) || op->Wait(0xFFFFFFFFu, result) != 0) return -1;
    return result.value.intVal;
}

// The host with the plug-in object and the loop; null when the engine cannot start.
IScriptHost* PrepareHost(IScriptEnvironmentFactory& environment) {
    IScriptHost* host = environment.GetScriptHost();
    if (host == nullptr) return nullptr;
    host->AddObject(L"plugin", std::make_shared<AddPlugin>(environment));
    host->AddScriptUnverified(platform::Utf8ToWide(kLoop).c_str(), nullptr);
    return host;
}

// Alternates a batch through the host with a batch of the bare reference (each side first every other time, so
// that both see the same load and caches) and reports both through the common comparison: wall and CPU medians of
// one batch each, and the time per call of each side.
template <class RunBareBatch>
void TimeAgainstBare(benchmark::State& state, IScriptOperationInvoker& global, RunBareBatch runBare, double goal) {
    qdx_bench::Series host;
    qdx_bench::Series bare;
    // One batch of each side first: the engines compile the loop and fill their caches.
    if (RunBridge(global) != kCallsPerBatch || runBare() != kCallsPerBatch) {
        return state.SkipWithError("a loop did not count every call");
    }
    std::size_t iteration = 0;
    for (auto _ : state) {
        std::int32_t hostCounted = 0, bareCounted = 0;
        qdx_bench::RunBothInTurn(
            iteration++, [&] { hostCounted = qdx_bench::TimeInProcess(host, [&] { return RunBridge(global); }); },
            [&] { bareCounted = qdx_bench::TimeInProcess(bare, runBare); });
        if (hostCounted != kCallsPerBatch || bareCounted != kCallsPerBatch) {
            return state.SkipWithError("a loop did not count every call");
        }
    }
    qdx_bench::ReportComparison(state, host, bare, goal);
    state.counters["ours_ns_per_call"] = host.WallMs() * 1e6 / kCallsPerBatch;
    state.counters["ref_ns_per_call"] = bare.WallMs() * 1e6 / kCallsPerBatch;
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kCallsPerBatch * 2);
}

void BM_DuktapeBridgeAgainstBareFunction(benchmark::State& state) {
    ScriptEnvironmentFactory environment;
    IScriptHost* host = PrepareHost(environment);
    if (host == nullptr) return state.SkipWithError("no engine");
    const auto global = host->GetInvoker();

    duk_context* bare = duk_create_heap_default();
    duk_push_c_function(bare, &BareAdd, 2);
    duk_put_global_string(bare, "__add");
    duk_peval_string_noresult(bare, "var plugin = { Add: __add };");
    duk_peval_string_noresult(bare, kLoop);

    // Goal: at most 4x the bare call's time.
    TimeAgainstBare(state, *global, [bare] { return RunBare(bare); }, 0.25);
    duk_destroy_heap(bare);
    host->Shutdown();
}
BENCHMARK(BM_DuktapeBridgeAgainstBareFunction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

JSValueRef BareAddJsc(JSContextRef ctx, JSObjectRef, JSObjectRef, std::size_t argc, const JSValueRef args[],
                      JSValueRef*) {
    if (argc < 2) return JSValueMakeUndefined(ctx);
    const auto a = static_cast<std::int32_t>(JSValueToNumber(ctx, args[0], nullptr));
    const auto b = static_cast<std::int32_t>(JSValueToNumber(ctx, args[1], nullptr));
    return JSValueMakeNumber(ctx, a + b);
}

std::int32_t RunBareJsc(JSGlobalContextRef ctx, JSObjectRef loop) {
    JSValueRef count = JSValueMakeNumber(ctx, kCallsPerBatch);
    JSValueRef exception = nullptr;
    JSValueRef sum = JSObjectCallAsFunction(ctx, loop, nullptr, 1, &count, &exception);
    return exception == nullptr ? static_cast<std::int32_t>(JSValueToNumber(ctx, sum, nullptr)) : -1;
}

void BM_JavaScriptCoreBindingAgainstBareFunction(benchmark::State& state) {
    if (GetChakraModule() == nullptr) return state.SkipWithError("no JavaScriptCore");
    JsRTEnvironmentFactory environment;
    IScriptHost* host = PrepareHost(environment);
    if (host == nullptr) return state.SkipWithError("no engine");
    const auto global = host->GetInvoker();

    JSGlobalContextRef bare = JSGlobalContextCreate(nullptr);
    JSObjectRef globalObject = JSContextGetGlobalObject(bare);
    JSStringRef addName = JSStringCreateWithUTF8CString("__add");
    JSObjectSetProperty(bare, globalObject, addName, JSObjectMakeFunctionWithCallback(bare, addName, &BareAddJsc),
                        kJSPropertyAttributeNone, nullptr);
    JSStringRelease(addName);
    JSStringRef setup = JSStringCreateWithUTF8CString("var plugin = { Add: __add };");
    JSEvaluateScript(bare, setup, nullptr, nullptr, 1, nullptr);
    JSStringRelease(setup);
    JSStringRef loopText = JSStringCreateWithUTF8CString(kLoop);
    JSEvaluateScript(bare, loopText, nullptr, nullptr, 1, nullptr);
    JSStringRelease(loopText);
    JSStringRef loopName = JSStringCreateWithUTF8CString("loop");
    auto loop = const_cast<JSObjectRef>(JSObjectGetProperty(bare, globalObject, loopName, nullptr));
    JSStringRelease(loopName);

    // Goal: at most 2x the bare call's time.
    TimeAgainstBare(state, *global, [bare, loop] { return RunBareJsc(bare, loop); }, 0.5);
    JSGlobalContextRelease(bare);
    host->Shutdown();
}
BENCHMARK(BM_JavaScriptCoreBindingAgainstBareFunction)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
