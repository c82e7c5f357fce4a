#pragma once

#include "InstallCore/src/AppxInstaller/AppxBundleManifestInfo.h"
#include "platform/appx/AppxPackageIdentity.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace InstallCore {

class AppxBundleInfoProvider;
class AppxInstallerExtAPIs;
class AutoSideloadingEnabler;
class PackageManagerWrapper;
class PowerShellLauncher;

// The identity of the bundle file being installed.
struct BundleIdentity {
    std::wstring Name;
    std::wstring FamilyName;
    std::wstring Publisher;
    platform::appx::PackageVersion Version;
    std::wstring FullName;
};

// The logic behind INSTALL_APPX: installs a bundle afresh, updates an older installed one, or provisions an
// installed or staged one for all users; removes every bundle of a family; reads a bundle's identity; and deploys
// into the system image through the provisioner. One instance serves one call.
class AppxInstaller {
public:
    static constexpr std::int32_t kBadArguments = 160;
    static constexpr std::int32_t kFunctionFailed = 1627;
    static constexpr std::int32_t kNotReady = 21;

    AppxInstaller();
    virtual ~AppxInstaller();
    AppxInstaller(const AppxInstaller&) = delete;
    AppxInstaller& operator=(const AppxInstaller&) = delete;

    std::int32_t Install(const std::wstring& path, const std::wstring& dependencyFolder, bool systemPreparation);
    std::int32_t Remove(const std::wstring& familyName);
    std::int32_t GetBundleManifestInfo(const std::wstring& path, AppxBundleManifestInfo& info);

    // Pieces split at '.', each read as a signed decimal (std::stoi rules: it throws on a piece without digits or
    // out of range) keeping its low 16 bits; fewer than three pieces fail, a missing fourth is 0.
    static bool ParsePackageVersion(const std::wstring& text, platform::appx::PackageVersion& version);
    static std::wstring FormatPackageVersion(const platform::appx::PackageVersion& version);
    // The provisioning command for a package and the listed dependency files; single quotes inside a path are
    // doubled, so a path cannot end its quoted text early.
    static std::wstring ProvisionCommand(const std::wstring& packagePath, const std::vector<std::wstring>& dependencies);
    // Regular files of the folder whose extension is ".appx" in any case, in name order; a folder that cannot be
    // listed raises std::filesystem::filesystem_error.
    static std::vector<std::wstring> ListDependencyFiles(const std::wstring& folder, bool anyCase, bool filesOnly);

    virtual std::shared_ptr<AutoSideloadingEnabler> CreateSideloadingEnabler();
    virtual std::shared_ptr<PowerShellLauncher> CreatePowerShellLauncher();
    virtual std::shared_ptr<PackageManagerWrapper> CreatePackageManager();
    virtual std::shared_ptr<AppxInstallerExtAPIs> CreateExtApis();

protected:
    // Replacements for the members the constructor would make (tests); an empty pointer gets the default.
    AppxInstaller(std::shared_ptr<PackageManagerWrapper> packageManager, std::shared_ptr<AppxInstallerExtAPIs> extApis,
                  std::shared_ptr<AppxBundleInfoProvider> bundleReader);

private:
    bool ReadBundleIdentity(const std::wstring& path, BundleIdentity& identity);
    std::int32_t InstallBody(const std::wstring& path, const std::wstring& dependencyFolder, bool systemPreparation);
    std::int32_t StageAndProvisionPackage(const std::wstring& path, const std::wstring& familyName,
                                          const std::wstring& dependencyFolder);
    std::int32_t UpdateExistingPackage(const std::wstring& path, const BundleIdentity& identity,
                                       const std::wstring& dependencyFolder);
    std::int32_t UpdateForCurrentUser(const std::wstring& path, const std::wstring& dependencyFolder,
                                      const BundleIdentity& identity);
    std::int32_t ProvisionIfStaged(const std::wstring& path, const BundleIdentity& identity);
    bool IsLocalSystemContext();
    bool IsInstalledForUser(const std::wstring& fullName, const std::wstring& sid);
    std::vector<std::wstring> CollectDependencyUris(const std::wstring& folder);
    static std::int32_t GetCurrentUserSid(std::wstring& sid);
    std::int32_t DeployIntoImage(const std::wstring& path, const std::wstring& dependencyFolder);

    std::shared_ptr<AutoSideloadingEnabler> sideloading_;
    std::shared_ptr<PowerShellLauncher> powerShell_;
    std::shared_ptr<PackageManagerWrapper> packageManager_;
    std::shared_ptr<AppxInstallerExtAPIs> extApis_;
    std::shared_ptr<AppxBundleInfoProvider> bundleReader_;
};

}  // namespace InstallCore
