#include "QDXInstaller/src/Flows/OverInstallCheck.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/DataPath.h"
#include "QDXInstaller/src/Flows/PreFlowChecks.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace Installer {

bool OverInstallCheck::Check() {
    InstallCore::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kProductKey, platform::KEY_READ | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Product registry key unavailable. Assume product isn't installed");
        return true;
    }
    const std::wstring installPath =
        InstallCore::GetRegistryStringValue(key, kInstallPathValue, kInstallPathInitialChars);
    key.Close();
    if (installPath.empty()) {
        CORE_LOG(6, L"QDX install path isn't available. Assume product isn't installed");
        return true;
    }
    const std::filesystem::path path = PathFromData(installPath);
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        CORE_LOG(6, L"QDX install path doesn't exits (error: %d). Assume product isn't installed", error.value());
        return true;
    }
    CORE_LOG(6, L"QDX install path exits: %ls", installPath.c_str());
    if (std::filesystem::is_directory(path, error)) return false;
    CORE_LOG(6, L"QDX install path isn't a directory (error: %d). Attempt to delete it", error.value());
    // remove() unlinks a symbolic link itself; its target is never touched.
    if (!std::filesystem::remove(path, error)) {
        if (!error) error = std::make_error_code(std::errc::no_such_file_or_directory);
        CORE_LOG(4, L"QDX non-directory install path couldn't be removed (error: %d). Continue anyway", error.value());
    }
    return true;
}

}  // namespace Installer
