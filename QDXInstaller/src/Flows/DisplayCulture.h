#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"

#include <string>

namespace Installer {

// Decides the display culture, its direction, the install language and the platform culture from the language
// map and writes them as settings (values already present are kept, the platform culture always written).
bool InitLanguageSelection(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings);

// Loads "<culture>\strings.json" into the string table; a later load overrides ids it defines.
bool LoadCultureStrings(InstallCore::ResourceManager& resources, const std::wstring& culture);

// The English strings, the fallback for every id another culture lacks.
bool LoadDisplayStrings(InstallCore::ResourceManager& resources);

// The strings of "Installer.DisplayCulture" over the English ones; writes the culture and direction back.
bool LoadLocalizedDisplayStrings(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings);

}  // namespace Installer
