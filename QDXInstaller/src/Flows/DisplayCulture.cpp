#include "QDXInstaller/src/Flows/DisplayCulture.h"

#include "InstallCore/src/LanguageSelection/LanguageSelection.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/PlatformCultureTable.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"

namespace Installer {
namespace {

constexpr const wchar_t* kLanguageMapFile = L"data\\langmap.xml";
constexpr const wchar_t* kEnglishCulture = L"en-us";

}  // namespace

bool InitLanguageSelection(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings) {
    std::wstring languageMap;
    if (!resources.GetText(kLanguageMapFile, languageMap)) {
        CORE_LOG(4, L"Failed to load langmap.xml from resources");
        return false;
    }
    InstallCore::LanguageSelection selection;
    if (!selection.Parse(languageMap, selection.Map())) {
        CORE_LOG(4, L"Failed to parse langmap.xml or to initialize language selection");
        return false;
    }
    std::uint32_t lcid = 0;
    std::wstring cultureCode;
    bool rightToLeft = false;
    selection.SelectCulture(lcid, cultureCode, rightToLeft);

    const std::wstring installLanguage = PlatformCultureTable::InstallLanguageForLcid(lcid);

    std::wstring displayCulture;
    if (!settings.GetString("Installer.DisplayCulture", displayCulture)) {
        CORE_LOG(6, L"Default selected display culture: %ls (rtl: %d)", cultureCode.c_str(), rightToLeft ? 1 : 0);
        settings.SetString("Installer.DisplayCulture", cultureCode);
        settings.SetBool("Installer.DisplayDirectionRtl", rightToLeft);
        displayCulture = cultureCode;
    }

    std::wstring productCulture;
    if (!settings.GetString("Product.Culture", productCulture) && !GetBoolSetting(settings, "OEM.FactoryMode")) {
        CORE_LOG(6, L"Default selected install language ID: %ls", installLanguage.c_str());
        settings.SetString("Product.Culture", installLanguage);
        productCulture = installLanguage;
    }

    std::wstring lookup = productCulture.empty() ? displayCulture : productCulture;
    platform::FoldAsciiInPlace(lookup);
    const std::wstring platformCulture = PlatformCultureTable::PlatformCultureForInstallLanguage(lookup);
    CORE_LOG(6, L"Default selected platform culture: %ls", platformCulture.c_str());
    settings.SetString("Installer.PlatformCulture", platformCulture);
    return true;
}

bool LoadCultureStrings(InstallCore::ResourceManager& resources, const std::wstring& culture) {
    if (!resources.LoadStrings(culture + L"\\strings.json")) {
        CORE_LOG(4, L"Failed to load resources for %ls", culture.c_str());
        return false;
    }
    return true;
}

bool LoadDisplayStrings(InstallCore::ResourceManager& resources) {
    return LoadCultureStrings(resources, kEnglishCulture);
}

bool LoadLocalizedDisplayStrings(InstallCore::ResourceManager& resources, InstallCore::SettingManager& settings) {
    std::wstring culture;
    bool rightToLeft = false;
    if (settings.GetString("Installer.DisplayCulture", culture)) {
        rightToLeft = GetBoolSetting(settings, "Installer.DisplayDirectionRtl");
    }
    if (culture.empty()) {
        CORE_LOG(4, L"Couldn't load localized resource as display culture code is undefined");
        CORE_LOG(4, L"Failed to load display resources for culture code: %ls", culture.c_str());
        return false;
    }
    if (culture != kEnglishCulture && !LoadCultureStrings(resources, culture)) {
        CORE_LOG(4, L"Failed to load display resources for culture code: %ls", culture.c_str());
        return false;
    }
    settings.SetString("Installer.DisplayCulture", culture);
    settings.SetBool("Installer.DisplayDirectionRtl", rightToLeft);
    return true;
}

}  // namespace Installer
