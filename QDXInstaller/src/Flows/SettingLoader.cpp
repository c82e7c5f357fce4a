#include "QDXInstaller/src/Flows/SettingLoader.h"

#include "InstallCore/src/Utility/CommandLineParser.h"
#include "Integration/core_log.h"
#include "platform/commandline/CommandLine.h"

#include <climits>
#include <cstdint>
#include <vector>

namespace Installer {
namespace {

using Converter = bool (*)(InstallCore::SettingManager&, const char* key, const std::wstring& value);

// False only for exactly "0": a bare switch, "false" and "" all mean true.
bool ToBool(InstallCore::SettingManager& settings, const char* key, const std::wstring& value) {
    return settings.SetBool(key, value != L"0");
}

bool IsWideSpace(wchar_t c) {
    return c == L' ' || (c >= L'\t' && c <= L'\r');
}

// Reads like the C library's wide-text-to-int: leading white space, an optional sign, the digits up to the
// first other character; no digits give 0, and a number beyond 32 bits gives the nearest limit.
int ReadInteger(const std::wstring& value) {
    std::size_t i = 0;
    while (i < value.size() && IsWideSpace(value[i])) ++i;
    bool negative = false;
    if (i < value.size() && (value[i] == L'+' || value[i] == L'-')) negative = value[i++] == L'-';
    std::int64_t magnitude = 0;
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(INT_MIN) : INT_MAX;
    for (; i < value.size() && value[i] >= L'0' && value[i] <= L'9'; ++i) {
        magnitude = magnitude * 10 + (value[i] - L'0');
        if (magnitude >= limit) {
            magnitude = limit;
            // The rest of the digits cannot bring it back into range.
            break;
        }
    }
    return static_cast<int>(negative ? -magnitude : magnitude);
}

bool ToInteger(InstallCore::SettingManager& settings, const char* key, const std::wstring& value) {
    return settings.SetInt(key, ReadInteger(value));
}

bool ToString(InstallCore::SettingManager& settings, const char* key, const std::wstring& value) {
    return settings.SetString(key, value);
}

struct OptionRow {
    const wchar_t* option;
    Converter converter;  // null: recognised and ignored
    const char* setting;
};

// Applied in this order, whatever the order on the command line.
constexpr OptionRow kOptionTable[] = {
    {L"silent", ToInteger, "Installer.SilentMode"},
    {L"offline", ToBool, "Installer.OfflineMode"},
    {L"automation", ToBool, "Installer.AutomationMode"},
    {L"affid", ToInteger, "Product.AffID"},
    {L"culture", ToString, "Product.Culture"},
    {L"releasename", ToString, "Product.ReleaseName"},
    {L"factory", ToBool, "OEM.FactoryMode"},
    {L"migration", ToBool, "Installer.MigrationMode"},
    {L"techbench", ToBool, "Installer.TechbenchMode"},
    {L"win_s", ToBool, "Installer.WinSMode"},
    {L"show_eula", ToBool, "Installer.ShowEULA"},
    {L"ms_store", ToBool, "Installer.MsStoreMode"},
    {L"uiculture", ToString, "Installer.DisplayCulture"},
    {L"uidirectionrtl", ToBool, "Installer.DisplayDirectionRtl"},
    {L"createdesktopshortcut", ToBool, "Installer.DesktopShortcut"},
    // An option of the outer setup program that reaches us with the rest of its command line.
    {L"wait", nullptr, nullptr},
};

// "\"de\"" becomes "de"; a value of exactly two quotes stays as it is.
void StripSurroundingQuotes(std::wstring& value) {
    if (value.size() > 2 && value.front() == L'"' && value.back() == L'"') {
        value = value.substr(1, value.size() - 2);
    }
}

}  // namespace

void SettingLoader::LoadSettingsFromCommandLine(const wchar_t* commandLine,
                                                InstallCore::SettingManager& settingManager) {
    if (commandLine == nullptr) return;

    std::vector<InstallCore::CommandLineOption> names;
    for (const OptionRow& row : kOptionTable) names.push_back({row.option, nullptr});
    InstallCore::CommandLineParser parser(names);
    parser.Parse(platform::SplitCommandLine(commandLine));

    for (const OptionRow& row : kOptionTable) {
        if (row.converter == nullptr || !parser.HasOption(row.option)) continue;
        std::wstring value = parser.GetValue(row.option);
        CORE_LOG(6, L"Passed in arg: %ls, value: %ls", row.option, value.c_str());
        StripSurroundingQuotes(value);
        if (!row.converter(settingManager, row.setting, value)) {
            CORE_LOG(4, L"Failed to set setting \"%hs\" from passed in arg \"%ls\". Value: %ls", row.setting,
                     row.option, value.c_str());
        }
    }

    ApplySettingDependencies(settingManager);
}

void SettingLoader::ApplySettingDependencies(InstallCore::SettingManager& settingManager) {
    if (GetBoolSetting(settingManager, "Installer.ShowEULA")) {
        CORE_LOG(6, L"Enable UI to show the EULA");
        settingManager.SetBool("UI.ShowEULA", true);
    }
    if (GetBoolSetting(settingManager, "Installer.MsStoreMode")) {
        CORE_LOG(6, L"Disable legacy Corvane and 3rd-party AV checks for MS Store installation");
        settingManager.SetBool("Installer.ZrtOverinstallDisabled", true);
        settingManager.SetBool("Installer.InternalIncompatCheckDisabled", true);
        settingManager.SetBool("Installer.ExternalIncompatCheckDisabled", true);
    }
}

bool GetBoolSetting(const InstallCore::SettingManager& settingManager, const std::string& key) {
    bool value = false;
    return settingManager.GetBool(key, value) && value;
}

std::wstring GetStringSetting(const InstallCore::SettingManager& settingManager, const std::string& key) {
    std::wstring value;
    if (!settingManager.GetString(key, value)) value.clear();
    return value;
}

}  // namespace Installer
