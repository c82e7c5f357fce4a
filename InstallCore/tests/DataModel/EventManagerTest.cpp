#include "InstallCore/src/DataModel/EventManager.h"

#include "InstallCore/src/Utility/ThreadPool.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/Utility/ThreadTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using InstallCore::EventListener;
using InstallCore::EventManager;
using InstallCore::ThreadPool;
using InstallCore::testing::Counter;
using InstallCore::testing::Gate;
using InstallCore::testing::WaitUntil;
using InstallCore::testing::kWaitBound;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Payloads a handler received, with the threads it ran on.
class Recorder {
public:
    EventListener::Handler Handler() {
        return [this](const std::wstring& data) { Record(data); };
    }
    void Record(const std::wstring& data) {
        {
            std::scoped_lock lock(mutex_);
            payloads_.push_back(data);
            threads_.push_back(std::this_thread::get_id());
        }
        count_.Add();
    }
    bool WaitFor(std::size_t count) { return count_.WaitFor(count); }
    std::vector<std::wstring> Payloads() {
        std::scoped_lock lock(mutex_);
        return payloads_;
    }
    std::vector<std::wstring> SortedPayloads() {
        std::vector<std::wstring> sorted = Payloads();
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
    std::vector<std::thread::id> Threads() {
        std::scoped_lock lock(mutex_);
        return threads_;
    }

private:
    std::mutex mutex_;
    std::vector<std::wstring> payloads_;
    std::vector<std::thread::id> threads_;
    Counter count_;
};

// A pool and a manager over it; with one worker, deliveries run in queue order and a held worker keeps every
// later delivery queued.
class EventManagerTest : public ::testing::Test {
protected:
    explicit EventManagerTest(std::uint32_t workers = 4) : pool_(workers, 0, false) {
        EXPECT_TRUE(pool_.Start());
        events_ = std::make_unique<EventManager>(pool_);
    }
    ~EventManagerTest() override {
        gate_.Open();
        pool_.Stop(true);
    }

    // Occupies the (single) worker until ReleaseWorker; returns once the worker is inside.
    void HoldWorker() {
        ASSERT_NE(pool_.Enqueue([this] {
            held_.Add();
            gate_.Wait();
        }),
                  nullptr);
        ASSERT_TRUE(held_.WaitFor(1));
    }
    void ReleaseWorker() { gate_.Open(); }

    ThreadPool pool_;
    std::unique_ptr<EventManager> events_;
    Gate gate_;
    Counter held_;
};

class SingleWorkerEventManagerTest : public EventManagerTest {
protected:
    SingleWorkerEventManagerTest() : EventManagerTest(1) {}
};

std::wstring Number(std::uint32_t n) {
    return std::to_wstring(n);
}

TEST_F(EventManagerTest, TriggerWithoutSubscribersSucceedsAndQueuesNothing) {
    EXPECT_TRUE(events_->Trigger("Nobody.Listens", L"{}"));
    EXPECT_EQ(events_->JobCount(), 0u);
    EXPECT_FALSE(events_->HasPendingJobs());
}

struct NameCase {
    const char* label;
    const char* subscribed;
    const char* triggered;
    bool delivered;
};

class EventNameMatching : public EventManagerTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(EventNameMatching, IgnoresOnlyAsciiCase) {
    Recorder recorder;
    ASSERT_NE(events_->Subscribe(GetParam().subscribed, recorder.Handler()), nullptr);
    ASSERT_TRUE(events_->Trigger(GetParam().triggered, L"{\"n\":1}"));
    events_->WaitForJobs();
    if (GetParam().delivered) {
        EXPECT_THAT(recorder.Payloads(), ElementsAre(L"{\"n\":1}"));
    } else {
        EXPECT_TRUE(recorder.Payloads().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, EventNameMatching,
    ::testing::Values(NameCase{"Same", "Install.Succeeded", "Install.Succeeded", true},
                      NameCase{"LowerTrigger", "Install.Succeeded", "install.succeeded", true},
                      NameCase{"UpperTrigger", "install.succeeded", "INSTALL.SUCCEEDED", true},
                      NameCase{"OtherName", "Install.Succeeded", "Install.Failed", false},
                      NameCase{"NonAsciiCaseDiffers", "\xc3\x84rger", "\xc3\xa4rger", false},
                      NameCase{"NonAsciiSame", "\xc3\x84rger.X", "\xc3\x84RGER.x", true}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return info.param.label; });

TEST_F(EventManagerTest, DeliversOnAPoolWorkerNotTheTriggeringThread) {
    Recorder recorder;
    auto handle = events_->Subscribe("Flow.Step", recorder.Handler());
    const std::string name = "Flow.Step";  // the constant-reference form leaves the caller's text alone
    ASSERT_TRUE(events_->Trigger(name, L"a"));
    EXPECT_EQ(name, "Flow.Step");
    ASSERT_TRUE(recorder.WaitFor(1));
    ASSERT_EQ(recorder.Threads().size(), 1u);
    EXPECT_NE(recorder.Threads()[0], std::this_thread::get_id());
}

TEST_F(EventManagerTest, EmptyNameOrHandlerGivesNoSubscription) {
    Recorder recorder;
    EXPECT_EQ(events_->Subscribe("", recorder.Handler()), nullptr);
    EXPECT_EQ(events_->Subscribe("Flow.Step", EventListener::Handler{}), nullptr);
    EXPECT_EQ(events_->EventNameCount(), 0u);
}

TEST_F(SingleWorkerEventManagerTest, EachSubscriptionGetsItsOwnJobInSubscriptionOrder) {
    std::mutex mutex;
    std::vector<std::string> order;
    auto first = events_->Subscribe("UI.Shown", [&](const std::wstring&) {
        std::scoped_lock lock(mutex);
        order.push_back("first");
    });
    auto second = events_->Subscribe("ui.shown", [&](const std::wstring&) {
        std::scoped_lock lock(mutex);
        order.push_back("second");
    });
    HoldWorker();
    ASSERT_TRUE(events_->Trigger("UI.SHOWN", L"x"));
    EXPECT_EQ(events_->JobCount(), 2u);
    EXPECT_TRUE(events_->HasPendingJobs());
    ReleaseWorker();
    // The worker alone runs both (a drain here could run the second beside the first).
    ASSERT_TRUE(pool_.Stop(true));
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    EXPECT_THAT(order, ElementsAre("first", "second"));
    EXPECT_EQ(events_->JobCount(), 0u);
}

struct CadenceCase {
    const char* name;
    std::uint32_t everyNth;
    std::uint32_t maxDeliveries;
    std::uint32_t triggers;
    std::vector<std::uint32_t> delivered;
};

class DeliveryCadence : public EventManagerTest, public ::testing::WithParamInterface<CadenceCase> {};

TEST_P(DeliveryCadence, DeliversDueTriggersOnly) {
    const CadenceCase& c = GetParam();
    Recorder recorder;
    auto handle = events_->Subscribe("Progress", recorder.Handler(), c.maxDeliveries, c.everyNth);
    ASSERT_NE(handle, nullptr);
    for (std::uint32_t n = 1; n <= c.triggers; ++n) ASSERT_TRUE(events_->Trigger("Progress", Number(n)));
    events_->WaitForJobs();
    std::vector<std::wstring> expected;
    for (std::uint32_t n : c.delivered) expected.push_back(Number(n));
    std::sort(expected.begin(), expected.end());
    EXPECT_THAT(recorder.SortedPayloads(), ElementsAreArray(expected));
    EXPECT_EQ(handle->Count(), c.triggers);
}

INSTANTIATE_TEST_SUITE_P(
    Cadences, DeliveryCadence,
    ::testing::Values(CadenceCase{"EveryTrigger", 0, 0, 4, {1, 2, 3, 4}},
                      CadenceCase{"EveryOneIsEveryTrigger", 1, 0, 3, {1, 2, 3}},
                      CadenceCase{"EverySecondAtMostThree", 2, 3, 8, {2, 4, 6}},
                      CadenceCase{"EveryThirdAtMostTwo", 3, 2, 10, {3, 6}},
                      CadenceCase{"FirstTwoOnly", 0, 2, 5, {1, 2}}),
    [](const ::testing::TestParamInfo<CadenceCase>& info) { return info.param.name; });

TEST_F(EventManagerTest, UnsubscribingTheLastListenerRemovesTheName) {
    Recorder recorder;
    auto handle = events_->Subscribe("Setup.Done", recorder.Handler());
    auto keptCopy = handle;
    EXPECT_EQ(events_->EventNameCount(), 1u);
    EXPECT_TRUE(events_->Unsubscribe(handle));
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(events_->EventNameCount(), 0u);
    EXPECT_FALSE(events_->Unsubscribe(handle));
    // The name is gone, so a second handle to the same listener is refused and left as it was.
    EXPECT_FALSE(events_->Unsubscribe(keptCopy));
    EXPECT_NE(keptCopy, nullptr);

    auto fresh = events_->Subscribe("SETUP.DONE", recorder.Handler());
    ASSERT_TRUE(events_->Trigger("setup.done", L"again"));
    events_->WaitForJobs();
    EXPECT_THAT(recorder.Payloads(), ElementsAre(L"again"));
    EXPECT_EQ(fresh->Count(), 1u);
    EXPECT_EQ(keptCopy->Count(), 0u);
}

TEST_F(EventManagerTest, UnsubscribingOneListenerKeepsTheOthers) {
    Recorder kept;
    Recorder dropped;
    auto first = events_->Subscribe("Flow.Step", kept.Handler());
    auto second = events_->Subscribe("Flow.Step", dropped.Handler());
    ASSERT_TRUE(events_->Unsubscribe(second));
    ASSERT_TRUE(events_->Trigger("Flow.Step", L"1"));
    events_->WaitForJobs();
    EXPECT_THAT(kept.Payloads(), ElementsAre(L"1"));
    EXPECT_TRUE(dropped.Payloads().empty());
}

TEST_F(SingleWorkerEventManagerTest, NeitherLaterTriggersNorQueuedDeliveriesRunAfterUnsubscribe) {
    Recorder recorder;
    Recorder kept;
    auto handle = events_->Subscribe("Flow.Step", recorder.Handler());
    auto other = events_->Subscribe("Flow.Step", kept.Handler());
    HoldWorker();
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(events_->Trigger("Flow.Step", Number(n)));
    ASSERT_TRUE(events_->Unsubscribe(handle));
    for (std::uint32_t n = 4; n <= 5; ++n) ASSERT_TRUE(events_->Trigger("Flow.Step", Number(n)));
    EXPECT_EQ(events_->JobCount(), 8u);
    ReleaseWorker();
    ASSERT_TRUE(kept.WaitFor(5));
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    ASSERT_TRUE(pool_.Stop(true));
    EXPECT_TRUE(recorder.Payloads().empty());
    EXPECT_THAT(kept.Payloads(), ElementsAre(L"1", L"2", L"3", L"4", L"5"));
}

TEST_F(SingleWorkerEventManagerTest, ListenerReleasedWithDeliveriesQueuedStaysAliveUntilTheyRun) {
    // What the handler uses lives exactly as long as the listener does.
    auto state = std::make_shared<std::vector<std::wstring>>();
    std::weak_ptr<std::vector<std::wstring>> stateAlive = state;
    auto handle = events_->Subscribe("Flow.Step", [state](const std::wstring& data) { state->push_back(data); });
    state.reset();
    std::weak_ptr<EventListener> listenerAlive = handle;
    std::vector<bool> seen;  // whether the state was alive at each observer delivery
    auto observer = events_->Subscribe("Flow.Step", [&seen, stateAlive](const std::wstring&) {
        seen.push_back(!stateAlive.expired());
    });

    HoldWorker();
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(events_->Trigger("Flow.Step", Number(n)));
    ASSERT_TRUE(events_->Unsubscribe(handle));
    // The subscriber's handle and the manager (with its job list and map) are gone; only queued jobs remain.
    events_.reset();
    EXPECT_FALSE(listenerAlive.expired());

    ReleaseWorker();
    ASSERT_TRUE(pool_.Stop(true));
    // The cancelled deliveries call nothing, but the worker drops each job once it has run, so the listener and
    // its state go right after the third: the observer's last run finds them gone.
    EXPECT_THAT(seen, ElementsAre(true, true, false));
    EXPECT_TRUE(listenerAlive.expired());
    EXPECT_TRUE(stateAlive.expired());
}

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

TEST_F(EventManagerTest, UnsubscribeReturnsOnlyAfterADeliveryInFlightHasEnded) {
    Journal journal;
    Counter entered;
    Gate latch;
    auto handle = events_->Subscribe("Flow.Step", [&](const std::wstring&) {
        journal.Add("delivery started");
        entered.Add();
        EXPECT_TRUE(latch.Wait());
        journal.Add("delivery ended");
    });
    ASSERT_TRUE(events_->Trigger("Flow.Step", L""));
    ASSERT_TRUE(entered.WaitFor(1));
    std::thread unsubscriber([&] {
        EXPECT_TRUE(events_->Unsubscribe(handle));
        journal.Add("unsubscribe returned");
    });
    // Once the subscription is off the list, an unsubscribe that did not wait would return at once; the pause
    // gives it the room to show that (the order below holds however long it is).
    ASSERT_TRUE(WaitUntil([&] { return events_->ListenerCount("Flow.Step") == 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    journal.Add("latch released");
    latch.Open();
    unsubscriber.join();
    EXPECT_THAT(journal.Entries(),
                ElementsAre("delivery started", "latch released", "delivery ended", "unsubscribe returned"));
}

TEST_F(SingleWorkerEventManagerTest, UnsubscribeFromInsideItsOwnDeliveryReturnsAtOnceAndStopsTheQueuedOnes) {
    Journal journal;
    EventManager::ListenerHandle handle;
    Counter done;
    handle = events_->Subscribe("Flow.Step", [&](const std::wstring& data) {
        journal.Add("delivery " + std::string(data.begin(), data.end()));
        EXPECT_TRUE(events_->Unsubscribe(handle));
        journal.Add("unsubscribe returned");
        done.Add();
    });
    HoldWorker();
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(events_->Trigger("Flow.Step", Number(n)));
    ReleaseWorker();
    // A self-wait would hang here until the bound.
    ASSERT_TRUE(done.WaitFor(1));
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    ASSERT_TRUE(pool_.Stop(true));
    EXPECT_THAT(journal.Entries(), ElementsAre("delivery 1", "unsubscribe returned"));
}

TEST_F(EventManagerTest, NoDeliveryStartsAfterUnsubscribeReturnsUnderATriggerStorm) {
    constexpr std::uint32_t kThreads = 4;
    constexpr std::uint32_t kDeliveredBeforeUnsubscribe = 200;
    constexpr std::uint32_t kTriggersAfterUnsubscribe = 500;
    std::atomic<std::uint32_t> started{0};
    auto handle = events_->Subscribe("Progress", [&started](const std::wstring&) {
        started.fetch_add(1);
        std::this_thread::yield();
    });
    std::atomic<bool> unsubscribed{false};
    std::atomic<std::uint32_t> triggersAfter{0};
    std::vector<std::thread> storm;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        storm.emplace_back([&] {
            std::uint32_t mine = 0;
            while (mine < kTriggersAfterUnsubscribe) {
                const bool after = unsubscribed.load();
                EXPECT_TRUE(events_->Trigger("Progress", L""));
                if (after) ++mine;
            }
            triggersAfter.fetch_add(mine);
        });
    }
    ASSERT_TRUE(WaitUntil([&] { return started.load() >= kDeliveredBeforeUnsubscribe; }));
    ASSERT_TRUE(events_->Unsubscribe(handle));
    const std::uint32_t startedAtReturn = started.load();
    unsubscribed = true;
    for (std::thread& thread : storm) thread.join();
    while (events_->HasPendingJobs()) events_->RunPendingJobs();
    EXPECT_EQ(triggersAfter.load(), kThreads * kTriggersAfterUnsubscribe);
    EXPECT_EQ(started.load(), startedAtReturn);
}

TEST_F(EventManagerTest, FailingHandlerDoesNotStopLaterDeliveriesAndIsCounted) {
    Recorder recorder;
    auto failing = events_->Subscribe("Flow.Step", [](const std::wstring&) { throw std::runtime_error("bad"); });
    auto working = events_->Subscribe("Flow.Step", recorder.Handler());
    for (std::uint32_t n = 1; n <= 3; ++n) ASSERT_TRUE(events_->Trigger("Flow.Step", Number(n)));
    EXPECT_EQ(events_->WaitForJobs(), 3u);
    EXPECT_THAT(recorder.SortedPayloads(), ElementsAre(L"1", L"2", L"3"));
    EXPECT_EQ(events_->JobCount(), 0u);
    // The total keeps growing across calls.
    ASSERT_TRUE(events_->Trigger("Flow.Step", L"4"));
    EXPECT_EQ(events_->WaitForJobs(), 4u);
}

TEST(EventManagerStoppedPoolTest, TriggerFailsAtTheFirstDueListenerAndLogsOnce) {
    InstallCore::testing::ThresholdGuard thresholds;
    InstallCore::testing::LoggedSession session;
    ASSERT_EQ(session.StartResult(), platform::ERROR_SUCCESS);
    ThreadPool pool(1, 0, false);
    ASSERT_TRUE(pool.Start());
    EventManager events(pool);
    Recorder recorder;
    auto first = events.Subscribe("Flow.Step", recorder.Handler());
    auto second = events.Subscribe("Flow.Step", recorder.Handler());
    auto notDue = events.Subscribe("Flow.Other", recorder.Handler(), 0, 2);
    ASSERT_TRUE(pool.Stop(true));

    EXPECT_FALSE(events.Trigger("Flow.Step", L"lost"));
    EXPECT_EQ(first->Count(), 1u);
    EXPECT_EQ(second->Count(), 0u);
    // Nothing is due on the first trigger of an every-second listener, so nothing reaches the pool.
    EXPECT_TRUE(events.Trigger("Flow.Other", L"x"));
    EXPECT_EQ(events.JobCount(), 0u);
    const auto messages = session.Messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "Failed to enqueue to threadpool"), 1);
}

TEST(EventManagerLifecycleTest, InitializeNeedsARunningPoolAndUninitializeDropsSubscriptions) {
    ThreadPool pool(1, 0, false);
    EventManager events(pool);
    EXPECT_FALSE(events.Initialize());
    ASSERT_TRUE(pool.Start());
    ASSERT_TRUE(events.Initialize());
    Recorder recorder;
    auto handle = events.Subscribe("Flow.Step", recorder.Handler());
    ASSERT_TRUE(events.Uninitialize());
    EXPECT_EQ(events.EventNameCount(), 0u);
    EXPECT_TRUE(events.Trigger("Flow.Step", L"ignored"));
    EXPECT_EQ(events.JobCount(), 0u);
    EXPECT_NE(handle, nullptr);
    EXPECT_FALSE(events.Unsubscribe(handle));
}

TEST_F(SingleWorkerEventManagerTest, PruneAtTheThresholdDropsFinishedJobsAndCountsFailures) {
    Counter holdEntered;
    Gate holdGate;
    std::vector<std::wstring> later;  // written by the one worker only: no drain runs before the pool stops
    auto ok = events_->Subscribe("Ok", [](const std::wstring&) {});
    auto bad = events_->Subscribe("Bad", [](const std::wstring&) { throw std::runtime_error("bad"); });
    auto hold = events_->Subscribe("Hold", [&](const std::wstring&) {
        holdEntered.Add();
        holdGate.Wait();
    });
    auto after = events_->Subscribe("Later", [&later](const std::wstring& data) { later.push_back(data); });

    for (int i = 0; i < 200; ++i) ASSERT_TRUE(events_->Trigger("Ok", L""));
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(events_->Trigger("Bad", L""));
    ASSERT_TRUE(events_->Trigger("Hold", L""));
    // One worker in queue order: once the hold handler runs, the 210 before it have finished.
    ASSERT_TRUE(holdEntered.WaitFor(1));
    for (std::uint32_t n = 1; n <= 38; ++n) ASSERT_TRUE(events_->Trigger("Later", Number(n)));
    EXPECT_EQ(events_->JobCount(), 249u);
    ASSERT_TRUE(events_->Trigger("Later", Number(39)));
    EXPECT_EQ(events_->JobCount(), 40u);

    holdGate.Open();
    ASSERT_TRUE(pool_.Stop(true));
    EXPECT_EQ(events_->WaitForJobs(), 10u);
    ASSERT_EQ(later.size(), 39u);
    for (std::uint32_t n = 1; n <= 39; ++n) EXPECT_EQ(later[n - 1], Number(n));
}

TEST_F(SingleWorkerEventManagerTest, DrainRunsQueuedDeliveriesOnTheCallingThreadAndTheWorkerSkipsThem) {
    Recorder recorder;
    auto handle = events_->Subscribe("Flow.Step", recorder.Handler());
    HoldWorker();
    ASSERT_TRUE(events_->Trigger("Flow.Step", L"drained"));
    EXPECT_TRUE(events_->HasPendingJobs());
    events_->RunPendingJobs();
    EXPECT_FALSE(events_->HasPendingJobs());
    ASSERT_EQ(recorder.Threads().size(), 1u);
    EXPECT_EQ(recorder.Threads()[0], std::this_thread::get_id());

    ReleaseWorker();
    ASSERT_TRUE(pool_.Stop(true));  // the worker has taken the job from the queue by now
    EXPECT_THAT(recorder.Payloads(), ElementsAre(L"drained"));
}

TEST_F(EventManagerTest, DrainWaitsForDeliveriesRunningElsewhere) {
    Counter entered;
    Gate release;
    std::atomic<bool> handlerFinished{false};
    auto handle = events_->Subscribe("Flow.Step", [&](const std::wstring&) {
        entered.Add();
        release.Wait();
        handlerFinished = true;
    });
    ASSERT_TRUE(events_->Trigger("Flow.Step", L""));
    ASSERT_TRUE(entered.WaitFor(1));
    EXPECT_TRUE(events_->HasPendingJobs());

    std::atomic<bool> finishedWhenDrainReturned{false};
    std::thread drain([&] {
        while (events_->HasPendingJobs()) events_->RunPendingJobs();
        finishedWhenDrainReturned = handlerFinished.load();
    });
    release.Open();
    drain.join();
    EXPECT_TRUE(finishedWhenDrainReturned);
    EXPECT_FALSE(events_->HasPendingJobs());
}

TEST_F(EventManagerTest, ConcurrentTriggersAreEachCountedAndDeliveredOnce) {
    constexpr std::uint32_t kThreads = 8;
    constexpr std::uint32_t kTriggersEach = 100;
    Counter delivered;
    auto handle = events_->Subscribe("Progress", [&delivered](const std::wstring&) { delivered.Add(); });
    std::vector<std::thread> triggers;
    for (std::uint32_t t = 0; t < kThreads; ++t) {
        triggers.emplace_back([&] {
            for (std::uint32_t i = 0; i < kTriggersEach; ++i) EXPECT_TRUE(events_->Trigger("Progress", L""));
        });
    }
    for (std::thread& thread : triggers) thread.join();
    ASSERT_TRUE(delivered.WaitFor(kThreads * kTriggersEach));
    EXPECT_EQ(handle->Count(), kThreads * kTriggersEach);
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    EXPECT_EQ(delivered.Value(), kThreads * kTriggersEach);
}

TEST_F(EventManagerTest, HandlersRaisingEventsDoNotDeadlockAWaitOnAnotherThread) {
    constexpr std::uint32_t kTriggers = 300;
    Counter followUps;
    auto chained = events_->Subscribe("Flow.Step", [this](const std::wstring& data) {
        events_->Trigger("Flow.FollowUp", data);
    });
    auto counted = events_->Subscribe("Flow.FollowUp", [&followUps](const std::wstring&) { followUps.Add(); });
    std::thread trigger([&] {
        for (std::uint32_t i = 0; i < kTriggers; ++i) EXPECT_TRUE(events_->Trigger("Flow.Step", L""));
    });
    // Waits run on this thread while the other one triggers and workers trigger from handlers.
    for (int i = 0; i < 50; ++i) events_->WaitForJobs();
    trigger.join();
    ASSERT_TRUE(followUps.WaitFor(kTriggers));
    while (events_->HasPendingJobs()) events_->RunPendingJobs();
    EXPECT_EQ(events_->WaitForJobs(), 0u);
}

}  // namespace

namespace {

// Deliveries that never finish while the single worker is held: every trigger after the threshold finds the whole
// list pending. Pruning looks at each job a bounded number of times, not once per later trigger.
TEST_F(SingleWorkerEventManagerTest, PruningStaysLinearWhileDeliveriesWait) {
    constexpr std::uint32_t kTriggers = 20000;
    Counter delivered;
    auto handle = events_->Subscribe("Flow.Step", [&delivered](const std::wstring&) { delivered.Add(); });
    HoldWorker();
    for (std::uint32_t i = 0; i < kTriggers; ++i) ASSERT_TRUE(events_->Trigger("Flow.Step", L""));
    EXPECT_EQ(events_->JobCount(), kTriggers);
    std::printf("pruning looked at %llu jobs for %u triggers\n",
                static_cast<unsigned long long>(events_->PruneExaminedCount()), kTriggers);
    EXPECT_LE(events_->PruneExaminedCount(), 2u * kTriggers);

    // Once the deliveries have run, a trigger that brings the list to twice what the last prune kept drops them all.
    // Each trigger waits for its delivery: a single worker cannot keep up with a thread that only triggers, and
    // then the list would rightly stay long.
    ReleaseWorker();
    ASSERT_TRUE(WaitUntil([this] { return !events_->HasPendingJobs(); }));
    std::size_t before = events_->JobCount();
    std::size_t sent = kTriggers;
    for (;;) {
        ASSERT_TRUE(events_->Trigger("Flow.Step", L""));
        ASSERT_TRUE(delivered.WaitFor(++sent));
        const std::size_t after = events_->JobCount();
        if (after <= before) break;
        before = after;
        ASSERT_LE(sent, 2u * kTriggers) << "no trigger pruned the list";
    }
    // Kept: the newest job, and the one before it if its worker had not yet marked it done.
    EXPECT_LE(events_->JobCount(), 2u);
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    EXPECT_EQ(events_->JobCount(), 0u);
}

struct OutsideCase {
    const char* name;
    std::size_t dataCharacters;
    std::size_t delivered;  // of 300 outside triggers while nothing runs
};

class OutsideTriggers : public SingleWorkerEventManagerTest, public ::testing::WithParamInterface<OutsideCase> {};

// Triggers from outside (the page) are refused while the deliveries of earlier ones wait, by their number or by
// the bytes they hold; the installer's own triggers still go through, and room comes back once deliveries have run.
TEST_P(OutsideTriggers, AreRefusedWhileTheirDeliveriesWaitButTheInstallersOwnAreNot) {
    const OutsideCase& c = GetParam();
    InstallCore::testing::LoggedSession log;
    Recorder recorder;
    auto handle = events_->Subscribe("Flow.Step", recorder.Handler());
    const std::wstring data(c.dataCharacters, L'x');
    HoldWorker();
    std::size_t delivered = 0;
    std::size_t refused = 0;
    for (int i = 0; i < 300; ++i) {
        const EventManager::OutsideTrigger result = events_->TriggerFromOutside("Flow.Step", data);
        ASSERT_NE(result, EventManager::OutsideTrigger::Failed);
        (result == EventManager::OutsideTrigger::Delivered ? delivered : refused) += 1;
    }
    EXPECT_EQ(delivered, c.delivered);
    EXPECT_EQ(events_->OutsidePendingCount(), c.delivered);
    EXPECT_TRUE(events_->Trigger("Flow.Step", L"own"));
    EXPECT_EQ(events_->JobCount(), c.delivered + 1);
    // Refusals are logged at growing intervals: the 1st, 2nd, 4th... of them.
    const auto messages = log.Messages();
    const auto lines = std::count_if(messages.begin(), messages.end(), [](const std::string& line) {
        return line.starts_with("Refused an outside trigger of Flow.Step");
    });
    EXPECT_GE(lines, 1);
    EXPECT_LE(static_cast<std::size_t>(lines), 1 + static_cast<std::size_t>(std::log2(static_cast<double>(refused))));

    ReleaseWorker();
    ASSERT_TRUE(recorder.WaitFor(c.delivered + 1));
    ASSERT_TRUE(WaitUntil([this] { return events_->OutsidePendingCount() == 0; }));
    EXPECT_EQ(events_->TriggerFromOutside("Flow.Step", L"later"), EventManager::OutsideTrigger::Delivered);
    ASSERT_TRUE(recorder.WaitFor(c.delivered + 2));
    EXPECT_EQ(recorder.Payloads().back(), L"later");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutsideTriggers,
    ::testing::Values(OutsideCase{"ByTheirNumber", 10, EventManager::kOutsidePendingLimit},
                      // Each holds a little over 1 MiB: three fit under 4 MiB.
                      OutsideCase{"ByTheirBytes", 256 * 1024, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using InstallCore::EventSequence;

// Deliveries that end subscriptions while other deliveries run. These scenarios once hung for good, two workers
// each waiting for the other: when one does not end within the wait bound, the pool and the manager are given up
// (never destroyed, since their stuck workers cannot be joined), so the test fails instead of hanging.
class UnsubscribeFromDeliveries : public ::testing::Test {
protected:
    // What the handlers share; it outlives the test when the pool is given up.
    struct Shared {
        std::mutex lock;
        std::vector<EventManager::ListenerHandle> handles;
        std::vector<std::shared_ptr<EventSequence>> sequences;
        Counter inside;
        Counter ended;
        std::atomic<int> removed{0};

        EventManager::ListenerHandle Copy(std::size_t index) {
            std::scoped_lock held(lock);
            return handles.at(index);
        }
    };

    UnsubscribeFromDeliveries() : pool_(new ThreadPool(4, 0, false)) {
        EXPECT_TRUE(pool_->Start());
        events_ = new EventManager(*pool_);
    }
    ~UnsubscribeFromDeliveries() override {
        if (stuck_) return;
        pool_->Stop(true);
        delete events_;
        delete pool_;
        // The handlers hold the shared state, which holds their listeners.
        std::scoped_lock held(shared_->lock);
        shared_->handles.clear();
    }

    // Once `together` deliveries are running, ends the subscription at `target` through a handle of its own.
    std::function<void()> EndOnceTogether(std::size_t target, std::size_t together) {
        return [shared = shared_, events = events_, target, together] {
            shared->inside.Add();
            if (!shared->inside.WaitFor(together)) return;
            EventManager::ListenerHandle mine = shared->Copy(target);
            if (events->Unsubscribe(mine)) shared->removed.fetch_add(1);
            shared->ended.Add();
        };
    }
    void Subscribe(const std::string& name, bool ordered, std::function<void()> body) {
        EventManager::ListenerHandle handle;
        if (ordered) {
            auto sequence = std::make_shared<EventSequence>();
            handle = events_->SubscribeInOrder(name, sequence,
                                               [body](const std::string&, const std::wstring&) { body(); });
            std::scoped_lock held(shared_->lock);
            shared_->sequences.push_back(sequence);
        } else {
            handle = events_->Subscribe(name, [body](const std::wstring&) { body(); });
        }
        ASSERT_NE(handle, nullptr);
        std::scoped_lock held(shared_->lock);
        shared_->handles.push_back(std::move(handle));
    }
    // False, and the pool given up, when `count` handlers have not ended within the bound.
    bool Ended(std::size_t count) {
        if (shared_->ended.WaitFor(count)) return true;
        stuck_ = true;
        return false;
    }

    ThreadPool* pool_;
    EventManager* events_ = nullptr;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    bool stuck_ = false;
};

// A one-shot handler hit by two quick triggers: both deliveries run side by side and both end the subscription.
TEST_F(UnsubscribeFromDeliveries, TwoDeliveriesOfOneSubscriptionThatBothEndItDoNotWaitForEachOther) {
    Subscribe("Flow.Once", false, EndOnceTogether(0, 2));
    ASSERT_TRUE(events_->Trigger("Flow.Once", L"1"));
    ASSERT_TRUE(events_->Trigger("Flow.Once", L"2"));
    ASSERT_TRUE(Ended(2)) << "the two deliveries wait for each other";
    EXPECT_EQ(shared_->removed.load(), 1);
    EXPECT_EQ(events_->ListenerCount("Flow.Once"), 0u);
    ASSERT_TRUE(events_->Trigger("Flow.Once", L"3"));
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    EXPECT_EQ(shared_->inside.Value(), 2u);
}

struct CrossCase {
    const char* name;
    bool firstOrdered;
    bool secondOrdered;
};

class CrossUnsubscribe : public UnsubscribeFromDeliveries, public ::testing::WithParamInterface<CrossCase> {};

// A's handler ends B's subscription while B's handler ends A's.
TEST_P(CrossUnsubscribe, DeliveriesThatEndEachOthersSubscriptionDoNotWaitForEachOther) {
    Subscribe("Flow.A", GetParam().firstOrdered, EndOnceTogether(1, 2));
    Subscribe("Flow.B", GetParam().secondOrdered, EndOnceTogether(0, 2));
    ASSERT_TRUE(events_->Trigger("Flow.A", L""));
    ASSERT_TRUE(events_->Trigger("Flow.B", L""));
    ASSERT_TRUE(Ended(2)) << "the two deliveries wait for each other";
    EXPECT_EQ(shared_->removed.load(), 2);
    EXPECT_EQ(events_->EventNameCount(), 0u);
    ASSERT_TRUE(events_->Trigger("Flow.A", L""));
    ASSERT_TRUE(events_->Trigger("Flow.B", L""));
    EXPECT_EQ(events_->WaitForJobs(), 0u);
    EXPECT_EQ(shared_->inside.Value(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, CrossUnsubscribe,
                         ::testing::Values(CrossCase{"Ordinary", false, false}, CrossCase{"Ordered", true, true},
                                           CrossCase{"Mixed", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
