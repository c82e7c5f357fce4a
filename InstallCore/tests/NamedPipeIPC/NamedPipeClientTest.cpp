/*
 * Tests the pipe client against no server, a server in the same process and a server program run
 * as another user. A counting system API notes the name of each connection attempt before making
 * it, and the client's callbacks become strings, so the test thread can wait for both through
 * mailboxes. Each test calls Init, Start and Stop in that order, and counts attempts that must not
 * happen only after Stop. The last two tests connect for real and look at how the client judges
 * the process at the other end.
 */
#include "InstallCore/src/NamedPipeIPC/NamedPipeClient.h"
#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"
#include "InstallCore/src/NamedPipeIPC/PipeName.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/NamedPipeIPC/PipeTestSupport.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/testing/SharedProgramCopy.h"
#include "platform/tests/ProcessTestPrograms.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <unistd.h>

namespace named_pipe_client_test {
namespace {

using InstallCore::MoveVector;
using InstallCore::NamedPipeClient;
using InstallCore::NamedPipeServer;
using InstallCore::NamedPipeSystemAPI;
using InstallCore::PeerIdentity;
using InstallCore::testing::Bytes;
using InstallCore::testing::Mailbox;
using ::testing::Contains;
using ::testing::HasSubstr;

// Counts connection attempts; the test program's image passes the server's check.
class CountingSystemApi : public NamedPipeSystemAPI {
public:
    // The name is recorded before the real attempt, so an attempt that fails is counted too.
    // Taking a name therefore shows that an attempt began, not that it has ended.
    platform::UniqueFd Connect(int folderFd, const std::string& name, std::error_code& error) override {
        connects.Put(name);
        return NamedPipeSystemAPI::Connect(folderFd, name, error);
    }
    // Zero is the accepting answer for whatever image is passed in, so refusals in these tests
    // come from the process identity alone.
    std::uint32_t ValidateFile(int, const std::wstring&) override { return 0; }
    Mailbox<std::string> connects;
};

// Client and server live in this one process in most tests, so the same pid and uid describe the
// right peer for either side.
PeerIdentity ThisProcess() {
    return PeerIdentity{platform::CurrentProcessId(), platform::CurrentCredentials().uid, -1};
}

// The callbacks capture this object, so each test declares it before the client and it is
// destroyed after it.
struct ClientEvents {
    Mailbox<std::string> events;
    InstallCore::IPCClientMechanism::MessageCallback OnMessage() {
        return [this](MoveVector<unsigned char> message) {
            // The prefix lets one mailbox hold all three kinds of event in the order they
            // happened: "welcome" arrives as "message:welcome", next to plain "connected".
            events.Put("message:" + std::string(message.begin(), message.end()));
            return true;
        };
    }
    InstallCore::IPCClientMechanism::ConnectionCallback OnConnected() {
        return [this] { events.Put("connected"); };
    }
    InstallCore::IPCClientMechanism::ConnectionCallback OnDisconnected() {
        return [this] { events.Put("disconnected"); };
    }
};

TEST(NamedPipeClient, WithoutServerStartSucceedsAndTriesExactlyOnceMore) {
    InstallCore::testing::LoggedSession log;
    auto api = std::make_shared<CountingSystemApi>();
    ClientEvents events;
    // A fresh id that no server was given, so nothing listens under its name.
    NamedPipeClient client(InstallCore::MakePipeId(), ThisProcess(), {}, api);
    ASSERT_TRUE(client.Init(events.OnMessage(), events.OnConnected(), events.OnDisconnected()));
    // Start reports success although nobody listens; the failure shows only in the log and in the
    // refused send.
    EXPECT_TRUE(client.Start());
    std::string first, second, third;
    ASSERT_TRUE(api->connects.Take(first));
    ASSERT_TRUE(api->connects.Take(second));
    EXPECT_EQ(first, second);
    EXPECT_FALSE(client.Send(Bytes("lost"), true));
    EXPECT_TRUE(client.Stop());
    // Looked at after Stop with a zero wait, so an attempt made at any time before then would
    // already be in the mailbox.
    EXPECT_FALSE(api->connects.Take(third, std::chrono::milliseconds(0)));
    // Both attempts failed where the pipe is opened; sends fail while no instance exists.
    const auto messages = log.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to create client pipe instance"), 2);
    EXPECT_THAT(messages, Contains("Failed to send message. Server pipe is invalid."));
}

TEST(NamedPipeClient, TalksBothWaysAndReconnectsOnceWhenTheServerCloses) {
    InstallCore::testing::LoggedSession log;
    auto api = std::make_shared<CountingSystemApi>();
    Mailbox<std::string> serverSide;
    NamedPipeServer server({}, api);
    // Each entry is the client id, a colon and the text, so "1:hello" checks both at once.
    ASSERT_TRUE(server.Init(
        [&](std::uint8_t id, MoveVector<unsigned char> message) {
            serverSide.Put(std::to_string(id) + ":" + std::string(message.begin(), message.end()));
            return true;
        },
        [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {}));
    server.ExpectClient(ThisProcess());
    ASSERT_TRUE(server.Start());
    // Kept from before the client connects, because the server moves to another name once it takes
    // a connection.
    const std::wstring id = server.GetPipeId();

    ClientEvents events;
    NamedPipeClient client(id, ThisProcess(), {}, api);
    ASSERT_TRUE(client.Init(events.OnMessage(), events.OnConnected(), events.OnDisconnected()));
    ASSERT_TRUE(client.Start());
    std::string event;
    ASSERT_TRUE(events.events.Take(event));
    EXPECT_EQ(event, "connected");
    // The client's own "connected" does not show that the server has taken the connection; a name
    // other than id does.
    ASSERT_FALSE(server.WaitForNextPipeId(id, InstallCore::testing::kPipeTestBound).empty());
    ASSERT_TRUE(client.Send(Bytes("hello"), true));
    std::string received;
    ASSERT_TRUE(serverSide.Take(received));
    EXPECT_EQ(received, "1:hello");
    // Sent only after "hello" came through: SendToAll also succeeds with no clients, so its result
    // alone would not show that anyone was reached.
    ASSERT_TRUE(server.SendToAll(Bytes("welcome")));
    ASSERT_TRUE(events.events.Take(event));
    EXPECT_EQ(event, "message:welcome");

    // The server goes: the client drops its instance and tries the same name once more, which no longer listens.
    std::string name;
    // Removes the first attempt's name, so the next one taken is the attempt made after the loss.
    ASSERT_TRUE(api->connects.Take(name));
    server.Stop();
    ASSERT_TRUE(events.events.Take(event));
    EXPECT_EQ(event, "disconnected");
    std::string again;
    ASSERT_TRUE(api->connects.Take(again));
    EXPECT_EQ(again, name);
    EXPECT_TRUE(client.Stop());
}

// Stop may meet the worker before, during or between its attempts, so the test asserts nothing
// about how many were made.
TEST(NamedPipeClient, StopRightAfterStartEndsTheWorker) {
    InstallCore::testing::LoggedSession log;
    auto api = std::make_shared<CountingSystemApi>();
    ClientEvents events;
    NamedPipeClient client(InstallCore::MakePipeId(), ThisProcess(), {}, api);
    ASSERT_TRUE(client.Init(events.OnMessage(), events.OnConnected(), events.OnDisconnected()));
    ASSERT_TRUE(client.Start());
    EXPECT_TRUE(client.Stop());
}

TEST(NamedPipeClient, AServerThatIsNotOurParentIsRefusedForGood) {
    InstallCore::testing::LoggedSession log;
    auto api = std::make_shared<CountingSystemApi>();
    NamedPipeServer server({}, api);
    ASSERT_TRUE(server.Init([](std::uint8_t, MoveVector<unsigned char>) { return true; },
                            [](std::uint8_t, std::uint32_t) {}, [](std::uint8_t) {}));
    // The server would accept this process, which leaves the client as the only side with a reason
    // to refuse.
    server.ExpectClient(ThisProcess());
    ASSERT_TRUE(server.Start());
    ClientEvents events;
    // The default expectation: root, our parent. This process serves, and it is not our parent.
    NamedPipeClient client(server.GetPipeId(), NamedPipeClient::ParentInstaller(), {}, api);
    ASSERT_TRUE(client.Init(events.OnMessage(), events.OnConnected(), events.OnDisconnected()));
    ASSERT_TRUE(client.Start());
    // Asked straight after Start without any wait in the test, so the verdict must be settled by
    // the time this call returns.
    EXPECT_TRUE(client.ServerRefused());
    EXPECT_FALSE(client.Send(Bytes("never"), true));
    EXPECT_TRUE(client.Stop());
    std::string name;
    ASSERT_TRUE(api->connects.Take(name));
    EXPECT_FALSE(api->connects.Take(name, std::chrono::milliseconds(0)));  // never retried
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("Refused named pipe server: process")));
    server.Stop();
}

// Opens the test's own folder for the server run as another user; everything else stays real.
class FolderSystemApi : public CountingSystemApi {
public:
    explicit FolderSystemApi(std::filesystem::path folder) : folder_(std::move(folder)) {}
    // Only the folder is replaced. O_PATH gives a descriptor that serves for looking up names
    // below the folder, and a failed open returns an invalid descriptor with errno in error.
    platform::UniqueFd OpenPipesFolder(std::error_code& error) override {
        platform::UniqueFd folder(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!folder) error = std::error_code(errno, std::generic_category());
        return folder;
    }

private:
    std::filesystem::path folder_;
};

TEST(NamedPipeClient, AServerOfAnotherUserIsRefusedEvenWhenItIsTheExpectedProcess) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
    InstallCore::testing::LoggedSession log;
    constexpr std::uint32_t kNobody = 65534;
    const auto folder = log.Root().Path() / "other-user-pipes";
    std::filesystem::create_directories(folder);
    // The server's user needs search permission on the parent directory to reach its own folder
    // below it.
    ASSERT_EQ(::chmod(log.Root().Path().c_str(), 0755), 0);
    // The server creates its socket here under its own uid, so it must own the folder.
    ASSERT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
    const platform::testing::SharedProgramCopy program(platform::testing::TestProgram("pipe_test_server"));
    const std::wstring pipeId = InstallCore::MakePipeId();

    // The pid is right in both rounds and only the expected uid changes: 0 must be refused, 65534
    // accepted.
    for (const bool expectTheirUid : {false, true}) {
        SCOPED_TRACE(expectTheirUid ? "expecting the server's own user" : "expecting root");
        platform::testing::TestPipe output;
        platform::ProcessOptions options;
        options.arguments = {folder.string(), InstallCore::PipeSocketFileName(pipeId)};
        options.stdoutFd = output.write.Get();
        options.credentials = platform::ProcessCredentials{kNobody, kNobody, {}};
        std::error_code error;
        platform::Process server = platform::Process::Start(program.Path(), options, error);
        ASSERT_FALSE(error) << error.message();
        // Drops the parent's copy of the write end. Otherwise the read below would never see end
        // of file if the server died early, and the test would hang.
        output.write.Reset();
        std::string line;
        char c = 0;
        while (::read(output.read.Get(), &c, 1) == 1 && c != '\n') line.push_back(c);
        // Connecting before this line has arrived could fail simply because the socket is not
        // there yet.
        ASSERT_EQ(line, "listening");

        auto api = std::make_shared<FolderSystemApi>(folder);
        ClientEvents events;
        NamedPipeClient client(pipeId, PeerIdentity{server.Id(), expectTheirUid ? kNobody : 0, -1}, {}, api);
        ASSERT_TRUE(client.Init(events.OnMessage(), events.OnConnected(), events.OnDisconnected()));
        ASSERT_TRUE(client.Start());
        EXPECT_EQ(client.ServerRefused(), !expectTheirUid);
        EXPECT_TRUE(client.Stop());
        // The server program has to end by itself in both rounds, also when the client refused it.
        const auto result = server.Wait(InstallCore::testing::kPipeTestBound);
        EXPECT_EQ(result.status, platform::ProcessWaitStatus::Finished);
        // Both rounds use the same pipe id, and binding a socket to a path that still exists
        // fails.
        std::filesystem::remove(folder / InstallCore::PipeSocketFileName(pipeId));
    }
    EXPECT_THAT(log.Messages(), Contains(HasSubstr("of user 65534 is not the installer that started us")));
}

}  // namespace
}  // namespace named_pipe_client_test
