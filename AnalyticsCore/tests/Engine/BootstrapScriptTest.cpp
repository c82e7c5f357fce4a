#include "AnalyticsCore/Engine/CALEController.h"
#include "AnalyticsCore/Engine/ContentUpdateBase.h"
#include "AnalyticsCore/Engine/EngineResult.h"
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "core-tech-mini/Registry/CRegKey.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace bootstrap_script_test {
namespace {

namespace fs = std::filesystem;
using Corvane::Script::ScriptVariable;
using Corvane::Script::testing::CallAndWait;
using Corvane::Script::testing::IntValue;
using Corvane::Script::testing::StringValue;
using Corvane::Script::testing::TextOf;
using Orlix::Analytics::CALEController;
using Orlix::Analytics::kEngineSuccess;

// The engine names whose script engines run the bootstrap here.
std::vector<const wchar_t*> EngineNames() { return {L"olddefault", L"default", L"jsrt"}; }

std::string ReadText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string SignedScript(const std::string& script) {
    scriptsign::ScriptSigner signer;
    std::string error;
    EXPECT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    const std::string text = signer.SignJavaScript(script, error);
    EXPECT_FALSE(text.empty()) << error;
    return text;
}

// The real bootstrap on one engine, with its entry point left for the test to call.
class BootstrapRun {
public:
    BootstrapRun(const fs::path& base, const wchar_t* engineName) {
        fs::create_directories(base);
        engine_ = std::make_unique<CALEController>(platform::Utf8ToWide(base.string()),
                                                   L"HKLM\\SOFTWARE\\Corvane\\QDX\\ALE");
        engine_->SetProperty(L"Analytics.ScriptHost.Type", engineName);
        engine_->SetProperty(L"Analytics.ScriptHost.Terminate.Delay", L"0");
        engine_->SetProperty(L"Analytics.Script.EntryPoint.Start", L"notStartedYet");
        EXPECT_EQ(engine_->Initialize(), kEngineSuccess);
        EXPECT_EQ(engine_->Start(), kEngineSuccess);
    }
    ~BootstrapRun() {
        engine_->Stop();
        engine_->Uninitialize();
    }

    // Calls a global script function and waits for it; the wait status.
    std::uint32_t Call(const wchar_t* name, std::vector<ScriptVariable> args, ScriptVariable& result) {
        const auto invoker = engine_->ScriptHost().ScriptInvoker();
        if (!invoker) return 0xFFFFFFFFu;
        return CallAndWait(*invoker, name, std::move(args), result);
    }
    std::uint32_t Call(const wchar_t* name, std::vector<ScriptVariable> args = {}) {
        ScriptVariable ignored;
        return Call(name, std::move(args), ignored);
    }
    void Push(const std::string& record) {
        EXPECT_EQ(Call(L"ca_engine_queuehandler", {StringValue(platform::Utf8ToWide(record))}), 0u);
    }
    // The delayed queue's records in order, read while the script thread is idle; the queue keeps them.
    std::vector<std::string> Queue() {
        ScriptVariable queue;
        if (Call(L"getDelayedRecordsQueue", {}, queue) != 0u || !queue.object) return {"<no queue>"};
        std::vector<std::string> records;
        for (;;) {
            ScriptVariable empty;
            queue.object->Execute(L"IsEmpty", empty, 0, nullptr);
            if (empty.value.boolVal) break;
            ScriptVariable front;
            queue.object->Execute(L"Front", front, 0, nullptr);
            records.push_back(platform::WideToUtf8(TextOf(front)));
            ScriptVariable popped;
            queue.object->Execute(L"Pop", popped, 0, nullptr);
        }
        for (const std::string& record : records) {
            ScriptVariable value = StringValue(platform::Utf8ToWide(record));
            ScriptVariable pushed;
            queue.object->Execute(L"Push", pushed, 1, &value);
        }
        return records;
    }
    CALEController& Engine() { return *engine_; }

private:
    std::unique_ptr<CALEController> engine_;
};

class BootstrapTest : public ::testing::Test {
protected:
    fs::path Base() const { return log_.Root().Path() / "tmp/cache/ClientAnalytics"; }
    fs::path Scripts() const { return Base() / "Scripts"; }
    fs::path QueueFile() const { return Base() / "delayed_queue.json"; }

    AnalyticsCore::testing::AnalyticsTestLog log_;
};

// One persistence case: the settings file, the queue file of the previous run, the records that arrive before and
// after the entry point runs, and what the file and the queue hold then.
struct PersistCase {
    const char* name;
    const char* settings;  // null: no analytics_settings.json
    const char* existing;  // null: no queue file
    std::vector<std::string> before;
    std::vector<std::string> after;
    const char* expectedFile;  // null: no queue file
    std::vector<std::string> expectedQueue;
    const char* expectedLine;
};

void PrintTo(const PersistCase& c, std::ostream* os) { *os << c.name; }

class Persistence : public BootstrapTest,
                    public ::testing::WithParamInterface<std::tuple<PersistCase, const wchar_t*>> {};

TEST_P(Persistence, KeepsTheQueueAndItsFile) {
    const PersistCase& c = std::get<0>(GetParam());
    if (c.settings != nullptr) WriteText(Scripts() / "analytics_settings.json", c.settings);
    if (c.existing != nullptr) WriteText(QueueFile(), c.existing);
    BootstrapRun run(Base(), std::get<1>(GetParam()));
    for (const std::string& record : c.before) run.Push(record);
    // Nothing is written before the previous run's records are read back.
    if (c.existing != nullptr) {
        EXPECT_EQ(ReadText(QueueFile()), c.existing);
    } else {
        EXPECT_FALSE(fs::exists(QueueFile()));
    }
    ASSERT_EQ(run.Call(L"ca_engine_start"), 0u);
    for (const std::string& record : c.after) run.Push(record);
    if (c.expectedFile != nullptr) {
        EXPECT_EQ(ReadText(QueueFile()), c.expectedFile);
    } else {
        EXPECT_FALSE(fs::exists(QueueFile()));
    }
    EXPECT_EQ(run.Queue(), c.expectedQueue);
    EXPECT_TRUE(log_.Has(c.expectedLine)) << log_.Dump();
}

const PersistCase kPersistCases[] = {
    {"NoSettings", nullptr, nullptr, {}, {"r1"}, R"(["r1"])", {"r1"},
     "[Persistent_Q] analytics_settings.json not found, persistence enabled by default"},
    {"Disabled", R"({"delayedQueuePersistence":{"enabled":false}})", R"(["old"])", {}, {"r1", "r2"}, R"(["old"])",
     {"r1", "r2"}, "[Persistent_Q] Persistence is disabled, skipping restore"},
    {"MostRecentTwo", R"({"delayedQueuePersistence":{"maxEventsToStore":2}})", nullptr, {},
     {"r1", "r2", "r3", "r4", "r5"}, R"(["r4","r5"])", {"r1", "r2", "r3", "r4", "r5"},
     "[Persistent_Q] Config loaded: enabled=true, maxEventsToStore=2"},
    {"MaximumAsTextIgnored", R"({"delayedQueuePersistence":{"maxEventsToStore":"2"}})", nullptr, {},
     {"r1", "r2", "r3"}, R"(["r1","r2","r3"])", {"r1", "r2", "r3"},
     "[Persistent_Q] Config loaded: enabled=true, maxEventsToStore=500"},
    {"MaximumZero", R"({"delayedQueuePersistence":{"maxEventsToStore":0}})", nullptr, {}, {"r1"}, nullptr, {"r1"},
     "[Persistent_Q] maxEventsToStore is 0, skipping persist"},
    {"CorruptFileDeleted", nullptr, "not json", {}, {}, nullptr, {}, "[Persistent_Q] Deleted corrupt persist file"},
    {"EmptyFileDeleted", nullptr, "[]", {}, {}, nullptr, {}, "[Persistent_Q] Persisted queue file is empty"},
    {"RestoredInFileOrderAndKept", nullptr, R"(["a","b","c"])", {}, {}, R"(["a","b","c"])", {"a", "b", "c"},
     "[Persistent_Q] Restored 3 events from persisted queue - persist file retained until drain completes"},
    {"EarlyRecordsFollowTheRestored", nullptr, R"(["a","b"])", {"r1", "r2"}, {"r3"},
     R"(["a","b","r1","r2","r3"])", {"a", "b", "r1", "r2", "r3"},
     "[Persistent_Q] Restored 2 events from persisted queue - persist file retained until drain completes"},
};

INSTANTIATE_TEST_SUITE_P(Cases, Persistence,
                         ::testing::Combine(::testing::ValuesIn(kPersistCases), ::testing::ValuesIn(EngineNames())),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    platform::WideToUtf8(std::get<1>(info.param));
                         });

class OnEachEngine : public BootstrapTest, public ::testing::WithParamInterface<const wchar_t*> {};

TEST_P(OnEachEngine, TheQueueInMemoryDropsTheOldestBeyondItsCap) {
    BootstrapRun run(Base(), GetParam());
    ASSERT_EQ(run.Call(L"ca_engine_start"), 0u);
    ASSERT_EQ(run.Call(L"set", {StringValue(L"MAX_QUEUED_RECORDS"), IntValue(3)}), 0u);
    for (const char* record : {"r1", "r2", "r3", "r4", "r5"}) run.Push(record);
    EXPECT_EQ(run.Queue(), (std::vector<std::string>{"r3", "r4", "r5"}));
    EXPECT_EQ(ReadText(QueueFile()), R"(["r3","r4","r5"])");
    EXPECT_EQ(log_.Count("[Persistent_Q] Delayed queue holds 3 records; dropped the oldest"), 2) << log_.Dump();
}

TEST_P(OnEachEngine, ThreeFailedUpdatesStillLoadTheRulesScript) {
    BootstrapRun run(Base(), GetParam());
    ASSERT_EQ(run.Call(L"ca_engine_start"), 0u);
    EXPECT_EQ(log_.Count("[WARN]: [Content_Download] Content update attempt "), 3) << log_.Dump();
    EXPECT_EQ(log_.Count("[ERROR]: [Content_Download] Content update failed after 3 attempts for URL: "
                         "https://content.corvane.invalid/products/qz/win/ca/update.xml"),
              1);
    EXPECT_EQ(log_.Count("LoadScript 'engine.js'"), 1);
}

// A content server given with user information (a mirror behind a password): the bootstrap's console lines name
// the URL with the user information hidden, and no line of the run carries the password.
TEST_P(OnEachEngine, FailedUpdatesNameTheContentUrlWithoutItsUserInformation) {
    CoreTech_mini::CRegKey key;
    ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::kContentUpdateBaseKey),
              platform::ERROR_SUCCESS);
    // Nothing listens on port 1 of the loopback: every attempt fails at once.
    ASSERT_EQ(key.SetStringValue(Orlix::Analytics::kContentUpdateBaseValue, L"https://user:secret@127.0.0.1:1"),
              platform::ERROR_SUCCESS);
    BootstrapRun run(Base(), GetParam());
    ASSERT_EQ(run.Call(L"ca_engine_start"), 0u);
    const std::string url = "https://[REDACTED]@127.0.0.1:1/products/qz/win/ca/update.xml";
    for (const char* attempt : {"1", "2", "3"}) {
        EXPECT_EQ(log_.Count(std::string("[console] [WARN]: [Content_Download] Content update attempt ") + attempt +
                             " of 3 failed for URL: " + url + "\n"),
                  1)
            << log_.Dump();
    }
    EXPECT_EQ(log_.Count("[console] [ERROR]: [Content_Download] Content update failed after 3 attempts for URL: " +
                         url + "\n"),
              1);
    EXPECT_EQ(log_.Count("secret"), 0) << log_.Dump();
}

TEST_P(OnEachEngine, RulesScriptVersionsDecideWhetherItIsAddedAgain) {
    BootstrapRun run(Base(), GetParam());
    const auto loads = [&run] {
        ScriptVariable count;
        run.Call(L"get", {StringValue(L"engineLoads")}, count);
        return count.type == Corvane::Script::ScriptVariableType_Int ? count.value.intVal : -1;
    };
    const auto version = [&run] {
        ScriptVariable text;
        run.Call(L"GetScriptVersion", {StringValue(L"engine.js")}, text);
        return TextOf(text);
    };
    const std::string counting = "var engineLoads = (typeof engineLoads === \"number\" ? engineLoads : 0) + 1;\r\n";
    WriteText(Scripts() / "engine.js", SignedScript(counting));
    ASSERT_EQ(run.Call(L"startContentEngine"), 0u);
    EXPECT_EQ(loads(), 1);
    EXPECT_EQ(version(), L"0.0.0");
    ASSERT_EQ(run.Call(L"startContentEngine"), 0u);
    EXPECT_EQ(loads(), 1);
    EXPECT_TRUE(log_.Has("script 'engine.js [0.0.0]' is already loaded"));

    // A signature that does not verify marks the file failed; it is tried again at the next check.
    std::string tampered = SignedScript("// $FileVersion=2.0.0 \r\n" + counting);
    tampered.replace(tampered.find("+ 1"), 3, "+ 5");
    WriteText(Scripts() / "engine.js", tampered);
    ASSERT_EQ(run.Call(L"startContentEngine"), 0u);
    EXPECT_EQ(loads(), 1);
    EXPECT_TRUE(log_.Has("Failed to load script 'engine.js': exception is ")) << log_.Dump();
    EXPECT_TRUE(log_.Has("updated cache[engine.js]: version = 2.0.0, state = failed"));

    WriteText(Scripts() / "engine.js", SignedScript("// $FileVersion=2.0.0 \r\n" + counting));
    ASSERT_EQ(run.Call(L"startContentEngine"), 0u);
    EXPECT_EQ(loads(), 2);
    EXPECT_EQ(version(), L"2.0.0");
}

INSTANTIATE_TEST_SUITE_P(Engines, OnEachEngine, ::testing::ValuesIn(EngineNames()),
                         [](const auto& info) { return platform::WideToUtf8(info.param); });

// The collector's content: the instruction script downloads its engine.js, which sends the queued records and takes
// each off the queue and the file only once the collector took it.
class CollectorContent : public BootstrapTest, public ::testing::WithParamInterface<const wchar_t*> {
protected:
    void SetUp() override {
        collector_ = std::make_unique<AnalyticsCore::testing::AnalyticsCollector>(
            log_.Root().Path() / "collector", false,
            std::vector<std::string>{"--scriptsign", QDX_SCRIPTSIGN_PROGRAM, "--script-key", QDX_SCRIPT_SIGNING_KEY});
        CoreTech_mini::CRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::kContentUpdateBaseKey),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(key.SetStringValue(Orlix::Analytics::kContentUpdateBaseValue, collector_->Url("").c_str()),
                  platform::ERROR_SUCCESS);
    }
    std::vector<AnalyticsCore::testing::CollectedRequest> Posts() {
        std::vector<AnalyticsCore::testing::CollectedRequest> posts;
        for (auto& request : collector_->Requests()) {
            if (request.method == "POST") posts.push_back(std::move(request));
        }
        return posts;
    }

    std::unique_ptr<AnalyticsCore::testing::AnalyticsCollector> collector_;
};

TEST_P(CollectorContent, SendsRecordsAndDropsThemOnlyAfterTheCollectorTookThem) {
    WriteText(QueueFile(), R"(["not a message"])");
    BootstrapRun run(Base(), GetParam());
    ASSERT_EQ(run.Call(L"ca_engine_start"), 0u);
    EXPECT_TRUE(fs::exists(Scripts() / "engine.js")) << log_.Dump();
    EXPECT_TRUE(log_.Has("[Content_Download] Content update completed successfully on attempt 1")) << log_.Dump();
    // The restored record was no message: dropped with an error, and the queue file with it.
    EXPECT_TRUE(log_.Has("engine.js: dropping a record that is not an in-process message")) << log_.Dump();
    EXPECT_EQ(run.Queue(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(QueueFile()));

    Orlix::Analytics::v2::CEvent first(L"installer_installation_start");
    first.SetDimension(L"Hit.GUID", L"{11111111-2222-4333-8444-555555555555}");
    first.SetDimension(L"Hit.Label.1", L"first");
    first.Track();
    ASSERT_EQ(run.Call(L"get", {StringValue(L"engineEventsUrl")}), 0u);  // the record's call ran before this one
    auto posts = Posts();
    ASSERT_EQ(posts.size(), 1u);
    rapidjson::Document decoded;
    decoded.Parse(posts[0].decoded.c_str());
    ASSERT_TRUE(decoded.IsObject()) << posts[0].avroError;
    const rapidjson::Value& record = decoded["records"][0];
    EXPECT_STREQ(record["event_id"].GetString(), "installer_installation_start");
    EXPECT_STREQ(record["event_guid"].GetString(), "{11111111-2222-4333-8444-555555555555}");
    EXPECT_EQ(run.Queue(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(QueueFile()));

    // An answer other than 2xx leaves the record queued and persisted.
    collector_->SetControl(R"({"status": 503})");
    Orlix::Analytics::v2::CEvent second(L"installer_installation_complete");
    second.Track();
    ASSERT_EQ(run.Call(L"get", {StringValue(L"engineEventsUrl")}), 0u);
    EXPECT_EQ(Posts().size(), 2u);
    EXPECT_EQ(run.Queue().size(), 1u);
    EXPECT_TRUE(fs::exists(QueueFile()));
}

INSTANTIATE_TEST_SUITE_P(Engines, CollectorContent, ::testing::ValuesIn(EngineNames()),
                         [](const auto& info) { return platform::WideToUtf8(info.param); });

}  // namespace
}  // namespace bootstrap_script_test
