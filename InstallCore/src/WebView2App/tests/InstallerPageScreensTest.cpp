// The installer's page screen by screen, in the real presenter and browser, in every culture it ships.
#include "InstallCore/src/WebView2App/PresenterLooks.h"
#include "InstallCore/src/WebView2App/tests/PageScriptSession.h"
#include "platform/browser/TemporaryPrivateFolder.h"
#include "platform/process/Process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace installer_page_screens_test {
namespace {

using page_script_session::PageScriptSession;
using Step = PageScriptSession::Step;

// Waits for the welcome screen with its data, then answers `expression`.
std::string AtWelcome(const std::string& expression) {
    return "await until(() => screen() === 'welcome'); return " + expression + ";";
}
constexpr const char* kAcceptAndInstall =
    "$('accept').click(); $('install').click(); await until(() => screen().startsWith('checks')); return screen();";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::string Replace(std::string text, const std::string& field, const std::string& value) {
    for (std::size_t at; (at = text.find(field)) != std::string::npos;) text.replace(at, field.size(), value);
    return text;
}

// A page text with the product's name filled in.
std::string PageText(const std::string& culture, const std::string& key) {
    return Replace(PageScriptSession::PageString(culture, key), "{product}", "Corvane QDX");
}

class InstallerPageScreensTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    }
};

// Screen readers: the bar is named "Installation progress" and carries its value; the live region reads out the
// step when it changes and the result, never a percentage; every screen is a named section; focus is never left on
// a control of a screen that has gone.
TEST_F(InstallerPageScreensTest, ScreenReadersHearStepsAndResultsNotPercentagesAndFocusFollowsTheScreen) {
    for (const std::string& culture : PageScriptSession::Cultures()) {
        SCOPED_TRACE(culture);
        PageScriptSession::Options options;
        options.culture = culture;
        PageScriptSession session(options);
        // Records what the live region says, and where the focus is at each screen.
        const std::string focusProbe =
            "await settled(); const f = document.activeElement; "
            "return screen() + ' focus=' + (f && f.id) + ' inScreen=' + "
            "(!!f && f.closest('.screen') === document.querySelector('.screen:not([hidden])')) + "
            "' hidden=' + (!!f && !!f.closest('[hidden]'));";
        session.steps = {
            {{}, "await until(() => screen() === 'welcome'); window.heard = []; "
                 "new MutationObserver(() => heard.push($('announcer').textContent)).observe($('announcer'), "
                 "{childList: true, characterData: true, subtree: true}); "
                 "return Array.from(document.querySelectorAll('.screen')).map((s) => s.id + '=' + "
                 "(s.getAttribute('aria-labelledby') || '').split(' ').filter(Boolean).map((id) => $(id).textContent)"
                 ".join(' ')).join('|');"},
            {{}, kAcceptAndInstall},
            {{}, focusProbe},
            {{{"Precheck.Progress.Update", R"({"type":1,"progress_percent":0})"},
              {"Precheck.Progress.Update", R"({"type":2,"progress_percent":25})"},
              {"Precheck.Progress.Update", R"({"type":3,"progress_percent":50})"},
              {"Precheck.Progress.Update", R"({"type":4,"progress_percent":75})"},
              {"Precheck.Progress.Update", R"({"type":4,"progress_percent":100,"final":true})"}},
             "await until(() => screen().startsWith('progress')); " + focusProbe},
            {{{"Install.Progress.Update", R"({"type":2,"progress_percent":10})"},
              {"Install.Progress.Update", R"({"type":2,"progress_percent":20})"},
              {"Install.Progress.Update", R"({"type":2,"progress_percent":30})"},
              {"Install.Progress.Update", R"({"type":4,"progress_percent":60})"},
              {"Install.Progress.Update", R"({"type":4,"progress_percent":70})"}},
             "await until(() => $('progress-bar').getAttribute('aria-valuenow') === '70'); await settled(); "
             "const bar = $('progress-bar'); "
             "return [bar.getAttribute('role'), $(bar.getAttribute('aria-labelledby')).textContent, "
             "bar.getAttribute('aria-valuenow'), bar.getAttribute('aria-valuetext')].join('|');"},
            {{{"Install.Succeeded", R"({"uninstall_zrt":false})"}},
             "await until(() => screen() === 'success'); " + focusProbe},
            {{}, "await pause(100); return heard.join('|');"},
        };
        EXPECT_EQ(session.Run(), 0);
        EXPECT_FALSE(session.timedOut);
        ASSERT_EQ(session.answers.size(), session.steps.size());
        for (const std::string& answer : session.answers) std::cout << culture << ": " << answer << "\n";

        // Every screen is a section named by its heading.
        for (const std::string& section : {std::string("welcome="), std::string("|checks="),
                                           std::string("|progress="), std::string("|success="),
                                           std::string("|failure=")}) {
            const std::size_t at = session.answers[0].find(section);
            ASSERT_NE(at, std::string::npos) << section;
            const std::size_t end = at + section.size();
            EXPECT_TRUE(end < session.answers[0].size() && session.answers[0][end] != '|') << section << " is unnamed";
        }
        // Focus lands on the new screen, never on a hidden control.
        EXPECT_EQ(session.answers[2], "checks? focus=checks-title inScreen=true hidden=false");
        EXPECT_EQ(session.answers[3].substr(session.answers[3].find(" focus=")),
                  " focus=progress-title inScreen=true hidden=false");
        EXPECT_EQ(session.answers[5], "success focus=success-title inScreen=true hidden=false");

        // The bar: its name, its value and the step with the value in words.
        const std::vector<std::string> bar = [&] {
            std::vector<std::string> parts;
            std::istringstream in(session.answers[4]);
            for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
            return parts;
        }();
        ASSERT_EQ(bar.size(), 4u);
        EXPECT_EQ(bar[0], "progressbar");
        EXPECT_EQ(bar[1], PageText(culture, "progress.bar"));
        EXPECT_EQ(bar[2], "70");
        EXPECT_NE(bar[3].find(PageText(culture, "progress.step.4")), std::string::npos) << bar[3];

        // Heard: each check step, each install step once, then the result; no percentage.
        std::vector<std::string> heard;
        std::istringstream in(session.answers[6]);
        for (std::string part; std::getline(in, part, '|');) {
            if (!part.empty()) heard.push_back(part);
        }
        const std::vector<std::string> expected{
            PageText(culture, "checks.step.1"), PageText(culture, "checks.step.2"),
            PageText(culture, "checks.step.3"), PageText(culture, "checks.step.4"),
            PageText(culture, "progress.step.2"), PageText(culture, "progress.step.4"),
            PageText(culture, "success.title") + ". " + PageText(culture, "success.text")};
        EXPECT_EQ(heard, expected);
        for (const std::string& said : heard) {
            EXPECT_EQ(said.find('%'), std::string::npos) << said;
            EXPECT_EQ(said.find("\u066a"), std::string::npos) << said;  // the Arabic percent sign
        }
    }
}

// Text at 4.5:1 and controls (box borders, buttons, the bar, the focus ring) at 3:1 against what they sit on, from
// the rendered page's computed colours, in light, dark and each high-contrast form.
constexpr const char* kContrastScript = R"JS(
  const parse = (text) => {
    text = String(text).trim();
    if (text.startsWith('#')) {
      const hex = text.length === 4 ? text.slice(1).split('').map((c) => c + c).join('') : text.slice(1);
      return { r: parseInt(hex.slice(0, 2), 16), g: parseInt(hex.slice(2, 4), 16), b: parseInt(hex.slice(4, 6), 16), a: 1 };
    }
    const m = /rgba?\(([^)]*)\)/.exec(text);
    if (!m) return null;
    const p = m[1].split(/[\s,\/]+/).filter(Boolean).map(Number);
    return { r: p[0], g: p[1], b: p[2], a: p.length > 3 ? p[3] : 1 };
  };
  const lin = (c) => { c /= 255; return c <= 0.03928 ? c / 12.92 : Math.pow((c + 0.055) / 1.055, 2.4); };
  const lum = (c) => 0.2126 * lin(c.r) + 0.7152 * lin(c.g) + 0.0722 * lin(c.b);
  const ratio = (a, b) => { const x = lum(a), y = lum(b); return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05); };
  const behind = (element) => {
    for (let e = element; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0.99) return c;
    }
    return parse(getComputedStyle(document.documentElement).backgroundColor);
  };
  const name = (e) => e.id || (e.className && String(e.className)) || e.tagName.toLowerCase();
  const lines = [];
  // A colour that cannot be read counts as no contrast at all.
  const add = (kind, element, fore, back, need) =>
    lines.push([kind, name(element), fore && back ? ratio(fore, back).toFixed(2) : '0', need].join(' '));
  const scope = [document.querySelector('.screen:not([hidden])'), $('close-notice')].filter(shown);
  for (const root of scope) {
    for (const e of [root, ...root.querySelectorAll('*')]) {
      if (!shown(e)) continue;
      const style = getComputedStyle(e);
      const hasText = Array.from(e.childNodes).some((n) => n.nodeType === 3 && n.textContent.trim() !== '');
      if (hasText && !e.disabled) add('text', e, parse(style.color), behind(e), 4.5);
      if (e.matches('input[type=checkbox], button:not(:disabled), .bar, .licence')) {
        add('control', e, parse(style.borderTopColor), behind(e.parentElement), 3);
      }
      if (e.matches('.bar')) add('bar-fill', e, parse(getComputedStyle(e.querySelector('.fill')).backgroundColor), behind(e), 3);
      if (e.matches('progress')) add('bar-fill', e, null, null, 3);  // the browser's own bar: its colours are not the page's
    }
  }
  const focus = parse(getComputedStyle(document.documentElement).getPropertyValue('--focus'));
  add('focus-ring', document.body, focus, behind(document.body), 3);
  return lines.join('\n');
)JS";

// The relative luminance of a computed colour "rgb(r, g, b)"; -1 when it is no such text.
double Luminance(const std::string& colour) {
    int r = 0, g = 0, b = 0;
    if (std::sscanf(colour.c_str(), "rgb(%d, %d, %d)", &r, &g, &b) != 3) return -1;
    const auto linear = [](int c) {
        const double v = c / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

// Walks the page through its screens in one colour mode and checks every measured ratio against its need; the
// mode's label is `label` in the log. `dark`: the toolkit's dark preference the session sets (nullopt: the
// desktop's); `classes`: the presenter's classes on <html> the mode stands for (nullopt: the presenter's own);
// `expectedMedia` (when not empty): what the page's colour-scheme and contrast queries answer;
// `darkPage`: whether the page must be light text on a dark background.
void CheckContrastOfEveryScreen(const std::string& label, std::optional<bool> dark,
                                const std::optional<std::string>& classes, const std::string& expectedMedia,
                                bool highContrast, bool darkPage) {
    PageScriptSession::Options options;
    options.preferDark = dark;
    options.settings["Installer.LogFolder"] = "/var/log/corvane/installer";
    PageScriptSession session(options);
    // The classes on <html> a mode stands for; nullopt: those the presenter put there.
    const std::string setClasses = classes ? "document.documentElement.className = '" + *classes + "';" : "";
    const std::string measure = std::string("await settled(); return screen() + '\\n' + (() => {") +
                                kContrastScript + "})();";
    session.steps = {
        {{}, AtWelcome("matchMedia('(prefers-color-scheme: dark)').matches + ';' + "
                       "matchMedia('(prefers-contrast: more)').matches + ';' + screen()")},
        {{}, setClasses + measure},
        {{}, "$('accept').click(); " + measure},
        {{}, "$('install').click(); window.dispatchEvent(new CustomEvent('qdx-close-refused')); "
             "await until(() => screen().startsWith('checks')); " + measure},
        {{{"Precheck.Progress.Update", R"({"type":4,"progress_percent":100,"final":true})"},
          {"Install.Progress.Update", R"({"type":2,"progress_percent":40})"}},
         "await until(() => screen() === 'progress'); " + measure},
        {{{"Install.Failed", R"({"error_type":5,"error":112,"debug_info":"install_progress_percent=40;error=112;"})"}},
         "await until(() => screen() === 'failure'); $('failure-more').open = true; " + measure},
        {{{"Install.Succeeded", R"({"reboot_required":true,"uninstall_zrt":false})"}},
         "await until(() => screen() === 'success'); " + measure},
        {{}, "return getComputedStyle(document.documentElement).backgroundColor + '|' + "
             "getComputedStyle(document.body).color + '|' + document.documentElement.className;"},
    };
    EXPECT_EQ(session.Run(), 0);
    EXPECT_FALSE(session.timedOut);
    ASSERT_EQ(session.answers.size(), session.steps.size());
    std::cout << label << ": media " << session.answers[0] << ", colours " << session.answers.back() << "\n";
    if (!expectedMedia.empty()) {
        EXPECT_EQ(session.answers[0], expectedMedia + ";welcome");
    }
    EXPECT_NE(session.answers[0].find(";welcome"), std::string::npos) << session.answers[0];
    // Light text on a dark page, or dark text on a light one, as the desktop asks.
    const std::string colours = session.answers.back();
    const double background = Luminance(colours.substr(0, colours.find('|')));
    const std::size_t textAt = colours.find('|') + 1;
    const double text = Luminance(colours.substr(textAt, colours.find('|', textAt) - textAt));
    ASSERT_GE(background, 0) << colours;
    ASSERT_GE(text, 0) << colours;
    EXPECT_EQ(background < text, darkPage) << colours;
    std::vector<std::string> kindsOnProgress;
    bool checkboxMeasured = false;
    for (std::size_t i = 1; i + 1 < session.answers.size(); ++i) {
        const std::vector<std::string> lines = Lines(session.answers[i]);
        ASSERT_FALSE(lines.empty());
        for (std::size_t l = 1; l < lines.size(); ++l) {
            std::cout << label << " " << lines[0] << ": " << lines[l] << "\n";
            std::istringstream words(lines[l]);
            std::string kind, element;
            double measured = 0, needed = 0;
            words >> kind >> element >> measured >> needed;
            EXPECT_GE(measured, needed) << lines[0] << ": " << lines[l];
            // High contrast is more than enough contrast: text at 7:1.
            if (highContrast && kind == "text") {
                EXPECT_GE(measured, 7.0) << lines[0] << ": " << lines[l];
            }
            if (lines[0] == "progress?" || lines[0] == "progress") kindsOnProgress.push_back(kind);
            if (kind == "control" && element == "accept") checkboxMeasured = true;
        }
    }
    EXPECT_TRUE(checkboxMeasured);
    EXPECT_NE(std::find(kindsOnProgress.begin(), kindsOnProgress.end(), "bar-fill"), kindsOnProgress.end());
}

TEST_F(InstallerPageScreensTest, EveryTextAndControlMeetsItsContrastInLightDarkAndHighContrast) {
    struct Mode {
        const char* label;
        bool dark;
        const char* classes;  // what the presenter puts on <html>
    };
    const Mode modes[] = {{"light", false, ""},
                          {"dark", true, ""},
                          {"high contrast", false, "qdx-high-contrast"},
                          {"high contrast, dark scheme", true, "qdx-high-contrast"},
                          {"high contrast light", true, "qdx-high-contrast qdx-high-contrast-light"},
                          {"high contrast dark", false, "qdx-high-contrast qdx-high-contrast-dark"}};
    for (const Mode& mode : modes) {
        SCOPED_TRACE(mode.label);
        const std::string classes = mode.classes;
        const bool darkPage = classes.find("high-contrast-dark") != std::string::npos ||
                              (mode.dark && classes.find("high-contrast-light") == std::string::npos);
        CheckContrastOfEveryScreen(mode.label, mode.dark, mode.classes, std::string(mode.dark ? "true" : "false") + ";false",
                                   classes.find("high-contrast") != std::string::npos, darkPage);
    }
}

// The desktop's high contrast reaches the page as the desktop states it, in a process of its own each (the toolkit
// reads its theme once): a high-contrast theme by name (GTK_THEME), or the accessibility setting over the desktop's
// colour scheme (GNOME's settings through a keyfile backend). Light-on-dark high contrast stays light on dark.
constexpr const char* kThemeChildVariable = "QDX_PAGE_CONTRAST_THEME_CHILD";
constexpr const char* kThemeChildDarkVariable = "QDX_PAGE_CONTRAST_THEME_CHILD_DARK";

TEST(InstallerPageContrastThemeChild, MeasuresUnderTheDesktopTheme) {
    const char* expected = std::getenv(kThemeChildVariable);
    const char* dark = std::getenv(kThemeChildDarkVariable);
    if (expected == nullptr || dark == nullptr) GTEST_SKIP() << "run by InstallerPageScreensTest under a theme of its choosing";
    CheckContrastOfEveryScreen(std::string("theme ") + (std::getenv("GTK_THEME") ? std::getenv("GTK_THEME") : "") +
                                   (std::getenv("GSETTINGS_BACKEND") ? " settings" : ""),
                               std::nullopt, std::nullopt, expected, true, std::string(dark) == "1");
}

TEST_F(InstallerPageScreensTest, TheDesktopsHighContrastMeetsTheContrastInItsOwnColours) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    struct Case {
        const char* label;
        const char* gtkTheme;  // nullptr: none forced
        const char* keyfile;   // GNOME's settings; nullptr: none
        const char* media;     // what the page's queries answer; empty: not checked
        bool darkPage;
    };
    const Case cases[] = {
        {"HighContrast theme", "HighContrast", nullptr, "false;true", false},
        {"HighContrastInverse theme", "HighContrastInverse", nullptr, "", true},
        {"high contrast, dark style", nullptr,
         "[org/gnome/desktop/interface]\ncolor-scheme='prefer-dark'\n[org/gnome/desktop/a11y/interface]\nhigh-contrast=true\n",
         "", true},
        {"high contrast, light style", nullptr,
         "[org/gnome/desktop/interface]\ncolor-scheme='prefer-light'\n[org/gnome/desktop/a11y/interface]\nhigh-contrast=true\n",
         "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform::TemporaryPrivateFolder folder("page-contrast-");
        ASSERT_FALSE(folder.Path().empty());
        platform::ProcessOptions options;
        options.arguments = {"--gtest_filter=InstallerPageContrastThemeChild.*"};
        options.environment = {{kThemeChildVariable, c.media}, {kThemeChildDarkVariable, c.darkPage ? "1" : "0"}};
        if (c.gtkTheme != nullptr) options.environment.emplace_back("GTK_THEME", c.gtkTheme);
        if (c.keyfile != nullptr) {
            std::filesystem::create_directories(folder.Path() / "config/glib-2.0/settings");
            std::ofstream(folder.Path() / "config/glib-2.0/settings/keyfile") << c.keyfile;
            options.environment.emplace_back("GSETTINGS_BACKEND", "keyfile");
            options.environment.emplace_back("XDG_CONFIG_HOME", (folder.Path() / "config").string());
        }
        std::error_code error;
        platform::Process child = platform::Process::Start(self, options, error);
        ASSERT_TRUE(child.IsValid()) << error.message();
        const platform::ProcessWaitResult result = child.Wait(std::chrono::seconds(120));
        if (result.status != platform::ProcessWaitStatus::Finished) {
            child.Terminate();
            child.Wait(std::chrono::seconds(10));
            FAIL() << "the child did not finish";
        }
        EXPECT_EQ(result.exitCode, 0);
    }
}

// The page's own background is the splash's, light and dark, so nothing flashes between them.
TEST_F(InstallerPageScreensTest, TheBackgroundIsTheSplashColourInLightAndDark) {
    using InstallCore::PresenterLooks;
    for (const bool dark : {false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        PresenterLooks::Theme theme;
        theme.reskin = true;
        theme.dark = dark;
        const auto splash = PresenterLooks::Background(PresenterLooks::Presenter::Modern, theme);
        ASSERT_TRUE(splash.has_value());
        PageScriptSession::Options options;
        options.preferDark = dark;
        PageScriptSession session(options);
        session.steps = {{{}, AtWelcome("getComputedStyle(document.documentElement).backgroundColor + '|' + "
                                        "getComputedStyle(document.body).backgroundColor")}};
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 1u);
        const std::string colour = "rgb(" + std::to_string(splash->red) + ", " + std::to_string(splash->green) + ", " +
                                   std::to_string(splash->blue) + ")";
        EXPECT_EQ(session.answers[0], colour + "|" + colour);
    }
}

// The page's title is the window's: both the display string "window.title" of the product, in every culture.
TEST_F(InstallerPageScreensTest, ThePageTitleIsTheWindowTitleInEveryCulture) {
    for (const std::string& culture : PageScriptSession::Cultures()) {
        SCOPED_TRACE(culture);
        PageScriptSession::Options options;
        options.culture = culture;
        options.windowTitle = PageScriptSession::ProductString(culture, "window.title");
        ASSERT_FALSE(options.windowTitle.empty());
        PageScriptSession session(options);
        std::string encoded;
        for (const unsigned char c : options.windowTitle) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            encoded += hex;
        }
        session.steps = {{{}, "await until(() => screen() === 'welcome'); "
                              "await until(() => document.title === decodeURIComponent('" + encoded + "')); "
                              "return document.title;"}};
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 1u);
        EXPECT_EQ(session.answers[0], options.windowTitle);
    }
}

}  // namespace
}  // namespace installer_page_screens_test
