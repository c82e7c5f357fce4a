/*
 * Asks the controller for a flow with a null presenter and starts it only if it really is the
 * silent kind.
 */
#include "QDXInstaller/src/Installer/StartSilentFlow.h"

#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/SilentFlow.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"

namespace Installer {

bool StartSilentFlow(WebViewAppController& controller, bool console) {
    // The cast gives null both for no flow and for a flow of another type, so one test covers
    // both.
    auto* flow = dynamic_cast<SilentFlow*>(controller.CreateFlow(nullptr));
    if (flow == nullptr) {
        CORE_LOG(4, L"Failed to instantiate silent flow");
        return false;
    }
    CORE_LOG(6, L"Start silent flow");
    flow->Start(console);
    // Start gives no result here: true means that it was called, not that the installation
    // succeeded.
    return true;
}

}  // namespace Installer
