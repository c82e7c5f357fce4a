/*
 * Walks the real installer page in the presenter's window through whole runs, with the test
 * playing the installer. Page messages come in at OnPageMessage: setting reads are answered,
 * triggers are recorded and answered with events, and a probe's report makes the flow record the
 * screen, picture it and click on. Each probe is queued behind the replies it must observe, so one
 * step starts the next and nothing blocks in between. A run ends when the presenter is told to
 * exit; the tests then compare the recorded screens, triggers and headings.
 */
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"
#include "platform/browser/BrowserWindow.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace installer_page_test {
namespace {

using InstallCore::ToScriptStringLiteral;
using presenter_test_support::PageFlow;
using presenter_test_support::TestController;

// The installer's side of the page conversation, enough to walk the page through one installation.
class InstallerFlow {
public:
    // OsCheckFails parts from the others at the prerequisite check; Installed and InstallFails
    // differ only in the event sent from the progress screen.
    enum class Outcome { Installed, InstallFails, OsCheckFails };

    InstallerFlow(std::string culture, Outcome outcome, std::string screenshotPrefix)
        : page(QDX_UI_PAGE_DIR "/flow", "index.html"), culture_(std::move(culture)),
          outcome_(outcome), prefix_(std::move(screenshotPrefix)) {
        // The callback keeps this object's address, so a flow must stay where it was built until
        // its run is over.
        page.onMessage = [this](PageFlow&, const std::string& text) { OnPageMessage(text); };
    }

    // The window arrives through the callback and must be there before the page's first message,
    // because Probe and Screenshot use window_ without a null check.
    std::int32_t Run() {
        TestController controller(&page);
        return presenter_test_support::RunModernPresenter(
            controller, [this](platform::BrowserWindow& window) { window_ = &window; });
    }

    PageFlow page;
    std::vector<std::string> triggers;
    std::vector<std::string> screens;
    // Holds only pictures that were really taken, so its indexes match those of screens only when
    // the two have the same size.
    std::vector<std::string> screenshots;
    std::vector<std::string> headings;  // the shown screen's heading at each probe
    std::string failureText;  // what the failure screen says, with its details after a line break

private:
    // The param is JSON text carried as a string inside the outer JSON, so it is escaped once
    // here. Category and action are pasted in as they are and must hold no quotes or backslashes.
    static std::string Reply(const std::string& category, const std::string& action, const std::string& param) {
        return "{\"type\":\"response\",\"requester\":\"page\",\"category\":\"" + category + "\",\"action\":\"" +
               action + "\",\"param\":" + ToScriptStringLiteral(param) + "}";
    }
    // Event data ends up escaped twice: {"error":1} first becomes a string in the param object,
    // and Reply then turns that whole object into a string again.
    void SendEvent(const std::string& name, const std::string& data) {
        page.Reply(Reply("event", "triggered",
                         "{\"name\":\"" + name + "\",\"data\":" + ToScriptStringLiteral(data) + "}"));
    }
    // The page tells which screen it shows once everything sent before has been handled and the screen shows its
    // data in the culture's language (the page's state probe on <html>).
    void Probe() {
        // Posted behind the messages sent before it, which reach the page through the same queue.
        platform::BrowserWindow::PostToMainThread([this] { window_->RunScript(
            "(async () => { const root = document.documentElement;"
            " for (let i = 0; i < 400 && !(root.dir === " + std::string(rtl() ? "'rtl'" : "'ltr'") +
            " && root.lang === " + ToScriptStringLiteral(culture_) + " && root.dataset.screenReady === '1'); ++i)"
            " await new Promise((r) => setTimeout(r, 25));"
            " await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
            " const heading = document.querySelector('#' + root.dataset.screen + ' h1');"
            " installerHost.postMessage('probe:' + root.dataset.screen + '\\n' +"
            " (heading ? heading.textContent : '') + '\\n' + document.getElementById('failure-text').textContent +"
            " '\\n' + document.getElementById('failure-details').textContent); })();"); });
    }
    // Must name each right-to-left culture the tests use. For one left out, Probe would wait for
    // 'ltr' through all 400 rounds of 25 ms, about 10 seconds, before it reports.
    bool rtl() const { return culture_ == "ar-ae" || culture_ == "he"; }
    // Pictures go to the folder QDX_SCREENSHOT_DIR names, else to the test's temporary folder.
    void Screenshot(const std::string& screen) {
        const char* named = std::getenv("QDX_SCREENSHOT_DIR");
        // A variable that is set but empty counts as not set.
        const std::filesystem::path folder = named != nullptr && *named != '\0'
                                                 ? std::filesystem::path(named)
                                                 : std::filesystem::path(::testing::TempDir()) / "page-shots";
        std::filesystem::create_directories(folder);
        const std::string file = (folder / (prefix_ + screen + ".png")).string();
        if (window_->SnapshotForTesting(file)) screenshots.push_back(file);
    }

    void OnPageMessage(const std::string& text) {
        if (text.rfind("probe:", 0) == 0) {
            // The report is "probe:" and the screen, then the heading, the failure text and the
            // details, each after a line break. In "probe:failure\nT\nX\nY" the first break is at
            // 13, so the screen is the 7 characters from 6, the heading is "T" and the failure
            // text stays "X\nY". This relies on a heading without line breaks.
            const std::size_t lineBreak = text.find('\n');
            const std::size_t afterHeading = text.find('\n', lineBreak + 1);
            const std::string screen = text.substr(6, lineBreak - 6);
            headings.push_back(text.substr(lineBreak + 1, afterHeading - lineBreak - 1));
            if (screen == "failure") failureText = text.substr(afterHeading + 1);
            screens.push_back(screen);
            // Taken before any click below, since a click can move the page to another screen.
            Screenshot(screen);
            // No probe follows these clicks: they make the page send its triggers, and the answers
            // to those queue the next one.
            if (screen == "welcome" && !rtl()) {
                window_->RunScript("document.getElementById('accept').click(); document.getElementById('install').click();");
            } else if (screen == "welcome") {
                // Right-to-left runs stop here without a click, so they record the welcome screen
                // and no triggers.
                page.presenter->Exit();
            } else if (screen == "progress") {
                if (outcome_ == Outcome::Installed) {
                    SendEvent("Install.Succeeded", "{\"uninstall_zrt\":false}");
                } else {
                    SendEvent("Install.Failed", "{\"error_type\":3,\"error\":112,\"debug_info\":\"disk_full\"}");
                }
                // Queued after the result event, so it reports the screen that event leads to.
                Probe();
            } else {
                // An end screen: its first button makes the page send Flow.Exit, which is what
                // ends the run.
                window_->RunScript("document.querySelector('#" + screen + " button').click();");
            }
            return;
        }
        // Every other setting read is answered as the bridge answers a setting the installer does not have.
        if (const auto unavailable =
                presenter_test_support::UnavailableSettingAnswer(text, L"Installer.DisplayCulture")) {
            page.Reply(Reply("setting", "failed", *unavailable));
            return;
        }
        // The run's first probe starts from this read, and it waits for the very language answered
        // here. Each further read of this setting would queue another probe and record its screen
        // again.
        if (text.find("Installer.DisplayCulture") != std::string::npos) {
            page.Reply(Reply("resource", "got", "{\"id\":\"default.product.name\",\"value\":\"Corvane QDX\"}"));
            page.Reply(Reply("setting", "got", "{\"name\":\"Installer.DisplayCulture\",\"value\":\"" + culture_ + "\"}"));
            Probe();
            return;
        }
        // The word may stand in the outer message or, with escaped quotes, in JSON nested as a
        // string; messages without it get no answer.
        if (text.find("\\\"trigger\\\"") == std::string::npos && text.find("\"trigger\"") == std::string::npos) return;
        for (const char* name : {"UI.EULA.Accepted", "Flow.Start.Prerequisite.Check", "Flow.Start.Installation",
                                 "Flow.Start.OverInstallation", "Flow.Exit"}) {
            // Matching the name with its quotes finds whole names only, in the nested form.
            if (text.find(std::string("\\\"") + name + "\\\"") == std::string::npos) continue;
            triggers.push_back(name);
            const std::string event = name;
            if (event == "Flow.Start.Prerequisite.Check" && outcome_ == Outcome::OsCheckFails) {
                SendEvent("Precheck.Progress.Update", "{\"type\":1,\"progress_percent\":0}");
                SendEvent("OS.Check.Failed", "{\"error\":1}");
                // The final report comes after the failure on purpose of order: the probe behind
                // it sees whether the page still shows the failure screen.
                SendEvent("Precheck.Progress.Update", "{\"type\":1,\"progress_percent\":0,\"final\":true}");
                Probe();
            } else if (event == "Flow.Start.Prerequisite.Check") {
                // No probe here: the page answers the final report with Flow.Start.Installation,
                // and that branch probes. The checks screen is therefore never recorded.
                SendEvent("Precheck.Progress.Update", "{\"type\":4,\"progress_percent\":100,\"final\":true}");
            } else if (event == "Flow.Start.Installation") {
                SendEvent("Install.Progress.Update", "{\"type\":1,\"progress_percent\":40}");
                Probe();
            } else if (event == "Flow.Exit") {
                page.presenter->Exit();
            }
        }
    }

    std::string culture_;
    Outcome outcome_;
    std::string prefix_;
    // Not owned; null until the presenter hands over its window in Run.
    platform::BrowserWindow* window_ = nullptr;
};

// Reads bytes unchanged for comparing pictures. A file that cannot be opened gives an empty
// string, so two unreadable pictures count as equal and fail the test.
std::string ReadFile(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string PageText(const std::string& culture, const wchar_t* key) {
    return presenter_test_support::PageText(QDX_UI_PAGE_DIR, culture, key);
}

class InstallerPageTest : public ::testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so a machine without a display reports a
    // skip, not a failure.
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    }
};

TEST_F(InstallerPageTest, WelcomeToSuccess) {
    InstallerFlow flow("en-us", InstallerFlow::Outcome::Installed, "page-");
    EXPECT_EQ(flow.Run(), 0);
    EXPECT_EQ(flow.screens, (std::vector<std::string>{"welcome", "progress", "success"}));
    EXPECT_EQ(flow.triggers, (std::vector<std::string>{"UI.EULA.Accepted", "Flow.Start.Prerequisite.Check",
                                                       "Flow.Start.Installation", "Flow.Exit"}));
    // Fatal on a mismatch, because the lines below index all three pictures.
    ASSERT_EQ(flow.screenshots.size(), 3u);
    // Three screens, three different pictures, each taken once its screen showed its data.
    EXPECT_NE(ReadFile(flow.screenshots[0]), ReadFile(flow.screenshots[1]));
    EXPECT_NE(ReadFile(flow.screenshots[1]), ReadFile(flow.screenshots[2]));
    EXPECT_NE(ReadFile(flow.screenshots[0]), ReadFile(flow.screenshots[2]));
    EXPECT_EQ(flow.headings, (std::vector<std::string>{PageText("en-us", L"welcome.title"),
                                                       PageText("en-us", L"progress.title"),
                                                       PageText("en-us", L"success.title")}));
}

TEST_F(InstallerPageTest, FailureShowsTheInstallersText) {
    InstallerFlow flow("de", InstallerFlow::Outcome::InstallFails, "page-failed-");
    EXPECT_EQ(flow.Run(), 0);
    EXPECT_EQ(flow.screens, (std::vector<std::string>{"welcome", "progress", "failure"}));
    EXPECT_EQ(flow.triggers.back(), "Flow.Exit");
    // The German welcome is German when it is pictured.
    ASSERT_FALSE(flow.headings.empty());
    EXPECT_EQ(flow.headings.front(), PageText("de", L"welcome.title"));
    // Guards the check above, which would also hold if the German text were merely the English
    // one.
    EXPECT_NE(flow.headings.front(), PageText("en-us", L"welcome.title"));
    // The cause in plain words (a download that filled the disk needs space, not a connection), then the
    // installer's own values for support.
    EXPECT_EQ(flow.failureText, "F\u00fcr Corvane QDX ist nicht gen\u00fcgend freier Speicherplatz vorhanden.\n"
                                "event=Install.Failed\nerror_type=3\nerror=112\ndebug_info=disk_full");
}

TEST_F(InstallerPageTest, AFailedCheckEndsOnTheFailureScreenWithoutInstalling) {
    InstallerFlow flow("en-us", InstallerFlow::Outcome::OsCheckFails, "page-check-failed-");
    EXPECT_EQ(flow.Run(), 0);
    // Neither a progress screen nor, below, a Flow.Start.Installation trigger: the page must not
    // go on to install after the failed check.
    EXPECT_EQ(flow.screens, (std::vector<std::string>{"welcome", "failure"}));
    EXPECT_EQ(flow.triggers, (std::vector<std::string>{"UI.EULA.Accepted", "Flow.Start.Prerequisite.Check",
                                                       "Flow.Exit"}));
    EXPECT_EQ(flow.failureText,
              "Corvane QDX doesn't run on server editions of the operating system.\nevent=OS.Check.Failed\nerror=1");
}

TEST_F(InstallerPageTest, RightToLeftCulturesTurnThePage) {
    for (const char* culture : {"ar-ae", "he"}) {
        SCOPED_TRACE(culture);
        // The outcome plays no part here, as the run leaves from the welcome screen.
        InstallerFlow flow(culture, InstallerFlow::Outcome::Installed, std::string("page-") + culture + "-");
        EXPECT_EQ(flow.Run(), 0);
        EXPECT_EQ(flow.screens, std::vector<std::string>{"welcome"});
    }
}

}  // namespace
}  // namespace installer_page_test
