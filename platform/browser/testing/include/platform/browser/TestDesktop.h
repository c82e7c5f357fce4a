#pragma once

// Tests: pieces of a desktop on an X display of the test's own, each through a connection of its own.
#include "platform/browser/DisplayScale.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace platform {

// Waits (at most `rounds` rounds of 50 ms) until a window manager manages the display's screen (it has named its
// check window, _NET_SUPPORTING_WM_CHECK); false when none did.
bool WaitForWindowManagerForTesting(const std::string& display, std::int32_t rounds);

// The work area of the screen's current desktop as the window manager states it (_NET_WORKAREA); nullopt where it
// states none.
std::optional<ScreenArea> ReadWorkAreaForTesting(const std::string& display);

// A panel along the bottom edge of the screen, `height` pixels tall, that reserves its place as a desktop's panel
// does (a dock window with _NET_WM_STRUT_PARTIAL); it stays while the object lives.
class BottomPanelForTesting {
public:
    // Waits (at most `rounds` rounds of 50 ms) for the window manager to take the panel out of the work area.
    BottomPanelForTesting(const std::string& display, std::int32_t height, std::int32_t rounds);
    ~BottomPanelForTesting();
    BottomPanelForTesting(const BottomPanelForTesting&) = delete;
    BottomPanelForTesting& operator=(const BottomPanelForTesting&) = delete;
    // Whether the work area ends above the panel.
    bool Reserved() const { return reserved_; }

private:
    struct Connection;
    std::unique_ptr<Connection> connection_;
    bool reserved_ = false;
};

}  // namespace platform
