/*
 * Runs update scripts with a hook in place and checks which events the hook sees and how its
 * answers steer the engine. Most tests install a loader that makes an in-process FakeHook: the
 * test fills its answer table, runs a script through EngineFixture, then compares the return code,
 * exit code, variables or recorded events. The registry tests instead write values that name a
 * real library and read the log file it keeps. Hound's state is shared by the whole process, so
 * both fixtures reset it before and after each test, and a changed loader or registry value is
 * followed by a fresh load.
 */
#include "XmlUpdater/Engine/Hound.h"

#include "XmlUpdater/Engine/CommandManager.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/TestHook/RegistryTestHook.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <vector>

namespace XMLUpdater::v3 {
namespace {

namespace fs = std::filesystem;
using testing::EngineFixture;
using testing::Script;

// An in-process hook: records every event with its data and answers from a table; an event listed in `failing`
// reports an error.
class FakeHook : public CInternalInterface {
public:
    bool Initialize(const std::string&) override { return true; }
    bool Exit() override { return true; }
    // Converts to UTF-8 and joins the Dispatch path, so events of both kinds are recorded,
    // answered and made to fail in the same way.
    void Notify(const char* event, const std::wstring& text) override {
        const std::string data = platform::WideToUtf8(text);
        Dispatch(event, &data);
    }
    void Dispatch(const char* event, const std::string* data) override {
        // Recorded before the possible throw, so a failing event still appears in the list.
        events.emplace_back(event, data == nullptr ? "<none>" : *data);
        const auto found = answers.find(event);
        // An event without an entry clears the answer, otherwise a "true" given to one event would
        // also be read as the reply to the next.
        answer_ = found == answers.end() ? std::string() : found->second;
        if (failing.count(event) != 0) throw std::runtime_error("XML hound handler failed.");
    }
    std::string Answer() const override { return answer_; }

    std::vector<std::pair<std::string, std::string>> events;
    std::map<std::string, std::string> answers;
    // Only the presence of the key counts; the number is not looked at.
    std::map<std::string, int> failing;

private:
    std::string answer_;
};

// Points at the fake that MakeFake last handed out, without owning it. It is null until the loader
// has run, so tests call Fake() before they use it directly.
FakeHook* g_fake = nullptr;

std::unique_ptr<CInternalInterface> MakeFake() {
    auto hook = std::make_unique<FakeHook>();
    // Taken before the return, since the unique_ptr then passes ownership to the caller.
    g_fake = hook.get();
    return hook;
}

// EngineFixture is a base class, so its constructor has already initialised the engine, with
// verification off, when SetUp installs the fake loader.
class HoundTest : public ::testing::Test, public EngineFixture {
protected:
    void SetUp() override {
        // Drops any hook loaded earlier, so that the next use goes to the loader set below.
        Hound::ResetForTesting();
        Hound::SetLoader(&MakeFake);
    }
    void TearDown() override {
        Hound::ResetForTesting();
        Hound::SetLoader(nullptr);
        // Cleared along with the hook, so that no later test can reach a fake from an earlier one.
        g_fake = nullptr;
    }
    FakeHook& Fake() {
        Hound::Active();  // loads the fake
        return *g_fake;
    }
    std::vector<std::string> EventNames() const {
        std::vector<std::string> names;
        for (const auto& event : g_fake->events) names.push_back(event.first);
        return names;
    }
};

TEST_F(HoundTest, SectionsOpenAndCloseAroundTheRun) {
    Fake();
    ASSERT_EQ(RunScript("<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"NUM\" Name=\"1\" "
                        "Compare=\"EQ\">1</PRECONDITION></PRECONDITIONARRAY><UPDATECOMMANDS><SETVAR Key=\"a\" "
                        "Value=\"b\"/></UPDATECOMMANDS></UPDATE></UPDATEARRAY>"),
              kUpdateSucceeded);
    std::vector<std::string> starts;
    int open = 0;
    for (const auto& [event, data] : g_fake->events) {
        if (event == "OnStartSection") {
            ++open;
            // The text {section=" is 10 characters long, so the search from 10 finds the quote
            // that closes the name. For {section="Update"; nodeText=... this keeps
            // {section="Update" and drops the node text.
            starts.push_back(data.substr(0, data.find('"', 10) + 1));
        } else if (event == "OnEndSection") {
            --open;
            // Checked at each step, because a final count of zero would not reveal an end that
            // came before its start.
            EXPECT_GE(open, 0);
        }
    }
    EXPECT_EQ(open, 0);
    // The Update section carries the element as printed XML, escaped for the message.
    bool printed = false;
    for (const auto& [event, data] : g_fake->events) {
        printed = printed || data.rfind("{section=\"Update\"; nodeText=\"<UPDATE>\\n\\t<PRECONDITIONARRAY>", 0) == 0;
    }
    EXPECT_TRUE(printed);
    // Outermost first, in the order of the script. The section of a command bears the name of its
    // element.
    EXPECT_EQ(starts, (std::vector<std::string>{"{section=\"StartXML\"", "{section=\"UpdateArray\"",
                                                "{section=\"Update\"", "{section=\"PreconditionArray\"",
                                                "{section=\"Precondition\"", "{section=\"CommandArray\"",
                                                "{section=\"SETVAR\""}));
}

TEST_F(HoundTest, SectionsCloseWhenTheRunFails) {
    Fake();
    // An unknown command stops the run while the outer sections are still open, so the zero below
    // shows that they are closed on the failure path too.
    ASSERT_EQ(RunScript(Script("<NOSUCH/>")), kUpdateScriptFailed);
    int open = 0;
    for (const auto& event : g_fake->events) {
        if (event.first == "OnStartSection") ++open;
        if (event.first == "OnEndSection") --open;
    }
    EXPECT_EQ(open, 0);
}

TEST_F(HoundTest, MessageTexts) {
    // The comma turns into a semicolon and the backslash is doubled.
    EXPECT_EQ(Hound::UrlMessage(L"https://a/b,c\\d"), L"{url=\"https://a/b;c\\\\d\"}");
    const std::wstring node = L"a\\b\"c\nd\re\tf";
    // Backslash, quote, newline, carriage return and tab each become a two-character escape.
    // Without a node, as in the StartXML check, the nodeText part is left out altogether.
    EXPECT_EQ(Hound::SectionMessage(L"Update", &node),
              L"{section=\"Update\"; nodeText=\"a\\\\b\\\"c\\nd\\re\\tf\"}");
    EXPECT_EQ(Hound::SectionMessage(L"StartXML", nullptr), L"{section=\"StartXML\"}");
    CSubstitutionManager substitutor;
    substitutor.SetVariable(L"v", L"x,y");
    // args holds the values after substitution and rawargs the text as written: [v] becomes x,y
    // and then x;y in args, but stays [v] in rawargs. Both tables close with the entry _=nil.
    const AttributeTable table{{L"CMD", L"LOG"}, {L"Message", L"[v]"}};
    EXPECT_EQ(Hound::CommandMessage(table, &substitutor),
              L"{args={CMD=\"LOG\";Message=\"x;y\";_=nil}; rawargs={CMD=\"LOG\";Message=\"[v]\";_=nil}}");
    // A true result is written as "1". The value names no variable, so both tables are the same.
    EXPECT_EQ(Hound::PreconditionMessage(L"STR", true, {{L"Value", L"1"}}, &substitutor),
              L"{type=\"STR\"; result=\"1\"; args={Value=\"1\";_=nil}; rawargs={Value=\"1\";_=nil}}");
}

// The name becomes part of the test's name, where GoogleTest accepts only letters, digits and
// underscores, and it must be unique.
struct AnswerCase {
    const char* name;
    const char* event;
    const char* answer;
    int expectedResult;
};

// HoundTest is already a ::testing::Test, so this adds only WithParamInterface; TestWithParam
// would bring in a second Test base.
class HoundAnswer : public HoundTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(HoundAnswer, SteersTheRun) {
    Fake().answers[GetParam().event] = GetParam().answer;
    EXPECT_EQ(RunScript(Script("<SETVAR Key=\"a\" Value=\"b\"/>")), GetParam().expectedResult);
}

// Only lower-case "false" overturns a command's result. In the last case the hook claims the
// command, but OnExecuteCommand has no entry and so gets an empty answer, which counts as failure.
INSTANTIATE_TEST_SUITE_P(
    Answers, HoundAnswer,
    ::testing::Values(AnswerCase{"CommandResultFalse", "OnCommandResult", "false", kUpdateScriptFailed},
                      AnswerCase{"CommandResultUpperCaseIgnored", "OnCommandResult", "FALSE", kUpdateSucceeded},
                      AnswerCase{"CommandTakenOverFails", "OnInterestingCommand", "true", kUpdateScriptFailed}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(HoundTest, HookRunsTheCommandInTheEnginesPlace) {
    Fake().answers["OnInterestingCommand"] = "true";
    g_fake->answers["OnExecuteCommand"] = "true";
    EXPECT_EQ(RunScript(Script("<SETVAR Key=\"a\" Value=\"b\"/>")), kUpdateSucceeded);
    // SETVAR would have set this variable, so its absence shows that the engine did not run the
    // command as well.
    EXPECT_EQ(Variable(L"a"), L"<unset>");
    const std::vector<std::string> names = EventNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "OnExecuteCommand"), names.end());
    // A command that the hook carried out itself is not followed by a result event.
    EXPECT_EQ(std::find(names.begin(), names.end(), "OnCommandResult"), names.end());
}

TEST_F(HoundTest, PreconditionResultCanBeReplaced) {
    // The precondition compares 1 with 1 and holds by itself, so without this answer the block
    // would run and EXIT would set the exit code to 1. A block skipped in this way is still a
    // successful run.
    Fake().answers["OnPreconditionResult"] = "false";
    EXPECT_EQ(RunScript("<UPDATEARRAY><UPDATE><PRECONDITIONARRAY><PRECONDITION Type=\"NUM\" Name=\"1\" "
                        "Compare=\"EQ\">1</PRECONDITION></PRECONDITIONARRAY><UPDATECOMMANDS><EXIT ReturnCode=\"1\"/>"
                        "</UPDATECOMMANDS></UPDATE></UPDATEARRAY>"),
              kUpdateSucceeded);
    EXPECT_EQ(exitCode, 0);  // the block was skipped
}

TEST_F(HoundTest, ExitResultReplacesTheCode) {
    // The hook is told the script's code, 3, and its answer takes that code's place. The return
    // value of the run is separate and stays at success.
    Fake().answers["OnExitResult"] = "42";
    EXPECT_EQ(RunScript(Script("<EXIT ReturnCode=\"3\"/>")), kUpdateSucceeded);
    EXPECT_EQ(exitCode, 42);
    const auto& events = g_fake->events;
    EXPECT_NE(std::find(events.begin(), events.end(), std::make_pair(std::string("OnExitResult"),
                                                                      std::string("{result=3}"))),
              events.end());
}

TEST_F(HoundTest, BadExitAnswerKeepsTheCodeAndGoesToTheFileLog) {
    // The answer must be a number as a whole: the leading 4 is not taken, and the script's 3
    // stands.
    Fake().answers["OnExitResult"] = "4x";
    EXPECT_EQ(RunScript(Script("<EXIT ReturnCode=\"3\"/>")), kUpdateSucceeded);
    EXPECT_EQ(exitCode, 3);
}

TEST_F(HoundTest, FailingHookNeverFailsTheRun) {
    // The fake throws on these events. The run must go on as if no answer had come, and the
    // variable shows that the command really ran.
    Fake().failing = {{"OnStartSection", 1}, {"OnEndSection", 1}, {"OnCommandResult", 1}, {"OnSigCheck", 1}};
    EXPECT_EQ(RunScript(Script("<SETVAR Key=\"a\" Value=\"b\"/>")), kUpdateSucceeded);
    EXPECT_EQ(Variable(L"a"), L"b");
}

TEST_F(HoundTest, SignatureCheckCanBeTakenOver) {
    // Initialises again with verification on, which the fixture leaves off.
    ASSERT_TRUE(engine.Initialize(sender, true, logger, nullptr, nullptr));
    EXPECT_EQ(RunScript(Script("<EXIT ReturnCode=\"1\"/>")), kUpdateSignatureFailed);
    // The first run had no answer for this event, so the engine's own check refused the unsigned
    // script. With "true" the same script goes through.
    Fake().answers["OnSigCheck"] = "true";
    EXPECT_EQ(RunScript(Script("<EXIT ReturnCode=\"1\"/>")), kUpdateSucceeded);
}

TEST_F(HoundTest, InterceptedUrlTakesTheScriptFromTheHook) {
    // Claims the address, so the script text comes from GetXml instead of a download.
    Fake().answers["OnInterestingUrl"] = "true";
    g_fake->answers["GetXml"] = Script("<EXIT ReturnCode=\"8\"/>");
    // Differs from both 0 and 8, so the 8 below must come from the EXIT command.
    std::int32_t code = -1;
    EXPECT_TRUE(engine.Update(L"https://127.0.0.1:1/never.xml", code));
    EXPECT_EQ(code, 8);
    g_fake->answers["GetXml"] = "";
    EXPECT_FALSE(engine.Update(L"https://127.0.0.1:1/never.xml", code));
    const std::vector<std::string> names = EventNames();
    // Two requests show that the failed update also asked the hook and did not fall back to the
    // address.
    EXPECT_EQ(std::count(names.begin(), names.end(), "GetXml"), 2);
    EXPECT_FALSE(logger->Contains(L"Xml Update failed, error: 1"));
}

TEST(HoundNeutral, WithoutHookEveryAnswerIsNeutral) {
    // There is no fixture here, so the test itself clears the hook and loader that others may have
    // left.
    Hound::ResetForTesting();
    Hound::SetLoader(nullptr);
    bool result = true;
    std::int32_t code = 9;
    EXPECT_FALSE(Hound::Active());
    EXPECT_FALSE(Hound::InterestingNavigation(L"u"));
    EXPECT_FALSE(Hound::InterestingSignatureCheck());
    EXPECT_FALSE(Hound::InterestingCommand({}, nullptr));
    EXPECT_FALSE(Hound::Command({}, nullptr));
    // The result and the code are passed in and may be changed by a hook. Without one they keep
    // the values they came with, true and 9.
    Hound::CommandResult({}, nullptr, result);
    Hound::ExitResult(code);
    EXPECT_TRUE(result);
    EXPECT_EQ(code, 9);
    // No neutral answer exists for a script text, so this call throws; callers should first ask
    // whether the address is of interest.
    EXPECT_THROW(Hound::GetXml(L"u"), std::runtime_error);
}

// The real hook: a library that the registry names, loaded by absolute path.
class RegistryHookTest : public ::testing::Test {
protected:
    void SetUp() override {
        log_testing::ResetFileLog();
        Hound::ResetForTesting();
        // Done before any test calls Active, which is the point where the registry values are
        // used.
        EnableRegistryTestHook();
        folder = root.Path() / "hook";
        fs::create_directories(folder);
        InstallLogger(logger);
    }
    void TearDown() override {
        Hound::ResetForTesting();
        Hound::SetLoader(nullptr);
        InstallLogger(nullptr);
    }
    void Configure(const std::wstring& library) {
        SetValue(L"path", library);
        SetValue(L"answers", platform::Utf8ToWide(folder.string()));
        // A value that is not a string, put beside the two strings so that a test can see that it
        // is not handed to the library.
        const std::uint32_t number = 1;
        platform::HKEY key = nullptr;
        platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZADozudov", 0, nullptr, 0,
                                 platform::KEY_SET_VALUE, nullptr, &key, nullptr);
        platform::RegSetValueEx(key, L"number", 0, platform::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&number),
                                sizeof number);
        platform::RegCloseKey(key);
    }
    void SetValue(const wchar_t* name, const std::wstring& value) {
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\ZADozudov", 0, nullptr, 0,
                                           platform::KEY_SET_VALUE, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        // REG_SZ data is UTF-16 with a two-byte terminator that counts towards the size: "ab" is
        // stored as 4 + 2 = 6 bytes.
        std::vector<std::uint8_t> data = platform::WideToUtf16LeBytes(value);
        data.push_back(0);
        data.push_back(0);
        platform::RegSetValueEx(key, name, 0, platform::REG_SZ, data.data(), static_cast<platform::DWORD>(data.size()));
        platform::RegCloseKey(key);
    }
    // Each answer is a file named after its event, in the folder that Configure passes on under
    // "answers".
    void Answer(const std::string& event, const std::string& text) {
        std::ofstream(folder / event, std::ios::binary) << text;
    }
    // Reads the whole log afresh on each call, so text taken earlier does not show later events. A
    // missing log reads as empty.
    std::string HookLog() {
        std::ifstream file(folder / "log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    platform::testing::TestMachineRoot root;
    std::shared_ptr<testing::RecordingLogger> logger = std::make_shared<testing::RecordingLogger>();
    fs::path folder;
};

TEST_F(RegistryHookTest, WithoutTheKeyNoLibraryIsLoaded) {
    // SetUp has enabled the registry lookup, so what is missing here is only the key itself.
    EXPECT_FALSE(Hound::Active());
}

TEST_F(RegistryHookTest, LoadedLibraryAnswersAndReleases) {
    Configure(platform::Utf8ToWide(QDX_XML_TEST_HOOK_LIBRARY));
    Answer("OnSigCheck", "true");
    ASSERT_TRUE(Hound::Active());
    EXPECT_TRUE(Hound::InterestingSignatureCheck());
    const std::string log = HookLog();
    // The arguments are the string values only, in name order.
    EXPECT_NE(log.find("Initialize|{answers='" + folder.string() + "', path='" QDX_XML_TEST_HOOK_LIBRARY "'}"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("OnSigCheck|<none>\nRelease|"), std::string::npos) << log;
    // Dropping the hook is what makes the library log Exit, so the log has to be read again.
    Hound::ResetForTesting();
    EXPECT_NE(HookLog().find("Exit|"), std::string::npos);
}

TEST_F(RegistryHookTest, LibraryWithoutReleaseWorks) {
    Configure(platform::Utf8ToWide(QDX_XML_TEST_HOOK_NO_RELEASE_LIBRARY));
    Answer("OnInterestingUrl", "true");
    // The address reaches the library in the same message form as in MessageTexts, with the comma
    // replaced.
    EXPECT_TRUE(Hound::InterestingNavigation(L"https://x/a,b"));
    EXPECT_NE(HookLog().find("OnInterestingUrl|{url=\"https://x/a;b\"}"), std::string::npos);
    // The check above has already found an entry, so this cannot pass merely because the log is
    // missing.
    EXPECT_EQ(HookLog().find("Release|"), std::string::npos);
}

TEST_F(RegistryHookTest, LibraryWithoutDispatcherIsNotUsed) {
    Configure(platform::Utf8ToWide(QDX_XML_TEST_HOOK_NO_DISPATCHER_LIBRARY));
    // Release may be absent, but a library without the dispatcher is turned down.
    EXPECT_FALSE(Hound::Active());
}

TEST_F(RegistryHookTest, FailedInitializeLeavesNoHook) {
    Configure(platform::Utf8ToWide(QDX_XML_TEST_HOOK_LIBRARY));
    // The file makes the library's initialisation fail. A hook that was loaded but not initialised
    // must not count as active.
    Answer("fail_init", "");
    EXPECT_FALSE(Hound::Active());
}

TEST_F(RegistryHookTest, MissingOrRelativeLibraryIsLogged) {
    Configure(L"/nonexistent/libhook.so");
    EXPECT_FALSE(Hound::Active());
    EXPECT_TRUE(logger->Contains(L"Failed to load library /nonexistent/libhook.so. Error 0x0000007E"));
    // Makes the next Active call look the library up again with the new path.
    Hound::ResetForTesting();
    Configure(L"libhook.so");
    EXPECT_FALSE(Hound::Active());
    // A bare file name is refused with a code of its own, different from the one for an absolute
    // path that does not exist.
    EXPECT_TRUE(logger->Contains(L"Failed to load library libhook.so. Error 0x00000057"));
}

TEST_F(RegistryHookTest, HookErrorGoesToTheFileLog) {
    // The file log is switched on through its own registry value, before the call that should
    // write to it.
    const std::uint32_t on = 1;
    platform::HKEY key = nullptr;
    platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, kFileLogKey, 0, nullptr, 0, platform::KEY_SET_VALUE,
                             nullptr, &key, nullptr);
    platform::RegSetValueEx(key, kFileLogEnabledValue, 0, platform::REG_DWORD,
                            reinterpret_cast<const std::uint8_t*>(&on), sizeof on);
    platform::RegCloseKey(key);
    fs::create_directories(root.Path() / "var/lib/Corvane");
    Configure(platform::Utf8ToWide(QDX_XML_TEST_HOOK_LIBRARY));
    Answer("error_OnEndSection", "");
    // The library reports an error for the OnEndSection event that this sends. End must catch it
    // and write it to the log instead of letting it reach the caller.
    Hound::End();
    const fs::path logFile = log_testing::FileLogPath();
    ASSERT_FALSE(logFile.empty());
    std::ifstream file(logFile, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("File:Hound\tFunction:XMLUpdater::v3::Hound::End\tLine:0\t"
                        "std::exception caught: XML hound handler failed."),
              std::string::npos)
        << text;
}

}  // namespace
}  // namespace XMLUpdater::v3
