#include "InstallCore/src/NamedPipeIPC/ClientPipeInstance.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/NamedPipeIPC/PipeTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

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
