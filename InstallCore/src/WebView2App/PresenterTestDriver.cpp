/*
 * Connects a test run to the page through two environment variables, one naming a script file and
 * one a picture folder. When a variable is unset or empty, its half does nothing. For pictures,
 * the page posts a name, the window writes a snapshot, and a script call tells the page how it
 * went.
 */
#include "InstallCore/src/WebView2App/PresenterTestDriver.h"

#include "InstallCore/src/WebView2App/ScriptText.h"
#include "Integration/core_log.h"
#include "platform/EnvironmentVariables.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>

namespace InstallCore {

std::string PresenterTestDriver::DriverScript() {
    const std::optional<std::string> file = platform::ReadEnvironmentVariable(kScriptVariable);
    if (!file || file->empty()) return {};
    std::ifstream input(*file, std::ios::binary);
    // A file that cannot be opened also ends up as an empty script.
    std::string script{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (!input.eof() && input.fail()) script.clear();
    CORE_LOG(2, L"Test run: driver script of %zu bytes added to the page", script.size());
    return script;
}

// The name comes from the page and becomes a file name; without dots or slashes it cannot point
// outside the folder.
bool PresenterTestDriver::IsPictureName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

void PresenterTestDriver::Attach(platform::BrowserWindow& window, std::function<void(std::string)> runScript) {
    const std::optional<std::string> folder = platform::ReadEnvironmentVariable(kScreenshotVariable);
    if (!folder || folder->empty()) return;
    CORE_LOG(2, L"Test run: screenshots of the page go to %hs", folder->c_str());
    // The handler keeps this bare pointer, so the window must outlive any call to it.
    platform::BrowserWindow* target = &window;
    const std::filesystem::path base = *folder;
    window.AddTestMessageHandler(kScreenshotHandler, [target, base, runScript](const std::string& name) {
        // The && skips the call when the page defines no such function. For home-1 the finished
        // script ends in ("home-1", true); once home-1.png is written. Refused names are echoed
        // too, hence the quoting.
        const std::string answer = "window.qdxTestScreenshotTaken && window.qdxTestScreenshotTaken(" +
                                   ToScriptStringLiteral(name) + ", ";
        if (!IsPictureName(name)) {
            runScript(answer + "false);");
            return;
        }
        std::error_code error;
        std::filesystem::create_directories(base, error);
        target->SnapshotForTestingAsync(base / (name + ".png"), [answer, runScript](bool written) {
            runScript(answer + (written ? "true);" : "false);"));
        });
    });
}

}  // namespace InstallCore
