#include "InstallCore/src/Utility/Security/FileValidator.h"

#include "InstallCore/src/Utility/Security/CodeIntegrity.h"
#include "Integration/core_log.h"
#include "cv-av-sig-lib/trust/trust_validate.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/filesystem/FileIdentity.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace InstallCore {
namespace {

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorPathNotFound = 3;
constexpr std::uint32_t kFileTypeMask = 0170000;
constexpr std::uint32_t kRegularFile = 0100000;

// The Windows error a path that cannot be examined gives, as a file open answers: a missing one is 2 when its folder
// exists and 3 otherwise.
int MissingPathError(const std::filesystem::path& path, std::error_code error) {
    if (error != std::errc::no_such_file_or_directory) {
        return static_cast<int>(platform::Win32ErrorFromErrorCode(error, {platform::errno_meaning::kPathThroughAFile}));
    }
    std::error_code ignored;
    return std::filesystem::is_directory(path.parent_path(), ignored) ? kErrorFileNotFound : kErrorPathNotFound;
}

// Logs why the file fails the check; `reason`, when given, gets the same words.
void SayFailed(const std::wstring& path, const std::string& why, std::string* reason) {
    CORE_LOG(4, L"Digital signature validation failed for: %ls. Error: %hs", path.c_str(), why.c_str());
    if (reason != nullptr) *reason = why;
}

std::string InvalidFile(int code) { return "invalid file (Windows error " + std::to_string(code) + ")"; }

bool Decide(const std::wstring& path, const core_tech::v1::outcome<bool>& verdict, bool testSigning,
            std::string* reason = nullptr) {
    if (verdict && *verdict) return true;
    SayFailed(path, verdict ? "not signed by Corvane" : "validation API error", reason);
    if (testSigning) CORE_LOG(6, L"Test signing lets %ls pass", path.c_str());
    return testSigning;
}

}  // namespace

bool FileValidator::Validate(const std::wstring& path) {
    return ValidateWith(path, CodeIntegrity::IsTestSigningEnabled());
}

bool FileValidator::Validate(int file, const std::wstring& path, std::string* reason) {
    return ValidateWith(file, path, CodeIntegrity::IsTestSigningEnabled(), reason);
}

bool FileValidator::Validate(std::span<const std::uint8_t> bytes, const std::wstring& path) {
    return ValidateWith(bytes, path, CodeIntegrity::IsTestSigningEnabled());
}

bool FileValidator::ValidateWith(std::span<const std::uint8_t> bytes, const std::wstring& path, bool testSigning) {
    if (bytes.empty()) {
        SayFailed(path, InvalidFile(kErrorFileNotFound), nullptr);
        return false;
    }
    return Decide(path, ctp::trust::validate(path, bytes), testSigning);
}

bool FileValidator::ValidateWith(const std::wstring& path, bool testSigning) {
    const std::filesystem::path native = platform::WideToUtf8(path);
    std::error_code error;
    const auto status = std::filesystem::status(native, error);
    if (error || status.type() == std::filesystem::file_type::not_found) {
        SayFailed(path, InvalidFile(error ? MissingPathError(native, error) : kErrorFileNotFound), nullptr);
        return false;
    }
    if (status.type() == std::filesystem::file_type::directory) {
        SayFailed(path, "not a file", nullptr);
        return false;
    }
    return Decide(path, ctp::trust::validate(path), testSigning);
}

void FileValidator::Prefetch(const std::wstring& path) {
    int error = 0;
    const platform::UniqueFd file = platform::OpenFileForReading(platform::WideToUtf8(path), error);
    if (!file) return;
    platform::FileIdentity identity;
    if (!platform::QueryFileIdentity(file.Get(), identity, error) || (identity.Mode & kFileTypeMask) != kRegularFile) {
        return;
    }
    static_cast<void>(ctp::trust::validate(path, file.Get()));
}

void FileValidator::Prepare() {
    try {
        ctp::trust::trust_state& state = ctp::trust::get_state();
        static_cast<void>(state.contents().refresh_content(state.contents().newest_content(state.builtin())));
    } catch (...) {
        // Only a head start: the first check loads the content itself and says why it could not.
    }
}

bool FileValidator::ValidateWith(int file, const std::wstring& path, bool testSigning, std::string* reason) {
    platform::FileIdentity identity;
    int error = 0;
    if (!platform::QueryFileIdentity(file, identity, error)) {
        SayFailed(path, InvalidFile(error), reason);
        return false;
    }
    if ((identity.Mode & kFileTypeMask) != kRegularFile) {
        SayFailed(path, "not a file", reason);
        return false;
    }
    // Judged through the descriptor alone, so the file checked is the file the caller goes on to use.
    const core_tech::v1::outcome<bool> verdict = ctp::trust::validate(path, file);
    return Decide(path, verdict, testSigning, reason);
}

}  // namespace InstallCore
