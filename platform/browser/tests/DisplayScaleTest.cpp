#include "platform/DisplayScale.h"

#include <gtest/gtest.h>

namespace display_scale_test {
namespace {

using platform::DisplayScale;

TEST(DisplayScaleTest, LengthsFollowTheDisplayButNotTheTextScale) {
    struct Case {
        const char* label;
        DisplayScale display;
        std::int32_t width;
        std::int32_t height;
    };
    const Case cases[] = {
        {"plain 96 dpi", {1, 96.0, 1.0}, 694, 556},
        {"nothing stated", {1, 0, 1.0}, 694, 556},
        {"fonts at 144 dpi", {1, 144.0, 1.0}, 1041, 834},
        {"fonts at 120 dpi, partly rounded up", {1, 120.0, 1.0}, 868, 695},
        {"doubled pixels, fonts doubled too", {2, 192.0, 1.0}, 694, 556},
        {"doubled pixels, fonts unstated", {2, 0, 1.0}, 694, 556},
        {"doubled pixels and fonts at 288 dpi", {3, 288.0, 1.0}, 694, 556},
        {"text at 125 % carried by the font resolution", {1, 120.0, 1.25}, 694, 556},
        {"text at 150 % on a 144-dpi display", {1, 216.0, 1.5}, 1041, 834},
        {"fonts below the pixel scale", {2, 96.0, 1.0}, 694, 556},
        {"nonsense scale factor", {0, 0, 0}, 694, 556},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(platform::LogicalLength(694, c.display), c.width);
        EXPECT_EQ(platform::LogicalLength(556, c.display), c.height);
    }
}

TEST(DisplayScaleTest, EffectiveResolutionNeverFallsBelowThePixelScale) {
    EXPECT_DOUBLE_EQ(platform::EffectiveDpi({2, 96.0, 1.0}), 192.0);
    EXPECT_DOUBLE_EQ(platform::EffectiveDpi({1, 144.0, 1.0}), 144.0);
    EXPECT_DOUBLE_EQ(platform::EffectiveDpi({1, 144.0, 1.5}), 96.0);
}

}  // namespace
}  // namespace display_scale_test
