/*
 * Runs one older presenter from construction to result, logging each stage and turning a standard
 * exception into kResultWindowFailed so that the caller gets a code.
 */
#include "InstallCore/src/WebViewApp/WebViewAppSession.h"

#include "InstallCore/src/WebViewApp/WebViewApp.h"
#include "Integration/core_log.h"

#include <exception>

namespace InstallCore {

std::int32_t RunWebViewAppSession(IWebViewAppController* controller, std::int32_t showCommand) {
    CORE_LOG(6, L"Run WebViewApp session");
    std::int32_t result = BrowserPresenter::kResultWindowFailed;
    try {
        // The presenter is destroyed on leaving the try block, before the final log line.
        WebViewApp presenter(controller);
        result = presenter.Run(showCommand);
        CORE_LOG(6, L"Execution completed. Result: %ld", static_cast<long>(result));
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Failed to instantiate WebViewApp. Exception: %hs", error.what());
        result = BrowserPresenter::kResultWindowFailed;
    }
    CORE_LOG(6, L"WebViewApp session completed. Result: %ld", static_cast<long>(result));
    return result;
}

}  // namespace InstallCore
