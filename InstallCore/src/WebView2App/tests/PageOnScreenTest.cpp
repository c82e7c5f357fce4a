// The installer's page on real screens: at a high font resolution and at a large text scale (each on an X server of
// its own, with the desktop's settings as the desktop gives them, some under a window manager and above a panel)
// the window keeps its outer size, frame included, inside the work area, each screen's actions stay in view, the content above them scrolls with a visible scroll bar, and every control is
// reachable; and the keyboard working from the start.
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"
#include "platform/browser/TestDesktop.h"
#include "platform/browser/TemporaryPrivateFolder.h"
#include "platform/process/Process.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace page_on_screen_test {
namespace {

using InstallCore::ToScriptStringLiteral;
using presenter_test_support::PageFlow;
using presenter_test_support::PrivateWindowManager;
using presenter_test_support::PrivateXServer;
using presenter_test_support::RunFor;
using presenter_test_support::TestController;

constexpr const char* kReportVariable = "QDX_PAGE_ON_SCREEN_REPORT";
constexpr const char* kCultureVariable = "QDX_PAGE_ON_SCREEN_CULTURE";
constexpr const char* kPicturesVariable = "QDX_PAGE_ON_SCREEN_PICTURES";

// The product's window size.
class ProductSizeController : public TestController {
public:
    using TestController::TestController;
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override {
        width = 694;
        height = 556;
    }
};

// Walks the real page through its screens as the installer would; at each screen `atScreen` runs (with the screen's
// name) and calls `next` when it is done with it.
class PageWalk {
public:
    enum class Outcome { Installed, Fails };

    explicit PageWalk(Outcome outcome, std::string culture = "en-us")
        : page(QDX_UI_PAGE_DIR "/flow", "index.html"), outcome_(outcome), culture_(std::move(culture)) {
        page.onMessage = [this](PageFlow&, const std::string& text) { OnPageMessage(text); };
    }

    std::int32_t Run() {
        ProductSizeController controller(&page);
        return presenter_test_support::RunModernPresenter(
            controller, [this](platform::BrowserWindow& window) { window_ = &window; });
    }

    // Runs `script` in the page; what it posts (a text) comes back to `answer`.
    void Ask(const std::string& script, std::function<void(const std::string&)> answer) {
        answer_ = std::move(answer);
        platform::BrowserWindow::PostToMainThread([this, script] {
            // A script that throws answers with its error rather than leave the walk waiting.
            window_->RunScript("(async () => { let reply; try { reply = await (async () => {" + script +
                               "})(); } catch (error) { reply = 'script error: ' + error; }"
                               " installerHost.postMessage('answer:' + reply); })();");
        });
    }
    // Done with the screen shown: the installer goes on.
    void Next(const std::string& screen) {
        if (screen == "welcome") {
            window_->RunScript("document.getElementById('accept').click(); document.getElementById('install').click();");
        } else if (screen == "checks") {
            SendEvent("Precheck.Progress.Update", "{\"type\":4,\"progress_percent\":100,\"final\":true}");
        } else if (screen == "progress") {
            if (outcome_ == Outcome::Installed) SendEvent("Install.Succeeded", "{\"uninstall_zrt\":false}");
            else SendEvent("Install.Failed", "{\"error_type\":3,\"error\":112,\"debug_info\":\"disk_full\"}");
            Probe();
        } else {
            page.presenter->Exit();
        }
    }

    PageFlow page;
    platform::BrowserWindow* window_ = nullptr;
    std::function<void(PageWalk&, const std::string& screen)> atScreen;
    std::vector<std::string> screens;

private:
    static std::string Reply(const std::string& category, const std::string& action, const std::string& param) {
        return "{\"type\":\"response\",\"requester\":\"page\",\"category\":\"" + category + "\",\"action\":\"" +
               action + "\",\"param\":" + ToScriptStringLiteral(param) + "}";
    }
    void SendEvent(const std::string& name, const std::string& data) {
        page.Reply(Reply("event", "triggered",
                         "{\"name\":\"" + name + "\",\"data\":" + ToScriptStringLiteral(data) + "}"));
    }
    // The page tells its screen once everything sent before has been handled, the screen shows its data (the page's
    // state probe on <html>) and its layout settled.
    void Probe() {
        platform::BrowserWindow::PostToMainThread([this] {
            window_->RunScript("(async () => { const root = document.documentElement;"
                               " for (let i = 0; i < 400 && root.dataset.screenReady !== '1'; ++i)"
                               " await new Promise((r) => setTimeout(r, 25));"
                               " requestAnimationFrame(() => requestAnimationFrame(() =>"
                               " installerHost.postMessage('probe:' + root.dataset.screen))); })();");
        });
    }
    void OnPageMessage(const std::string& text) {
        if (text.rfind("answer:", 0) == 0) {
            auto answer = std::move(answer_);
            answer_ = nullptr;
            if (answer) answer(text.substr(7));
            return;
        }
        if (text.rfind("probe:", 0) == 0) {
            const std::string screen = text.substr(6);
            screens.push_back(screen);
            if (atScreen) atScreen(*this, screen);
            else Next(screen);
            return;
        }
        // Every other setting read is answered as the bridge answers a setting the installer does not have.
        if (const auto unavailable =
                presenter_test_support::UnavailableSettingAnswer(text, L"Installer.DisplayCulture")) {
            page.Reply(Reply("setting", "failed", *unavailable));
            return;
        }
        if (text.find("Installer.DisplayCulture") != std::string::npos) {
            page.Reply(Reply("resource", "got", "{\"id\":\"default.product.name\",\"value\":\"Corvane QDX\"}"));
            page.Reply(Reply("setting", "got", "{\"name\":\"Installer.DisplayCulture\",\"value\":\"" + culture_ + "\"}"));
            Probe();
            return;
        }
        if (text.find("\\\"Flow.Start.Prerequisite.Check\\\"") != std::string::npos) {
            SendEvent("Precheck.Progress.Update", "{\"type\":4,\"progress_percent\":40}");
            Probe();
        } else if (text.find("\\\"Flow.Start.Installation\\\"") != std::string::npos) {
            SendEvent("Install.Progress.Update", "{\"type\":1,\"progress_percent\":40}");
            Probe();
        }
    }

    Outcome outcome_;
    std::string culture_;
    std::function<void(const std::string&)> answer_;
};

// The script that measures the shown screen. Per control (everything the user reads first or can operate, and every
// control of the page outside the screens, such as a notice) a line "footer <name> left top right bottom shown" for
// the screen's actions, in the window's coordinates, or "control <name> ..." for the content, whose top and bottom
// are in the content's scrolled extent (reachable by scrolling it). A control hidden on purpose (a notice not shown,
// a choice not offered) is listed as not shown. Then the page's sizes, the content's (with the width of its scroll
// bar) and the number of lines the licence shows. The page's height is the viewport's own, to the half pixel.
constexpr const char* kMeasureScript = R"JS(
  const screen = document.querySelector('.screen:not([hidden])');
  // (A page without a content area of its own scrolls as a whole.)
  const content = screen.querySelector('.content') || document.querySelector('main');
  const footer = screen.querySelector('.actions');
  const area = content.getBoundingClientRect();
  const lines = [];
  const controls = 'h1, button, input, select, textarea, a[href], summary, progress, [role="progressbar"], .licence, ' +
                   'label, [tabindex]:not([tabindex="-1"])';
  const visible = (element) => !element.closest('[hidden]') && element.getClientRects().length > 0;
  for (const control of screen.querySelectorAll(controls)) {
    const name = control.id || control.className || control.tagName.toLowerCase();
    if (!visible(control)) {
      lines.push(['hidden', name].join(' '));
      continue;
    }
    const r = control.getBoundingClientRect();
    const shown = r.width > 0 && r.height > 0 ? 1 : 0;
    if (footer && footer.contains(control)) {
      lines.push(['footer', name, r.left, r.top, r.right, r.bottom, shown].join(' '));
    } else {
      lines.push(['control', name, r.left, r.top - area.top + content.scrollTop, r.right,
                  r.bottom - area.top + content.scrollTop, shown].join(' '));
    }
  }
  const scroller = document.scrollingElement;
  const scrolledAt = scroller.scrollTop;
  // Whether the page scrolls at all: at a height of half pixels its sizes round apart (innerHeight down,
  // clientHeight and scrollHeight up).
  scroller.scrollTop = 50;
  const scrolls = scroller.scrollTop > 0 ? 1 : 0;
  scroller.scrollTop = scrolledAt;
  lines.push(['page', innerWidth, visualViewport.height, document.documentElement.clientWidth,
              document.documentElement.clientHeight, scroller.scrollWidth, scroller.scrollHeight, scrolledAt,
              scrolls].join(' '));
  const style = getComputedStyle(content);
  const bar = content.offsetWidth - content.clientWidth - parseFloat(style.borderLeftWidth) -
              parseFloat(style.borderRightWidth);
  lines.push(['content', area.top, area.bottom, content.clientHeight, content.scrollHeight, content.scrollTop, bar,
              footer ? footer.getBoundingClientRect().top : visualViewport.height].join(' '));
  const licence = screen.querySelector('.licence');
  if (licence && visible(licence)) {
    const s = getComputedStyle(licence);
    const lineHeight = parseFloat(s.lineHeight) || parseFloat(s.fontSize) * 1.5;
    lines.push(['licence', (licence.clientHeight - parseFloat(s.paddingTop) - parseFloat(s.paddingBottom)) /
                lineHeight].join(' '));
  }
  return lines.join('\n');
)JS";

// Child side: walks both endings of the page and writes what it measured at each screen to the report file.
TEST(PageOnScreenChild, MeasuresEveryScreen) {
    const char* report = std::getenv(kReportVariable);
    if (report == nullptr) GTEST_SKIP() << "run by PageOnScreenTest on an X server of its own";
    const char* culture = std::getenv(kCultureVariable);
    std::ofstream out(report);
    for (const PageWalk::Outcome outcome : {PageWalk::Outcome::Installed, PageWalk::Outcome::Fails}) {
        PageWalk walk(outcome, culture != nullptr ? culture : "en-us");
        const std::string ending = outcome == PageWalk::Outcome::Installed ? "installed-" : "fails-";
        walk.atScreen = [&out, ending](PageWalk& self, const std::string& screen) {
            self.Ask(kMeasureScript, [&out, &self, screen, ending](const std::string& measured) {
                platform::BrowserWindow::ScreenRectangle page;
                platform::BrowserWindow::ScreenRectangle work;
                self.window_->GetPageAreaForTesting(page, work);
                const platform::BrowserWindow::ScreenRectangle frame = self.window_->GetFrameAreaForTesting();
                out << "screen " << screen << "\n" << measured << "\n"
                    << "window " << page.x << ' ' << page.y << ' ' << page.width << ' ' << page.height << ' '
                    << work.x << ' ' << work.y << ' ' << work.width << ' ' << work.height << ' '
                    << self.window_->GetZoomForTesting() << "\n"
                    << "frame " << frame.x << ' ' << frame.y << ' ' << frame.width << ' ' << frame.height << "\n";
                // For a reader: the screen as it showed, in the folder QDX_PAGE_ON_SCREEN_PICTURES names.
                const char* pictures = std::getenv(kPicturesVariable);
                if (pictures == nullptr || *pictures == '\0') return self.Next(screen);
                self.window_->SnapshotForTestingAsync(
                    std::filesystem::path(pictures) / (ending + screen + ".png"),
                    [&self, screen](bool) { self.Next(screen); });
            });
        };
        EXPECT_EQ(walk.Run(), 0);
    }
    out << "end\n";
}

struct Control {
    std::string name;
    double left = 0, top = 0, right = 0, bottom = 0;
    int shown = 0;
    bool footer = false;
};
struct ScreenReport {
    std::string name;
    std::vector<Control> controls;
    double innerWidth = 0, viewportHeight = 0, clientWidth = 0, clientHeight = 0, scrollWidth = 0, scrollHeight = 0,
           scrollTop = 0;
    int scrolls = -1;
    double contentTop = 0, contentBottom = 0, contentHeight = 0, contentScrollHeight = 0, contentScrollTop = 0,
           scrollBar = 0, footerTop = 0;
    double licenceLines = -1;  // -1: no licence on the screen
    platform::BrowserWindow::ScreenRectangle page, work, frame;
    double zoom = 0;
};

std::vector<ScreenReport> ReadReport(const std::filesystem::path& file, bool& complete) {
    std::vector<ScreenReport> screens;
    std::ifstream in(file);
    std::string line;
    complete = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "end") complete = true;
        if (kind == "screen") screens.emplace_back().name = line.substr(7);
        if (screens.empty()) continue;
        ScreenReport& s = screens.back();
        if (kind == "control" || kind == "footer") {
            Control& c = s.controls.emplace_back();
            c.footer = kind == "footer";
            words >> c.name >> c.left >> c.top >> c.right >> c.bottom >> c.shown;
        } else if (kind == "page") {
            words >> s.innerWidth >> s.viewportHeight >> s.clientWidth >> s.clientHeight >> s.scrollWidth >>
                s.scrollHeight >> s.scrollTop >> s.scrolls;
        } else if (kind == "content") {
            words >> s.contentTop >> s.contentBottom >> s.contentHeight >> s.contentScrollHeight >> s.contentScrollTop >>
                s.scrollBar >> s.footerTop;
        } else if (kind == "licence") {
            words >> s.licenceLines;
        } else if (kind == "window") {
            words >> s.page.x >> s.page.y >> s.page.width >> s.page.height >> s.work.x >> s.work.y >>
                s.work.width >> s.work.height >> s.zoom;
        } else if (kind == "frame") {
            words >> s.frame.x >> s.frame.y >> s.frame.width >> s.frame.height;
        }
    }
    return screens;
}

// One desktop: its screen, its font resolution and text scale as the desktop gives them, and what the window and the
// page become there.
struct DesktopCase {
    const char* name;        // the test's name
    const char* label;
    const char* screen;
    const char* fontDpi;     // Xft.dpi of the display's resources; nullptr: the display states none
    const char* textScale;   // GNOME's text scaling factor, through a keyfile settings backend
    const char* culture;
    double zoom;             // the page's own zoom on top of the browser's for the font resolution
    double pageScale;        // screen pixels per page pixel: the whole page, its controls too, grows
    int windowWidth, windowHeight;  // the window's outer size: the product's size by the resolution, cut to the
                                    // work area
    bool allInView;          // every control shown without scrolling
    bool windowManager = false;  // a window manager frames the window
    int panelHeight = 0;     // a panel along the screen's bottom edge takes this much from the work area
};

class PageOnScreenTest : public ::testing::TestWithParam<DesktopCase> {};

// Each desktop on an X server of its own, one at a time (each a test of its own, under its own time-out).
TEST_P(PageOnScreenTest, EveryControlFitsAtHighFontResolutionAndLargeText) {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xprop", X_OK) != 0) {
        GTEST_SKIP() << "needs Xvfb and xprop";
    }
    const DesktopCase& c = GetParam();
    if (c.windowManager && access("/usr/bin/openbox", X_OK) != 0) {
        GTEST_SKIP() << "needs openbox (scripts/setup.sh installs it)";
    }
    // The controls each screen keeps in its footer, always in view.
    const std::map<std::string, std::vector<std::string>> footers{
        {"welcome", {"accept-choice", "accept", "install"}}, {"checks", {}}, {"progress", {}},
        {"success", {"finish", "open"}}, {"failure", {"close"}}};
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    {
        SCOPED_TRACE(c.label);
        PrivateXServer server(c.screen);
        ASSERT_FALSE(server.Display().empty());
        const std::vector<std::pair<std::string, std::string>> display{{"DISPLAY", server.Display()}};
        if (c.fontDpi != nullptr) {
            ASSERT_EQ(RunFor("/usr/bin/xprop", {"-root", "-f", "RESOURCE_MANAGER", "8s", "-set", "RESOURCE_MANAGER",
                                                std::string("Xft.dpi: ") + c.fontDpi},
                             display),
                      0);
        }
        platform::TemporaryPrivateFolder folder("page-on-screen-");
        ASSERT_FALSE(folder.Path().empty());
        // After the font resolution: the window manager draws its title bar for it.
        std::optional<PrivateWindowManager> windowManager;
        std::optional<platform::BottomPanelForTesting> panel;
        if (c.windowManager) {
            windowManager.emplace(server.Display(), folder.Path() / "window-manager");
            ASSERT_TRUE(windowManager->Managing());
        }
        if (c.panelHeight > 0) {
            panel.emplace(server.Display(), c.panelHeight, 600);
            ASSERT_TRUE(panel->Reserved());
        }
        std::filesystem::create_directories(folder.Path() / "config/glib-2.0/settings");
        std::ofstream(folder.Path() / "config/glib-2.0/settings/keyfile")
            << "[org/gnome/desktop/interface]\ntext-scaling-factor=" << c.textScale << "\n";
        const std::filesystem::path report = folder.Path() / "report.txt";
        std::vector<std::pair<std::string, std::string>> environment = display;
        environment.insert(environment.end(), {{"GSETTINGS_BACKEND", "keyfile"},
                                               {"XDG_CONFIG_HOME", (folder.Path() / "config").string()},
                                               {kReportVariable, report.string()},
                                               {kCultureVariable, c.culture}});
        if (const char* pictures = std::getenv(kPicturesVariable); pictures != nullptr && *pictures != '\0') {
            const std::filesystem::path caseFolder = std::filesystem::path(pictures) / c.name;
            std::filesystem::create_directories(caseFolder);
            environment.emplace_back(kPicturesVariable, caseFolder.string());
        }
        // A bound for a hang, below the test's time-out: the child's two walks end long before it, however loaded.
        ASSERT_EQ(RunFor(self, {"--gtest_filter=PageOnScreenChild.*"}, environment,
                         std::chrono::seconds(240) * QDX_TEST_TIMEOUT_SCALE),
                  0);
        // What was measured, for the log.
        std::cout << "--- " << c.label << " ---\n" << std::ifstream(report).rdbuf();
        bool complete = false;
        const std::vector<ScreenReport> screens = ReadReport(report, complete);
        EXPECT_TRUE(complete);
        std::vector<std::string> names;
        for (const ScreenReport& s : screens) names.push_back(s.name);
        EXPECT_EQ(names, (std::vector<std::string>{"welcome", "checks", "progress", "success", "welcome", "checks",
                                                  "progress", "failure"}));
        for (const ScreenReport& s : screens) {
            SCOPED_TRACE(s.name);
            // The window keeps its outer size, frame included (the text scale leaves it alone), cut to the work
            // area, and lies inside it, centred; the page fills the frame's inside, all of it where nothing frames it.
            EXPECT_EQ(s.frame.width, c.windowWidth);
            EXPECT_EQ(s.frame.height, c.windowHeight);
            EXPECT_GE(s.frame.x, s.work.x);
            EXPECT_GE(s.frame.y, s.work.y);
            EXPECT_LE(s.frame.x + s.frame.width, s.work.x + s.work.width);
            EXPECT_LE(s.frame.y + s.frame.height, s.work.y + s.work.height);
            EXPECT_EQ(s.frame.x, s.work.x + (s.work.width - s.frame.width) / 2);
            EXPECT_EQ(s.frame.y, s.work.y + (s.work.height - s.frame.height) / 2);
            EXPECT_GE(s.page.x, s.frame.x);
            EXPECT_GE(s.page.y, s.frame.y);
            EXPECT_LE(s.page.x + s.page.width, s.frame.x + s.frame.width);
            EXPECT_LE(s.page.y + s.page.height, s.frame.y + s.frame.height);
            if (c.windowManager) {
                EXPECT_LT(s.page.height, s.frame.height) << "no title bar above the page";
            } else {
                EXPECT_EQ(s.page.width, s.frame.width);
                EXPECT_EQ(s.page.height, s.frame.height);
            }
            EXPECT_DOUBLE_EQ(s.zoom, c.zoom);
            ASSERT_GT(s.innerWidth, 0);
            EXPECT_NEAR(s.page.width / s.innerWidth, c.pageScale, 0.01);
            // The page itself never scrolls, nothing runs off to the side, and the screen opens at its top.
            EXPECT_EQ(s.scrollTop, 0);
            EXPECT_EQ(s.scrolls, 0);
            EXPECT_LE(s.scrollHeight, s.clientHeight);
            EXPECT_LE(s.scrollWidth, s.clientWidth);
            EXPECT_EQ(s.contentScrollTop, 0);
            // The content lies above the footer; where it holds more than it shows, its scroll bar is there.
            EXPECT_GE(s.contentTop, 0);
            EXPECT_LE(s.contentBottom, s.footerTop + 0.5);
            EXPECT_GT(s.contentHeight, 0);
            if (s.contentScrollHeight > s.contentHeight + 1) {
                EXPECT_GT(s.scrollBar, 0) << "the content scrolls without a visible scroll bar";
            }
            // The licence shows several lines at every scale.
            if (s.name == "welcome") {
                EXPECT_GE(s.licenceLines, 4.0);
            }
            EXPECT_FALSE(s.controls.empty());
            std::vector<std::string> inFooter;
            for (const Control& control : s.controls) {
                SCOPED_TRACE(control.name);
                EXPECT_EQ(control.shown, 1) << "a control shown without a size";
                EXPECT_GE(control.left, 0);
                EXPECT_LE(control.right, s.clientWidth);
                EXPECT_GE(control.top, 0);
                if (control.footer) {
                    // In view, without scrolling anything.
                    inFooter.push_back(control.name);
                    EXPECT_LE(control.bottom, s.viewportHeight);
                } else {
                    EXPECT_LE(control.bottom, c.allInView ? s.contentHeight + 1 : s.contentScrollHeight + 1);
                }
            }
            EXPECT_EQ(inFooter, footers.at(s.name));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    PageOnScreen, PageOnScreenTest,
    ::testing::Values(
        DesktopCase{"Dpi144On1366x768", "144 dpi on 1366x768", "1366x768", "144", "1.0", "en-us", 1.0, 1.5, 1041, 768,
                    true},
        DesktopCase{"Dpi192On1366x768", "192 dpi on 1366x768", "1366x768", "192", "1.0", "en-us", 1.0, 2.0, 1366, 768,
                    false},
        DesktopCase{"Text200On800x600", "200 % text on 800x600", "800x600", nullptr, "2.0", "en-us", 2.0, 2.0, 694,
                    556, false},
        DesktopCase{"Text200On1024x768", "200 % text on 1024x768", "1024x768", nullptr, "2.0", "en-us", 2.0, 2.0, 694,
                    556, false},
        DesktopCase{"Text200On1280x800German", "200 % text on 1280x800, German", "1280x800", nullptr, "2.0", "de", 2.0,
                    2.0, 694, 556, false},
        DesktopCase{"Dpi96On1366x768Framed", "96 dpi on 1366x768, window manager", "1366x768", "96", "1.0",
                    "en-us", 1.0, 1.0, 694, 556, true, true},
        DesktopCase{"Dpi96On1366x768FramedAbovePanel", "96 dpi on 1366x768, window manager, 120-px panel",
                    "1366x768", "96", "1.0", "en-us", 1.0, 1.0, 694, 556, true, true, 120},
        DesktopCase{"Dpi192On1366x768Framed", "192 dpi on 1366x768, window manager", "1366x768", "192", "1.0",
                    "en-us", 1.0, 2.0, 1366, 768, false, true},
        DesktopCase{"Dpi192On1366x768FramedAbovePanel", "192 dpi on 1366x768, window manager, 120-px panel",
                    "1366x768", "192", "1.0", "en-us", 1.0, 2.0, 1366, 648, false, true, 120}),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

// The page has the keyboard as soon as it shows: Space ticks the focused box without a first Tab, and Shift+Tab
// (which the browser reports as an unidentified key with the Tab code) wraps from the first control to the last.
// Child side, on the parent's X server: no other test's window takes the keyboard meanwhile.
constexpr const char* kKeyboardChildVariable = "QDX_PAGE_KEYBOARD_CHILD";

TEST(PageKeyboardChild, SpaceWorksAtOnceAndShiftTabStaysInThePage) {
    if (std::getenv(kKeyboardChildVariable) == nullptr) GTEST_SKIP() << "run by PageKeyboardTest on an X server of its own";
    constexpr std::uint32_t kSpace = 0x20;
    constexpr std::uint32_t kLeftTab = 0xfe20;  // what Shift+Tab gives on X keyboards
    constexpr std::uint16_t kSpaceKeycode = 65;
    constexpr std::uint16_t kTabKeycode = 23;
    // Keys reach the web process apart from the scripts that ask about them: on a busy machine a question can come
    // before the last key was handled, so each waits (bounded) for what the keys should have done, then answers.
    const auto until = [](const std::string& condition) {
        return "for (let i = 0; i < 400 && !(" + condition + "); ++i) await new Promise((r) => setTimeout(r, 25));"
               "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
    };
    // Keys reach the page once its window has the input focus; on a busy machine the display server's word of that
    // can come after the first screen shows, and keys typed before then go elsewhere, for a user as well.
    const std::string windowFocused = "for (let i = 0; i < 400 && !document.hasFocus(); ++i)"
                                      " await new Promise((r) => setTimeout(r, 25));"
                                      "return String(document.hasFocus());";
    std::string hadFocus;
    std::string afterSpace;
    std::string afterShiftTabs;
    PageWalk walk(PageWalk::Outcome::Installed);
    walk.atScreen = [&](PageWalk& self, const std::string& screen) {
        if (screen != "welcome") return self.Next(screen);
        self.Ask(windowFocused, [&](const std::string& focused) {
            hadFocus = focused;
            self.window_->SendKeyForTesting(kSpace, kSpaceKeycode, false);
            self.Ask(until("document.getElementById('accept').checked") +
                         "return document.getElementById('accept').checked + ' ' + document.activeElement.id;",
                     [&](const std::string& answer) {
                         afterSpace = answer;
                         for (int i = 0; i < 3; ++i) self.window_->SendKeyForTesting(kLeftTab, kTabKeycode, true);
                         self.Ask(until("document.activeElement.id === 'install'") +
                                      "return document.activeElement.id || document.activeElement.tagName;",
                                  [&](const std::string& last) {
                                      afterShiftTabs = last;
                                      self.page.presenter->Exit();
                                  });
                     });
        });
    };
    EXPECT_EQ(walk.Run(), 0);
    EXPECT_EQ(hadFocus, "true");
    EXPECT_EQ(afterSpace, "true accept");
    // accept (in the footer) -> shortcut -> licence -> (wraps) install
    EXPECT_EQ(afterShiftTabs, "install");
}

TEST(PageKeyboardTest, SpaceWorksAtOnceAndShiftTabStaysInThePage) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "needs Xvfb";
    PrivateXServer server("1024x768");
    ASSERT_FALSE(server.Display().empty());
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(RunFor(self, {"--gtest_filter=PageKeyboardChild.*"},
                     {{"DISPLAY", server.Display()}, {kKeyboardChildVariable, "1"}},
                     std::chrono::seconds(240) * QDX_TEST_TIMEOUT_SCALE),
              0);
}

// A frame that comes only after the window shows (a window manager that starts, or starts again, under it): the
// window gives up the frame's room from its client area and keeps its outer size, centred in the work area. Child
// side, on the parent's X server, which has no window manager until the page shows.
constexpr const char* kLateFrameChildVariable = "QDX_PAGE_LATE_FRAME_CHILD";

TEST(PageLateFrameChild, FrameReportedAfterTheWindowShowsKeepsTheOuterSize) {
    const char* folder = std::getenv(kLateFrameChildVariable);
    if (folder == nullptr) GTEST_SKIP() << "run by PageLateFrameTest on an X server of its own";
    const char* display = std::getenv("DISPLAY");
    ASSERT_NE(display, nullptr);
    using Rectangle = platform::BrowserWindow::ScreenRectangle;
    std::optional<PrivateWindowManager> manager;
    Rectangle before;
    Rectangle frame;
    Rectangle page;
    Rectangle work;
    std::int32_t rounds = 0;
    PageWalk walk(PageWalk::Outcome::Installed);
    // Rounds of the page's 50 ms timer until the window manager's frame holds the window at its outer size; on the
    // old road the frame stays larger and the rounds run out.
    std::function<void(PageWalk&)> settle = [&](PageWalk& self) {
        frame = self.window_->GetFrameAreaForTesting();
        self.window_->GetPageAreaForTesting(page, work);
        const bool framed = page.height < frame.height;
        if ((framed && frame.width == before.width && frame.height == before.height) || ++rounds == 200) {
            self.page.presenter->Exit();
            return;
        }
        self.Ask("await new Promise((r) => setTimeout(r, 50)); return '';", [&](const std::string&) { settle(self); });
    };
    walk.atScreen = [&](PageWalk& self, const std::string& screen) {
        if (screen != "welcome") return self.Next(screen);
        before = self.window_->GetFrameAreaForTesting();
        manager.emplace(display, folder);
        if (!manager->Managing()) return self.page.presenter->Exit();
        settle(self);
    };
    EXPECT_EQ(walk.Run(), 0);
    ASSERT_TRUE(manager && manager->Managing());
    // Unframed at first: the product's size at 96 dpi, centred on the screen.
    EXPECT_EQ(before.width, 694);
    EXPECT_EQ(before.height, 556);
    EXPECT_EQ(before.x, (1366 - 694) / 2);
    EXPECT_EQ(before.y, (768 - 556) / 2);
    // Framed: the same outer size and place, the page inside it below the title bar.
    EXPECT_LT(rounds, 200);
    EXPECT_EQ(frame.width, 694);
    EXPECT_EQ(frame.height, 556);
    EXPECT_EQ(frame.x, work.x + (work.width - frame.width) / 2);
    EXPECT_EQ(frame.y, work.y + (work.height - frame.height) / 2);
    EXPECT_GT(page.y, frame.y);
    EXPECT_GE(page.x, frame.x);
    EXPECT_LE(page.x + page.width, frame.x + frame.width);
    EXPECT_LE(page.y + page.height, frame.y + frame.height);
}

TEST(PageLateFrameTest, FrameReportedAfterTheWindowShowsKeepsTheOuterSize) {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/openbox", X_OK) != 0) {
        GTEST_SKIP() << "needs Xvfb and openbox (scripts/setup.sh installs them)";
    }
    PrivateXServer server("1366x768");
    ASSERT_FALSE(server.Display().empty());
    platform::TemporaryPrivateFolder folder("page-late-frame-");
    ASSERT_FALSE(folder.Path().empty());
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    EXPECT_EQ(RunFor(self, {"--gtest_filter=PageLateFrameChild.*"},
                     {{"DISPLAY", server.Display()}, {kLateFrameChildVariable, folder.Path().string()}},
                     std::chrono::seconds(240) * QDX_TEST_TIMEOUT_SCALE),
              0);
}

}  // namespace
}  // namespace page_on_screen_test
