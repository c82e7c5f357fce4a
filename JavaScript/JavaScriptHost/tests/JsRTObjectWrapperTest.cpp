/*
 * Checks how native objects and JavaScriptCore values wrap each other, and what a call does once
 * one side is gone. The fixture puts a recorder plug-in into the engine as a global; Eval runs
 * script against it, and the tests read back text or the recorder's own state. Collection is
 * simulated through Collect, so a test decides when a script value dies. Plug-ins and script
 * values can hold each other, so what native code keeps has to be let go before the engine ends.
 */
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/ContextWrapper.h"
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/JsRTEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "JavaScript/JavaScriptHost/JsRTScriptableObjectInvoker.h"
#include "JavaScript/JavaScriptHost/tests/JsRTTestSupport.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/script_engines/JsRTEngine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace jsrt_object_wrapper_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// A JsRT engine with a recorder plug-in as the global "recorder"; `Eval` runs an expression and gives its text.
class JsRTWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
        // A borrowed pointer: the host lives as long as factory_, which is declared first and so
        // destroyed last.
        host_ = static_cast<JsRTScriptHost*>(factory_.GetScriptHost());
        ASSERT_NE(host_, nullptr);
        recorder_ = std::make_shared<RecorderPlugin>(factory_);
        host_->AddObject(L"recorder", std::shared_ptr<IScriptableObject>(recorder_));
    }
    void TearDown() override {
        // The recorder may hold a script object while the script's global holds the recorder, so
        // the reference is cleared while the engine still exists. After a skipped SetUp there is
        // no recorder to clear.
        if (recorder_) recorder_->kept.Clear();
    }
    // Stores the text in the global seen and reads it back, so 1 + 1 gives "2". An expression that
    // throws does not assign seen, so cases that expect an error catch it inside the expression
    // and return its message.
    std::wstring Eval(const std::wstring& expression) {
        host_->AddScriptUnverified((L"var seen = String(" + expression + L");").c_str(), nullptr);
        ScriptVariable result;
        EXPECT_EQ(CallAndWait(*host_->GetInvoker(), L"get", {StringValue(L"seen")}, result), kScriptOperationSucceeded);
        return TextOf(result);
    }
    // Acts as if the engine collected the object's script value.
    void Collect(ScriptableOperationObject& object) {
        // The engine calls below need a current context, which this object holds until the
        // function ends.
        const auto context = JsRTScriptHost::AcquireContext(host_->Context());
        ASSERT_EQ(platform::jsrt::DeliverCollectionForTesting(object.Impl()->GetJsValue()), platform::JsNoError);
    }

    JsRTEnvironmentFactory factory_;
    JsRTScriptHost* host_ = nullptr;
    std::shared_ptr<RecorderPlugin> recorder_;
};

TEST_F(JsRTWrappers, ArgumentsOfAWrongTypeAreAScriptError) {
    EXPECT_EQ(Eval(L"(function () { try { recorder.CallKept(1, 2); } catch (e) { return e.message; } })()"),
              L"the kept object did not answer");
    // A call that succeeds leaves no error message behind, so the text is empty.
    EXPECT_EQ(Eval(L"(function () { try { recorder.GetName(); return recorder.GetLastErrorMessage(); } "
                   L"catch (e) { return 'thrown'; } })()"),
              L"");
    EXPECT_EQ(Eval(L"recorder.GetName() + recorder.GetVersion()"), L"Recorder1");
}

// Taking the method out of the object and calling it bare loses the receiver, and without one the
// plug-in cannot be found. The same method called on recorder runs and returns undefined.
TEST_F(JsRTWrappers, AMethodCalledWithoutItsObjectFailsToFindTheHost) {
    const std::wstring message = Eval(L"(function () { var take = recorder.Take; try { take(1); return 'ran'; } "
                                      L"catch (e) { return e.message; } })()");
    EXPECT_EQ(message.rfind(L"Failed to get external data from JavaScript object (object not a ScriptableObject): : ", 0),
              0u)
        << platform::WideToUtf8(message);
    EXPECT_EQ(Eval(L"recorder.Take(1) === undefined"), L"true");
    // The next tests choose the receiver through call, so the native function has to offer it as
    // ordinary functions do.
    EXPECT_EQ(Eval(L"typeof recorder.Take.call"), L"function");
}

TEST_F(JsRTWrappers, AMethodCalledOnAnythingButAPlugInObjectFailsAndRunsNothing) {
    // Native functions and plug-in objects are both objects the binding made; only the latter is a plug-in.
    for (const wchar_t* self : {L"{}", L"recorder.Take", L"recorder.GetName", L"function () {}", L"this", L"[]",
                                L"new Error('x')", L"1", L"'text'", L"true", L"null", L"undefined"}) {
        SCOPED_TRACE(platform::WideToUtf8(self));
        const std::wstring message = Eval(std::wstring(L"(function () { try { recorder.Take.call(") + self +
                                          L", 1); return 'ran'; } catch (e) { return e.message; } })()");
        EXPECT_EQ(message.rfind(L"Failed to get external data from JavaScript object", 0), 0u)
            << platform::WideToUtf8(message);
    }
    // The recorder is still empty after all the wrong receivers, so the check comes before the
    // plug-in's method runs.
    EXPECT_TRUE(recorder_->Taken().empty());
    // The same way of calling with the right receiver does run, and exactly once, so the failures
    // above are due to the receiver.
    EXPECT_EQ(Eval(L"(function () { recorder.Take.call(recorder, 1); return 'ran'; })()"), L"ran");
    EXPECT_EQ(recorder_->Taken().size(), 1u);
}

TEST_F(JsRTWrappers, AMethodKeptAfterItsPlugInIsGoneDoesNotRunIt) {
    auto other = std::make_shared<RecorderPlugin>(factory_);
    host_->AddObject(L"other", std::shared_ptr<IScriptableObject>(other));
    // The script keeps the method but drops the object, so the function outlives the plug-in it
    // belongs to.
    host_->AddScriptUnverified(L"var take = other.Take; other = null;", nullptr);
    // Has to happen while other is still held here, because the script value is reached through
    // the plug-in.
    Collect(*other);
    std::weak_ptr<RecorderPlugin> gone = other;
    other.reset();
    // With the last native reference gone nothing else owns the plug-in, so the collection did
    // release the script's share.
    ASSERT_TRUE(gone.expired());
    // Called with a live plug-in as `this`, the method of the destroyed one fails instead of running.
    EXPECT_EQ(Eval(L"(function () { try { take.call(recorder, 1); return 'ran'; } catch (e) { return e.message; } })()")
                  .rfind(L"Object has been garbage collected by the JavaScript runtime", 0),
              0u);
    EXPECT_TRUE(recorder_->Taken().empty());
}

TEST_F(JsRTWrappers, ACollectedPlugInFailsFromNativeCodeFirstByThrowingThenByItsResult) {
    auto plugin = std::make_shared<RecorderPlugin>(factory_);
    ScriptVariable result;
    ASSERT_TRUE(plugin->Execute(L"GetName", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"Recorder");
    Collect(*plugin);
    EXPECT_EQ(plugin.use_count(), 1);  // the script object no longer owns it
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    // The same call twice with different outcomes: the first throws, the second returns false. A
    // caller has to be ready for both.
    EXPECT_THROW(plugin->Execute(L"GetName", result, 0, nullptr), std::runtime_error);
    EXPECT_FALSE(plugin->Execute(L"GetName", result, 0, nullptr));
    EXPECT_TRUE(Logged(session.Messages(), "JsRTPluginObjectWrapperImpl::Execute exception for entrypoint GetName: "
                                           "Object has been garbage collected by the JavaScript runtime"));
}

TEST_F(JsRTWrappers, APlainObjectHeldByNativeCodeIsCalledThroughItsHolderUntilCollected) {
    EXPECT_EQ(Eval(L"recorder.Keep({ ping: function () { return 'pong'; } }) !== null"), L"true");
    // A second reference to the object the recorder keeps, used from here without going through
    // the recorder.
    ScriptVariable kept = recorder_->kept;
    ASSERT_EQ(kept.type, ScriptVariableType_Object);
    ScriptVariable result;
    ASSERT_EQ(CallAndWait(*kept.GetInvoker(), L"ping", {}, result), kScriptOperationSucceeded);
    EXPECT_EQ(TextOf(result), L"pong");
    // A plain script object reaches native code inside a holder with the same Execute as a
    // plug-in, so it can be called directly as well as through its invoker.
    auto holder = std::dynamic_pointer_cast<ScriptableOperationObject>(kept.object);
    ASSERT_TRUE(holder);
    ASSERT_TRUE(holder->Execute(L"ping", result, 0, nullptr));
    Collect(*holder);
    // As for a plug-in: the first call finds the object gone while binding, later ones report it.
    EXPECT_THROW(holder->Execute(L"ping", result, 0, nullptr), std::runtime_error);
    EXPECT_FALSE(holder->Execute(L"ping", result, 0, nullptr));

}

// Native code learns of an object's collection through a callback set on it. A frozen object does
// not accept one, so Keep fails with an error the script can catch instead of holding an object
// whose end it would miss.
TEST_F(JsRTWrappers, AFrozenObjectRefusesTheCollectionCallback) {
    const std::wstring message = Eval(
        L"(function () { var frozen = Object.freeze({}); try { recorder.Keep(frozen); return 'kept'; } "
        L"catch (e) { return e.message; } })()");
    EXPECT_EQ(message.rfind(L"Failed to set object garbage collection callback: An argument to a hosting API was "
                            L"invalid.",
                            0),
              0u)
        << platform::WideToUtf8(message);
    // An ordinary object is accepted and comes back as the same object, not as a copy.
    EXPECT_EQ(Eval(L"(function () { var o = {}; return recorder.Keep(o) === o; })()"), L"true");
}

TEST_F(JsRTWrappers, ANativeObjectThatIsNoPlugInBecomesAnEmptyScriptObject) {
    recorder_->given = ObjectValue(std::make_shared<RecordingObject>());
    EXPECT_EQ(Eval(L"typeof recorder.Give()"), L"object");
    // The script gets an object without any keys, so nothing of the native object can be called
    // from it.
    EXPECT_EQ(Eval(L"Object.keys(recorder.Give()).length"), L"0");
    ScriptVariable none;
    // Typed as an object but holding no pointer, which the script must see as null and not as an
    // empty object.
    none.type = ScriptVariableType_Object;
    recorder_->given = none;
    EXPECT_EQ(Eval(L"recorder.Give() === null"), L"true");
}

TEST_F(JsRTWrappers, TheInvokerReportsMissingMethodsThrowingFunctionsAndNonObjects) {
    host_->AddScriptUnverified(L"function boom() { throw new Error('x'); } var notAFunction = 3;", nullptr);
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    ScriptVariable result;
    JsValueRef global = nullptr;
    JsValueRef number = nullptr;
    {
        // The two values are fetched with the context current; the block gives the context back
        // before the invokers below do their own work.
        const auto context = JsRTScriptHost::AcquireContext(host_->Context());
        ASSERT_EQ(JsGetGlobalObject(&global), JsNoError);
        ASSERT_EQ(JsIntToNumber(3, &number), JsNoError);
    }
    JsRTScriptableObjectInvoker invoker(host_, global);
    ::testing::internal::CaptureStdout();
    // One name is undefined and the other holds the number 3. Neither can be called, and both
    // return false without throwing.
    EXPECT_FALSE(invoker.Execute(L"noSuchFunction", result, 0, nullptr));
    EXPECT_FALSE(invoker.Execute(L"notAFunction", result, 0, nullptr));
    EXPECT_FALSE(invoker.Execute(L"boom", result, 0, nullptr));
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("JsCallFunction Failed due to: An argument to a hosting API was invalid.\n"), std::string::npos);
    EXPECT_NE(printed.find("JsCallFunction Failed due to: A JavaScript exception occurred while running a script.\n"),
              std::string::npos);
    // The log adds what the printed line lacks: the name of the function and the text of the
    // thrown error.
    EXPECT_TRUE(Logged(session.Messages(), "A JavaScript exception occurred while executing script boom - Error: x"));
    JsRTScriptableObjectInvoker onNumber(host_, number);
    // Script could call toString on a number, but the invoker accepts objects only. The logged
    // reason ends in "Success error code." because asking for the type worked and it was the
    // answer that did not fit.
    EXPECT_FALSE(onNumber.Execute(L"toString", result, 0, nullptr));
    EXPECT_TRUE(Logged(session.Messages(), "Unable to get type of object or object is non-JsObject: Success error code."));
    // A missing host is refused on construction, before a call could use it.
    EXPECT_THROW(JsRTScriptableObjectInvoker(nullptr, global), std::runtime_error);
}

TEST_F(JsRTWrappers, RecursionThroughTheBridgeEndsInAScriptError) {
    // Each round goes from script into CallKept and back into again, with no end condition. The
    // limit has to surface as an exception the script can catch, not as a crash of the process.
    EXPECT_EQ(Eval(L"(function () { recorder.Keep({ again: function () { return recorder.CallKept('again'); } }); "
                   L"try { recorder.CallKept('again'); return 'returned'; } catch (e) { return 'caught'; } })()"),
              L"caught");
    // The engine still works after the recursion has been unwound.
    EXPECT_EQ(Eval(L"1 + 1"), L"2");
}

// Does without the fixture because the factory, and with it the runtime, has to end in the middle
// of the test.
TEST(JsRTWrappersEnd, DisposingTheRuntimeRunsTheCallbacksOfEveryObjectStillHeldByScript) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    std::weak_ptr<RecorderPlugin> plugin;
    {
        JsRTEnvironmentFactory factory;
        IScriptHost* host = factory.GetScriptHost();
        ASSERT_NE(host, nullptr);
        auto made = std::make_shared<RecorderPlugin>(factory);
        plugin = made;
        host->AddObject(L"recorder", std::shared_ptr<IScriptableObject>(made));
        // The array keeps a plug-in, one of its methods and a plain object reachable, so none of
        // them could be collected before the runtime is disposed of.
        host->AddScriptUnverified(L"var keep = [recorder, recorder.Take, {}];", nullptr);
        // Drops the last native reference; from here on the plug-in lives through its script
        // object alone.
        made.reset();
        EXPECT_FALSE(plugin.expired());  // the script object owns it
    }
    // The factory is gone, and the plug-in with it, so ending the runtime released what the script
    // still held.
    EXPECT_TRUE(plugin.expired());
}

}  // namespace
}  // namespace jsrt_object_wrapper_test
