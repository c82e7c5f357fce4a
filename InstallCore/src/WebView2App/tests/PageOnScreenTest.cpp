// The installer's page on real screens: every control of every screen inside the page and the page inside the work
// area at a high font resolution and at a large text scale, each on an X server of its own; and the keyboard working
// from the start.
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"
#include "platform/browser/TemporaryPrivateFolder.h"
#include "platform/process/Process.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace page_on_screen_test {
namespace {

using InstallCore::ToScriptStringLiteral;
using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

constexpr const char* kReportVariable = "QDX_PAGE_ON_SCREEN_REPORT";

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

    explicit PageWalk(Outcome outcome) : page(QDX_UI_PAGE_DIR "/flow", "index.html"), outcome_(outcome) {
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
            window_->RunScript("(async () => { const reply = await (async () => {" + script +
                               "})(); installerHost.postMessage('answer:' + reply); })();");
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
            page.Reply(Reply("setting", "got", "{\"name\":\"Installer.DisplayCulture\",\"value\":\"en-us\"}"));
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
    std::function<void(const std::string&)> answer_;
};

// The script that lists the shown screen's controls (everything the user reads first or can operate, and every
// control of the page outside the screens, such as a notice): per line "control <name> left top right bottom shown",
// where the top and bottom are in the scrolled content of the page (reachable by scrolling), then the page's own
// sizes. A control hidden on purpose (a notice not shown, a choice not offered) is listed as not shown.
constexpr const char* kMeasureScript = R"JS(
  const screen = document.querySelector('.screen:not([hidden])');
  const main = document.querySelector('main');
  const lines = [];
  const controls = 'h1, button, input, select, textarea, a[href], summary, progress, [role="progressbar"], .licence, ' +
                   'label, [tabindex]:not([tabindex="-1"])';
  const visible = (element) => !element.closest('[hidden]') && element.getClientRects().length > 0;
  for (const control of screen.querySelectorAll(controls)) {
    if (!visible(control)) {
      lines.push(['hidden', control.id || control.className || control.tagName.toLowerCase()].join(' '));
      continue;
    }
    const r = control.getBoundingClientRect();
    const name = control.id || control.className || control.tagName.toLowerCase();
    lines.push(['control', name, r.left, r.top + main.scrollTop, r.right, r.bottom + main.scrollTop,
                r.width > 0 && r.height > 0 ? 1 : 0].join(' '));
  }
  lines.push(['page', innerWidth, innerHeight, document.documentElement.clientWidth,
              document.documentElement.scrollWidth, main.scrollHeight, main.scrollTop,
              document.scrollingElement.scrollTop].join(' '));
  return lines.join('\n');
)JS";

// Child side: walks both endings of the page and writes what it measured at each screen to the report file.
TEST(PageOnScreenChild, MeasuresEveryScreen) {
    const char* report = std::getenv(kReportVariable);
    if (report == nullptr) GTEST_SKIP() << "run by PageOnScreenTest on an X server of its own";
    std::ofstream out(report);
    for (const PageWalk::Outcome outcome : {PageWalk::Outcome::Installed, PageWalk::Outcome::Fails}) {
        PageWalk walk(outcome);
        walk.atScreen = [&out](PageWalk& self, const std::string& screen) {
            self.Ask(kMeasureScript, [&out, &self, screen](const std::string& measured) {
                platform::BrowserWindow::ScreenRectangle page;
                platform::BrowserWindow::ScreenRectangle work;
                self.window_->GetPageAreaForTesting(page, work);
                out << "screen " << screen << "\n" << measured << "\n"
                    << "window " << page.x << ' ' << page.y << ' ' << page.width << ' ' << page.height << ' '
                    << work.x << ' ' << work.y << ' ' << work.width << ' ' << work.height << ' '
                    << self.window_->GetZoomForTesting() << "\n";
                self.Next(screen);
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
};
struct ScreenReport {
    std::string name;
    std::vector<Control> controls;
    double innerWidth = 0, innerHeight = 0, clientWidth = 0, scrollWidth = 0, scrollHeight = 0, scrollTop = 0,
           documentScrollTop = 0;
    platform::BrowserWindow::ScreenRectangle page, work;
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
        if (kind == "control") {
            Control& c = s.controls.emplace_back();
            words >> c.name >> c.left >> c.top >> c.right >> c.bottom >> c.shown;
        } else if (kind == "page") {
            words >> s.innerWidth >> s.innerHeight >> s.clientWidth >> s.scrollWidth >> s.scrollHeight >>
                s.scrollTop >> s.documentScrollTop;
        } else if (kind == "window") {
            words >> s.page.x >> s.page.y >> s.page.width >> s.page.height >> s.work.x >> s.work.y >>
                s.work.width >> s.work.height >> s.zoom;
        }
    }
    return screens;
}

// An X server of its own of the given size (no window manager: the work area is the screen). It keeps its root
// properties when a client leaves (-noreset), so the font resolution set before the page stays.
class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& size) {
        int fds[2];
        if (pipe(fds) != 0) return;
        platform::ProcessOptions options;
        options.arguments = {"-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"};
        options.inheritedFds = {fds[1]};
        options.exitCodeChannel = false;
        std::error_code error;
        server_ = platform::Process::Start("/usr/bin/Xvfb", options, error);
        close(fds[1]);
        // The server writes the number and its newline apart; closing our end between the two ends the server.
        std::string number;
        while (server_.IsValid() && number.find('\n') == std::string::npos && number.size() < 16) {
            pollfd ready{fds[0], POLLIN, 0};
            char buffer[16];
            if (poll(&ready, 1, 20000) != 1) break;
            const ssize_t got = read(fds[0], buffer, sizeof buffer);
            if (got <= 0) break;
            number.append(buffer, static_cast<std::size_t>(got));
        }
        if (const auto end = number.find('\n'); end != std::string::npos && end > 0) display_ = ":" + number.substr(0, end);
        close(fds[0]);
    }
    ~PrivateXServer() {
        if (!server_.IsValid()) return;
        server_.Terminate();
        server_.Wait(std::chrono::seconds(10));
    }
    const std::string& Display() const { return display_; }

private:
    platform::Process server_;
    std::string display_;
};

std::int32_t RunFor(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& environment) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.environment = environment;
    std::error_code error;
    platform::Process process = platform::Process::Start(program, options, error);
    if (!process.IsValid()) return -1;
    const platform::ProcessWaitResult result = process.Wait(std::chrono::seconds(45));
    if (result.status != platform::ProcessWaitStatus::Finished) {
        process.Terminate();
        process.Wait(std::chrono::seconds(10));
        return -2;
    }
    return result.exitCode;
}

TEST(PageOnScreenTest, EveryControlFitsAtHighFontResolutionAndLargeText) {
    if (access("/usr/bin/Xvfb", X_OK) != 0 || access("/usr/bin/xprop", X_OK) != 0) {
        GTEST_SKIP() << "needs Xvfb and xprop";
    }
    struct Case {
        const char* label;
        const char* screen;
        const char* fontDpi;     // nullptr: the display states none
        const char* textScale;
        double zoom;             // the page's own zoom on top of the browser's for the font resolution
        double pageScale;        // screen pixels per page pixel: the whole page, its controls too, grows
        bool allInView;          // every control shown without scrolling
    };
    const Case cases[] = {
        {"144 dpi on 1366x768", "1366x768", "144", "1.0", 1.0, 1.5, true},
        {"200 % text on 800x600", "800x600", nullptr, "2.0", 2.0, 2.0, false},
    };
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    for (const Case& c : cases) {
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
        std::filesystem::create_directories(folder.Path() / "config/glib-2.0/settings");
        std::ofstream(folder.Path() / "config/glib-2.0/settings/keyfile")
            << "[org/gnome/desktop/interface]\ntext-scaling-factor=" << c.textScale << "\n";
        const std::filesystem::path report = folder.Path() / "report.txt";
        std::vector<std::pair<std::string, std::string>> environment = display;
        environment.insert(environment.end(), {{"GSETTINGS_BACKEND", "keyfile"},
                                               {"XDG_CONFIG_HOME", (folder.Path() / "config").string()},
                                               {kReportVariable, report.string()}});
        ASSERT_EQ(RunFor(self, {"--gtest_filter=PageOnScreenChild.*"}, environment), 0);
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
            // The page's client area inside the work area.
            EXPECT_GT(s.page.width, 0);
            EXPECT_GE(s.page.x, s.work.x);
            EXPECT_GE(s.page.y, s.work.y);
            EXPECT_LE(s.page.x + s.page.width, s.work.x + s.work.width);
            EXPECT_LE(s.page.y + s.page.height, s.work.y + s.work.height);
            EXPECT_DOUBLE_EQ(s.zoom, c.zoom);
            ASSERT_GT(s.innerWidth, 0);
            EXPECT_NEAR(s.page.width / s.innerWidth, c.pageScale, 0.01);
            // The screen opens at its top; nothing runs off to the side.
            EXPECT_EQ(s.scrollTop, 0);
            EXPECT_EQ(s.documentScrollTop, 0);
            EXPECT_LE(s.scrollWidth, s.clientWidth);
            EXPECT_FALSE(s.controls.empty());
            for (const Control& control : s.controls) {
                SCOPED_TRACE(control.name);
                EXPECT_EQ(control.shown, 1) << "a control shown without a size";
                EXPECT_GE(control.left, 0);
                EXPECT_LE(control.right, s.clientWidth);
                EXPECT_GE(control.top, 0);
                EXPECT_LE(control.bottom, c.allInView ? s.innerHeight : s.scrollHeight + 1);
            }
        }
    }
}

// The page has the keyboard as soon as it shows: Space ticks the focused box without a first Tab, and Shift+Tab
// (which the browser reports as an unidentified key with the Tab code) wraps from the first control to the last.
TEST(PageKeyboardTest, SpaceWorksAtOnceAndShiftTabStaysInThePage) {
    if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    constexpr std::uint32_t kSpace = 0x20;
    constexpr std::uint32_t kLeftTab = 0xfe20;  // what Shift+Tab gives on X keyboards
    constexpr std::uint16_t kSpaceKeycode = 65;
    constexpr std::uint16_t kTabKeycode = 23;
    const std::string settled = "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));";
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
            self.Ask(settled + "return document.getElementById('accept').checked + ' ' + document.activeElement.id;",
                     [&](const std::string& answer) {
                         afterSpace = answer;
                         self.window_->SendKeyForTesting(kLeftTab, kTabKeycode, true);
                         self.window_->SendKeyForTesting(kLeftTab, kTabKeycode, true);
                         self.Ask(settled + "return document.activeElement.id || document.activeElement.tagName;",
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
    // accept -> licence -> (wraps) install
    EXPECT_EQ(afterShiftTabs, "install");
}

}  // namespace
}  // namespace page_on_screen_test
