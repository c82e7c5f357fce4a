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

}  // namespace platform
