#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/DataModel/EventSequence.h"
#include "InstallCore/src/Utility/ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace event_sequence_test {
namespace {

// Keeps a worker busy for a while without sleeping, so deliveries queue up behind and beside it.
void Spin(int rounds) {
    for (int i = 0; i < rounds; ++i) std::this_thread::yield();
}

TEST(OrderedSubscription, OrderedSubscribersSeeEventsInTriggerOrder) {
    InstallCore::ThreadPool pool(8, 2, false);
    ASSERT_TRUE(pool.Start());
    InstallCore::EventManager events(pool);
    std::mutex lock;
    std::vector<std::wstring> seen;
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    auto sequence = std::make_shared<InstallCore::EventSequence>([&](const std::string&, const std::wstring& data) {
        if (concurrent.fetch_add(1) != 0) overlapped.store(true);
        Spin(5);
        {
            std::scoped_lock guard(lock);
            seen.push_back(data);
        }
        concurrent.fetch_sub(1);
    });
    auto first = events.SubscribeInOrder("A.Event", sequence);
    auto second = events.SubscribeInOrder("b.event", sequence);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // Unordered listeners load the pool at the same time.
    auto load = events.Subscribe("A.Event", [](const std::wstring&) { Spin(20); });

    std::vector<std::wstring> expected;
    for (int i = 0; i < 2000; ++i) {
        const std::wstring data = std::to_wstring(i);
        ASSERT_TRUE(events.Trigger(i % 3 == 0 ? "B.EVENT" : "a.event", data));
        expected.push_back(data);
    }
    while (events.HasPendingJobs()) events.RunPendingJobs();
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(overlapped.load());

    // After Unsubscribe and Close nothing more is delivered.
    EXPECT_TRUE(events.Unsubscribe(first));
    sequence->Close();
    ASSERT_TRUE(events.Trigger("b.event", L"late"));
    while (events.HasPendingJobs()) events.RunPendingJobs();
    EXPECT_EQ(seen.size(), expected.size());
    pool.Stop(true);
}

TEST(OrderedSubscription, AGoneSequenceReceivesNothing) {
    InstallCore::ThreadPool pool(2, 1, false);
    ASSERT_TRUE(pool.Start());
    InstallCore::EventManager events(pool);
    std::atomic<int> calls{0};
    auto sequence = std::make_shared<InstallCore::EventSequence>(
        [&calls](const std::string&, const std::wstring&) { calls.fetch_add(1); });
    auto handle = events.SubscribeInOrder("x", sequence);
    sequence.reset();
    ASSERT_TRUE(events.Trigger("x", L""));
    while (events.HasPendingJobs()) events.RunPendingJobs();
    EXPECT_EQ(calls.load(), 0);
    pool.Stop(true);
}

// Subscriptions with handlers of their own share one sequence: each trigger reaches each due subscription once,
// and the handlers together see the events in trigger order, as a page sees what its bridge forwards.
TEST(OrderedSubscription, OwnHandlersShareTheSequenceOrder) {
    InstallCore::ThreadPool pool(8, 2, false);
    ASSERT_TRUE(pool.Start());
    InstallCore::EventManager events(pool);
    std::vector<std::pair<std::string, std::wstring>> seen;  // no lock: the sequence never runs two at once
    auto sequence = std::make_shared<InstallCore::EventSequence>();
    const auto handlerFor = [&seen](std::string who) {
        return [&seen, who](const std::string& name, const std::wstring& data) {
            Spin(3);
            seen.emplace_back(who + ":" + name, data);
        };
    };
    auto progress = events.SubscribeInOrder("Install.Progress.Update", sequence, handlerFor("page"));
    auto progressAgain = events.SubscribeInOrder("install.progress.update", sequence, handlerFor("other"));
    auto done = events.SubscribeInOrder("Install.Succeeded", sequence, handlerFor("page"));
    ASSERT_TRUE(progress && progressAgain && done);
    auto load = events.Subscribe("Install.Progress.Update", [](const std::wstring&) { Spin(20); });

    std::vector<std::pair<std::string, std::wstring>> expected;
    for (int percent = 0; percent <= 100; ++percent) {
        const std::wstring data = std::to_wstring(percent);
        ASSERT_TRUE(events.Trigger("Install.Progress.Update", data));
        expected.emplace_back("page:install.progress.update", data);
        expected.emplace_back("other:install.progress.update", data);
    }
    ASSERT_TRUE(events.Trigger("INSTALL.SUCCEEDED", L"{}"));
    expected.emplace_back("page:install.succeeded", L"{}");
    while (events.HasPendingJobs()) events.RunPendingJobs();
    EXPECT_EQ(seen, expected);
    pool.Stop(true);
}

}  // namespace
}  // namespace event_sequence_test
