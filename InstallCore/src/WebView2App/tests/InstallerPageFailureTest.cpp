// The page's failure screen against the installer's own reading of each failure: for every failure event the flows
// raise, the page shows a plain cause, what the user can do, the code the installer ends with (as its flow-event
// monitor records it), where the log is, and the technical details behind a disclosure, in every culture and
// direction.
#include "InstallCore/src/WebView2App/tests/PageScriptSession.h"
#include "QDXInstaller/src/Flows/WebViewAppController.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace installer_page_failure_test {
namespace {

using page_script_session::PageScriptSession;

// The failures as the flows report them: event, payload in the form its step composes it, and which explanation
// the page should give (the key of its texts after "failure.cause.").
struct Failure {
    const char* event;
    const char* payload;
    const char* explanation;
};
const Failure kFailures[] = {
    {"OS.Check.Failed", R"({"error":1})", "502"},
    {"OS.Check.Failed", R"({"error":2})", "501"},
    {"OS.Check.Failed", R"({"error":3})", "504"},
    {"OS.Check.Failed", R"({"error":4})", "503"},
    {"OS.Check.Failed", R"({"error":5})", "508"},
    {"OverInstall.Check.Failed", R"({"CanOverInstall":false,"CantOverInstallReason":2})", "505"},
    {"Internal.Product.Check.Failed", R"({"incompatible_products":["Corvane Guard 7"]})", "506"},
    {"External.Product.Check.Failed", R"({"incompatible_products":["Other Shield","Sentinel AV"]})", "507"},
    {"Install.Failed", R"({"error_type":0,"error":0,"debug_info":""})", "600"},
    {"Install.Failed", R"({"error_type":1,"error":15615,"debug_info":"install_progress_percent=80;error=15615;appx_error_0x00003CFF"})", "601"},
    {"Install.Failed", R"({"error_type":1,"error":-2147009281,"debug_info":"process_progress_percent=0;error=-2147009281;"})", "601"},
    {"Install.Failed", R"({"error_type":1,"error":5,"debug_info":"install_progress_percent=80;error=5;appx_error_0x00000005"})", "607"},
    {"Install.Failed", R"({"error_type":2,"error":0,"debug_info":"missing_product_appid"})", "602"},
    {"Install.Failed", R"({"error_type":3,"error":12029,"debug_info":"download_progress_percent=35;error=12029;"})", "603"},
    {"Install.Failed", R"({"error_type":4,"error":13,"debug_info":"extract_progress_percent=10;error=13;"})", "604"},
    {"Install.Failed", R"({"error_type":5,"error":1603,"debug_info":"install_progress_percent=20;error=1603;"})", "605"},
    {"Install.Failed", R"({"error_type":5,"error":267,"debug_info":"install_progress_percent=0;error=267;"})", "605.folder"},
    {"Install.Failed", R"({"error_type":5,"error":112,"debug_info":"install_progress_percent=60;error=112;"})", "605.space"},
    {"Install.Failed", R"({"error_type":5,"error":5,"debug_info":"install_progress_percent=60;error=5;"})", "605.access"},
    {"Install.Failed", R"({"error_type":6,"error":1053,"debug_info":"service_startup_progress_percent=50;error=1053;"})", "606"},
    {"Install.Failed", R"({"error_type":7,"error":-1,"debug_info":"process_progress_percent=0;error=-1;"})", "600"},
    {"Install.Failed", R"({"error_type":8,"error":0,"debug_info":""})", "600.settings"},
    {"OverInstall.Failed", R"j({"error":2,"debug_info":"setting_write_error_-2147483634 (ctpframework: operation timed out)"})j", "702"},
    {"OverInstall.Failed", R"({"error":1,"debug_info":"setting_write"})", "700"},
};

// The code `install` ends with after `event`: what the real flow-event monitor records on the real controller.
std::int32_t InstallerResult(const std::string& event, const std::string& payload) {
    flow_test_support::Models models;
    flow_test_support::RecordingCheckpoints checkpoints(models.settings);
    Installer::WebViewAppController controller(models.settings, models.resources, checkpoints);
    EXPECT_TRUE(controller.Initialize());
    EXPECT_TRUE(controller.GetEventManager()->Trigger(event, platform::Utf8ToWide(payload)));
    flow_test_support::Drain(controller);
    return controller.GetAppError();
}

std::string Filled(const std::string& culture, const std::string& key, const std::string& names) {
    std::string text = PageScriptSession::PageString(culture, key);
    for (const auto& [field, value] : {std::pair<std::string, std::string>{"{product}", "Corvane QDX"}, {"{names}", names}}) {
        for (std::size_t at; (at = text.find(field)) != std::string::npos;) text.replace(at, field.size(), value);
    }
    return text;
}

// The support-code line of the screen, as its text reads.
std::string CodeLine(const std::string& culture, std::int32_t code) {
    std::string text = PageScriptSession::PageString(culture, "failure.code");
    const std::size_t at = text.find("{code}");
    if (at != std::string::npos) text.replace(at, 6, std::to_string(code));
    return text;
}

// Reads the failure screen: title, cause, action, code, log line, details, then the code and path as isolated
// left-to-right runs, whether the details are closed until asked for, and the screen's state probe.
constexpr const char* kReadFailure = R"JS(
  await until(() => screen() === 'failure' && $('failure-code').textContent.includes(expected));
  await settled();
  const isolatedLtr = (id) => { const b = $(id).querySelector('bdi'); return b ? b.dir + ':' + b.textContent : 'none'; };
  return [screen(), $('failure-title').textContent, $('failure-text').textContent, $('failure-action').textContent,
          isolatedLtr('failure-code'), shown($('failure-log')) ? isolatedLtr('failure-log') : 'no log',
          $('failure-more').open, shown($('failure-details')), $('failure-details').textContent.replace(/\n/g, '\\n'),
          document.body.textContent.includes('Please try again'), $('announcer').textContent].join('|');
)JS";

std::vector<std::string> Fields(const std::string& text) {
    std::vector<std::string> fields;
    std::istringstream in(text);
    for (std::string field; std::getline(in, field, '|');) fields.push_back(field);
    return fields;
}

class InstallerPageFailureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!presenter_test_support::HaveDisplay()) GTEST_SKIP() << "needs a display: run under xvfb-run -a";
    }
    platform::testing::TestMachineRoot root_;  // the telemetry behind the controller writes inside it
};

// One culture a test: a whole table in a browser is some ten seconds on an idle machine.
class InstallerPageFailureInCulture : public InstallerPageFailureTest,
                                      public ::testing::WithParamInterface<std::string> {};

TEST_P(InstallerPageFailureInCulture, EachFailureShowsItsCauseWhatToDoTheInstallersCodeAndTheLog) {
    const std::string logFolder = "/var/log/corvane/installer";
    const std::string& culture = GetParam();
    SCOPED_TRACE(culture);
    PageScriptSession::Options options;
    options.culture = culture;
    options.settings["Installer.LogFolder"] = logFolder;
    PageScriptSession session(options);
    session.steps.push_back({{}, "await until(() => screen() === 'welcome'); $('accept').click(); $('install').click(); "
                                 "await until(() => screen().startsWith('checks')); return screen();"});
    std::vector<std::int32_t> codes;
    for (const Failure& failure : kFailures) {
        codes.push_back(InstallerResult(failure.event, failure.payload));
        session.steps.push_back({{{failure.event, failure.payload}},
                                 "const expected = '" + std::to_string(codes.back()) + "';" + kReadFailure});
    }
    EXPECT_EQ(session.Run(), 0);
    EXPECT_FALSE(session.timedOut);
    ASSERT_EQ(session.answers.size(), session.steps.size());
    for (std::size_t i = 0; i < std::size(kFailures); ++i) {
        const Failure& failure = kFailures[i];
        SCOPED_TRACE(std::string(failure.event) + " " + failure.payload);
        std::cout << culture << " " << failure.event << ": " << session.answers[i + 1] << "\n";
        const std::vector<std::string> fields = Fields(session.answers[i + 1]);
        ASSERT_EQ(fields.size(), 11u);
        const std::string names = std::string(failure.payload).find("Other Shield") != std::string::npos
                                      ? "Other Shield, Sentinel AV"
                                      : std::string(failure.payload).find("Guard") != std::string::npos ? "Corvane Guard 7" : "";
        EXPECT_EQ(fields[0], "failure");
        const bool overInstall = std::string(failure.event) == "OverInstall.Failed";
        EXPECT_EQ(fields[1], Filled(culture, overInstall ? "failure.overinstall.title" : "failure.title", names));
        const std::string explanation = failure.explanation;
        EXPECT_EQ(fields[2], Filled(culture, "failure.cause." + explanation, names));
        EXPECT_EQ(fields[3], Filled(culture, "failure.action." + explanation, names));
        EXPECT_FALSE(fields[2].empty());
        EXPECT_FALSE(fields[3].empty());
        // The support code is the installer's exit code, kept left to right.
        EXPECT_EQ(fields[4], "ltr:" + std::to_string(codes[i]));
        EXPECT_EQ(fields[5], "ltr:" + logFolder);
        // The details wait behind their disclosure and name the event with the installer's own values.
        EXPECT_EQ(fields[6], "false");
        EXPECT_EQ(fields[7], "false");
        EXPECT_EQ(fields[8].rfind(std::string("event=") + failure.event, 0), 0u) << fields[8];
        EXPECT_EQ(fields[9], "false");
        // Screen readers hear the whole result: the title, the cause, what to do and the support code.
        EXPECT_EQ(fields[10], fields[1] + ". " + fields[2] + " " + fields[3] + " " + CodeLine(culture, codes[i]));
    }
}

INSTANTIATE_TEST_SUITE_P(Cultures, InstallerPageFailureInCulture, ::testing::ValuesIn(PageScriptSession::Cultures()),
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

// What the installer says happened picks the explanation beyond the code: the installer's own files damaged (a
// script or a program refused for its signature), each cause of a failed file step, an update service that gave no
// answer and one that answered with an error. An app-package failure keeps its own explanation whatever its code. The page is played in one left-to-right and one right-to-left
// culture; every culture has the texts.
TEST_F(InstallerPageFailureTest, WhatHappenedPicksTheExplanation) {
    const Failure kCauses[] = {
        {"Install.Failed", R"({"error_type":7,"error":-2146869232,"debug_info":"process_progress_percent=0;error=-2146869232;"})", "damaged"},
        {"Install.Failed", R"({"error_type":5,"error":577,"debug_info":"install_progress_percent=80;error=577;"})", "damaged"},
        {"Install.Failed", R"({"error_type":1,"error":577,"debug_info":"install_progress_percent=80;error=577;appx_error_0x00000241"})", "607"},
        {"Install.Failed", R"({"error_type":5,"error":2,"debug_info":"install_progress_percent=0;error=2;"})", "605.path"},
        {"Install.Failed", R"({"error_type":5,"error":19,"debug_info":"install_progress_percent=0;error=19;"})", "605.readonly"},
        {"Install.Failed", R"({"error_type":5,"error":170,"debug_info":"install_progress_percent=0;error=170;"})", "605.busy"},
        {"Install.Failed", R"({"error_type":3,"error":112,"debug_info":"download_progress_percent=40;error=112;"})", "605.space"},
        {"Install.Failed", R"({"error_type":4,"error":112,"debug_info":"extract_progress_percent=10;error=112;"})", "605.space"},
        {"Install.Failed", R"({"error_type":4,"error":267,"debug_info":"extract_progress_percent=10;error=267;"})", "604"},
        // The update service gave no answer: nothing listened or the connection was reset, the connection could
        // not be set up, a failed secure channel. A status other than 200 is an answer, an error of the service's.
        // An answer without what the installer needs keeps its own explanation.
        {"Install.Failed", R"({"error_type":2,"error":3,"debug_info":"updcheck_error_3"})", "602.connection"},
        {"Install.Failed", R"({"error_type":2,"error":2,"debug_info":"updcheck_error_2"})", "602.connection"},
        {"Install.Failed", R"({"error_type":2,"error":4,"debug_info":"updcheck_error_4"})", "602.service"},
        {"Install.Failed", R"({"error_type":2,"error":8,"debug_info":"updcheck_error_8"})", "602.connection"},
        {"Install.Failed", R"({"error_type":2,"error":5,"debug_info":"updcheck_error_5"})", "602"},
        {"Install.Failed", R"({"error_type":2,"error":0,"debug_info":"updcheck_error_no_scripts"})", "602"},
    };
    for (const std::string& culture : PageScriptSession::Cultures()) {
        for (const char* key : {"damaged", "605.readonly", "602.connection", "602.service"}) {
            EXPECT_FALSE(PageScriptSession::PageString(culture, std::string("failure.cause.") + key).empty()) << culture;
            EXPECT_FALSE(PageScriptSession::PageString(culture, std::string("failure.action.") + key).empty()) << culture;
        }
        // An update service that gave no answer gets the advice of a failed download: the connection, the proxy
        // and the firewall.
        EXPECT_EQ(PageScriptSession::PageString(culture, "failure.action.602.connection"),
                  PageScriptSession::PageString(culture, "failure.action.603")) << culture;
        // One that answered with an error gets neither that advice nor the claim that it gave no answer.
        EXPECT_NE(PageScriptSession::PageString(culture, "failure.action.602.service"),
                  PageScriptSession::PageString(culture, "failure.action.603")) << culture;
        EXPECT_NE(PageScriptSession::PageString(culture, "failure.cause.602.service"),
                  PageScriptSession::PageString(culture, "failure.cause.602.connection")) << culture;
    }
    for (const std::string& culture : {std::string("en-us"), std::string("he")}) {
        SCOPED_TRACE(culture);
        PageScriptSession::Options options;
        options.culture = culture;
        PageScriptSession session(options);
        session.steps.push_back({{}, "await until(() => screen() === 'welcome'); $('accept').click(); $('install').click(); "
                                     "await until(() => screen().startsWith('checks')); return screen();"});
        std::vector<std::int32_t> codes;
        for (const Failure& failure : kCauses) {
            codes.push_back(InstallerResult(failure.event, failure.payload));
            session.steps.push_back(
                {{{failure.event, failure.payload}},
                 "const expected = '" + std::to_string(codes.back()) + "'; "
                 "await until(() => screen() === 'failure' && $('failure-code').textContent.includes(expected)); "
                 "await settled(); return [$('failure-text').textContent, $('failure-action').textContent].join('|');"});
        }
        EXPECT_EQ(session.Run(), 0);
        EXPECT_FALSE(session.timedOut);
        ASSERT_EQ(session.answers.size(), session.steps.size());
        for (std::size_t i = 0; i < std::size(kCauses); ++i) {
            SCOPED_TRACE(kCauses[i].payload);
            const std::string explanation = kCauses[i].explanation;
            const std::string cause = Filled(culture, "failure.cause." + explanation, "");
            const std::string action = Filled(culture, "failure.action." + explanation, "");
            EXPECT_FALSE(cause.empty());
            EXPECT_FALSE(action.empty());
            EXPECT_EQ(session.answers[i + 1], cause + "|" + action);
        }
    }
}

// In right-to-left text the code, the path and the details keep their order: a trailing ";" stays at the end of
// its value and the path reads from its root, measured where they are drawn.
TEST_F(InstallerPageFailureTest, CodesPathsAndDetailsKeepTheirOrderInRightToLeftText) {
    for (const std::string& culture : {std::string("ar-ae"), std::string("he")}) {
        SCOPED_TRACE(culture);
        PageScriptSession::Options options;
        options.culture = culture;
        options.settings["Installer.LogFolder"] = "/var/log/corvane/installer";
        PageScriptSession session(options);
        // Where the first and last characters of a text are drawn: ordered left to right when first.left < last.left.
        const std::string order = R"JS(
          const ordered = (node, first, last) => {
            const range = document.createRange();
            const text = node.firstChild;
            range.setStart(text, first); range.setEnd(text, first + 1);
            const a = range.getBoundingClientRect();
            range.setStart(text, last); range.setEnd(text, last + 1);
            const b = range.getBoundingClientRect();
            return a.left < b.left;
          };
        )JS";
        session.steps = {
            {{}, "await until(() => screen() === 'welcome'); $('accept').click(); $('install').click(); "
                 "await until(() => screen().startsWith('checks')); return document.documentElement.dir;"},
            {{{"Install.Failed", R"({"error_type":5,"error":267,"debug_info":"install_progress_percent=0;error=267;"})"}},
             order + "await until(() => screen() === 'failure'); document.querySelector('#failure-more summary').click(); "
                     "await settled(); const log = $('failure-log').querySelector('bdi'); "
                     "const details = $('failure-details'); const t = details.firstChild.textContent; "
                     "const semicolon = t.lastIndexOf(';'); "
                     "return [$('failure-more').open, shown(details), getComputedStyle(details).direction, "
                     "ordered(log, 0, log.textContent.length - 1), ordered(details, t.lastIndexOf('install'), semicolon), "
                     "t.slice(semicolon - 3, semicolon + 1)].join('|');"},
        };
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 2u);
        EXPECT_EQ(session.answers[0], "rtl");
        EXPECT_EQ(session.answers[1], "true|true|ltr|true|true|267;");
    }
}

// The installer delivers its events from several workers: a check's own event may come after the final check
// update that ends the checks. The screen then still names the check's cause and code.
TEST_F(InstallerPageFailureTest, ACheckEventThatComesAfterTheFinalUpdateStillGivesItsCause) {
    struct Case {
        const char* finalUpdate;
        const char* event;
        const char* payload;
        const char* explanation;
    };
    const Case cases[] = {
        {R"({"type":1,"progress_percent":0,"final":true})", "OS.Check.Failed", R"({"error":5})", "508"},
        {R"({"type":3,"progress_percent":50,"final":true})", "Internal.Product.Check.Failed",
         R"({"incompatible_products":["Corvane Guard 7"]})", "506"},
        {R"({"type":4,"progress_percent":75,"final":true})", "External.Product.Check.Failed",
         R"({"incompatible_products":["Sentinel AV"]})", "507"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        PageScriptSession session({});
        session.steps = {
            {{}, "await until(() => screen() === 'welcome'); $('accept').click(); $('install').click(); "
                 "await until(() => screen().startsWith('checks')); return screen();"},
            {{{"Precheck.Progress.Update", c.finalUpdate}},
             "await until(() => screen() === 'failure'); return $('failure-code').textContent;"},
            {{{c.event, c.payload}},
             std::string("await until(() => $('failure-code').textContent.includes('") + c.explanation +
                 "')); return [screen(), $('failure-text').textContent, $('failure-code').textContent].join('|');"},
        };
        EXPECT_EQ(session.Run(), 0);
        ASSERT_EQ(session.answers.size(), 3u);
        const std::string names = std::string(c.payload).find("Guard") != std::string::npos ? "Corvane Guard 7" : "Sentinel AV";
        EXPECT_EQ(session.answers[2], "failure|" + Filled("en-us", std::string("failure.cause.") + c.explanation, names) +
                                          "|Support code: " + std::to_string(InstallerResult(c.event, c.payload)));
    }
}

}  // namespace
}  // namespace installer_page_failure_test
