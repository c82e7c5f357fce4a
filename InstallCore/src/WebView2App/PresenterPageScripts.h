#pragma once

#include <optional>
#include <string>

namespace InstallCore {

// The scripts the presenter itself runs in the page (never through the page bridge): what the window knows and the
// page cannot learn by itself.
class PresenterPageScripts {
public:
    static constexpr const char* kHighContrastClass = "qdx-high-contrast";
    static constexpr const char* kHighContrastLightClass = "qdx-high-contrast-light";
    static constexpr const char* kHighContrastDarkClass = "qdx-high-contrast-dark";
    static constexpr const char* kCloseRefusedEvent = "qdx-close-refused";

    // Sets the high-contrast classes of <html> to the desktop's state (nullopt: high contrast off, no class);
    // safe to run at document start, before the page's own scripts and its first paint, and again later.
    static std::string HighContrast(const std::optional<bool>& light);
    // Tells the page that the user's request to close the window was refused.
    static std::string CloseRefused();
};

}  // namespace InstallCore
