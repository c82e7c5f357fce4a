/*
 * Finds the running executable's path, folder and file name, and builds a token that describes the
 * rights for a child process. The folder and the file name are both derived from
 * get_process_module_name, and only the folder is cached. duplicate_process_token starts from the
 * current credentials and level, then accepts a label read by ParseSid only if it does not raise
 * that level.
 */
#include "InstallCore/src/Utility/Process/CurrentProcess.h"

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include "Integration/core_log.h"
#include "platform/core/Win32Error.h"
#include "platform/process/ProcessInfo.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/text/TextEncoding.h"

namespace {

constexpr std::uint32_t kMediumIntegrity = 8192;
constexpr std::uint32_t kHighIntegrity = 12288;
constexpr std::uint32_t kMaxIntegrity = 0x7FFFFFFF;
// The kError codes only go to the log; callers of duplicate_process_token see null whichever check
// failed.
constexpr unsigned long kErrorInvalidSid = 1337;
constexpr unsigned long kErrorPrivilegeNotHeld = 1314;
constexpr unsigned long kErrorInvalidParameter = 87;

// "S-1-<authority>-<sub>..." with decimal parts; the authority and the sub-authorities as read.
struct SidText {
    std::uint64_t authority = 0;
    std::vector<std::uint32_t> subAuthorities;
};

// "S-1-16-8192" gives the parts 16 and 8192, that is authority 16 and one sub-authority 8192.
std::optional<SidText> ParseSid(const std::wstring& text) {
    if (text.size() < 4 || (text[0] != L'S' && text[0] != L's') || text[1] != L'-' || text[2] != L'1' ||
        text[3] != L'-') {
        return std::nullopt;
    }
    std::vector<std::uint64_t> parts;
    std::uint64_t value = 0;
    bool digits = false;
    // Runs one step past the last character, so the end of the text closes the final part just as
    // a dash does.
    for (std::size_t i = 4; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == L'-') {
            // Refuses empty parts, as in "S-1-16-" or "S-1-16--5".
            if (!digits) return std::nullopt;
            parts.push_back(value);
            value = 0;
            digits = false;
        } else if (text[i] >= L'0' && text[i] <= L'9') {
            value = value * 10 + static_cast<std::uint64_t>(text[i] - L'0');
            // Checked after each digit, so value stays within 48 bits and the next multiplication
            // by ten cannot overflow 64 bits.
            if (value > 0xFFFFFFFFFFFFull) return std::nullopt;
            digits = true;
        } else {
            return std::nullopt;
        }
    }
    // One authority and at most 15 sub-authorities.
    if (parts.empty() || parts.size() > 16) return std::nullopt;
    SidText sid;
    sid.authority = parts[0];
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // The loop lets every part reach 48 bits, but only the authority may be that wide; without
        // this test the cast would cut the number.
        if (parts[i] > 0xFFFFFFFFull) return std::nullopt;
        sid.subAuthorities.push_back(static_cast<std::uint32_t>(parts[i]));
    }
    return sid;
}

}  // namespace

bool get_process_module_name(std::wstring& path) {
    path.clear();
    std::error_code error;
    const std::filesystem::path module = platform::CurrentExecutablePath(error);
    if (error) {
        CORE_LOG(4, L"get_process_module_name failure. Error - 0x%08X", static_cast<unsigned>(error.value()));
    } else {
        path = platform::Utf8ToWide(module.native());
    }
    CORE_LOG(1, L"get_process_module_name got process module name: %ls", path.c_str());
    return !path.empty();
}

std::wstring get_process_directory() {
    static std::once_flag once;
    static std::wstring directory;
    // Returning early counts as done, so a failure is not tried again. Exceptions must be caught
    // inside: one that left the lambda would keep the flag unset and the next call would run it
    // again.
    std::call_once(once, [] {
        std::wstring module;
        if (!get_process_module_name(module)) return;
        try {
            const std::filesystem::path folder =
                std::filesystem::canonical(std::filesystem::path(platform::WideToUtf8(module)).parent_path());
            if (std::filesystem::is_directory(folder)) {
                directory = platform::Utf8ToWide(folder.native());
                // The root folder already ends in a separator and must not get a second one.
                if (directory.empty() || directory.back() != L'/') directory.push_back(L'/');
            }
        } catch (const std::exception& e) {
            CORE_LOG(1, L"Failed to get execution path. Exception: %hs", e.what());
        }
    });
    return directory;
}

void get_process_file_name(std::wstring& name) {
    try {
        std::wstring module;
        if (!get_process_module_name(module)) return;
        const std::size_t slash = module.find_last_of(L'/');
        // "/opt/app/setup" gives "setup"; a path without a slash is taken whole.
        std::wstring file = slash == std::wstring::npos ? module : module.substr(slash + 1);
        if (!file.empty()) name = std::move(file);
    } catch (const std::exception& e) {
        CORE_LOG(1, L"Failed to get executable name. Exception: %hs", e.what());
    }
}

ProcessTokenHandle duplicate_process_token(const std::wstring& integritySid) {
    auto token = std::make_unique<ProcessToken>();
    token->credentials = platform::CurrentCredentials();
    // The process's own level is one of these two, so no request above 12288 can pass the
    // comparison below.
    token->integrityLevel = platform::IsPrivileged() ? kHighIntegrity : kMediumIntegrity;
    if (integritySid.empty()) return token;

    const auto sid = ParseSid(integritySid);
    if (!sid) {
        CORE_LOG(4, L"ConvertStringSidToSid() failed. Error: %lu", kErrorInvalidSid);
        return nullptr;
    }
    // Only a mandatory label (S-1-16-<level>) can set the level.
    if (sid->authority != 16 || sid->subAuthorities.size() != 1 || sid->subAuthorities[0] > kMaxIntegrity) {
        CORE_LOG(4, L"SetTokenInformation() failed. Error: %lu", kErrorInvalidParameter);
        return nullptr;
    }
    const std::uint32_t level = sid->subAuthorities[0];
    // Rights can be kept or lowered, never raised: a medium process asking for "S-1-16-12288" gets
    // null.
    if (level > token->integrityLevel) {
        CORE_LOG(4, L"SetTokenInformation() failed. Error: %lu", kErrorPrivilegeNotHeld);
        return nullptr;
    }
    // A privileged process asking for 8192 gets the desktop user's credentials, while 12288 keeps
    // the current ones.
    if (level < kHighIntegrity) token->credentials = platform::DesktopUserCredentials();
    token->integrityLevel = level;
    return token;
}
