#pragma once

#include "InstallCore/src/DataModel/SettingManager.h"

#include <string>

namespace Installer {

// Maps the switches of the `install` command line onto the top layer of the setting manager, where they
// override the configuration files, then derives the settings that follow from them.
//
//   /silent[=n]            integer  "Installer.SilentMode" (0 or bare: user interface; 1: silent with console;
//                                   2 and more: silent without console)
//   /offline /automation /factory /migration /techbench /win_s /show_eula /ms_store /uidirectionrtl
//   /createdesktopshortcut bool     false only for the value "0" (a bare switch is true)
//   /affid=n               integer  "Product.AffID"
//   /culture /releasename /uiculture  string
//   /wait                  recognised and ignored
class SettingLoader {
public:
    // Splits the command-line text with the Windows rules and applies the option table; a null text does
    // nothing. The table order decides, not the command-line order; of a repeated option the first value counts.
    static void LoadSettingsFromCommandLine(const wchar_t* commandLine, InstallCore::SettingManager& settingManager);

    // "Installer.ShowEULA" sets "UI.ShowEULA"; "Installer.MsStoreMode" switches the three legacy checks off.
    static void ApplySettingDependencies(InstallCore::SettingManager& settingManager);
};

// True only when the setting holds the bool true; absent or of another type reads as false.
bool GetBoolSetting(const InstallCore::SettingManager& settingManager, const std::string& key);

// The string setting, or the empty text when it is absent or of another type.
std::wstring GetStringSetting(const InstallCore::SettingManager& settingManager, const std::string& key);

}  // namespace Installer
