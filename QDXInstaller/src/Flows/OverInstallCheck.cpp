#include "QDXInstaller/src/Flows/OverInstallCheck.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/DataPath.h"
#include "QDXInstaller/src/Flows/PreFlowChecks.h"
#include "platform/core/ErrnoCodes.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace Installer {
namespace {

int Code(const std::error_code& error) { return static_cast<int>(platform::Win32ErrorFromErrorCode(error)); }

}  // namespace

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
        CORE_LOG(6, L"QDX install path doesn't exits (error: %d). Assume product isn't installed", Code(error));
        return true;
    }
    CORE_LOG(6, L"QDX install path exits: %ls", installPath.c_str());
    if (std::filesystem::is_directory(path, error)) return false;
    // Whatever stands there is left alone: the value may have come to name anyone's file, and root must not delete
    // it on the registry's word. An installation that follows meets it and fails with its own error.
    CORE_LOG(6, L"QDX install path isn't a directory (error: %d). Assume product isn't installed and leave it in place",
             Code(error));
    return true;
}

}  // namespace Installer
