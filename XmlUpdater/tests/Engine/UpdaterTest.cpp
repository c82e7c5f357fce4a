#include "XmlUpdater/Engine/Updater.h"

#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/FileValidatorSlot.h"
#include "XmlUpdater/Engine/PreconditionManager.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/process/EnvironmentVariables.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

using testing::EngineFixture;
using testing::Script;

// True exactly when its Value is "yes"; records the order of evaluation in the variable "trace".
class TracePrecondition : public IPrecondition {
public:
    bool IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) override {
        std::wstring trace;
        substitutor->GetVariable(L"trace", trace);
        substitutor->SetVariable(L"trace", trace + L"p" + attributes[L"Id"]);
        return attributes[L"Value"] == L"yes";
    }
};

// Records the attribute table it was given.
class CapturingCommand : public ICommand {
public:
    explicit CapturingCommand(std::vector<AttributeTable>& calls, bool result = true)
        : calls_(calls), result_(result) {}
    bool Execute(AttributeTable& attributes, CSubstitutionManager*,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) override {
        calls_.push_back(attributes);
        return result_;
    }

private:
    std::vector<AttributeTable>& calls_;
    bool result_;
};

class UpdaterTest : public ::testing::Test, protected EngineFixture {
protected:
    void SetUp() override {
        engine.GetPreconditionManager()->RegisterPrecondition(L"TRACE", std::make_unique<TracePrecondition>());
        engine.GetCommandManager()->RegisterCommand(L"CAPTURE", std::make_unique<CapturingCommand>(calls));
        engine.GetCommandManager()->RegisterCommand(L"FAIL", std::make_unique<CapturingCommand>(calls, false));
    }
    std::vector<AttributeTable> calls;
};

struct ScriptCase {
    const char* name;
    std::string script;
    int result;
    std::int32_t exitCode;
    const wchar_t* logged;  // a line the run must log, or null
};

class ScriptResult : public UpdaterTest, public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ScriptResult, EndsWithTheExpectedCode) {
    engine.SetVariable(L"seven", L"7");
    exitCode = -100;
    EXPECT_EQ(RunScript(GetParam().script), GetParam().result);
    EXPECT_EQ(exitCode, GetParam().exitCode);
    if (GetParam().logged != nullptr) {
        EXPECT_TRUE(logger->Contains(GetParam().logged)) << GetParam().name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, ScriptResult,
    ::testing::Values(
        ScriptCase{"EmptyArray", "<UPDATEARRAY/>", 0, -100, nullptr},
        ScriptCase{"NoUpdateArray", "<OTHER/>", 1, -100, L"Malformed XML, no UPDATEARRAY element"},
        ScriptCase{"NotXml", "<UPDATEARRAY><UPDATE>", 4, -100, nullptr},
        ScriptCase{"Exit", Script("<EXIT ReturnCode=\"3\"/><FAIL/>"), 0, 3, nullptr},
        ScriptCase{"ExitXml", Script("<EXIT_XML ReturnCode=\"-2\"/>"), 0, -2, nullptr},
        ScriptCase{"ExitFromVariable", Script("<EXIT ReturnCode=\"[seven]\"/>"), 0, 7, nullptr},
        ScriptCase{"ExitTrailingLetter", Script("<EXIT ReturnCode=\"7a\"/>"), 1, -100,
                   L"Unable to convert ReturnCode into int"},
        ScriptCase{"ExitEmptyCode", Script("<EXIT ReturnCode=\"\"/>"), 1, -100,
                   L"Unable to convert ReturnCode into int"},
        ScriptCase{"ExitWithoutCode", Script("<EXIT/>"), 1, -100,
                   L"Couldn't find the ReturnCode attribute of EXIT command"},
        ScriptCase{"ExitEndsWholeScript",
                   "<UPDATEARRAY><UPDATE><UPDATECOMMANDS><EXIT ReturnCode=\"1\"/></UPDATECOMMANDS></UPDATE>"
                   "<UPDATE><UPDATECOMMANDS><FAIL/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>",
                   0, 1, nullptr},
        ScriptCase{"UnknownCommand", Script("<NOSUCH/>"), 1, -100, L"command (NOSUCH) doesn't exist or is invalid"},
        ScriptCase{"CaseMatters", Script("<Exit ReturnCode=\"1\"/>"), 1, -100,
                   L"command (Exit) doesn't exist or is invalid"},
        ScriptCase{"ExitxIsACommandName", Script("<EXITX ReturnCode=\"1\"/>"), 1, -100,
                   L"command (EXITX) doesn't exist or is invalid"},
        ScriptCase{"TextNodeIsACommand", Script("stray"), 1, -100, L"command () doesn't exist or is invalid"},
        ScriptCase{"FailingCommand", Script("<FAIL/>"), 1, -100, L"XML command (FAIL) failed"},
        ScriptCase{"PreconditionWithoutType",
                   "<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION/></PRECONDITIONARRAY></UPDATE>"
                   "</UPDATEARRAY>",
                   1, -100, L"XML precondition failed - no Type specified"},
        ScriptCase{"UnknownPreconditionSkipsBlock",
                   "<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"NOPE\"/></PRECONDITIONARRAY>"
                   "<UPDATECOMMANDS><FAIL/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>",
                   0, -100, L"precondition (NOPE) doesn't exist or is invalid"},
        ScriptCase{"CommentsAndDeclarationMakeNoNodes",
                   "<?xml version=\"1.0\"?><!-- a --><UPDATEARRAY><UPDATE><UPDATECOMMANDS><!-- b -->"
                   "<EXIT ReturnCode=\"4\"/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>\r\n<!--abcdef-->",
                   0, 4, nullptr},
        ScriptCase{"TooDeep", std::string(4000, '<'), 4, -100, nullptr}),
    [](const ::testing::TestParamInfo<ScriptCase>& info) { return std::string(info.param.name); });

TEST_F(UpdaterTest, FalsePreconditionSkipsOnlyItsBlock) {
    const std::string script =
        "<UPDATEARRAY>"
        "<UPDATE><PRECONDITIONARRAY>"
        "<PRECONDITION Type=\"TRACE\" Id=\"1\">no</PRECONDITION>"
        "<PRECONDITION Type=\"TRACE\" Id=\"2\">yes</PRECONDITION>"
        "</PRECONDITIONARRAY><UPDATECOMMANDS><FAIL/></UPDATECOMMANDS></UPDATE>"
        "<UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"TRACE\" Id=\"3\">yes</PRECONDITION></PRECONDITIONARRAY>"
        "<UPDATECOMMANDS><CAPTURE/></UPDATECOMMANDS></UPDATE>"
        "</UPDATEARRAY>";
    EXPECT_EQ(RunScript(script), kUpdateSucceeded);
    EXPECT_EQ(Variable(L"trace"), L"p1p3");
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(UpdaterTest, PreconditionValueComesFromTheElementText) {
    const std::string script =
        "<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"TRACE\" Id=\"1\" Value=\"yes\"/>"
        "</PRECONDITIONARRAY><UPDATECOMMANDS><CAPTURE/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>";
    EXPECT_EQ(RunScript(script), kUpdateSucceeded);
    EXPECT_TRUE(calls.empty());  // the empty element text replaced the attribute
}

TEST_F(UpdaterTest, CommandTableCarriesTagValueAndCmd) {
    const std::string script = Script(
        "<CAPTURE Level=\"1\" Message=\"m\" TagValue=\"old\" CMD=\"x\" Level=\"2\">body</CAPTURE>"
        "<CAPTURE><inner>deep</inner></CAPTURE><CAPTURE>a&amp;b<![CDATA[c]]></CAPTURE>");
    ASSERT_EQ(RunScript(script), kUpdateSucceeded);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0], (AttributeTable{{L"CMD", L"CAPTURE"}, {L"Level", L"2"}, {L"Message", L"m"},
                                        {L"TagValue", L"body"}}));
    EXPECT_EQ(calls[1].at(L"TagValue"), L"deep");
    EXPECT_EQ(calls[2].at(L"TagValue"), L"a&b");
}

struct EncodingCase {
    const char* name;
    std::vector<std::uint8_t> prefix;
    bool utf16;
    int result;
};

class ScriptEncoding : public UpdaterTest, public ::testing::WithParamInterface<EncodingCase> {};

TEST_P(ScriptEncoding, IsRecognisedByItsMark) {
    const std::string body = Script("<EXIT ReturnCode=\"9\"/>");
    std::vector<std::uint8_t> bytes = GetParam().prefix;
    for (char c : body) {
        bytes.push_back(static_cast<std::uint8_t>(c));
        if (GetParam().utf16) bytes.push_back(0);
    }
    if (GetParam().name == std::string("OnlyUtf8Mark") || GetParam().name == std::string("OnlyUtf16Mark")) {
        bytes = GetParam().prefix;
    }
    EXPECT_EQ(engine.ExecuteUpdateCode(bytes.data(), bytes.size(), exitCode), GetParam().result);
}

INSTANTIATE_TEST_SUITE_P(Marks, ScriptEncoding,
                         ::testing::Values(EncodingCase{"Utf16", {0xFF, 0xFE}, true, 0},
                                           EncodingCase{"Utf8Mark", {0xEF, 0xBB, 0xBF}, false, 0},
                                           EncodingCase{"NoMark", {}, false, 0},
                                           EncodingCase{"OnlyUtf8Mark", {0xEF, 0xBB, 0xBF}, false, 4},
                                           EncodingCase{"OnlyUtf16Mark", {0xFF, 0xFE}, false, 1}),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(UpdaterTest, InvalidUtf8IsReplacedAndParsed) {
    const std::string script = Script("<CAPTURE Name=\"a\xFF\"/>");
    ASSERT_EQ(RunScript(script), kUpdateSucceeded);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].at(L"Name"), std::wstring(L"a\xFFFD"));
}

TEST_F(UpdaterTest, ExitUpdateStopsTheRunAndIsReportedBySlotForm) {
    const std::string script = Script("<EXIT_UPDATE ReturnCode=\"5\"/><FAIL/>");
    std::int32_t code = 0;
    EXPECT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(), code));
    EXPECT_EQ(code, 5);
    EXPECT_TRUE(logger->Contains(L"Exit update command triggered. Exiting..."));
}

TEST_F(UpdaterTest, ExitUpdateFlagDoesNotLeakIntoTheNextRun) {
    const std::string first = Script("<EXIT_UPDATE ReturnCode=\"5\"/>");
    const std::string second = Script("<CAPTURE/><CAPTURE/>");
    std::int32_t code = 0;
    ASSERT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(first.data()), first.size(), code));
    code = 0;
    ASSERT_TRUE(engine.ExecuteUpdate(reinterpret_cast<const std::uint8_t*>(second.data()), second.size(), code));
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(code, 0);
}

TEST_F(UpdaterTest, StopFlagEndsTheRunBeforeTheNextCommand) {
    engine.SetStopFlag(true);
    EXPECT_EQ(RunScript(Script("<CAPTURE/>")), kUpdateScriptFailed);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(logger->Contains(L"Received stopping signal while running command, exit"));
    EXPECT_EQ(RunScript("<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"TRACE\"/></PRECONDITIONARRAY>"
                  "</UPDATE></UPDATEARRAY>"),
              kUpdateScriptFailed);
    EXPECT_TRUE(logger->Contains(L"Received stopping signal while running precondition, exit"));
}

// Records, in order, the readying of the signer content, the programs checked ahead and the programs judged through
// a descriptor; refuses every one, so nothing is started.
class RecordingValidator : public IFileValidator {
public:
    bool Validate(const std::wstring&) override { return false; }
    bool Validate(int, const std::wstring& path) override {
        Record(L"validate " + path);
        return false;
    }
    void Prefetch(const std::wstring& path) override { Record(L"ahead " + path); }
    void Prepare() override {
        Record(L"prepare");
        prepared_.notify_all();
    }
    std::vector<std::wstring> Events() {
        std::scoped_lock lock(mutex_);
        return events_;
    }
    // The events other than the readying of the content, which runs beside the commands.
    std::vector<std::wstring> Checks() {
        std::vector<std::wstring> checks = Events();
        std::erase(checks, std::wstring(L"prepare"));
        return checks;
    }
    // Whether the content is readied within `limit`.
    bool AwaitPrepared(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return prepared_.wait_for(lock, limit, [this] { return std::count(events_.begin(), events_.end(), L"prepare") > 0; });
    }

private:
    void Record(std::wstring event) {
        std::scoped_lock lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::mutex mutex_;
    std::condition_variable prepared_;
    std::vector<std::wstring> events_;
};

// Succeeds only when the validator readies its content while this command runs (bounded wait).
class AwaitPrepareCommand : public ICommand {
public:
    explicit AwaitPrepareCommand(std::shared_ptr<RecordingValidator> validator) : validator_(std::move(validator)) {}
    bool Execute(AttributeTable&, CSubstitutionManager*, std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) override {
        return validator_->AwaitPrepared(std::chrono::seconds(10));
    }

private:
    std::shared_ptr<RecordingValidator> validator_;
};

// Lays down the file named by its Path attribute.
class MakeFileCommand : public ICommand {
public:
    bool Execute(AttributeTable& attributes, CSubstitutionManager* substitutor,
                 std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) override {
        std::wstring path = attributes[L"Path"];
        substitutor->Substitute(path);
        std::ofstream(platform::WideToUtf8(path)) << "program";
        return true;
    }
};

// The program a later start will check is checked ahead once a command has put it in place (not before it
// exists), once, and the start's own check still runs on the file it opened, after the check ahead ended.
TEST_F(UpdaterTest, ProgramOfALaterStartIsCheckedAheadOnceInPlaceAndStillCheckedByTheStart) {
    auto validator = std::make_shared<RecordingValidator>();
    InstallFileValidator(validator);
    engine.GetCommandManager()->RegisterCommand(L"MAKE", std::make_unique<MakeFileCommand>());
    const std::wstring program = platform::Utf8ToWide((root.Path() / "tool").string());
    engine.SetVariable(L"TOOL", program);
    const int result = RunScript(Script(
        "<CAPTURE/><MAKE Path=\"[TOOL]\"/><CAPTURE/><CAPTURE/>"
        "<EXECUTE_LOCAL Command=\"[TOOL]\" Param=\"--version\"/>"));
    InstallFileValidator(nullptr);
    EXPECT_NE(result, 0) << "the refused program must not count as run";
    const std::vector<std::wstring> expected = {L"ahead " + program, L"validate " + program};
    EXPECT_EQ(validator->Checks(), expected);
    EXPECT_EQ(calls.size(), 3u);
}

// A command list that starts a program readies the signer content while its first command runs, before the
// program exists, so the start's check does not wait for it; a list that starts no program readies nothing.
TEST_F(UpdaterTest, SignerContentIsReadiedWhileTheFirstCommandRunsOnlyWhenTheListStartsAProgram) {
    auto validator = std::make_shared<RecordingValidator>();
    InstallFileValidator(validator);
    engine.GetCommandManager()->RegisterCommand(L"AWAIT_PREPARE", std::make_unique<AwaitPrepareCommand>(validator));
    engine.GetCommandManager()->RegisterCommand(L"MAKE", std::make_unique<MakeFileCommand>());
    const std::wstring program = platform::Utf8ToWide((root.Path() / "tool").string());
    engine.SetVariable(L"TOOL", program);

    EXPECT_EQ(RunScript(Script("<CAPTURE/><CAPTURE/>")), 0);
    EXPECT_TRUE(validator->Events().empty()) << "a list that starts no program readies nothing";

    const int result = RunScript(Script("<AWAIT_PREPARE/><MAKE Path=\"[TOOL]\"/><CAPTURE/>"
                                        "<EXECUTE_LOCAL Command=\"[TOOL]\" Param=\"--version\"/>"));
    InstallFileValidator(nullptr);
    EXPECT_EQ(calls.size(), 3u) << "the first command saw the content readied while it ran";
    EXPECT_NE(result, 0) << "the refused program must not count as run";
    const std::vector<std::wstring> expected = {L"prepare", L"ahead " + program, L"validate " + program};
    EXPECT_EQ(validator->Events(), expected);
}

TEST(UpdaterLifecycle, NotInitialisedGivesTwo) {
    CUpdater engine;
    std::int32_t code = 0;
    const std::string script = "<UPDATEARRAY/>";
    EXPECT_EQ(engine.ExecuteUpdateCode(reinterpret_cast<const std::uint8_t*>(script.data()), script.size(), code),
              kUpdateNotInitialised);
}

class TrustingValidator : public IFileValidator {
public:
    bool Validate(const std::wstring&) override { return true; }
};

TEST(UpdaterLifecycle, InitializeWithoutSenderFailsAndKeepsTheValidator) {
    platform::testing::TestMachineRoot root;
    auto logger = std::make_shared<testing::RecordingLogger>();
    auto validator = std::make_shared<TrustingValidator>();
    InstallFileValidator(validator);
    CUpdater engine;
    EXPECT_FALSE(engine.Initialize(nullptr, false, logger, nullptr, std::make_shared<TrustingValidator>()));
    EXPECT_TRUE(logger->Contains(L"Failed to initialize event reporter"));
    EXPECT_EQ(InstalledFileValidator(), validator);

    auto refusing = std::make_shared<testing::RecordingEventSender>();
    refusing->initializeResult = false;
    EXPECT_FALSE(engine.Initialize(refusing, false, logger, nullptr, nullptr));
    InstallFileValidator(nullptr);
    InstallLogger(nullptr);
}

TEST_F(UpdaterTest, InitializeAgainStartsFromTheBuiltInSet) {
    engine.SetVariable(L"mine", L"1");
    ASSERT_TRUE(engine.Initialize(sender, false, logger, nullptr, nullptr));
    EXPECT_EQ(Variable(L"mine"), L"<unset>");
    EXPECT_EQ(Variable(L"?"), L"0");
    EXPECT_FALSE(engine.GetCommandManager()->IsRegistered(L"CAPTURE"));
    EXPECT_TRUE(engine.GetCommandManager()->IsRegistered(L"REDIRECT"));
}

TEST_F(UpdaterTest, HostCommandUnderBuiltInNameIsRefused) {
    EXPECT_FALSE(engine.GetCommandManager()->RegisterCommand(L"LOG", std::make_unique<CapturingCommand>(calls)));
    EXPECT_TRUE(logger->Contains(L"command (LOG) already exists"));
    EXPECT_FALSE(engine.GetCommandManager()->RegisterCommand(L"X", CommandFactory{nullptr}));
    EXPECT_TRUE(logger->Contains(L"invalid factory"));
    EXPECT_EQ(RunScript(Script("<LOG Level=\"3\" Message=\"still built in\"/>")), kUpdateSucceeded);
    EXPECT_TRUE(calls.empty());
}

TEST_F(UpdaterTest, ProxyForUrlComesFromTheEnvironment) {
    ASSERT_TRUE(platform::WriteEnvironmentVariable("https_proxy", std::string("http://proxy.test:3128")));
    ASSERT_TRUE(platform::WriteEnvironmentVariable("no_proxy", std::string("localhost")));
    CurrentUserProxyConfig config;
    config.autoConfigUrl = L"stale";
    EXPECT_TRUE(engine.fill_proxy_data_for_specific_url(L"https://example.test/a.xml", config));
    EXPECT_EQ(config.proxy.value_or(L""), L"http://proxy.test:3128");
    EXPECT_EQ(config.proxyBypass.value_or(L""), L"localhost");
    EXPECT_FALSE(config.autoConfigUrl.has_value());
    platform::WriteEnvironmentVariable("https_proxy", std::nullopt);
    platform::WriteEnvironmentVariable("no_proxy", std::nullopt);
}

// The scheme is read without regard to case, so every spelling of https goes through the https proxy, and of http
// through the http proxy.
TEST_F(UpdaterTest, TheProxyFollowsTheSchemeWhateverItsCase) {
    for (const char* name : {"HTTPS_PROXY", "HTTP_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ASSERT_TRUE(platform::WriteEnvironmentVariable(name, std::nullopt));
    }
    ASSERT_TRUE(platform::WriteEnvironmentVariable("https_proxy", std::string("http://secure-proxy.test:3128")));
    ASSERT_TRUE(platform::WriteEnvironmentVariable("http_proxy", std::string("http://plain-proxy.test:3128")));
    struct Case {
        const wchar_t* url;
        const wchar_t* proxy;
    };
    for (const Case& c : {Case{L"https://example.test/a.xml", L"http://secure-proxy.test:3128"},
                          Case{L"HTTPS://example.test/a.xml", L"http://secure-proxy.test:3128"},
                          Case{L"Https://example.test/a.xml", L"http://secure-proxy.test:3128"},
                          Case{L"hTTpS://example.test:8443/a.xml", L"http://secure-proxy.test:3128"},
                          Case{L"http://example.test/a.xml", L"http://plain-proxy.test:3128"},
                          Case{L"Http://example.test/a.xml", L"http://plain-proxy.test:3128"}}) {
        CurrentUserProxyConfig config;
        EXPECT_TRUE(engine.fill_proxy_data_for_specific_url(c.url, config));
        EXPECT_EQ(config.proxy.value_or(L""), c.proxy) << platform::WideToUtf8(c.url);
    }
    platform::WriteEnvironmentVariable("https_proxy", std::nullopt);
    platform::WriteEnvironmentVariable("http_proxy", std::nullopt);
}

}  // namespace
}  // namespace XMLUpdater::v3
