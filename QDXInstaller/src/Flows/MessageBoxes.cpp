#include "QDXInstaller/src/Flows/MessageBoxes.h"

#include "InstallCore/src/DataModel/SettingParser.h"
#include "QDXInstaller/src/Flows/DisplayCulture.h"
#include "QDXInstaller/src/Flows/ResourceLoading.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"
#include "platform/messagebox/MessageBox.h"

namespace Installer {
namespace {

constexpr const wchar_t* kCaptionId = L"window.title";
constexpr const wchar_t* kFallbackCaption = L"Corvane | Installer";
constexpr int kNoBox = -1;

bool IsSilent(const InstallCore::SettingManager& settings) {
    int level = 0;
    return GetBoolSetting(settings, "Installer.SilentMode") ||
           (settings.GetInt("Installer.SilentMode", level) && level > 0);
}

}  // namespace

int ShowFatalError(const wchar_t* commandLine, const std::wstring& stringId, const std::wstring& fallbackText) {
    InstallCore::SettingParser parser;
    static_cast<void>(parser.Initialize());
    InstallCore::SettingManager settings(parser);
    static_cast<void>(settings.Initialize());
    SettingLoader::LoadSettingsFromCommandLine(commandLine, settings);

    InstallCore::ResourceManager resources;
    static_cast<void>(LoadResources(resources, settings));

    if (IsSilent(settings)) return kNoBox;

    static_cast<void>(InitLanguageSelection(resources, settings));
    static_cast<void>(LoadDisplayStrings(resources));
    static_cast<void>(LoadLocalizedDisplayStrings(resources, settings));

    std::wstring caption;
    if (!resources.GetString(kCaptionId, caption)) caption = kFallbackCaption;
    std::wstring text;
    if (!resources.GetString(stringId, text)) text = fallbackText;

    std::uint32_t style = platform::MB_OK;
    if (GetBoolSetting(settings, "Installer.DisplayDirectionRtl")) style |= platform::MB_RTLREADING;
    return platform::MessageBoxW(text, caption, style);
}

int ShowMessageBox(const InstallCore::SettingManager& settings, const InstallCore::ResourceManager& resources,
                   const std::wstring& stringId, std::uint32_t flags) {
    std::wstring caption;
    if (!resources.GetString(kCaptionId, caption)) return kNoBox;
    std::wstring text;
    if (!resources.GetString(stringId, text)) return kNoBox;
    std::uint32_t style = flags | platform::MB_SETFOREGROUND;
    if (GetBoolSetting(settings, "Installer.DisplayDirectionRtl")) style |= platform::MB_RTLREADING;
    return platform::MessageBoxW(text, caption, style);
}

}  // namespace Installer
