#include "InstallCore/src/Utility/FileSystem/DirectorySize.h"

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "Integration/core_log.h"

#include <filesystem>
#include <system_error>

namespace InstallCore {

std::uint64_t GetDirectorySize(const std::wstring& folder) {
    namespace fs = std::filesystem;
    const fs::path root(WideToUtf8(folder));
    std::error_code error;
    if (!fs::is_directory(root, error)) return kNotADirectorySize;

    std::uint64_t total = 0;
    fs::recursive_directory_iterator entry(root, error);
    for (const fs::recursive_directory_iterator end; entry != end; ++entry) {
        std::error_code entryError;
        // A link is never followed: one to a file elsewhere would count that file.
        if (!entry->is_regular_file(entryError) || entry->is_symlink(entryError)) continue;
        const std::uintmax_t size = entry->file_size(entryError);
        if (entryError) {
            CORE_LOG(1, L"Unable to get file size (%d - %hs). Path: %ls", entryError.value(),
                     entryError.message().c_str(), Utf8ToWide(entry->path().native()).c_str());
            continue;
        }
        total += size;
    }
    return total;
}

}  // namespace InstallCore
