#include "InstallCore/src/UIProxy/FlowProxy.h"

#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/UIProxy/UIProxyTestSupport.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace flow_proxy_test {
namespace {

using InstallCore::FlowProxy;
using InstallCore::MoveVector;
using InstallCore::NamedPipeServer;
using InstallCore::PeerIdentity;
using InstallCore::testing::Mailbox;
using InstallCore::testing::RecordingPresenter;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

struct ConsoleCase {
    const char* name;
    std::wstring text;
    bool console;
    int level;
    std::size_t skip;
};

class FlowProxyConsole : public ::testing::TestWithParam<ConsoleCase> {};

TEST_P(FlowProxyConsole, DollarLinesAreConsoleLines) {
    const ConsoleCase& c = GetParam();
    int level = -1;
    std::size_t skip = 99;
    EXPECT_EQ(FlowProxy::ClassifyConsoleLine(c.text, level, skip), c.console);
    if (!c.console) return;
    EXPECT_EQ(level, c.level);
    EXPECT_EQ(skip, c.skip);
}

INSTANTIATE_TEST_SUITE_P(Cases, FlowProxyConsole,
                         ::testing::Values(ConsoleCase{"Error", L"$error$broken", true, 4, 7},
                                           ConsoleCase{"Warn", L"$warn$careful", true, 6, 6},
                                           ConsoleCase{"Info", L"$info$", true, 3, 6},
                                           ConsoleCase{"Log", L"$log$x", true, 1, 5},
                                           ConsoleCase{"UnknownWord", L"$debug$x", true, 1, 1},
                                           ConsoleCase{"DollarAlone", L"$", true, 1, 1},
                                           ConsoleCase{"CaseMatters", L"$WARN$x", true, 1, 1},
                                           ConsoleCase{"LeadingSpace", L" $warn$x", false, 0, 0},
                                           ConsoleCase{"Empty", L"", false, 0, 0},
                                           ConsoleCase{"Json", L"{\"type\":\"request\"}", false, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

class AnyImage : public InstallCore::NamedPipeSystemAPI {
public:
    std::uint32_t ValidateFile(int, const std::wstring&) override { return 0; }
};

PeerIdentity ThisProcess() {
    return PeerIdentity{platform::CurrentProcessId(), platform::CurrentCredentials().uid, -1};
}

// A flow proxy connected to a real server in this process, standing in for the installer.
class ConnectedFlow {
public:
    ConnectedFlow() : server_({}, std::make_shared<AnyImage>()) {
        EXPECT_TRUE(server_.Init(
            [this](std::uint8_t, MoveVector<unsigned char> bytes) {
                installer.Put(std::move(bytes));
                return true;
            },
            [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {}));
        server_.ExpectClient(ThisProcess());
        EXPECT_TRUE(server_.Start());
        const std::wstring id = server_.GetPipeId();
        flow_ = std::make_unique<FlowProxy>(id, nullptr, ThisProcess());
        flow_->SetPresenter(&presenter);
        EXPECT_TRUE(flow_->Connect());
        // The server listens under the next name once it has taken this client into its table.
        EXPECT_FALSE(server_.WaitForNextPipeId(id, InstallCore::testing::kPipeTestBound).empty());
    }
    ~ConnectedFlow() {
        flow_->Client().Stop();
        server_.Stop();
    }
    FlowProxy& Flow() { return *flow_; }
    NamedPipeServer& Server() { return server_; }

    Mailbox<MoveVector<unsigned char>> installer;
    RecordingPresenter presenter;

private:
    NamedPipeServer server_;
    std::unique_ptr<FlowProxy> flow_;
};

MoveVector<unsigned char> Notify(const std::string& text) {
    MoveVector<unsigned char> bytes{0x02};
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

TEST(FlowProxy, PageTextsGoToTheInstallerExceptConsoleLines) {
    InstallCore::testing::LoggedSession log;
    ConnectedFlow test;
    test.Flow().Start();
    test.Flow().ScriptNotify(L"$warn$careful");
    test.Flow().ScriptNotify(L" $x");
    test.Flow().ScriptNotify(L"");
    test.Flow().ScriptNotify(L"{\"param\":\"{\\\"name\\\":\\\"Flow.Open.Offer\\\"}\"}");
    MoveVector<unsigned char> message;
    ASSERT_TRUE(test.installer.Take(message));
    EXPECT_EQ(message, MoveVector<unsigned char>{0x01});
    ASSERT_TRUE(test.installer.Take(message));
    EXPECT_EQ(message, Notify(" $x"));
    ASSERT_TRUE(test.installer.Take(message));
    EXPECT_EQ(message, Notify(""));
    ASSERT_TRUE(test.installer.Take(message));
    EXPECT_EQ(message, Notify("{\"param\":\"{\\\"name\\\":\\\"Flow.Open.Offer\\\"}\"}"));
    const auto messages = log.Messages();
    EXPECT_THAT(messages, Contains("JS console: careful"));
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Granting foreground"))));
}

TEST(FlowProxy, PageConsoleLinesLogNoUserInformationOfAUrl) {
    InstallCore::testing::LoggedSession log;
    ConnectedFlow test;
    test.Flow().Start();
    test.Flow().ScriptNotify(L"$error$GET https://user:secret@host/a?b failed");
    test.Flow().ScriptNotify(L"$warn$see http://host/a@b");
    const auto messages = log.Messages();
    EXPECT_THAT(messages, Contains("JS console: GET https://[REDACTED]@host/a?b failed"));
    EXPECT_THAT(messages, Contains("JS console: see http://host/a@b"));
    EXPECT_THAT(messages, Not(Contains(HasSubstr("secret"))));
}

struct CommandCase {
    const char* name;
    MoveVector<unsigned char> bytes;
    std::wstring call;     // what the presenter sees; empty: nothing
    const char* logLine;   // null: no unsupported-command line
};

class FlowProxyCommands : public ::testing::TestWithParam<CommandCase> {};

TEST_P(FlowProxyCommands, InstallerCommandsReachThePresenter) {
    InstallCore::testing::LoggedSession log;
    ConnectedFlow test;
    const CommandCase& c = GetParam();
    if (c.bytes.empty()) {
        test.Flow().OnMessage({});
    } else {
        ASSERT_TRUE(test.Server().SendToAll(c.bytes));
    }
    ASSERT_TRUE(test.Server().SendToAll({0x01}));  // a marker: the case's message was handled before it
    std::wstring call;
    if (!c.call.empty()) {
        ASSERT_TRUE(test.presenter.calls.Take(call));
        EXPECT_EQ(call, c.call);
    }
    ASSERT_TRUE(test.presenter.calls.Take(call));
    EXPECT_EQ(call, L"minimize");
    if (c.logLine != nullptr) {
        EXPECT_THAT(log.Messages(), Contains(c.logLine));
    } else {
        EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Unsupported presenter command"))));
    }
}

MoveVector<unsigned char> Text(std::uint8_t kind, const std::string& text) {
    MoveVector<unsigned char> bytes{kind};
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowProxyCommands,
    ::testing::Values(
        CommandCase{"Exit", {0x02}, L"exit", nullptr},
        CommandCase{"Invoke", Text(0x03, "{\"function\":\"processMessage\",\"params\":[\"a\",\"b\"]}"),
                    L"invoke:processMessage:a:b", nullptr},
        CommandCase{"InvokeWithoutParams", Text(0x03, "{\"function\":\"ready\"}"), L"invoke:ready",
                    "Failed to get script parameters"},
        CommandCase{"InvokeSpacedOut", Text(0x03, "{ \"function\" : \"f\", \"params\" : [\"a\"] }"), L"invoke:f:a",
                    nullptr},
        CommandCase{"InvokeNulEscapeEndsTheArgument", Text(0x03, "{\"function\":\"f\",\"params\":[\"a\\u0000b\"]}"),
                    L"invoke:f:a", nullptr},
        CommandCase{"InvokeNotJsonCallsNothingNamed", Text(0x03, "not json"), L"invoke:",
                    "Failed to get script function name"},
        CommandCase{"EnableCloseTrue", Text(0x04, "true"), L"close:true", nullptr},
        CommandCase{"EnableCloseUpperCaseDisables", Text(0x04, "TRUE"), L"close:false", nullptr},
        CommandCase{"UnknownKind", {0x07}, L"", "Unsupported presenter command 7 received"},
        CommandCase{"Empty", {}, L"", "Unsupported presenter command 0 received"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace flow_proxy_test
