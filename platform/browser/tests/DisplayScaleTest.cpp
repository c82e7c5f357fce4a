/*
 * Checks with plain numbers, opening no display, how a DisplayScale becomes a window length, an
 * effective resolution and a page zoom, and how a wanted outer size becomes a placement in a work
 * area. The first three tests rest on one split: the display's resolution enlarges the window,
 * while the text scale shows up as page zoom unless the font resolution already carries it. The
 * placement test takes lengths already scaled, such as 1041 by 834 for 144 dpi. The tests share no
 * state, so their order does not matter.
 */
#include "platform/browser/DisplayScale.h"

#include <gtest/gtest.h>

namespace display_scale_test {
namespace {

using platform::DisplayScale;

// The size the window asks for; where it goes on the screen is the placement's matter (below).
TEST(DisplayScaleTest, LengthsFollowTheDisplayButNotTheTextScale) {
    struct Case {
        const char* label;
        // Values in order: pixel scale, font resolution in dpi (0 when unstated), text scale.
        DisplayScale display;
        std::int32_t width;
        std::int32_t height;
    };
    // The rows fit length * effective dpi / (96 * pixel scale), rounded. At 120 dpi, 694 gives
    // 867.5 and so 868. At 216 dpi with text at 1.5, the text share is divided out first, leaving
    // 144 dpi and 1041. Two pixels per unit at 192 dpi cancel out to 694. The all-zero row must
    // leave the length unchanged.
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
        // Every row runs through the same expectations, so the label is what tells a failure's
        // row.
        SCOPED_TRACE(c.label);
        EXPECT_EQ(platform::LogicalLength(694, c.display), c.width);
        EXPECT_EQ(platform::LogicalLength(556, c.display), c.height);
    }
}

TEST(DisplayScaleTest, EffectiveResolutionNeverFallsBelowThePixelScale) {
    // The floor is 96 dpi times the pixel scale, here 192, which replaces the lower stated 96.
    EXPECT_DOUBLE_EQ(platform::EffectiveDpi({2, 96.0, 1.0}), 192.0);
    EXPECT_DOUBLE_EQ(platform::EffectiveDpi({1, 144.0, 1.0}), 144.0);
    // The text scale is divided out: 144 / 1.5 = 96.
    EXPECT_DOUBLE_EQ(platform::EffectiveDpi({1, 144.0, 1.5}), 96.0);
}

TEST(DisplayScaleTest, PageZoomIsTheTextScaleTheFontResolutionDoesNotCarry) {
    struct Case {
        const char* label;
        DisplayScale display;
        double zoom;
    };
    // The pixel scale decides whether the text scale counts as carried: 192 / 2 = 96 dpi is below
    // the 192 that doubled pixels need, so the zoom stays 2, whereas 384 / 2 = 192 reaches it and
    // the zoom is 1. A text scale of 0 must give 1, not a page zoomed to nothing.
    const Case cases[] = {
        {"plain 96 dpi", {1, 96.0, 1.0}, 1.0},
        {"fonts at 144 dpi: the browser's own zoom is enough", {1, 144.0, 1.0}, 1.0},
        {"text at 200 % the font resolution does not carry", {1, 96.0, 2.0}, 2.0},
        {"text at 200 %, fonts unstated", {1, 0, 2.0}, 2.0},
        {"text at 125 % carried by 120 dpi", {1, 120.0, 1.25}, 1.0},
        {"text at 150 % carried on a 144-dpi display", {1, 216.0, 1.5}, 1.0},
        {"text at 150 % and 144 dpi that already carries it", {1, 144.0, 1.5}, 1.0},
        {"doubled pixels, text at 200 % not carried", {2, 192.0, 2.0}, 2.0},
        {"doubled pixels, text at 200 % carried", {2, 384.0, 2.0}, 1.0},
        {"nonsense text scale", {1, 96.0, 0}, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_DOUBLE_EQ(platform::PageZoom(c.display), c.zoom);
    }
}

// The asked size is the window's outer size, the window manager's frame included: the frame, not only the client
// area inside it, stays inside the work area.
TEST(DisplayScaleTest, WindowFrameStaysInsideTheWorkAreaCentred) {
    struct Case {
        const char* label;
        // The wanted size includes the frame; the minimum applies to the client area.
        std::int32_t width, height, minimumWidth, minimumHeight;
        platform::FrameExtents extents;
        platform::ScreenArea area;
        platform::ScreenArea frame;
        std::int32_t clientWidth, clientHeight;
        // The minimum after it is lowered to the client size where that is smaller, so it cannot
        // push the frame out of the area.
        std::int32_t shownMinimumWidth, shownMinimumHeight;
    };
    const platform::FrameExtents none{};
    // The first two values narrow the client by 2, the last two shorten it by 26: 694 by 556
    // leaves 692 by 530.
    const platform::FrameExtents titleBar{1, 1, 25, 1};
    // Sizes are clamped to the area first, then centred from its origin: 1920 + (1280 - 694) / 2 =
    // 2213 on the second monitor, and 162.5 becomes 162. An empty area means no clamping and
    // position 0, 0. A negative extent counts as 0, and a frame taller than the window still
    // leaves a client height of 1.
    const Case cases[] = {
        {"room to spare", 694, 556, 480, 400, none, {0, 0, 1920, 1080}, {613, 262, 694, 556}, 694, 556, 480, 400},
        {"room to spare, framed", 694, 556, 480, 400, titleBar, {0, 0, 1920, 1080}, {613, 262, 694, 556}, 692, 530,
         480, 400},
        {"144 dpi on 1366x768: clamped in height", 1041, 834, 720, 600, none, {0, 0, 1366, 768},
         {162, 0, 1041, 768}, 1041, 768, 720, 600},
        {"144 dpi on 1366x768, framed", 1041, 834, 720, 600, titleBar, {0, 0, 1366, 768}, {162, 0, 1041, 768},
         1039, 742, 720, 600},
        {"192 dpi on 1366x768 above a 120-px panel, a 37-px title bar", 1388, 1112, 960, 720, {0, 0, 37, 0},
         {0, 0, 1366, 648}, {0, 0, 1366, 648}, 1366, 611, 960, 611},
        {"work area below a panel", 694, 556, 480, 400, none, {0, 32, 800, 568}, {53, 38, 694, 556}, 694, 556, 480,
         400},
        {"screen smaller than the minimum, framed", 1041, 834, 720, 600, titleBar, {0, 0, 640, 480},
         {0, 0, 640, 480}, 638, 454, 638, 454},
        {"second monitor to the right", 694, 556, 480, 400, none, {1920, 0, 1280, 1024}, {2213, 234, 694, 556}, 694,
         556, 480, 400},
        {"no work area known, framed", 694, 556, 480, 400, titleBar, {0, 0, 0, 0}, {0, 0, 694, 556}, 692, 530, 480,
         400},
        {"a frame larger than the window", 694, 556, 480, 400, {-4, 0, 600, 0}, {0, 0, 1920, 1080},
         {613, 262, 694, 556}, 694, 1, 480, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const platform::WindowPlacement placed =
            platform::PlaceWindow(c.width, c.height, c.minimumWidth, c.minimumHeight, c.extents, c.area);
        EXPECT_EQ(placed.frame.x, c.frame.x);
        EXPECT_EQ(placed.frame.y, c.frame.y);
        EXPECT_EQ(placed.frame.width, c.frame.width);
        EXPECT_EQ(placed.frame.height, c.frame.height);
        EXPECT_EQ(placed.clientWidth, c.clientWidth);
        EXPECT_EQ(placed.clientHeight, c.clientHeight);
        EXPECT_EQ(placed.minimumWidth, c.shownMinimumWidth);
        EXPECT_EQ(placed.minimumHeight, c.shownMinimumHeight);
    }
}

}  // namespace
}  // namespace display_scale_test
