/*
 * Runs one presenter from construction to the end of Run and returns its result code, turning a
 * std::exception from either into kResultWindowFailed.
 */
#include "InstallCore/src/WebView2App/WebView2AppSession.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "Integration/core_log.h"

#include <exception>

namespace InstallCore {

std::int32_t RunWebView2AppSession(IWebViewAppController* controller, std::int32_t showCommand) {
    CORE_LOG(6, L"Run WebView2App session");
    std::int32_t result = BrowserPresenter::kResultWindowFailed;
    try {
        // Scoped to the try block, so the presenter is destroyed before the session's completion
        // is logged.
        WebView2App presenter(controller);
        result = presenter.Run(showCommand);
        CORE_LOG(6, L"Execution completed. Result: %ld", static_cast<long>(result));
    } catch (const std::exception& error) {
        CORE_LOG(4, L"Failed to instantiate WebView2App. Exception: %hs", error.what());
        result = BrowserPresenter::kResultWindowFailed;
    }
    CORE_LOG(6, L"WebView2App session completed. Result: %ld", static_cast<long>(result));
    return result;
}

}  // namespace InstallCore
