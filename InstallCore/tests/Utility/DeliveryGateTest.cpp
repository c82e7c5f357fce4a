#include "InstallCore/src/Utility/DeliveryGate.h"

#include "InstallCore/tests/Utility/ThreadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using InstallCore::DeliveryGate;
using InstallCore::testing::Counter;
using InstallCore::testing::Gate;
using ::testing::ElementsAre;

// What happened, in the order it happened, across threads.
class Journal {
public:
    void Add(std::string entry) {
        std::scoped_lock lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> Entries() {
        std::scoped_lock lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

TEST(DeliveryGate, CloseWaitsForACallOnAnotherThreadAndRefusesLaterOnes) {
    DeliveryGate gate;
    Journal journal;
    Gate release;
    Counter inside;
    std::thread caller([&] {
        EXPECT_TRUE(gate.Run([&] {
            inside.Add();
            EXPECT_TRUE(release.Wait());
            journal.Add("call ended");
        }));
    });
    ASSERT_TRUE(inside.WaitFor(1));
    std::thread closer([&] {
        gate.Close();
        journal.Add("close returned");
    });
    release.Open();
    closer.join();
    caller.join();
    bool ran = false;
    EXPECT_FALSE(gate.Run([&] { ran = true; }));
    EXPECT_FALSE(ran);
    EXPECT_TRUE(gate.IsClosed());
    EXPECT_THAT(journal.Entries(), ElementsAre("call ended", "close returned"));
}

TEST(DeliveryGate, CloseFromInsideItsOwnCallReturnsAtOnce) {
    DeliveryGate gate;
    std::atomic<bool> closed{false};
    // Nested calls on one thread are all its own: none is waited for.
    EXPECT_TRUE(gate.Run([&] {
        EXPECT_TRUE(gate.Run([&] {
            gate.Close();
            closed = true;
        }));
        EXPECT_FALSE(gate.Run([] {}));
    }));
    EXPECT_TRUE(closed.load());
}

// Two calls that each close the other's gate would wait for each other for ever: a close made from inside any gated
// call only refuses, and the call on the other thread ends on its own. Once the thread's calls have ended (a
// throwing one too), its closes wait again.
TEST(DeliveryGate, CloseFromInsideAnotherGatesCallRefusesWithoutWaiting) {
    DeliveryGate first;
    DeliveryGate second;
    Journal journal;
    Gate release;
    Counter inside;
    std::thread caller([&] {
        EXPECT_TRUE(first.Run([&] {
            inside.Add();
            // Opened only once the close below has returned: a close that waited would see this bound pass.
            EXPECT_TRUE(release.Wait());
            journal.Add("first call ended");
        }));
    });
    ASSERT_TRUE(inside.WaitFor(1));
    EXPECT_THROW(second.Run([&] {
        first.Close();
        journal.Add("close from inside returned");
        throw std::runtime_error("handler failed");
    }),
                 std::runtime_error);
    release.Open();
    caller.join();
    EXPECT_FALSE(first.Run([] {}));
    EXPECT_TRUE(first.IsClosed());

    DeliveryGate third;
    Gate releaseThird;
    std::thread thirdCaller([&] {
        EXPECT_TRUE(third.Run([&] {
            inside.Add();
            EXPECT_TRUE(releaseThird.Wait());
            journal.Add("third call ended");
        }));
    });
    ASSERT_TRUE(inside.WaitFor(2));
    std::thread opener([&] {
        // Gives a close that did not wait the room to return first; the order below holds however long it is.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        journal.Add("third released");
        releaseThird.Open();
    });
    third.Close();
    journal.Add("close from outside returned");
    opener.join();
    thirdCaller.join();
    EXPECT_THAT(journal.Entries(), ElementsAre("close from inside returned", "first call ended", "third released",
                                               "third call ended", "close from outside returned"));
}

TEST(DeliveryGate, ShutRefusesLaterCallsWithoutWaitingForTheOneRunning) {
    DeliveryGate gate;
    bool later = false;
    EXPECT_TRUE(gate.Run([&] {
        std::thread other([&] {
            gate.Shut();
            EXPECT_FALSE(gate.Run([&] { later = true; }));
        });
        other.join();
    }));
    EXPECT_FALSE(later);
    EXPECT_TRUE(gate.IsClosed());
}

TEST(DeliveryGate, ACallThatThrowsStillLeaves) {
    DeliveryGate gate;
    EXPECT_THROW(gate.Run([] { throw std::runtime_error("handler failed"); }), std::runtime_error);
    std::thread closer([&] { gate.Close(); });
    closer.join();
    EXPECT_TRUE(gate.IsClosed());
}

}  // namespace
