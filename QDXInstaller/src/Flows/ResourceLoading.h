#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"

#include <string>

namespace Installer {

// Resource archives that ship beside `install`, attached oldest first: a later one wins for files of the same name.
inline constexpr const wchar_t* kDefaultArchive = L"default.zeb";
inline constexpr const wchar_t* kOemArchive = L"oem.zeb";
inline constexpr const wchar_t* kDevToolsArchive = L"devtools.zeb";
inline constexpr const wchar_t* kAutomationArchive = L"automation.zeb";

// Adds the archive `fileName` from `folder` (the process folder when empty) as the newest overlay.
bool AttachResourceArchive(InstallCore::ResourceManager& resources, const std::wstring& fileName,
                           const std::wstring& folder);

// Attaches the archives and turns their configuration files into settings overlays. False only when
// "default.zeb" or one of its configuration files could not be loaded.
bool LoadResources(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings);
// The same with the archives taken from `folder` (the process folder when empty).
bool LoadResources(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                   const std::wstring& folder);

// Adds "config\ini\config.ini" and then "config\ini\precheck.ini" of the resource model as settings overlays.
// Without `optional` a missing, empty or unparsable file fails the load.
bool LoadSettingsFromResources(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings,
                               bool optional);

}  // namespace Installer
