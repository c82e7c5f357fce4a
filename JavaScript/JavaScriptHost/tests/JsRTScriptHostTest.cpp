#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/ContextWrapper.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JsRTScriptError.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/script_engines/JsRTEngine.h"
#include "JavaScript/JavaScriptHost/tests/JsRTTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace jsrt_script_host_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

ScriptVariable CallGlobal(IScriptHost& host, const wchar_t* name, std::vector<ScriptVariable> args,
                          bool* succeeded = nullptr) {
    ScriptVariable result;
    auto invoker = host.GetInvoker();
    EXPECT_TRUE(invoker);
    const std::uint32_t code = invoker ? CallAndWait(*invoker, name, std::move(args), result) : 99;
    if (succeeded != nullptr) *succeeded = code == kScriptOperationSucceeded;
    return result;
}

class JsRTHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
        ASSERT_TRUE(host_.Initialize());
    }
    JsRTScriptHost host_;
};

TEST_F(JsRTHost, TheBuiltInScriptSetsGetsAndShutdownCleansEveryGlobalButItself) {
    bool ok = false;
    CallGlobal(host_, L"set", {StringValue(L"a"), IntValue(5)}, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(CallGlobal(host_, L"get", {StringValue(L"a")}).value.intVal, 5);
    host_.AddScriptUnverified(L"var b = 'text';", nullptr);
    host_.Shutdown();
    for (const wchar_t* name : {L"a", L"b"}) {
        const ScriptVariable value = CallGlobal(host_, L"get", {StringValue(name)}, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(value.type, ScriptVariableType_Empty);
    }
    EXPECT_FALSE(host_.GetDispatcher());
}

TEST_F(JsRTHost, ScriptsAreNumberedAcrossHostsAndNamedWhenUnnamed) {
    const platform::JsSourceContext builtIn = platform::jsrt::LastSourceContextForTesting();
    JsRTScriptHost second;
    ASSERT_TRUE(second.Initialize());
    const platform::JsSourceContext first = platform::jsrt::LastSourceContextForTesting();
    EXPECT_GT(first, builtIn);
    for (platform::JsSourceContext n = first + 1; n <= first + 3; ++n) {
        host_.AddScriptUnverified(L"var x = 1;", nullptr);
        EXPECT_EQ(platform::jsrt::LastSourceContextForTesting(), n);
        EXPECT_EQ(platform::jsrt::LastSourceNameForTesting(), L"<anonymous script " + std::to_wstring(n) + L">");
    }
    second.AddScriptUnverified(L"var y = 2;", L"named.js");
    EXPECT_EQ(platform::jsrt::LastSourceContextForTesting(), first + 4);
    EXPECT_EQ(platform::jsrt::LastSourceNameForTesting(), L"named.js");
}

struct ThrownCase {
    const char* name;
    const wchar_t* script;
    std::string text;
};

class JsRTThrown : public ::testing::TestWithParam<ThrownCase> {};

TEST_P(JsRTThrown, ThrowsTheExceptionTextAndLogsItAndTheNextScriptRuns) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    const ThrownCase& c = GetParam();
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    JsRTScriptHost host;
    ASSERT_TRUE(host.Initialize());
    try {
        host.AddScriptUnverified(c.script, L"thrower.js");
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).substr(0, c.text.size()), c.text) << error.what();
    }
    EXPECT_TRUE(Logged(session.Messages(), "A JavaScript exception occurred while executing script thrower.js - " +
                                               c.text));
    host.AddScriptUnverified(L"var after = 1;", nullptr);
    EXPECT_EQ(CallGlobal(host, L"get", {StringValue(L"after")}).value.intVal, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, JsRTThrown,
    ::testing::Values(ThrownCase{"Error", L"throw new Error('x');", "Error: x"},
                      ThrownCase{"SyntaxError", L"var = ;", "SyntaxError: "},
                      ThrownCase{"MessageNoString", L"throw { name: 'E', message: 5 };",
                                 "E: <error retriving property from object>"},
                      ThrownCase{"NoObject", L"throw 5;",
                                 "<error retriving property from object>: <error retriving property from object>"}),
    [](const auto& info) { return std::string(info.param.name); });

struct SecretExceptionCase {
    const char* name;
    void (*raise)(JsRTScriptHost& host);
    std::string logged;  // the whole line
};

class JsRTSecretException : public ::testing::TestWithParam<SecretExceptionCase> {};

// An exception's text is the script's: its URL keeps host, port and path in the line, never its user information.
TEST_P(JsRTSecretException, IsLoggedWithoutTheUserInformationOfItsUrl) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    JsRTScriptHost host;
    ASSERT_TRUE(host.Initialize());
    GetParam().raise(host);
    const auto lines = session.Messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().logged), lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("s3cr3tPW"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Exceptions, JsRTSecretException,
    ::testing::Values(
        SecretExceptionCase{"ThrownByTheScript",
                            [](JsRTScriptHost& host) {
                                EXPECT_THROW(host.AddScriptUnverified(L"throw new Error('GET https://user:s3cr3tPW@"
                                                                      L"127.0.0.1:1/u.xml failed');",
                                                                      L"thrower.js"),
                                             std::runtime_error);
                            },
                            "A JavaScript exception occurred while executing script thrower.js - Error: GET "
                            "https://[REDACTED]@127.0.0.1:1/u.xml failed"},
        // A native method's error still pending when the next one is raised.
        SecretExceptionCase{"PendingWhenTheNextIsRaised",
                            [](JsRTScriptHost& host) {
                                const auto context = JsRTScriptHost::AcquireContext(host.Context());
                                ThrowScriptError("GET https://user:s3cr3tPW@127.0.0.1:1/u.xml failed");
                                LogPendingException();
                            },
                            "A JavaScript exception occurred Error: GET https://[REDACTED]@127.0.0.1:1/u.xml "
                            "failed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JsRTHost, CollectingGarbageWithoutFullWritesTheTickLine) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    host_.CollectGarbage(true);
    EXPECT_FALSE(Logged(session.Messages(), "System ticks until there will be more idle work"));
    host_.CollectGarbage(false);
    EXPECT_TRUE(Logged(session.Messages(), "System ticks until there will be more idle work for the runtime to do: 0"));
}

TEST_F(JsRTHost, DebuggingIsNotAvailable) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    EXPECT_FALSE(host_.StartDebugging());
    EXPECT_TRUE(Logged(session.Messages(), "A hosting API is not yet implemented."));
}

TEST_F(JsRTHost, AnObjectThatIsNoPlugInCannotBeAdded) {
    try {
        host_.AddObject(L"native", std::make_shared<RecordingObject>());
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind(
                      "IScriptableObject is not a PluginObjectWrapper; this is likely a programming error (thrown from "
                      "JavaScript/JavaScriptHost/JsRTScriptHost.cpp:",
                      0),
                  0u)
            << error.what();
    }
    bool ok = false;
    const ScriptVariable native = CallGlobal(host_, L"get", {StringValue(L"native")}, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(native.type, ScriptVariableType_Empty);
}

TEST(JsRTAsyncHost, AStoppedHostStartsAgainOnTheSameEngine) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    JsRTEnvironmentFactory environment;
    CAsyncScriptHost host(environment, true);
    ASSERT_TRUE(host.Start());
    host.Stop();
    ASSERT_TRUE(host.Start());
    ScriptVariable timer;
    EXPECT_EQ(CallAndWait(*host.GetInvoker(), L"get", {StringValue(L"timer")}, timer), kScriptOperationSucceeded);
    EXPECT_EQ(timer.type, ScriptVariableType_Object);
    host.Stop();
}

// The engine suspends every thread that used it with a signal while it collects: waits on such a thread go on.
TEST(JsRTAsyncHost, AThreadThatUsedTheEngineKeepsWaitingThroughItsCollections) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    JsRTEnvironmentFactory environment;
    CAsyncScriptHost host(environment, false);
    ASSERT_TRUE(host.Start());
    ASSERT_TRUE(environment.GetScriptHost()->GetInvoker());  // this thread enters the engine once
    auto invoker = host.GetInvoker();
    ScriptVariable result;
    ASSERT_EQ(CallAndWait(*invoker, L"AddScript",
                          {StringValue(L"function churn(n) { var kept = []; for (var i = 0; i < n; ++i) { "
                                       L"kept.push({ i: i, text: 'x' + i }); if (kept.length > 1000) kept = []; } "
                                       L"return n; }")},
                          result),
              kScriptOperationSucceeded);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(CallAndWait(*invoker, L"churn", {IntValue(200000)}, result), kScriptOperationSucceeded);
        EXPECT_EQ(result.value.intVal, 200000);
    }
    host.Stop();
}

}  // namespace
}  // namespace jsrt_script_host_test
