#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/include/WebView/IWebViewFlow.h"
#include "InstallCore/include/WebView/IWebViewPresenter.h"
#include "platform/process/Process.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
class BrowserWindow;
}

namespace presenter_test_support {

// Whether a display is there for the browser; browser tests run under xvfb-run -a.
bool HaveDisplay();

// Why the page's web processes (those below this process) do not run in WebKit's sandbox: none found, or one in
// this process's own mount or pid namespace. Empty when each runs in namespaces of its own.
std::string WebProcessesOutsideTheSandbox();

// The paths of a list the build passes as "first:second".
std::vector<std::filesystem::path> PathList(const std::string& list);

// The page's text of `key` in the culture's strings (<pageFolder>/flow/locales/<culture>.json), with the product's
// name where the text names it ("{product}"); empty when there is none.
std::string PageText(const std::filesystem::path& pageFolder, const std::string& culture, const wchar_t* key);

// Writes a text value of the presenter's test-driver machine setting.
void WriteTestingSetting(const wchar_t* name, const std::string& value);

// A flow that serves pages from a folder (the start page chosen per test) and records the page's messages.
class PageFlow : public InstallCore::IWebViewFlow {
public:
    PageFlow(std::filesystem::path folder, std::string startPage);

    void Start() override { ++started; }
    bool GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) override;
    void Reserved(void*) override {}
    bool GetString(const wchar_t* id, wchar_t*& text) override;
    void FreeString(wchar_t* text) override { delete[] text; }
    void ScriptNotify(const wchar_t* message) override;
    void ReleasePresenter() override { released = true; }

    // Sends `text` to the page's message entry.
    void Reply(const std::string& text);

    InstallCore::IWebViewPresenter* presenter = nullptr;
    std::vector<std::string> messages;
    std::vector<std::string> telemetry;  // the presenter's own events, kept apart from the page's messages
    std::vector<std::wstring> resourcePaths;
    std::function<void(PageFlow&, const std::string&)> onMessage;
    int started = 0;
    bool released = false;

private:
    std::filesystem::path folder_;
    std::string startPage_;
    std::map<std::wstring, std::vector<std::uint8_t>> cache_;
};

// One of the presenter's own events: its name and the members of its data object as JSON texts.
struct TelemetryEvent {
    std::string name;
    std::map<std::string, std::string> data;
};
std::vector<TelemetryEvent> DecodeTelemetry(const std::vector<std::string>& sent);
// The "details" of every status event, in order.
std::vector<std::string> StatusDetails(const std::vector<std::string>& sent);

// For a page message that reads a setting other than `answered`: the parameter of the "failed" answer the page bridge
// gives for a setting the installer does not have. Nothing for any other message.
std::optional<std::string> UnavailableSettingAnswer(const std::string& text, const std::wstring& answered);

class TestController : public InstallCore::IWebViewAppController {
public:
    explicit TestController(PageFlow* flow) : flow_(flow) {}
    bool IsSilentMode() override { return false; }
    bool IsRightToLeft() override { return rightToLeft; }
    bool IsDevToolsEnabled() override { return false; }
    InstallCore::IWebViewFlow* GetFlow(InstallCore::IWebViewPresenter* presenter) override;
    void SetAppError(std::int32_t) override {}
    std::int32_t GetAppError() override { return 0; }
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override {
        width = 640;
        height = 480;
    }
    const wchar_t* GetWorkingDirectory() override { return L"/nonexistent"; }
    bool IsReskinEnabled() override { return true; }

    bool rightToLeft = false;

private:
    PageFlow* flow_;
};

// An X server of its own of the given size ("1024x768"; no window manager: the work area is the screen), so that no
// other test's window shares the screen. It keeps its root properties when a client leaves (-noreset), so a font
// resolution set before the page stays. Display() is empty when it could not start.
class PrivateXServer {
public:
    explicit PrivateXServer(const std::string& size);
    ~PrivateXServer();
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;
    const std::string& Display() const { return display_; }

private:
    platform::Process server_;
    std::string display_;
};

// A window manager on the display (openbox, which the set-up script installs), with its settings and cache in
// `folder`, so that windows get a frame as on a desktop. Managing() is false when it could not start or did not take
// the screen.
class PrivateWindowManager {
public:
    PrivateWindowManager(const std::string& display, const std::filesystem::path& folder);
    ~PrivateWindowManager();
    PrivateWindowManager(const PrivateWindowManager&) = delete;
    PrivateWindowManager& operator=(const PrivateWindowManager&) = delete;
    bool Managing() const { return managing_; }

private:
    platform::Process process_;
    bool managing_ = false;
};

// Runs `program` with `arguments` and the environment added to this one; its exit code, -1 when it could not start,
// -2 when it ran past `bound` (and was ended).
std::int32_t RunFor(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& environment,
                    std::chrono::seconds bound = std::chrono::seconds(45));

// Runs the modern presenter for `controller` until its window closes, giving `created` the window once it exists
// (before the page can post anything); the presenter's test hooks are cleared again before it returns.
std::int32_t RunModernPresenter(TestController& controller, std::function<void(platform::BrowserWindow&)> created);

}  // namespace presenter_test_support
