#pragma once

#include <optional>

// The desktop user's display preferences, where the desktop states them.
namespace platform {

// True for a dark theme, false for a light one; nullopt when the desktop states neither.
std::optional<bool> DesktopPrefersDarkTheme();
// The text scale (1.0 = 100 %); nullopt when the desktop states none.
std::optional<double> DesktopTextScale();
// Nullopt while high contrast is off; otherwise whether its colours are light (dark text on a light window).
std::optional<bool> DesktopHighContrastIsLight();

}  // namespace platform
