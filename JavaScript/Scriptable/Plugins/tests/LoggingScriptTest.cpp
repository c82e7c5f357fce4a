#include "JavaScript/Scriptable/Plugins/CSimpleIPv4UDPPacketSender.h"
#include "JavaScript/Scriptable/Plugins/tests/ScriptedPlugins.h"
#include "platform/console/ConsoleLineWriter.h"
#include "platform/core/UniqueFd.h"
#include "platform/ipc/UdpSocket.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace logging_script_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;

constexpr char kEndMarker[] = "<135>end of case";

struct LoggingCase {
    const char* name;
    const char* body;  // `l` is the logging plug-in
    const wchar_t* expected;
    std::vector<std::string> datagrams;  // what the receiver gets, in order
};
void PrintTo(const LoggingCase& c, std::ostream* out) { *out << c.name; }

const LoggingCase kCases[] = {
    {"TypesMatchInAnyCase", "return show(l.WriteToSyslog('iNfO', 'hello'));", L"empty", {"<134>hello"}},
    {"EveryTypeHasItsPriority",
     "var types = ['emerg', 'alert', 'critical', 'error', 'warn', 'notice', 'info', 'debug'];\r\n"
     "for (var i = 0; i < types.length; i++) l.WriteToSyslog(types[i], String(i));\r\n"
     "return 'sent';",
     L"sent",
     {"<128>0", "<129>1", "<130>2", "<131>3", "<132>4", "<133>5", "<134>6", "<135>7"}},
    {"TextIsUtf8AfterThePrefix", "l.WriteToSyslog('notice', '\\u00e4\\u20ac'); return 'sent';", L"sent",
     {"<133>\xC3\xA4\xE2\x82\xAC"}},
    {"AnEmptyTextIsThePrefixAlone", "l.WriteToSyslog('WARN', ''); return 'sent';", L"sent", {"<132>"}},
    {"AnUnknownTypeSendsTheDropNotice", "return show(l.WriteToSyslog('loud', 'x'));", L"empty",
     {"<131>Invalid Message type: 'loud' - message dropped"}},
    {"WriteToSyslogNeedsBothArguments", "return failure(l, function () { l.WriteToSyslog('info'); });",
     L"threw:Incorrect number of parameters or invalid types. Number of parameters passed: 1",
     {}},
    {"LogMessageOnlyChecksItsArguments",
     "return [show(l.LogMessage(1, 'a', 2, 'b', 'c')),\r\n"
     "        failure(l, function () { l.LogMessage(1, 'a', 2, 'b'); })].join(',');",
     L"empty,threw:Incorrect number of parameters or invalid types. Number of parameters passed: 4",
     {}},
    {"WriteToTraceDoesNothing", "return [show(l.WriteToTrace('t')), failure(l, function () { l.WriteToTrace(); })].join(',');",
     L"empty,threw:Incorrect number of parameters or invalid types. Number of parameters passed: 0",
     {}},
    {"Identity", "return [l.GetName(), l.GetVersion()].join(',');", L"logging,1", {}},
};

// A receiver on a free loopback port stands in for the syslog daemon.
class LoggingScript : public ::testing::TestWithParam<std::tuple<const wchar_t*, LoggingCase>> {
protected:
    void SetUp() override {
        int error = 0;
        receiver = platform::UdpSocket::BindLoopback(0, error);
        ASSERT_TRUE(receiver.IsValid()) << error;
        CSimpleIPv4UDPPacketSender::SetPortForTesting(receiver.LocalPort());
    }
    void TearDown() override { CSimpleIPv4UDPPacketSender::SetPortForTesting(0); }

    // Every datagram up to the end marker, which this sends itself.
    std::vector<std::string> ReceivedUpToTheMarker() {
        CSimpleIPv4UDPPacketSender sender;
        EXPECT_TRUE(sender.Send(kEndMarker));
        std::vector<std::string> datagrams;
        std::string datagram;
        int error = 0;
        while (receiver.Receive(datagram, error) && datagram != kEndMarker) datagrams.push_back(datagram);
        return datagrams;
    }

    platform::testing::TestMachineRoot root;
    platform::UdpSocket receiver;
};

TEST_P(LoggingScript, DatagramsReachTheLoopbackReceiver) {
    const auto& [engine, c] = GetParam();
    ScriptedPlugins plugins(engine);
    ASSERT_TRUE(plugins.Ready());
    EXPECT_EQ(plugins.Run(std::string("var l = PluginFactory.Create('logging');\r\n") + c.body), c.expected);
    EXPECT_EQ(ReceivedUpToTheMarker(), c.datagrams);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoggingScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::ValuesIn(kCases)),
                         EngineCaseName<LoggingCase>);

class ConsoleScript : public ::testing::TestWithParam<const wchar_t*> {
protected:
    ~ConsoleScript() override { platform::ConsoleLineWriter::SetOutputForTesting(-1); }
};

TEST_P(ConsoleScript, WriteToConsolePrintsOneUtf8LineAndLogsIt) {
    VerboseLog log;
    int fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(fds), 0);
    platform::UniqueFd readEnd(fds[0]);
    platform::UniqueFd writeEnd(fds[1]);
    platform::ConsoleLineWriter::SetOutputForTesting(writeEnd.Get());
    {
        ScriptedPlugins plugins(GetParam());
        ASSERT_TRUE(plugins.Ready());
        EXPECT_EQ(plugins.Run("var l = PluginFactory.Create('logging');\r\n"
                              "l.WriteToConsole('caf\\u00e9');\r\n"
                              "l.WriteToConsole('second');\r\n"
                              "return failure(l, function () { l.WriteToConsole(); });"),
                  L"threw:Incorrect number of parameters or invalid types. Number of parameters passed: 0");
    }
    platform::ConsoleLineWriter::SetOutputForTesting(-1);
    writeEnd.Reset();
    std::string output;
    char buffer[512];
    ssize_t got = 0;
    while ((got = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
    EXPECT_EQ(output, "caf\xC3\xA9\nsecond\n");
    EXPECT_TRUE(Contains(log.Messages(), "[console] caf\xC3\xA9\n"));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConsoleScript, ::testing::ValuesIn(ScriptEngines()),
                         [](const auto& info) { return EngineLabel(info.param); });

}  // namespace
}  // namespace logging_script_test
