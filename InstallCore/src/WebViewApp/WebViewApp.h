#pragma once

#include "InstallCore/src/WebView2App/BrowserPresenter.h"

#include <string>

namespace InstallCore {

// The older presenter, the fallback when the modern one cannot run: the page reaches the installer through
// window.external.notify(text), and the installer calls the page's global processMessage(text). A web process
// that ends is a browser failure: the window closes with result 6.
class WebViewApp final : public BrowserPresenter {
public:
    static constexpr const char* kScheme = "cv-inst-local";
    static constexpr const char* kOrigin = "cv-inst-local://webviewapp";
    static constexpr const char* kStartPage = "cv-inst-local://webviewapp/index.html";

    explicit WebViewApp(IWebViewAppController* controller);

    static std::string PageShim();
    // The resource path for a URI of the origin: "flow" + its path (no query, no fragment), '/' turned into '\'.
    static std::wstring ResourcePathForUri(const std::string& uri);

protected:
    Surface GetSurface() const override;
    std::optional<platform::BrowserResource> GetResource(const std::string& uri) override;
    std::string DeliveryScript(const std::string& text) const override;
};

}  // namespace InstallCore
