#pragma once

#include <string>

namespace Installer {

// The migration data file "pending-merge.dat": it lies beside the setup program and is copied beside `install`.
class ProductDataFiles {
public:
    static constexpr const wchar_t* kMigrationDataFileName = L"pending-merge.dat";

    static std::wstring GetMigrationDataFile(const std::wstring& folder);
    // True for an existing regular file; a link is not followed and counts as no file.
    static bool MigrationDataFileExists(const std::wstring& path);
    // Copies the file of `sourceFolder` into the open folder `destinationFd` (named `destination` in log lines),
    // replacing a file or a folder of that name there; the copy is root's alone (0600). A link in the source's
    // place, or a file there of another owner than the folder's and root, is not copied.
    static bool CopyMigrationDataFile(const std::wstring& sourceFolder, int destinationFd,
                                      const std::wstring& destination);
};

}  // namespace Installer
