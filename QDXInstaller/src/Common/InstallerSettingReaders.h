#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <string>

// Setting readers shared by telemetry and the flows. Each reads through the setting manager and never fails:
// a missing setting gives its default.
namespace Installer {

// "Installer.SilentMode" as an integer, 0 when absent (0 user interface, 1 silent with console output, more:
// silent without it).
int GetSilentModeLevel(const InstallCore::SettingManager& settings);
// "Installer.SilentMode" true as a bool, or its integer above 0.
bool IsSilentInstall(const InstallCore::SettingManager& settings);
// The integer setting, 0 when absent.
int GetIntSetting(const InstallCore::SettingManager& settings, const std::string& key);
// "direct", unless a mode setting is true, the first in this order winning: "OEM.FactoryMode" "factory",
// "Installer.MigrationMode" "zrt_migration", "Installer.TechbenchMode" "tech_bench", "Installer.WinSMode" "win_s",
// "Installer.MsStoreMode" "ms_store".
std::wstring GetInstallType(const InstallCore::SettingManager& settings);

// Durations in milliseconds that the flows store under "Performance." keys, 0 when absent.
int GetInstallTime(const InstallCore::SettingManager& settings);
int GetProductQueryTime(const InstallCore::SettingManager& settings);
int GetProductDownloadTime(const InstallCore::SettingManager& settings);
int GetProductInstallTime(const InstallCore::SettingManager& settings);
int GetOverInstallTime(const InstallCore::SettingManager& settings);
int GetFailedInstallCleanupTime(const InstallCore::SettingManager& settings);
int GetZrtUninstallTime(const InstallCore::SettingManager& settings);

}  // namespace Installer
