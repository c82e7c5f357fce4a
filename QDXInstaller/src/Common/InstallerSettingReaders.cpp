/*
 * Reads installer settings for reporting and for choosing the install mode, with a fixed answer
 * when a setting is missing. The numeric readers share GetIntSetting, so they all give 0 when no
 * number can be read.
 */
#include "QDXInstaller/src/Common/InstallerSettingReaders.h"

#include "QDXInstaller/src/Flows/SettingLoader.h"

#include <utility>

namespace Installer {

int GetSilentModeLevel(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Installer.SilentMode");
}

bool IsSilentInstall(const InstallCore::SettingManager& settings) {
    // The setting may be a flag or a level, so both readings are tried. A level of 2 counts as
    // silent through the second test even if it does not read as true, while 0 or a missing value
    // does not pass that test.
    return GetBoolSetting(settings, "Installer.SilentMode") || GetSilentModeLevel(settings) > 0;
}

int GetIntSetting(const InstallCore::SettingManager& settings, const std::string& key) {
    int value = 0;
    // A failed read gives 0, so callers cannot tell a missing setting from a stored 0.
    return settings.GetInt(key, value) ? value : 0;
}

std::wstring GetInstallType(const InstallCore::SettingManager& settings) {
    // The order is the priority, because the first setting that is true decides. With both
    // OEM.FactoryMode and Installer.MsStoreMode on, the result is "factory".
    static const std::pair<const char*, const wchar_t*> kModes[] = {
        {"OEM.FactoryMode", L"factory"},
        {"Installer.MigrationMode", L"zrt_migration"},
        {"Installer.TechbenchMode", L"tech_bench"},
        {"Installer.WinSMode", L"win_s"},
        {"Installer.MsStoreMode", L"ms_store"},
    };
    for (const auto& [key, type] : kModes) {
        if (GetBoolSetting(settings, key)) return type;
    }
    // Used when none of the modes is switched on.
    return L"direct";
}

int GetInstallTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.InstallTime");
}

int GetProductQueryTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.Product.QueryTime");
}

int GetProductDownloadTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.Product.DownloadTime");
}

int GetProductInstallTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.Product.InstallTime");
}

int GetOverInstallTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.OverInstallTime");
}

int GetFailedInstallCleanupTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.FailedInstallCleanupTime");
}

int GetZrtUninstallTime(const InstallCore::SettingManager& settings) {
    return GetIntSetting(settings, "Performance.ZrtUninstall");
}

}  // namespace Installer
