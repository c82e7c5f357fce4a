#pragma once

#include <filesystem>
#include <system_error>

namespace InstallCore {

// Copies of the file and folder commands, safe to run as root on paths that users may reach. Destination folders
// are reached by the checked walk (platform/filesystem/CheckedFolder.h: no link followed, no folder that others may
// change), each file is written whole through the atomic writer and never replaces an entry that exists by the time it
// is committed. The files of one call are made durable together (one flush, then renamed in order); files before a
// failure stay in place. Source folders are entered without following links; links found in a source are not copied.
// Paths are absolute. Errors are errno values.
class CheckedFileCopy {
public:
    // One file. A destination that is an existing folder receives the file under its own name; an existing
    // destination file fails with EEXIST, or EBUSY when something is mounted at its name.
    static bool CopyFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                         std::error_code& error);

    // The regular files of `source` (and with `recursive` its subfolders, copied alike) into `destination`, made
    // with its missing parents when `createDestination`. Stops at the first failure, keeping what was copied.
    static bool CopyFolder(const std::filesystem::path& source, const std::filesystem::path& destination,
                           bool recursive, bool createDestination, std::error_code& error);

    // Deletes the regular files directly inside the folder (links and subfolders stay).
    static bool DeleteFolderFiles(const std::filesystem::path& folder, std::error_code& error);
};

}  // namespace InstallCore
