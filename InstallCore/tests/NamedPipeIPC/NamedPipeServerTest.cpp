/*
 * Tests the pipe server with raw sockets opened by the test itself in place of a real client. A
 * fixture owns the server and turns its three handlers into events in one mailbox, which the tests
 * read in order. The usual path is to name the expected client, start, connect, and then take the
 * events. The server listens under a new name after it takes a connection, so code that connects
 * has to read the current name first and wait for the next one afterwards. The last test builds
 * its own server, because its handler must send through it.
 */
#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"
#include "InstallCore/src/NamedPipeIPC/PipeName.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/NamedPipeIPC/PipeTestSupport.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/FileInspection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace named_pipe_server_test {
namespace {

using InstallCore::MoveVector;
using InstallCore::NamedPipeServer;
using InstallCore::NamedPipeSystemAPI;
using InstallCore::PeerIdentity;
using InstallCore::testing::Bytes;
using InstallCore::testing::Mailbox;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// The test program is not signed by the maker: its image passes or fails the check as each test decides.
class ChosenImageCheck : public NamedPipeSystemAPI {
public:
    explicit ChosenImageCheck(bool accept) : accept_(accept) {}
    // Zero accepts. With the nonzero answer the server closes the connection before any handler
    // hears of it.
    std::uint32_t ValidateFile(int, const std::wstring&) override { return accept_ ? 0 : 5; }

private:
    bool accept_;
};

// The raw sockets are opened by the test program, so this is the identity the server finds at
// their other end.
PeerIdentity ThisProcess() {
    return PeerIdentity{platform::CurrentProcessId(), platform::CurrentCredentials().uid, -1};
}

// One record serves all three handlers: only "connected" fills pid and only "message" fills text,
// the others leave 0 and an empty string.
struct Event {
    std::string what;
    std::uint8_t id = 0;
    std::uint32_t pid = 0;
    std::string text;
};

// A started server that records what its handlers see.
class ServerUnderTest {
public:
    // Calls Init but not Start, so a test can still choose the expected client or the socket's
    // user. The check is an EXPECT because the fatal ASSERT macros cannot be used in a
    // constructor.
    explicit ServerUnderTest(bool acceptImage = true)
        : server_({}, std::make_shared<ChosenImageCheck>(acceptImage)) {
        EXPECT_TRUE(server_.Init(
            [this](std::uint8_t id, MoveVector<unsigned char> message) {
                events.Put({"message", id, 0, std::string(message.begin(), message.end())});
                return true;
            },
            [this](std::uint8_t id, std::uint32_t pid) { events.Put({"connected", id, pid, {}}); },
            [this](std::uint8_t id) { events.Put({"disconnected", id, 0, {}}); }));
    }
    // Stops the server while the mailbox its handlers write to still exists. A test may have
    // called Stop itself, so this can be the second call.
    ~ServerUnderTest() { server_.Stop(); }

    NamedPipeServer& Server() { return server_; }

    // Connects a raw socket to the socket listening now.
    platform::UniqueFd ConnectOnly() {
        const std::wstring id = server_.GetPipeId();
        std::error_code error;
        const platform::UniqueFd folder = platform::OpenPipesFolder(error);
        platform::UniqueFd socket = platform::ConnectSeqPacket(folder.Get(), InstallCore::PipeSocketFileName(id), error);
        EXPECT_TRUE(socket.IsValid()) << error.message();
        return socket;
    }
    // Connects, then waits for the server to listen under the next name.
    platform::UniqueFd Connect() {
        // Must be read before connecting. Read afterwards it could already be the next name, and
        // the wait would then be for a change that needs yet another client.
        const std::wstring id = server_.GetPipeId();
        platform::UniqueFd socket = ConnectOnly();
        // Without this wait a second Connect could pick up the name the first one has just used.
        EXPECT_FALSE(server_.WaitForNextPipeId(id, InstallCore::testing::kPipeTestBound).empty());
        return socket;
    }

    // Declared before server_ and so destroyed after it, since the handlers put their events here.
    Mailbox<Event> events;

private:
    NamedPipeServer server_;
};

TEST(NamedPipeServer, PipeIdsAreFreshRandomHexOfTheFullLength) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    test.Server().ExpectClient(ThisProcess());
    ASSERT_TRUE(test.Server().Start());
    const std::wstring first = test.Server().GetPipeId();
    // 128 hex digits stand for 64 bytes.
    ASSERT_EQ(first.size(), 128u);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(),
                            [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'); }));
    // The full name adds 37 characters to the 128 of the id.
    EXPECT_EQ(InstallCore::PipeNameFromId(first).size(), 165u);
    // Taking this connection uses up the first name, which makes the server draw the second.
    const platform::UniqueFd client = test.Connect();
    const std::wstring second = test.Server().GetPipeId();
    EXPECT_NE(second, first);
    EXPECT_EQ(second.size(), 128u);
    // The socket's file name stays a short, fixed-length digest whatever the id.
    EXPECT_EQ(InstallCore::PipeSocketFileName(first).size(), 64u);
}

TEST(NamedPipeServer, ClientsGetIdsInTurnAndReachTheHandlers) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    test.Server().ExpectClient(ThisProcess());
    ASSERT_TRUE(test.Server().Start());
    const platform::UniqueFd first = test.Connect();
    const platform::UniqueFd second = test.Connect();
    Event event;
    ASSERT_TRUE(test.events.Take(event));
    EXPECT_EQ(event.what, "connected");
    EXPECT_EQ(event.id, 1);
    EXPECT_EQ(event.pid, platform::CurrentProcessId());
    ASSERT_TRUE(test.events.Take(event));
    // Ids start at 1 and follow the order of connection, which is known here because Connect waits
    // before the next client comes.
    EXPECT_EQ(event.id, 2);
    ASSERT_TRUE(InstallCore::testing::WriteMessage(second.Get(), Bytes("from two")));
    ASSERT_TRUE(test.events.Take(event));
    EXPECT_EQ(event.what, "message");
    EXPECT_EQ(event.id, 2);
    EXPECT_EQ(event.text, "from two");

    ASSERT_TRUE(test.Server().SendToClient(1, Bytes("to one"), true));
    std::vector<std::uint8_t> message;
    ASSERT_TRUE(InstallCore::testing::ReadMessage(first.Get(), message));
    EXPECT_EQ(message, Bytes("to one"));
    ASSERT_TRUE(test.Server().SendToAll(Bytes("to all")));
    // The first client has already read "to one", so "to all" is the next message on both sockets.
    for (const platform::UniqueFd* client : {&first, &second}) {
        ASSERT_TRUE(InstallCore::testing::ReadMessage(client->Get(), message));
        EXPECT_EQ(message, Bytes("to all"));
    }
    auto ids = test.Server().GetClientIds();
    // Sorted first, so the comparison does not depend on the order in which the server lists its
    // clients.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::uint8_t>{1, 2}));
    // An id that nobody holds is a failure, unlike a send to all that finds no clients.
    EXPECT_FALSE(test.Server().SendToClient(9, Bytes("nobody"), true));
}

TEST(NamedPipeServer, IdsRunTo255ThenComeBackFromRemovedClients) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    test.Server().ExpectClient(ThisProcess());
    ASSERT_TRUE(test.Server().Start());
    std::vector<platform::UniqueFd> clients;
    // An id is one byte and the first is 1, so 255 clients take every value from 1 to 255. The
    // sockets are kept open, as closing one would free its id.
    for (int i = 1; i <= 255; ++i) clients.push_back(test.Connect());
    for (int i = 1; i <= 255; ++i) {
        Event event;
        ASSERT_TRUE(test.events.Take(event));
        ASSERT_EQ(event.id, i);
    }
    // Client 7 goes; its id is free again once the server has handled the loss.
    clients[6].Reset();
    Event event;
    // The loss must be handled before the next client connects; until then all 255 ids are taken
    // and the newcomer would be closed.
    ASSERT_TRUE(test.events.Take(event));
    EXPECT_EQ(event.what, "disconnected");
    EXPECT_EQ(event.id, 7);
    // Index 6 holds client 7, because ids start at 1. Filling the slot again brings the count back
    // to 255 for the check below.
    clients[6] = test.Connect();
    ASSERT_TRUE(test.events.Take(event));
    EXPECT_EQ(event.what, "connected");
    EXPECT_EQ(event.id, 7);
    // No id left: the newcomer is closed.
    const platform::UniqueFd extra = test.Connect();
    std::vector<std::uint8_t> message;
    // The read ends without a message when the server closes the socket, so the log is searched
    // only after the server has dealt with the newcomer.
    EXPECT_FALSE(InstallCore::testing::ReadMessage(extra.Get(), message));
    EXPECT_THAT(log.Messages(), Contains("Reached maximum supported clients. Closing pipe instance."));
}

TEST(NamedPipeServer, OnlyTheExpectedProcessIsServed) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    // Expecting another process: this one is refused at once and never reaches a handler.
    PeerIdentity other = ThisProcess();
    // Only the pid differs, which shows that running as the same user is not enough.
    other.pid += 1;
    test.Server().ExpectClient(other);
    ASSERT_TRUE(test.Server().Start());
    const std::wstring id = test.Server().GetPipeId();
    // Connect would not do here: a refused peer leaves the name unchanged, so its wait for the
    // next one would fail.
    const platform::UniqueFd refused = test.ConnectOnly();
    std::vector<std::uint8_t> message;
    EXPECT_FALSE(InstallCore::testing::ReadMessage(refused.Get(), message));
    // Checked after the read has failed, when the server has already dropped the connection, so an
    // empty mailbox means something.
    EXPECT_EQ(test.events.Size(), 0u);
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("Refused a connection from process")));
    // A refused peer does not use up the name: the same user with the right pid is served under it.
    EXPECT_EQ(test.Server().GetPipeId(), id);
    // The expected client can be replaced while the server is running.
    test.Server().ExpectClient(ThisProcess());
    const platform::UniqueFd accepted = test.Connect();
    Event event;
    ASSERT_TRUE(test.events.Take(event));
    EXPECT_EQ(event.what, "connected");
}

TEST(NamedPipeServer, ConnectionsWaitUnjudgedUntilTheClientIsKnown) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    ASSERT_TRUE(test.Server().Start());
    const std::wstring id = test.Server().GetPipeId();
    std::error_code error;
    const platform::UniqueFd folder = platform::OpenPipesFolder(error);
    // The system completes a connect as soon as the socket is listening, so this succeeds although
    // the server has not accepted it. The fixture's Connect would wait in vain for a new name.
    const platform::UniqueFd early =
        platform::ConnectSeqPacket(folder.Get(), InstallCore::PipeSocketFileName(id), error);
    ASSERT_TRUE(early.IsValid()) << error.message();
    EXPECT_EQ(test.Server().GetPipeId(), id);  // not taken yet
    // Nothing connects after this call, so the event below can only come from the connection that
    // was already waiting.
    test.Server().ExpectClient(ThisProcess());
    Event event;
    ASSERT_TRUE(test.events.Take(event));
    EXPECT_EQ(event.what, "connected");
    EXPECT_EQ(event.id, 1);
}

TEST(NamedPipeServer, AClientWhoseProgramFailsTheCheckNeverReachesTheHandlers) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test(false);
    test.Server().ExpectClient(ThisProcess());
    ASSERT_TRUE(test.Server().Start());
    // The pid is right, so the connection is taken and the name moves on; only then does the
    // program check end it. A wrong pid would have kept the name.
    const platform::UniqueFd client = test.Connect();
    std::vector<std::uint8_t> message;
    EXPECT_FALSE(InstallCore::testing::ReadMessage(client.Get(), message));
    EXPECT_EQ(test.events.Size(), 0u);
    EXPECT_THAT(log.Messages(), Contains("Failed to validate Client Pipe."));
}

TEST(NamedPipeServer, SocketsBelongToTheClientUserWithMode0600InARootOnlyFolder) {
    if (platform::CurrentCredentials().uid != 0) GTEST_SKIP() << "needs root to give the socket away";
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    // Set before Start, because the first socket is examined as soon as Start returns.
    test.Server().SetClientUser(65534);
    ASSERT_TRUE(test.Server().Start());
    const auto folder = log.Root().Path() / "run/qdx/pipes";
    const auto socket = folder / InstallCore::PipeSocketFileName(test.Server().GetPipeId());
    const struct stat folderInfo = platform::testing::LinkStatus(folder);
    const struct stat socketInfo = platform::testing::LinkStatus(socket);
    EXPECT_EQ(folderInfo.st_uid, 0u);
    // The mask drops the file type and keeps the permission and special bits. Mode 0711 lets other
    // users pass through to a name they know but not list the folder.
    EXPECT_EQ(folderInfo.st_mode & 07777, 0711u);
    EXPECT_TRUE(S_ISSOCK(socketInfo.st_mode));
    EXPECT_EQ(socketInfo.st_uid, 65534u);
    // Connecting to a socket file needs write permission on it, so apart from root only its owner,
    // 65534, can do so.
    EXPECT_EQ(socketInfo.st_mode & 07777, 0600u);
}

TEST(NamedPipeServer, SendsWithoutClientsSucceedAndAfterStopFailQuietly) {
    InstallCore::testing::LoggedSession log;
    ServerUnderTest test;
    ASSERT_TRUE(test.Server().Start());
    EXPECT_TRUE(test.Server().SendToAll(Bytes("nobody listens")));
    EXPECT_TRUE(test.Server().Stop());
    EXPECT_FALSE(test.Server().SendToAll(Bytes("too late")));
    EXPECT_FALSE(test.Server().SendToClient(1, Bytes("too late"), true));
    // Only the payload is searched for, so other lines in the log would not fail this.
    EXPECT_THAT(log.Messages(), Not(Contains(HasSubstr("too late"))));
}

// Three threads meet here: the handler sends until it is released, the releaser frees it once a
// send fails, and the test thread sits in Stop. If Stop waited for the handler while holding
// something a send needs, none of them could go on.
TEST(NamedPipeServer, StopWhileAHandlerSendsDoesNotDeadlock) {
    InstallCore::testing::LoggedSession log;
    Mailbox<bool> inHandler;
    std::atomic<bool> release{false};
    // The mailbox and the flag are declared before the server, so they outlive the handler that
    // uses them.
    NamedPipeServer server({}, std::make_shared<ChosenImageCheck>(true));
    ASSERT_TRUE(server.Init(
        [&](std::uint8_t, MoveVector<unsigned char>) {
            // Tells the test thread that the handler is running, so Stop is sure to begin while it
            // is busy.
            inHandler.Put(true);
            // Keeps sending (as a flow answering the page would) until Stop has begun.
            while (!release) server.SendToAll(Bytes("reply"));
            // Runs after Stop has begun. The result does not matter, only that the call returns.
            server.SendToAll(Bytes("last"));
            return true;
        },
        [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {}));
    server.ExpectClient(ThisProcess());
    ASSERT_TRUE(server.Start());
    const std::wstring id = server.GetPipeId();
    std::error_code error;
    const platform::UniqueFd folder = platform::OpenPipesFolder(error);
    platform::UniqueFd client = platform::ConnectSeqPacket(folder.Get(), InstallCore::PipeSocketFileName(id), error);
    ASSERT_TRUE(client.IsValid());
    ASSERT_FALSE(server.WaitForNextPipeId(id, InstallCore::testing::kPipeTestBound).empty());
    ASSERT_TRUE(InstallCore::testing::WriteMessage(client.Get(), Bytes("go")));
    bool entered = false;
    ASSERT_TRUE(inHandler.Take(entered));
    client.Reset();  // nobody reads the replies: the instance's writes end with the lost peer
    std::thread releaser([&] {
        // Stop sets the stopping flag first; the handler's sends fail from then on and it returns.
        while (server.SendToAll(Bytes("probe"))) std::this_thread::yield();
        release = true;
    });
    EXPECT_TRUE(server.Stop());
    // The thread uses the server and the flag, so it has to end before they go out of scope.
    releaser.join();
    EXPECT_TRUE(release.load());
}

}  // namespace
}  // namespace named_pipe_server_test
