#include "QDXInstaller/src/Flows/InstallType.h"

#include "QDXInstaller/src/Flows/SettingLoader.h"

namespace Installer {

std::wstring InstallTypeText(const InstallCore::SettingManager& settings) {
    static constexpr std::pair<const char*, const wchar_t*> kModes[] = {
        {"OEM.FactoryMode", L"factory"},          {"Installer.MigrationMode", L"zrt_migration"},
        {"Installer.TechbenchMode", L"tech_bench"}, {"Installer.WinSMode", L"win_s"},
        {"Installer.MsStoreMode", L"ms_store"},
    };
    for (const auto& [key, text] : kModes) {
        if (GetBoolSetting(settings, key)) return text;
    }
    return L"direct";
}

}  // namespace Installer
