#pragma once

#include "InstallCore/src/DataModel/ResourceManager.h"
#include "InstallCore/src/DataModel/SettingManager.h"
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/Utility/Windows/AppsAndFeatures.h"
#include "QDXInstaller/src/Flows/FoundProducts.h"

#include <string>

namespace Installer {

// Looks for products of the maker that block the installation: those named in
// "config\json\our_incompat_products.json" by uninstall entry or by registry keys, and the older product ZRT
// when it cannot be replaced. Made anew for every run.
class InternalProductCheck {
public:
    static constexpr const wchar_t* kIncompatibleProductsResource = L"config\\json\\our_incompat_products.json";
    static constexpr const wchar_t* kZrtUninstallEntry = L"HVC";
    static constexpr const wchar_t* kZrtVersionKey = L"SOFTWARE\\Corvane\\HVC\\AppInfo\\Substitute\\QueryParams";
    static constexpr const wchar_t* kZrtKey = L"SOFTWARE\\Corvane\\HVC";
    static constexpr const wchar_t* kZrtUpdaterName = L"\\cvupdate.exe";
    // The oldest ZRT whose updater can uninstall it: 16.8.
    static constexpr unsigned long kZrtMinimumMajor = 16;
    static constexpr unsigned long kZrtMinimumMinor = 8;

    // Both managers are borrowed for the life of the check.
    InternalProductCheck(const InstallCore::ResourceManager& resources, const InstallCore::SettingManager& settings);
    InternalProductCheck(const InternalProductCheck&) = delete;
    InternalProductCheck& operator=(const InternalProductCheck&) = delete;

    virtual ~InternalProductCheck() = default;
    // True when no blocking product of the maker is installed.
    virtual bool Check();
    virtual const FoundProducts& GetFoundProducts() const;

    // Read by the flow after a passing Check: the installation replaces ZRT, whose version text and updater
    // path were read on the way (they keep what was read even when ZRT turned out to block).
    bool IsZrtOverinstall() const { return zrtOverinstall_; }
    const std::wstring& GetHvcVersion() const { return hvcVersion_; }
    const std::wstring& GetZrtUpdaterPath() const { return zrtUpdaterPath_; }

private:
    bool LoadIncompatibleProductData();
    void CheckZrtOverinstall(InstallCore::AppsAndFeatures& installedPrograms);
    bool IsZrtUninstallable();
    void FindProductsByUninstallKey(InstallCore::AppsAndFeatures& installedPrograms);
    void FindProductsByRegistryKey();

    const InstallCore::ResourceManager& resources_;
    const InstallCore::SettingManager& settings_;
    InstallCore::JSONParser document_;
    FoundProducts found_;
    bool zrtOverinstall_ = false;
    std::wstring hvcVersion_;
    std::wstring zrtUpdaterPath_;
};

}  // namespace Installer
