#include "QDXInstaller/src/Flows/PreFlowChecks.h"

#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "InstallCore/src/Utility/Windows/OSInfo.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"

#include <tuple>
#include <vector>

namespace Installer {

bool IsUIPresentationSupported() {
    const InstallCore::OSVersion version = InstallCore::OSInfo().GetOSVersion();
    CORE_LOG(6, L"OS platform version: %u.%u (Build: %u)", version.major, version.minor, version.buildNumber);
    const bool supported = std::tie(version.major, version.minor, version.buildNumber) >=
                           std::make_tuple(kMinimumUIKernelMajor, kMinimumUIKernelMinor, kMinimumUIKernelBuild);
    if (!supported) {
        CORE_LOG(4, L"Minimum OS kernel version for UI presentation not met. Required: %u.%u.%u, current: %u.%u.%u",
                 kMinimumUIKernelMajor, kMinimumUIKernelMinor, kMinimumUIKernelBuild, version.major, version.minor,
                 version.buildNumber);
    }
    return supported;
}

bool PotentialQdxOverinstall() {
    CORE_LOG(6, L"Enter PotentialQdxOverinstall()");
    InstallCore::CRegKey key;
    // The product writes its key in the 64-bit view whatever the bitness of this program.
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kProductKey, platform::KEY_READ | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        CORE_LOG(6, L"Product registry key unavailable. Assume product isn't installed");
        return false;
    }
    const std::wstring path = InstallCore::GetRegistryStringValue(key, kInstallPathValue, kInstallPathInitialChars);
    if (path.empty()) {
        CORE_LOG(6, L"QDX install path isn't available. Assume product isn't installed");
        return false;
    }
    CORE_LOG(6, L"QDX install path exits: %ls", path.c_str());
    return true;
}

bool IsDesktopShortcutEnabled(const InstallCore::SettingManager& settings) {
    const std::wstring text = GetStringSetting(settings, "Installer.DesktopShortcut");
    if (text == L"true") return true;
    if (text == L"false") return false;
    return GetBoolSetting(settings, "Installer.DesktopShortcut");
}

std::wstring JoinIncompatibleProductNames(const std::wstring& payload) {
    InstallCore::JSONParser parser;
    if (!parser.Parse(payload)) return {};
    std::vector<std::wstring> names;
    if (!parser.GetStringArray(L"incompatible_products", names, L"")) return {};
    std::wstring joined;
    for (const auto& name : names) {
        if (!joined.empty()) joined += L',';
        joined += name;
    }
    return joined;
}

}  // namespace Installer
