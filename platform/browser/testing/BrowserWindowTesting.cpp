// The window's test-only calls, built into platform_browser_testing alone: the pictures of the page and the extra
// message handlers of a test's driver script.
#include "platform/browser/BrowserWindow.h"

#include "../src/BrowserWindowState.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

namespace platform {
namespace {

// The entry passed as data names the window whose state TopFrameText checks the message against; a
// message it returns no text for is dropped without a call to the handler.
void OnExtraMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* entry = static_cast<ExtraMessageHandler*>(data);
    if (std::optional<std::string> text = TopFrameText(entry->state, result)) entry->handler(*text);
}

}  // namespace

void BrowserWindow::GetLogicalSizeForTesting(std::int32_t& width, std::int32_t& height) const {
    width = state_->logicalWidth;
    height = state_->logicalHeight;
}

// Both rectangles are cleared first, so a caller sees zeros when the view is not realised, and a
// zero work area alone when no monitor is found.
void BrowserWindow::GetPageAreaForTesting(ScreenRectangle& page, ScreenRectangle& workArea) const {
    page = {};
    workArea = {};
    if (state_->view == nullptr || gtk_widget_get_window(state_->view) == nullptr) return;
    GtkAllocation allocation{};
    gtk_widget_get_allocation(state_->view, &allocation);
    gint x = 0;
    gint y = 0;
    // The origin is in root window coordinates, which makes the page comparable with the work area
    // read below.
    gdk_window_get_origin(gtk_widget_get_window(state_->view), &x, &y);
    page = {x, y, allocation.width, allocation.height};
    GdkMonitor* monitor =
        gdk_display_get_monitor_at_window(gdk_display_get_default(), gtk_widget_get_window(state_->view));
    if (monitor == nullptr) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    workArea = {area.x, area.y, area.width, area.height};
}

BrowserWindow::ScreenRectangle BrowserWindow::GetFrameAreaForTesting() const {
    if (state_->window == nullptr || !gtk_widget_get_mapped(state_->window)) return {};
    GdkWindow* window = gtk_widget_get_window(state_->window);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return {};
    Display* display = GDK_WINDOW_XDISPLAY(window);
    // The frame is the window's ancestor that is a child of the root window, read from the display rather than
    // from what the window manager says of it.
    ::Window outer = GDK_WINDOW_XID(window);
    // Climbs one parent at a time and stops at the window directly below the root. With client,
    // frame and root nested in that order, the first pass moves outer to the frame and the second
    // one breaks. An unparented client stays its own outer window. The bound of 16 keeps the walk
    // finite.
    for (int depth = 0; depth < 16; ++depth) {
        ::Window root = 0;
        ::Window parent = 0;
        ::Window* children = nullptr;
        unsigned int count = 0;
        if (XQueryTree(display, outer, &root, &parent, &children, &count) == 0) return {};
        // XQueryTree allocates the child list even though only the parent is wanted, so it is
        // freed on each pass.
        if (children != nullptr) XFree(children);
        if (parent == root || parent == 0) break;
        outer = parent;
    }
    ::Window root = 0;
    int x = 0;
    int y = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    unsigned int border = 0;
    unsigned int depth = 0;
    if (XGetGeometry(display, outer, &root, &x, &y, &width, &height, &border, &depth) == 0) return {};
    const int scale = std::max(gdk_window_get_scale_factor(window), 1);
    const auto logical = [scale](long pixels) { return static_cast<std::int32_t>(pixels / scale); };
    // X reports a width and height without the border, so it is added for both sides: 800 with a
    // border of 2 gives 804 before scaling.
    return {logical(x), logical(y), logical(width + 2L * border), logical(height + 2L * border)};
}

// Returns 0 when there is no view.
double BrowserWindow::GetZoomForTesting() const {
    return state_->view != nullptr ? webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(state_->view)) : 0;
}

// Hands a press and then a release straight to the toolkit's dispatcher, without passing through
// the display server, so the window needs no keyboard focus from the window manager. Both events
// are handled before the call returns.
void BrowserWindow::SendKeyForTesting(std::uint32_t keyval, std::uint16_t hardwareKeycode, bool shift) {
    if (state_->window == nullptr || gtk_widget_get_window(state_->window) == nullptr) return;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    for (const GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        // gdk_event_free drops a reference to the event's window, so the event must own one;
        // without it the window would lose a reference with every key.
        event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(state_->window)));
        event->key.send_event = FALSE;
        event->key.time = GDK_CURRENT_TIME;
        event->key.keyval = keyval;
        event->key.hardware_keycode = hardwareKeycode;
        event->key.state = shift ? GDK_SHIFT_MASK : 0;
        if (seat != nullptr) gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
}

// Sends the message a window manager sends when the user clicks the close button, so the window
// goes through its ordinary close handling. The request is only queued here: the window reacts
// once the main loop reads it.
void BrowserWindow::SendCloseRequestForTesting() {
    if (state_->window == nullptr) return;
    GdkWindow* window = gtk_widget_get_window(state_->window);
    if (window == nullptr || !GDK_IS_X11_WINDOW(window)) return;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(window);
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the message to the client that created the
    // window.
    XSendEvent(display, GDK_WINDOW_XID(window), False, NoEventMask, &event);
    XFlush(display);
}

bool BrowserWindow::IsOpenForTesting() const {
    return !state_->closed && state_->window != nullptr && gtk_widget_get_visible(state_->window);
}

// The default settings object is shared, so the theme changes for the whole process and not just
// for this window.
void BrowserWindow::SetThemeNameForTesting(const std::string& name) {
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_set(settings, "gtk-theme-name", name.c_str(), nullptr);
    }
}

void BrowserWindow::TerminateWebProcessForTesting() {
    if (state_->view != nullptr) webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(state_->view));
}

// Without a view, done runs before this call returns; otherwise it runs later from the main loop.
// Callers must cope with both orders.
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
            // Takes back the request released when the snapshot was started, so it is freed once
            // done has been called.
            std::unique_ptr<Request> request(static_cast<Request*>(data));
            cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
            bool written = false;
            if (surface != nullptr) {
                // A failed snapshot leaves the surface null, and both that and a failed write
                // reach done as false.
                written = cairo_surface_write_to_png(surface, request->png.c_str()) == CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            request->done(written);
        },
        std::make_unique<Request>(Request{png, std::move(done)}).release());
}

// Blocks by running a nested main loop until the snapshot is done, so other sources of the default
// context can be dispatched meanwhile.
bool BrowserWindow::SnapshotForTesting(const std::filesystem::path& png) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    bool finished = false;
    bool written = false;
    SnapshotForTestingAsync(png, [&](bool ok) {
        written = ok;
        finished = true;
        g_main_loop_quit(loop);
    });
    // When done was already called, the quit came before the run and would not stop it; entering
    // the loop then would hang.
    if (!finished) g_main_loop_run(loop);
    g_main_loop_unref(loop);
    return written;
}

// A frame with empty rgb means nothing could be captured, because the window is unmapped, not
// viewable or unreadable.
BrowserWindow::ScreenFrame BrowserWindow::CaptureScreenFrameForTesting() const {
    ScreenFrame frame;
    if (state_->window == nullptr || !gtk_widget_get_mapped(state_->window)) return frame;
    GdkWindow* window = gtk_widget_get_window(state_->window);
    if (window == nullptr || !gdk_window_is_viewable(window)) return frame;
    // Whatever the toolkit has sent to the display by now, read back from the display.
    gdk_display_sync(gdk_window_get_display(window));
    const int width = gdk_window_get_width(window);
    const int height = gdk_window_get_height(window);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
    if (pixels == nullptr) return frame;
    const int channels = gdk_pixbuf_get_n_channels(pixels);
    const int stride = gdk_pixbuf_get_rowstride(pixels);
    const guchar* data = gdk_pixbuf_read_pixels(pixels);
    frame.width = gdk_pixbuf_get_width(pixels);
    frame.height = gdk_pixbuf_get_height(pixels);
    frame.rgb.resize(static_cast<std::size_t>(frame.width) * frame.height * 3);
    guchar* out = frame.rgb.data();
    for (int y = 0; y < frame.height; ++y) {
        // Rows are found by the stride, since they may be padded: three pixels of three bytes can
        // occupy 12 bytes rather than 9. The output is packed, and a fourth channel is skipped.
        const guchar* row = data + static_cast<std::size_t>(y) * stride;
        for (int x = 0; x < frame.width; ++x, out += 3) std::memcpy(out, row + x * channels, 3);
    }
    g_object_unref(pixels);
    return frame;
}

void BrowserWindow::CaptureScreenFramesForTesting(std::uint32_t intervalMs,
                                                  std::function<void(const ScreenFrame&)> frame) {
    struct Capture {
        BrowserWindow* window;
        std::function<void(const ScreenFrame&)>* sink;
    };
    // The timer keeps a pointer to this element. A list leaves its elements in place as others are
    // added, so earlier captures stay valid.
    auto* sink = &state_->frameSinks.emplace_back(std::move(frame));
    // Below the toolkit's redraw: a capture that takes longer than the interval (a loaded machine, a sanitizer
    // build) would otherwise be due again at once and, at a higher priority, keep the window from ever being drawn.
    const guint source = g_timeout_add_full(
        G_PRIORITY_DEFAULT_IDLE, intervalMs,
        +[](gpointer data) -> gboolean {
            auto* capture = static_cast<Capture*>(data);
            const ScreenFrame shown = capture->window->CaptureScreenFrameForTesting();
            // Empty captures are skipped, so the sink sees no frames while the window is hidden.
            if (!shown.rgb.empty()) (*capture->sink)(shown);
            return G_SOURCE_CONTINUE;
        },
        new Capture{this, sink}, +[](gpointer data) { delete static_cast<Capture*>(data); });
    // The timer repeats until its source is removed and holds a plain pointer to this window, so
    // the id is kept for removing it in time.
    state_->testSources.push_back(source);
}

void BrowserWindow::AddTestMessageHandler(const std::string& name,
                                          std::function<void(const std::string&)> handler) {
    if (state_->contentManager == nullptr || name.empty()) return;
    // The signal gets this entry's address, which stays valid because the list does not move its
    // elements.
    ExtraMessageHandler& entry = state_->extraHandlers.emplace_back(ExtraMessageHandler{state_.get(), std::move(handler)});
    const std::string signal = "script-message-received::" + name;
    // Connected before the name is registered, so that no message can arrive without a listener.
    g_signal_connect(state_->contentManager, signal.c_str(), G_CALLBACK(OnExtraMessage), &entry);
    webkit_user_content_manager_register_script_message_handler(state_->contentManager, name.c_str());
}

}  // namespace platform
