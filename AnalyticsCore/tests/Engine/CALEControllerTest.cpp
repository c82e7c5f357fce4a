/*
 * Drives CALEController through Initialize, Start, Stop and Uninitialize and checks its result
 * codes, its log lines and what its scripts saw. The usual path is: a signed bootstrap goes in as
 * a property, Initialize prepares the script host, the test plug-ins are registered, and Start
 * loads the bootstrap, which hands its variable store to a recording probe. The plug-ins must be
 * registered between Initialize and Start, because the bootstraps create them while loading. Tests
 * wait for probe calls before Stop where they depend on queued script work, then read the recorded
 * calls and the store afterwards. A second plug-in blocks the script thread until the transfer
 * abort is raised, for the timeout and shutdown cases.
 */
#include "AnalyticsCore/Engine/CALEController.h"

#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "AnalyticsCore/Engine/EngineResult.h"
#include "AnalyticsCore/Http/TransferAbort.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "JavaScript/Scriptable/Plugins/CScriptVariableStore.h"
#include "JavaScript/Scriptable/Plugins/ContextItemStorePlugin.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/console/ConsoleLineWriter.h"
#include "platform/registry/Registry.h"
#include "platform/script_engines/ScriptEngineClasses.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace ale_controller_test {
namespace {

namespace fs = std::filesystem;
using Corvane::Script::IScriptableObject;
using Corvane::Script::ScriptVariable;
using Corvane::Script::testing::RecordingObject;
using Corvane::Script::testing::TextOf;
using Orlix::Analytics::CALEController;
using Orlix::Analytics::EngineTimings;
using Orlix::Analytics::kEngineFailure;
using Orlix::Analytics::kEngineNotDone;
using Orlix::Analytics::kEngineSuccess;

// A bootstrap of the tests: hands the variable store to the probe when loaded and reports its entry point and the
// engine's log calls.
constexpr char kProbeBootstrap[] =
    "var probe = PluginFactory.Create(\"probe\");\r\n"
    "probe.Loaded(ScriptVariableStore);\r\n"
    "function ca_engine_start() { probe.Started(); return 1; }\r\n"
    "function logInformation(message) { probe.Info(message); }\r\n";

// Blocks the script thread in its entry point until the transfer abort is raised.
constexpr char kBlockingBootstrap[] =
    "var probe = PluginFactory.Create(\"probe\");\r\n"
    "probe.Loaded(ScriptVariableStore);\r\n"
    "function ca_engine_start() { PluginFactory.Create(\"blocker\").Wait(); return 1; }\r\n"
    "function logInformation(message) { probe.Info(message); }\r\n";

// Blocks while it loads.
constexpr char kBlockingLoad[] =
    "PluginFactory.Create(\"blocker\").Wait();\r\n"
    "function ca_engine_start() { return 1; }\r\n";

// Uses EXPECT rather than ASSERT because gtest's fatal assertions can only return from void
// functions. A signing failure is therefore recorded and the test runs on with whatever text came
// back.
std::string Signed(const char* script) {
    scriptsign::ScriptSigner signer;
    std::string error;
    EXPECT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    const std::string text = signer.SignJavaScript(script, error);
    EXPECT_FALSE(text.empty()) << error;
    return text;
}

// Signing works on the narrow text and the result is widened afterwards, since SetProperty takes
// wide strings. A bootstrap file on disk takes the narrow form from Signed directly.
std::wstring WideSigned(const char* script) { return platform::Utf8ToWide(Signed(script)); }

// A call that waits until the transfer abort is raised (or a safety bound passes), as a transfer in flight would.
class Blocker final : public IScriptableObject {
public:
    // Runs on the thread that calls the plug-in, so it holds up the script for as long as it
    // waits. A name other than Wait returns true at once and leaves the result variable untouched.
    bool Execute(const wchar_t* name, ScriptVariable&, std::uint32_t, ScriptVariable*) override {
        if (std::wstring(name) != L"Wait") return true;
        std::unique_lock lock(mutex_);
        entered_ = true;
        changed_.notify_all();
        // The predicate form returns the predicate's last value: true when the abort released the
        // wait, false when 30 seconds passed first. The predicate is tested before sleeping, so an
        // abort raised before the script gets here ends the wait immediately. The lock is given up
        // while waiting, which lets the listener set the flag.
        endedByAbort_ = changed_.wait_for(lock, std::chrono::seconds(30), [this] { return released_; });
        return true;
    }
    // Takes the lock because the flag is written on the script thread and read from the test's
    // thread. It stays false if Wait was not called or is still waiting.
    bool EndedByAbort() {
        std::scoped_lock lock(mutex_);
        return endedByAbort_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    // Stays true once set, so after one abort any later Wait on the same object returns without
    // blocking.
    bool released_ = false;
    bool endedByAbort_ = false;
    // Declared last on purpose: members are built in this order and destroyed in reverse, so the
    // mutex, condition variable and flag that the callback uses exist before the listener and
    // outlive it.
    Orlix::Analytics::TransferAbort::Listener listener_{[this] {
        {
            std::scoped_lock lock(mutex_);
            released_ = true;
        }
        // Notifies after the inner block has released the lock, so the woken thread does not have
        // to wait for the mutex again.
        changed_.notify_all();
    }};
};

// A failed ASSERT leaves just this helper. The calling test still continues, with the failure
// recorded.
void WriteMachineString(const wchar_t* keyPath, const wchar_t* name, const std::wstring& value) {
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, keyPath), platform::ERROR_SUCCESS);
    ASSERT_EQ(key.SetStringValue(name, value.c_str()), platform::ERROR_SUCCESS);
}

// Turns any outcome into comparable text, so a missing variable shows up as a readable mismatch
// instead of a null dereference. Booleans are spelled out: a stored true compares equal to
// L"true", as the stop signal checks expect.
std::wstring StoredText(Corvane::Script::CScriptVariableStore& store, const wchar_t* name) {
    const std::shared_ptr<ScriptVariable> value = store.Get(name);
    if (!value) return L"<missing>";
    if (value->type == Corvane::Script::ScriptVariableType_Bool) return value->value.boolVal ? L"true" : L"false";
    return TextOf(*value);
}

// Gives each test its own log, probe and blocker, and the full set of script engine classes. The
// classes are restored on both sides because some tests remove them, and that change is not tied
// to the fixture's lifetime.
class EngineTest : public ::testing::Test {
protected:
    EngineTest() {
        platform::RestoreScriptEngineClasses();
        // The log member is already constructed when the body runs, so Base can ask it for its
        // root. The folder has to exist before a test writes a bootstrap file into it.
        fs::create_directories(Base());
    }
    // Runs even when an ASSERT ended the test early, so the removed classes come back for the next
    // test.
    ~EngineTest() override { platform::RestoreScriptEngineClasses(); }

    fs::path Base() const { return log_.Root().Path() / "tmp/cache/ClientAnalytics"; }
    std::wstring WideBase() const { return platform::Utf8ToWide(Base().string()); }

    // The engine comes back not yet initialized, so a test can still replace what is set here: a
    // later SetProperty for the same name wins, as the tests with their own bootstrap rely on. The
    // default argument can call Timings because that function is static.
    std::unique_ptr<CALEController> MakeEngine(const EngineTimings& timings = Timings()) {
        auto engine = std::make_unique<CALEController>(WideBase(), L"HKLM\\SOFTWARE\\Corvane\\QDX\\ALE", timings);
        engine->SetProperty(L"Analytics.ScriptHost.Type", L"olddefault");
        engine->SetProperty(L"Analytics.Script.Content", WideSigned(kProbeBootstrap));
        return engine;
    }
    // The probe and blocker plug-ins, registered after Initialize as the installer registers its own.
    void RegisterTestPlugins(CALEController& engine) {
        const auto plugins = engine.PluginFactory();
        ASSERT_TRUE(plugins);
        // The lambda holds a shared reference and returns the same object for each Create, so
        // calls made through separate creations end up in one list that the fixture can read. The
        // blocker is shared in the same way.
        plugins->Register(L"probe", [probe = probe_](Corvane::Script::IScriptEnvironmentFactory&) {
            return std::static_pointer_cast<IScriptableObject>(probe);
        });
        plugins->Register(L"blocker", [blocker = blocker_](Corvane::Script::IScriptEnvironmentFactory&) {
            return std::static_pointer_cast<IScriptableObject>(blocker);
        });
    }
    // Allows 30 seconds for the bootstrap to load, so that a slow machine does not turn into a
    // failed Start. The other timings keep their defaults, and tests about timeouts lower a single
    // field of this result.
    static EngineTimings Timings() {
        EngineTimings timings;
        timings.bootstrapLoadWait = std::chrono::seconds(30);
        return timings;
    }
    // Keeps the order of recording, so front is the earliest call of that name and back the
    // latest.
    std::vector<RecordingObject::Call> ProbeCalls(const std::wstring& name) {
        std::vector<RecordingObject::Call> calls;
        for (const RecordingObject::Call& call : probe_->Calls()) {
            if (call.name == name) calls.push_back(call);
        }
        return calls;
    }
    std::vector<std::wstring> InfoLines() {
        std::vector<std::wstring> lines;
        // Uses at rather than an index, so an Info call without arguments throws and fails the
        // test instead of reading past the end.
        for (const RecordingObject::Call& call : ProbeCalls(L"Info")) lines.push_back(TextOf(call.arguments.at(0)));
        return lines;
    }
    // The variable store the loaded bootstrap handed over.
    std::shared_ptr<Corvane::Script::CScriptVariableStore> LoadedStore() {
        const auto calls = ProbeCalls(L"Loaded");
        if (calls.empty()) return nullptr;
        // Takes the latest load, which matters if a bootstrap was loaded more than once. The
        // result is null when nothing was loaded or the object is of another type, so callers
        // assert it first. The recorded argument is a shared reference, which keeps the store
        // readable after Stop.
        return std::dynamic_pointer_cast<Corvane::Script::CScriptVariableStore>(calls.back().arguments.at(0).object);
    }

    AnalyticsCore::testing::AnalyticsTestLog log_;
    std::shared_ptr<RecordingObject> probe_ = std::make_shared<RecordingObject>();
    std::shared_ptr<Blocker> blocker_ = std::make_shared<Blocker>();
};

// Operations in order with the codes they give. "no engine" removes every script engine class first.
struct OrderCase {
    const char* name;
    // Operation names are matched by text in the test body, each paired with the code that this
    // step must return.
    std::vector<std::pair<const char*, platform::HRESULT>> steps;
    const wchar_t* initializeFrom = L"content";
    bool noEngine = false;
};

class OperationOrder : public EngineTest, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(OperationOrder, GivesTheCodesOfEachStep) {
    const OrderCase& c = GetParam();
    if (c.noEngine) {
        // All three classes and the program id have to go, otherwise the host could still find an
        // engine by one of the remaining routes.
        platform::RemoveScriptEngineClass(platform::CLSID_ChakraActiveScript);
        platform::RemoveScriptEngineClass(platform::CLSID_JScript9);
        platform::RemoveScriptEngineClass(platform::CLSID_JScript);
        platform::RemoveScriptEngineProgId();
    }
    auto engine = MakeEngine();
    engine->SetProperty(L"Analytics.Script.InitializeFrom", c.initializeFrom);
    // A delay of zero queues no drain call at all, so Stop has no delay to sit out and the cases
    // stay fast.
    engine->SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"0");
    std::size_t step = 0;
    for (const auto& [operation, expected] : c.steps) {
        const std::string op = operation;
        platform::HRESULT result = 0;
        if (op == "Initialize") {
            result = engine->Initialize();
            // Repeated after each successful Initialize, so a run that follows Uninitialize also
            // finds the probe when its bootstrap loads.
            if (result == kEngineSuccess) RegisterTestPlugins(*engine);
        } else if (op == "Start") {
            result = engine->Start();
        } else if (op == "Stop") {
            result = engine->Stop();
        } else if (op == "Uninitialize") {
            result = engine->Uninitialize();
        }
        // Compared as unsigned values so that a mismatch does not print failure codes as negative
        // numbers.
        EXPECT_EQ(static_cast<std::uint32_t>(result), static_cast<std::uint32_t>(expected))
            << "step " << step << " " << op;
        ++step;
    }
    // Destroys the engine before counting, so its script calls are over. In the
    // OwnerReleasesWithoutStopping case the engine is still started here, which makes this line
    // the actual subject of the test.
    engine.reset();
    // Every successful Start loaded the bootstrap once and queued its entry point once.
    std::size_t starts = 0;
    for (const auto& [operation, expected] : c.steps) {
        if (std::string(operation) == "Start" && expected == kEngineSuccess) ++starts;
    }
    // These are upper bounds. The steps do not wait for the probe, so a queued entry point need
    // not have run before Stop. In RepeatedInitializeAndStart two Start steps succeed, giving a
    // limit of 2, while the exact count of one is checked by
    // StartLoadsTheBootstrapOnceAndQueuesItsEntryPoint.
    EXPECT_LE(ProbeCalls(L"Loaded").size(), starts);
    EXPECT_LE(ProbeCalls(L"Started").size(), starts);
}

constexpr platform::HRESULT kOk = kEngineSuccess;
constexpr platform::HRESULT kNotDone = kEngineNotDone;
constexpr platform::HRESULT kFailed = kEngineFailure;

// The table shows two kinds of tolerance. Repeating Initialize, Start or Stop on an initialized
// engine succeeds, and so does Stop before Start. Without a successful Initialize, or after
// Uninitialize, the other three operations give kNotDone. An unknown load way makes just Start
// give kNotDone: the engine stays initialized, so Stop still succeeds.
INSTANTIATE_TEST_SUITE_P(
    Cases, OperationOrder,
    ::testing::Values(
        OrderCase{"OwnersOrder", {{"Initialize", kOk}, {"Start", kOk}, {"Stop", kOk}, {"Uninitialize", kOk}}},
        OrderCase{"NothingBeforeInitialize",
                  {{"Start", kNotDone}, {"Stop", kNotDone}, {"Uninitialize", kNotDone}, {"Initialize", kOk}}},
        OrderCase{"RepeatedInitializeAndStart",
                  {{"Initialize", kOk}, {"Initialize", kOk}, {"Start", kOk}, {"Start", kOk}, {"Stop", kOk}}},
        OrderCase{"RepeatedStopAndUninitialize",
                  {{"Initialize", kOk},
                   {"Start", kOk},
                   {"Stop", kOk},
                   {"Stop", kOk},
                   {"Uninitialize", kOk},
                   {"Uninitialize", kNotDone},
                   {"Stop", kNotDone}}},
        OrderCase{"StopBeforeStart", {{"Initialize", kOk}, {"Stop", kOk}, {"Uninitialize", kOk}}},
        OrderCase{"SecondRunAfterUninitialize",
                  {{"Initialize", kOk},
                   {"Start", kOk},
                   {"Stop", kOk},
                   {"Uninitialize", kOk},
                   {"Initialize", kOk},
                   {"Start", kOk},
                   {"Stop", kOk}}},
        OrderCase{"OwnerReleasesWithoutStopping", {{"Initialize", kOk}, {"Start", kOk}}},
        OrderCase{"UnknownLoadWay", {{"Initialize", kOk}, {"Start", kNotDone}, {"Stop", kOk}}, L"File"},
        OrderCase{"NoScriptEngine",
                  {{"Initialize", kFailed},
                   {"Start", kNotDone},
                   {"Stop", kNotDone},
                   {"Uninitialize", kNotDone},
                   {"Initialize", kFailed}},
                  L"content",
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, StartLoadsTheBootstrapOnceAndQueuesItsEntryPoint) {
    auto engine = MakeEngine();
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    // The three calls are Loaded from the bootstrap's top level, Started from the entry point and
    // Info from the engine's log call. Waiting for them before Stop makes the exact counts below
    // reliable.
    ASSERT_TRUE(probe_->WaitForCalls(3));
    ASSERT_EQ(engine->Stop(), kEngineSuccess);
    EXPECT_EQ(ProbeCalls(L"Loaded").size(), 1u);
    EXPECT_EQ(ProbeCalls(L"Started").size(), 1u);
    EXPECT_EQ(InfoLines().front(), L"ALEScriptHostImpl has started");
}

TEST_F(EngineTest, WithoutAHostStartStillRegistersTheInProcessPlugIn) {
    platform::RemoveScriptEngineClass(platform::CLSID_ChakraActiveScript);
    platform::RemoveScriptEngineClass(platform::CLSID_JScript9);
    platform::RemoveScriptEngineClass(platform::CLSID_JScript);
    platform::RemoveScriptEngineProgId();
    auto engine = MakeEngine();
    EXPECT_EQ(engine->Initialize(), kEngineFailure);
    EXPECT_EQ(engine->Start(), kEngineNotDone);
    // The plug-in factory stays usable although Initialize failed: inprocAPI can be created, while
    // system cannot.
    const auto plugins = engine->PluginFactory();
    ASSERT_TRUE(plugins);
    EXPECT_TRUE(plugins->Create(L"inprocAPI"));
    EXPECT_FALSE(plugins->Create(L"system"));
}

TEST_F(EngineTest, AnUnsignedBootstrapFailsStartWithoutCallingItsEntryPoint) {
    auto engine = MakeEngine();
    // Replaces the signed text with the same script unsigned, so the missing signature is the
    // single difference from a run that succeeds.
    engine->SetProperty(L"Analytics.Script.Content", platform::Utf8ToWide(kProbeBootstrap));
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    EXPECT_EQ(engine->Start(), kEngineFailure);
    // A refused script gives wait status 1, whereas a load that runs out of time gives 4 in a
    // later test.
    EXPECT_TRUE(log_.Has("Failed to asynchronously load the bootstrap script: Wait status is 1")) << log_.Dump();
    EXPECT_EQ(engine->Stop(), kEngineSuccess);
    // Stronger than checking the entry point: the Loaded call sits at the script's top level, so
    // an empty list shows that none of the bootstrap ran.
    EXPECT_TRUE(probe_->Calls().empty());
}

TEST_F(EngineTest, EmptyContentLoadsTheBootstrapFileOfTheBaseFolder) {
    // Binary mode keeps the signed bytes, including their CRLF line ends, exactly as they were
    // signed. The temporary stream is closed at the end of this statement, so the file is complete
    // before the engine reads it.
    std::ofstream(Base() / "ca_bootstrap.js", std::ios::binary) << Signed(kProbeBootstrap);
    auto engine = MakeEngine();
    engine->SetProperty(L"Analytics.Script.Content", L"");
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    EXPECT_EQ(engine->Start(), kEngineSuccess) << log_.Dump();
    EXPECT_TRUE(log_.Has("Empty Boot-Script content; loading from file instead (default behaviour)"));
    // The property holds the path that was used, joined with a backslash to the base folder given
    // to the constructor.
    EXPECT_EQ(engine->GetProperty(L"Analytics.Script.Bootstrap"), WideBase() + L"\\ca_bootstrap.js");
    ASSERT_TRUE(probe_->WaitForCalls(2));
    EXPECT_EQ(engine->Stop(), kEngineSuccess);
}

// Engine names by property, with the registry's default under the built-in key.
struct EngineChoiceCase {
    const char* name;
    const wchar_t* registryDefault;  // null: no value
    const wchar_t* property;         // null: not set
    const wchar_t* expectedName;     // the name whose engine is used
};

class EngineChoice : public EngineTest, public ::testing::WithParamInterface<EngineChoiceCase> {};

TEST_P(EngineChoice, PicksTheFactoryOfTheName) {
    const EngineChoiceCase& c = GetParam();
    if (c.registryDefault != nullptr) {
        // Written before the engine is constructed, so the value is in place whenever the engine
        // looks for it.
        WriteMachineString(L"SOFTWARE\\Corvane\\CvClientAnalytics", L"ScriptEnvironment", c.registryDefault);
    }
    // Built directly instead of through MakeEngine, which always sets the host type and would hide
    // the registry's default. No bootstrap is needed because the engine is never started.
    CALEController engine(WideBase(), L"HKLM\\SOFTWARE\\Corvane\\QDX\\ALE", Timings());
    if (c.property != nullptr) engine.SetProperty(L"Analytics.ScriptHost.Type", c.property);
    ASSERT_EQ(engine.Initialize(), kEngineSuccess);
    // The engine the name stands for; a name that makes no engine here falls back to the default's.
    auto expected = Corvane::Script::CreateScriptEnvironmentFactory(Corvane::Script::ScriptEngineNames.at(c.expectedName));
    if (!expected) expected = Corvane::Script::CreateScriptEnvironmentFactory(0);
    ASSERT_TRUE(expected);
    EXPECT_EQ(engine.ScriptHost().EngineType(), expected->GetType());
    // When no property was set, the engine must report the name it settled on: the registry's text
    // if there is any, otherwise default. An empty registry value counts as none. The null test
    // comes first because the next one reads the first character.
    if (c.property == nullptr) {
        EXPECT_EQ(engine.GetProperty(L"Analytics.ScriptHost.Type"),
                  c.registryDefault != nullptr && *c.registryDefault != L'\0' ? c.registryDefault : L"default");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineChoice,
    ::testing::Values(EngineChoiceCase{"OldDefault", nullptr, L"olddefault", L"olddefault"},
                      EngineChoiceCase{"ActiveScript", nullptr, L"activescript", L"activescript"},
                      EngineChoiceCase{"Legacy", nullptr, L"legacy", L"legacy"},
                      EngineChoiceCase{"Default", nullptr, L"default", L"default"},
                      EngineChoiceCase{"JsRT", nullptr, L"jsrt", L"jsrt"},
                      EngineChoiceCase{"OtherCaseIsUnknown", nullptr, L"Legacy", L"default"},
                      EngineChoiceCase{"EmptyIsDefault", nullptr, L"", L"default"},
                      EngineChoiceCase{"RegistryDefault", L"legacy", nullptr, L"legacy"},
                      EngineChoiceCase{"PropertyOverRegistry", L"legacy", L"olddefault", L"olddefault"},
                      EngineChoiceCase{"EmptyRegistryValue", L"", nullptr, L"default"},
                      EngineChoiceCase{"NoRegistryValue", nullptr, nullptr, L"default"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, PublishesTheSettingsWithTheMachinesContentBaseAndSignalsTheStop) {
    WriteMachineString(Orlix::Analytics::kContentUpdateBaseKey, Orlix::Analytics::kContentUpdateBaseValue,
                       L"http://127.0.0.1:4321");
    auto engine = MakeEngine();
    engine->SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"30000");
    // The machine's base replaces the scheme and host of this address, and the path
    // /products/QDX/Win/u.xml is kept.
    engine->SetProperty(L"product_content_update_url", L"https://content.corvane.invalid/products/QDX/Win/u.xml");
    engine->SetProperty(L"Product_Name", L"QDX");
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    ASSERT_TRUE(probe_->WaitForCalls(3));
    ASSERT_EQ(engine->Stop(), kEngineSuccess);

    const auto store = LoadedStore();
    ASSERT_TRUE(store);
    // Properties are published under their own name with the prefix Setting., so Product_Name
    // becomes Setting.Product_Name. The delay is published as given, 30000, although the drain
    // itself is capped. The content address in the store is the rewritten one, while GetProperty
    // below still returns the original. The stop signal appears because the store is read after
    // Stop.
    const std::pair<const wchar_t*, std::wstring> expected[] = {
        {L"Setting.Analytics.Base.Path", WideBase()},
        {L"Setting.Analytics.Base.RegKey", L"HKLM\\SOFTWARE\\Corvane\\QDX\\ALE"},
        {L"Setting.Analytics.ScriptHost.Terminate.Delay", L"30000"},
        {L"Setting.Analytics.Integration.Type", L"static"},
        {L"Setting.Analytics.Script.Folder", WideBase() + L"\\Scripts\\"},
        {L"Setting.Analytics.Script.EntryPoint.Start", L"ca_engine_start"},
        {L"Setting.Product_Name", L"QDX"},
        {L"Setting.product_content_update_url", L"http://127.0.0.1:4321/products/QDX/Win/u.xml"},
        {L"Property.Analytics.SDK.Version", L"2,3,66,0"},
        {L"Property.Analytics.SDK.Script.Debug.Enable", L"true"},
        {L"stop_signal_received", L"true"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(StoredText(*store, name), value) << platform::WideToUtf8(name);
    // Scripts see the setting unchanged; only what they fetch goes to the machine's base.
    EXPECT_EQ(engine->GetProperty(L"product_content_update_url"),
              L"https://content.corvane.invalid/products/QDX/Win/u.xml");
}

// No content address is set here, so the expected value joins the machine's base with the path of
// the built-in default.
TEST_F(EngineTest, TheBuiltInContentAddressFollowsTheMachinesBaseToo) {
    WriteMachineString(Orlix::Analytics::kContentUpdateBaseKey, Orlix::Analytics::kContentUpdateBaseValue,
                       L"http://127.0.0.1:4321");
    auto engine = MakeEngine();
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    ASSERT_TRUE(probe_->WaitForCalls(3));
    ASSERT_EQ(engine->Stop(), kEngineSuccess);
    const auto store = LoadedStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(StoredText(*store, L"Setting.product_content_update_url"),
              L"http://127.0.0.1:4321/products/qz/win/ca/update.xml");
}

TEST_F(EngineTest, StoredValuesWaitForTheContextStoreAndAllCreationsShareIt) {
    auto engine = MakeEngine();
    // The script asks for the context store twice and passes both results to one probe call, so
    // their identity can be compared. It defines no logInformation, and Start and Stop must
    // succeed all the same.
    engine->SetProperty(L"Analytics.Script.Content",
                        WideSigned("var probe = PluginFactory.Create(\"probe\");\r\n"
                                   "probe.Stores(PluginFactory.Create(\"contextitemstore\"),\r\n"
                                   "             PluginFactory.Create(\"contextitemstore\"));\r\n"
                                   "function ca_engine_start() { return 1; }\r\n"));
    // Set before Initialize, when no script has created the context store yet. The engine has to
    // hold these values and deliver them once the store exists.
    engine->SetStoredValue(L"early", L"text");
    engine->SetStoredValue(L"count", 7);
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    // By now the bootstrap has created the store, because Start waits for the load to finish. This
    // value must reach that same object.
    engine->SetStoredValue(L"late", L"after");
    ASSERT_EQ(engine->Stop(), kEngineSuccess);
    const auto calls = ProbeCalls(L"Stores");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].arguments.size(), 2u);
    // Compares the pointers, so two separate stores with equal contents would fail.
    EXPECT_EQ(calls[0].arguments[0].object, calls[0].arguments[1].object);
    auto store = std::dynamic_pointer_cast<Corvane::Script::ContextItemStorePlugin>(calls[0].arguments[0].object);
    ASSERT_TRUE(store);
    EXPECT_EQ(TextOf(*store->Get(L"early")), L"text");
    EXPECT_EQ(store->Get(L"count")->value.intVal, 7);
    EXPECT_EQ(TextOf(*store->Get(L"late")), L"after");
}

// The drain delay as the property gives it: what the queued no-op announces, or no no-op at all.
struct DrainCase {
    const char* name;
    const wchar_t* delay;
    const wchar_t* announced;  // null: no drain
    // True when the delay text cannot be read as a number. Being over the cap does not warn.
    bool warned;
};

class DrainDelay : public EngineTest, public ::testing::WithParamInterface<DrainCase> {};

// Stop announces the drain through the script's logInformation, so the recorded Info lines show
// which delay was really used.
TEST_P(DrainDelay, IsReadAsCappedSecondsWithoutThrowing) {
    const DrainCase& c = GetParam();
    auto engine = MakeEngine();
    engine->SetProperty(L"Analytics.ScriptHost.Terminate.Delay", c.delay);
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    ASSERT_TRUE(probe_->WaitForCalls(3));
    EXPECT_EQ(engine->Stop(), kEngineSuccess);
    EXPECT_EQ(engine->Uninitialize(), kEngineSuccess);
    engine.reset();
    std::vector<std::wstring> expected{L"ALEScriptHostImpl has started"};
    if (c.announced != nullptr) expected.push_back(c.announced);
    // Compares the whole list, so a case without an announcement also proves that no drain call
    // was queued: the start message must stand alone.
    EXPECT_EQ(InfoLines(), expected);
    EXPECT_EQ(log_.Has("is not a number of seconds"), c.warned) << log_.Dump();
}

// Text that is not a number falls back to 5 seconds with a warning. A number above the cap becomes
// 30: this holds for 30000 and also for 99999999999, which does not fit in 32 bits and must still
// be capped without an exception or a warning.
INSTANTIATE_TEST_SUITE_P(
    Cases, DrainDelay,
    ::testing::Values(DrainCase{"Zero", L"0", nullptr, false},
                      DrainCase{"Five", L"5", L"ALEScriptHostImpl is stopping with 5 second delay", false},
                      DrainCase{"InstallersValueIsCapped", L"30000",
                                L"ALEScriptHostImpl is stopping with 30 second delay", false},
                      DrainCase{"NotANumber", L"x", L"ALEScriptHostImpl is stopping with 5 second delay", true},
                      DrainCase{"Beyond32Bits", L"99999999999", L"ALEScriptHostImpl is stopping with 30 second delay",
                                false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, StopEndsABlockedScriptThreadAfterTheCappedDrainAndQueuesTheStopSignal) {
    EngineTimings timings = Timings();
    // The cap wins over the property: 30000 seconds are cut to 20 milliseconds, and the log line
    // below shows the shortened delay. Without this the blocked script would hold up Stop for the
    // full drain.
    timings.maximumDrainDelay = std::chrono::milliseconds(20);
    auto engine = MakeEngine(timings);
    engine->SetProperty(L"Analytics.Script.Content", WideSigned(kBlockingBootstrap));
    engine->SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"30000");
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    // Waits for the Loaded call alone, because this entry point sits in the blocker and never
    // calls Started.
    ASSERT_TRUE(probe_->WaitForCalls(1));
    EXPECT_EQ(engine->Stop(), kEngineSuccess);
    EXPECT_TRUE(log_.Has("Shutdown Delay (20 ms) wait status is (4)")) << log_.Dump();
    // True means that the abort raised during Stop ended the wait, and not the blocker's own 30
    // second limit.
    EXPECT_TRUE(blocker_->EndedByAbort());
    const auto store = LoadedStore();
    ASSERT_TRUE(store);
    // Set by the queued call once the blocked one returned.
    EXPECT_EQ(StoredText(*store, L"stop_signal_received"), L"true");
}

TEST_F(EngineTest, ABootstrapThatDoesNotLoadInTimeFailsStartAndStopsTheScriptThread) {
    EngineTimings timings = Timings();
    // Far below the blocker's 30 seconds, so the load wait is sure to run out first.
    timings.bootstrapLoadWait = std::chrono::milliseconds(20);
    auto engine = MakeEngine(timings);
    engine->SetProperty(L"Analytics.Script.Content", WideSigned(kBlockingLoad));
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    EXPECT_EQ(engine->Start(), kEngineFailure);
    EXPECT_TRUE(log_.Has("The bootstrap did not load within 20 ms; stopping the script host")) << log_.Dump();
    EXPECT_TRUE(log_.Has("Failed to asynchronously load the bootstrap script: Wait status is 4"));
    // The failed Start has already ended the script thread's wait through the transfer abort. The
    // engine remains initialized, so Stop and Uninitialize still succeed afterwards.
    EXPECT_TRUE(blocker_->EndedByAbort());
    EXPECT_EQ(engine->Stop(), kEngineSuccess);
    EXPECT_EQ(engine->Uninitialize(), kEngineSuccess);
}

TEST_F(EngineTest, ScriptConsoleLinesGoToTheLogAndNotToStandardOutput) {
    const fs::path console = log_.Root().Path() / "console.txt";
    // O_TRUNC creates the file empty, so its size at the end is exactly what was written to the
    // console during the test.
    const int fd = ::open(console.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    platform::ConsoleLineWriter::SetOutputForTesting(fd);
    auto engine = MakeEngine();
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    RegisterTestPlugins(*engine);
    ASSERT_EQ(engine->Start(), kEngineSuccess);
    const auto logging = engine->PluginFactory()->Create(L"logging");
    ASSERT_TRUE(logging);
    ScriptVariable result;
    ScriptVariable line = Corvane::Script::testing::StringValue(L"from the script");
    // Calls the plug-in directly with one argument, as a script would. The next call passes none,
    // which the plug-in must reject by returning false.
    EXPECT_TRUE(logging->Execute(L"WriteToConsole", result, 1, &line));
    EXPECT_FALSE(logging->Execute(L"WriteToConsole", result, 0, nullptr));
    EXPECT_EQ(engine->Stop(), kEngineSuccess);
    // Done after Stop, so output from the script thread's last work would still be caught, and
    // before the close, so the writer is not left with a closed descriptor.
    platform::ConsoleLineWriter::SetOutputForTesting(-1);
    ::close(fd);
    EXPECT_EQ(fs::file_size(console), 0u);
    EXPECT_TRUE(log_.Has("[console] from the script")) << log_.Dump();
}

TEST_F(EngineTest, UninitializeDropsTheConstructorsPropertiesForTheDefaults) {
    auto engine = MakeEngine();
    ASSERT_EQ(engine->Initialize(), kEngineSuccess);
    EXPECT_EQ(engine->GetProperty(L"Analytics.Base.Path"), WideBase());
    ASSERT_EQ(engine->Uninitialize(), kEngineSuccess);
    // The base path given to the constructor lasts until Uninitialize. After that GetProperty
    // returns the built-in default, with its folder token left unexpanded.
    EXPECT_EQ(engine->GetProperty(L"Analytics.Base.Path"), L"$(FOLDERID_ProgramFilesCommon)\\Corvane\\ClientAnalytics");
    EXPECT_EQ(engine->GetProperty(L"Analytics.ScriptHost.Terminate.Delay"), L"0");
}

}  // namespace
}  // namespace ale_controller_test
