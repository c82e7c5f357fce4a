#include "InstallCore/src/NamedPipeIPC/ClientPipeInstance.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/NamedPipeIPC/PipeTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <poll.h>
#include <thread>

namespace pipe_instance_test {
namespace {

using InstallCore::ClientPipeInstance;
using InstallCore::MoveVector;
using InstallCore::testing::Bytes;
using InstallCore::testing::Mailbox;
using InstallCore::testing::SocketPair;

// One started instance on the server end of a real socket; the test holds the client end.
struct InstanceUnderTest {
    InstallCore::testing::LoggedSession log;
    SocketPair pair = SocketPair::Make();
    Mailbox<MoveVector<unsigned char>> received;
    std::atomic<int> disconnections{0};
    Mailbox<int> disconnected;
    int peer = pair.client.Get();
    std::shared_ptr<ClientPipeInstance> instance = std::make_shared<ClientPipeInstance>(
        nullptr, std::move(pair.server), [this](MoveVector<unsigned char> message) { received.Put(std::move(message)); },
        [this] { disconnected.Put(++disconnections); });
};

class PipeInstanceSizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PipeInstanceSizes, AMessageArrivesWholeInOneCallback) {
    InstanceUnderTest test;
    ASSERT_TRUE(test.instance->Start());
    std::vector<std::uint8_t> sent(GetParam());
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + 1);
    ASSERT_TRUE(InstallCore::testing::WriteMessage(test.peer, sent));
    ASSERT_TRUE(InstallCore::testing::WriteMessage(test.peer, {0x2A}));
    MoveVector<unsigned char> first, second;
    ASSERT_TRUE(test.received.Take(first));
    ASSERT_TRUE(test.received.Take(second));
    EXPECT_EQ(first, sent);
    EXPECT_EQ(second, MoveVector<unsigned char>{0x2A});
}

INSTANTIATE_TEST_SUITE_P(Sizes, PipeInstanceSizes,
                         ::testing::Values(std::size_t{1}, std::size_t{4096}, std::size_t{10000},
                                           platform::kSeqPacketMessageLimit));

TEST(PipeInstance, QueuedMessagesGoOutInOrderEachAsOneMessage) {
    InstanceUnderTest test;
    ASSERT_TRUE(test.instance->Start());
    for (const char* text : {"one", "two", "three"}) ASSERT_TRUE(test.instance->Queue(Bytes(text), true));
    for (const char* text : {"one", "two", "three"}) {
        std::vector<std::uint8_t> message;
        ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, message));
        EXPECT_EQ(message, Bytes(text));
    }
}

// More than the socket holds: the first messages go out at once, the rest wait for room; all arrive in order.
TEST(PipeInstance, MessagesQueuedFasterThanThePeerReadsArriveInOrder) {
    InstanceUnderTest test;
    ASSERT_TRUE(test.instance->Start());
    constexpr int kMessages = 40;
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_TRUE(test.instance->Queue(MoveVector<unsigned char>(32 * 1024, static_cast<unsigned char>(i + 1)), true));
    }
    for (int i = 0; i < kMessages; ++i) {
        std::vector<std::uint8_t> message;
        ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, message)) << i;
        ASSERT_EQ(message.size(), 32u * 1024) << i;
        EXPECT_EQ(message.front(), static_cast<std::uint8_t>(i + 1)) << i;
    }
}

TEST(PipeInstance, PriorityMessagesOvertakeWaitingOrdinaryOnes) {
    InstanceUnderTest test;
    // Queued before the thread runs, so both wait together and the order is decided by the queues alone.
    ASSERT_TRUE(test.instance->Queue(Bytes("ordinary"), true));
    ASSERT_TRUE(test.instance->Queue(Bytes("urgent"), false));
    ASSERT_TRUE(test.instance->Start());
    std::vector<std::uint8_t> first, second;
    ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, first));
    ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, second));
    EXPECT_EQ(first, Bytes("urgent"));
    EXPECT_EQ(second, Bytes("ordinary"));
}

TEST(PipeInstance, MessagesThatCannotTravelWholeAreRefused) {
    InstanceUnderTest test;
    ASSERT_TRUE(test.instance->Start());
    EXPECT_FALSE(test.instance->Queue({}, true));
    EXPECT_FALSE(test.instance->Queue(MoveVector<unsigned char>(platform::kSeqPacketMessageLimit + 1, 1), true));
    ASSERT_TRUE(test.instance->Queue(Bytes("after"), true));
    std::vector<std::uint8_t> message;
    ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, message));
    EXPECT_EQ(message, Bytes("after"));
}

TEST(PipeInstance, ClosingThePeerEndsTheThreadWithOneDisconnection) {
    InstanceUnderTest test;
    ASSERT_TRUE(test.instance->Start());
    test.pair.client.Reset();
    int count = 0;
    ASSERT_TRUE(test.disconnected.Take(count));
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(test.instance->Stop());
    EXPECT_EQ(test.disconnections.load(), 1);
}

TEST(PipeInstance, StopWritesWhatWasQueuedAndRefusesMore) {
    InstanceUnderTest test;
    ASSERT_TRUE(test.instance->Start());
    ASSERT_TRUE(test.instance->Queue(Bytes("first"), true));
    ASSERT_TRUE(test.instance->Queue(Bytes("second"), true));
    EXPECT_TRUE(test.instance->Stop());
    EXPECT_FALSE(test.instance->Queue(Bytes("late"), true));
    for (const char* text : {"first", "second"}) {
        std::vector<std::uint8_t> message;
        ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, message));
        EXPECT_EQ(message, Bytes(text));
    }
}

TEST(PipeInstance, StopOnItsOwnThreadIsRefused) {
    platform::testing::TestMachineRoot root;
    SocketPair pair = SocketPair::Make();
    Mailbox<bool> refused;
    std::shared_ptr<ClientPipeInstance> instance;
    instance = std::make_shared<ClientPipeInstance>(
        nullptr, std::move(pair.server),
        [&](MoveVector<unsigned char>) {
            try {
                instance->Stop();
                refused.Put(false);
            } catch (const std::system_error& error) {
                refused.Put(error.code() == std::errc::resource_deadlock_would_occur);
            }
        },
        [] {});
    ASSERT_TRUE(instance->Start());
    ASSERT_TRUE(InstallCore::testing::WriteMessage(pair.client.Get(), {1}));
    bool wasRefused = false;
    ASSERT_TRUE(refused.Take(wasRefused));
    EXPECT_TRUE(wasRefused);
    EXPECT_TRUE(instance->Stop());
}

}  // namespace
}  // namespace pipe_instance_test

namespace pipe_instance_test {
namespace {

constexpr std::size_t kAnswerSize = 1024;

// An instance that answers every message with kAnswerSize bytes, on the server end of a real socket.
struct AnsweringInstance {
    InstallCore::testing::LoggedSession log;
    SocketPair pair = SocketPair::Make();
    int peer = pair.client.Get();
    std::atomic<int> requests{0};
    std::shared_ptr<ClientPipeInstance> instance = std::make_shared<ClientPipeInstance>(
        nullptr, std::move(pair.server),
        [this](MoveVector<unsigned char>) {
            ++requests;
            instance->Queue(MoveVector<unsigned char>(kAnswerSize, 0x5A), true);
        },
        [] {});
};

// A peer that sends requests and never reads the answers: once the answers waiting reach the high-water mark the
// instance stops reading, so the peer's sends stall instead of the queue growing. Reading the answers lets the
// remaining requests in, each answered.
TEST(PipeInstance, APeerThatDoesNotReadItsAnswersIsNotReadEither) {
    AnsweringInstance test;
    ASSERT_TRUE(test.instance->Start());
    constexpr int kAttempts = 20000;
    int sent = 0;
    bool stalled = false;
    while (sent < kAttempts && !stalled) {
        std::error_code error;
        const std::uint8_t request = 1;
        const platform::MessageStatus status = platform::SendMessage(test.peer, &request, 1, error);
        if (status == platform::MessageStatus::Done) {
            ++sent;
            continue;
        }
        ASSERT_EQ(status, platform::MessageStatus::WouldBlock) << error.message();
        pollfd room{test.peer, POLLOUT, 0};
        stalled = ::poll(&room, 1, 1000) == 0;
    }
    std::printf("sent %d requests before the instance stopped reading; %zu bytes wait to be written\n", sent,
                test.instance->QueuedBytes());
    EXPECT_TRUE(stalled);
    EXPECT_LT(sent, kAttempts);
    EXPECT_LE(test.instance->QueuedBytes(), ClientPipeInstance::kOutgoingHighWater + kAnswerSize);

    for (int answers = 0; answers < sent; ++answers) {
        std::vector<std::uint8_t> message;
        ASSERT_TRUE(InstallCore::testing::ReadMessage(test.peer, message)) << answers << " of " << sent;
        ASSERT_EQ(message.size(), kAnswerSize);
    }
    EXPECT_EQ(test.requests.load(), sent);
    EXPECT_TRUE(test.instance->Stop());
}

// Answers queued for a peer that never reads them: Stop gives up after its bound instead of waiting for ever.
TEST(PipeInstance, StopGivesUpOnAPeerThatDoesNotRead) {
    AnsweringInstance test;
    ASSERT_TRUE(test.instance->Start());
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(test.instance->Queue(MoveVector<unsigned char>(kAnswerSize, 1), true));
    ASSERT_GT(test.instance->QueuedBytes(), 0u);
    std::promise<void> stopped;
    std::future<void> done = stopped.get_future();
    std::thread stopper([&] {
        test.instance->Stop();
        stopped.set_value();
    });
    const bool returned =
        done.wait_for(ClientPipeInstance::kStopFlushBound + std::chrono::seconds(20)) == std::future_status::ready;
    // An instance that still waits is let go by closing the peer, so the test ends either way.
    test.pair.client.Reset();
    stopper.join();
    EXPECT_TRUE(returned);
    EXPECT_THAT(test.log.Messages(), ::testing::Contains(::testing::HasSubstr("to a peer that does not read them")));
}

}  // namespace
}  // namespace pipe_instance_test

namespace pipe_instance_test {
namespace {

// The real system calls, with a count of what each receive returned.
class CountingReceives : public InstallCore::NamedPipeSystemAPI {
public:
    platform::MessageStatus Receive(int socketFd, std::vector<std::uint8_t>& message, std::error_code& error) override {
        const platform::MessageStatus status = NamedPipeSystemAPI::Receive(socketFd, message, error);
        (status == platform::MessageStatus::Done ? done : status == platform::MessageStatus::WouldBlock ? empty : other)++;
        return status;
    }
    std::atomic<int> done{0};
    std::atomic<int> empty{0};
    std::atomic<int> other{0};
};

// A message is read only when the wait said one is there: no read comes back empty, neither for messages that
// come one at a time nor for a burst, and none of a burst is lost or reordered.
TEST(PipeInstance, EveryReadTakesAMessageAndABurstArrivesWholeInOrder) {
    InstallCore::testing::LoggedSession log;
    SocketPair pair = SocketPair::Make();
    auto counting = std::make_shared<CountingReceives>();
    Mailbox<MoveVector<unsigned char>> received;
    auto instance = std::make_shared<ClientPipeInstance>(
        counting, std::move(pair.server), [&](MoveVector<unsigned char> message) { received.Put(std::move(message)); },
        [] {});
    ASSERT_TRUE(instance->Start());
    constexpr int kSingles = 20;
    for (int i = 0; i < kSingles; ++i) {
        ASSERT_TRUE(InstallCore::testing::WriteMessage(pair.client.Get(), {static_cast<std::uint8_t>(i + 1)}));
        MoveVector<unsigned char> message;
        ASSERT_TRUE(received.Take(message)) << i;
        EXPECT_EQ(message, MoveVector<unsigned char>{static_cast<unsigned char>(i + 1)});
    }
    constexpr int kBurst = 50;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(InstallCore::testing::WriteMessage(pair.client.Get(), std::vector<std::uint8_t>(100 + i, 0x42)));
    }
    for (int i = 0; i < kBurst; ++i) {
        MoveVector<unsigned char> message;
        ASSERT_TRUE(received.Take(message)) << i;
        EXPECT_EQ(message.size(), 100u + i);
    }
    EXPECT_TRUE(instance->Stop());
    std::printf("reads: %d with a message, %d empty, %d other\n", counting->done.load(), counting->empty.load(),
                counting->other.load());
    EXPECT_EQ(counting->done.load(), kSingles + kBurst);
    EXPECT_EQ(counting->empty.load(), 0);
    EXPECT_EQ(counting->other.load(), 0);
}

// Records where the bytes of each message it writes lie.
class RecordingSends : public InstallCore::NamedPipeSystemAPI {
public:
    platform::MessageStatus Send(int socketFd, const std::vector<std::uint8_t>& message,
                                 std::error_code& error) override {
        {
            std::scoped_lock lock(lock_);
            written_.push_back(message.data());
        }
        return NamedPipeSystemAPI::Send(socketFd, message, error);
    }
    std::vector<const std::uint8_t*> Written() {
        std::scoped_lock lock(lock_);
        return written_;
    }

private:
    std::mutex lock_;
    std::vector<const std::uint8_t*> written_;
};

// A message handed to the queue is moved into it, not copied: the bytes written are the very buffer the sender
// filled.
TEST(PipeInstance, AQueuedMessageIsMovedIntoTheQueueNotCopied) {
    InstallCore::testing::LoggedSession log;
    SocketPair pair = SocketPair::Make();
    auto recording = std::make_shared<RecordingSends>();
    auto instance = std::make_shared<ClientPipeInstance>(recording, std::move(pair.server),
                                                         [](MoveVector<unsigned char>) {}, [] {});
    MoveVector<unsigned char> message(64 * 1024, 0x5A);
    const std::uint8_t* const buffer = message.data();
    // Queued before the thread runs, so the message waits in the queue and the I/O thread writes it.
    ASSERT_TRUE(instance->Queue(std::move(message), true));
    ASSERT_TRUE(instance->Start());
    std::vector<std::uint8_t> received;
    ASSERT_TRUE(InstallCore::testing::ReadMessage(pair.client.Get(), received));
    EXPECT_EQ(received, std::vector<std::uint8_t>(64 * 1024, 0x5A));
    EXPECT_TRUE(instance->Stop());
    const std::vector<const std::uint8_t*> written = recording->Written();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.front(), buffer) << "the queue wrote a copy of the message";
}

}  // namespace
}  // namespace pipe_instance_test
