#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace InstallCore {

struct InstalledApp {
    std::wstring displayName;
    std::wstring uninstallString;
};

// Installed programs by display name lower-cased with the classic locale; the first one read wins.
using InstalledApps = std::unordered_map<std::wstring, InstalledApp>;

// The installed programs of the machine hive's uninstall key, leaving out system components and updates. Keep the
// slot order of the virtual functions.
class AppsAndFeatures {
public:
    static constexpr const wchar_t* kUninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

    virtual ~AppsAndFeatures() = default;
    // True when the whole key of that view was enumerated.
    virtual bool ReadUninstallKey(InstalledApps& apps, bool view64);
    virtual bool ReadAllUninstallKeys(InstalledApps& apps);
    // True when at least one of the subkey names was found (a left-out program counts as found).
    virtual bool FindApps(const std::vector<std::wstring>& names, InstalledApps& apps, bool view64);
    virtual bool FindAppsInAllViews(const std::vector<std::wstring>& names, InstalledApps& apps);
};

}  // namespace InstallCore
