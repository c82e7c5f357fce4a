/*
 * Lets a test run steer the installer's page and collect what it shows, driven by two strings of
 * the machine's settings. Enable gives BrowserPresenter two callbacks: DriverScript yields the
 * text of a script file, and Attach registers a handler for pictures and one for text records on
 * the browser window. Both handlers check the name the page sent, deliver the content, and answer
 * with a script call that carries the name and the outcome. Content is written straight into the
 * test's folder, or, where that folder holds the socket, sent through it as one framed message.
 */
#include "InstallCore/src/WebView2App/TestDriver/PresenterTestDriver.h"

#include "InstallCore/src/WebView2App/BrowserPresenter.h"
#include "InstallCore/src/WebView2App/ScriptText.h"
#include "Integration/core_log.h"
#include "platform/com/LocalSocket.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/registry/Registry.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

namespace InstallCore {
namespace {

// A string of the testing setting; nullopt on a machine without it.
std::optional<std::string> TestingSetting(const wchar_t* name) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, PresenterTestDriver::kSettingKey, 0,
                               platform::KEY_QUERY_VALUE | platform::KEY_WOW64_64KEY, &key) != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    platform::DWORD type = 0;
    platform::DWORD size = 0;
    std::optional<std::string> value;
    // The first query passes no buffer and learns the type and the byte count; the second fills a
    // buffer of that size. A value of another type leaves the result at nullopt.
    if (platform::RegQueryValueEx(key, name, nullptr, &type, nullptr, &size) == platform::ERROR_SUCCESS &&
        type == platform::REG_SZ) {
        std::vector<std::uint8_t> data(size);
        if (platform::RegQueryValueEx(key, name, nullptr, &type, data.data(), &size) == platform::ERROR_SUCCESS) {
            // A stored string can carry its terminator: the bytes 61 00 00 00 decode to "a" plus a
            // zero character, which the loop strips. An empty string stays a value here, and both
            // callers treat it like a missing one.
            std::wstring text = platform::Utf16LeBytesToWide(data.data(), size);
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            value = platform::WideToUtf8(text);
        }
    }
    platform::RegCloseKey(key);
    return value;
}

constexpr const char* kSinkName = "sink";

// A host that sees the test's folder read-only (a transient uid's) hands each file to the test through the socket
// "sink" there: its name, a line break, its size in decimal, a line break, its bytes.
bool HasSink(const std::filesystem::path& folder) {
    std::error_code error;
    // The overload with an error code makes a missing folder or entry count as no sink instead of
    // throwing.
    return std::filesystem::is_socket(folder / kSinkName, error);
}

// True means that the header and all the content were written to the socket; no answer is read
// back.
bool SendToSink(const std::filesystem::path& folder, const std::string& name, std::string_view content) {
    int code = 0;
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(folder, code);
    if (!folderFd) return false;
    std::error_code error;
    const platform::UniqueFd sink = platform::ConnectLocalStream(folderFd.Get(), kSinkName, error);
    // The size counts bytes, not characters: the name "welcome.txt" with the content "hello" goes
    // out as "welcome.txt\n5\nhello".
    const std::string header = name + "\n" + std::to_string(content.size()) + "\n";
    const bool sent = sink && platform::WriteAll(sink.Get(), header.data(), header.size()) &&
                      platform::WriteAll(sink.Get(), content.data(), content.size());
    // Runs after a failed write too, so a connected stream is shut down on both outcomes.
    if (sink) platform::ShutdownLocalStream(sink.Get());
    return sent;
}

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadWhole(const std::filesystem::path& file) {
    std::ifstream input(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
}

}  // namespace

void PresenterTestDriver::Enable() {
    BrowserPresenter::SetPageTestDriver({&DriverScript, &Attach});
}

std::string PresenterTestDriver::DriverScript() {
    const std::optional<std::string> file = TestingSetting(kScriptValue);
    if (!file || file->empty()) return {};
    std::ifstream input(*file, std::ios::binary);
    std::string script{std::istreambuf_iterator<char>(input), std::istreambuf_iterator<char>()};
    if (!input.eof() && input.fail()) script.clear();
    CORE_LOG(2, L"Test run: driver script of %zu bytes added to the page", script.size());
    return script;
}

// The name becomes part of a file name and the first line of the sink's header. With no '/', '.'
// or line break accepted, it stays one path component below the folder and cannot end that line
// early. "over-progress" passes, "Welcome" fails for its capital.
bool PresenterTestDriver::IsPictureName(const std::string& name) {
    return !name.empty() && name.size() <= 64 && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

bool PresenterTestDriver::WriteRecord(const std::filesystem::path& folder, const std::string& message) {
    const std::size_t lineBreak = message.find('\n');
    // A missing line break is ruled out first because the size check computes with its position.
    // For "a\nhi" the break is at 1 and the text has 4 - 1 - 1 = 2 bytes. Further line breaks
    // belong to the text.
    if (lineBreak == std::string::npos || !IsPictureName(message.substr(0, lineBreak)) ||
        message.size() - lineBreak - 1 > kRecordLimit) {
        return false;
    }
    const std::string name = message.substr(0, lineBreak) + ".txt";
    // This view points into `message`, which outlives both ways of writing it.
    const std::string_view content = std::string_view(message).substr(lineBreak + 1);
    if (HasSink(folder)) return SendToSink(folder, name, content);
    std::error_code error;
    // The outcome is not examined here; the write below decides what is returned.
    std::filesystem::create_directories(folder, error);
    return platform::WriteFileAtomically(folder / name, content, platform::AtomicFileOptions{}, error);
}

void PresenterTestDriver::Attach(platform::BrowserWindow& window, std::function<void(std::string)> runScript) {
    const std::optional<std::string> folder = TestingSetting(kScreenshotValue);
    if (!folder || folder->empty()) return;
    CORE_LOG(2, L"Test run: screenshots of the page go to %hs", folder->c_str());
    // The handlers run after this call has returned, so they hold copies of the folder and of
    // runScript. The window is held by bare pointer and must be alive when a handler uses it.
    platform::BrowserWindow* target = &window;
    const std::filesystem::path base = *folder;
    window.AddTestMessageHandler(kRecordHandler, [base, runScript](const std::string& message) {
        const bool written = WriteRecord(base, message);
        // The page is answered for a refused record too. Without a line break, find returns npos
        // and the whole message comes back as the name. The leading test of the function makes the
        // answer do nothing on a page that does not define it.
        runScript(std::string("window.qdxTestRecorded && window.qdxTestRecorded(") +
                  ToScriptStringLiteral(message.substr(0, message.find('\n'))) + (written ? ", true);" : ", false);"));
    });
    window.AddTestMessageHandler(kScreenshotHandler, [target, base, runScript](const std::string& name) {
        // Left open at the last argument; each path below completes it with "true);" or "false);".
        // The name is not checked yet, so it goes in as a script literal.
        const std::string answer = "window.qdxTestScreenshotTaken && window.qdxTestScreenshotTaken(" +
                                   ToScriptStringLiteral(name) + ", ";
        if (!IsPictureName(name)) {
            runScript(answer + "false);");
            return;
        }
        std::error_code error;
        if (!HasSink(base)) {
            std::filesystem::create_directories(base, error);
            target->SnapshotForTestingAsync(base / (name + ".png"), [answer, runScript](bool written) {
                runScript(answer + (written ? "true);" : "false);"));
            });
            return;
        }
        // Through the host's own temporary folder to the sink.
        const std::filesystem::path own = std::filesystem::temp_directory_path(error) / ("qdx-shot-" + name + ".png");
        // The callback owns copies of all it needs because it may run after the handler has
        // returned.
        target->SnapshotForTestingAsync(own, [answer, runScript, base, name, own](bool written) {
            // A failed snapshot ends the condition at once, so a file left at that path by an
            // earlier run is not sent as the new picture.
            const bool sent = written && SendToSink(base, name + ".png", ReadWhole(own));
            std::error_code ignored;
            std::filesystem::remove(own, ignored);
            runScript(answer + (sent ? "true);" : "false);"));
        });
    });
}

}  // namespace InstallCore
