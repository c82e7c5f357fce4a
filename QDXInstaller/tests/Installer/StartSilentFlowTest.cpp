#include "QDXInstaller/src/Installer/StartSilentFlow.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace start_silent_flow_test {
namespace {

// The controller is not part of the program yet; this one has just the shape the start-up relies on: CreateFlow
// without a presenter gives the flow (owned by the controller) or nothing.
struct RecordingFlow {
    void Start(bool console) { starts.push_back(console); }
    std::vector<bool> starts;
};

struct RecordingController {
    RecordingFlow* CreateFlow(std::nullptr_t presenter) {
        ++creations;
        static_cast<void>(presenter);
        if (!makesFlow) return nullptr;
        flow = std::make_unique<RecordingFlow>();
        return flow.get();
    }
    bool makesFlow = true;
    int creations = 0;
    std::unique_ptr<RecordingFlow> flow;
};

TEST(StartSilentFlow, RunsTheNewFlowWithTheConsoleFlag) {
    for (const bool console : {true, false}) {
        RecordingController controller;
        EXPECT_TRUE(Installer::StartSilentFlow(controller, console));
        EXPECT_EQ(controller.creations, 1);
        ASSERT_NE(controller.flow, nullptr);
        EXPECT_EQ(controller.flow->starts, std::vector<bool>{console});
    }
}

TEST(StartSilentFlow, FailsWhenNoFlowComesBack) {
    RecordingController controller;
    controller.makesFlow = false;
    EXPECT_FALSE(Installer::StartSilentFlow(controller, true));
    EXPECT_EQ(controller.creations, 1);
}

}  // namespace
}  // namespace start_silent_flow_test
