#include "QDXInstaller/src/Setup/ProductDataFiles.h"

#include "InstallCore/src/Utility/FileSystem/DirectoryCleanup.h"
#include "Integration/core_log.h"
#include "platform/filesystem/AtomicFile.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/TextEncoding.h"
#include "platform/volume/DirectoryFiles.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace Installer {
namespace {

// A migration file is product settings, not a disk image.
constexpr std::uint64_t kMaximumMigrationFileSize = 256ull * 1024 * 1024;

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty() || folder.back() == L'/') return folder + name;
    return folder + L"/" + name;
}

}  // namespace

std::wstring ProductDataFiles::GetMigrationDataFile(const std::wstring& folder) {
    return JoinPath(folder, kMigrationDataFileName);
}

bool ProductDataFiles::MigrationDataFileExists(const std::wstring& path) {
    const std::filesystem::path native = platform::WideToUtf8(path);
    std::error_code error;
    if (!std::filesystem::exists(native, error)) {
        CORE_LOG(6, L"File not found: '%ls'. Error: %hs", path.c_str(), error.message().c_str());
        return false;
    }
    if (!std::filesystem::is_regular_file(native, error)) {
        CORE_LOG(6, L"Path doesn't point to a regular file: '%ls'. Error: %hs", path.c_str(), error.message().c_str());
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
    if (platform::StatAt(destinationFd, name, facts, error) && facts.type == platform::EntryType::Folder) {
        CORE_LOG(6, L"Migration data file exists as a directory: '%ls'", target.c_str());
        if (!InstallCore::DeleteDirectoryTree(target)) CORE_LOG(6, L"Failed to remove directory: '%ls'", target.c_str());
    }
    const platform::UniqueFd input = platform::OpenFileForReading(platform::WideToUtf8(source), error);
    std::uint64_t size = 0;
    std::string content;
    bool copied = input && platform::GetFileSize(input.Get(), size, error);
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
        options.mode = 0644;
        copied = platform::WriteFileAtomically(destinationFd, name, content, options, writeError);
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
