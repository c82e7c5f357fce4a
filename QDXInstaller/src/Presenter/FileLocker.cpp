/*
 * Opens a presenter library once and makes each check on that one descriptor, so that swapping the
 * path later cannot change what was checked. Ownership and mode are tested first, then the
 * signature, and the descriptor then moves into the returned object, which keeps it open for the
 * load.
 */
#include "QDXInstaller/src/Presenter/FileLocker.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "platform/FileIdentity.h"
#include "platform/PeerProcess.h"
#include "platform/ProcessInfo.h"
#include "platform/TextEncoding.h"
#include "platform/VerifiedLaunch.h"

#include <cerrno>
#include <filesystem>

namespace Presenter {
namespace {

// The write bits of group and others: mode 0664 leaves 0020 and is refused, 0755 leaves 0 and
// passes.
constexpr std::uint32_t kWritableByOthers = 0022;

// The owner of the program file this process runs: besides root, the one user whose files the host may load.
bool HostProgramOwner(std::uint32_t& owner) {
    std::filesystem::path ignored;
    std::error_code error;
    const platform::UniqueFd image = platform::OpenProcessImage(platform::CurrentProcessId(), ignored, error);
    platform::FileIdentity identity;
    int code = 0;
    if (!image || !platform::QueryFileIdentity(image.Get(), identity, code)) return false;
    owner = identity.Owner;
    return true;
}

}  // namespace

std::unique_ptr<FileLocker> FileLocker::LockAndValidate(const std::wstring& path) {
    std::error_code error;
    platform::UniqueFd file = platform::OpenFileToCheck(platform::WideToUtf8(path), false, error);
    if (!file) {
        CORE_LOG(4, L"LockFile failed for: %ls. Error: %lu", path.c_str(), static_cast<unsigned long>(error.value()));
        return nullptr;
    }
    platform::FileIdentity identity;
    int code = 0;
    std::uint32_t hostOwner = 0;
    if (!platform::QueryFileIdentity(file.Get(), identity, code) || !HostProgramOwner(hostOwner)) {
        CORE_LOG(4, L"LockFile failed for: %ls. Error: %lu", path.c_str(), static_cast<unsigned long>(code));
        return nullptr;
    }
    // Both halves are needed: a trusted owner does not help if others may write, and tight mode
    // bits do not help if a stranger owns the file.
    if ((identity.Owner != 0 && identity.Owner != hostOwner) || (identity.Mode & kWritableByOthers) != 0) {
        CORE_LOG(4, L"LockFile failed for: %ls. Error: %lu", path.c_str(), static_cast<unsigned long>(EPERM));
        return nullptr;
    }
    // Comes after the owner and mode test, since a signature says little about a file that another
    // user could still rewrite before the load.
    if (!InstallCore::FileValidator::Validate(file.Get(), path)) return nullptr;
    return std::make_unique<FileLocker>(std::move(file));
}

}  // namespace Presenter
