/*
 * Finds the migration data file by path and copies it from the setup program's folder into an open
 * destination folder. SetupMain calls the existence test before anything is extracted and the copy
 * afterwards; the copy does not rely on the earlier answer but opens the source anew and checks
 * its owner on the descriptor. The content passes through memory, and the target is written
 * atomically.
 */
#include "QDXInstaller/src/Setup/ProductDataFiles.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "Integration/core_log.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace Installer {
namespace {

// A migration file is product settings, not a disk image.
constexpr std::uint64_t kMaximumMigrationFileSize = 256ull * 1024 * 1024;

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    // An empty folder gives the bare name, and a folder ending in '/' gets no second one: "/a/"
    // and "x" give "/a/x".
    if (folder.empty() || folder.back() == L'/') return folder + name;
    return folder + L"/" + name;
}

// The setup program often lies in a user's folder (a download folder) and runs as root: what it copies from there is
// the file that lies there, never what a link leads to, and only one the folder's owner or root put there (EPERM
// for a file another user planted in a folder open to others).
platform::UniqueFd OpenMigrationSource(const std::wstring& folder, const std::string& name, int& error) {
    // The folder itself is opened without following a link, and the file is then opened relative
    // to that descriptor, so both facts below concern the same folder.
    const platform::UniqueFd folderFd = platform::OpenFolderNoFollow(platform::WideToUtf8(folder), error);
    if (!folderFd) return {};
    platform::UniqueFd file = platform::OpenFileAt(folderFd.Get(), name, platform::OpenAtMode::ReadExisting, error);
    platform::EntryFacts folderFacts;
    platform::EntryFacts fileFacts;
    // The facts come from the open descriptors, not from paths, so they describe the very file
    // whose content is read later.
    if (!file || !platform::StatOpenFile(folderFd.Get(), folderFacts, error) ||
        !platform::StatOpenFile(file.Get(), fileFacts, error)) {
        return {};
    }
    // Owner 0 is root. In a folder owned by user 1000, files of 0 and 1000 pass, and a file of
    // 1001 is refused.
    if (fileFacts.owner != 0 && fileFacts.owner != folderFacts.owner) {
        error = EPERM;
        return {};
    }
    return file;
}

}  // namespace

std::wstring ProductDataFiles::GetMigrationDataFile(const std::wstring& folder) {
    return JoinPath(folder, kMigrationDataFileName);
}

bool ProductDataFiles::MigrationDataFileExists(const std::wstring& path) {
    const std::filesystem::path native = platform::WideToUtf8(path);
    std::error_code error;
    // symlink_status describes the link itself. A dangling link therefore counts as existing here
    // and is reported as a link below, not as a missing file.
    const std::filesystem::file_status status = std::filesystem::symlink_status(native, error);
    if (!std::filesystem::exists(status)) {
        CORE_LOG(6, L"File not found: '%ls'. Error: %hs", path.c_str(), error.message().c_str());
        return false;
    }
    if (std::filesystem::is_symlink(status)) {
        CORE_LOG(4, L"The migration data file is a link, which is not followed: '%ls'", path.c_str());
        return false;
    }
    if (!std::filesystem::is_regular_file(status)) {
        CORE_LOG(6, L"Path doesn't point to a regular file: '%ls'", path.c_str());
        return false;
    }
    return true;
}

bool ProductDataFiles::CopyMigrationDataFile(const std::wstring& sourceFolder, int destinationFd,
                                             const std::wstring& destination) {
    const std::wstring source = GetMigrationDataFile(sourceFolder);
    const std::wstring target = GetMigrationDataFile(destination);
    const std::string name = platform::WideToUtf8(kMigrationDataFileName);
    platform::EntryFacts facts;
    int error = 0;
    // A folder in the target's place is cleared away first, because a file cannot replace a folder
    // by renaming. A failed removal is only logged; the write below then decides the outcome.
    if (platform::StatAt(destinationFd, name, facts, error) && facts.type == platform::EntryType::Folder) {
        CORE_LOG(6, L"Migration data file exists as a directory: '%ls'", target.c_str());
        if (!InstallCore::DeleteDirectoryTree(target)) CORE_LOG(6, L"Failed to remove directory: '%ls'", target.c_str());
    }
    const platform::UniqueFd input = OpenMigrationSource(sourceFolder, name, error);
    std::uint64_t size = 0;
    std::string content;
    // From here each step runs only while `copied` is still true, so `error` keeps the reason of
    // the first failure for the log line at the end.
    bool copied = input && platform::GetFileSize(input.Get(), size, error);
    // Checked before the buffer is sized, so a huge file costs no memory. Exactly 268435456 bytes
    // still passes. The size query succeeded, so the error has to be set by hand.
    if (copied && size > kMaximumMigrationFileSize) {
        error = EFBIG;
        copied = false;
    }
    if (copied) {
        content.resize(static_cast<std::size_t>(size));
        copied = platform::ReadFileFromStart(input.Get(), content.data(), content.size(), error);
    }
    std::error_code writeError;
    if (copied) {
        platform::AtomicFileOptions options;
        // Settings of the product on this machine: for root's installer only.
        options.mode = 0600;
        copied = platform::WriteFileAtomically(destinationFd, name, content, options, writeError);
        // The write reports through its own std::error_code; its number is carried over so that
        // one log line serves all the failures.
        if (!copied) error = writeError.value();
    }
    if (!copied) {
        CORE_LOG(6, L"Unable to copy file from '%ls' to '%ls'. Error: %hs", source.c_str(), target.c_str(),
                 std::generic_category().message(error).c_str());
        return false;
    }
    return true;
}

}  // namespace Installer
