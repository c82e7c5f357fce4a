#include "JavaScript/Scriptable/Plugins/CLoggingPlugin.h"
#include "JavaScript/Scriptable/Plugins/CSimpleIPv4UDPPacketSender.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"
#include "platform/console/ConsoleLineWriter.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/UdpSocket.h"
#include "platform/testing/ScopedUserLocale.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <thread>

namespace logging_plugin_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;

// A syslog receiver on a free loopback port that the senders of the test use.
class LoggingPlugin : public ::testing::Test {
protected:
    void SetUp() override {
        int error = 0;
        receiver = platform::UdpSocket::BindLoopback(0, error);
        ASSERT_TRUE(receiver.IsValid()) << error;
        CSimpleIPv4UDPPacketSender::SetPortForTesting(receiver.LocalPort());
        plugin = std::make_shared<CLoggingPlugin>(environment);
    }
    void TearDown() override { CSimpleIPv4UDPPacketSender::SetPortForTesting(0); }
    std::string Next() {
        std::string datagram;
        int error = 0;
        EXPECT_TRUE(receiver.Receive(datagram, error)) << error;
        return datagram;
    }

    platform::UdpSocket receiver;
    TestEnvironmentFactory environment;
    std::shared_ptr<CLoggingPlugin> plugin;
};

struct SyslogCase {
    const char* name;
    const wchar_t* type;
    const wchar_t* text;
    std::string datagram;
};
class SyslogTable : public LoggingPlugin, public ::testing::WithParamInterface<SyslogCase> {};

TEST_P(SyslogTable, OneDatagramWithThePriorityAndTheUtf8Text) {
    const SyslogCase& c = GetParam();
    Call(*plugin, L"WriteToSyslog", {StringValue(c.type), StringValue(c.text)});
    EXPECT_EQ(Next(), c.datagram);
    // Nothing else was sent: the next datagram is the marker.
    Call(*plugin, L"WriteToSyslog", {StringValue(L"debug"), StringValue(L"end")});
    EXPECT_EQ(Next(), "<135>end");
}

INSTANTIATE_TEST_SUITE_P(
    Types, SyslogTable,
    ::testing::Values(SyslogCase{"Emergency", L"emerg", L"a", "<128>a"},
                      SyslogCase{"MixedCaseInfo", L"iNfO", L"hello", "<134>hello"},
                      SyslogCase{"Warn", L"WARN", L"w", "<132>w"},
                      SyslogCase{"NonAscii", L"notice", L"\u00e4\u20ac", "<133>\xC3\xA4\xE2\x82\xAC"},
                      SyslogCase{"EmptyText", L"critical", L"", "<130>"},
                      SyslogCase{"UnknownType", L"loud", L"x", "<131>Invalid Message type: 'loud' - message dropped"}),
    [](const auto& info) { return std::string(info.param.name); });

// In a process that has set the user's locale (the windowed ones have), a type still matches only when it differs
// in ASCII case alone: U+0130 is no "i" and U+212A no "k".
TEST_F(LoggingPlugin, TypesIgnoreOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    ASSERT_TRUE(locale.Active());
    Call(*plugin, L"WriteToSyslog", {StringValue(L"CRITICAL"), StringValue(L"a")});
    EXPECT_EQ(Next(), "<130>a");
    Call(*plugin, L"WriteToSyslog", {StringValue(L"\u0130nfo"), StringValue(L"b")});
    EXPECT_EQ(Next(), "<131>Invalid Message type: '\xC4\xB0nfo' - message dropped");
    Call(*plugin, L"WriteToSyslog", {StringValue(L"cr\u0130tical"), StringValue(L"c")});
    EXPECT_EQ(Next(), "<131>Invalid Message type: 'cr\xC4\xB0tical' - message dropped");
}

TEST_F(LoggingPlugin, ArgumentChecksFailAndCheckedMethodsDoNothing) {
    ScriptVariable result;
    std::vector<ScriptVariable> one = {StringValue(L"info")};
    EXPECT_FALSE(plugin->Execute(L"WriteToSyslog", result, 1, one.data()));
    EXPECT_EQ(TextOf(Call(*plugin, L"GetLastErrorMessage")),
              L"Incorrect number of parameters or invalid types. Number of parameters passed: 1");
    std::vector<ScriptVariable> five = {IntValue(1), StringValue(L"a"), IntValue(2), StringValue(L"b"),
                                        StringValue(L"c")};
    EXPECT_TRUE(plugin->Execute(L"LogMessage", result, 5, five.data()));
    EXPECT_EQ(result.type, ScriptVariableType_Empty);
    EXPECT_FALSE(plugin->Execute(L"LogMessage", result, 4, five.data()));
    EXPECT_EQ(Call(*plugin, L"WriteToTrace", {StringValue(L"t")}).type, ScriptVariableType_Empty);
    EXPECT_EQ(plugin->GetName(), L"logging");
}

TEST_F(LoggingPlugin, AFailedSendIsOnlyLogged) {
    VerboseLog log;
    // A port nobody listens on still accepts the datagram; a refused send needs an unusable destination, so a
    // message larger than any datagram stands in for it.
    const std::wstring huge(70000, L'x');
    Call(*plugin, L"WriteToSyslog", {StringValue(L"info"), StringValue(huge)});
    bool logged = false;
    for (const std::string& message : log.Messages()) {
        logged = logged || message.rfind("Failed to send datagram, Last Error: 0x", 0) == 0;
    }
    EXPECT_TRUE(logged);
}

// What `write` prints on the console.
std::string ConsoleOutputOf(const std::function<void()>& write) {
    int fds[2] = {-1, -1};
    if (::pipe(fds) != 0) return "<no pipe>";
    platform::UniqueFd readEnd(fds[0]);
    platform::UniqueFd writeEnd(fds[1]);
    platform::ConsoleLineWriter::SetOutputForTesting(writeEnd.Get());
    write();
    platform::ConsoleLineWriter::SetOutputForTesting(-1);
    writeEnd.Reset();
    std::string output;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    return output;
}

TEST_F(LoggingPlugin, ConsoleLinesAreUtf8AndWholeAndAreLogged) {
    VerboseLog log;
    const std::string output = ConsoleOutputOf([&] {
        Call(*plugin, L"WriteToConsole", {StringValue(L"caf\u00e9")});
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([t] {
                const std::string line(100, static_cast<char>('a' + t));
                for (int i = 0; i < 50; ++i) platform::ConsoleLineWriter::WriteLine(line);
            });
        }
        for (auto& writer : writers) writer.join();
    });
    ASSERT_EQ(output.rfind("caf\xC3\xA9\n", 0), 0u);
    std::size_t lines = 0;
    for (std::size_t start = 6; start < output.size();) {
        const std::size_t end = output.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = output.substr(start, end - start);
        EXPECT_EQ(line, std::string(100, line[0]));
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, 200u);
    EXPECT_TRUE(Contains(log.Messages(), "[console] caf\xC3\xA9\n"));
}

// A script's text with a URL's user information: the console gets the text as the script wrote it, the log and the
// local logger get it with the user information hidden and the rest kept.
struct SecretCase {
    const char* name;
    const wchar_t* text;
    std::string shown;  // the text as the log and the logger carry it
};
class SecretTable : public LoggingPlugin, public ::testing::WithParamInterface<SecretCase> {};

TEST_P(SecretTable, TheLogAndTheLoggerGetNoUserInformation) {
    const SecretCase& c = GetParam();
    VerboseLog log;
    const std::string console = ConsoleOutputOf([&] { Call(*plugin, L"WriteToConsole", {StringValue(c.text)}); });
    EXPECT_EQ(console, platform::WideToUtf8(c.text) + "\n");
    Call(*plugin, L"WriteToSyslog", {StringValue(L"info"), StringValue(c.text)});
    EXPECT_EQ(Next(), "<134>" + c.shown);
    Call(*plugin, L"WriteToSyslog", {StringValue(c.text), StringValue(L"x")});
    EXPECT_EQ(Next(), "<131>Invalid Message type: '" + c.shown + "' - message dropped");
    const std::vector<std::string> messages = log.Messages();
    EXPECT_TRUE(Contains(messages, "[console] " + c.shown + "\n"));
    for (const std::string& message : messages) EXPECT_EQ(message.find("secret"), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SecretTable,
    ::testing::Values(
        SecretCase{"OneUrl", L"GET https://user:secret@host/ failed", "GET https://[REDACTED]@host/ failed"},
        SecretCase{"ContentUpdateFailure",
                   L"[WARN]: [Content_Download] Content update attempt 1 of 3 failed for URL: "
                   L"https://user:secret@content.example/products/update.xml",
                   "[WARN]: [Content_Download] Content update attempt 1 of 3 failed for URL: "
                   "https://[REDACTED]@content.example/products/update.xml"},
        SecretCase{"TwoUrlsAndText", L"{\"a\":\"http://me:secret@[::1]:8080/p?q\",\"b\":\"ftp://secret@f\u00e9/\"}",
                   "{\"a\":\"http://[REDACTED]@[::1]:8080/p?q\",\"b\":\"ftp://[REDACTED]@f\xC3\xA9/\"}"},
        SecretCase{"NoUrl", L"caf\u00e9 https://host/a@b", "caf\xC3\xA9 https://host/a@b"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace logging_plugin_test
