/*
 * Checks how a splash picture and a background colour follow from the presenter, the reskin flag,
 * the dark flag and high contrast, without opening a window. One table feeds the same theme to
 * both choosers, because their answers do not move together: a legacy splash can go with a white
 * high-contrast background. Two smaller tests pin the brightness limit and the form of the picture
 * bytes.
 */
#include "InstallCore/src/WebView2App/PresenterLooks.h"
#include "InstallCore/src/WebView2App/SplashPictures.h"

#include <gtest/gtest.h>

#include <optional>

namespace presenter_looks_test {
namespace {

using InstallCore::PresenterLooks;
using Presenter = PresenterLooks::Presenter;
using Splash = PresenterLooks::Splash;
using Rgb = PresenterLooks::Rgb;

// An empty value means high contrast is off; false means a dark contrast scheme, for which the
// table expects black.
constexpr std::optional<bool> kContrastOff = std::nullopt;

TEST(PresenterLooksTest, SplashAndBackgroundFollowStyleThemeAndContrast) {
    struct Case {
        Presenter presenter;
        bool reskin;
        bool dark;
        std::optional<bool> highContrastLight;
        Splash splash;
        std::optional<Rgb> background;
    };
    // High contrast outranks the dark flag: a modern reskin with dark true and contrast light
    // expects ReskinLight on 255, 255, 255. With contrast off, the older presenter gets the light
    // reskin look for either value of dark. A nullopt background means that no colour is chosen.
    const Case cases[] = {
        {Presenter::Modern, false, false, kContrastOff, Splash::Legacy, std::nullopt},
        {Presenter::Modern, false, true, kContrastOff, Splash::Legacy, Rgb{22, 22, 25}},
        {Presenter::Modern, true, false, kContrastOff, Splash::ReskinLight, Rgb{238, 237, 237}},
        {Presenter::Modern, true, true, kContrastOff, Splash::ReskinDark, Rgb{26, 26, 26}},
        {Presenter::Modern, true, true, true, Splash::ReskinLight, Rgb{255, 255, 255}},
        {Presenter::Modern, true, false, false, Splash::ReskinDark, Rgb{0, 0, 0}},
        {Presenter::Modern, false, true, true, Splash::Legacy, Rgb{255, 255, 255}},
        {Presenter::Older, false, true, kContrastOff, Splash::Legacy, std::nullopt},
        {Presenter::Older, true, true, kContrastOff, Splash::ReskinLight, Rgb{238, 237, 237}},
        {Presenter::Older, true, false, kContrastOff, Splash::ReskinLight, Rgb{238, 237, 237}},
        {Presenter::Older, true, false, false, Splash::ReskinDark, Rgb{0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "modern " << (c.presenter == Presenter::Modern) << " reskin " << c.reskin
                                          << " dark " << c.dark << " contrast "
                                          << (c.highContrastLight ? (*c.highContrastLight ? "light" : "dark") : "off"));
        const PresenterLooks::Theme theme{c.reskin, c.dark, c.highContrastLight};
        EXPECT_EQ(PresenterLooks::ChooseSplash(c.presenter, theme), c.splash);
        EXPECT_EQ(PresenterLooks::Background(c.presenter, theme), c.background);
    }
}

// The limit is strict: grey 128 still counts as dark and grey 129 as light, so moving it by one
// fails here.
TEST(PresenterLooksTest, HighContrastColourIsLightOnlyAboveTheMiddle) {
    EXPECT_TRUE(PresenterLooks::IsLightColour({255, 255, 255}));
    EXPECT_FALSE(PresenterLooks::IsLightColour({0, 0, 0}));
    EXPECT_FALSE(PresenterLooks::IsLightColour({128, 128, 128}));
    EXPECT_TRUE(PresenterLooks::IsLightColour({129, 129, 129}));
}

TEST(PresenterLooksTest, EverySplashPictureIsASmallPng) {
    for (Splash splash : {Splash::Legacy, Splash::ReskinLight, Splash::ReskinDark}) {
        const std::vector<std::uint8_t> png = InstallCore::SplashPictureBytes(splash);
        // This check is fatal because begin() + 8 below would run past the end of a shorter
        // vector.
        ASSERT_GT(png.size(), 8u);
        EXPECT_LT(png.size(), 8192u);
        EXPECT_EQ(std::vector<std::uint8_t>(png.begin(), png.begin() + 8),
                  (std::vector<std::uint8_t>{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}));
    }
}

}  // namespace
}  // namespace presenter_looks_test
