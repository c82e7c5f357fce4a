#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "InstallCore/src/Utility/Windows/OSInfo.h"
#include "Integration/core_log.h"

#include "platform/text/AsciiText.h"


namespace InstallCore {

namespace {

constexpr std::size_t kInitialChars = 128;
constexpr platform::DWORD kNameChars = 256;
constexpr platform::LSTATUS kNoMoreItems = 259;

platform::REGSAM AccessFor(bool view64) {
    // This program is 64-bit: the 32-bit view must be asked for by name.
    return platform::KEY_READ | (view64 ? platform::KEY_WOW64_64KEY : platform::KEY_WOW64_32KEY);
}

std::wstring LowerClassic(std::wstring text) {
    platform::FoldAsciiInPlace(text);
    return text;
}

bool IsUpdateReleaseType(const std::wstring& releaseType) {
    const std::wstring lowered = LowerClassic(releaseType);
    for (const wchar_t* word : {L"update", L"service pack", L"hotfix"}) {
        if (lowered.find(word) != std::wstring::npos) return true;
    }
    return false;
}

// False when the program cannot be read or is already in the map; true when it was added or left out.
bool ReadApp(const std::wstring& path, platform::REGSAM access, InstalledApps& apps) {
    CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, path.c_str(), access) != platform::ERROR_SUCCESS) {
        CORE_LOG(1, L"Couldn't open registry key: %ls", path.c_str());
        return false;
    }
    platform::DWORD systemComponent = 0;
    if (key.QueryDWORDValue(L"SystemComponent", systemComponent) == platform::ERROR_SUCCESS && systemComponent != 0) {
        return true;
    }
    if (IsUpdateReleaseType(GetRegistryStringValue(key, L"ReleaseType", kInitialChars))) return true;

    std::wstring displayName = GetRegistryStringValue(key, L"DisplayName", kInitialChars);
    if (displayName.empty()) {
        CORE_LOG(1, L"DisplayName isn't defined for %ls", path.c_str());
        return false;
    }
    std::wstring uninstallString = GetRegistryStringValue(key, L"UninstallString", kInitialChars);
    std::wstring lowered = LowerClassic(displayName);
    if (apps.contains(lowered)) return false;
    CORE_LOG(1, L"Found installed product: (%ls)", displayName.c_str());
    apps.emplace(std::move(lowered), InstalledApp{std::move(displayName), std::move(uninstallString)});
    return true;
}

}  // namespace

bool AppsAndFeatures::ReadUninstallKey(InstalledApps& apps, bool view64) {
    const platform::REGSAM access = AccessFor(view64);
    CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kUninstallKey, access) != platform::ERROR_SUCCESS) {
        CORE_LOG(1, L"Couldn't open registry key: %ls", kUninstallKey);
        return false;
    }
    for (platform::DWORD index = 0;; ++index) {
        wchar_t name[kNameChars] = {};
        platform::DWORD length = kNameChars;
        const platform::LSTATUS status = key.EnumKey(index, name, &length);
        if (status == kNoMoreItems) return true;
        if (status != platform::ERROR_SUCCESS) return false;
        const std::wstring path = std::wstring(kUninstallKey) + L"\\" + name;
        if (!ReadApp(path, access, apps)) CORE_LOG(1, L"Couldn't get uninstall info for app in %ls", path.c_str());
    }
}

bool AppsAndFeatures::ReadAllUninstallKeys(InstalledApps& apps) {
    if (!OSInfo().Is64BitOS()) return ReadUninstallKey(apps, false);
    return ReadUninstallKey(apps, false) && ReadUninstallKey(apps, true);
}

bool AppsAndFeatures::FindApps(const std::vector<std::wstring>& names, InstalledApps& apps, bool view64) {
    const platform::REGSAM access = AccessFor(view64);
    CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kUninstallKey, access) != platform::ERROR_SUCCESS) {
        CORE_LOG(1, L"Couldn't open registry key: %ls", kUninstallKey);
        return false;
    }
    bool found = false;
    for (const auto& name : names) {
        if (name.empty()) continue;
        const std::wstring path = std::wstring(kUninstallKey) + L"\\" + name;
        if (ReadApp(path, access, apps)) {
            CORE_LOG(1, L"Found uninstall info for app in %ls", path.c_str());
            found = true;
        }
    }
    return found;
}

bool AppsAndFeatures::FindAppsInAllViews(const std::vector<std::wstring>& names, InstalledApps& apps) {
    if (!OSInfo().Is64BitOS()) return FindApps(names, apps, false);
    return FindApps(names, apps, false) || FindApps(names, apps, true);
}

}  // namespace InstallCore
