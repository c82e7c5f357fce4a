#include "JavaScript/JavaScriptHost/ArgumentSignature.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/JavaScriptHost/PluginObjectWrapperImpl.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

namespace plugin_object_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

const std::string kArgumentError = "Incorrect number of parameters or invalid types. Number of parameters passed: ";

enum class Arg { Empty, String, Bool, Int, Object };

ScriptVariable Make(Arg kind) {
    switch (kind) {
        case Arg::String: return StringValue(L"s");
        case Arg::Bool: return BoolValue(true);
        case Arg::Int: return IntValue(1);
        case Arg::Object: return ObjectValue(std::make_shared<RecordingObject>());
        default: return ScriptVariable();
    }
}

struct CheckCase {
    const char* name;
    std::vector<std::uint32_t> table;
    std::vector<Arg> arguments;
    int matched;  // -1: the argument error
};
class CheckArgumentsTable : public ::testing::TestWithParam<CheckCase> {};

TEST_P(CheckArgumentsTable, MatchesOrThrowsTheArgumentError) {
    const CheckCase& c = GetParam();
    std::vector<ScriptVariable> args;
    for (Arg kind : c.arguments) args.push_back(Make(kind));
    const auto argc = static_cast<std::uint32_t>(args.size());
    ScriptVariable* argv = args.empty() ? nullptr : args.data();
    if (c.matched < 0) {
        try {
            CheckArguments(c.table.data(), c.table.size(), argc, argv);
            FAIL() << "no error";
        } catch (const std::logic_error& error) {
            EXPECT_EQ(std::string(error.what()), kArgumentError + std::to_string(argc));
        }
    } else {
        EXPECT_EQ(CheckArguments(c.table.data(), c.table.size(), argc, argv), static_cast<std::uint32_t>(c.matched));
    }
}

constexpr std::uint32_t S = kArgString;
constexpr std::uint32_t B = kArgBool;
constexpr std::uint32_t I = kArgInt;
constexpr std::uint32_t O = kArgObject;
constexpr std::uint32_t Any = kArgAny;
constexpr std::uint32_t Opt = kArgOptional;

INSTANTIATE_TEST_SUITE_P(
    Tables, CheckArgumentsTable,
    ::testing::Values(
        CheckCase{"StringWithTwoExtraArguments", {S}, {Arg::String, Arg::Int, Arg::Object}, 1},
        CheckCase{"StringAnyWithOneString", {S, Any}, {Arg::String}, 1},
        CheckCase{"StringAnyWithBoth", {S, Any}, {Arg::String, Arg::Object}, 2},
        CheckCase{"AnyWithNothing", {Any}, {}, 0},
        CheckCase{"StringWithNothing", {S}, {}, -1},
        CheckCase{"IntOptionalIntGivenAString", {I, Opt | I}, {Arg::Int, Arg::String}, -1},
        CheckCase{"IntOptionalIntGivenOne", {I, Opt | I}, {Arg::Int}, 1},
        CheckCase{"IntOptionalIntGivenBoth", {I, Opt | I}, {Arg::Int, Arg::Int}, 2},
        CheckCase{"BoolWhereStringIsRequired", {S}, {Arg::Bool}, -1},
        CheckCase{"AnyAcceptsAnObject", {Any}, {Arg::Object}, 1},
        CheckCase{"AnyAcceptsEmpty", {Any}, {Arg::Empty}, 1},
        CheckCase{"ObjectWhereObjectIsRequired", {O}, {Arg::Object}, 1},
        CheckCase{"EmptyTableIgnoresEverything", {}, {Arg::Int}, 0},
        // Only the first unmatched entry is looked at: a required one after an optional one is not reached.
        CheckCase{"OnlyTheFirstMissingEntryCounts", {S, Opt | I, B}, {Arg::String}, 1},
        CheckCase{"RequiredSecondMissing", {S, I}, {Arg::String}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckArguments, ACountWithoutArgumentsOrArgumentsWithoutACountFail) {
    const std::uint32_t table[] = {kArgAny};
    ScriptVariable one = IntValue(1);
    EXPECT_THROW(CheckArguments(table, 1, 2, nullptr), std::logic_error);
    EXPECT_THROW(CheckArguments(table, 1, 0, &one), std::logic_error);
}

TEST(StringArguments, NullStringsReadAsEmptyAndNameValuePairsTakeTheSecondWhenGiven) {
    ScriptVariable nullString;
    nullString.type = ScriptVariableType_String;
    EXPECT_EQ(GetStringArgumentPointer(1, &nullString), nullptr);
    EXPECT_EQ(GetStringArgument(1, &nullString), L"");
    ScriptVariable pair[2] = {StringValue(L"name"), IntValue(4)};
    ScriptVariable value;
    EXPECT_EQ(std::wstring(GetNameValueArguments(1, pair, value)), L"name");
    EXPECT_EQ(value.type, ScriptVariableType_Empty);
    GetNameValueArguments(2, pair, value);
    EXPECT_EQ(value.value.intVal, 4);
    EXPECT_THROW(GetStringArgument(1, &pair[1]), std::logic_error);
}

// A plug-in of the tests with one method that needs a string.
class EchoPlugin final : public PluginObject {
public:
    explicit EchoPlugin(IScriptEnvironmentFactory& factory)
        : PluginObject(std::make_shared<SharedContext>(factory), std::span<const Binding<EchoPlugin>>(kBindings)) {}
    std::wstring GetName() override { return L"echo"; }
    std::wstring GetVersion() override { return L"7"; }
    void Echo(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        SetStringResult(result, GetStringArgument(argc, argv) + L"!");
    }

private:
    static const std::array<Binding<EchoPlugin>, 1> kBindings;
};
const std::array<Binding<EchoPlugin>, 1> EchoPlugin::kBindings = {{{L"Echo", &EchoPlugin::Echo}}};

TEST(PluginObject, CommonMethodsIgnoreTheirArguments) {
    TestEnvironmentFactory environment;
    auto plugin = std::make_shared<EchoPlugin>(environment);
    ScriptVariable result;
    ScriptVariable args[2] = {IntValue(1), BoolValue(false)};
    ASSERT_TRUE(plugin->Execute(L"GetName", result, 2, args));
    EXPECT_EQ(TextOf(result), L"echo");
    ASSERT_TRUE(plugin->Execute(L"GetVersion", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"7");
    ScriptVariable text = StringValue(L"hi");
    ASSERT_TRUE(plugin->Execute(L"Echo", result, 1, &text));
    EXPECT_EQ(TextOf(result), L"hi!");
}

TEST(PluginObject, TheLastErrorLastsUntilTheNextCallOfAnotherMethod) {
    TestEnvironmentFactory environment;
    auto plugin = std::make_shared<EchoPlugin>(environment);
    ScriptVariable result;
    ScriptVariable number = IntValue(3);
    EXPECT_FALSE(plugin->Execute(L"Echo", result, 1, &number));
    ASSERT_TRUE(plugin->Execute(L"GetLastErrorMessage", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"Incorrect number of parameters or invalid types. Number of parameters passed: 1");
    ASSERT_TRUE(plugin->Execute(L"GetLastErrorMessage", result, 0, nullptr));
    EXPECT_FALSE(TextOf(result).empty());
    EXPECT_FALSE(plugin->Execute(L"NoSuchMethod", result, 0, nullptr));
    ASSERT_TRUE(plugin->Execute(L"GetLastErrorMessage", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"Invalid method name");
    ASSERT_TRUE(plugin->Execute(L"GetName", result, 0, nullptr));
    ASSERT_TRUE(plugin->Execute(L"GetLastErrorMessage", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"");
    // Engine notifications an object does not bind succeed quietly.
    EXPECT_TRUE(plugin->Execute(L"OnStateChange", result, 0, nullptr));
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
}

// An engine half that binds, to see EnsureBound at work.
class BindingHalf final : public internal::PluginObjectWrapperImpl {
public:
    bool Execute(const wchar_t*, ScriptVariable&, std::uint32_t, ScriptVariable*) override { return true; }
    void AddBinding(const wchar_t*, NativeMethod) override {}
    JsValueRef GetJsValue() override { return nullptr; }
    IScriptHost* GetHost() override { return nullptr; }
    bool IsBound() override { return bound != nullptr; }
    void Bind(std::shared_ptr<ScriptableOperationObject> self) override { bound = std::move(self); }
    void AddEngineReference() override {}
    void ReleaseEngineReference() override {}
    std::shared_ptr<ScriptableOperationObject> bound;
};

class BindingEnvironment final : public IScriptEnvironmentFactory {
public:
    std::uint32_t GetType() override { return 9; }
    IScriptHost* GetScriptHost() override { return nullptr; }
    std::unique_ptr<internal::IPluginObjectWrapperImpl> CreatePluginObjectWrapperImpl() override {
        return std::make_unique<BindingHalf>();
    }
};

TEST(PluginObject, ItIsBoundToItsOwnerOnFirstUseAndRefusedWithoutOne) {
    BindingEnvironment environment;
    auto owned = std::make_shared<EchoPlugin>(environment);
    ScriptVariable result;
    EXPECT_TRUE(owned->Execute(L"Echo", result, 0, nullptr));
    auto* half = static_cast<BindingHalf*>(owned->Impl());
    EXPECT_EQ(half->bound, owned);
    half->bound.reset();  // break the cycle the binding made

    EchoPlugin unowned(environment);
    try {
        unowned.Execute(L"Echo", result, 0, nullptr);
        FAIL() << "no error";
    } catch (const std::logic_error& error) {
        const std::string text = error.what();
        EXPECT_EQ(text.rfind("No shared pointer to this modern object exists; this is most likely a programming error"
                             " (thrown from JavaScript/JavaScriptHost/PluginObjectWrapper.cpp:", 0),
                  0u)
            << text;
    }
}

TEST(PluginObject, TheNameTableHalfHasNoScriptValue) {
    TestEnvironmentFactory environment;
    internal::ActiveScriptPluginObjectWrapperImpl half(&environment.host);
    EXPECT_THROW(half.GetJsValue(), std::logic_error);
    EXPECT_THROW(half.Bind(nullptr), std::logic_error);
    EXPECT_TRUE(half.IsBound());
    EXPECT_EQ(half.GetHost(), &environment.host);
}

TEST(PluginFactory, CreatesANewObjectPerCallAndNothingForUnknownNames) {
    TestEnvironmentFactory environment;
    auto factory = std::make_shared<CPluginFactory>(environment);
    factory->RegisterLocal<EchoPlugin>(L"echo");
    ScriptVariable result;
    ScriptVariable name = StringValue(L"echo");
    ASSERT_TRUE(factory->Execute(L"Create", result, 1, &name));
    ASSERT_EQ(result.type, ScriptVariableType_Object);
    const auto first = result.object;
    ASSERT_TRUE(first);
    ScriptVariable withExtra[2] = {StringValue(L"echo"), IntValue(9)};
    ASSERT_TRUE(factory->Execute(L"Create", result, 2, withExtra));
    EXPECT_NE(result.object, first);
    EXPECT_TRUE(std::dynamic_pointer_cast<EchoPlugin>(result.object));

    for (const wchar_t* unknown : {L"ECHO", L"", L"queue"}) {
        ScriptVariable unknownName = StringValue(unknown);
        ASSERT_TRUE(factory->Execute(L"Create", result, 1, &unknownName));
        EXPECT_EQ(result.type, ScriptVariableType_Object);
        EXPECT_FALSE(result.object);
    }
    ScriptVariable number = IntValue(1);
    EXPECT_FALSE(factory->Execute(L"Create", result, 1, &number));
    ASSERT_TRUE(factory->Execute(L"CreateFromGuid", result, 1, &number));
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
    ASSERT_TRUE(factory->Execute(L"GetName", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"");
    ASSERT_TRUE(factory->Execute(L"GetVersion", result, 0, nullptr));
    EXPECT_EQ(TextOf(result), L"3");
}

TEST(PluginFactory, ASecondRegistrationReplacesTheFirst) {
    TestEnvironmentFactory environment;
    CPluginFactory factory(environment);
    auto shared = std::make_shared<RecordingObject>();
    factory.RegisterLocal<EchoPlugin>(L"thing");
    factory.Register(L"thing", [shared](IScriptEnvironmentFactory&) { return shared; });
    EXPECT_EQ(factory.Create(L"thing"), shared);
    EXPECT_EQ(factory.Create(L"thing"), shared);
    factory.Register(L"nothing", [](IScriptEnvironmentFactory&) { return std::shared_ptr<IScriptableObject>(); });
    EXPECT_FALSE(factory.Create(L"nothing"));
}

}  // namespace
}  // namespace plugin_object_test
