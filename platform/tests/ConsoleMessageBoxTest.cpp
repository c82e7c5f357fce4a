/*
 * Checks which button a message box answers with on the console when the QDX_MESSAGE_BOX variable
 * steers it. Each table row pairs a setting and a box style with the expected answer; the fixture
 * forces console boxes, and the test body sets the variable before it opens the box. Both the
 * variable and the forced mode outlive a single test, so teardown resets them.
 */
#include "platform/messagebox/MessageBox.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace console_message_box_test {
namespace {

struct AnswerCase {
    const char* name;
    const char* mode;  // QDX_MESSAGE_BOX
    std::uint32_t style;
    int answer;
};

class ConsoleAnswer : public ::testing::TestWithParam<AnswerCase> {
protected:
    void SetUp() override { platform::ForceConsoleMessageBoxes(true); }
    // GoogleTest runs this even when the ASSERT in the body returns early, so a row's setting does
    // not leak into later tests.
    void TearDown() override {
        ::unsetenv("QDX_MESSAGE_BOX");
        platform::ForceConsoleMessageBoxes(false);
    }
};

// A box on the console takes the button the setting names when the box has it, and its default button otherwise.
TEST_P(ConsoleAnswer, TakesTheNamedButtonOrTheDefault) {
    const AnswerCase& c = GetParam();
    // The final 1 replaces a value inherited from the shell; with 0 that value would stay and
    // decide the answer.
    ASSERT_EQ(::setenv("QDX_MESSAGE_BOX", c.mode, 1), 0);
    EXPECT_EQ(platform::MessageBoxW(L"Install in the background instead?", L"Setup", c.style), c.answer);
}

// A named button beats the style's default: with MB_DEFBUTTON2, "console" gives IDCANCEL but
// "console:ok" gives IDOK.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConsoleAnswer,
    ::testing::Values(
        AnswerCase{"PlainConsoleTakesTheDefault", "console", platform::MB_OKCANCEL, platform::IDOK},
        AnswerCase{"PlainConsoleTakesTheSecondDefault", "console", platform::MB_OKCANCEL | platform::MB_DEFBUTTON2,
                   platform::IDCANCEL},
        AnswerCase{"CancelDeclines", "console:cancel", platform::MB_OKCANCEL, platform::IDCANCEL},
        AnswerCase{"OkAccepts", "console:ok", platform::MB_OKCANCEL | platform::MB_DEFBUTTON2, platform::IDOK},
        AnswerCase{"NoOfYesNoCancel", "console:no", platform::MB_YESNOCANCEL, platform::IDNO},
        AnswerCase{"IgnoreOfAbortRetryIgnore", "console:ignore", platform::MB_ABORTRETRYIGNORE, platform::IDIGNORE},
        AnswerCase{"RetryOfRetryCancel", "console:retry", platform::MB_RETRYCANCEL | platform::MB_DEFBUTTON2,
                   platform::IDRETRY},
        AnswerCase{"AButtonTheBoxLacksGivesTheDefault", "console:cancel", platform::MB_YESNO, platform::IDYES},
        AnswerCase{"CancelOfAnOkBoxIsOk", "console:cancel", platform::MB_OK, platform::IDOK},
        AnswerCase{"AnUnknownNameGivesTheDefault", "console:maybe", platform::MB_OKCANCEL, platform::IDOK},
        AnswerCase{"NamesAreExact", "console:Cancel", platform::MB_OKCANCEL, platform::IDOK},
        AnswerCase{"AnEmptyNameGivesTheDefault", "console:", platform::MB_OKCANCEL, platform::IDOK}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace console_message_box_test
