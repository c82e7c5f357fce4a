/*
 * Checks the texts that a silent installation shows on the console, and the text splitting helper.
 * PrintFlowEvent turns an event name and its JSON payload into a line, and ProgressLine does the
 * same for progress payloads. All the functions tested here are called without an object, so each
 * test is a table of inputs and expected results. An empty result means that there is nothing to
 * print.
 */
#include "QDXInstaller/src/Flows/SilentFlow.h"

#include "platform/text/AsciiText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace silent_flow_console_test {
namespace {

struct PrintCase {
    const char* event;
    std::wstring payload;
    std::wstring expected;
};

TEST(SilentFlowConsole, EventTexts) {
    // The name is recognised in lower case too, as in os.check.succeeded. For OS.Check.Failed the
    // codes 1, 3 and 5 add a reason, while 7, a "3" given as a string and an empty payload leave
    // just the text up to the colon. Incompatible products are joined by single spaces. A progress
    // update gives no text here, because ProgressLine handles its payload.
    const std::vector<PrintCase> cases = {
        {"OS.Check.Started", L"", L"Checking for OS requirements..."},
        {"os.check.succeeded", L"", L"OS requirements are met."},
        {"OverInstall.Check.Failed", L"{}", L"Product has already been installed."},
        {"Install.Failed", LR"({"error_type":2})", L"Installation was unsuccessful."},
        {"Cleanup.Failed", L"", L"Cleanup failed."},
        {"OS.Check.Failed", LR"({"error":3})",
         L"OS requirements are not met: Windows 10's October 2018 Update (Redstone 5) is required"},
        {"OS.Check.Failed", LR"({"error":1})", L"OS requirements are not met: Windows Server isn't supported"},
        {"OS.Check.Failed", LR"({"error":5})", L"OS requirements are not met: Windows 11 is required"},
        {"OS.Check.Failed", LR"({"error":7})", L"OS requirements are not met:"},
        {"OS.Check.Failed", LR"({"error":"3"})", L"OS requirements are not met:"},
        {"OS.Check.Failed", L"", L"OS requirements are not met:"},
        {"External.Product.Check.Failed", LR"({"incompatible_products":["Shield One","Guard"]})",
         L"Incompatible software found: Shield One Guard"},
        {"Internal.Product.Check.Failed", LR"({"other":1})", L"Incompatible software found:"},
        {"Install.Progress.Update", LR"({"type":2})", L""},
        {"Unknown.Event", L"", L""},
    };
    for (const PrintCase& entry : cases) {
        // The event name is added to the message because several rows share this one check.
        EXPECT_EQ(Installer::SilentFlow::PrintFlowEvent(entry.event, entry.payload), entry.expected) << entry.event;
    }
}

TEST(SilentFlowConsole, ProgressLines) {
    // The type picks the words in brackets and progress_percent the number. Without a type the
    // words are Installing files, without a percentage the number is 0, and a payload that is not
    // JSON gives an empty line.
    const std::vector<std::pair<std::wstring, std::wstring>> cases = {
        {LR"({"type":2,"progress_percent":40})", L"Installation is in progress: 40% (Download files)"},
        {LR"({"type":3,"progress_percent":41})", L"Installation is in progress: 41% (Extracting files)"},
        {LR"({"type":4,"progress_percent":42})", L"Installation is in progress: 42% (Installing files)"},
        {LR"({"type":5,"progress_percent":100,"final":true})", L"Installation is in progress: 100% (Launching product)"},
        {LR"({"progress_percent":7})", L"Installation is in progress: 7% (Installing files)"},
        {LR"({"type":2})", L"Installation is in progress: 0% (Download files)"},
        {L"not json", L""},
    };
    for (const auto& [payload, expected] : cases) EXPECT_EQ(Installer::SilentFlow::ProgressLine(payload), expected);
}

TEST(SplitText, PiecesWithAndWithoutEmptyOnes) {
    struct Case {
        std::wstring text;
        wchar_t separator;
        bool skipEmpty;
        std::vector<std::wstring> expected;
    };
    // Empty text gives no pieces at all, even when empty ones are kept. Otherwise each separator
    // ends a piece, so ,,5, splits into two empty pieces, 5 and a final empty one; with skipEmpty
    // only 5 is left. Spaces are not trimmed: the second piece of "1, 5" is " 5".
    const std::vector<Case> cases = {
        {L"", L',', false, {}},
        {L"a", L',', false, {L"a"}},
        {L",,5,", L',', true, {L"5"}},
        {L",,5,", L',', false, {L"", L"", L"5", L""}},
        {L"1.2..3", L'.', false, {L"1", L"2", L"", L"3"}},
        {L"1, 5", L',', true, {L"1", L" 5"}},
    };
    for (const Case& entry : cases) {
        EXPECT_EQ(platform::SplitText(entry.text, entry.separator, entry.skipEmpty), entry.expected);
    }
}

}  // namespace
}  // namespace silent_flow_console_test
