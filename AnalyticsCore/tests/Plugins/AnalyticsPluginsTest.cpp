/*
 * Drives the four analytics plug-ins the way a script does, by method name and with ScriptVariable
 * arguments, through objects made by a CPluginFactory. Call turns each outcome into text, so
 * return values and script errors can be compared alike. Smaller tests fix the argument rules and
 * the life of the in-process queue; the last one joins the plug-ins with a local collector, an
 * HTTPS server and the automation logs. Native events reach the in-process plug-in through the
 * process-wide transport, so whether that plug-in exists changes what Track does.
 */
#include "AnalyticsCore/InProc/CInProcAPITransport.h"
#include "AnalyticsCore/Logs/CAnalyticsLoggerHelper.h"
#include "AnalyticsCore/Record/CEvent.h"
#include "AnalyticsCore/tests/Support/AnalyticsCollector.h"
#include "AnalyticsCore/tests/Support/AnalyticsPluginFactory.h"
#include "AnalyticsCore/tests/Support/AnalyticsTestLog.h"
#include "JavaScript/JavaScriptHost/tests/TestScriptEnvironment.h"
#include "XmlUpdater/tests/Support/HttpsTestServer.h"
#include "core-tech-mini/Registry/CObfuscatedRegKey.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"
#include "tools/scriptsign/ScriptSigner.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <filesystem>
#include <fstream>

namespace analytics_plugins_test {
namespace {

namespace fs = std::filesystem;
using Corvane::Script::CPluginFactory;
using Corvane::Script::IScriptableObject;
using Corvane::Script::ScriptVariable;
using Corvane::Script::testing::BoolValue;
using Corvane::Script::testing::ObjectValue;
using Corvane::Script::testing::RecordingObject;
using Corvane::Script::testing::StringValue;
using Corvane::Script::testing::TestEnvironmentFactory;
using Corvane::Script::testing::TextOf;

std::wstring Wide(const fs::path& path) { return platform::Utf8ToWide(path.string()); }

// Calls a plug-in method as a script would; the result, or "<failed: message>" when the call failed.
std::wstring Call(IScriptableObject& plugin, const wchar_t* method, std::vector<ScriptVariable> args = {}) {
    ScriptVariable result;
    // False from Execute means a script error, which is different from a method that returns the
    // value false.
    if (!plugin.Execute(method, result, static_cast<std::uint32_t>(args.size()), args.empty() ? nullptr : args.data())) {
        ScriptVariable message;
        // The message is kept by the plug-in, so it is fetched from the same object right after
        // the failure.
        plugin.Execute(L"GetLastErrorMessage", message, 0, nullptr);
        return L"<failed: " + TextOf(message) + L">";
    }
    // Booleans are spelled out so that a returned false cannot be mistaken for an empty result.
    if (result.type == Corvane::Script::ScriptVariableType_Bool) return result.value.boolVal ? L"true" : L"false";
    return TextOf(result);
}

// The member order matters: factory_ is built from environment_, so environment_ has to be
// declared first and is destroyed after it.
class AnalyticsPlugins : public ::testing::Test {
protected:
    void SetUp() override { AnalyticsCore::testing::RegisterAnalyticsPlugins(factory_); }

    std::shared_ptr<IScriptableObject> Create(const wchar_t* name) {
        auto plugin = factory_.Create(name);
        // Records a failure but still returns the null pointer, since ASSERT is not possible in a
        // function with a return value.
        EXPECT_TRUE(plugin) << platform::WideToUtf8(name);
        return plugin;
    }

    AnalyticsCore::testing::AnalyticsTestLog log_;
    TestEnvironmentFactory environment_;
    CPluginFactory factory_{environment_};
};

// The name a plug-in is created by need not be the one it reports: "xmlUpdate" answers "DPX
// Plugin".
TEST_F(AnalyticsPlugins, NamesAndVersions) {
    const std::pair<const wchar_t*, std::pair<std::wstring, std::wstring>> expected[] = {
        {L"inprocAPI", {L"InProcAPI Plugin", L"1"}},
        {L"RESTclient", {L"RESTclient", L"3"}},
        {L"xmlUpdate", {L"DPX Plugin", L"2"}},
        {L"analyticsLogger", {L"AnalyticsLoggingPlugin", L"1"}}};
    for (const auto& [name, identity] : expected) {
        auto plugin = Create(name);
        ASSERT_TRUE(plugin);
        EXPECT_EQ(Call(*plugin, L"GetName"), identity.first);
        EXPECT_EQ(Call(*plugin, L"GetVersion"), identity.second);
    }
}

// Goes through the queue's life in order: wrong type, first queue, empty object, second queue,
// plug-in gone. After each accepted or refused change an event shows where records now go.
TEST_F(AnalyticsPlugins, InProcInitializeChecksItsArgumentAndKeepsThePreviousQueue) {
    auto plugin = Create(L"inprocAPI");
    auto first = std::make_shared<RecordingObject>();
    auto second = std::make_shared<RecordingObject>();
    EXPECT_EQ(Call(*plugin, L"Initialize", {StringValue(L"queue")}),
              L"<failed: Incorrect number of parameters or invalid types. Number of parameters passed: 1>");
    EXPECT_EQ(Call(*plugin, L"Initialize", {ObjectValue(first)}), L"true");
    ScriptVariable noObject;
    // The type is right but no object is set. This gives false, not a script error, and the next
    // event still goes to the first queue.
    noObject.type = Corvane::Script::ScriptVariableType_Object;
    EXPECT_EQ(Call(*plugin, L"Initialize", {noObject}), L"false");
    Orlix::Analytics::v2::CEvent(L"a").Track();
    EXPECT_EQ(first->Names(), std::vector<std::wstring>{L"Push"});
    EXPECT_EQ(Call(*plugin, L"Initialize", {ObjectValue(second)}), L"true");
    Orlix::Analytics::v2::CEvent(L"b").Track();
    // The first queue keeps its single call, so a new queue replaces the old one and does not join
    // it.
    EXPECT_EQ(first->Calls().size(), 1u);
    EXPECT_EQ(second->Names(), std::vector<std::wstring>{L"Push"});

    // Dropping the plug-in has to take its handler off the shared transport. The next event then
    // falls back to the NULL-Pattern transport and the second queue gets nothing more.
    plugin.reset();
    Orlix::Analytics::v2::CEvent after(L"c");
    after.Track();
    EXPECT_EQ(after.GetDimensions().at(L"__transport.name"), L"NULL-Pattern v1");
    EXPECT_EQ(second->Calls().size(), 1u);
}

// Creating the plug-in is enough to connect the transport, so the event is marked "InProcess v1"
// even though no queue exists yet. The record is refused with a log line; there is no fallback to
// the NULL-Pattern transport.
TEST_F(AnalyticsPlugins, RecordsBeforeInitializeAreRefused) {
    auto plugin = Create(L"inprocAPI");
    Orlix::Analytics::v2::CEvent event(L"early");
    event.Track();
    EXPECT_EQ(event.GetDimensions().at(L"__transport.name"), L"InProcess v1");
    EXPECT_TRUE(log_.Has("Not Initialized!")) << log_.Dump();
}

// Two kinds of refusal are kept apart: too few arguments for Initialize raise a script error,
// while a number passed to Update just gives false. Set and Get work without a successful
// Initialize, and an unknown key reads as empty.
TEST_F(AnalyticsPlugins, ContentUpdateArgumentRules) {
    auto plugin = Create(L"xmlUpdate");
    EXPECT_EQ(Call(*plugin, L"Initialize", {StringValue(L"/x"), StringValue(L"https://u/")}),
              L"<failed: Incorrect number of parameters or invalid types. Number of parameters passed: 2>");
    EXPECT_EQ(Call(*plugin, L"Update", {Corvane::Script::testing::IntValue(5)}), L"false");
    EXPECT_EQ(Call(*plugin, L"Get", {StringValue(L"never")}), L"");
    EXPECT_EQ(Call(*plugin, L"Set", {StringValue(L"k"), StringValue(L"v")}), L"");
    EXPECT_EQ(Call(*plugin, L"Get", {StringValue(L"k")}), L"v");
    EXPECT_TRUE(log_.Has("MAIN_XML URL is not set")) << log_.Dump();
}

TEST_F(AnalyticsPlugins, LoggerRefusesWrongCallsWithoutThrowing) {
    auto plugin = Create(L"analyticsLogger");
    EXPECT_EQ(Call(*plugin, L"WriteToRawTrackLog", {StringValue(L"only one")}), L"");
    // Four is the right number of arguments, but the third is a string where the success flag has
    // to be a boolean, so the types are checked as well as the count. A script sees an empty
    // result either way.
    EXPECT_EQ(Call(*plugin, L"WriteToTransportsLog", {StringValue(L"a"), StringValue(L"b"), StringValue(L"c"),
                                                      StringValue(L"d")}),
              L"");
    EXPECT_TRUE(log_.Has("Incorrect parameters: 1")) << log_.Dump();
    EXPECT_TRUE(log_.Has("Incorrect parameters: 4")) << log_.Dump();
}

// Connect contacts the server itself, so an unreachable address is reported here and not at the
// first SendRequest.
TEST_F(AnalyticsPlugins, RestConnectFailureIsAScriptError) {
    auto plugin = Create(L"RESTclient");
    EXPECT_EQ(Call(*plugin, L"Connect", {StringValue(L"https://127.0.0.1:1/")}),
              L"<failed: Failed to connect to url>");
}

// The whole path: a natively tracked event reaches the queue, is posted in Avro mode to the collector, a signed
// content update runs with TXTVER and HASH, and the three automation logs are written.
TEST_F(AnalyticsPlugins, EndToEnd) {
    const fs::path root = log_.Root().Path();
    // All posting to this collector is done before the trusted authority is switched to the
    // content server's further down.
    AnalyticsCore::testing::AnalyticsCollector collector(root / "collector");

    // Queue.
    auto inproc = Create(L"inprocAPI");
    auto queue = std::make_shared<RecordingObject>();
    ASSERT_EQ(Call(*inproc, L"Initialize", {ObjectValue(queue)}), L"true");
    Orlix::Analytics::v2::CEvent event(L"evt-42");
    event.SetCategory(L"Install").SetAction(L"Finish").SetValue(3).Track();
    const auto calls = queue->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].arguments.size(), 1u);
    // The queue gets the whole message as one string argument, just as a script's Push would.
    const std::string message = platform::WideToUtf8(TextOf(calls[0].arguments[0]));
    rapidjson::Document parsed;
    parsed.Parse(message.c_str());
    ASSERT_TRUE(parsed.IsObject()) << message;
    // Three levels down: the message's payload is the named envelope, the envelope's payload pairs
    // the id with the record, and the last payload is the record.
    const rapidjson::Value& record = parsed["payload"]["payload"]["payload"];

    // What a rules script would post: the record's dimensions as additional attributes.
    rapidjson::Document body(rapidjson::kObjectType);
    // AddMember moves its values, and each document owns its memory. The constructor with an
    // allocator makes a deep copy, so the parsed message stays whole and the body does not depend
    // on it.
    body.AddMember("event_id", rapidjson::Value(parsed["payload"]["payload"]["UniqueIdentifier"], body.GetAllocator()),
                   body.GetAllocator());
    body.AddMember("additional_attributes", rapidjson::Value(record, body.GetAllocator()), body.GetAllocator());
    rapidjson::StringBuffer bodyText;
    rapidjson::Writer<rapidjson::StringBuffer> writer(bodyText);
    body.Accept(writer);

    auto rest = Create(L"RESTclient");
    EXPECT_EQ(Call(*rest, L"SetAgentName", {StringValue(L"analytics-e2e")}), L"");
    EXPECT_EQ(Call(*rest, L"SetContentFormat", {StringValue(L"avro"), StringValue(L"prod"), StringValue(L"0")}), L"");
    EXPECT_EQ(Call(*rest, L"SetHttpMode", {StringValue(L"post")}), L"");
    EXPECT_EQ(Call(*rest, L"Connect", {StringValue(collector.Url("/telemetry"))}), L"");
    const std::wstring result = Call(*rest, L"SendRequest", {StringValue(platform::Utf8ToWide(bodyText.GetString()))});
    // SendRequest answers with JSON text, in which result "1" marks the success looked for here.
    EXPECT_NE(result.find(L"\"result\":\"1\""), std::wstring::npos) << platform::WideToUtf8(result);
    const auto requests = collector.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The collector has turned the Avro body back into JSON. If that failed, the text is no object
    // and avroError says why.
    rapidjson::Document decoded;
    decoded.Parse(requests[0].decoded.c_str());
    ASSERT_TRUE(decoded.IsObject()) << requests[0].avroError;
    const rapidjson::Value& sent = decoded["records"][0];
    EXPECT_STREQ(sent["event_id"].GetString(), "evt-42");
    const rapidjson::Value& attributes = sent["additional_attributes"];
    EXPECT_STREQ(attributes["Event.Category"].GetString(), "Install");
    EXPECT_STREQ(attributes["Event.Action"].GetString(), "Finish");
    // Record values are text throughout, so the number 3 given to SetValue arrives as "3".
    EXPECT_STREQ(attributes["Event.Value"].GetString(), "3");
    EXPECT_STREQ(attributes["__transport.name"].GetString(), "InProcess v1");
    EXPECT_STREQ(attributes["__track.api.version"].GetString(), "1.2.0");
    // Creation time and caller differ from run to run, so their presence is all that is checked.
    EXPECT_TRUE(attributes.HasMember("__record.created"));
    EXPECT_TRUE(attributes.HasMember("__caller.name"));

    // Content update from the loopback server.
    scriptsign::ScriptSigner signer;
    std::string error;
    // The key path comes from the build; without the key the update below could not be signed, so
    // the test stops here.
    ASSERT_TRUE(signer.LoadPrivateKey(QDX_SCRIPT_SIGNING_KEY, error)) << error;
    fs::create_directories(root / "content");
    const std::string rules = (root / "content" / "engine.js").string();
    // The version marker in the first line is what TXTVER is expected to read: "2.0.1", without
    // the blank behind it. The temporary stream closes at once, so the file is complete before the
    // update reads it.
    std::ofstream(rules, std::ios::binary) << "// $FileVersion=2.0.1 \nfunction ca_engine_start() {}\n";
    XMLUpdater::v3::testing::TestCertificateAuthority authority("Content Authority");
    authority.WriteCertificate(root / "content-authority.pem");
    XMLUpdater::v3::testing::HttpsTestServer server(root / "server", authority);
    // The engine trusts one authority at a time: the content server's from here on.
    XMLUpdater::v3::testing::TrustCertificateAuthority(root / "content-authority.pem");
    XMLUpdater::v3::testing::HttpsTestRoute route;
    // Each SETVAR stores the value of a macro under a key. The macros name the rules file by its
    // full path, and Get reads the results back after Update.
    route.body = signer.Sign("<UPDATEARRAY><UPDATE><UPDATECOMMANDS><SETVAR Key=\"ver\" Value=\"[TXTVER:" + rules +
                                 "]\"/><SETVAR Key=\"md5\" Value=\"[HASH:MD5@" + rules +
                                 "]\"/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>",
                             error);
    server.SetRoute("/content/main.xml", route);
    auto content = Create(L"xmlUpdate");
    // The URL passed is the route set just above, so the signed body has to be in place before
    // Update asks for it.
    EXPECT_EQ(Call(*content, L"Initialize",
                   {StringValue(Wide(root / "content")), StringValue(server.Url("/content/main.xml")), BoolValue(false)}),
              L"true");
    EXPECT_EQ(Call(*content, L"Update"), L"true");
    EXPECT_EQ(Call(*content, L"Get", {StringValue(L"ver")}), L"2.0.1");
    // An MD5 value has 16 bytes, which makes 32 hex digits; the digest itself depends on the
    // file's content and is not compared.
    EXPECT_EQ(Call(*content, L"Get", {StringValue(L"md5")}).size(), 32u);

    // Automation logs.
    {
        // The switch has to be 1 before the logger writes, or no log files would appear. The block
        // closes the key before the plug-in is used.
        CoreTech_mini::CObfuscatedRegKey key;
        ASSERT_EQ(key.Create(platform::HKEY_LOCAL_MACHINE, Orlix::Analytics::CAnalyticsLoggerHelper::kSwitchKey),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(key.SetDWORDValue(Orlix::Analytics::CAnalyticsLoggerHelper::kSwitchValue, 1), platform::ERROR_SUCCESS);
    }
    auto logger = Create(L"analyticsLogger");
    const std::wstring data = platform::Utf8ToWide(message);
    Call(*logger, L"WriteToRawTrackLog", {StringValue(L"evt-42"), StringValue(data)});
    // The third argument is a boolean here, the type that the refused call in the logger test
    // lacked.
    Call(*logger, L"WriteToTransportsLog",
         {StringValue(L"evt-42"), StringValue(L"RESTclient"), BoolValue(true), StringValue(data)});
    Call(*logger, L"WriteToAutomationErrorLog", {StringValue(L"evt-42"), StringValue(L""), StringValue(L"none")});
    const fs::path folder =
        platform::MachinePath(platform::MachinePlace::ProgramData) / Orlix::Analytics::CAnalyticsLoggerHelper::kFolder;
    // The three kinds of log differ further on but share the opening with the id, so one prefix
    // fits them all. A missing or empty file already fails at getline.
    for (const char* name : {"RawTrackLog.txt", "TransportsLog.txt", "ErrorLog.txt"}) {
        std::ifstream in(folder / name);
        std::string line;
        ASSERT_TRUE(std::getline(in, line)) << name;
        EXPECT_EQ(line.rfind("{\"uniqueId\":\"evt-42\",", 0), 0u) << line;
    }
}

}  // namespace
}  // namespace analytics_plugins_test
