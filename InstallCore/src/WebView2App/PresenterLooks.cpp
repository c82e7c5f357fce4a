/*
 * Picks the splash picture and the window fill from the presenter kind and the theme. High
 * contrast overrides the dark setting in both choices, but they rank the old style differently:
 * ChooseSplash settles it first, while Background looks at high contrast first.
 */
#include "InstallCore/src/WebView2App/PresenterLooks.h"

namespace InstallCore {
namespace {

constexpr PresenterLooks::Rgb kReskinLight{238, 237, 237};
constexpr PresenterLooks::Rgb kReskinDark{26, 26, 26};
constexpr PresenterLooks::Rgb kLegacyDark{22, 22, 25};
// The window colours of the high-contrast themes, which the page's high-contrast colours match.
constexpr PresenterLooks::Rgb kHighContrastLight{255, 255, 255};
constexpr PresenterLooks::Rgb kHighContrastDark{0, 0, 0};

}  // namespace

PresenterLooks::Splash PresenterLooks::ChooseSplash(Presenter presenter, const Theme& theme) {
    if (!theme.reskin) return Splash::Legacy;
    if (theme.highContrastLight) return *theme.highContrastLight ? Splash::ReskinLight : Splash::ReskinDark;
    // The older presenter has only the light picture of the new style.
    if (presenter == Presenter::Older) return Splash::ReskinLight;
    return theme.dark ? Splash::ReskinDark : Splash::ReskinLight;
}

std::optional<PresenterLooks::Rgb> PresenterLooks::Background(Presenter presenter, const Theme& theme) {
    if (theme.highContrastLight) return *theme.highContrastLight ? kHighContrastLight : kHighContrastDark;
    // The explicit optional gives both branches of the conditional a common type, which a bare Rgb
    // and nullopt lack.
    if (presenter == Presenter::Older) return theme.reskin ? std::optional<Rgb>(kReskinLight) : std::nullopt;
    if (theme.reskin) return theme.dark ? kReskinDark : kReskinLight;
    return theme.dark ? std::optional<Rgb>(kLegacyDark) : std::nullopt;
}

bool PresenterLooks::IsLightColour(const Rgb& colour) {
    // Weighted by how bright each channel looks, then truncated: pure green gives 149 and counts
    // as light, pure red gives 76 and counts as dark.
    const int brightness = static_cast<int>(colour.red * 0.299 + colour.green * 0.587 + colour.blue * 0.114);
    return brightness > 128;
}

}  // namespace InstallCore
