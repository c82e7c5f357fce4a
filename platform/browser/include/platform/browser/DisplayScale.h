#pragma once

#include <cstdint>

namespace platform {

// What makes a window larger on a display: the toolkit's whole-number scale of its pixels, and the resolution fonts
// are drawn at (which on many desktops also carries the user's text scale).
struct DisplayScale {
    std::int32_t scaleFactor = 1;
    double fontDpi = 0;      // 0: the display states none
    double textScale = 1.0;  // the user's text scale, where the desktop states it
};

// A length in 96-dpi pixels as the toolkit's logical pixels: scaled by the display's resolution, rounded up,
// while the user's text scale leaves the window's size alone.
std::int32_t LogicalLength(std::int32_t length96, const DisplayScale& display);

// The resolution the length is scaled to.
double EffectiveDpi(const DisplayScale& display);

// The zoom the page needs on top of the one the browser already applies for the font resolution: the part of the
// user's text scale the font resolution does not carry (1.0 when it carries all of it).
double PageZoom(const DisplayScale& display);

struct ScreenArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// What a window manager adds around a window's client area (title bar, borders), in logical pixels.
struct FrameExtents {
    std::int32_t left = 0;
    std::int32_t right = 0;
    std::int32_t top = 0;
    std::int32_t bottom = 0;
    bool operator==(const FrameExtents&) const = default;
};

// Where a window goes in the desktop's work area: its asked outer size (the frame included), never larger than the
// area, centred in it; the client area the frame leaves inside; and the least client size the user may shrink it
// to (also within the area).
struct WindowPlacement {
    ScreenArea frame;
    std::int32_t clientWidth = 0;
    std::int32_t clientHeight = 0;
    std::int32_t minimumWidth = 0;
    std::int32_t minimumHeight = 0;
};
WindowPlacement PlaceWindow(std::int32_t width, std::int32_t height, std::int32_t minimumWidth,
                            std::int32_t minimumHeight, const FrameExtents& extents, const ScreenArea& workArea);

}  // namespace platform
