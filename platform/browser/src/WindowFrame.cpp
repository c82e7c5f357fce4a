/*
 * Reads the window manager's frame around a window from an X11 property, after asking for it ahead
 * of showing where that is supported. The request only sends a message; the answer is picked up by
 * polling in AwaitFrameExtents or by a property event that IsFrameExtentsChange recognises. Both
 * ways end in ReadFrameExtents, which checks the property and converts it to logical pixels.
 */
#include "WindowFrame.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <memory>

namespace platform {
namespace {

constexpr const char* kFrameExtents = "_NET_FRAME_EXTENTS";
// No real frame is wider than this; anything larger is taken as no report at all.
constexpr long kLargestFrame = 4096;

// Null for a window that is not realised yet or lives on a display other than X11, so callers need
// no further check before using X calls.
GdkWindow* X11Window(GtkWidget* window) {
    if (window == nullptr) return nullptr;
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk != nullptr && GDK_IS_X11_WINDOW(gdk) ? gdk : nullptr;
}

// Rounded up: the client area had better be a pixel small than let the frame reach under a panel.
std::int32_t ToLogical(long pixels, int scale) {
    // At scale 2, 37 pixels give (37 + 1) / 2 = 19.
    return static_cast<std::int32_t>((pixels + scale - 1) / scale);
}

struct XFreeDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};

}  // namespace

bool RequestFrameExtents(GtkWidget* window) {
    GdkWindow* gdk = X11Window(window);
    if (gdk == nullptr) return false;
    GdkScreen* screen = gdk_window_get_screen(gdk);
    if (!gdk_x11_screen_supports_net_wm_hint(screen, gdk_atom_intern_static_string("_NET_REQUEST_FRAME_EXTENTS"))) {
        return false;
    }
    GdkDisplay* display = gdk_window_get_display(gdk);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = GDK_WINDOW_XID(gdk);
    event.xclient.message_type = gdk_x11_get_xatom_by_name_for_display(display, "_NET_REQUEST_FRAME_EXTENTS");
    event.xclient.format = 32;
    // The message goes to the root window with the substructure masks, which is how a window
    // manager receives client requests.
    XSendEvent(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk_screen_get_root_window(screen)), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
    // Without the flush the request could sit in the output buffer while the caller sleeps between
    // polls.
    XFlush(GDK_DISPLAY_XDISPLAY(display));
    return true;
}

std::optional<FrameExtents> ReadFrameExtents(GtkWidget* window) {
    GdkWindow* gdk = X11Window(window);
    if (gdk == nullptr) return std::nullopt;
    GdkDisplay* display = gdk_window_get_display(gdk);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    // An X error, such as one for a window already destroyed, would end the program by default;
    // the trap turns it into a failed read.
    gdk_x11_display_error_trap_push(display);
    const int status = XGetWindowProperty(GDK_DISPLAY_XDISPLAY(display), GDK_WINDOW_XID(gdk),
                                          gdk_x11_get_xatom_by_name_for_display(display, kFrameExtents), 0, 4, False,
                                          XA_CARDINAL, &type, &format, &count, &after, &raw);
    const bool failed = gdk_x11_display_error_trap_pop(display) != 0;
    const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    // Type, format and count must all match before the data may be read as four longs.
    if (failed || status != Success || data == nullptr || type != XA_CARDINAL || format != 32 || count != 4) {
        return std::nullopt;
    }
    // Format 32 comes as C longs: left, right, top, bottom in the display's pixels.
    const auto* values = reinterpret_cast<const long*>(data.get());
    // One value out of range rejects the whole report, not just that edge.
    if (std::any_of(values, values + 4, [](long value) { return value < 0 || value > kLargestFrame; })) {
        return std::nullopt;
    }
    const int scale = std::max(gdk_window_get_scale_factor(gdk), 1);
    return FrameExtents{ToLogical(values[0], scale), ToLogical(values[1], scale),
                        ToLogical(values[2], scale), ToLogical(values[3], scale)};
}

std::optional<FrameExtents> AwaitFrameExtents(GtkWidget* window) {
    constexpr int kPolls = 20;
    constexpr gulong kPollMicroseconds = 5000;
    for (int poll = 0;; ++poll) {
        // Each poll reads the property from the server directly, so no main loop has to run.
        // Twenty reads have nineteen sleeps of 5 ms between them, about 95 ms.
        if (std::optional<FrameExtents> extents = ReadFrameExtents(window)) return extents;
        if (poll + 1 == kPolls) return std::nullopt;
        g_usleep(kPollMicroseconds);
    }
}

bool IsFrameExtentsChange(const GdkEventProperty* event) {
    return event != nullptr && event->atom == gdk_atom_intern_static_string(kFrameExtents);
}

}  // namespace platform
