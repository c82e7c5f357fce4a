#include "JavaScript/JavaScriptHost/ActiveScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/CDispWrapper.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/CJavaScriptHost.h"
#include "JavaScript/JavaScriptHost/CScriptOperationInvoker.h"
#include "JavaScript/JavaScriptHost/JS9ScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/ScriptEnvironmentFactory.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/script_engines/ScriptEngineClasses.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace active_script_host_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::testing;

bool Logged(const std::vector<std::string>& lines, const std::string& text) {
    for (const auto& line : lines) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

// Puts the engine class table back however a test ends.
class ClassTableGuard {
public:
    ~ClassTableGuard() { platform::RestoreScriptEngineClasses(); }
};

// Calls a method of the host's global object at once (no dispatcher).
ScriptVariable CallGlobal(IScriptHost& host, const wchar_t* name, std::vector<ScriptVariable> args,
                          bool* succeeded = nullptr) {
    ScriptVariable result;
    auto invoker = host.GetInvoker();
    EXPECT_TRUE(invoker);
    const std::uint32_t code = CallAndWait(*invoker, name, std::move(args), result);
    if (succeeded != nullptr) *succeeded = code == kScriptOperationSucceeded;
    return result;
}

// Returns its first argument and keeps nothing (a recording object handed itself would keep itself alive).
class EchoObject final : public IScriptableObject {
public:
    bool Execute(const wchar_t*, ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) override {
        result.Clear();
        if (argc > 0) result = argv[0];
        return true;
    }
};

struct FallbackCase {
    const char* name;
    std::uint32_t engineType;
    bool removeChakra;
    bool removeJScript9;
    bool removeProgId;
    bool initialises;
    std::vector<std::string> logged;
};

class EngineFallback : public ::testing::TestWithParam<FallbackCase> {};

TEST_P(EngineFallback, TriesTheClassesOfItsTypeInOrder) {
    const FallbackCase& c = GetParam();
    ClassTableGuard table;
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    log_threshold.store(1);
    log_sink_threshold.store(1);
    if (c.removeChakra) platform::RemoveScriptEngineClass(platform::CLSID_ChakraActiveScript);
    if (c.removeJScript9) platform::RemoveScriptEngineClass(platform::CLSID_JScript9);
    if (c.removeProgId) platform::RemoveScriptEngineProgId();
    CJavaScriptHost host(c.engineType);
    EXPECT_EQ(host.Initialize(), c.initialises);
    const auto lines = session.Messages();
    for (const std::string& text : c.logged) EXPECT_TRUE(Logged(lines, text)) << text;
    if (c.initialises) {
        bool ok = false;
        CallGlobal(host, L"set", {StringValue(L"x"), IntValue(5)}, &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(CallGlobal(host, L"get", {StringValue(L"x")}).value.intVal, 5);
        host.Shutdown();
    } else {
        EXPECT_TRUE(Logged(lines, "Unable to load a javascript engine"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Types, EngineFallback,
    ::testing::Values(
        FallbackCase{"DefaultTakesChakra", 0, false, false, false, true, {"Loaded Chakra engine"}},
        FallbackCase{"DefaultFallsToJScript9", 0, true, false, false, true,
                     {"Unable to load Chakra engine", "Loaded JScript9 engine"}},
        FallbackCase{"DefaultFallsToJscript", 0, true, true, false, true,
                     {"Unable to load JScript9 engine", "Loaded JScript engine"}},
        FallbackCase{"DefaultWithNothing", 0, true, true, true, false, {"Unable to load JScript engine"}},
        FallbackCase{"ChakraOnlyFails", 1, true, false, false, false, {"Unable to load Chakra engine"}},
        FallbackCase{"JScript9Only", 4, true, false, false, true, {"Loaded JScript9 engine"}},
        FallbackCase{"JScript9MissingFallsToJscript", 4, false, true, false, false,
                     {"Unable to load JScript9 engine"}}),
    [](const auto& info) { return std::string(info.param.name); });

class ActiveScriptHost : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host_.Initialize()); }
    void TearDown() override { host_.Shutdown(); }
    CJavaScriptHost host_{0};
};

TEST_F(ActiveScriptHost, AFractionReachesNativeCodeAsAnEmptyArgument) {
    auto target = std::make_shared<RecordingObject>();
    host_.AddObject(L"target", target);
    host_.AddScriptUnverified(L"target.Take(1.5, 3, -7, 'text', true, null);", nullptr);
    const auto calls = target->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].arguments.size(), 6u);
    EXPECT_EQ(calls[0].arguments[0].type, ScriptVariableType_Empty);
    EXPECT_EQ(calls[0].arguments[1].value.intVal, 3);
    EXPECT_EQ(calls[0].arguments[2].value.intVal, -7);
    EXPECT_EQ(TextOf(calls[0].arguments[3]), L"text");
    EXPECT_EQ(calls[0].arguments[4].type, ScriptVariableType_Bool);
    EXPECT_TRUE(calls[0].arguments[4].value.boolVal);
    EXPECT_EQ(calls[0].arguments[5].type, ScriptVariableType_Empty);
}

TEST_F(ActiveScriptHost, ObjectsCrossBothWaysAndComeBackAsThemselves) {
    auto native = std::make_shared<EchoObject>();
    host_.AddObject(L"native", native);
    host_.AddScriptUnverified(L"var mine = { ping: function (n) { return n + 1; } };"
                              L"function nativeBack() { return native.Echo(native); }"
                              L"function mineBack() { return native.Echo(mine) === mine; }",
                              nullptr);
    const ScriptVariable back = CallGlobal(host_, L"nativeBack", {});
    ASSERT_EQ(back.type, ScriptVariableType_Object);
    EXPECT_EQ(back.object, native);
    EXPECT_TRUE(CallGlobal(host_, L"mineBack", {}).value.boolVal);
    // A script object called from native code.
    ScriptVariable mine = CallGlobal(host_, L"get", {StringValue(L"mine")});
    ASSERT_EQ(mine.type, ScriptVariableType_Object);
    ScriptVariable result;
    ASSERT_EQ(CallAndWait(*mine.GetInvoker(), L"ping", {IntValue(41)}, result), kScriptOperationSucceeded);
    EXPECT_EQ(result.value.intVal, 42);
    EXPECT_EQ(CallAndWait(*mine.GetInvoker(), L"missing", {IntValue(1)}, result), kScriptOperationFailed);
}

TEST_F(ActiveScriptHost, ParseAndRunTimeErrorsThrowAndAreLoggedWithTheirLine) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    log_threshold.store(1);
    log_sink_threshold.store(1);
    try {
        host_.AddScriptUnverified(L"var a = ;", nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Host script parsing failed. (thrown from JavaScript/", 0), 0u);
    }
    try {
        host_.AddScriptUnverified(L"var b = 1;\nthrow new Error('boom');", nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // The engine is running, so the text runs as it is parsed and its error fails the parse.
        EXPECT_EQ(std::string(error.what()).rfind("Host script parsing failed.", 0), 0u) << error.what();
    }
    const auto lines = session.Messages();
    EXPECT_TRUE(Logged(lines, "Parsing script failed. Result: 80020101"));
    EXPECT_TRUE(Logged(lines, "Script errored at Line:1 Column:0. Description: boom"));
    // The host goes on with the next text.
    host_.AddScriptUnverified(L"var fine = 3;", nullptr);
    EXPECT_EQ(CallGlobal(host_, L"get", {StringValue(L"fine")}).value.intVal, 3);
}

TEST_F(ActiveScriptHost, ShutdownCleansTheGlobalsAndTheNextScriptGetsAFreshEngineWithTheHelper) {
    auto native = std::make_shared<RecordingObject>();
    host_.AddObject(L"native", native);
    host_.AddScriptUnverified(L"var kept = native;", nullptr);
    EXPECT_GT(native.use_count(), 1);
    host_.Shutdown();
    EXPECT_EQ(native.use_count(), 1);
    EXPECT_EQ(host_.GetDispatcher(), nullptr);
    host_.AddScriptUnverified(L"var again = typeof kept;", nullptr);
    EXPECT_EQ(TextOf(CallGlobal(host_, L"get", {StringValue(L"again")})), L"undefined");
}

TEST_F(ActiveScriptHost, APluginObjectWrapperCannotBeAdded) {
    TestEnvironmentFactory environment;
    CPluginFactory plugin(environment);
    EXPECT_THROW(host_.AddObject(L"p", plugin), std::logic_error);
}

TEST_F(ActiveScriptHost, TheSiteAnswersAsItsInterfaceSays) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    log_threshold.store(1);
    log_sink_threshold.store(1);
    platform::IActiveScriptSite& site = host_;
    void* face = nullptr;
    EXPECT_EQ(site.QueryInterface(platform::IID_IActiveScriptSite, nullptr), platform::E_INVALIDARG);
    EXPECT_EQ(site.QueryInterface(platform::IID_IDispatch, &face), platform::E_NOINTERFACE);
    ASSERT_EQ(site.QueryInterface(platform::IID_IUnknown, &face), platform::S_OK);
    EXPECT_EQ(face, static_cast<void*>(&site));
    site.Release();
    platform::IUnknown* item = &site;
    EXPECT_EQ(site.GetItemInfo(nullptr, 0, &item, nullptr), platform::E_FAIL);
    EXPECT_EQ(site.GetItemInfo(L"x", 0, nullptr, nullptr), platform::E_FAIL);
    EXPECT_EQ(site.GetItemInfo(L"x", 0, &item, nullptr), platform::E_NOTIMPL);
    EXPECT_EQ(item, nullptr);
    platform::LCID locale = 0;
    EXPECT_EQ(site.GetLCID(&locale), platform::E_NOTIMPL);
    // A thrown value without a position is logged with the line text left empty.
    EXPECT_THROW(host_.AddScriptUnverified(L"throw 'plain';", nullptr), std::runtime_error);
    const auto lines = session.Messages();
    EXPECT_TRUE(Logged(lines, "pstrName is NULL"));
    EXPECT_TRUE(Logged(lines, "ppunkItem is NULL"));
    EXPECT_TRUE(Logged(lines, "Script errored at unknown line/column. Description: plain"));
}

struct SecretErrorCase {
    const char* name;
    const wchar_t* script;
    std::string logged;  // the whole line
};

class ActiveScriptSecretError : public ActiveScriptHost, public ::testing::WithParamInterface<SecretErrorCase> {};

// A thrown error's text is the script's: its URL keeps host, port and path in the line, never its user information.
TEST_P(ActiveScriptSecretError, IsLoggedWithoutTheUserInformationOfItsUrl) {
    InstallCore::testing::ThresholdGuard threshold;
    InstallCore::testing::LoggedSession session;
    EXPECT_THROW(host_.AddScriptUnverified(GetParam().script, nullptr), std::runtime_error);
    const auto lines = session.Messages();
    EXPECT_NE(std::find(lines.begin(), lines.end(), GetParam().logged), lines.end());
    for (const std::string& line : lines) EXPECT_EQ(line.find("s3cr3tPW"), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(
    Thrown, ActiveScriptSecretError,
    ::testing::Values(
        SecretErrorCase{"WithItsPosition",
                        L"var b = 1;\nthrow new Error('GET https://user:s3cr3tPW@127.0.0.1:1/u.xml failed');",
                        "Script errored at Line:1 Column:0. Description: GET https://[REDACTED]@127.0.0.1:1/u.xml "
                        "failed"},
        SecretErrorCase{"WithoutAPosition", L"throw 'see https://user:s3cr3tPW@127.0.0.1:1/ and user:pw@h';",
                        "Script errored at unknown line/column. Description: see https://[REDACTED]@127.0.0.1:1/ "
                        "and user:pw@h\n\t"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DispWrapper, NamesGetIdsFromTwoOnAndTheSameNameKeepsItsId) {
    auto wrapper = new CDispWrapper(std::make_shared<CScriptOperationInvoker>(std::make_shared<RecordingObject>(),
                                                                              nullptr));
    wrapper->AddRef();
    std::wstring a = L"First";
    std::wstring b = L"Second";
    wchar_t* first[] = {a.data()};
    wchar_t* second[] = {b.data()};
    platform::DISPID id = 0;
    EXPECT_EQ(wrapper->GetIDsOfNames(platform::IID{}, first, 1, 0, &id), platform::S_OK);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(wrapper->GetIDsOfNames(platform::IID{}, second, 1, 0, &id), platform::S_OK);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(wrapper->GetIDsOfNames(platform::IID{}, first, 1, 0, &id), platform::S_OK);
    EXPECT_EQ(id, 2);
    wchar_t* both[] = {a.data(), b.data()};
    EXPECT_EQ(wrapper->GetIDsOfNames(platform::IID{}, both, 2, 0, &id), platform::E_NOTIMPL);
    void* face = nullptr;
    EXPECT_EQ(wrapper->QueryInterface(IID_IGetScriptOperationInvoker, &face), platform::S_OK);
    EXPECT_EQ(static_cast<IGetScriptOperationInvoker*>(face)->GetInvoker(), wrapper->GetInvoker());
    static_cast<IGetScriptOperationInvoker*>(face)->Release();
    EXPECT_EQ(wrapper->QueryInterface(platform::IID_IUnknown, nullptr), platform::E_INVALIDARG);
    EXPECT_EQ(wrapper->Release(), 0u);
}

struct FactoryCase {
    const wchar_t* engineName;
    std::uint32_t number;
    std::uint32_t type;
};

class EngineNames : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(EngineNames, NameNumberAndFactoryType) {
    const FactoryCase& c = GetParam();
    ASSERT_EQ(ScriptEngineNames.at(c.engineName), c.number);
    auto factory = CreateScriptEnvironmentFactory(c.number);
    ASSERT_TRUE(factory);
    EXPECT_EQ(factory->GetType(), c.type);
    IScriptHost* host = factory->GetScriptHost();
    ASSERT_NE(host, nullptr);
    EXPECT_EQ(factory->GetScriptHost(), host);
    EXPECT_FALSE(host->GetVerifySignature());
    EXPECT_TRUE(factory->CreatePluginObjectWrapperImpl());
}

INSTANTIATE_TEST_SUITE_P(Table, EngineNames,
                         ::testing::Values(FactoryCase{L"default", 0, 3}, FactoryCase{L"activescript", 1, 1},
                                           FactoryCase{L"olddefault", 2, 0}, FactoryCase{L"jsrt", 3, 3},
                                           FactoryCase{L"legacy", 4, 4}));

TEST(EngineNamesTable, HoldsExactlyTheFiveNames) {
    EXPECT_EQ(ScriptEngineNames.size(), 5u);
    EXPECT_EQ(ScriptEngineNames.at(L"jsrt"), 3u);
    EXPECT_EQ(ScriptEngineNames.count(L"Default"), 0u);
}

TEST(ScriptEnvironmentFactories, DestroyingAfterTheEngineClosedShutsTheHostDownOnceMore) {
    auto native = std::make_shared<RecordingObject>();
    {
        JS9ScriptEnvironmentFactory factory;
        IScriptHost* host = factory.GetScriptHost();
        ASSERT_NE(host, nullptr);
        host->AddObject(L"native", native);
        host->Shutdown();
        host->AddObject(L"native", native);  // a fresh engine holds it again
        EXPECT_GT(native.use_count(), 1);
    }
    EXPECT_EQ(native.use_count(), 1);
}

TEST(ScriptEnvironmentFactories, ChakraOnlyWithoutTheClassGivesNoHost) {
    ClassTableGuard table;
    platform::RemoveScriptEngineClass(platform::CLSID_ChakraActiveScript);
    ActiveScriptEnvironmentFactory factory;
    EXPECT_EQ(factory.GetScriptHost(), nullptr);
}

}  // namespace
}  // namespace active_script_host_test
