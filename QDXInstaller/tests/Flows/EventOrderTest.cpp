#include "InstallCore/src/DataModel/EventManager.h"
#include "InstallCore/src/Utility/ThreadPool.h"
#include "QDXInstaller/src/Flows/BaseFlow.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace event_order_test {
namespace {

// Keeps a worker busy for a while without sleeping, so deliveries queue up behind and beside it. Work, not yields:
// on a loaded machine each yield can hand the processor away for a whole time slice, which made the test's cost
// grow with the machine's load instead of its rounds.
void Spin(int rounds) {
    std::atomic<std::uint32_t> work{0};
    for (int i = 0; i < rounds * 64; ++i) work.fetch_add(1, std::memory_order_relaxed);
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
    InstallCore::EventManager& events = *controller.GetEventManager();
    std::vector<InstallCore::EventManager::ListenerHandle> load;
    for (const char* name : {"Install.Initiated", "Install.Failed", "OS.Check.Failed"}) {
        for (int i = 0; i < 6; ++i) load.push_back(events.Subscribe(name, [](const std::wstring&) { Spin(50); }));
    }
    Installer::BaseFlow* flow = controller.CreateFlow(nullptr);
    ASSERT_NE(flow, nullptr);

    // Threads that compete with the pool's workers for the processors, so a delivery can be preempted anywhere. A
    // fixed two: one per core made the test's cost grow with the machine's load and size, not with its rounds.
    constexpr int kCompetitors = 2;
    std::atomic<bool> stop{false};
    std::vector<std::thread> competitors;
    for (int i = 0; i < kCompetitors; ++i) {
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
