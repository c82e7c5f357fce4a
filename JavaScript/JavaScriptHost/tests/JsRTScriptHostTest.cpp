#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/JsRTEngine.h"
#include "platform/TextEncoding.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace jsrt_script_host_test
