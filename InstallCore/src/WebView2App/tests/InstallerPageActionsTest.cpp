// What the installer's page offers and says around an installation: the over-install, a refused close, the result's
// actions, the step in progress, the licence and the desktop shortcut, in every culture it ships.
#include "InstallCore/src/WebView2App/tests/PageScriptSession.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

namespace installer_page_actions_test {
namespace {

using page_script_session::PageScriptSession;

constexpr const char* kAcceptAndInstall =
    "await until(() => screen() === 'welcome'); $('accept').click(); $('install').click(); "
    "await until(() => screen().startsWith('checks')); return screen();";
constexpr const char* kChecksPass = R"({"type":4,"progress_percent":100,"final":true})";

std::string PageText(const std::string& culture, const std::string& key) {
    std::string text = PageScriptSession::PageString(culture, key);
    for (std::size_t at; (at = text.find("{product}")) != std::string::npos;) text.replace(at, 9, "Corvane QDX");
    return text;
}

std::size_t IndexOf(const std::vector<std::string>& list, const std::string& item) {
    return static_cast<std::size_t>(std::find(list.begin(), list.end(), item) - list.begin());
}

class InstallerPageActionsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    }
};

// Already installed: the welcome says so before anything is installed; the update then shows a moving bar with its
// step (the installer reports no percentage for it), says it is the update that cannot be stopped when the window's
// close is refused, and ends on its own success heading and text.
TEST_F(InstallerPageActionsTest, AnInstalledProductIsAnnouncedAndItsUpdateShowsItsStep) {
    for (const std::string& culture : PageScriptSession::Cultures()) {
        SCOPED_TRACE(culture);
        PageScriptSession::Options options;
        options.culture = culture;
        options.settings["Installer.PotentialQdxOverinstall"] = "true";
        PageScriptSession session(options);
        session.steps = {
            {{}, "await until(() => screen() === 'welcome'); return [shown($('overinstall-notice')), "
                 "$('overinstall-notice').textContent, shown($('shortcut'))].join('|');"},
            {{}, kAcceptAndInstall},
            {{{"Precheck.Progress.Update", R"({"type":1,"progress_percent":0})"},
              {"Precheck.Progress.Update", R"({"type":2,"progress_percent":25})"},
              {"OverInstall.Check.Failed", R"({"CanOverInstall":true,"CantOverInstallReason":0})"},
              {"Precheck.Progress.Update", R"({"type":2,"progress_percent":25,"final":true})"}},
             "await until(() => screen() === 'progress'); await settled(); const bar = $('progress-bar'); "
             "return [screen(), $('progress-title').textContent, $('progress-step').textContent, "
             "bar.classList.contains('indeterminate'), bar.hasAttribute('aria-valuenow'), "
             "bar.getAttribute('aria-valuetext'), shown($('progress-percent')), "
             // The moving block is drawn inside the bar at any moment.
             "(() => { const b = bar.getBoundingClientRect(), f = bar.querySelector('.fill').getBoundingClientRect(); "
             "return f.width > 0 && f.left >= b.left && f.right <= b.right; })()].join('|');"},
            {{}, "window.dispatchEvent(new CustomEvent('qdx-close-refused')); "
                 "await until(() => $('close-notice').textContent !== ''); return $('close-notice').textContent;"},
            {{{"OverInstall.Succeeded", ""}},
             "await until(() => screen() === 'success'); return $('success-title').textContent + '|' + "
             "$('success-text').textContent;"},
        };
        EXPECT_EQ(session.Run(), 0);
        EXPECT_FALSE(session.timedOut);
        ASSERT_EQ(session.answers.size(), 5u);
        EXPECT_EQ(session.answers[0], "true|" + PageText(culture, "welcome.overinstall") + "|false");
        EXPECT_EQ(session.answers[2], "progress|" + PageText(culture, "overinstall.title") + "|" +
                                          PageText(culture, "overinstall.step") + "|true|false|" +
                                          PageText(culture, "overinstall.step") + "|false|true");
        EXPECT_EQ(session.answers[3], PageText(culture, "close.refused.overinstall"));
        EXPECT_NE(session.answers[3], PageText(culture, "close.refused"));
        EXPECT_EQ(session.answers[4], PageText(culture, "success.overinstall.title") + "|" +
                                          PageText(culture, "success.overinstall.text"));
        EXPECT_NE(PageText(culture, "success.overinstall.title"), PageText(culture, "success.title"));
        EXPECT_NE(IndexOf(session.requests, "trigger Flow.Start.OverInstallation"), session.requests.size());
        EXPECT_EQ(IndexOf(session.requests, "trigger Flow.Start.Installation"), session.requests.size());
    }
}

// A store-managed product is not installed over: the page waits for the check's own answer and fails.
TEST_F(InstallerPageActionsTest, AProductThatCannotBeInstalledOverEndsOnTheFailureScreen) {
    PageScriptSession session({});
    session.steps = {
        {{}, kAcceptAndInstall},
        {{{"Precheck.Progress.Update", R"({"type":2,"progress_percent":25,"final":true})"},
          {"OverInstall.Check.Failed", R"({"CanOverInstall":false,"CantOverInstallReason":2})"}},
         "await until(() => screen() === 'failure'); await pause(3500); return screen() + '|' + $('failure-code').textContent;"},
    };
    EXPECT_EQ(session.Run(), 0);
    ASSERT_EQ(session.answers.size(), 2u);
    EXPECT_EQ(session.answers[1], "failure|Support code: 505");
    EXPECT_EQ(IndexOf(session.requests, "trigger Flow.Start.OverInstallation"), session.requests.size());
}

// The presenter keeps the window open while the installation runs and tells the page: the page says why, in a
// notice that screen readers read out at once, true at the start of the installation as near its end.
TEST_F(InstallerPageActionsTest, ARefusedCloseIsExplainedAndReadOut) {
    for (const char* progress : {R"({"type":1,"progress_percent":0})", R"({"type":4,"progress_percent":90})"}) {
        SCOPED_TRACE(progress);
        for (const std::string& culture : PageScriptSession::Cultures()) {
            SCOPED_TRACE(culture);
            PageScriptSession::Options options;
            options.culture = culture;
            PageScriptSession session(options);
            session.steps = {
                {{}, kAcceptAndInstall},
                {{{"Precheck.Progress.Update", kChecksPass}, {"Install.Progress.Update", progress}},
                 "await until(() => screen() === 'progress'); const before = shown($('close-notice')); "
                 "window.dispatchEvent(new CustomEvent('qdx-close-refused')); "
                 "await until(() => $('close-notice').textContent !== ''); await settled(); "
                 "return [before, shown($('close-notice')), $('close-notice').getAttribute('role'), "
                 "$('close-notice').textContent].join('|');"},
                {{{"Install.Succeeded", R"({"uninstall_zrt":false})"}},
                 "await until(() => screen() === 'success'); return shown($('close-notice'));"},
            };
            EXPECT_EQ(session.Run(), 0);
            ASSERT_EQ(session.answers.size(), 3u);
            EXPECT_EQ(session.answers[1], "false|true|alert|" + PageText(culture, "close.refused"));
            // At 0 % nothing is finishing yet.
            if (culture == "en-us") {
                EXPECT_EQ(session.answers[1].find("finishing"), std::string::npos) << session.answers[1];
            }
            EXPECT_EQ(session.answers[2], "false");
        }
    }
}

// A success that replaced the older product has the installer uninstall it, once, before the product is opened; a
// success that replaced nothing starts no uninstall.
TEST_F(InstallerPageActionsTest, TheOlderProductIsUninstalledOnceWhenTheSuccessSaysItWasReplaced) {
    for (const bool replaced : {true, false}) {
        SCOPED_TRACE(replaced ? "replaced" : "nothing replaced");
        PageScriptSession session{PageScriptSession::Options{}};
        const std::string success = replaced ? R"({"uninstall_zrt":true})" : R"({"uninstall_zrt":false})";
        session.steps = {
            {{}, kAcceptAndInstall},
            {{{"Precheck.Progress.Update", kChecksPass}, {"Install.Succeeded", success}, {"Install.Succeeded", success}},
             "await until(() => screen() === 'success'); await settled(); return 'shown';"},
            {{}, "$('open').click(); await pause(5000); return 'still open';"},
        };
        EXPECT_EQ(session.Run(), 0);
        EXPECT_FALSE(session.timedOut);
        const auto uninstalls = std::count(session.requests.begin(), session.requests.end(),
                                           std::string("trigger Flow.Start.ZrtUninstall"));
        EXPECT_EQ(uninstalls, replaced ? 1 : 0);
        if (replaced) {
            EXPECT_LT(IndexOf(session.requests, "trigger Flow.Start.ZrtUninstall"),
                      IndexOf(session.requests, "trigger Flow.Launch.InstalledApp"));
        }
    }
}

// Success offers to open the product: the page asks the installer to and closes, as Close does; a restart is asked
// for only when the result says one is needed.
TEST_F(InstallerPageActionsTest, SuccessOpensTheProductAndAsksForARestartOnlyWhenNeeded) {
    for (const std::string& culture : PageScriptSession::Cultures()) {
        for (const bool reboot : {false, true}) {
            SCOPED_TRACE(culture + (reboot ? " reboot" : ""));
            PageScriptSession::Options options;
            options.culture = culture;
            PageScriptSession session(options);
            session.steps = {
                {{}, kAcceptAndInstall},
                {{{"Precheck.Progress.Update", kChecksPass},
                  {"Install.Succeeded", reboot ? R"({"reboot_required":true,"uninstall_zrt":false})"
                                               : R"({"reboot_required":false,"uninstall_zrt":false})"}},
                 "await until(() => screen() === 'success'); return [$('open').textContent, shown($('open')), "
                 "shown($('restart-notice')), $('restart-notice').textContent].join('|');"},
                {{}, "$('open').click(); await pause(5000); return 'still open';"},
            };
            EXPECT_EQ(session.Run(), 0);
            EXPECT_FALSE(session.timedOut);
            // The page closed before its last step could answer.
            ASSERT_EQ(session.answers.size(), 2u);
            EXPECT_EQ(session.answers[1], PageText(culture, "success.open") + "|true|" + (reboot ? "true" : "false") +
                                              "|" + PageText(culture, "success.restart"));
            const std::size_t launch = IndexOf(session.requests, "trigger Flow.Launch.InstalledApp");
            ASSERT_NE(launch, session.requests.size());
            EXPECT_EQ(IndexOf(session.requests, "trigger Flow.Exit"), launch + 1);
        }
    }
}

// The desktop shortcut is chosen on the welcome screen, starting from the installer's setting, and written back
// before the installation starts.
TEST_F(InstallerPageActionsTest, TheDesktopShortcutChoiceIsWrittenBeforeTheInstallation) {
    struct Case {
        const char* setting;  // nullptr: the installer has none
        bool untick;
        const char* shownChecked;
        const char* written;
    };
    const Case cases[] = {{"true", false, "true", "true"}, {"true", true, "true", "false"}, {"false", false, "false", "false"},
                          {nullptr, false, "false", "false"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting ? c.setting : "none") + (c.untick ? " unticked" : ""));
        PageScriptSession::Options options;
        if (c.setting) options.settings["Installer.DesktopShortcut"] = c.setting;
        PageScriptSession session(options);
        session.steps = {
            {{}, std::string("await until(() => screen() === 'welcome'); const was = $('shortcut').checked; ") +
                     (c.untick ? "$('shortcut').click(); " : "") +
                     "return [was, shown($('shortcut')), $('shortcut').labels[0].textContent.trim()].join('|');"},
            {{}, kAcceptAndInstall},
        };
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 2u);
        EXPECT_EQ(session.answers[0], std::string(c.shownChecked) + "|true|" + PageText("en-us", "welcome.shortcut"));
        const std::size_t written = IndexOf(session.requests, std::string("set Installer.DesktopShortcut=") + c.written);
        ASSERT_NE(written, session.requests.size());
        EXPECT_LT(written, IndexOf(session.requests, "trigger Flow.Start.Prerequisite.Check"));
    }
}

// Progress names the step the installer reports, for each of its phases.
TEST_F(InstallerPageActionsTest, ProgressShowsTheStepOfEachPhase) {
    for (const std::string& culture : PageScriptSession::Cultures()) {
        SCOPED_TRACE(culture);
        PageScriptSession::Options options;
        options.culture = culture;
        PageScriptSession session(options);
        session.steps = {{{}, kAcceptAndInstall}};
        for (int type = 1; type <= 5; ++type) {
            const std::string percent = std::to_string(type * 15);
            session.steps.push_back(
                {{{"Precheck.Progress.Update", kChecksPass},
                  {"Install.Progress.Update", "{\"type\":" + std::to_string(type) + ",\"progress_percent\":" + percent + "}"}},
                 "await until(() => screen() === 'progress' && $('progress-bar').getAttribute('aria-valuenow') === '" +
                     percent + "'); return $('progress-step').textContent;"});
        }
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 6u);
        for (int type = 1; type <= 5; ++type) {
            EXPECT_EQ(session.answers[type], PageText(culture, "progress.step." + std::to_string(type))) << type;
        }
    }
}

// The licence: the whole text in every culture, in a box that scrolls (and takes the keyboard); accepting it
// reports the version shown, which the installer sends with the acceptance.
TEST_F(InstallerPageActionsTest, TheWholeLicenceIsShownAndItsVersionIsWhatTheAcceptanceReports) {
    std::string version;
    for (const std::string& culture : PageScriptSession::Cultures()) {
        SCOPED_TRACE(culture);
        const std::string shownVersion = PageScriptSession::PageString(culture, "licence.version");
        if (version.empty()) version = shownVersion;
        EXPECT_EQ(shownVersion, version) << "every culture shows the same licence";
        PageScriptSession::Options options;
        options.culture = culture;
        PageScriptSession session(options);
        session.steps = {
            {{}, "await until(() => screen() === 'welcome'); await settled(); const box = $('licence'); "
                 "return [box.querySelectorAll('h3').length, box.textContent.length > 2000, "
                 "box.scrollHeight > box.clientHeight, box.tabIndex, $('licence-version').textContent].join('|');"},
            {{}, kAcceptAndInstall},
        };
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 2u);
        std::string label = PageScriptSession::PageString(culture, "licence.version.label");
        label.replace(label.find("{version}"), 9, version);
        EXPECT_EQ(session.answers[0], "11|true|true|0|" + label);
        const std::size_t set = IndexOf(session.requests, "set Product.EULAVersion=" + version);
        ASSERT_NE(set, session.requests.size());
        EXPECT_LT(set, IndexOf(session.requests, "trigger UI.EULA.Accepted"));
    }
}

}  // namespace
}  // namespace installer_page_actions_test
