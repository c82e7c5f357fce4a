#include "InstallCore/src/UIProxy/ProxyMessage.h"
#include "InstallCore/src/UIProxy/ScriptCommandPayload.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace proxy_message_test {
namespace {

using InstallCore::MoveVector;
using InstallCore::ProxyMessage;
using Direction = InstallCore::ProxyMessage::Direction;

struct BuildCase {
    const char* name;
    std::uint8_t kind;
    std::wstring text;
    Direction direction;
    MoveVector<unsigned char> bytes;
};

class ProxyMessageBuild : public ::testing::TestWithParam<BuildCase> {};

TEST_P(ProxyMessageBuild, BytesOnTheWire) {
    const BuildCase& c = GetParam();
    const ProxyMessage message = ProxyMessage::Build(c.kind, c.text, c.direction);
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.bytes, c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyMessageBuild,
    ::testing::Values(
        BuildCase{"Minimize", 1, L"", Direction::ToHost, {0x01}},
        BuildCase{"ExitIgnoresText", 2, L"ignored", Direction::ToHost, {0x02}},
        BuildCase{"EnableCloseTrue", 4, L"true", Direction::ToHost, {0x04, 0x74, 0x72, 0x75, 0x65, 0x00}},
        BuildCase{"EnableCloseFalse", 4, L"false", Direction::ToHost, {0x04, 'f', 'a', 'l', 's', 'e', 0x00}},
        BuildCase{"ScriptTwoByteUtf8", 3, L"\u00e9", Direction::ToHost, {0x03, 0xC3, 0xA9, 0x00}},
        BuildCase{"FlowStartIgnoresText", 1, L"ignored", Direction::ToInstaller, {0x01}},
        BuildCase{"NotifyFourByteUtf8", 2, L"\u20ac\U0001D11E", Direction::ToInstaller,
                  {0x02, 0xE2, 0x82, 0xAC, 0xF0, 0x9D, 0x84, 0x9E, 0x00}},
        BuildCase{"NotifyEmpty", 2, L"", Direction::ToInstaller, {0x02, 0x00}},
        BuildCase{"NotifyEndsAtInnerNul", 2, std::wstring(L"ab\0cd", 5), Direction::ToInstaller,
                  {0x02, 'a', 'b', 0x00}},
        BuildCase{"KindTwoToHostHasNoText", 2, L"text", Direction::ToHost, {0x02}},
        BuildCase{"KindThreeToInstallerHasNoText", 3, L"text", Direction::ToInstaller, {0x03}}),
    [](const auto& info) { return std::string(info.param.name); });

struct DecodeCase {
    const char* name;
    MoveVector<unsigned char> bytes;
    std::wstring text;
    bool invalid;
};

class ProxyMessageDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ProxyMessageDecode, TextOfAReceivedMessage) {
    InstallCore::testing::LoggedSession log;
    const DecodeCase& c = GetParam();
    EXPECT_EQ(ProxyMessage::DecodeText(c.bytes), c.text);
    EXPECT_EQ(log.Messages() == std::vector<std::string>{"Invalid payload"}, c.invalid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ProxyMessageDecode,
    ::testing::Values(DecodeCase{"Empty", {}, L"", true}, DecodeCase{"KindOnly", {0x02}, L"", true},
                      DecodeCase{"TrailingNulsDropped", {0x02, 'a', 'b', 'c', 0x00, 0x00}, L"abc", false},
                      DecodeCase{"WithoutNul", {0x02, 'x'}, L"x", false},
                      DecodeCase{"Utf8", {0x02, 0xC3, 0xA9, 0x00}, L"\u00e9", false},
                      DecodeCase{"InnerNulKept", {0x02, 'a', 0x00, 'b', 0x00}, std::wstring(L"a\0b", 3), false},
                      DecodeCase{"IllFormedBecomesReplacement", {0x02, 0xFF, 0x00}, L"\uFFFD", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptCommandPayload, CompactObjectWithParamsOnlyWhenThereAreArguments) {
    EXPECT_EQ(InstallCore::ScriptCommandPayload(L"processMessage", nullptr, 0).ToString(),
              L"{\"function\":\"processMessage\"}");
    const wchar_t* one[] = {L"{\"type\":\"response\"}"};
    const InstallCore::ScriptCommandPayload payload(L"processMessage", one, 1);
    EXPECT_EQ(payload.ToString(),
              L"{\"function\":\"processMessage\",\"params\":[\"{\\\"type\\\":\\\"response\\\"}\"]}");
    InstallCore::ScriptCommandPayload parsed;
    ASSERT_TRUE(parsed.Parse(payload.ToString()));
    EXPECT_EQ(parsed.GetFunctionName(), L"processMessage");
    EXPECT_EQ(parsed.GetParameters(), std::vector<std::wstring>{one[0]});
}

TEST(ScriptCommandPayload, MissingMembersGiveEmptyValuesAndLogLines) {
    InstallCore::testing::LoggedSession log;
    InstallCore::ScriptCommandPayload parsed;
    ASSERT_TRUE(parsed.Parse(L"{\"params\":5}"));
    EXPECT_EQ(parsed.GetFunctionName(), L"");
    EXPECT_TRUE(parsed.GetParameters().empty());
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre("Failed to get script function name",
                                                       "Failed to get script parameters"));
}

}  // namespace
}  // namespace proxy_message_test
