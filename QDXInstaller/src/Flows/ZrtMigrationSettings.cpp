/*
 * Fills the migration waits from the registry. Read starts with the defaults and lets ReadPositive
 * overwrite each field that has a usable value, so a key that cannot be opened leaves all of them
 * unchanged.
 */
#include "QDXInstaller/src/Flows/ZrtMigrationSettings.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"

namespace Installer {
namespace {

void ReadPositive(InstallCore::CRegKey& key, const wchar_t* name, std::uint32_t& value) {
    platform::DWORD type = 0;
    platform::DWORD data = 0;
    platform::DWORD bytes = sizeof data;
    // Type and size are both checked, so text or a shorter value is not taken for a number.
    if (key.QueryValue(name, &type, &data, &bytes) == platform::ERROR_SUCCESS && type == platform::REG_DWORD &&
        bytes == sizeof data && data != 0) {
        value = data;
    }
}

}  // namespace

ZrtMigrationSettings ZrtMigrationSettings::Read() {
    ZrtMigrationSettings settings;
    InstallCore::CRegKey key;
    if (key.Open(platform::HKEY_LOCAL_MACHINE, kKey, platform::KEY_READ | platform::KEY_WOW64_64KEY) !=
        platform::ERROR_SUCCESS) {
        return settings;
    }
    ReadPositive(key, L"UpdateLookIntervalMs", settings.updateLookIntervalMs);
    ReadPositive(key, L"UpdateLooks", settings.updateLooks);
    ReadPositive(key, L"UninstallerWaitMs", settings.uninstallerWaitMs);
    ReadPositive(key, L"SettingsServiceWaitSeconds", settings.settingsServiceWaitSeconds);
    return settings;
}

}  // namespace Installer
