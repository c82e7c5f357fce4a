/*
 * Supplies what the presenter tests share: a flow that serves pages from disk and records
 * messages, decoders for the presenter's own events, settings, and helper processes such as an X
 * server and a window manager. In a run, the controller hands its PageFlow to the presenter and
 * stores the presenter in it; resources are then pulled through GetResource, messages arrive in
 * ScriptNotify, and Reply sends text back to the page. The flow outlives the run, so tests read
 * its recordings afterwards. The process helpers end what they started, with bounded waits.
 */
#include "InstallCore/src/WebView2App/tests/PresenterTestSupport.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/WebView2App.h"
#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"
#include "platform/browser/TestDesktop.h"
#include "platform/registry/Registry.h"
#include "platform/testing/ProcessNamespaces.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace presenter_test_support {

// Looks only at whether a variable is set, not at whether a display answers; an empty value counts
// as set.
bool HaveDisplay() {
    return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
}

// For "a:b" the loop takes "a" and moves start to 2, and the rest, "b", is added after it. An
// empty list therefore gives one empty path, not none, and a path cannot itself contain a colon.
std::vector<std::filesystem::path> PathList(const std::string& list) {
    std::vector<std::filesystem::path> paths;
    std::size_t start = 0;
    for (std::size_t end; (end = list.find(':', start)) != std::string::npos; start = end + 1) {
        paths.emplace_back(list.substr(start, end - start));
    }
    paths.emplace_back(list.substr(start));
    return paths;
}

std::string WebProcessesOutsideTheSandbox() {
    using namespace platform::testing;
    const ProcessPlace host = PlaceOf(OwnProcessId());
    // Linux keeps 15 characters of a process name, so the final letter of WebKitWebProcess is
    // missing here.
    const std::vector<std::uint32_t> webProcesses = DescendantsNamed(OwnProcessId(), "WebKitWebProces");
    // Finding nothing must count as a problem, since an empty result means that the sandbox is in
    // place.
    if (webProcesses.empty()) return "no web process found";
    std::string problems;
    for (const std::uint32_t pid : webProcesses) {
        const ProcessPlace web = PlaceOf(pid);
        // Sharing either namespace is enough to be reported; both must differ from this process's
        // own.
        if (web.mountNamespace == host.mountNamespace || web.pidNamespace == host.pidNamespace) {
            problems += "web process " + std::to_string(pid) + " shares the host's namespaces (" + web.mountNamespace +
                        ", " + web.pidNamespace + "); ";
        }
    }
    return problems;
}

std::string PageText(const std::filesystem::path& pageFolder, const std::string& culture, const wchar_t* key) {
    std::ifstream file(pageFolder / "flow/locales" / (culture + ".json"), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    InstallCore::JSONParser strings;
    std::wstring text;
    if (!strings.Parse(platform::Utf8ToWide(bytes)) || !strings.GetString(key, text)) return {};
    std::string shown = platform::WideToUtf8(text);
    const std::string placeholder = "{product}";
    // Each search starts again at the front, so the inserted name must not contain the placeholder
    // or the loop would not end.
    for (std::size_t at; (at = shown.find(placeholder)) != std::string::npos;) {
        shown.replace(at, placeholder.size(), "Corvane QDX");
    }
    return shown;
}

PageFlow::PageFlow(std::filesystem::path folder, std::string startPage)
    : folder_(std::move(folder)), startPage_(std::move(startPage)) {}

// Maps a path such as "flow\css\a.css" to css/a.css in the folder, and "flow\index.html" to the
// start page chosen by the test. The path is recorded first, so refused and missing requests show
// in resourcePaths too. On failure data and size are left untouched.
bool PageFlow::GetResource(const wchar_t* path, const std::uint8_t*& data, std::uint32_t& size) {
    const std::wstring key = path;
    resourcePaths.push_back(key);
    auto found = cache_.find(key);
    if (found == cache_.end()) {
        std::string relative = platform::WideToUtf8(key);
        if (relative.rfind("flow\\", 0) != 0) return false;
        relative = relative.substr(5);
        std::replace(relative.begin(), relative.end(), '\\', '/');
        if (relative == "index.html") relative = startPage_;
        std::ifstream file(folder_ / relative, std::ios::binary);
        if (!file) return false;
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        found = cache_.emplace(key, std::move(bytes)).first;
    }
    // The caller gets a pointer into the cache, not a copy. Map entries do not move when others
    // are added and are not changed once stored, so the pointer holds as long as the flow does.
    data = found->second.data();
    size = static_cast<std::uint32_t>(found->second.size());
    return true;
}

bool PageFlow::GetString(const wchar_t* id, wchar_t*& text) {
    if (std::wcscmp(id, L"window.title") != 0) return false;
    const std::wstring title = L"Presenter test";
    // Allocated with new[] to match the delete[] in FreeString; the extra element holds the
    // terminating zero, which the copy below includes.
    text = new wchar_t[title.size() + 1];
    std::copy(title.c_str(), title.c_str() + title.size() + 1, text);
    return true;
}

// Sorts by the literal start of the text, so it depends on type and sender coming first and in
// that order. The presenter's own events return early and do not reach onMessage.
void PageFlow::ScriptNotify(const wchar_t* message) {
    const std::string text = platform::WideToUtf8(message);
    // The presenter's own events come as requests of the sender "WebViewApp".
    if (text.rfind("{\"type\":\"request\",\"sender\":\"WebViewApp\"", 0) == 0) {
        telemetry.push_back(text);
        return;
    }
    // Recorded before the callback, so the callback already finds its own message in the list.
    messages.push_back(text);
    if (onMessage) onMessage(*this, text);
}

// The presenter pointer is null until GetFlow sets it, so this can be called only once a run has
// begun, typically from onMessage.
void PageFlow::Reply(const std::string& text) {
    const std::wstring argument = platform::Utf8ToWide(text);
    const wchar_t* arguments[] = {argument.c_str(), L"ignored"};
    presenter->InvokeScriptAsync(L"processMessage", arguments, 2);
}

// An event is JSON nested three deep: the envelope's param is a string holding JSON, and that
// object's data is again such a string. A text that fails at any layer becomes an "undecodable: "
// event instead of being dropped, so positions still match the input and a test sees the failure.
std::vector<TelemetryEvent> DecodeTelemetry(const std::vector<std::string>& sent) {
    std::vector<TelemetryEvent> events;
    for (const std::string& text : sent) {
        InstallCore::JSONParser envelope;
        InstallCore::JSONParser inner;
        InstallCore::JSONParser data;
        std::wstring param;
        std::wstring name;
        std::wstring dataText;
        if (!envelope.Parse(platform::Utf8ToWide(text)) || !envelope.GetString(L"param", param) ||
            !inner.Parse(param) || !inner.GetString(L"name", name) || !inner.GetString(L"data", dataText) ||
            !data.Parse(dataText)) {
            events.push_back({"undecodable: " + text, {}});
            continue;
        }
        TelemetryEvent event{platform::WideToUtf8(name), {}};
        // Only these members are copied, and absent ones are left out of the map; a test that
        // needs another member must add it here.
        for (const wchar_t* key : {L"result", L"duration", L"details", L"uri", L"id", L"success", L"partial_data"}) {
            std::wstring value;
            if (data.GetValueAsString(key, value)) event.data[platform::WideToUtf8(key)] = platform::WideToUtf8(value);
        }
        events.push_back(std::move(event));
    }
    return events;
}

std::vector<std::string> StatusDetails(const std::vector<std::string>& sent) {
    std::vector<std::string> details;
    for (const TelemetryEvent& event : DecodeTelemetry(sent)) {
        // Each entry has the form details=result. Both members must be present, as at() throws
        // when one is missing.
        if (event.name == "Telemetry.WebView.Status") details.push_back(event.data.at("details") + "=" + event.data.at("result"));
    }
    return details;
}

InstallCore::IWebViewFlow* TestController::GetFlow(InstallCore::IWebViewPresenter* presenter) {
    // The step that makes Reply and Exit usable from the flow's callbacks.
    flow_->presenter = presenter;
    return flow_;
}

void WriteTestingSetting(const wchar_t* name, const std::string& value) {
    platform::HKEY key = nullptr;
    // A failed ASSERT leaves only this helper, not the calling test, which then goes on without
    // the setting.
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, InstallCore::PresenterTestDriver::kSettingKey, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(platform::Utf8ToWide(value));
    // REG_SZ data is UTF-16 with its terminator counted in the size: "a" becomes 61 00 00 00, 4
    // bytes.
    bytes.insert(bytes.end(), {0, 0});
    EXPECT_EQ(platform::RegSetValueEx(key, name, 0, platform::REG_SZ, bytes.data(),
                                      static_cast<platform::DWORD>(bytes.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

// The setting's name is matched as a substring of param, so a parameter that merely contains
// `answered` also counts as answered and gives nothing. The request's own param goes back
// unchanged in the failure.
std::optional<std::string> UnavailableSettingAnswer(const std::string& text, const std::wstring& answered) {
    InstallCore::JSONParser request;
    std::wstring category;
    std::wstring param;
    if (!request.Parse(platform::Utf8ToWide(text)) || !request.GetString(L"category", category) ||
        category != L"setting" || !request.GetString(L"param", param) || param.find(answered) != std::wstring::npos) {
        return std::nullopt;
    }
    InstallCore::JSONParser failure;
    failure.SetString(L"action", L"get");
    failure.SetString(L"param", param);
    failure.SetString(L"reason", L"setting is unavailable");
    return platform::WideToUtf8(failure.ToString());
}

// With -displayfd the server picks a free display itself and writes its number to the pipe, which
// avoids clashes between tests running at once. On failure the display stays empty, and a server
// that did start is still ended by the destructor.
PrivateXServer::PrivateXServer(const std::string& size) {
    int fds[2];
    if (pipe(fds) != 0) return;
    platform::ProcessOptions options;
    options.arguments = {"-displayfd", std::to_string(fds[1]), "-screen", "0", size + "x24", "-nolisten", "tcp", "-noreset"};
    options.inheritedFds = {fds[1]};
    options.exitCodeChannel = false;
    std::error_code error;
    server_ = platform::Process::Start("/usr/bin/Xvfb", options, error);
    // With our copy of the write end closed, a server that dies early shows as end of file in the
    // loop below instead of using up the whole wait.
    close(fds[1]);
    // The server writes the number and its newline apart; closing our end between the two ends the server.
    std::string number;
    // Reads until the newline, because one read may return only part of the number. Each wait is
    // limited to 20 seconds, and the size check stops output that has no line break.
    while (server_.IsValid() && number.find('\n') == std::string::npos && number.size() < 16) {
        pollfd ready{fds[0], POLLIN, 0};
        char buffer[16];
        if (poll(&ready, 1, 20000) != 1) break;
        const ssize_t got = read(fds[0], buffer, sizeof buffer);
        if (got <= 0) break;
        number.append(buffer, static_cast<std::size_t>(got));
    }
    // Without the newline the number may be incomplete, so it is not used. "12\n" gives ":12", and
    // an empty line gives nothing.
    if (const auto end = number.find('\n'); end != std::string::npos && end > 0) display_ = ":" + number.substr(0, end);
    close(fds[0]);
}

PrivateXServer::~PrivateXServer() {
    if (!server_.IsValid()) return;
    server_.Terminate();
    server_.Wait(std::chrono::seconds(10));
}

PrivateWindowManager::PrivateWindowManager(const std::string& display, const std::filesystem::path& folder) {
    platform::ProcessOptions options;
    options.arguments = {"--sm-disable"};
    // Points openbox at the test's own folder, so the user's configuration does not affect the
    // window frames.
    options.environment = {{"DISPLAY", display},
                           {"XDG_CONFIG_HOME", (folder / "config").string()},
                           {"XDG_CACHE_HOME", (folder / "cache").string()}};
    options.exitCodeChannel = false;
    std::error_code error;
    process_ = platform::Process::Start("/usr/bin/openbox", options, error);
    // Rounds of 50 ms: far beyond a manager's start on a loaded machine.
    managing_ = process_.IsValid() && platform::WaitForWindowManagerForTesting(display, 600);
}

PrivateWindowManager::~PrivateWindowManager() {
    if (!process_.IsValid()) return;
    process_.Terminate();
    process_.Wait(std::chrono::seconds(10));
}

std::int32_t RunFor(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                    const std::vector<std::pair<std::string, std::string>>& environment, std::chrono::seconds bound) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.environment = environment;
    std::error_code error;
    platform::Process process = platform::Process::Start(program, options, error);
    if (!process.IsValid()) return -1;
    const platform::ProcessWaitResult result = process.Wait(bound);
    // A timed-out program is ended and then waited for again, so it does not keep running beside
    // later tests.
    if (result.status != platform::ProcessWaitStatus::Finished) {
        process.Terminate();
        process.Wait(std::chrono::seconds(10));
        return -2;
    }
    return result.exitCode;
}

// The hooks belong to the class, not to one presenter, so they must be in place before Run creates
// the window.
std::int32_t RunModernPresenter(TestController& controller, std::function<void(platform::BrowserWindow&)> created) {
    InstallCore::BrowserPresenter::TestHooks hooks;
    hooks.windowCreated = std::move(created);
    InstallCore::BrowserPresenter::SetTestHooks(hooks);
    InstallCore::WebView2App presenter(&controller);
    const std::int32_t result = presenter.Run(1);
    // Keeps a later presenter from calling `created`, whose captured variables may be gone by
    // then.
    InstallCore::BrowserPresenter::SetTestHooks({});
    return result;
}

}  // namespace presenter_test_support
