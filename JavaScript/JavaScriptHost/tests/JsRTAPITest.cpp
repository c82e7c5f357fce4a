/*
 * Checks how the engine's entry points are bound: what happens without the library, with one
 * export hidden, and how often an export is looked up. The cases that depend on this state run
 * their statements in a child process, collect the checks in one flag and turn it into the exit
 * code that the parent expects. The library path or the hidden name has to be set in the child
 * before the first use of the module.
 */
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "platform/script_engines/JsRTEngine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// The engine module is loaded once per process: each case runs in a fresh process of its own.
namespace jsrt_api_test {
namespace {

using namespace Corvane::Script;

[[noreturn]] void ExitWith(bool ok) {
    // _Exit writes out no buffers and runs no destructors or exit handlers, so the output is
    // flushed by hand and the engine is not torn down on the way out.
    std::fflush(nullptr);
    std::_Exit(ok ? 0 : 1);
}

bool Fatal(JsErrorCode code) { return code == JsErrorFatal; }

TEST(JsRTBindingDeathTest, WithoutTheLibraryThereIsNoModuleNoHostAndEveryEntryIsFatal) {
    // The threadsafe style runs the test binary anew for the child, so it does not inherit a
    // module the parent has already loaded.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The module and the runtime are each asked for twice, to show that a failed load gives the
    // same answer again. The host built on top must then fail its start instead of crashing.
    EXPECT_EXIT(
        {
            platform::jsrt::SetEngineLibraryPathForTesting("/nonexistent/libjavascriptcoregtk-4.1.so.0");
            bool ok = GetChakraModule() == nullptr && GetChakraModule() == nullptr;
            JsRuntimeHandle runtime = nullptr;
            ok = ok && Fatal(JsCreateRuntime(platform::JsRuntimeAttributeNone, nullptr, &runtime));
            ok = ok && Fatal(JsCreateRuntime(platform::JsRuntimeAttributeNone, nullptr, &runtime));
            ok = ok && std::string(JsErrorCodeText(JsErrorFatal)) == "A fatal error in the engine has occurred.";
            JsRTEnvironmentFactory factory;
            ok = ok && factory.GetScriptHost() == nullptr;
            CAsyncScriptHost host(factory, true);
            ok = ok && !host.Start();
            ExitWith(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

struct HiddenCase {
    // May be the entry itself or an engine symbol that the entry relies on: hiding
    // JSObjectMakeError makes JsCreateError fail.
    const char* hidden;
    const char* fails;  // an entry that answers JsErrorFatal on every call
};

class JsRTHiddenExportDeathTest : public ::testing::TestWithParam<HiddenCase> {};

// A missing export, or a missing engine symbol an export needs, fails that entry only.
TEST_P(JsRTHiddenExportDeathTest, FailsItsEntryOnEveryCallAndLeavesTheOthersWorking) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const HiddenCase c = GetParam();
    // The failing entry is called twice and must have been looked up twice, so a failed lookup is
    // tried again on the next call. The trip of 41 to a number and back then shows that other
    // entries still work. The context is unset before its runtime is disposed of.
    EXPECT_EXIT(
        {
            platform::jsrt::HideEngineExportForTesting(c.hidden);
            bool ok = GetChakraModule() != nullptr;
            JsRuntimeHandle runtime = nullptr;
            JsContextRef context = nullptr;
            ok = ok && JsCreateRuntime(platform::JsRuntimeAttributeNone, nullptr, &runtime) == JsNoError;
            ok = ok && JsCreateContext(runtime, &context) == JsNoError && JsSetCurrentContext(context) == JsNoError;
            JsValueRef message = nullptr;
            ok = ok && JsPointerToString(L"m", 1, &message) == JsNoError;
            JsValueRef error = nullptr;
            for (int call = 0; call < 2; ++call) {
                if (std::string(c.fails) == "JsCreateError") ok = ok && Fatal(JsCreateError(message, &error));
                if (std::string(c.fails) == "JsGetNullValue") ok = ok && Fatal(JsGetNullValue(&error));
            }
            ok = ok && platform::jsrt::EngineExportLookupsForTesting(c.fails) == 2;
            JsValueRef number = nullptr;
            int back = 0;
            ok = ok && JsIntToNumber(41, &number) == JsNoError && JsNumberToInt(number, &back) == JsNoError &&
                 back == 41;
            ok = ok && JsSetCurrentContext(nullptr) == JsNoError && JsDisposeRuntime(runtime) == JsNoError;
            ExitWith(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Exports, JsRTHiddenExportDeathTest,
                         ::testing::Values(HiddenCase{"JsCreateError", "JsCreateError"},
                                           HiddenCase{"JSObjectMakeError", "JsCreateError"},
                                           HiddenCase{"JsGetNullValue", "JsGetNullValue"}));

// The counterpart to the hidden exports: a lookup that succeeds is kept, so the count goes from 0
// to 1 and stays there over three calls.
TEST(JsRTBindingDeathTest, AnEntryLooksItsExportUpOnItsFirstCallOnly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            bool ok = platform::jsrt::EngineExportLookupsForTesting("JsGetCurrentContext") == 0;
            JsContextRef context = nullptr;
            for (int call = 0; call < 3; ++call) ok = ok && JsGetCurrentContext(&context) == JsNoError;
            ok = ok && context == nullptr;
            ok = ok && platform::jsrt::EngineExportLookupsForTesting("JsGetCurrentContext") == 1;
            // Without a current context the engine says so.
            JsValueRef value = nullptr;
            ok = ok && JsGetNullValue(&value) == JsErrorNoCurrentContext;
            ExitWith(ok);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(JsRTBinding, TheThreadStackLimitsHoldTheCallersFrame) {
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    // The address of a local stands for the current stack position and must lie strictly between
    // the two limits.
    const auto here = reinterpret_cast<ULONG_PTR>(&low);
    EXPECT_LT(low, here);
    EXPECT_GT(high, here);
}

}  // namespace
}  // namespace jsrt_api_test
