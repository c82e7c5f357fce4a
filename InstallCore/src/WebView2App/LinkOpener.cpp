/*
 * Checks a link and starts the desktop's opener program with it. Open refuses whatever IsOpenable
 * rejects, then picks the program and launches it with the link as the only argument. The test
 * override is shared by the whole process, so both its reader and its writer take the same mutex.
 */
#include "InstallCore/src/WebView2App/LinkOpener.h"

#include "platform/process/Process.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <optional>

namespace InstallCore {
namespace {

constexpr const char* kDefaultOpener = "/usr/bin/xdg-open";

std::mutex& ProgramMutex() {
    static std::mutex mutex;
    return mutex;
}

std::filesystem::path& TestProgram() {
    static std::filesystem::path program;
    return program;
}

}  // namespace

// Taking each byte as unsigned keeps UTF-8 bytes above 0x7f from turning negative and matching the
// <= 0x20 test.
bool LinkOpener::IsOpenable(const std::string& uri) {
    // A link with control characters or spaces is no link a page of ours hands out.
    if (std::any_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; })) return false;
    const std::optional<platform::UrlReading> url = platform::ReadUrl(platform::Utf8ToWide(uri));
    return url && (url->SchemeIs(L"http") || url->SchemeIs(L"https"));
}

bool LinkOpener::Open(const std::string& uri) {
    if (!IsOpenable(uri)) return false;
    std::filesystem::path program = kDefaultOpener;
    {
        // The path is copied under the lock, so the lock is already free when the process starts.
        std::lock_guard lock(ProgramMutex());
        if (!TestProgram().empty()) program = TestProgram();
    }
    platform::ProcessOptions options;
    options.arguments = {uri};
    options.newSession = true;
    options.exitCodeChannel = false;
    std::error_code error;
    platform::Process process = platform::Process::Start(program, options, error);
    // True means the opener was started; its exit code is not looked at.
    return process.IsValid();
}

void LinkOpener::SetProgramForTesting(const std::filesystem::path& program) {
    std::lock_guard lock(ProgramMutex());
    TestProgram() = program;
}

}  // namespace InstallCore
