/*
 * Checks when the installer shows a message box, with which text, caption and style, and which
 * answer the caller gets back. BoxRecorder stands in for the real box through a process-wide hook,
 * returns a fixed answer and keeps what would have been shown. Models turns a command line into
 * settings for ShowMessageBox, while ShowFatalError takes the command line itself. The last tests
 * leave the hook out and check the console output and the default answers of the platform layer.
 */
#include "QDXInstaller/src/Flows/MessageBoxes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "InstallCore/src/DataModel/SettingParser.h"
#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "platform/messagebox/MessageBox.h"

namespace message_boxes_test {
namespace {

using InstallCore::testing::LoggedSession;

struct ShownBox {
    std::wstring text;
    std::wstring caption;
    std::uint32_t style = 0;
};

// Answers every box with `answer` and remembers the last one; restores the previous hook at the end.
class BoxRecorder {
public:
    // The hook captures `this`, so the recorder must stay at its address for as long as the hook
    // is set.
    explicit BoxRecorder(int answer) {
        previous_ = platform::SetMessageBoxHook([this, answer](const std::wstring& text, const std::wstring& caption,
                                                               std::uint32_t style) {
            shown = ShownBox{text, caption, style};
            return answer;
        });
    }
    // Puts the earlier hook back; otherwise a later box would call into a destroyed recorder.
    ~BoxRecorder() { platform::SetMessageBoxHook(std::move(previous_)); }
    // A copy would restore the previous hook a second time, and the hook would still write to the
    // first object.
    BoxRecorder(const BoxRecorder&) = delete;
    BoxRecorder& operator=(const BoxRecorder&) = delete;

    // Empty until a box is requested, which is how the tests tell "no box" from a box with empty
    // text.
    std::optional<ShownBox> shown;

private:
    platform::MessageBoxHook previous_;
};

class Models {
public:
    explicit Models(const wchar_t* commandLine) {
        // The command line is loaded last, once the parser and the settings are both initialised.
        parser_.Initialize();
        settings.Initialize();
        Installer::SettingLoader::LoadSettingsFromCommandLine(commandLine, settings);
    }

private:
    // Has to stay declared before `settings`, which is constructed from it; members are
    // initialised in the order of their declaration.
    InstallCore::SettingParser parser_;

public:
    InstallCore::SettingManager settings{parser_};
    InstallCore::ResourceManager resources;
};

// An `expected` of -1 means that no box may appear; other values are the recorder's answer passed
// through.
struct MessageBoxCase {
    const char* name;
    const wchar_t* commandLine;
    bool withCaption;
    const wchar_t* id;
    std::uint32_t flags;
    int expected;
    std::uint32_t style;  // when shown
};

class ShowMessageBoxTable : public ::testing::TestWithParam<MessageBoxCase> {};

TEST_P(ShowMessageBoxTable, ShowsOnlyWithBothStrings) {
    const MessageBoxCase& c = GetParam();
    LoggedSession session;
    // Cancel isn't the default button of an OK/Cancel box, so getting it back shows that the
    // answer really came from the box.
    BoxRecorder boxes(platform::IDCANCEL);
    Models models(c.commandLine);
    if (c.withCaption) models.resources.SetString(L"Window.Title", L"Caption");
    models.resources.SetString(L"background.install.confirmation", L"Install in the background?");
    EXPECT_EQ(Installer::ShowMessageBox(models.settings, models.resources, c.id, c.flags), c.expected);
    ASSERT_EQ(boxes.shown.has_value(), c.expected != -1);
    if (boxes.shown) {
        EXPECT_EQ(boxes.shown->caption, L"Caption");
        EXPECT_EQ(boxes.shown->text, L"Install in the background?");
        EXPECT_EQ(boxes.shown->style, c.style);
    }
}

// MB_SETFOREGROUND is added to the caller's flags in each box shown, and MB_RTLREADING joins it
// for a right-to-left interface. The upper-case identifier shows that strings are found regardless
// of case. /silent=2 doesn't suppress this box, unlike the one of ShowFatalError. If either the
// text or the caption is missing, the result is -1.
INSTANTIATE_TEST_SUITE_P(
    Table, ShowMessageBoxTable,
    ::testing::Values(
        MessageBoxCase{"ok_cancel", L"install", true, L"background.install.confirmation", platform::MB_OKCANCEL,
                       platform::IDCANCEL, platform::MB_OKCANCEL | platform::MB_SETFOREGROUND},
        MessageBoxCase{"right_to_left", L"install /uidirectionrtl", true, L"BACKGROUND.install.confirmation",
                       platform::MB_ICONERROR, platform::IDCANCEL,
                       platform::MB_ICONERROR | platform::MB_SETFOREGROUND | platform::MB_RTLREADING},
        MessageBoxCase{"silent_has_no_rule", L"install /silent=2", true, L"background.install.confirmation", 0,
                       platform::IDCANCEL, platform::MB_SETFOREGROUND},
        MessageBoxCase{"missing_text", L"install", true, L"background.install.success", 0, -1, 0},
        MessageBoxCase{"missing_caption", L"install", false, L"background.install.confirmation", 0, -1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

struct FatalCase {
    const char* name;
    const wchar_t* commandLine;
    int expected;
    std::uint32_t style;
};

class ShowFatalErrorTable : public ::testing::TestWithParam<FatalCase> {};

// No archive lies beside the test program, so the built-in caption and the caller's text are shown.
TEST_P(ShowFatalErrorTable, SilentRuleAndFallbacks) {
    const FatalCase& c = GetParam();
    LoggedSession session;
    BoxRecorder boxes(platform::IDOK);
    EXPECT_EQ(Installer::ShowFatalError(c.commandLine, L"execution.error.multiple.instances",
                                        L"The installer's already running."),
              c.expected);
    ASSERT_EQ(boxes.shown.has_value(), c.expected != -1);
    if (boxes.shown) {
        EXPECT_EQ(boxes.shown->caption, L"Corvane | Installer");
        EXPECT_EQ(boxes.shown->text, L"The installer's already running.");
        EXPECT_EQ(boxes.shown->style, c.style);
    }
}

// Only /silent with the value 1 or 2 suppresses the box and returns -1; a bare /silent still shows
// it. The style has no MB_SETFOREGROUND here, unlike in ShowMessageBox.
INSTANTIATE_TEST_SUITE_P(
    Table, ShowFatalErrorTable,
    ::testing::Values(FatalCase{"user_interface", L"install", platform::IDOK, platform::MB_OK},
                      FatalCase{"bare_silent_is_the_user_interface", L"install /silent", platform::IDOK,
                                platform::MB_OK},
                      FatalCase{"silent_console", L"install /silent=1", -1, 0},
                      FatalCase{"silent_quiet", L"install /silent=2", -1, 0},
                      FatalCase{"right_to_left", L"install /uidirectionrtl", platform::IDOK,
                                platform::MB_OK | platform::MB_RTLREADING}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MessageBoxWithoutHook, TextGoesToStderrWithTheDefaultAnswer) {
    // Sends the box to stderr, where nobody can press a button, so the answer is the default one:
    // the second button of Yes/No, which is IDNO. The switch is global and is turned back before
    // the results are compared, so later tests don't inherit it.
    platform::ForceConsoleMessageBoxes(true);
    ::testing::internal::CaptureStderr();
    const int answer = platform::MessageBoxW(L"Install in the background? \u00e9", L"Caption",
                                             platform::MB_YESNO | platform::MB_DEFBUTTON2);
    const std::string written = ::testing::internal::GetCapturedStderr();
    platform::ForceConsoleMessageBoxes(false);
    EXPECT_EQ(answer, platform::IDNO);
    EXPECT_EQ(written, "Caption: Install in the background? \xC3\xA9\n");
}

// A default button that the set doesn't have falls back to the first one: MB_DEFBUTTON3 on the two
// buttons of Yes/No gives IDYES.
TEST(DefaultMessageBoxAnswer, DefaultButtonOfEachSet) {
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_OK), platform::IDOK);
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_OKCANCEL), platform::IDOK);
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_OKCANCEL | platform::MB_DEFBUTTON2), platform::IDCANCEL);
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_YESNOCANCEL | platform::MB_DEFBUTTON3),
              platform::IDCANCEL);
    EXPECT_EQ(platform::DefaultMessageBoxAnswer(platform::MB_YESNO | platform::MB_DEFBUTTON3), platform::IDYES);
}

}  // namespace
}  // namespace message_boxes_test
