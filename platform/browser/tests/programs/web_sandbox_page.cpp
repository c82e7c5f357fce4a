// Shows a page the way the presenters do, with WebKit's web-process sandbox where the probe allows it, and reports
// on standard output whether the page ran and where its web process lives:
//   sandbox: on | sandbox: off: <reason>
//   page: <what the page posted>
//   host: <mount namespace> <user namespace> uid_map <map>
//   web <pid>: <mount namespace> <user namespace> uid_map <map>
//   web views watched: <count>          (those of the open windows while the page showed)
//   web views alive after close: <count>
#include "platform/browser/BrowserWindow.h"
#include "platform/browser/WebProcessSandbox.h"
#include "platform/testing/ProcessNamespaces.h"

#include <webkit2/webkit2.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

constexpr const char* kPage =
    "<!doctype html><meta charset=utf-8><p id=p>probe page</p><script>"
    "window.webkit.messageHandlers.probe.postMessage('works ' + (6 * 7) + ' ' + document.getElementById('p').textContent);"
    "</script>";

// The web views inside a widget tree.
void FindWebViews(GtkWidget* widget, std::vector<GtkWidget*>& found) {
    if (WEBKIT_IS_WEB_VIEW(widget)) found.push_back(widget);
    if (!GTK_IS_CONTAINER(widget)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* child = children; child != nullptr; child = child->next) {
        FindWebViews(GTK_WIDGET(child->data), found);
    }
    g_list_free(children);
}

// Watches every web view of the open windows; the count of those not yet finalized.
struct WebViewWatch {
    int watched = 0;
    int alive = 0;
    void Watch() {
        std::vector<GtkWidget*> views;
        GList* windows = gtk_window_list_toplevels();
        for (GList* window = windows; window != nullptr; window = window->next) {
            FindWebViews(GTK_WIDGET(window->data), views);
        }
        g_list_free(windows);
        for (GtkWidget* view : views) {
            ++watched;
            ++alive;
            // Data of an object is released by its finalization only (a weak reference fires at dispose already).
            g_object_set_qdata_full(G_OBJECT(view), g_quark_from_static_string("qdx-web-view-watch"), this,
                                    [](gpointer self) { --static_cast<WebViewWatch*>(self)->alive; });
        }
    }
};

void PrintPlace(const char* label, const platform::testing::ProcessPlace& place) {
    std::printf("%s: %s %s uid_map %s\n", label, place.mountNamespace.c_str(), place.userNamespace.c_str(),
                place.uidMap.c_str());
}

}  // namespace

int main() {
    ::alarm(90);  // a page that never answers ends the program
    if (!platform::BrowserWindow::InitializeToolkit()) {
        std::puts("no display");
        return 3;
    }
    std::string reason;
    const bool sandbox = platform::WebProcessSandboxAvailable(reason);
    std::printf("sandbox: %s\n", sandbox ? "on" : ("off: " + reason).c_str());
    std::fflush(stdout);

    platform::BrowserOptions options;
    options.scheme = "qdx-probe";
    options.origin = "qdx-probe://page";
    options.messageHandler = "probe";
    options.webSandbox = sandbox;
    std::unique_ptr<platform::BrowserWindow> window;
    WebViewWatch watch;
    platform::BrowserCallbacks callbacks;
    callbacks.resource = [](const std::string&) -> std::optional<platform::BrowserResource> {
        const std::string page = kPage;
        return platform::BrowserResource{"text/html", std::vector<std::uint8_t>(page.begin(), page.end())};
    };
    callbacks.message = [&](const std::string& text) {
        std::printf("page: %s\n", text.c_str());
        const std::uint32_t self = platform::testing::OwnProcessId();
        PrintPlace("host", platform::testing::PlaceOf(self));
        for (const std::uint32_t pid : platform::testing::DescendantsNamed(self, "WebKitWebProces")) {
            PrintPlace(("web " + std::to_string(pid)).c_str(), platform::testing::PlaceOf(pid));
        }
        watch.Watch();
        std::fflush(stdout);
        if (window) window->Close();
    };
    std::string error;
    window = platform::BrowserWindow::Create(options, callbacks, error);
    if (!window) {
        std::printf("browser: %s\n", error.c_str());
        return 4;
    }
    window->Show();
    window->Navigate("qdx-probe://page/index.html");
    window->Run();
    window.reset();
    std::printf("web views watched: %d\nweb views alive after close: %d\n", watch.watched, watch.alive);
    return 0;
}
