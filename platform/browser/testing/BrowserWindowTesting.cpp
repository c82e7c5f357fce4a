// The window's test-only calls, built into platform_browser_testing alone: the pictures of the page and the extra
// message handlers of a test's driver script.
#include "platform/BrowserWindow.h"

#include "../src/BrowserWindowState.h"

#include <memory>
#include <utility>

namespace platform {
namespace {

void OnExtraMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* entry = static_cast<ExtraMessageHandler*>(data);
    if (std::optional<std::string> text = TopFrameText(entry->state, result)) entry->handler(*text);
}

}  // namespace

void BrowserWindow::GetLogicalSizeForTesting(std::int32_t& width, std::int32_t& height) const {
    width = state_->logicalWidth;
    height = state_->logicalHeight;
}

void BrowserWindow::TerminateWebProcessForTesting() {
    if (state_->view != nullptr) webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(state_->view));
}

void BrowserWindow::SnapshotForTestingAsync(const std::filesystem::path& png, std::function<void(bool)> done) {
    if (state_->view == nullptr) {
        done(false);
        return;
    }
    struct Request {
        std::filesystem::path png;
        std::function<void(bool)> done;
    };
    webkit_web_view_get_snapshot(
        WEBKIT_WEB_VIEW(state_->view), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool written = false;
            if (surface != nullptr) {
                written = cairo_surface_write_to_png(surface, request->png.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            request->done(written);
        },
        std::make_unique<Request>(Request{png, std::move(done)}).release());
}

bool BrowserWindow::SnapshotForTesting(const std::filesystem::path& png) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool finished = false;
    bool written = false;
    SnapshotForTestingAsync(png, [&](bool ok) {
        written = ok;
        finished = true;
        g_main_loop_quit(loop);
    });
    if (!finished) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return written;
}

void BrowserWindow::AddTestMessageHandler(const std::string& name,
                                          std::function<void(const std::string&)> handler) {
    if (state_->contentManager == nullptr || name.empty()) return;
    ExtraMessageHandler& entry = state_->extraHandlers.emplace_back(ExtraMessageHandler{state_.get(), std::move(handler)});
    const std::string signal = "script-message-received::" + name;
    g_signal_connect(state_->contentManager, signal.c_str(), G_CALLBACK(OnExtraMessage), &entry);
    webkit_user_content_manager_register_script_message_handler(state_->contentManager, name.c_str());
}

}  // namespace platform
