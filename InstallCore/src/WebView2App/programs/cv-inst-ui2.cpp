/*
 * Exports RunWebViewApp with C linkage and default visibility, and passes both arguments straight
 * to RunWebView2AppSession.
 */
#include "InstallCore/include/WebView/RunWebViewApp.h"
#include "InstallCore/src/WebView2App/WebView2AppSession.h"

extern "C" __attribute__((visibility("default"))) std::int32_t RunWebViewApp(
    InstallCore::IWebViewAppController* controller, std::int32_t showCommand) {
    return InstallCore::RunWebView2AppSession(controller, showCommand);
}
