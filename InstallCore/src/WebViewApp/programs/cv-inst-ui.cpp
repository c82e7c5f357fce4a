#include "InstallCore/include/WebView/RunWebViewApp.h"
#include "InstallCore/src/WebViewApp/WebViewAppSession.h"

extern "C" __attribute__((visibility("default"))) std::int32_t RunWebViewApp(
    InstallCore::IWebViewAppController* controller, std::int32_t showCommand) {
    return InstallCore::RunWebViewAppSession(controller, showCommand);
}
