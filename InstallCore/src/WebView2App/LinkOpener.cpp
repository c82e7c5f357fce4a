#include "InstallCore/src/WebView2App/LinkOpener.h"

#include "platform/process/Process.h"
#include "platform/text/AsciiText.h"

#include <algorithm>
#include <cctype>
#include <mutex>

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

bool LinkOpener::IsOpenable(const std::string& uri) {
    const std::string lower = platform::FoldedAscii(uri.substr(0, 8));
    const bool web = lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
    if (!web) return false;
    // A link with control characters or spaces is no link a page of ours hands out.
    return std::none_of(uri.begin(), uri.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

bool LinkOpener::Open(const std::string& uri) {
    if (!IsOpenable(uri)) return false;
    std::filesystem::path program = kDefaultOpener;
    {
        std::lock_guard lock(ProgramMutex());
        if (!TestProgram().empty()) program = TestProgram();
    }
    platform::ProcessOptions options;
    options.arguments = {uri};
    options.newSession = true;
    options.exitCodeChannel = false;
    std::error_code error;
    platform::Process process = platform::Process::Start(program, options, error);
    return process.IsValid();
}

void LinkOpener::SetProgramForTesting(const std::filesystem::path& program) {
    std::lock_guard lock(ProgramMutex());
    TestProgram() = program;
}

}  // namespace InstallCore
