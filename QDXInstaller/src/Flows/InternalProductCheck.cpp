#include "QDXInstaller/src/Flows/InternalProductCheck.h"

#include "InstallCore/src/Utility/Registry/CRegKey.h"
#include "InstallCore/src/Utility/Registry/RegistryString.h"
#include "platform/text/AsciiText.h"
#include "Integration/core_log.h"
#include "QDXInstaller/src/Flows/DataPath.h"
#include "QDXInstaller/src/Flows/SettingLoader.h"

#include <cwchar>
#include <filesystem>
#include <system_error>
#include <vector>

namespace Installer {
namespace {

constexpr const wchar_t* kUninstallNamesMember = L"products_by_windows_uninstall_key";
constexpr const wchar_t* kRegistryProductsMember = L"products_by_registry_key_presence";
constexpr std::size_t kInitialChars = 260;
constexpr platform::REGSAM kRead64 = platform::KEY_READ | platform::KEY_WOW64_64KEY;
constexpr platform::REGSAM kRead32 = platform::KEY_READ | platform::KEY_WOW64_32KEY;

bool OpenMachineKey(InstallCore::CRegKey& key, const wchar_t* path, platform::REGSAM access) {
    return key.Open(platform::HKEY_LOCAL_MACHINE, path, access) == platform::ERROR_SUCCESS;
}

void AddAll(FoundProducts& found, const InstallCore::InstalledApps& apps) {
    for (const auto& entry : apps) found.insert(entry);  // an existing key keeps its value
}

}  // namespace

InternalProductCheck::InternalProductCheck(const InstallCore::ResourceManager& resources,
                                           const InstallCore::SettingManager& settings)
    : resources_(resources), settings_(settings) {}

const FoundProducts& InternalProductCheck::GetFoundProducts() const { return found_; }

bool InternalProductCheck::Check() {
    InstallCore::AppsAndFeatures installedPrograms;
    if (LoadIncompatibleProductData()) {
        CheckZrtOverinstall(installedPrograms);
        if (!GetBoolSetting(settings_, "Installer.InternalIncompatCheckDisabled")) {
            FindProductsByUninstallKey(installedPrograms);
            FindProductsByRegistryKey();
        }
        CORE_LOG(1, L"Number of incompatible products found: %zu", found_.size());
    }
    return found_.empty();
}

bool InternalProductCheck::LoadIncompatibleProductData() {
    std::wstring text;
    if (!resources_.GetText(kIncompatibleProductsResource, text)) {
        CORE_LOG(6, L"Data for internally incompatible products isn't defined");
        return false;
    }
    document_.Clear();
    if (!document_.Parse(text)) {
        CORE_LOG(4, L"Failed to parse %ls", kIncompatibleProductsResource);
        return false;
    }
    return true;
}

void InternalProductCheck::CheckZrtOverinstall(InstallCore::AppsAndFeatures& installedPrograms) {
    InstallCore::InstalledApps zrt;
    if (!installedPrograms.FindAppsInAllViews({kZrtUninstallEntry}, zrt)) return;
    if (GetBoolSetting(settings_, "Installer.ZrtOverinstallDisabled") || !IsZrtUninstallable()) {
        AddAll(found_, zrt);
        return;
    }
    zrtOverinstall_ = true;
}

bool InternalProductCheck::IsZrtUninstallable() {
    InstallCore::CRegKey versionKey;
    if (!OpenMachineKey(versionKey, kZrtVersionKey, kRead64)) {
        CORE_LOG(4, L"Couldn't open HVC registry key");
        return false;
    }
    hvcVersion_.clear();
    static_cast<void>(InstallCore::ReadRegistryString(versionKey, L"version", kInitialChars, hvcVersion_));
    CORE_LOG(6, L"HVC version: %ls", hvcVersion_.c_str());
    if (hvcVersion_.empty()) return false;
    const std::vector<std::wstring> parts = platform::SplitText(hvcVersion_, L'.', false);
    if (parts.size() < 2) return false;
    // No error test: a part without digits reads as 0.
    const unsigned long major = std::wcstoul(parts[0].c_str(), nullptr, 10);
    const unsigned long minor = std::wcstoul(parts[1].c_str(), nullptr, 10);
    if (major < kZrtMinimumMajor || (major == kZrtMinimumMajor && minor < kZrtMinimumMinor)) {
        CORE_LOG(6, L"Older ZRT not uninstallable");
        return false;
    }
    InstallCore::CRegKey zrtKey;
    if (!OpenMachineKey(zrtKey, kZrtKey, kRead64)) {
        CORE_LOG(4, L"Couldn't open HVC registry key");
        return false;
    }
    zrtUpdaterPath_.clear();
    static_cast<void>(InstallCore::ReadRegistryString(zrtKey, L"Agent Dir", kInitialChars, zrtUpdaterPath_));
    zrtUpdaterPath_ += kZrtUpdaterName;
    std::error_code error;
    if (std::filesystem::exists(PathFromData(zrtUpdaterPath_), error)) return true;
    CORE_LOG(4, L"File doesn't exist: %ls", zrtUpdaterPath_.c_str());
    return false;
}

void InternalProductCheck::FindProductsByUninstallKey(InstallCore::AppsAndFeatures& installedPrograms) {
    std::vector<std::wstring> names;
    if (!document_.GetStringArray(kUninstallNamesMember, names, L"")) {
        CORE_LOG(4, L"Failed to get uninstall key names. Missing JSON node: %ls", kUninstallNamesMember);
        return;
    }
    InstallCore::InstalledApps apps;
    if (installedPrograms.FindAppsInAllViews(names, apps)) AddAll(found_, apps);
}

void InternalProductCheck::FindProductsByRegistryKey() {
    std::vector<std::wstring> objects;
    if (!document_.GetObjectArray(kRegistryProductsMember, objects)) {
        CORE_LOG(4, L"Failed to get internally incompat products. Missing JSON node: %ls", kRegistryProductsMember);
        return;
    }
    for (const auto& object : objects) {
        InstallCore::JSONParser product;
        product.Parse(object);
        std::wstring internalName;
        std::wstring defaultName;
        if (!product.GetString(L"internal_name", internalName) || !product.GetString(L"default_name", defaultName)) {
            CORE_LOG(4, L"Ignore incompatible product info due to missing of internal or default name: %ls",
                     object.c_str());
            continue;
        }
        std::vector<std::wstring> keys;
        if (!product.GetStringArray(L"registry_keys", keys, L"")) {
            CORE_LOG(4, L"Ignore incompatible product info due to undefined registry keys: %ls", object.c_str());
            continue;
        }
        for (const auto& path : keys) {
            InstallCore::CRegKey key;
            if (!OpenMachineKey(key, path.c_str(), kRead32) && !OpenMachineKey(key, path.c_str(), kRead64)) continue;
            CORE_LOG(6, L"Found incompatible product. ID: %ls, name: %ls, registry key: %ls", internalName.c_str(),
                     defaultName.c_str(), path.c_str());
            found_.emplace(internalName, InstallCore::InstalledApp{defaultName, L""});
            break;
        }
    }
}

}  // namespace Installer
