/*
 * Opens a program file by name inside an already open folder, has FileValidator judge that
 * descriptor, and moves the descriptor into the returned FileLocker, so nothing between check and
 * hand-over opens the path a second time.
 */
#include "QDXInstaller/src/Setup/FileLocker.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "Integration/core_log.h"
#include "platform/DirectoryFiles.h"

namespace InstallCore {

std::unique_ptr<FileLocker> FileLocker::LockAndValidate(int folderFd, const std::string& name,
                                                        const std::wstring& path) {
    int error = 0;
    platform::UniqueFd file = platform::OpenFileAt(folderFd, name, platform::OpenAtMode::ReadExisting, error);
    if (!file) {
        CORE_LOG(4, L"LockFile failed for: %ls. Error: %lu", path.c_str(), static_cast<unsigned long>(error));
        return nullptr;
    }
    // A refused file yields null just as an unopenable one does; this function logs nothing for
    // it, and the local `file` gives up the descriptor on return.
    if (!FileValidator::Validate(file.Get(), path)) return nullptr;
    return std::make_unique<FileLocker>(std::move(file));
}

}  // namespace InstallCore
