#pragma once

#include "InstallCore/src/WebView2App/BrowserPresenter.h"
#include "InstallCore/src/WebView2App/WebView2Resources.h"

namespace InstallCore {

// The modern presenter: the page is served from a secure custom scheme, and one text message passes each way
// through a host object the page gets before its own scripts run.
class WebView2App final : public BrowserPresenter {
public:
    // The page's host object: postMessage(text) and a "message" event whose data is the text.
    static constexpr const char* kHostObject = "installerHost";

    explicit WebView2App(IWebViewAppController* controller);

    static std::string PageShim();

protected:
    Surface GetSurface() const override;
    std::optional<platform::BrowserResource> GetResource(const std::string& uri) override;
    std::string DeliveryScript(const std::string& text) const override;

private:
    WebView2Resources resources_;
};

}  // namespace InstallCore
