#include "XmlUpdater/Substitutions/FileExistsSubstitution.h"

#include "XmlUpdater/Engine/FileUtils.h"

#include <filesystem>
#include <system_error>

namespace XMLUpdater::v3 {

std::wstring CFileExistsSubstitution::Substitute(const std::wstring& arguments, CSubstitutionManager*) {
    try {
        std::error_code error;
        // A dangling link names nothing that can be opened, so it does not count.
        return std::filesystem::exists(ToFileSystemPath(arguments), error) ? L"TRUE" : L"FALSE";
    } catch (...) {
        return L"FALSE";
    }
}

}  // namespace XMLUpdater::v3
