#pragma once

#include <cstdint>

namespace Installer {

// How long the migration from the older product waits, read from the machine settings (HKLM
// "SOFTWARE\Corvane\QDX\Migration", 64-bit view, DWORD values; only root can write them). A missing or zero value
// keeps the default, so tests can shorten the waits without changing what a real machine does.
struct ZrtMigrationSettings {
    static constexpr const wchar_t* kKey = L"SOFTWARE\\Corvane\\QDX\\Migration";

    std::uint32_t updateLookIntervalMs = 6000;       // "UpdateLookIntervalMs": pause between looks for an update
    std::uint32_t updateLooks = 101;                 // "UpdateLooks": looks before the update wait gives up
    std::uint32_t uninstallerWaitMs = 360000;        // "UninstallerWaitMs"
    std::uint32_t settingsServiceWaitSeconds = 30;   // "SettingsServiceWaitSeconds": before the uninstall starts

    static ZrtMigrationSettings Read();
};

}  // namespace Installer
