/*
 * Lets tests wait for a window manager, read the work area and reserve space at the bottom of the
 * screen with a panel of their own. Each entry point opens its own connection to the named
 * display. The waits poll root window properties in rounds of 50 ms, and a window counts as ready
 * once the manager has marked it with WM_STATE. A panel keeps its connection open for as long as
 * it exists.
 */
#include "platform/browser/TestDesktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

constexpr std::chrono::milliseconds kRound(50);

struct DisplayCloser {
    void operator()(Display* display) const { XCloseDisplay(display); }
};
using DisplayConnection = std::unique_ptr<Display, DisplayCloser>;

struct XFreeDeleter {
    void operator()(unsigned char* data) const { XFree(data); }
};

// The root window's 32-bit property `name` as C longs (at most `most`); empty when it is not there.
std::vector<long> RootCardinals(Display* display, const char* name, Atom type, long most) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const int status = XGetWindowProperty(display, DefaultRootWindow(display), XInternAtom(display, name, False), 0,
                                          most, False, type, &actual, &format, &count, &after, &raw);
    const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    // A property of another type or format is treated like a missing one, so callers only check
    // the size.
    if (status != Success || data == nullptr || actual != type || format != 32) return {};
    const auto* values = reinterpret_cast<const long*>(data.get());
    // Xlib hands over 32-bit items as longs even where a long has 64 bits, hence the cast and the
    // element type.
    return std::vector<long>(values, values + count);
}

// A missing current desktop counts as desktop 0, while an index outside 0 to 64 gives no area at
// all, which also bounds the read below.
std::optional<ScreenArea> WorkArea(Display* display) {
    const std::vector<long> desktop = RootCardinals(display, "_NET_CURRENT_DESKTOP", XA_CARDINAL, 1);
    const long current = desktop.empty() ? 0 : desktop[0];
    if (current < 0 || current > 64) return std::nullopt;
    // The property holds four values per desktop. For desktop 2 this reads 12 values, and its x,
    // y, width and height start at index 8.
    const std::vector<long> areas = RootCardinals(display, "_NET_WORKAREA", XA_CARDINAL, 4 * (current + 1));
    if (areas.size() < static_cast<std::size_t>(4 * (current + 1))) return std::nullopt;
    const long* area = areas.data() + 4 * current;
    return ScreenArea{static_cast<std::int32_t>(area[0]), static_cast<std::int32_t>(area[1]),
                      static_cast<std::int32_t>(area[2]), static_cast<std::int32_t>(area[3])};
}

// WM_STATE is set by the window manager on windows it has taken over, and its type is the atom
// itself, so finding it proves more than being mapped does.
bool Managed(Display* display, ::Window window) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* raw = nullptr;
    const Atom state = XInternAtom(display, "WM_STATE", False);
    const int status =
        XGetWindowProperty(display, window, state, 0, 2, False, state, &actual, &format, &count, &after, &raw);
    const std::unique_ptr<unsigned char, XFreeDeleter> data(raw);
    return status == Success && actual == state && count > 0;
}

// Maps the window and waits (at most `rounds` rounds) until the window manager manages it. A manager still starting
// up may drop the request (seen with openbox: named on the root, yet a window mapped then never managed): the map is
// asked for again now and then.
bool MapUntilManaged(Display* display, ::Window window, std::int32_t rounds) {
    for (std::int32_t round = 0; round < rounds; ++round) {
        // The map request is repeated every tenth round, about every 500 ms.
        if (round % 10 == 0) XMapWindow(display, window);
        XSync(display, False);
        if (Managed(display, window)) return true;
        std::this_thread::sleep_for(kRound);
    }
    return false;
}

}  // namespace

// Both stages share one budget: with 100 rounds and the properties found after 30, the probe
// window gets the remaining 70.
bool WaitForWindowManagerForTesting(const std::string& display, std::int32_t rounds) {
    const DisplayConnection connection(XOpenDisplay(display.c_str()));
    if (connection == nullptr) return false;
    Display* x = connection.get();
    std::int32_t round = 0;
    // Named once the manager has set the screen up (its supported hints, its work area).
    for (; round < rounds; ++round) {
        if (!RootCardinals(x, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, 1).empty() && WorkArea(x)) break;
        std::this_thread::sleep_for(kRound);
    }
    // Running out of rounds is told apart from success by the counter, since the break leaves it
    // below the limit.
    if (round == rounds) return false;
    // Then ready only once it manages a window of ours.
    const ::Window probe = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 16, 16, 0, 0, 0);
    const bool managed = MapUntilManaged(x, probe, rounds - round);
    XDestroyWindow(x, probe);
    XSync(x, False);
    return managed;
}

std::optional<ScreenArea> ReadWorkAreaForTesting(const std::string& display) {
    const DisplayConnection connection(XOpenDisplay(display.c_str()));
    if (connection == nullptr) return std::nullopt;
    return WorkArea(connection.get());
}

struct BottomPanelForTesting::Connection {
    DisplayConnection display;
    ::Window panel = 0;
};

// May return early with no panel or without a reservation; reserved_ becomes true only once the
// work area has been seen to shrink. The two waits each get the full number of rounds.
BottomPanelForTesting::BottomPanelForTesting(const std::string& display, std::int32_t height, std::int32_t rounds)
    : connection_(std::make_unique<Connection>()) {
    connection_->display.reset(XOpenDisplay(display.c_str()));
    Display* x = connection_->display.get();
    if (x == nullptr || height <= 0) return;
    const int screenWidth = DisplayWidth(x, DefaultScreen(x));
    const int screenHeight = DisplayHeight(x, DefaultScreen(x));
    // The panel must leave at least one row of the screen free.
    if (height >= screenHeight) return;
    const int top = screenHeight - height;
    connection_->panel = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, top, static_cast<unsigned>(screenWidth),
                                             static_cast<unsigned>(height), 0, 0, 0x303030);
    const Atom dock = XInternAtom(x, "_NET_WM_WINDOW_TYPE_DOCK", False);
    XChangeProperty(x, connection_->panel, XInternAtom(x, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(&dock), 1);
    // left, right, top, bottom; then the start and end of each edge's reservation.
    const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, screenWidth - 1};
    XChangeProperty(x, connection_->panel, XInternAtom(x, "_NET_WM_STRUT_PARTIAL", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 12);
    XChangeProperty(x, connection_->panel, XInternAtom(x, "_NET_WM_STRUT", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(strut), 4);
    XSizeHints hints{};
    // Marks position and size as chosen by the user, which asks the manager to keep them instead
    // of placing the window itself.
    hints.flags = USPosition | USSize;
    hints.x = 0;
    hints.y = top;
    hints.width = screenWidth;
    hints.height = height;
    XSetWMNormalHints(x, connection_->panel, &hints);
    // The type, struts and hints are set before mapping, so the manager finds them when it first
    // handles the window.
    if (!MapUntilManaged(x, connection_->panel, rounds)) return;
    for (std::int32_t round = 0; round < rounds && !reserved_; ++round) {
        const std::optional<ScreenArea> area = WorkArea(x);
        // The reservation holds once the work area ends at or above the panel's top edge.
        reserved_ = area && area->y + area->height <= top;
        if (!reserved_) std::this_thread::sleep_for(kRound);
    }
}

BottomPanelForTesting::~BottomPanelForTesting() {
    // The panel is 0 when the constructor stopped early. It is destroyed while the connection is
    // still open, and the sync makes sure the server has handled that before the destructor ends.
    if (connection_->display != nullptr && connection_->panel != 0) {
        XDestroyWindow(connection_->display.get(), connection_->panel);
        XSync(connection_->display.get(), False);
    }
}

}  // namespace platform
