#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"

#include <cstdint>
#include <string>

namespace Installer {

// Shows a fatal error in the display culture the command line leads to, with models of its own (usable before
// the installer's models exist). Nothing is shown in silent mode (-1). Missing strings fall back to the built-in
// caption and to `fallbackText`. Returns the button pressed.
int ShowFatalError(const wchar_t* commandLine, const std::wstring& stringId, const std::wstring& fallbackText);

// Shows the display string `stringId` under the caption "window.title" with the style `flags`; -1 without a box
// when either string is missing.
int ShowMessageBox(const InstallCore::SettingManager& settings, const InstallCore::ResourceManager& resources,
                   const std::wstring& stringId, std::uint32_t flags);

}  // namespace Installer
