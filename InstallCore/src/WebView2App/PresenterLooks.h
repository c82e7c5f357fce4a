#pragma once

#include <cstdint>
#include <optional>

namespace InstallCore {

// How the presenter window looks before the page paints: which splash picture it shows and which colour fills it,
// from the desktop's theme, its high-contrast state and the product's visual style.
class PresenterLooks {
public:
    enum class Presenter { Modern, Older };
    // The pictures by their resource numbers.
    enum class Splash : std::int32_t { Legacy = 122, ReskinLight = 123, ReskinDark = 124 };

    struct Rgb {
        std::uint8_t red = 0;
        std::uint8_t green = 0;
        std::uint8_t blue = 0;
        bool operator==(const Rgb&) const = default;
    };

    struct Theme {
        bool reskin = false;
        bool dark = false;
        // Nullopt while high contrast is off; otherwise whether its window colour is light.
        std::optional<bool> highContrastLight;
    };

    static Splash ChooseSplash(Presenter presenter, const Theme& theme);
    // Nullopt: the theme's own window colour.
    static std::optional<Rgb> Background(Presenter presenter, const Theme& theme);
    // Whether a high-contrast window colour counts as light (its brightness above the middle).
    static bool IsLightColour(const Rgb& colour);
};

}  // namespace InstallCore
