/*
 * Supplies what BrowserPresenter leaves to this presenter: the surface's settings, the bytes
 * behind a URI, and the script that carries a message into the page. Text from the page passes
 * through installerHost.postMessage to the browser's message handler; text to the page arrives as
 * a __deliver call, which raises a "message" event on the same object. Both directions need the
 * script of PageShim to have run, and the name it spells out must equal kHostObject.
 */
#include "InstallCore/src/WebView2App/WebView2App.h"

#include "InstallCore/src/WebView2App/ScriptText.h"

namespace InstallCore {

WebView2App::WebView2App(IWebViewAppController* controller)
    : BrowserPresenter(controller), resources_(Flow(), WebView2Resources::kOrigin, L"flow") {}

// The script returns early when the object exists already or the browser offers no handler. The
// object is frozen and its window property fixed, so page scripts cannot replace the channel.
std::string WebView2App::PageShim() {
    // Strings only, each way; the handler behind it is the browser's script message handler of the same name.
    return R"JS((function () {
  if (window.installerHost || !window.webkit || !window.webkit.messageHandlers.installerHost) return;
  const handler = window.webkit.messageHandlers.installerHost;
  const events = new EventTarget();
  const host = {
    postMessage(text) {
      if (typeof text !== "string") throw new TypeError("installerHost.postMessage takes a string");
      handler.postMessage(text);
    },
    addEventListener(type, listener, options) { events.addEventListener(type, listener, options); },
    removeEventListener(type, listener, options) { events.removeEventListener(type, listener, options); }
  };
  Object.defineProperty(host, "__deliver", {
    value(text) { events.dispatchEvent(new MessageEvent("message", { data: text })); }
  });
  Object.freeze(host);
  Object.defineProperty(window, "installerHost", { value: host, writable: false, configurable: false });
})();)JS";
}

BrowserPresenter::Surface WebView2App::GetSurface() const {
    Surface surface;
    surface.scheme = WebView2Resources::kScheme;
    surface.origin = WebView2Resources::kOrigin;
    surface.startPage = WebView2Resources::kStartPage;
    surface.messageHandler = kHostObject;
    surface.userScript = PageShim();
    surface.dataFolderPrefix = "cv-inst-ui2-";
    surface.looks = PresenterLooks::Presenter::Modern;
    surface.statusPrefix = L"webview2";
    surface.maximumRetries = 2;
    surface.reportsCreationFailures = true;
    surface.reportsCancelledNavigations = true;
    return surface;
}

std::optional<platform::BrowserResource> WebView2App::GetResource(const std::string& uri) {
    // The query is dropped before the lookup: "/index.html?x=1" finds the same resource as
    // "/index.html".
    std::optional<WebView2Resources::Resource> resource =
        resources_.GetResourceForUri(WebView2Resources::StripUriQuery(uri));
    if (!resource) return std::nullopt;
    platform::BrowserResource answer;
    answer.contentType = WebView2Resources::ContentTypeOf(resource->contentTypeHeader);
    answer.data = std::move(resource->data);
    return answer;
}

std::string WebView2App::DeliveryScript(const std::string& text) const {
    // The guard turns a delivery into nothing while the host object is absent, instead of a script
    // error.
    return "window.installerHost && window.installerHost.__deliver(" + ToScriptStringLiteral(text) + ");";
}

}  // namespace InstallCore
