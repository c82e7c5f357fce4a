#include "XmlUpdater/Commands/LogCommand.h"
#include "XmlUpdater/Commands/SendEventCommand.h"
#include "XmlUpdater/Commands/SetCustomDimensionCommand.h"
#include "XmlUpdater/Commands/SetVariableCommand.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/tests/Engine/EngineTestSupport.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

namespace XMLUpdater::v3 {
namespace {

using testing::EngineFixture;
using testing::Script;

struct CommandCase {
    const char* name;
    std::string commands;
    int result;
    const wchar_t* logged;  // a line the run logs (exact), or null
    int loggedLevel;        // its level, or -1 for any
};

class SimpleCommand : public ::testing::Test, public EngineFixture {};
class SimpleCommandScript : public SimpleCommand, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(SimpleCommandScript, RunsAsSpecified) {
    engine.SetVariable(L"A", L"B");
    engine.SetVariable(L"two", L"2");
    EXPECT_EQ(RunScript(Script(GetParam().commands)), GetParam().result);
    if (GetParam().logged == nullptr) return;
    const testing::LoggedLine* line = logger->Find(GetParam().logged);
    ASSERT_NE(line, nullptr) << GetParam().name;
    if (GetParam().loggedLevel >= 0) {
        EXPECT_EQ(line->level, GetParam().loggedLevel);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleCommandScript,
    ::testing::Values(
        CommandCase{"SetVarWithoutValue", "<SETVAR Key=\"k\"/>", 1,
                    L"Unable to read key or value attribute of SETVAR command", 1},
        CommandCase{"LogMessage", "<LOG Level=\"3\" Message=\"hello [two]\"/>", 0, L"DPX XML Log: hello 2", 3},
        CommandCase{"LogLevelFromVariable", "<LOG Level=\"[two]\" Message=\"m\"/>", 0, L"DPX XML Log: m", 2},
        CommandCase{"LogLeadingSpace", "<LOG Level=\" 2\" Message=\"m\"/>", 0, L"DPX XML Log: m", 2},
        CommandCase{"LogPlusSign", "<LOG Level=\"+2\" Message=\"m\"/>", 0, L"DPX XML Log: m", 2},
        CommandCase{"LogTrailingSpace", "<LOG Level=\"2 \" Message=\"m\"/>", 0, L"Invalid log level: 2 ", 1},
        CommandCase{"LogNotANumberFallsBack", "<LOG Level=\"high\" Message=\"m\"/>", 0, L"DPX XML Log: m", 1},
        CommandCase{"LogLevelOutOfRange", "<LOG Level=\"7\" Message=\"m\"/>", 1, L"Invalid log level: 7", 1},
        CommandCase{"LogNegativeLevel", "<LOG Level=\"-1\" Message=\"m\"/>", 1, L"Invalid log level: -1", 1},
        CommandCase{"LogWithoutMessage", "<LOG Level=\"1\"/>", 1,
                    L"Unable to read level and/or message attribute of log command", 1},
        CommandCase{"SetCdWithoutValue", "<SET_CD Name=\"n\"/>", 1,
                    L"Unable to read name or value attribute of SET_CD command", 1},
        CommandCase{"SetCdWithoutName", "<SET_CD Value=\"v\"/>", 1,
                    L"Unable to read name or value attribute of SET_CD command", 1},
        CommandCase{"SendEventLegacyWithoutName", "<SEND_EVENT ec=\"c\"/>", 0,
                    L"Invalid arguments passed to SEND_EVENT command", 1},
        CommandCase{"SendEventLegacy", "<SEND_EVENT Name=\"n\"/>", 0, L"Unexpected call to legacy SEND_EVENT command",
                    3}),
    [](const ::testing::TestParamInfo<CommandCase>& info) { return std::string(info.param.name); });

struct SecretLogCase {
    const char* name;
    std::string commands;
    const wchar_t* logged;  // the whole line
};

class LogCommandSecret : public SimpleCommand, public ::testing::WithParamInterface<SecretLogCase> {};

// LOG's message is the script's: a URL in it keeps host, port and path in the line, never its user information;
// text that names no scheme stays as written.
TEST_P(LogCommandSecret, LogsTheMessageWithoutTheUserInformationOfItsUrl) {
    EXPECT_EQ(RunScript(Script(GetParam().commands)), 0);
    EXPECT_NE(logger->Find(GetParam().logged), nullptr);
    for (const testing::LoggedLine& line : logger->lines) {
        EXPECT_EQ(line.message.find(L"s3cr3tPW"), std::wstring::npos) << platform::WideToUtf8(line.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogCommandSecret,
    ::testing::Values(
        SecretLogCase{"Literal",
                      "<LOG Level=\"3\" Message=\"GET https://user:s3cr3tPW@127.0.0.1:1/u.xml as user:pw@h\"/>",
                      L"DPX XML Log: GET https://[REDACTED]@127.0.0.1:1/u.xml as user:pw@h"},
        SecretLogCase{"Substituted",
                      "<SETVAR Key=\"url\" Value=\"https://user:s3cr3tPW@127.0.0.1:1/u.xml\"/>"
                      "<LOG Level=\"2\" Message=\"from [url] on\"/>",
                      L"DPX XML Log: from https://[REDACTED]@127.0.0.1:1/u.xml on"}),
    [](const ::testing::TestParamInfo<SecretLogCase>& info) { return std::string(info.param.name); });

TEST_F(SimpleCommand, SetVarExpandsKeyAndValue) {
    engine.SetVariable(L"A", L"B");
    ASSERT_EQ(RunScript(Script("<SETVAR Key=\"[A]\" Value=\"v[A]\"/><SETVAR Key=\"C\" Value=\"[B]\"/>")), 0);
    EXPECT_EQ(Variable(L"B"), L"vB");
    EXPECT_EQ(Variable(L"C"), L"vB");
}

TEST_F(SimpleCommand, SetCdPrefersFullName) {
    engine.SetVariable(L"v", L"value");
    ASSERT_EQ(
        RunScript(Script("<SET_CD Name=\"short\" FullName=\"long\" Value=\"[v]\"/><SET_CD Name=\"n\" Value=\"x\"/>")),
        0);
    ASSERT_EQ(sender->dimensions.size(), 2u);
    EXPECT_EQ(sender->dimensions[0], (std::pair<std::wstring, std::wstring>(L"long", L"value")));
    EXPECT_EQ(sender->dimensions[1], (std::pair<std::wstring, std::wstring>(L"n", L"x")));
}

TEST_F(SimpleCommand, SetCdFailsWhenTheSenderFails) {
    sender->result = false;
    EXPECT_EQ(RunScript(Script("<SET_CD Name=\"n\" Value=\"v\"/>")), kUpdateScriptFailed);
}

TEST_F(SimpleCommand, SendEventPassesValuesAndDefaultLabel) {
    sender->result = false;  // the sender's answer never fails SEND_EVENT
    engine.SetVariable(L"x", L"X");
    ASSERT_EQ(RunScript(Script("<SEND_EVENT ec=\"cat\" ea=\"act [x]\" r2=\"two\"/>"
                         "<SEND_EVENT ec=\"c\" ea=\"a\" el=\"[x]\" r1=\"1\" r5=\"5\"/><SEND_EVENT Name=\"[x]\"/>")),
              0);
    ASSERT_EQ(sender->events.size(), 3u);
    EXPECT_EQ(sender->events[0].values, (std::vector<std::wstring>{L"cat", L"act X", L"default", L"<null>", L"two",
                                                                   L"<null>", L"<null>", L"<null>"}));
    EXPECT_EQ(sender->events[1].values,
              (std::vector<std::wstring>{L"c", L"a", L"X", L"1", L"<null>", L"<null>", L"<null>", L"5"}));
    EXPECT_EQ(sender->events[2].values, (std::vector<std::wstring>{L"Invalid", L"X", L"<null>", L"<null>", L"<null>",
                                                                   L"<null>", L"<null>", L"<null>"}));
}

struct DirectCase {
    const char* name;
    std::unique_ptr<ICommand> (*create)();
    const wchar_t* logged;
};

class WithoutCollaborators : public ::testing::TestWithParam<DirectCase> {};

// Called directly, the way a host's own code might: a missing sender is tolerated, a missing substitutor is not.
TEST_P(WithoutCollaborators, BehaveAsSpecified) {
    platform::testing::TestMachineRoot root;
    auto logger = std::make_shared<testing::RecordingLogger>();
    InstallLogger(logger);
    std::unique_ptr<ICommand> command = GetParam().create();
    AttributeTable table{{L"Key", L"k"}, {L"Value", L"v"}, {L"Level", L"1"}, {L"Message", L"m"}, {L"Name", L"n"}};
    CSubstitutionManager substitutor;
    const bool withoutSender = command->Execute(table, &substitutor, nullptr);
    const bool withoutSubstitutor =
        command->Execute(table, nullptr, std::make_shared<testing::RecordingEventSender>());
    EXPECT_FALSE(withoutSubstitutor);
    EXPECT_TRUE(logger->Contains(L"invalid substitutor"));
    EXPECT_TRUE(withoutSender);
    if (GetParam().logged != nullptr) {
        EXPECT_TRUE(logger->Contains(GetParam().logged));
    }
    InstallLogger(nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WithoutCollaborators,
    ::testing::Values(DirectCase{"SetVar", &CSetVariableCommand::Create, nullptr},
                      DirectCase{"Log", &CLogCommand::Create, nullptr},
                      DirectCase{"SetCd", &CSetCustomDimensionCommand::Create,
                                 L"Encountered SET_CD, but no event reporter was defined"},
                      DirectCase{"SendEvent", &CSendEventCommand::Create,
                                 L"Encountered SEND_EVENT, but no event reporter was defined"}),
    [](const ::testing::TestParamInfo<DirectCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace XMLUpdater::v3
