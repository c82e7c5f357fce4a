#pragma once

#include "platform/browser/BrowserWindow.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>

namespace InstallCore {

// Test runs only: a test that starts the whole installer drives the page through a script of its own and asks for
// pictures of the screens. Built only into the test programs and the presenters' test variants (never into the
// shipped presenters), and there off unless the machine's setting names them: HKLM "SOFTWARE\Corvane\QDX\Testing"
// (64-bit view), strings "PresenterScript" (a script file run in the page after the page's own) and
// "PresenterScreenshots" (the folder pictures are written to). Only root writes the machine's settings, and a test
// gives each run a machine root of its own; the UI host passes the machine root on to the presenter.
class PresenterTestDriver {
public:
    // Makes the presenters of this process ask the driver (the test variants call it when their export is entered).
    static void Enable();

    static constexpr const wchar_t* kSettingKey = L"SOFTWARE\\Corvane\\QDX\\Testing";
    static constexpr const wchar_t* kScriptValue = L"PresenterScript";
    static constexpr const wchar_t* kScreenshotValue = L"PresenterScreenshots";
    // The page posts a picture's name to this handler; the answer calls qdxTestScreenshotTaken(name, written).
    static constexpr const char* kScreenshotHandler = "qdxTestScreenshot";
    // The page posts "<name>\n<text>" to this handler: the text goes to <name>.txt beside the pictures (what the
    // page showed with a picture, what the installer told it). Written whole; at most kRecordLimit bytes.
    static constexpr const char* kRecordHandler = "qdxTestRecord";
    static constexpr std::size_t kRecordLimit = 256 * 1024;

    // The driver script's text; empty when none is set or it cannot be read.
    static std::string DriverScript();
    // Registers the screenshot handler when a folder is set. `runScript` runs an answer in the page later, on the
    // main thread, and only while the presenter still lives.
    static void Attach(platform::BrowserWindow& window, std::function<void(std::string script)> runScript);
    // Writes a record the page posted ("<name>\n<text>"); false for a bad name, an oversized text or a failed write.
    static bool WriteRecord(const std::filesystem::path& folder, const std::string& message);
    // A picture name the handler accepts: 1 to 64 of a-z, 0-9 and '-'.
    static bool IsPictureName(const std::string& name);
};

}  // namespace InstallCore
