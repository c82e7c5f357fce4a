#pragma once

// The state behind a BrowserWindow, shared by the window's own code and the test support built apart from it.
#include "platform/browser/BrowserWindow.h"
#include "platform/browser/DisplayScale.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A script message handler added after creation (test runs only), with the window it answers for.
struct ExtraMessageHandler {
    BrowserWindow::State* state = nullptr;
    std::function<void(const std::string&)> handler;
};

struct BrowserWindow::State {
    BrowserOptions options;
    BrowserCallbacks callbacks;
    WebKitWebContext* context = nullptr;
    WebKitUserContentManager* contentManager = nullptr;
    GtkWidget* window = nullptr;
    GtkWidget* stack = nullptr;
    GtkWidget* view = nullptr;
    GtkCssProvider* css = nullptr;
    GMainLoop* loop = nullptr;
    std::list<ExtraMessageHandler> extraHandlers;
    // Main-loop sources a test added for this window (frame captures), removed with it.
    std::vector<guint> testSources;
    std::list<std::function<void(const BrowserWindow::ScreenFrame&)>> frameSinks;
    std::int32_t logicalWidth = 0;
    std::int32_t logicalHeight = 0;
    double fontDpi = 0;
    double textScale = 0;  // the user's text scale as last set; 0: none set
    FrameExtents frameExtents;  // the window manager's frame as last reported; none until it reports one
    bool frameReported = false;
    bool frameRequested = false;  // the window manager was asked for its frame before the window shows
    bool closed = false;
    bool forceClose = false;
    bool pageShown = false;
    bool iconified = false;
    bool maximized = false;  // maximised, tiled or full screen: the window manager sizes it
};

// The top frame's text from a script message; empty optional when it does not come from the page's own origin.
std::optional<std::string> TopFrameText(BrowserWindow::State* state, WebKitJavascriptResult* result);

}  // namespace platform
