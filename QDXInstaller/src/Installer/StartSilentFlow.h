#pragma once

#include "Integration/core_log.h"

namespace Installer {

// Makes a flow without a presenter (the controller makes it the current flow) and runs the silent installation
// on the calling thread. False when no flow comes back. The controller type is the application controller; it is
// a parameter so the start-up does not depend on how the controller holds its flows.
template <typename Controller>
bool StartSilentFlow(Controller& controller, bool console) {
    auto flow = controller.CreateFlow(nullptr);
    if (!flow) {
        CORE_LOG(4, L"Failed to instantiate silent flow");
        return false;
    }
    CORE_LOG(6, L"Start silent flow");
    flow->Start(console);
    return true;
}

}  // namespace Installer
