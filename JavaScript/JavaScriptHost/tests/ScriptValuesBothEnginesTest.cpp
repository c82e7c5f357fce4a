/*
 * Runs the same short scripts on two engines, picked by the names "jsrt" and "olddefault", and
 * compares what crosses the border between script and native code in both directions. Values leave
 * the script through recorder.Take and are inspected natively. Values enter through recorder.Give,
 * and the script writes what it sees as text into a global that the host's invoker then reads
 * back. The tests build a new engine for each name and skip when GetChakraModule returns null.
 * Where the engines differ, the expected value is chosen by the name.
 */
#include "JavaScript/JavaScriptHost/JsRTAPI.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/tests/JsRTTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace script_values_both_engines_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

// One engine with a recorder plug-in as the global "recorder".
class EngineWithRecorder {
public:
    // Without a host the constructor returns early and recorder_ stays empty, so a test must check
    // Host() before it uses the other methods, which dereference both pointers.
    explicit EngineWithRecorder(const wchar_t* engineName)
        : factory_(CreateScriptEnvironmentFactory(ScriptEngineNames.at(engineName))) {
        host_ = factory_->GetScriptHost();
        if (host_ == nullptr) return;
        recorder_ = std::make_shared<RecorderPlugin>(*factory_);
        host_->AddObject(L"recorder", std::shared_ptr<IScriptableObject>(recorder_));
    }
    // The host is shut down while the plug-in and the factory still exist. The plug-in reference
    // goes next, and the factory goes last, with the members, after this body has run.
    ~EngineWithRecorder() {
        if (host_ != nullptr) host_->Shutdown();
        recorder_.reset();
    }
    IScriptHost* Host() const { return host_; }
    RecorderPlugin& Recorder() { return *recorder_; }
    // The one argument a script call of recorder.Take received.
    ScriptVariable Taken(const std::wstring& expression) {
        // The expression is pasted in as source text, so a comma at its top level would pass two
        // arguments and fail the size check below.
        host_->AddScriptUnverified((L"recorder.Take(" + expression + L");").c_str(), nullptr);
        const auto taken = recorder_->Taken();
        EXPECT_EQ(taken.size(), 1u) << platform::WideToUtf8(expression);
        // EXPECT_EQ does not end the function, so an empty list has to be handled here. It yields
        // an Empty variable instead of an index past the end.
        return taken.empty() ? ScriptVariable() : taken[0];
    }
    // What a script computes from what recorder.Give returns.
    std::wstring SeenByScript(ScriptVariable given, const std::wstring& expression) {
        // The value must be in place before the script runs, because the script calls
        // recorder.Give while it is being added.
        recorder_->given = std::move(given);
        // A top-level var becomes a global, which "get" can find by name, and declaring it again
        // is legal, so one engine can serve many calls. String() turns booleans and undefined into
        // text, so one kind of result is compared throughout.
        host_->AddScriptUnverified((L"var seen = String(" + expression + L");").c_str(), nullptr);
        ScriptVariable result;
        auto invoker = host_->GetInvoker();
        ScriptVariable name = StringValue(L"seen");
        std::shared_ptr<IScriptOperation> op;
        invoker->Invoke(L"get", name, op);
        EXPECT_EQ(op->Wait(0xFFFFFFFFu, result), kScriptOperationSucceeded);
        return TextOf(result);
    }

private:
    std::unique_ptr<IScriptEnvironmentFactory> factory_;
    // A plain pointer obtained from factory_. This class shuts the host down but never deletes it.
    IScriptHost* host_ = nullptr;
    std::shared_ptr<RecorderPlugin> recorder_;
};

// One script expression with the type and integer expected from each engine. The integers count
// only in rows that expect Int; in the others, the Bool row included, the 0 is a filler that is
// not compared.
struct ValueCase {
    const char* name;
    const wchar_t* expression;
    ScriptVariableType jsrtType;
    std::int32_t jsrtInt;
    ScriptVariableType duktapeType;
    std::int32_t duktapeInt;
};

class ValuesFromScript : public ::testing::TestWithParam<ValueCase> {};

// The same script values on both engines, side by side: JavaScriptCore takes numbers by ToInt32, Duktape passes
// only integers in int32 range and leaves any other number empty.
TEST_P(ValuesFromScript, ArriveAsEachEngineConvertsThem) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    const ValueCase& c = GetParam();
    // The engine lives inside the loop body, so the first one is shut down and destroyed before
    // the second is created.
    for (const bool javaScriptCore : {true, false}) {
        EngineWithRecorder engine(javaScriptCore ? L"jsrt" : L"olddefault");
        ASSERT_NE(engine.Host(), nullptr);
        const ScriptVariable value = engine.Taken(c.expression);
        EXPECT_EQ(value.type, javaScriptCore ? c.jsrtType : c.duktapeType) << (javaScriptCore ? "jsrt" : "duktape");
        // A wrong type has already been reported without ending the test, so the integer is looked
        // at only when the value really holds one.
        if (value.type == ScriptVariableType_Int) {
            EXPECT_EQ(value.value.intVal, javaScriptCore ? c.jsrtInt : c.duktapeInt);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Values, ValuesFromScript,
    ::testing::Values(
        ValueCase{"PositiveFraction", L"3.9", ScriptVariableType_Int, 3, ScriptVariableType_Empty, 0},
        ValueCase{"NegativeFraction", L"-2.5", ScriptVariableType_Int, -2, ScriptVariableType_Empty, 0},
        ValueCase{"TwoToThe31", L"2147483648", ScriptVariableType_Int, -2147483647 - 1, ScriptVariableType_Empty, 0},
        ValueCase{"JustBelowTwoToThe31", L"2147483647.9", ScriptVariableType_Int, 2147483647, ScriptVariableType_Empty, 0},
        ValueCase{"JustAboveMinusTwoToThe31", L"-2147483648.9", ScriptVariableType_Int, -2147483647 - 1,
                  ScriptVariableType_Empty, 0},
        ValueCase{"BelowMinusTwoToThe31", L"-2147483649", ScriptVariableType_Int, 2147483647, ScriptVariableType_Empty, 0},
        ValueCase{"TwoToThe32PlusThree", L"4294967299.5", ScriptVariableType_Int, 3, ScriptVariableType_Empty, 0},
        ValueCase{"Infinity", L"-Infinity", ScriptVariableType_Int, 0, ScriptVariableType_Empty, 0},
        ValueCase{"NaN", L"NaN", ScriptVariableType_Int, 0, ScriptVariableType_Empty, 0},
        ValueCase{"Integer", L"-7", ScriptVariableType_Int, -7, ScriptVariableType_Int, -7},
        ValueCase{"Undefined", L"undefined", ScriptVariableType_Empty, 0, ScriptVariableType_Empty, 0},
        ValueCase{"Null", L"null", ScriptVariableType_Empty, 0, ScriptVariableType_Empty, 0},
        ValueCase{"Function", L"function () {}", ScriptVariableType_Empty, 0, ScriptVariableType_Object, 0},
        ValueCase{"Array", L"[1, 2]", ScriptVariableType_Empty, 0, ScriptVariableType_Object, 0},
        ValueCase{"Boolean", L"true", ScriptVariableType_Bool, 0, ScriptVariableType_Bool, 0},
        ValueCase{"PlainObject", L"({ a: 1 })", ScriptVariableType_Object, 0, ScriptVariableType_Object, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValuesBothEngines, AStringIsCutAtItsNulOnTheWayOutAndKeepsItOnTheWayIn) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    for (const wchar_t* name : {L"jsrt", L"olddefault"}) {
        EngineWithRecorder engine(name);
        ASSERT_NE(engine.Host(), nullptr);
        // The doubled backslash leaves the escape for the script engine to read, so the script
        // really holds three characters, of which native code sees the first.
        EXPECT_EQ(TextOf(engine.Taken(L"'a\\u0000b'")), L"a") << platform::WideToUtf8(name);
        // JavaScriptCore keeps every character; the Active Scripting bridge ends the text at its NUL.
        const bool javaScriptCore = std::wstring(name) == L"jsrt";
        // The length 3 is given explicitly, as a wstring built from the pointer alone would
        // already stop at the NUL.
        EXPECT_EQ(engine.SeenByScript(StringValue(std::wstring(L"a\0b", 3)), L"recorder.Give().length"),
                  javaScriptCore ? L"3" : L"1")
            << platform::WideToUtf8(name);
        // Adding 1 shows that a number arrived: -5 gives -4, while the text "-5" would give "-51".
        EXPECT_EQ(engine.SeenByScript(IntValue(-5), L"recorder.Give() + 1"), L"-4");
        // Strict equality checks the type as well, so a 0 in place of false would not pass.
        EXPECT_EQ(engine.SeenByScript(BoolValue(false), L"recorder.Give() === false"), L"true");
        EXPECT_EQ(engine.SeenByScript(ScriptVariable(), L"recorder.Give() === undefined"), L"true");
        // This code point lies above U+FFFF and takes a surrogate pair, and a script's length
        // counts UTF-16 units, hence 2.
        EXPECT_EQ(engine.SeenByScript(StringValue(L"\U0001F600"), L"recorder.Give().length"), L"2");
    }
}

TEST(ValuesBothEngines, PlugInsAndPlainObjectsComeBackAsThemselves) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    for (const wchar_t* name : {L"jsrt", L"olddefault"}) {
        EngineWithRecorder engine(name);
        ASSERT_NE(engine.Host(), nullptr);
        // Under JsRT a plug-in is one script object; the Active Scripting bridge makes a new proxy per crossing.
        const bool javaScriptCore = std::wstring(name) == L"jsrt";
        EXPECT_EQ(engine.SeenByScript(ScriptVariable(), L"recorder.Keep(recorder) === recorder"),
                  javaScriptCore ? L"true" : L"false")
            << platform::WideToUtf8(name);
        // A plain script object keeps its identity on both engines, so what comes back is the
        // object itself and not a copy or a new proxy.
        EXPECT_EQ(engine.SeenByScript(ScriptVariable(), L"(function () { var o = {}; return recorder.Keep(o) === o; })()"),
                  L"true")
            << platform::WideToUtf8(name);
        // The object is kept in one call and used in a later one, so the native side must hold it
        // alive in between and be able to call back into the script.
        EXPECT_EQ(engine.SeenByScript(
                      ScriptVariable(),
                      L"(function () { recorder.Keep({ ping: function () { return 'pong'; } }); "
                      L"return recorder.CallKept('ping'); })()"),
                  L"pong");
        // The kept value refers to an object of this engine. It is released here while the engine
        // still runs, since the destructor shuts the host down before it drops the recorder.
        engine.Recorder().kept.Clear();
    }
}

TEST(ValuesBothEngines, ScriptErrorsThrowFromTheHost) {
    if (GetChakraModule() == nullptr) GTEST_SKIP() << "JavaScriptCore is not installed";
    for (const wchar_t* name : {L"jsrt", L"olddefault"}) {
        EngineWithRecorder engine(name);
        ASSERT_NE(engine.Host(), nullptr);
        // The first script fails while running and the second while being parsed. Both reach the
        // native caller as std::runtime_error.
        EXPECT_THROW(engine.Host()->AddScriptUnverified(L"throw new Error('x');", nullptr), std::runtime_error);
        EXPECT_THROW(engine.Host()->AddScriptUnverified(L"var = ;", nullptr), std::runtime_error);
        // A native exception becomes a script error the script can catch.
        EXPECT_EQ(engine.SeenByScript(ScriptVariable(),
                                      L"(function () { try { recorder.Throw('native'); return 'no error'; } "
                                      L"catch (e) { return 'caught'; } })()"),
                  L"caught");
        // The engine is usable afterwards.
        EXPECT_EQ(engine.SeenByScript(IntValue(1), L"recorder.Give()"), L"1");
    }
}

}  // namespace
}  // namespace script_values_both_engines_test
