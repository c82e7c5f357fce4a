#include "InstallCore/src/Telemetry/TelemetryCore.h"

#include "InstallCore/src/Telemetry/IAnalyticsEvent.h"
#include "InstallCore/src/Telemetry/IScriptPluginFactory.h"
#include "InstallCore/src/Utility/Guid.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/native/ComApartment.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace telemetry_core_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::AnalyticsEngineFactory;
using InstallCore::IAnalyticsController;
using InstallCore::IScriptPluginFactory;

// The class ids are kept as text because the factory compares them with the output of GuidText.
// The match is exact, so braces and upper-case digits have to stay as they are.
constexpr const wchar_t* kChakra = L"{1B7CD997-E5FF-4932-A7A6-2A9E636DA385}";
constexpr const wchar_t* kJScript9 = L"{16D51579-A30B-4C8B-A276-0FF4DC41E755}";

// Returning the buffer builds the string up to the terminating NUL, so the terminator that the
// buffer has room for is not part of the result.
std::wstring GuidText(const platform::GUID& guid) {
    wchar_t buffer[InstallCore::kGuidStringLength];
    InstallCore::StringFromGUID2(guid, buffer, InstallCore::kGuidStringLength);
    return buffer;
}

struct Plugins : IScriptPluginFactory {
    // Keeps the creator instead of running it, which lets a test check the registered name first
    // and call the creator itself later. A second registration under the same name would replace
    // the first.
    void Register(const std::wstring& name, Creator creator) override { creators[name] = std::move(creator); }
    std::map<std::wstring, Creator> creators;
};

// Records every call the core makes; the engine's answers are set by the test.
struct Controller : IAnalyticsController {
    // Name and value are folded into one entry, for example "SetProperty Product_Name=QDX", so
    // that a single list shows the order of properties relative to Initialize and Start.
    void SetProperty(const std::wstring& name, const std::wstring& value) override {
        calls.push_back(L"SetProperty " + name + L"=" + value);
    }
    // The call is recorded before the preset result is returned, so an Initialize that fails still
    // shows up in the list.
    platform::HRESULT Initialize() override {
        calls.push_back(L"Initialize");
        return initializeResult;
    }
    platform::HRESULT Start() override {
        calls.push_back(L"Start");
        return startResult;
    }
    void Stop() override { calls.push_back(L"Stop"); }
    platform::HRESULT Uninitialize() override {
        calls.push_back(L"Uninitialize");
        return 0;
    }
    // Hands out the same object on each call and adds nothing to calls. The exact call list in the
    // start test therefore has no entry for plug-in registration, which is checked through
    // creators instead.
    std::shared_ptr<IScriptPluginFactory> PluginFactory() override { return plugins; }

    std::vector<std::wstring> calls;
    platform::HRESULT initializeResult = 0;
    platform::HRESULT startResult = 0;
    std::shared_ptr<Plugins> plugins = std::make_shared<Plugins>();
};

struct Factory : AnalyticsEngineFactory {
    // Records the probe whether or not it succeeds, so probed shows the order in which the core
    // tried the engines. The answer depends on whether the id's text is listed in available.
    platform::HRESULT ProbeScriptEngine(const platform::GUID& classId) override {
        probed.push_back(GuidText(classId));
        return std::find(available.begin(), available.end(), GuidText(classId)) != available.end()
                   ? platform::S_OK
                   : kClassNotRegistered;
    }
    // Returns the one shared controller however often it is asked. Its call list therefore keeps
    // growing when a test runs several cores, and such a test can look only at the end of the
    // list.
    std::shared_ptr<IAnalyticsController> CreateController(const std::wstring& basePath,
                                                           const std::wstring& baseRegistryKey) override {
        created.emplace_back(basePath, baseRegistryKey);
        return controller;
    }
    std::unique_ptr<InstallCore::IAnalyticsEvent> CreateEvent(const std::wstring&) override { return nullptr; }
    std::shared_ptr<InstallCore::IScriptable> CreateContextItemRoostStore(
        std::shared_ptr<InstallCore::IScriptEnvironmentFactory>) override {
        // Counting is enough here: a null store is returned, and the count shows that the
        // registered creator really ends up in the factory.
        ++contextStores;
        return nullptr;
    }

    // With Chakra present by default, tests that are not about probing get past the script engine
    // check without any setup.
    std::vector<std::wstring> available{kChakra};
    std::vector<std::wstring> probed;
    std::vector<std::pair<std::wstring, std::wstring>> created;
    std::shared_ptr<Controller> controller = std::make_shared<Controller>();
    int contextStores = 0;
};

class Core : public InstallCore::TelemetryCore {
public:
    bool SendEvent(const Context&) override { return false; }
    // Controller() is the accessor inherited from the core, which hides the recording struct of
    // the same name inside this class. It is read while holding the core's own mutex.
    bool HasController() {
        std::scoped_lock lock(Mutex());
        return Controller() != nullptr;
    }
};

// Puts the process's factory registration back when a test ends.
class FactoryRegistration {
public:
    // The earlier registration is read in the initializer list, before the body replaces it. Read
    // afterwards, it would be the new factory and nothing could be put back.
    explicit FactoryRegistration(std::shared_ptr<AnalyticsEngineFactory> factory)
        : previous_(AnalyticsEngineFactory::Registered()) {
        AnalyticsEngineFactory::Register(std::move(factory));
    }
    ~FactoryRegistration() { AnalyticsEngineFactory::Register(previous_); }

private:
    std::shared_ptr<AnalyticsEngineFactory> previous_;
};

class TelemetryCoreTest : public ::testing::Test {
protected:
    // The double keeps its controller, whose plug-ins keep the creator that keeps the factory: a real factory
    // makes a new controller each time. The cycle is cut here so that nothing of a test outlives it.
    ~TelemetryCoreTest() override { factory_->controller->plugins->creators.clear(); }

    fs::path Root() const { return log_.Root().Path(); }
    // Has no trailing separator, so the core adds a backslash to it. The tests that look for
    // EngineFolder() on disk thus also depend on that backslash being treated as a separator when
    // the folder is reached.
    std::wstring Cache() const { return platform::Utf8ToWide((Root() / "tmp/qdxcache_1").string()); }
    fs::path EngineFolder() const { return Root() / "tmp/qdxcache_1/ClientAnalytics"; }

    bool Logged(const std::string& message) {
        const auto messages = log_.Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }
    // For messages whose tail varies, such as an error number. Calling rfind with position 0 tests
    // only the start of the message, so the prefix further inside does not count.
    int CountStartingWith(const std::string& prefix) {
        const auto messages = log_.Messages();
        return static_cast<int>(std::count_if(messages.begin(), messages.end(), [&](const std::string& message) {
            return message.rfind(prefix, 0) == 0;
        }));
    }
    // The engine's key with a value and a subkey, as a running engine leaves it.
    static void MakeEngineKey() {
        // Creating State also creates the ALE key above it. The subkey and its value make the tree
        // non-empty, so a removal that handles only an empty key would be noticed.
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Corvane\\QDX\\ALE\\State", 0,
                                           nullptr, 0, platform::KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        // REG_DWORD data is four bytes with the lowest first, so this stores the number 1.
        const std::uint8_t data[4] = {1, 0, 0, 0};
        ASSERT_EQ(platform::RegSetValueEx(key, L"runs", 0, platform::REG_DWORD, data, 4), platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
    }
    static bool KeyExists(const wchar_t* path) {
        platform::HKEY key = nullptr;
        if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, platform::KEY_READ, &key) !=
            platform::ERROR_SUCCESS) {
            return false;
        }
        platform::RegCloseKey(key);
        return true;
    }
    // The nested script makes the removal recursive, and the link points at a file outside the
    // folder to show whether removal stays inside. Call it once per test root: create_symlink
    // throws when the link already exists.
    void MakeEngineFolder() {
        fs::create_directories(EngineFolder() / "scripts");
        std::ofstream(EngineFolder() / "scripts/boot.js") << "x";
        std::ofstream(Root() / "outside.txt") << "keep";
        fs::create_symlink(Root() / "outside.txt", EngineFolder() / "link");
    }

    InstallCore::testing::LoggedSession log_;
    std::shared_ptr<Factory> factory_ = std::make_shared<Factory>();
    // Declared last, so it is set up after the factory exists and is undone first, before the
    // factory and the log session are destroyed.
    FactoryRegistration registration_{factory_};
};

struct CachePathCase {
    const char* name;
    std::wstring given;
    std::wstring stored;
};

class CachePathRule : public TelemetryCoreTest, public ::testing::WithParamInterface<CachePathCase> {};

TEST_P(CachePathRule, EndsInOneSeparatorAndNamesTheEngineFolderBelowIt) {
    Core core;
    // The first call supplies a path and turns cleanup on, so the second has something to
    // override. With an empty path the stored one remains "/earlier\", yet the cleanup flag still
    // changes to false: the two settings are taken independently.
    core.InitSettings(L"QDX", L"/earlier", true);
    core.InitSettings(L"QDX", GetParam().given, false);
    EXPECT_EQ(core.CachePath(), GetParam().stored);
    EXPECT_EQ(core.RegistryPath(), L"SOFTWARE\\Corvane\\QDX\\ALE");
    EXPECT_FALSE(core.CleanupOnShutdown());
    ASSERT_TRUE(core.Initialize(true));
    ASSERT_EQ(factory_->created.size(), 1u);
    // The folder name is appended directly to the stored path. "/var/cache" is stored as
    // "/var/cache\" and gives "/var/cache\ClientAnalytics", while "/var/cache/" keeps its slash
    // and gives "/var/cache/ClientAnalytics".
    EXPECT_EQ(factory_->created[0].first, GetParam().stored + L"ClientAnalytics");
    EXPECT_EQ(factory_->created[0].second, L"HKLM\\SOFTWARE\\Corvane\\QDX\\ALE");
    EXPECT_EQ(core.BasePath(), GetParam().stored + L"ClientAnalytics");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CachePathRule,
    ::testing::Values(CachePathCase{"NoSeparatorGetsABackslash", L"/var/cache", L"/var/cache\\"},
                      CachePathCase{"BackslashStays", L"/var/cache\\", L"/var/cache\\"},
                      CachePathCase{"SlashStays", L"/var/cache/", L"/var/cache/"},
                      CachePathCase{"EmptyKeepsTheEarlierPath", L"", L"/earlier\\"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryCoreTest, WithoutACachePathNothingIsProbed) {
    Core core;
    core.InitSettings(L"QDX", L"", true);
    EXPECT_FALSE(core.Initialize(true));
    EXPECT_TRUE(factory_->probed.empty());
    EXPECT_TRUE(Logged("Failed initialize - Cache Path Empty"));
}

// The installer as it ships until the analytics engine registers its factory: telemetry stays off, said once.
TEST_F(TelemetryCoreTest, WithoutAnEngineFactoryInitializeFailsAtTheScriptEngineProbe) {
    // Overrides the fixture's registration for this test only; registration_ still restores the
    // one from before the fixture when the test ends.
    AnalyticsEngineFactory::Register(nullptr);
    Core core;
    core.InitSettings(L"QDX", Cache(), true);
    EXPECT_FALSE(core.Initialize(true));
    EXPECT_FALSE(core.IsStarted());
    EXPECT_FALSE(core.ScriptEngineFound());
    EXPECT_FALSE(core.HasController());
    // The result is logged as a signed decimal number, which is why a failure code appears
    // negative. Both lines are expected because a failed first probe leads to the second.
    EXPECT_TRUE(Logged("Chakra detection result = FAIL (-2147221164)"));
    EXPECT_TRUE(Logged("JScript9 detection result = FAIL (-2147221164)"));
    EXPECT_EQ(CountStartingWith("CANNOT Start ALE with path ["), 1);
    EXPECT_TRUE(Logged("CANNOT Start ALE with path [" + platform::WideToUtf8(Cache()) +
                       "\\] as script engine is not present"));
    // Cleanup is on but nothing was started, so this shutdown has no engine to stop, and the check
    // below finds that no engine folder was created along the way.
    core.Shutdown();
    EXPECT_FALSE(fs::exists(EngineFolder()));
}

struct ProbeCase {
    const char* name;
    std::vector<std::wstring> available;
    std::vector<std::wstring> probed;
    bool found;
};

class ScriptEngineProbe : public TelemetryCoreTest, public ::testing::WithParamInterface<ProbeCase> {};

// Needs no InitSettings, since detection does not depend on the cache path. With both engines
// available the expected list holds Chakra alone, which shows that the search ends at the first
// success.
TEST_P(ScriptEngineProbe, TriesChakraFirstAndJScript9OnlyWithoutIt) {
    factory_->available = GetParam().available;
    Core core;
    EXPECT_EQ(core.DetectScriptEngine(), GetParam().found);
    EXPECT_EQ(factory_->probed, GetParam().probed);
    EXPECT_EQ(platform::ComApartmentDepth(), 0u);  // the probe leaves the thread as it found it
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptEngineProbe,
    ::testing::Values(ProbeCase{"Chakra", {kChakra}, {kChakra}, true},
                      ProbeCase{"BothTakeChakra", {kChakra, kJScript9}, {kChakra}, true},
                      ProbeCase{"JScript9", {kJScript9}, {kChakra, kJScript9}, true},
                      ProbeCase{"Neither", {}, {kChakra, kJScript9}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryCoreTest, StartSetsThePropertiesRegistersTheContextStoreAndStarts) {
    Core core;
    core.InitSettings(L"QDX", Cache(), true);
    ASSERT_TRUE(core.Initialize(true));
    EXPECT_TRUE(core.IsStarted());
    // Compares the whole list, so an extra property, a missing one or a property set after
    // Initialize fails the test.
    EXPECT_EQ(factory_->controller->calls,
              (std::vector<std::wstring>{
                  L"SetProperty Analytics.ScriptHost.Type=olddefault",
                  L"SetProperty Analytics.ScriptHost.Terminate.Delay=30000", L"SetProperty Product_Name=QDX",
                  L"SetProperty product_content_update_url=https://content.corvane.invalid/products/QDX/Win/"
                  L"update_product.xml",
                  L"Initialize", L"Start"}));
    // Checked before the lookup below, because operator[] on a map would insert an empty creator
    // for a missing name. Calling the stored creator by hand then has to raise the factory's count
    // to 1.
    ASSERT_EQ(factory_->controller->plugins->creators.count(L"ContextItemRoostStore"), 1u);
    factory_->controller->plugins->creators[L"ContextItemRoostStore"](nullptr);
    EXPECT_EQ(factory_->contextStores, 1);
    EXPECT_TRUE(Logged("ALE controller is starting"));
}

TEST_F(TelemetryCoreTest, WithoutTheContextStoreRequestNoPluginIsRegistered) {
    Core core;
    core.InitSettings(L"QDX", Cache(), true);
    ASSERT_TRUE(core.Initialize(false));
    EXPECT_TRUE(factory_->controller->plugins->creators.empty());
}

struct EngineFailureCase {
    const char* name;
    platform::HRESULT initializeResult;
    platform::HRESULT startResult;
    std::vector<std::wstring> lastCalls;
    const char* logged;
};

class EngineFailure : public TelemetryCoreTest, public ::testing::WithParamInterface<EngineFailureCase> {};

// A controller that did not come up stays until the end and nothing is cleaned up.
TEST_P(EngineFailure, LeavesTheCoreIdleWithTheControllerKept) {
    factory_->controller->initializeResult = GetParam().initializeResult;
    factory_->controller->startResult = GetParam().startResult;
    // Key and folder are planted before the core runs, so a cleanup that wrongly took place after
    // the failure would be visible at the end.
    MakeEngineKey();
    MakeEngineFolder();
    {
        // The inner scope makes the destructor run before the final checks, so neither the
        // explicit Shutdown nor the destructor may stop the engine or remove its traces.
        Core core;
        core.InitSettings(L"QDX", Cache(), true);
        EXPECT_FALSE(core.Initialize(true));
        EXPECT_TRUE(core.HasController());
        EXPECT_TRUE(Logged(GetParam().logged));
        core.Shutdown();
        EXPECT_TRUE(core.HasController());
    }
    auto& calls = factory_->controller->calls;
    // Walks both lists from the back, which compares the tail of the calls. For a failed start the
    // last two must be Initialize and Start, so a later Stop or Uninitialize would fail the test.
    EXPECT_TRUE(std::equal(GetParam().lastCalls.rbegin(), GetParam().lastCalls.rend(), calls.rbegin()));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Corvane\\QDX\\ALE\\State"));
    EXPECT_TRUE(fs::exists(EngineFolder() / "scripts/boot.js"));
}

// The first case uses 5, a positive value that the usual HRESULT sign test would accept as
// success. The core has to treat a nonzero result as failure.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFailure,
    ::testing::Values(EngineFailureCase{"InitializeFails", 5, 0, {L"Initialize"},
                                        "Failed to initialize ALE controller, error: 5"},
                      EngineFailureCase{"StartFails", 0, -7, {L"Initialize", L"Start"},
                                        "Failed to start ALE m_controller, error: -7"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TelemetryCoreTest, ShutdownStopsTheEngineAndRemovesItsKeyAndFolderWithoutFollowingLinks) {
    Core core;
    core.InitSettings(L"QDX", Cache(), true);
    ASSERT_TRUE(core.Initialize(true));
    MakeEngineKey();
    MakeEngineFolder();
    core.Shutdown();
    EXPECT_FALSE(core.IsStarted());
    EXPECT_FALSE(core.HasController());
    EXPECT_EQ(core.BasePath(), L"");
    const auto& calls = factory_->controller->calls;
    // Guards the index below: with fewer than two entries the unsigned subtraction would wrap
    // around.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], L"Stop");
    EXPECT_EQ(calls.back(), L"Uninitialize");
    // The key goes together with its State subkey, while the product key one level up has to stay.
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\Corvane\\QDX\\ALE"));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Corvane\\QDX"));
    // symlink_status looks at the entry itself, so a link left in place of the folder would also
    // count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(EngineFolder())));
    std::ifstream outside(Root() / "outside.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "keep");

    // Only the first shutdown after a start does anything.
    const std::size_t callsBefore = calls.size();
    // calls refers to the controller's live list, so anything a second shutdown recorded would
    // change the size compared here.
    core.Shutdown();
    EXPECT_EQ(calls.size(), callsBefore);
}

// An engine folder that goes at shutdown keeps nothing for a later run: before the engine starts, its settings file
// turns off the queue file it would otherwise rewrite and flush for every record. A folder that stays is left to
// the engine's default.
TEST_F(TelemetryCoreTest, AnEngineFolderThatGoesAtShutdownGetsNoQueueFile) {
    const fs::path settings = EngineFolder() / "Scripts/analytics_settings.json";
    // The order of the two passes matters: the first removes the folder at its shutdown, so a
    // settings file found in the second can only have come from the second core.
    for (const bool cleanup : {true, false}) {
        Core core;
        core.InitSettings(L"QDX", Cache(), cleanup);
        ASSERT_TRUE(core.Initialize(true)) << "cleanup " << cleanup;
        if (cleanup) {
            std::ifstream file(settings);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}),
                      R"({"delayedQueuePersistence":{"enabled":false}})");
        } else {
            EXPECT_FALSE(fs::exists(settings));
        }
        EXPECT_EQ(factory_->controller->calls.back(), L"Start") << "cleanup " << cleanup;
        core.Shutdown();
        if (cleanup) {
            EXPECT_FALSE(fs::exists(EngineFolder()));  // the file went with the folder
        }
    }
}

// Turning cleanup off affects only the traces: the engine is still shut down as far as
// Uninitialize.
TEST_F(TelemetryCoreTest, CleanupOffLeavesTheKeyAndFolder) {
    Core core;
    core.InitSettings(L"QDX", Cache(), false);
    ASSERT_TRUE(core.Initialize(true));
    MakeEngineKey();
    MakeEngineFolder();
    core.Shutdown();
    EXPECT_EQ(factory_->controller->calls.back(), L"Uninitialize");
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Corvane\\QDX\\ALE\\State"));
    EXPECT_TRUE(fs::exists(EngineFolder() / "scripts/boot.js"));
}

// No key is planted, and the recording controller creates none, so the deletion finds nothing.
// That failure must be logged once and must not stop the folder removal that follows.
TEST_F(TelemetryCoreTest, AMissingKeyIsReportedAndTheFolderStillGoes) {
    Core core;
    core.InitSettings(L"QDX", Cache(), true);
    ASSERT_TRUE(core.Initialize(true));
    MakeEngineFolder();
    core.Shutdown();
    EXPECT_EQ(CountStartingWith("Did not find an ALE registry key to delete. Error: "), 1);
    EXPECT_FALSE(fs::exists(EngineFolder()));
}

TEST_F(TelemetryCoreTest, DestructorShutsTheStartedEngineDown) {
    {
        Core core;
        core.InitSettings(L"QDX", Cache(), true);
        ASSERT_TRUE(core.Initialize(true));
        MakeEngineFolder();
    }
    // The controller is still readable here because the fixture's factory shares ownership of it
    // with the destroyed core.
    EXPECT_EQ(factory_->controller->calls.back(), L"Uninitialize");
    EXPECT_FALSE(fs::exists(EngineFolder()));
}

TEST_F(TelemetryCoreTest, TheBaseClassAddsNoContext) {
    Core core;
    EXPECT_TRUE(core.GetContext().empty());
}

}  // namespace
}  // namespace telemetry_core_test
