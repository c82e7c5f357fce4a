/*
 * Checks the messages between installer and UI host at three levels: the bytes ProxyMessage
 * builds, the text it decodes, and the JSON of script calls. A script call can be written and read
 * in two ways, through the ScriptCommandPayload document or directly with BuildScriptCall and
 * ReadCompact. The document is the reference: the direct writing must give the same bytes, and the
 * direct reading must either give the same values or decline, which leaves the text to the
 * document. Captured log lines are part of the result, since a call the document complains about
 * is one the direct reading has to decline.
 */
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

// The direction matters as much as the kind, because the same number carries text one way and none
// the other. Kind 2 with a text is the single byte 02 towards the host, but 02, the text and a NUL
// towards the installer; kind 3 is the reverse.
struct BuildCase {
    const char* name;
    std::uint8_t kind;
    std::wstring text;
    Direction direction;
    MoveVector<unsigned char> bytes;
};

class ProxyMessageBuild : public ::testing::TestWithParam<BuildCase> {};

// The kind is held twice, as a field and as the first byte, and both are checked.
TEST_P(ProxyMessageBuild, BytesOnTheWire) {
    const BuildCase& c = GetParam();
    const ProxyMessage message = ProxyMessage::Build(c.kind, c.text, c.direction);
    EXPECT_EQ(message.kind, c.kind);
    EXPECT_EQ(message.bytes, c.bytes);
}

// A message that carries text ends in a NUL even when the text is empty, giving 02 00. Text stops
// at its first inner NUL, so "ab", NUL, "cd" is sent as "ab"; the explicit length 5 is what brings
// the characters after the NUL into the string. Characters outside ASCII take their UTF-8 length:
// U+20AC becomes three bytes and U+1D11E four.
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
    // True when decoding must log "Invalid payload"; the text is then empty.
    bool invalid;
};

class ProxyMessageDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(ProxyMessageDecode, TextOfAReceivedMessage) {
    InstallCore::testing::LoggedSession log;
    const DecodeCase& c = GetParam();
    EXPECT_EQ(ProxyMessage::DecodeText(c.bytes), c.text);
    // Compares the whole log, so an invalid message must leave this one line and nothing else.
    EXPECT_EQ(log.Messages() == std::vector<std::string>{"Invalid payload"}, c.invalid);
}

// A message with no byte after its kind is invalid. NULs are dropped only from the end: 'a' 00 'b'
// 00 decodes to three characters with the NUL kept in the middle, unlike Build, which would stop
// there. A closing NUL is not required, and a byte that is not UTF-8 becomes U+FFFD without a log
// line.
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
    // The argument is itself JSON, but it travels as a string with its quotes escaped, not as a
    // nested object. Parsing must therefore give back exactly the text that went in.
    const wchar_t* one[] = {L"{\"type\":\"response\"}"};
    const InstallCore::ScriptCommandPayload payload(L"processMessage", one, 1);
    EXPECT_EQ(payload.ToString(),
              L"{\"function\":\"processMessage\",\"params\":[\"{\\\"type\\\":\\\"response\\\"}\"]}");
    InstallCore::ScriptCommandPayload parsed;
    ASSERT_TRUE(parsed.Parse(payload.ToString()));
    EXPECT_EQ(parsed.GetFunctionName(), L"processMessage");
    EXPECT_EQ(parsed.GetParameters(), std::vector<std::wstring>{one[0]});
}

// Parse succeeds because the text is well-formed JSON. The absent name and the params that are not
// an array give empty values, with one log line for each, in this order.
TEST(ScriptCommandPayload, MissingMembersGiveEmptyValuesAndLogLines) {
    InstallCore::testing::LoggedSession log;
    InstallCore::ScriptCommandPayload parsed;
    ASSERT_TRUE(parsed.Parse(L"{\"params\":5}"));
    EXPECT_EQ(parsed.GetFunctionName(), L"");
    EXPECT_TRUE(parsed.GetParameters().empty());
    EXPECT_THAT(log.Messages(), ::testing::ElementsAre("Failed to get script function name",
                                                       "Failed to get script parameters"));
}

// The name and arguments the parser gives for a text, and whether it got there without a log line.
struct ParsedCall {
    std::wstring function;
    std::vector<std::wstring> parameters;
    // True only if Parse succeeded and neither it nor the two getters logged anything.
    bool quiet = false;
};

// Reads a text the reference way. It opens its own log session, so only lines from this parse
// count, and looks at the log after both getters have run because reading the members can log too.
ParsedCall ParseThroughDocument(const std::wstring& text) {
    InstallCore::testing::LoggedSession log;
    InstallCore::ScriptCommandPayload payload;
    ParsedCall call;
    call.quiet = payload.Parse(text);
    call.function = payload.GetFunctionName();
    call.parameters = payload.GetParameters();
    call.quiet = call.quiet && log.Messages().empty();
    return call;
}

struct CallCase {
    const char* name;
    std::wstring function;
    // A last entry of "<null>" is handed over as a null pointer, not as that text.
    std::vector<std::wstring> arguments;
    bool nullArguments;  // the argument list itself is null
};

class ScriptCallOnTheWire : public ::testing::TestWithParam<CallCase> {};

// The call written without the document is the document's text to the byte, and the host reads it back without
// the document to what the document would give.
TEST_P(ScriptCallOnTheWire, SameBytesAsTheDocumentAndReadBackTheSame) {
    const CallCase& c = GetParam();
    std::vector<const wchar_t*> pointers;
    // The pointers borrow the case's strings, which outlive the test body. Each argument therefore
    // ends at its first NUL.
    for (const std::wstring& argument : c.arguments) pointers.push_back(argument.c_str());
    // A null entry stands for an empty argument.
    if (!pointers.empty() && c.arguments.back() == L"<null>") pointers.back() = nullptr;
    // With a null list the count keeps its value, 2 in NullArgumentList, so both writers have to
    // treat the list as absent whatever the count says.
    const wchar_t* const* arguments = c.nullArguments ? nullptr : pointers.data();
    const auto count = static_cast<unsigned>(pointers.size());

    const InstallCore::ScriptCommandPayload document(c.function, arguments, count);
    const ProxyMessage expected =
        ProxyMessage::Build(ProxyMessage::kInvokeScriptAsync, document.ToString(), Direction::ToHost);
    const ProxyMessage written = ProxyMessage::BuildScriptCall(c.function.c_str(), arguments, count);
    EXPECT_EQ(written.kind, ProxyMessage::kInvokeScriptAsync);
    EXPECT_EQ(written.bytes, expected.bytes);

    // A call without arguments is left to the document, which logs that it has none.
    const std::wstring received = ProxyMessage::DecodeText(written.bytes);
    const ParsedCall parsed = ParseThroughDocument(received);
    EXPECT_EQ(parsed.quiet, count > 0 && arguments != nullptr);
    // Both results start with old content, so a reading that appended to them or left them
    // untouched would fail the comparisons below.
    std::wstring function = L"stale";
    std::vector<std::wstring> parameters{L"stale"};
    // The direct reading must succeed exactly when the document reads the same text without a log
    // line.
    ASSERT_EQ(InstallCore::ScriptCommandPayload::ReadCompact(ProxyMessage::TextBytes(written.bytes), function,
                                                             parameters),
              parsed.quiet);
    if (!parsed.quiet) return;
    EXPECT_EQ(function, parsed.function);
    EXPECT_EQ(parameters, parsed.parameters);
}

// Longer than the reading's first room, with escapes and characters of every UTF-8 length.
std::wstring LongText() {
    std::wstring text;
    // One round is 7 characters and 13 bytes in UTF-8 (1+1+1+2+3+4+1), so 300 rounds make 2100
    // characters and 3900 bytes before the quotes and backslashes are escaped.
    for (int i = 0; i < 300; ++i) text += L"ab\"\u00e9\u20ac\U0001D11E\\";
    return text;
}

// Starts at 1 because the arguments are passed as NUL-terminated strings. The 31 characters up to
// 0x1F must be escaped in JSON; 0x7F, added last, need not be.
std::wstring AllControlCharacters() {
    std::wstring text;
    for (wchar_t c = 1; c < 0x20; ++c) text.push_back(c);
    return text + L"\x7f";
}

// No expected bytes are written here: each case only requires that both writers agree and that the
// reading matches. This also covers values that are not characters, such as surrogates on their
// own and 0x110000, one past the last code point, where the direct writer must follow whatever the
// document does.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptCallOnTheWire,
    ::testing::Values(
        CallCase{"NoArguments", L"ready", {}, false},
        CallCase{"NullArgumentList", L"ready", {L"a", L"b"}, true},
        CallCase{"NullArgument", L"processMessage", {L"a", L"<null>"}, false},
        CallCase{"EmptyNameAndArgument", L"", {L""}, false},
        CallCase{"BridgeAnswer",
                 L"processMessage",
                 {L"{\"type\":\"response\",\"requester\":\"page\",\"category\":\"setting\",\"action\":\"got\","
                  L"\"param\":\"{\\\"name\\\":\\\"Installer.ActiveScreen\\\",\\\"value\\\":\\\"progress\\\"}\"}"},
                 false},
        CallCase{"QuotesBackslashesAndSlashes", L"f\"n", {L"\\\"/\\\\", L"a/b"}, false},
        CallCase{"ControlCharacters", L"tab\there", {AllControlCharacters()}, false},
        CallCase{"NonAscii", L"\u00e9t\u00e9", {L"\u20ac \u4e2d\U0001D11E", L"\u00ff\u0100"}, false},
        CallCase{"SurrogatePairInTwoCharacters", L"f", {std::wstring{L'a', wchar_t(0xD834), wchar_t(0xDD1E)}}, false},
        CallCase{"LoneSurrogates", L"f", {std::wstring{wchar_t(0xD834)}, std::wstring{wchar_t(0xDD1E), L'"'}}, false},
        CallCase{"BeyondUnicode", L"f", {std::wstring{wchar_t(0x110000), static_cast<wchar_t>(-1)}}, false},
        CallCase{"ManyArguments", L"f", {L"1", L"2", L"3", L"4", L"5"}, false},
        CallCase{"LongNameAndArguments", LongText(), {LongText(), L"", LongText()}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is raw bytes, so a case can hold broken JSON or broken UTF-8 that the writers would not
// produce.
struct ReadCase {
    const char* name;
    std::string text;  // as it comes on the pipe, in UTF-8
    bool compact;      // taken without the document
};

class ScriptCallRead : public ::testing::TestWithParam<ReadCase> {};

// Whatever the host's quick reading takes, it reads as the document does from the decoded text; the rest is left
// to the document.
TEST_P(ScriptCallRead, TakesOnlyWhatItReadsAsTheDocumentDoes) {
    const ReadCase& c = GetParam();
    // The message is put together by hand, since BuildScriptCall would escape the very text under
    // test.
    MoveVector<unsigned char> bytes{ProxyMessage::kInvokeScriptAsync};
    bytes.insert(bytes.end(), c.text.begin(), c.text.end());
    bytes.push_back(0);
    std::wstring function;
    std::vector<std::wstring> parameters;
    ASSERT_EQ(InstallCore::ScriptCommandPayload::ReadCompact(ProxyMessage::TextBytes(bytes), function, parameters),
              c.compact);
    // When the reading declines, its two results carry no meaning and are not looked at.
    if (!c.compact) return;
    // The reference sees the decoded text, where broken UTF-8 has already been replaced. The
    // direct reading works on the raw bytes and must arrive at the same replacements.
    const ParsedCall parsed = ParseThroughDocument(ProxyMessage::DecodeText(bytes));
    EXPECT_TRUE(parsed.quiet);
    EXPECT_EQ(function, parsed.function);
    EXPECT_EQ(parameters, parsed.parameters);
}

// A call to f with the given text between the brackets of its arguments.
std::string CallWith(const std::string& arguments) {
    // The text goes in unescaped, so it can break the JSON on purpose: "a",1 between the brackets
    // gives a params array that mixes a string and a number.
    return "{\"function\":\"f\",\"params\":[" + arguments + "]}";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptCallRead,
    ::testing::Values(
        ReadCase{"NameOnlyLogsThroughTheDocument", "{\"function\":\"f\"}", false},
        ReadCase{"EmptyParams", CallWith(""), true},
        ReadCase{"Escapes", CallWith(R"("\/\b\f\n\r\t","\"\\","\u00e9\u20AC")"), true},
        ReadCase{"Utf8", CallWith("\"\xC3\xA9\xE2\x82\xAC\xF0\x9D\x84\x9E\""), true},
        ReadCase{"IllFormedUtf8", CallWith("\"\xFF\xC3\",\"\xE2\x82\",\"\xC0\xAF\",\"\xF4\x90\x80\x80\""), true},
        ReadCase{"EncodedSurrogate", CallWith("\"\xED\xA0\x80\""), true},
        ReadCase{"UpToTheFirstNul", CallWith("\"a\"") + std::string("\0tail", 5), true},
        ReadCase{"NulInsideAString", CallWith("\"a") + std::string("\0\"]}", 4), false},
        ReadCase{"NonAsciiOutsideStrings", "{\"function\":\"f\",\"params\":[\"a\"]}\xC2\xA0", false},
        ReadCase{"NulEscape", CallWith(R"("a\u0000b")"), false},
        ReadCase{"SurrogateEscapes", CallWith(R"("\ud834\udd1e")"), false},
        ReadCase{"ShortUnicodeEscape", CallWith(R"("\u12")"), false},
        ReadCase{"UnknownEscape", CallWith(R"("\x")"), false},
        ReadCase{"RawControlCharacter", CallWith("\"a\tb\""), false},
        ReadCase{"Whitespace", "{ \"function\":\"f\",\"params\":[\"a\"]}", false},
        ReadCase{"TrailingWhitespace", CallWith("\"a\"") + " ", false},
        ReadCase{"TrailingText", CallWith("\"a\"") + "x", false},
        ReadCase{"Unterminated", "{\"function\":\"f\",\"params\":[\"a", false},
        ReadCase{"MissingBrace", "{\"function\":\"f\",\"params\":[\"a\"]", false},
        ReadCase{"NumberArgument", CallWith("\"a\",1"), false},
        ReadCase{"TrailingComma", CallWith("\"a\","), false},
        ReadCase{"OtherOrder", "{\"params\":[\"a\"],\"function\":\"f\"}", false},
        ReadCase{"RepeatedName", "{\"function\":\"f\",\"function\":\"g\",\"params\":[\"a\"]}", false},
        ReadCase{"NameNotAString", "{\"function\":5,\"params\":[\"a\"]}", false},
        ReadCase{"Empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace proxy_message_test
