/*
 * Builds script text for the window to run in the page; nothing is run here. The high-contrast
 * script removes all three classes before adding the current ones, so a later run after a theme
 * change leaves no stale class behind.
 */
#include "InstallCore/src/WebView2App/PresenterPageScripts.h"

namespace InstallCore {

std::string PresenterPageScripts::HighContrast(const std::optional<bool>& light) {
    std::string add;
    if (light) {
        // For a light theme this becomes 'qdx-high-contrast', 'qdx-high-contrast-light', the
        // argument list of classList.add. Without high contrast it stays empty and the add line is
        // left out.
        add = std::string("'") + kHighContrastClass + "', '" +
              (*light ? kHighContrastLightClass : kHighContrastDarkClass) + "'";
    }
    // At document start the <html> element may not be there yet: the classes follow as soon as it is.
    return std::string("(function () {\n"
                        "  const apply = (root) => {\n"
                        "    root.classList.remove('") + kHighContrastClass + "', '" + kHighContrastLightClass +
           "', '" + kHighContrastDarkClass + "');\n" +
           (add.empty() ? "" : "    root.classList.add(" + add + ");\n") +
           "  };\n"
           "  if (document.documentElement) { apply(document.documentElement); return; }\n"
           "  const watch = new MutationObserver(() => {\n"
           "    if (!document.documentElement) return;\n"
           "    watch.disconnect();\n"
           "    apply(document.documentElement);\n"
           "  });\n"
           "  watch.observe(document, { childList: true });\n"
           "})();";
}

std::string PresenterPageScripts::CloseRefused() {
    return std::string("window.dispatchEvent(new CustomEvent('") + kCloseRefusedEvent + "'));";
}

}  // namespace InstallCore
