/*
 * Exports RunWebViewApp with an unmangled name, for lookup by that name; test driver builds enable
 * the driver before the session starts.
 */
#include "InstallCore/include/WebView/RunWebViewApp.h"
#include "InstallCore/src/WebViewApp/WebViewAppSession.h"

#if QDX_PRESENTER_TEST_DRIVER
#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"
#endif

extern "C" __attribute__((visibility("default"))) std::int32_t RunWebViewApp(
    InstallCore::IWebViewAppController* controller, std::int32_t showCommand) {
#if QDX_PRESENTER_TEST_DRIVER
    InstallCore::PresenterTestDriver::Enable();
#endif
    return InstallCore::RunWebViewAppSession(controller, showCommand);
}
