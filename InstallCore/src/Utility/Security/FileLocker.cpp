#include "InstallCore/src/Utility/Security/FileLocker.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "platform/filesystem/FileIdentity.h"
#include "platform/filesystem/ModeAccess.h"
#include "platform/process/ProcessInfo.h"
#include "platform/process/VerifiedLaunch.h"
#include "platform/processlist/PeerProcess.h"
#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <filesystem>

namespace InstallCore {
namespace {

constexpr std::uint32_t kWritableByOthers = 0022;

std::function<void()>& CheckedHook() {
    static std::function<void()> hook;
    return hook;
}

// The owner of the program file this process runs: besides root, the one user whose files it may load or run.
bool RunningProgramOwner(std::uint32_t& owner) {
    std::filesystem::path ignored;
    std::error_code error;
    const platform::UniqueFd image = platform::OpenProcessImage(platform::CurrentProcessId(), ignored, error);
    platform::FileIdentity identity;
    int code = 0;
    if (!image || !platform::QueryFileIdentity(image.Get(), identity, code)) return false;
    owner = identity.Owner;
    return true;
}

void LogLockFailure(const std::wstring& path, int code) {
    CORE_LOG(4, L"LockFile failed for: %ls. Error: %lu", path.c_str(), static_cast<unsigned long>(code));
}

}  // namespace

bool FileLocker::Check(int file, const std::wstring& path, std::string* reason) {
    platform::FileIdentity identity;
    int code = 0;
    std::uint32_t programOwner = 0;
    if (!platform::QueryFileIdentity(file, identity, code) || !RunningProgramOwner(programOwner)) {
        LogLockFailure(path, code);
        if (reason != nullptr) *reason = "its owner could not be read";
        return false;
    }
    if ((identity.Owner != 0 && identity.Owner != programOwner) || (identity.Mode & kWritableByOthers) != 0) {
        LogLockFailure(path, EPERM);
        if (reason != nullptr) {
            *reason = "a user other than root and the installer's owner may change it (mode " +
                      platform::ModeText(static_cast<unsigned>(identity.Mode)) + ", owner uid " +
                      std::to_string(identity.Owner) + ")";
        }
        return false;
    }
    if (!FileValidator::Validate(file, path, reason)) return false;
    if (CheckedHook()) CheckedHook()();
    return true;
}

std::unique_ptr<FileLocker> FileLocker::LockAndValidate(const std::wstring& path) {
    std::error_code error;
    platform::UniqueFd file = platform::OpenFileToCheck(platform::WideToUtf8(path), false, error);
    if (!file) {
        LogLockFailure(path, error.value());
        return nullptr;
    }
    if (!Check(file.Get(), path)) return nullptr;
    return std::make_unique<FileLocker>(std::move(file));
}

void FileLocker::SetCheckedHookForTesting(std::function<void()> hook) { CheckedHook() = std::move(hook); }

}  // namespace InstallCore
