/*
 * Runs a signed rules script inside a script host, once per engine name, and checks what comes out
 * at the far ends: an HTTPS collector, a content server, three log files and a probe plug-in. The
 * fixture starts the host and fills the plug-in factory; LoadRules gives the script its globals
 * and then loads it, and Run makes a call and waits for its result. Events tracked in C++ arrive
 * at the script's Push function on the script thread, which reports back through the probe. A test
 * therefore waits on the probe before it reads anything that Push produced.
 */
#include "AnalyticsCore/Logs/CAnalyticsLoggerHelper.h"
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "AnalyticsCore/tests/Support/AnalyticsPluginFactory.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "JavaScript/JavaScriptHost/CAsyncScriptHost.h"
#include "JavaScript/JavaScriptHost/CPluginFactory.h"
#include "JavaScript/JavaScriptHost/PluginObject.h"
#include "JavaScript/JavaScriptHost/ScriptEngineNames.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace script_host_end_to_end_test {
namespace {

namespace fs = std::filesystem;
using Corvane::Script::CAsyncScriptHost;
using Corvane::Script::CPluginFactory;
using Corvane::Script::ScriptVariable;
using Corvane::Script::kScriptOperationSucceeded;
using Corvane::Script::testing::BoolValue;
using Corvane::Script::testing::CallAndWait;
using Corvane::Script::testing::ObjectValue;
using Corvane::Script::testing::StringValue;
using Corvane::Script::testing::TextOf;

// The rules a content script would carry, written as ES5 so that every engine runs them: the event queue posts each
// record to the collector as it arrives, a content update runs on request, and the automation logs record the post.
constexpr char kRulesScript[] =
    "var collectorUrl = \"\";\r\n"
    "var inproc = PluginFactory.Create(\"inprocAPI\");\r\n"
    "var queue = {\r\n"
    "  Push: function (message) {\r\n"
    "    var wrapper = JSON.parse(message).payload.payload;\r\n"
    "    var rest = PluginFactory.Create(\"RESTclient\");\r\n"
    "    rest.SetAgentName(\"analytics-e2e\");\r\n"
    "    rest.SetContentFormat(\"avro\", \"prod\", \"0\");\r\n"
    "    rest.SetHttpMode(\"post\");\r\n"
    "    rest.SetRequestHeaders(\"X-Rules: e2e\\r\\n\");\r\n"
    "    rest.Connect(collectorUrl);\r\n"
    "    var body = { event_id: wrapper.UniqueIdentifier, product_name: wrapper.payload[\"Product.Name\"],\r\n"
    "                 additional_attributes: wrapper.payload };\r\n"
    "    var result = JSON.parse(rest.SendRequest(JSON.stringify(body)));\r\n"
    "    rest.Disconnect();\r\n"
    "    var logger = PluginFactory.Create(\"analyticsLogger\");\r\n"
    "    logger.WriteToRawTrackLog(wrapper.UniqueIdentifier, JSON.stringify(wrapper.payload));\r\n"
    "    logger.WriteToTransportsLog(wrapper.UniqueIdentifier, \"RESTclient\", result.result === \"1\",\r\n"
    "                                result.statusCode);\r\n"
    "    if (result.result !== \"1\") {\r\n"
    "      logger.WriteToAutomationErrorLog(wrapper.UniqueIdentifier, \"\", \"post failed \" + result.statusCode);\r\n"
    "    }\r\n"
    "    probe.Posted(result.result, result.statusCode);\r\n"
    "  }\r\n"
    "};\r\n"
    "function start(url) { collectorUrl = url; return inproc.Initialize(queue); }\r\n"
    "var countingQueue = {\r\n"
    "  Push: function (message) { probe.Posted(JSON.parse(message).payload.payload.UniqueIdentifier); }\r\n"
    "};\r\n"
    "function startCounting() { return inproc.Initialize(countingQueue); }\r\n"
    "function contentUpdate(folder, url) {\r\n"
    "  var update = PluginFactory.Create(\"xmlUpdate\");\r\n"
    "  if (!update.Initialize(folder, url, false)) { return \"Initialize failed\"; }\r\n"
    "  if (!update.Update()) { return \"Update failed\"; }\r\n"
    "  return update.Get(\"ver\") + \" \" + update.Get(\"md5\");\r\n"
    "}\r\n"
    "function reportError(id, error) {\r\n"
    "  PluginFactory.Create(\"analyticsLogger\").WriteToAutomationErrorLog(id, \"\", error);\r\n"
    "  return true;\r\n"
    "}\r\n";

// Records the texts of each "Posted" call; a plug-in, so that every engine lets scripts call it.
class ProbePlugin final : public Corvane::Script::PluginObject {
public:
    // The base class gets the binding table as a span, so the table must outlive every probe; a
    // static member does.
    explicit ProbePlugin(Corvane::Script::IScriptEnvironmentFactory& factory)
        : PluginObject(std::make_shared<Corvane::Script::SharedContext>(factory),
                       std::span<const Corvane::Script::Binding<ProbePlugin>>(kBindings)) {}
    std::wstring GetName() override { return L"Probe"; }
    std::wstring GetVersion() override { return L"1"; }

    // Called from script with a varying number of arguments: the posting queue passes two, the
    // counting queue one. The texts are taken from argv before the lock, which then covers only
    // the move into calls_.
    void Posted(ScriptVariable& result, std::uint32_t argc, ScriptVariable* argv) {
        result.Clear();
        std::vector<std::wstring> texts;
        for (std::uint32_t i = 0; i < argc; ++i) texts.push_back(TextOf(argv[i]));
        {
            // The inner block releases the mutex before notify_all, so a woken waiter does not run
            // straight into a lock that is still held.
            std::scoped_lock lock(mutex_);
            calls_.push_back(std::move(texts));
        }
        changed_.notify_all();
    }

    // Waits (bounded) for `count` calls; false when the bound passed first.
    bool WaitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        // The predicate reads the size under the lock, so calls that came before the wait count
        // too and a spurious wake-up does no harm. It accepts more than `count` calls, so a test
        // that needs an exact number must check it afterwards.
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can walk through it while the script thread
    // may still be adding calls.
    std::vector<std::vector<std::wstring>> Calls() {
        std::scoped_lock lock(mutex_);
        return calls_;
    }

private:
    // Guards calls_, which the script thread fills while the test thread reads it.
    std::mutex mutex_;
    std::condition_variable changed_;
    // One entry per call in order of arrival, each holding one text per argument.
    std::vector<std::vector<std::wstring>> calls_;
    static const std::array<Corvane::Script::Binding<ProbePlugin>, 1> kBindings;
};

// The name is what scripts use in probe.Posted, so it has to change together with kRulesScript.
const std::array<Corvane::Script::Binding<ProbePlugin>, 1> ProbePlugin::kBindings = {
    {{L"Posted", &ProbePlugin::Posted}}};

std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string()); }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Splits at "\n" only, and a final newline adds no empty last line. A missing file gives no lines,
// so the size checks in the test fail before anything is indexed.
std::vector<std::string> Lines(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The parameter is the engine's name. It selects the environment from which both the script host
// and the plug-in factory are made.
class ScriptHostEndToEnd : public ::testing::TestWithParam<const wchar_t*> {
protected:
    void SetUp() override {
        environment_ = Corvane::Script::CreateScriptEnvironmentFactory(
            Corvane::Script::ScriptEngineNames.at(GetParam()));
        // A fatal failure here skips the test body but not TearDown, which is why TearDown has to
        // cope with a host that was never made.
        ASSERT_TRUE(environment_) << "engine " << platform::WideToUtf8(GetParam()) << " cannot be made";
        host_ = std::make_unique<CAsyncScriptHost>(*environment_, true);
        ASSERT_TRUE(host_->Start());
        plugins_ = std::make_shared<CPluginFactory>(*environment_);
        AnalyticsCore::testing::RegisterAnalyticsPlugins(*plugins_);
    }

    void TearDown() override {
        // The host is null when SetUp stopped early or when the test body has already dropped it.
        // It is stopped before the plug-in factory is released, so no script is still running when
        // that reference goes.
        if (host_) host_->Stop();
        host_.reset();
        plugins_.reset();
    }

    // Hands the script the test's plug-in factory and `probe`, then loads the signed rules.
    void LoadRules(const std::shared_ptr<ProbePlugin>& probe) {
        scriptsign::ScriptSigner signer;
        std::string error;
        ASSERT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
        // Signing reports failure as an empty string, with the reason in `error`. The ASSERT lines
        // leave only this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to stop the test
        // as well.
        const std::string signedRules = signer.SignJavaScript(kRulesScript, error);
        ASSERT_FALSE(signedRules.empty()) << error;
        const fs::path file = log_.Root().Path() / "rules.js";
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the script host reads it. Binary mode keeps the bytes exactly as they were signed.
        std::ofstream(file, std::ios::binary) << signedRules;
        // Both globals must be set before the script is loaded: its top-level code calls
        // PluginFactory.Create("inprocAPI") straight away. `probe` is first used later, when Push
        // runs.
        Run(L"set", {StringValue(L"PluginFactory"), ObjectValue(plugins_)});
        Run(L"set", {StringValue(L"probe"), ObjectValue(probe)});
        Run(L"AddScriptFromFile", {StringValue(Wide(file))});
    }

    // Runs a script function on the script thread and waits for it.
    ScriptVariable Run(const wchar_t* name, std::vector<ScriptVariable> args = {}) {
        // Failures are reported with EXPECT, so the test goes on and the caller gets `result` as
        // it stands. Callers therefore check the returned value themselves.
        ScriptVariable result;
        auto invoker = host_->GetInvoker();
        EXPECT_TRUE(invoker);
        if (!invoker) return result;
        EXPECT_EQ(CallAndWait(*invoker, name, std::move(args), result), kScriptOperationSucceeded)
            << platform::WideToUtf8(name) << "\n"
            << log_.Dump();
        return result;
    }

    // Members are destroyed in reverse order: the host and the plug-in factory go before the
    // environment they were made from, and the log goes last.
    AnalyticsCore::testing::AnalyticsTestLog log_;
    std::unique_ptr<Corvane::Script::IScriptEnvironmentFactory> environment_;
    std::unique_ptr<CAsyncScriptHost> host_;
    std::shared_ptr<CPluginFactory> plugins_;
};

// A signed rules script on the script host gets the analytics plug-ins from the test's factory; a natively tracked
// event is posted from its queue in Avro mode, a signed content update runs with TXTVER and HASH, and the three
// automation logs are written.
TEST_P(ScriptHostEndToEnd, TrackedEventIsPostedContentUpdatesAndLogsAreWritten) {
    const fs::path root = log_.Root().Path();
    // Each server gets a folder and an authority of its own, and the two authority files are
    // joined below.
    AnalyticsCore::testing::AnalyticsCollector collector(root / "collector");
    XMLUpdater::v3::testing::TestCertificateAuthority contentAuthority("Content Authority");
    contentAuthority.WriteCertificate(root / "content-authority.pem");
    XMLUpdater::v3::testing::HttpsTestServer contentServer(root / "content-server", contentAuthority);
    // One bundle of both authorities, so the collector and the content server are trusted at once.
    std::ofstream(root / "authorities.pem", std::ios::binary)
        << ReadAll(root / "collector" / "authority.pem") << ReadAll(root / "content-authority.pem");
    // Has to come before the script's first connection, which happens when the tracked event is
    // posted.
    XMLUpdater::v3::testing::TrustCertificateAuthority(root / "authorities.pem");
    {
        // The logger's switch is set to 1 before the script can write a log line. The block ends
        // the key object's life before the script is loaded.
        CoreTech_mini::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::CAnalyticsLoggerHelper::kSwitchKey),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(Orlix::Analytics::CAnalyticsLoggerHelper::kSwitchValue, 1), platform::ERROR_SUCCESS);
    }

    // The test keeps its own reference, so it can still read the calls at the end, after the host
    // and the factory are gone.
    auto probe = std::make_shared<ProbePlugin>(*environment_);
    ASSERT_NO_FATAL_FAILURE(LoadRules(probe));
    // `start` stores the URL for Push and returns what Initialize gave. The type is checked first
    // because boolVal means something only for a Bool.
    const ScriptVariable started = Run(L"start", {StringValue(collector.Url("/telemetry"))});
    ASSERT_EQ(started.type, Corvane::Script::ScriptVariableType_Bool);
    ASSERT_TRUE(started.value.boolVal);

    // Tracked natively on this thread; the queue's Push runs on the script thread.
    Orlix::Analytics::v2::CEvent event(L"evt \"42\"");
    event.SetCategory(L"Install").SetAction(L"Finish").SetLabel(L"C:\\Temp\\setup.exe").SetValue(3);
    event.SetDimension(L"Product.Name", L"Demo \u00e9dition");
    event.Track();
    // Push calls probe.Posted last, after the post and both log writes. Once this wait ends, the
    // request and the log lines of this event are there to be read.
    ASSERT_TRUE(probe->WaitForCalls(1)) << log_.Dump();
    const auto posted = probe->Calls();
    // The two texts are the script's result.result and result.statusCode.
    ASSERT_EQ(posted[0].size(), 2u);
    EXPECT_EQ(posted[0][0], L"1") << log_.Dump();
    EXPECT_EQ(posted[0][1], L"200");

    const auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/telemetry");
    // X-Rules and User-Agent repeat what the script passed to SetRequestHeaders and SetAgentName,
    // whereas the script never names a schema version.
    EXPECT_EQ(requests[0].Header("Schema-Version"), "7");
    EXPECT_EQ(requests[0].Header("X-Rules"), "e2e");
    EXPECT_EQ(requests[0].Header("User-Agent"), "analytics-e2e");
    // The collector offers the Avro body as JSON text; if that is not an object, avroError is
    // printed as the reason.
    rapidjson::Document decoded;
    decoded.Parse(requests[0].decoded.c_str());
    ASSERT_TRUE(decoded.IsObject()) << requests[0].avroError;
    EXPECT_EQ(decoded["schema_id"].GetInt(), 100810);
    ASSERT_EQ(decoded["records"].Size(), 1u);
    const rapidjson::Value& sent = decoded["records"][0];
    EXPECT_STREQ(sent["event_id"].GetString(), "evt \"42\"");
    // The literal is split because a hex escape takes as many hex digits as follow, and the "d" of
    // "dition" is one. The bytes c3 a9 are the UTF-8 form of U+00E9.
    EXPECT_STREQ(sent["product_name"].GetString(), "Demo \xc3\xa9" "dition");
    // The same text that the script gave as the second argument of SetContentFormat.
    EXPECT_STREQ(sent["environment"].GetString(), "prod");
    const rapidjson::Value& attributes = sent["additional_attributes"];
    ASSERT_TRUE(attributes.IsObject());
    // The first five come from the constructor and the setters above, the last three are not set
    // by this test. Values travel as text, so SetValue(3) arrives as "3".
    const std::pair<const char*, const char*> dimensions[] = {
        {"UniqueIdentifier", "evt \"42\""},   {"Event.Category", "Install"},
        {"Event.Action", "Finish"},           {"Event.Label", "C:\\Temp\\setup.exe"},
        {"Event.Value", "3"},                 {"Tracker.Type", "event"},
        {"__track.api.version", "1.2.0"},     {"__transport.name", "InProcess v1"}};
    for (const auto& [name, value] : dimensions) {
        ASSERT_TRUE(attributes.HasMember(name)) << name;
        EXPECT_STREQ(attributes[name].GetString(), value) << name;
    }
    // These differ from run to run or machine to machine, so they only have to be present and not
    // empty.
    for (const char* stamp : {"__record.created", "__record.created.seconds", "__caller.name"}) {
        ASSERT_TRUE(attributes.HasMember(stamp)) << stamp;
        EXPECT_GT(attributes[stamp].GetStringLength(), 0u) << stamp;
    }
    // Track writes its stamps into the event itself, so the record that was sent can be compared
    // with the event's own copy.
    EXPECT_EQ(platform::Utf8ToWide(attributes["__record.created"].GetString()),
              event.GetDimensions().at(L"__record.created"));

    // A signed content-update script from the loopback server, with both substitutions over a rules file.
    scriptsign::ScriptSigner signer;
    std::string error;
    ASSERT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    // The same folder is passed to contentUpdate as the folder of the update.
    fs::create_directories(root / "content");
    const std::string rules = (root / "content" / "engine.js").string();
    // The first line has 23 bytes and the second 30, which makes the 53 that are hashed. Changing
    // any byte, even the space after 2.0.1, changes the expected digest, and the version number is
    // expected back as well.
    std::ofstream(rules, std::ios::binary) << "// $FileVersion=2.0.1 \nfunction ca_engine_start() {}\n";
    XMLUpdater::v3::testing::HttpsTestRoute route;
    // Both substitutions name the rules file by its full path. The update stores their results as
    // "ver" and "md5", which the script joins with one space.
    route.body = signer.Sign("<UPDATEARRAY><UPDATE><UPDATECOMMANDS><SETVAR Key=\"ver\" Value=\"[TXTVER:" + rules +
                                 "]\"/><SETVAR Key=\"md5\" Value=\"[HASH:MD5@" + rules +
                                 "]\"/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>",
                             error);
    ASSERT_FALSE(route.body.empty()) << error;
    contentServer.SetRoute("/content/main.xml", route);
    // A failing step comes back as the text "Initialize failed" or "Update failed", so the
    // comparison below shows which one it was.
    const ScriptVariable updated =
        Run(L"contentUpdate", {StringValue(Wide(root / "content")), StringValue(contentServer.Url("/content/main.xml"))});
    // The MD5 digest of the rules file's 53 bytes.
    EXPECT_EQ(TextOf(updated), L"2.0.1 c7b80b6a819c6aea83b4ba91429f32f1") << log_.Dump();
    EXPECT_EQ(contentServer.RequestCount("/content/main.xml"), 1);

    // This id is itself JSON text, and the error log is expected to hold it as an object with a
    // member "id". The event's id is not JSON and is expected as a plain string in the raw log.
    const ScriptVariable reported = Run(L"reportError", {StringValue(L"{\"id\":\"evt-42\"}"), StringValue(L"none")});
    EXPECT_TRUE(reported.value.boolVal);

    const fs::path folder =
        platform::MachinePath(platform::MachinePlace::ProgramData) / Orlix::Analytics::CAnalyticsLoggerHelper::kFolder;
    // One event was tracked and only Push writes to this log, so there is exactly one line.
    const auto rawTrack = Lines(folder / "RawTrackLog.txt");
    ASSERT_EQ(rawTrack.size(), 1u);
    rapidjson::Document rawLine;
    rawLine.Parse(rawTrack[0].c_str());
    ASSERT_TRUE(rawLine.IsObject()) << rawTrack[0];
    EXPECT_STREQ(rawLine["uniqueId"].GetString(), "evt \"42\"");
    ASSERT_TRUE(rawLine["data"].IsObject()) << rawTrack[0];
    EXPECT_STREQ(rawLine["data"]["Event.Label"].GetString(), "C:\\Temp\\setup.exe");
    // The log files hold one byte per character below 256.
    EXPECT_NE(rawTrack[0].find("Demo \xe9" "dition"), std::string::npos) << rawTrack[0];

    const auto transports = Lines(folder / "TransportsLog.txt");
    ASSERT_EQ(transports.size(), 1u);
    rapidjson::Document transportLine;
    transportLine.Parse(transports[0].c_str());
    ASSERT_TRUE(transportLine.IsObject()) << transports[0];
    EXPECT_STREQ(transportLine["transports"][0].GetString(), "RESTclient");
    // "Success" goes with the true that the script passes when result.result is "1", and "200" is
    // the status code passed beside it.
    EXPECT_STREQ(transportLine["status"].GetString(), "Success");
    EXPECT_STREQ(transportLine["data"].GetString(), "200");

    const auto errors = Lines(folder / "ErrorLog.txt");
    // The single line comes from reportError; a failed post would have added another through Push.
    ASSERT_EQ(errors.size(), 1u);
    rapidjson::Document errorLine;
    errorLine.Parse(errors[0].c_str());
    ASSERT_TRUE(errorLine.IsObject()) << errors[0];
    EXPECT_STREQ(errorLine["uniqueId"]["id"].GetString(), "evt-42");
    EXPECT_STREQ(errorLine["error"].GetString(), "none");
    EXPECT_TRUE(errorLine["data"].IsObject());

    // With the script host gone the plug-in is gone, and records fall back to the null transport.
    host_->Stop();
    host_.reset();
    plugins_.reset();
    environment_.reset();
    Orlix::Analytics::v2::CEvent after(L"after");
    after.Track();
    // The transport's name is stamped during Track, so it can be read at once without waiting.
    EXPECT_EQ(after.GetDimensions().at(L"__transport.name"), L"NULL-Pattern v1");
    // Still the one call from the first event, so the later event did not reach the script.
    EXPECT_EQ(probe->Calls().size(), 1u);
}

// Threads that track at the same time each reach the script's queue once per event, in the order each tracked them.
TEST_P(ScriptHostEndToEnd, EventsTrackedOnSeveralThreadsReachTheQueueOnceInOrder) {
    constexpr int kThreads = 4;
    // Must stay at or below 100, because ids are thread * 100 + i and would otherwise overlap
    // between threads.
    constexpr int kEventsPerThread = 8;
    auto probe = std::make_shared<ProbePlugin>(*environment_);
    ASSERT_NO_FATAL_FAILURE(LoadRules(probe));
    // The counting queue only reports ids to the probe and posts nothing, so this test needs no
    // server.
    const ScriptVariable started = Run(L"startCounting");
    ASSERT_TRUE(started.value.boolVal);

    std::vector<std::thread> trackers;
    for (int thread = 0; thread < kThreads; ++thread) {
        // `thread` is captured by value because the loop goes on changing it while the threads
        // run.
        trackers.emplace_back([thread] {
            for (int i = 0; i < kEventsPerThread; ++i) {
                // Event 5 of thread 2, for example, gets the id "205".
                Orlix::Analytics::v2::CEvent(std::to_wstring(thread * 100 + i).c_str()).SetValue(i).Track();
            }
        });
    }
    for (std::thread& tracker : trackers) tracker.join();
    // Joining shows that all events were tracked, not that the script has seen them, so the test
    // still waits for 4 * 8 = 32 calls.
    ASSERT_TRUE(probe->WaitForCalls(kThreads * kEventsPerThread)) << log_.Dump();

    const auto calls = probe->Calls();
    // The wait is also satisfied by more than 32 calls, so the exact number is checked here to
    // notice duplicates.
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kThreads * kEventsPerThread));
    // For each thread, the event number expected next. Calls of different threads may mix freely;
    // only the order within a thread is checked.
    std::vector<int> next(kThreads, 0);
    for (const auto& call : calls) {
        ASSERT_EQ(call.size(), 1u);
        // Undoes the numbering: 205 / 100 gives thread 2 and 205 % 100 gives event 5. The range
        // checks below protect the index into `next`.
        const int id = std::stoi(call[0]);
        const int thread = id / 100;
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        EXPECT_EQ(id % 100, next[thread]) << "thread " << thread;
        // Continues from the number just seen, so one gap gives one failure and not a failure for
        // every later event.
        next[thread] = id % 100 + 1;
    }
    EXPECT_EQ(next, std::vector<int>(kThreads, kEventsPerThread));
}

// The engine names become part of the test names, where googletest accepts only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, ScriptHostEndToEnd, ::testing::Values(L"olddefault", L"jsrt"),
                         [](const auto& info) { return platform::WideToUtf8(info.param); });

}  // namespace
}  // namespace script_host_end_to_end_test
