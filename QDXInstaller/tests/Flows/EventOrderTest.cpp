#include "InstallCore/src/Utility/ThreadPool.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/EventSequence.h"
#include "QDXInstaller/src/Flows/FlowEventManager.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace event_order_test {
namespace {

// Keeps a worker busy for a while without sleeping, so deliveries queue up behind and beside it.
void Spin(int rounds) {
    for (int i = 0; i < rounds; ++i) std::this_thread::yield();
}

TEST(FlowEventManager, OrderedSubscribersSeeEventsInTriggerOrder) {
    InstallCore::ThreadPool pool(8, 2, false);
    ASSERT_TRUE(pool.Start());
    Installer::FlowEventManager events(pool);
    std::mutex lock;
    std::vector<std::wstring> seen;
    std::atomic<int> concurrent{0};
    std::atomic<bool> overlapped{false};
    auto sequence = std::make_shared<Installer::EventSequence>([&](const std::string&, const std::wstring& data) {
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

TEST(FlowEventManager, AGoneSequenceReceivesNothing) {
    InstallCore::ThreadPool pool(2, 1, false);
    ASSERT_TRUE(pool.Start());
    Installer::FlowEventManager events(pool);
    std::atomic<int> calls{0};
    auto sequence = std::make_shared<Installer::EventSequence>(
        [&calls](const std::string&, const std::wstring&) { calls.fetch_add(1); });
    auto handle = events.SubscribeInOrder("x", sequence);
    sequence.reset();
    ASSERT_TRUE(events.Trigger("x", L""));
    while (events.HasPendingJobs()) events.RunPendingJobs();
    EXPECT_EQ(calls.load(), 0);
    pool.Stop(true);
}

// The installation's discard of earlier codes and its failure code are handled in the order they were raised:
// a failed installation never ends with 0, however the loaded pool schedules the deliveries.
TEST(EventOrder, AFailedInstallNeverEndsWithZero) {
    platform::testing::TestMachineRoot root;
    flow_test_support::Models models;
    flow_test_support::RecordingCheckpoints checkpoints{models.settings};
    // Installer.LanguageID is missing: every installation fails its query with 602.
    models.settings.SetString("Product.ReleaseName", std::wstring(L"demo"));
    Installer::WebViewAppController controller(models.settings, models.resources, checkpoints);
    ASSERT_TRUE(controller.Initialize());
    Installer::FlowEventManager& events = *controller.GetEventManager();
    std::vector<InstallCore::EventManager::ListenerHandle> load;
    for (const char* name : {"Install.Initiated", "Install.Failed", "OS.Check.Failed"}) {
        for (int i = 0; i < 6; ++i) load.push_back(events.Subscribe(name, [](const std::wstring&) { Spin(50); }));
    }
    Installer::BaseFlow* flow = controller.CreateFlow(nullptr);
    ASSERT_NE(flow, nullptr);

    // Threads that compete with the pool's workers for the processors, so a delivery can be preempted anywhere.
    std::atomic<bool> stop{false};
    std::vector<std::thread> competitors;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
        competitors.emplace_back([&stop] {
            while (!stop.load()) Spin(100);
        });
    }
    constexpr int kRuns = 600;
    int zeroExits = 0;
    for (int run = 0; run < kRuns; ++run) {
        // A check failure recorded before the attempt must be discarded by it, never outlive it.
        events.Trigger("OS.Check.Failed", LR"({"error":4})");
        EXPECT_FALSE(flow->Install());
        flow_test_support::Drain(controller);
        const std::int32_t code = controller.GetAppError();
        if (code == 0) ++zeroExits;
        EXPECT_EQ(code, 602) << "run " << run;
    }
    stop.store(true);
    for (std::thread& competitor : competitors) competitor.join();
    EXPECT_EQ(zeroExits, 0);
    EXPECT_EQ(flow->GetInstallAttempts(), static_cast<std::uint32_t>(kRuns));
}

}  // namespace
}  // namespace event_order_test
