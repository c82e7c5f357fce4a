// The installer's window from its first appearance on: every frame on the screen is the splash, the page's bare
// background, or the whole first screen in the installer's language and direction, however late the installer
// answers the page. Frames are read back from the display every 100 ms, whenever the toolkit has no drawing left to
// do, on an X server of the test's own (no other window may cover the one pictured).
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/BrowserPresenter.h"
#include "InstallCore/src/WebView2App/PresenterLooks.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/SplashPictures.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace page_first_paint_test {
namespace {

using InstallCore::ToScriptStringLiteral;
using Frame = platform::BrowserWindow::ScreenFrame;

constexpr const char* kChildVariable = "QDX_PAGE_FIRST_PAINT_CHILD";
constexpr std::uint32_t kFrameIntervalMs = 100;
// Frames taken after the page has loaded and before the installer answers it: a busy installer.
constexpr std::size_t kFramesHeldBack = 6;
// Frames taken once the page said it is complete; the last is the complete page.
constexpr std::size_t kFramesAfterComplete = 4;
// The run's bound, in frames: a hang ends the case, below the test's time-out for both cases.
constexpr std::size_t kFrameLimit = 1000 * QDX_TEST_TIMEOUT_SCALE;

std::string Member(const InstallCore::JSONParser& json, const wchar_t* key) {
    std::wstring value;
    return json.GetString(key, value) ? platform::WideToUtf8(value) : std::string();
}

std::string Reply(const std::string& category, const std::string& action, const std::string& param) {
    return "{\"type\":\"response\",\"requester\":\"page\",\"category\":\"" + category + "\",\"action\":\"" + action +
           "\",\"param\":" + ToScriptStringLiteral(param) + "}";
}

// The installer's page with an installer that answers late and piecemeal: everything the page asks for is held back
// until some frames after the page's load have been taken; then the culture is answered, some frames later the rest,
// as the bridge answers it. Frames are taken until the page has said it is complete and a few more.
class FirstPaintRun {
public:
    FirstPaintRun(std::string culture, bool rightToLeft)
        : page_(QDX_UI_PAGE_DIR "/flow", "index.html"), culture_(std::move(culture)), controller_(&page_) {
        controller_.rightToLeft = rightToLeft;
        page_.onMessage = [this](presenter_test_support::PageFlow&, const std::string& text) { OnMessage(text); };
    }

    std::int32_t Run() {
        InstallCore::BrowserPresenter::TestHooks hooks;
        hooks.windowCreated = [this](platform::BrowserWindow& window) {
            window_ = &window;
            window.CaptureScreenFramesForTesting(kFrameIntervalMs, [this](const Frame& frame) { OnFrame(frame); });
        };
        hooks.pageLoaded = [this](platform::BrowserWindow& window) {
            loaded_ = true;
            loadedAt_ = frames.size();
            // The window's focus changes how a focused control draws: the installer answers once the window has it
            // (as a user's window has it from the start), so that the complete page is drawn one way only.
            window.RunScript("(async () => { for (let i = 0; i < 2400 && !document.hasFocus(); ++i)"
                             " await new Promise((r) => setTimeout(r, 25)); installerHost.postMessage('focused'); })();");
        };
        InstallCore::BrowserPresenter::SetTestHooks(hooks);
        InstallCore::WebView2App presenter(&controller_);
        const std::int32_t result = presenter.Run(1);
        InstallCore::BrowserPresenter::SetTestHooks({});
        return result;
    }

    std::vector<Frame> frames;
    std::string probe;     // what the page said of itself once complete: "<lang>|<dir>|<screen>|<ready>"
    bool boundReached = false;

    // How far the run got, for a reader of a run that hit its bound: the installer's side and the page's last
    // word on itself (asked every 50 frames while the page has not said it is complete).
    std::string Stage() const {
        auto at = [](std::size_t frame) { return frame == kNever ? std::string("never") : std::to_string(frame); };
        return "frame of the page's load " + at(loadedAt_) + ", of its focus " + at(focusedAt_) + ", of the culture " +
               at(cultureAt_) + ", of the rest " + at(releasedAt_) + ", of its probe " + at(probeAt_) +
               "; the page's last state (" + std::to_string(statesAsked_) +
               " asked): " + (pageState_.empty() ? "none came" : pageState_);
    }

private:
    void OnFrame(const Frame& frame) {
        frames.push_back(frame);
        if (loaded_) ++framesSinceLoad_;
        if (!probe.empty()) ++framesSinceProbe_;
        if (!cultureSent_ && focused_ && framesSinceLoad_ >= kFramesHeldBack) SendCulture();
        if (cultureSent_ && !released_ && ++framesSinceCulture_ > kFramesHeldBack) Release();
        if (probe.empty() && frames.size() % 50 == 0) AskPageState();
        if (framesSinceProbe_ >= kFramesAfterComplete || frames.size() >= kFrameLimit) {
            boundReached = probe.empty();
            if (!exiting_) page_.presenter->Exit();
            exiting_ = true;
        }
    }

    void AskPageState() {
        ++statesAsked_;
        window_->RunScript(
            "installerHost.postMessage('state:' + [document.readyState, document.visibilityState,"
            " document.hasFocus(), document.documentElement.dataset.screen || '-'].join('|'));");
    }

    // First the culture alone (and the window's title), as a busy installer answers piecemeal.
    void SendCulture() {
        cultureSent_ = true;
        cultureAt_ = frames.size();
        std::vector<std::string> rest;
        for (const std::string& request : held_) {
            if (request.find("Installer.DisplayCulture") != std::string::npos ||
                request.find("window.title") != std::string::npos) {
                Answer(request);
            } else {
                rest.push_back(request);
            }
        }
        held_ = std::move(rest);
    }

    // Then everything else: the product's name, the shortcut's tick, the other settings.
    void Release() {
        released_ = true;
        releasedAt_ = frames.size();
        for (const std::string& request : held_) Answer(request);
        held_.clear();
        // Complete: the first screen with its data, two frames drawn since.
        window_->RunScript(
            "(async () => { const root = document.documentElement;"
            " const pause = (ms) => new Promise((r) => setTimeout(r, ms));"
            " for (let i = 0; i < 2400 && !(root.dataset.screen === 'welcome' && root.dataset.screenReady === '1'); ++i)"
            "   await pause(25);"
            " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            " installerHost.postMessage('probe:' + [root.lang, root.dir, root.dataset.screen,"
            "   root.dataset.screenReady].join('|')); })();");
    }

    void OnMessage(const std::string& text) {
        if (text == "focused") {
            focused_ = true;
            focusedAt_ = frames.size();
            return;
        }
        if (text.rfind("state:", 0) == 0) {
            pageState_ = text.substr(6);
            return;
        }
        if (text.rfind("probe:", 0) == 0) {
            probe = text.substr(6);
            probeAt_ = frames.size();
            return;
        }
        if (!released_) {
            held_.push_back(text);
            return;
        }
        Answer(text);
    }

    void Answer(const std::string& text) {
        InstallCore::JSONParser message;
        InstallCore::JSONParser param;
        if (!message.Parse(platform::Utf8ToWide(text)) || Member(message, L"type") != "request") return;
        const std::string category = Member(message, L"category");
        const std::string action = Member(message, L"action");
        const std::string paramText = Member(message, L"param");
        if (action != "get" || !param.Parse(platform::Utf8ToWide(paramText))) return;
        const std::string id = Member(param, L"id");
        const std::string name = Member(param, L"name");
        if (category == "resource" && id == "default.product.name") {
            page_.Reply(Reply("resource", "got", R"({"id":"default.product.name","value":"Corvane QDX"})"));
        } else if (category == "resource" && id == "window.title") {
            page_.Reply(Reply("resource", "got", R"({"id":"window.title","value":"Corvane | Installer"})"));
        } else if (category == "setting" && name == "Installer.DisplayCulture") {
            page_.Reply(Reply("setting", "got", "{\"name\":\"Installer.DisplayCulture\",\"value\":\"" + culture_ + "\"}"));
        } else if (category == "setting" && name == "Installer.DesktopShortcut") {
            page_.Reply(Reply("setting", "got", R"({"name":"Installer.DesktopShortcut","value":"true"})"));
        } else if (const auto unavailable = presenter_test_support::UnavailableSettingAnswer(text, L"\x01")) {
            page_.Reply(Reply("setting", "failed", *unavailable));
        }
    }

    presenter_test_support::PageFlow page_;
    std::string culture_;
    presenter_test_support::TestController controller_;
    platform::BrowserWindow* window_ = nullptr;
    std::vector<std::string> held_;
    bool loaded_ = false;
    bool cultureSent_ = false;
    bool released_ = false;
    bool focused_ = false;
    bool exiting_ = false;
    std::size_t framesSinceLoad_ = 0;
    std::size_t framesSinceCulture_ = 0;
    std::size_t framesSinceProbe_ = 0;
    std::size_t statesAsked_ = 0;
    std::string pageState_;
    static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
    std::size_t loadedAt_ = kNever;
    std::size_t focusedAt_ = kNever;
    std::size_t cultureAt_ = kNever;
    std::size_t releasedAt_ = kNever;
    std::size_t probeAt_ = kNever;
};

// The splash picture's size, from its PNG header.
void PngSize(const std::vector<std::uint8_t>& png, std::int32_t& width, std::int32_t& height) {
    auto word = [&](std::size_t at) {
        return static_cast<std::int32_t>(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
    };
    width = png.size() >= 24 ? word(16) : 0;
    height = png.size() >= 24 ? word(20) : 0;
}

enum class Kind { Splash, Background, Complete, Other };
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::Splash: return "splash";
        case Kind::Background: return "background";
        case Kind::Complete: return "complete";
        default: return "other";
    }
}

// What a frame shows: the bare background; the splash (the background but for the centred picture's box); the
// complete page (the last frame, pixel for pixel); or anything else.
Kind Classify(const Frame& frame, const Frame& complete, const InstallCore::PresenterLooks::Rgb& background,
              std::int32_t splashWidth, std::int32_t splashHeight) {
    if (frame.width == complete.width && frame.height == complete.height && frame.rgb == complete.rgb) {
        return Kind::Complete;
    }
    const std::int32_t left = (frame.width - splashWidth) / 2 - 1, right = (frame.width + splashWidth) / 2 + 1;
    const std::int32_t top = (frame.height - splashHeight) / 2 - 1, bottom = (frame.height + splashHeight) / 2 + 1;
    bool inside = false;
    for (std::int32_t y = 0; y < frame.height; ++y) {
        for (std::int32_t x = 0; x < frame.width; ++x) {
            const std::uint8_t* pixel = &frame.rgb[(static_cast<std::size_t>(y) * frame.width + x) * 3];
            if (pixel[0] == background.red && pixel[1] == background.green && pixel[2] == background.blue) continue;
            if (x < left || x >= right || y < top || y >= bottom) return Kind::Other;
            inside = true;
        }
    }
    return inside ? Kind::Splash : Kind::Background;
}

// The kinds in order, each run of one kind once with its length: "splash x3 background x40 complete x5".
std::string KindRuns(const std::vector<Kind>& sequence) {
    std::string runs;
    for (std::size_t i = 0; i < sequence.size();) {
        std::size_t end = i;
        while (end < sequence.size() && sequence[end] == sequence[i]) ++end;
        runs += std::string(runs.empty() ? "" : " ") + KindName(sequence[i]) + " x" + std::to_string(end - i);
        i = end;
    }
    return runs;
}

// For a reader of a failure: the frames as PPM pictures in the folder QDX_FIRST_PAINT_FRAMES names, each frame
// that differs from the one before it and the last (a stalled run repeats one picture thousands of times).
void KeepFrames(const std::string& label, const std::vector<Frame>& frames) {
    const char* folder = std::getenv("QDX_FIRST_PAINT_FRAMES");
    if (folder == nullptr || *folder == '\0') return;
    std::filesystem::create_directories(folder);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i > 0 && i + 1 < frames.size() && frames[i].rgb == frames[i - 1].rgb) continue;
        std::ofstream out(std::filesystem::path(folder) / (label + "-" + std::to_string(i) + ".ppm"), std::ios::binary);
        out << "P6\n" << frames[i].width << ' ' << frames[i].height << "\n255\n";
        out.write(reinterpret_cast<const char*>(frames[i].rgb.data()), static_cast<std::streamsize>(frames[i].rgb.size()));
    }
}

// Child side, on the parent's X server.
TEST(PageFirstPaintChild, EveryFrameIsTheSplashTheBackgroundOrTheWholePage) {
    if (std::getenv(kChildVariable) == nullptr) GTEST_SKIP() << "run by PageFirstPaintTest on an X server of its own";
    ASSERT_TRUE(platform::BrowserWindow::InitializeToolkit());
    struct Case {
        const char* culture;
        bool rightToLeft;
        const char* lang;
        const char* dir;
    };
    const Case cases[] = {{"en-us", false, "en-us", "ltr"}, {"ar-AE", true, "ar-ae", "rtl"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.culture);
        const InstallCore::PresenterLooks::Theme theme = InstallCore::BrowserPresenter::ReadTheme(true);
        const auto background = InstallCore::PresenterLooks::Background(InstallCore::PresenterLooks::Presenter::Modern, theme);
        ASSERT_TRUE(background.has_value());
        std::int32_t splashWidth = 0, splashHeight = 0;
        PngSize(InstallCore::SplashPictureBytes(
                    InstallCore::PresenterLooks::ChooseSplash(InstallCore::PresenterLooks::Presenter::Modern, theme)),
                splashWidth, splashHeight);
        ASSERT_GT(splashWidth, 0);

        FirstPaintRun run(c.culture, c.rightToLeft);
        EXPECT_EQ(run.Run(), 0);
        EXPECT_FALSE(run.boundReached) << "the page never said it was complete; " << run.Stage();
        EXPECT_EQ(run.probe, std::string(c.lang) + "|" + c.dir + "|welcome|1");
        ASSERT_GT(run.frames.size(), kFramesHeldBack + kFramesAfterComplete);
        KeepFrames(c.lang, run.frames);

        const Frame& complete = run.frames.back();
        std::vector<Kind> sequence;
        Kind last = Kind::Splash;
        bool inOrder = true;
        std::size_t others = 0;
        bool splashShown = false;
        for (const Frame& frame : run.frames) {
            const Kind kind = Classify(frame, complete, *background, splashWidth, splashHeight);
            sequence.push_back(kind);
            splashShown = splashShown || kind == Kind::Splash;
            if (kind == Kind::Other) ++others;
            // Before the toolkit first draws, the display fills the window with the background colour alone.
            else if (kind == Kind::Background && !splashShown && last == Kind::Splash) continue;
            else if (kind < last) inOrder = false;
            else last = kind;
        }
        const std::string kinds = KindRuns(sequence);
        std::cout << c.culture << ": " << run.frames.size() << " frames: " << kinds << "; " << run.Stage() << "\n";
        EXPECT_EQ(others, 0u) << kinds;
        EXPECT_TRUE(inOrder) << kinds;
        // The installer's answers were held back after the load: the page waited on its background meanwhile.
        EXPECT_NE(kinds.find("background"), std::string::npos) << kinds;
    }
}

TEST(PageFirstPaintTest, EveryFrameIsTheSplashTheBackgroundOrTheWholePageInTheInstallersLanguage) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    presenter_test_support::PrivateXServer server("1024x768");
    ASSERT_FALSE(server.Display().empty());
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(presenter_test_support::RunFor(self, {"--gtest_filter=PageFirstPaintChild.*"},
                                             {{"DISPLAY", server.Display()}, {kChildVariable, "1"}},
                                             std::chrono::seconds(250) * QDX_TEST_TIMEOUT_SCALE),
              0);
}

}  // namespace
}  // namespace page_first_paint_test
