/*
 * Removes a folder tree on request or on destruction, and registers it for a later delete only
 * when removing it now fails. Cleanup does not disarm the object, so after an explicit call the
 * destructor tries again and normally finds nothing left.
 */
#include "QDXInstaller/src/Setup/AutoDirectoryCleanup.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "Integration/core_log.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <filesystem>

namespace InstallCore {

bool AutoDirectoryCleanup::Cleanup() {
    if (!armed) return true;
    try {
        std::error_code error;
        // Looks at the entry itself without following a link, so a dangling link still counts as
        // present.
        const auto status = std::filesystem::symlink_status(platform::WideToUtf8(folder), error);
        if (error || status.type() == std::filesystem::file_type::not_found) return true;
        if (DeleteDirectoryTree(folder)) return true;
        return DeleteDirectoryOnReboot(folder);
    } catch (const std::exception& e) {
        // Cleanup also runs in the destructor, where an escaping exception would end the process.
        CORE_LOG(4, L"Failed to clean up process directory. Exception: %hs", e.what());
        return false;
    }
}

AutoDirectoryCleanup::~AutoDirectoryCleanup() {
    if (!Cleanup()) CORE_LOG(4, L"Failed to clean up directory: %ls", folder.c_str());
}

}  // namespace InstallCore
