/*
 * Supplies the parts in which the older presenter differs from its base: the surface settings, the
 * script that gives the page window.external, the lookup of page files in the flow, and the script
 * that delivers text to the page.
 */
#include "InstallCore/src/WebViewApp/WebViewApp.h"

#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/WebView2Resources.h"
#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>

namespace InstallCore {

WebViewApp::WebViewApp(IWebViewAppController* controller) : BrowserPresenter(controller) {}

// String(text) turns whatever the page passes into text before posting it. The object is frozen
// and the property fixed, so page code cannot replace notify; without the message handler the
// script leaves the window as it was.
std::string WebViewApp::PageShim() {
    return R"JS((function () {
  if (!window.webkit || !window.webkit.messageHandlers.notify) return;
  const handler = window.webkit.messageHandlers.notify;
  const external = Object.freeze({ notify(text) { handler.postMessage(String(text)); } });
  Object.defineProperty(window, "external", { value: external, writable: false, configurable: false });
})();)JS";
}

// The URI must begin with the origin: its length is cut off without a comparison, and a shorter
// URI makes substr throw. For example, the origin followed by "/css/a.css?v=2" gives
// "flow\css\a.css".
std::wstring WebViewApp::ResourcePathForUri(const std::string& uri) {
    std::string path = uri.substr(std::string(kOrigin).size());
    path = path.substr(0, path.find_first_of("?#"));
    std::wstring resource = L"flow" + platform::Utf8ToWide(path);
    std::replace(resource.begin(), resource.end(), L'/', L'\\');
    return resource;
}

BrowserPresenter::Surface WebViewApp::GetSurface() const {
    Surface surface;
    surface.scheme = kScheme;
    surface.origin = kOrigin;
    surface.startPage = kStartPage;
    surface.messageHandler = "notify";
    surface.userScript = PageShim();
    surface.dataFolderPrefix = "cv-inst-ui-";
    surface.webProcessEndIsFailure = true;
    surface.looks = PresenterLooks::Presenter::Older;
    surface.statusPrefix = L"winrtwebview";
    // Created once: a failure ends the run and the host has nothing further to fall back to.
    surface.maximumRetries = 0;
    return surface;
}

std::optional<platform::BrowserResource> WebViewApp::GetResource(const std::string& uri) {
    const std::wstring path = ResourcePathForUri(uri);
    const std::uint8_t* data = nullptr;
    std::uint32_t size = 0;
    // A missing flow, a refusal, a null pointer and an empty file all count as not found. The
    // order matters, since the flow is tested before it is called.
    if (Flow() == nullptr || !Flow()->GetResource(path.c_str(), data, size) || data == nullptr || size == 0) {
        CORE_LOG(4, L"Failed to get data stream for URI: %ls", path.c_str());
        return std::nullopt;
    }
    const std::string clean = uri.substr(0, uri.find_first_of("?#"));
    const std::size_t dot = clean.find_last_of('.');
    const std::size_t slash = clean.find_last_of('/');
    // The dot counts only after the last slash, so "/v1.2/readme" has no extension and gets the
    // default type.
    const std::string extension = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                                      ? clean.substr(dot) : std::string{};
    platform::BrowserResource resource;
    resource.contentType = WebView2Resources::ContentTypeOf(WebView2Resources::GetContentTypeHeader(extension));
    // The bytes are copied, so the result does not depend on the flow's buffer.
    resource.data.assign(data, data + size);
    return resource;
}

// The typeof test makes delivery do nothing when the page has not defined processMessage, instead
// of raising a script error. The text is quoted as a literal, so it arrives as data and is not
// run.
std::string WebViewApp::DeliveryScript(const std::string& text) const {
    return "typeof processMessage === \"function\" && processMessage(" + ToScriptStringLiteral(text) + ");";
}

}  // namespace InstallCore
