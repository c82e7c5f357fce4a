/*
 * Drives PresenterProxy through a real pipe server, with the test process itself playing the UI
 * host on a raw socket. ConnectedProxy brings the server up and connects. From then on presenter
 * calls are read back as bytes from the socket, while bytes written to it pass through the
 * server's handler to OnMessage and show up as calls queued by the RecordingFlow. Messages are
 * handled in the order sent, so a final marker message tells a test that the earlier ones are done
 * and the log can be read. The last tests cover a proxy without a host, its tie to the controller,
 * and a server that cannot start.
 */
#include "InstallCore/src/UIProxy/PresenterProxy.h"

#include "InstallCore/src/NamedPipeIPC/PipeName.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/UIProxy/UIProxyTestSupport.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <poll.h>

namespace presenter_proxy_test {
namespace {

using InstallCore::MoveVector;
using InstallCore::PresenterProxy;
using InstallCore::testing::FixedController;
using InstallCore::testing::RecordingFlow;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The test program is not the maker's: its image passes the server's check here.
class AnyImage : public InstallCore::NamedPipeSystemAPI {
public:
    // Zero accepts the file, whatever its path, which lets this process connect as the client.
    std::uint32_t ValidateFile(int, const std::wstring&) override { return 0; }
};

// A proxy whose server runs with this process as its one client, connected through a raw socket.
class ConnectedProxy {
public:
    // The server's handler captures this object's address and ends in its flow, so the object has
    // to stay where it was built while the server runs.
    ConnectedProxy() : controller_(&flow), proxy_(&controller_, L"default.zeb", L"en-us", false, std::make_shared<AnyImage>()) {
        EXPECT_TRUE(proxy_.Server().Init(
            [this](std::uint8_t id, MoveVector<unsigned char> bytes) { return proxy_.OnMessage(id, std::move(bytes)); },
            [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {}));
        // The client is named by process id and uid before Start, so the server knows whom to
        // expect when the connection arrives.
        proxy_.Server().ExpectClient({platform::CurrentProcessId(), platform::CurrentCredentials().uid, -1});
        EXPECT_TRUE(proxy_.Server().Start());
        // The id is read before connecting because it gives the socket's file name and is also the
        // one the last wait must see replaced. That wait holds the constructor until the server
        // has moved on to its next id, so a test's first call does not run ahead of the
        // connection.
        const std::wstring id = proxy_.Server().GetPipeId();
        std::error_code error;
        const platform::UniqueFd folder = platform::OpenPipesFolder(error);
        host = platform::ConnectSeqPacket(folder.Get(), InstallCore::PipeSocketFileName(id), error);
        EXPECT_TRUE(host.IsValid()) << error.message();
        EXPECT_FALSE(proxy_.Server().WaitForNextPipeId(id, InstallCore::testing::kPipeTestBound).empty());
    }
    // Stops the server while the members are still alive: its handler uses the proxy and, through
    // it, the flow.
    ~ConnectedProxy() { proxy_.Server().Stop(); }

    PresenterProxy& Proxy() { return proxy_; }
    // Reads one message. The socket keeps message boundaries, so one read never joins two calls; a
    // failed read is reported here and the test goes on with what was read.
    std::vector<std::uint8_t> Next() {
        std::vector<std::uint8_t> message;
        EXPECT_TRUE(InstallCore::testing::ReadMessage(host.Get(), message));
        return message;
    }

    // Declared before the controller, which is built with its address, and so destroyed after it.
    RecordingFlow flow;
    platform::UniqueFd host;

private:
    FixedController controller_;
    PresenterProxy proxy_;
};

// The expected bytes of a message with text: the kind, the characters and one closing NUL.
// Text(0x02, "abc") gives 02 'a' 'b' 'c' 00.
std::vector<std::uint8_t> Text(std::uint8_t kind, const std::string& text) {
    std::vector<std::uint8_t> bytes{kind};
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

TEST(PresenterProxy, PresenterCallsBecomeTheirMessages) {
    InstallCore::testing::LoggedSession log;
    ConnectedProxy test;
    test.Proxy().Minimize();
    EXPECT_EQ(test.Next(), std::vector<std::uint8_t>{0x01});
    test.Proxy().Exit();
    EXPECT_EQ(test.Next(), std::vector<std::uint8_t>{0x02});
    test.Proxy().EnableClose(true);
    // Written out in full, so this check of the layout does not depend on Text.
    EXPECT_EQ(test.Next(), (std::vector<std::uint8_t>{0x04, 0x74, 0x72, 0x75, 0x65, 0x00}));
    test.Proxy().EnableClose(false);
    EXPECT_EQ(test.Next(), Text(0x04, "false"));
    test.Proxy().InvokeScriptAsync(L"processMessage", nullptr, 0);
    EXPECT_EQ(test.Next(), Text(0x03, "{\"function\":\"processMessage\"}"));
    const wchar_t* arguments[] = {L"a", L"b"};
    // The count decides, not the array: two arguments are at hand, but with a count of 1 only "a"
    // is sent.
    test.Proxy().InvokeScriptAsync(L"f", arguments, 1);
    EXPECT_EQ(test.Next(), Text(0x03, "{\"function\":\"f\",\"params\":[\"a\"]}"));
}

struct IncomingCase {
    const char* name;
    // The whole message, kind first; when empty, the test calls OnMessage directly.
    std::vector<std::uint8_t> bytes;
    std::wstring call;        // what the flow sees; empty: nothing
    const char* logLine;      // expected log line; null: none of the two below
};

class PresenterProxyIncoming : public ::testing::TestWithParam<IncomingCase> {};

TEST_P(PresenterProxyIncoming, HostMessagesReachTheFlow) {
    InstallCore::testing::LoggedSession log;
    ConnectedProxy test;
    const IncomingCase& c = GetParam();
    if (c.bytes.empty()) {
        // A zero-length message cannot travel on the socket; the handler meets it only when called directly.
        test.Proxy().OnMessage(1, {});
    } else {
        ASSERT_TRUE(InstallCore::testing::WriteMessage(test.host.Get(), c.bytes));
    }
    // A marker after it: once the marker arrived, the case's message has been handled.
    ASSERT_TRUE(InstallCore::testing::WriteMessage(test.host.Get(), Text(0x02, "marker")));
    // Calls are taken in order. For a case that expects none, the first call taken must already be
    // the marker, so a stray call fails the test.
    std::wstring call;
    if (!c.call.empty()) {
        ASSERT_TRUE(test.flow.calls.Take(call));
        EXPECT_EQ(call, c.call);
    }
    ASSERT_TRUE(test.flow.calls.Take(call));
    EXPECT_EQ(call, L"notify:marker");
    const auto messages = log.Messages();
    if (c.logLine != nullptr) {
        EXPECT_THAT(messages, Contains(c.logLine));
    } else {
        EXPECT_THAT(messages, Not(Contains(HasSubstr("Unsupported presenter command"))));
        EXPECT_THAT(messages, Not(Contains("Invalid payload")));
    }
}

// A notification without text is logged as invalid but still reaches the flow with an empty text.
// An unknown kind is logged and dropped, and an empty message is logged as kind 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, PresenterProxyIncoming,
    ::testing::Values(
        IncomingCase{"FlowStart", {0x01}, L"start", nullptr},
        IncomingCase{"NotifyWithoutText", {0x02}, L"notify:", "Invalid payload"},
        IncomingCase{"NotifyTwoNuls", {0x02, 'a', 'b', 'c', 0, 0}, L"notify:abc", nullptr},
        IncomingCase{"UnknownKind", {0x05, 'x', 0}, L"", "Unsupported presenter command 5 received from client 1"},
        IncomingCase{"Empty", {}, L"", "Unsupported presenter command 0 received from client 1"}),
    [](const auto& info) { return std::string(info.param.name); });

// A host that sends commands the installer does not know: each is dropped, and they are logged at growing
// intervals, not once each.
TEST(PresenterProxy, UnknownCommandsAreLoggedAtGrowingIntervals) {
    InstallCore::testing::LoggedSession log;
    ConnectedProxy test;
    // Kinds alternate, starting with 0, so odd arrivals are kind 0 and even ones kind 255. With a
    // line at each power of two, arrival 1 gives the one line for kind 0, and 2, 4, 8 up to 512
    // give nine for 255; the next would be 1024, beyond the 1000 sent.
    for (int i = 0; i < 1000; ++i) {
        // More than the socket holds at once: wait for room when it is full.
        while (!InstallCore::testing::WriteMessage(test.host.Get(), {static_cast<std::uint8_t>(i % 2 == 0 ? 0x00 : 0xFF)})) {
            // Waits at most ten seconds, so a server that stops reading fails the test instead of
            // hanging it.
            pollfd room{test.host.Get(), POLLOUT, 0};
            ASSERT_EQ(::poll(&room, 1, 10000), 1);
        }
    }
    ASSERT_TRUE(InstallCore::testing::WriteMessage(test.host.Get(), Text(0x02, "marker")));
    std::wstring call;
    ASSERT_TRUE(test.flow.calls.Take(call));
    EXPECT_EQ(call, L"notify:marker");
    const auto messages = log.Messages();
    // The 1st (kind 0), then the 2nd, 4th ... 512th (all kind 255): each line names the kind that arrived.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Unsupported presenter command 0 received from client 1"),
              1);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Unsupported presenter command 255 received from client 1"),
              9);
    EXPECT_THAT(messages, Contains("512 unsupported presenter commands so far"));
}

// The server listens but nobody connects. Each presenter call must then do nothing, without a log
// line about a failed send.
TEST(PresenterProxy, WithoutAHostNothingIsSentAndNothingLogged) {
    InstallCore::testing::LoggedSession log;
    RecordingFlow flow;
    FixedController controller(&flow);
    PresenterProxy proxy(&controller, L"default.zeb", L"en-us", false, std::make_shared<AnyImage>());
    ASSERT_TRUE(proxy.Server().Init([](std::uint8_t, MoveVector<unsigned char>) { return true; },
                                    [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {}));
    ASSERT_TRUE(proxy.Server().Start());
    proxy.Minimize();
    proxy.Exit();
    proxy.EnableClose(true);
    proxy.InvokeScriptAsync(L"f", nullptr, 0);
    proxy.Server().Stop();
    EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("Failed to send presenter"))));
}

// The constructor registers the proxy as the controller's presenter, and its destruction makes the
// flow see "release". The inner scope ends the proxy's life before the call is taken.
TEST(PresenterProxy, TheFlowIsBoundAndReleasedWithTheProxy) {
    RecordingFlow flow;
    FixedController controller(&flow);
    {
        PresenterProxy proxy(&controller, L"", L"", false);
        EXPECT_EQ(controller.presenter, &proxy);
    }
    std::wstring call;
    ASSERT_TRUE(flow.calls.Take(call));
    EXPECT_EQ(call, L"release");
}

// No pipes folder can be made: nothing listens, so no UI host is started.
class NoPipesFolder : public InstallCore::NamedPipeSystemAPI {
public:
    // Fails as a refused folder would: the error is set and the returned descriptor is not valid.
    platform::UniqueFd OpenPipesFolder(std::error_code& error) override {
        error = std::make_error_code(std::errc::permission_denied);
        return {};
    }
};

// Run must return false at the failed server start, before it logs any attempt to launch a host.
TEST(PresenterProxy, WhenTheServerCannotStartNoHostIsStarted) {
    InstallCore::testing::LoggedSession log;
    PresenterProxy proxy(nullptr, L"default.zeb", L"en-us", false, std::make_shared<NoPipesFolder>());
    EXPECT_FALSE(proxy.Run());
    const auto messages = log.Messages();
    EXPECT_THAT(messages, Contains("Failed to start server"));
    EXPECT_THAT(messages, Not(Contains(HasSubstr("Attempt to launch UI presenter"))));
}

}  // namespace
}  // namespace presenter_proxy_test
