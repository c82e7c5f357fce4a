/*
 * Turns a display's pixel scale, font resolution and text scale into window lengths and a page
 * zoom. EffectiveDpi takes the text scale back out of the font resolution, and both LogicalLength
 * and PageZoom build on its result. PlaceWindow works apart from these, on sizes already in
 * logical pixels.
 */
#include "platform/browser/DisplayScale.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {
constexpr double kBaseDpi = 96.0;

// An unset text scale (0) counts as 1, which also keeps the division in EffectiveDpi away from
// zero.
double TextScale(const DisplayScale& display) {
    return display.textScale > 0 ? display.textScale : 1.0;
}
}  // namespace

double EffectiveDpi(const DisplayScale& display) {
    const std::int32_t scale = std::max<std::int32_t>(display.scaleFactor, 1);
    // The font resolution without the text scale; never below what the pixel scale alone gives.
    const double fontDpi = display.fontDpi > 0 ? display.fontDpi / TextScale(display) : 0;
    return std::max(kBaseDpi * scale, fontDpi);
}

// Rounds up twice, to whole device pixels and then to logical ones. With a font resolution of 120,
// no text scale and pixel scale 1, a length of 100 becomes 125.
std::int32_t LogicalLength(std::int32_t length96, const DisplayScale& display) {
    const std::int32_t scale = std::max<std::int32_t>(display.scaleFactor, 1);
    const double devicePixels = std::ceil(static_cast<double>(length96) * EffectiveDpi(display) / kBaseDpi);
    return static_cast<std::int32_t>(std::ceil(devicePixels / scale));
}

// With a font resolution of 144, text scale 1.5 and pixel scale 1, the effective resolution is 96,
// so 1.5 is already carried and the zoom is 1.
double PageZoom(const DisplayScale& display) {
    // The browser zooms the whole page by the font resolution; what of the text scale that carries is above the
    // display's own resolution.
    const double carried = display.fontDpi > 0 ? std::max(1.0, display.fontDpi / EffectiveDpi(display)) : 1.0;
    return std::max(TextScale(display) / carried, 0.25);
}

WindowPlacement PlaceWindow(std::int32_t width, std::int32_t height, std::int32_t minimumWidth,
                            std::int32_t minimumHeight, const FrameExtents& extents, const ScreenArea& workArea) {
    WindowPlacement placement;
    const bool haveArea = workArea.width > 0 && workArea.height > 0;
    const std::int32_t maximumWidth = haveArea ? workArea.width : width;
    const std::int32_t maximumHeight = haveArea ? workArea.height : height;
    // The requested size is that of the outer frame: 1000 wide in an 800 wide area gives 800, and
    // side borders of 5 leave a client width of 790.
    placement.frame.width = std::clamp(width, 1, std::max(maximumWidth, 1));
    placement.frame.height = std::clamp(height, 1, std::max(maximumHeight, 1));
    placement.clientWidth = std::max(placement.frame.width - std::max(extents.left, 0) - std::max(extents.right, 0), 1);
    placement.clientHeight =
        std::max(placement.frame.height - std::max(extents.top, 0) - std::max(extents.bottom, 0), 1);
    // The client size is at least 1 by now, which std::clamp needs for its upper bound.
    placement.minimumWidth = std::clamp(minimumWidth, 1, placement.clientWidth);
    placement.minimumHeight = std::clamp(minimumHeight, 1, placement.clientHeight);
    placement.frame.x = workArea.x + (maximumWidth - placement.frame.width) / 2;
    placement.frame.y = workArea.y + (maximumHeight - placement.frame.height) / 2;
    return placement;
}

}  // namespace platform
