#include "platform/DisplayScale.h"

#include <algorithm>
#include <cmath>

namespace platform {
namespace {
constexpr double kBaseDpi = 96.0;
}

double EffectiveDpi(const DisplayScale& display) {
    const std::int32_t scale = std::max<std::int32_t>(display.scaleFactor, 1);
    const double textScale = display.textScale > 0 ? display.textScale : 1.0;
    // The font resolution without the text scale; never below what the pixel scale alone gives.
    const double fontDpi = display.fontDpi > 0 ? display.fontDpi / textScale : 0;
    return std::max(kBaseDpi * scale, fontDpi);
}

std::int32_t LogicalLength(std::int32_t length96, const DisplayScale& display) {
    const std::int32_t scale = std::max<std::int32_t>(display.scaleFactor, 1);
    const double devicePixels = std::ceil(static_cast<double>(length96) * EffectiveDpi(display) / kBaseDpi);
    return static_cast<std::int32_t>(std::ceil(devicePixels / scale));
}

}  // namespace platform
