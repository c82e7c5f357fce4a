#pragma once

#include "InstallCore/src/AppxInstaller/DeploymentOutcome.h"
#include "platform/appx/PackageStore.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace InstallCore {

// Blocking operations over the package store, one integer code each, with what the store reported logged. URIs
// are file paths. Packages are checked by the store; their signer must pass the file validator like every other
// file this system runs or installs.
class PackageManagerWrapper {
public:
    using DependencyUris = std::vector<std::wstring>;

    PackageManagerWrapper();
    virtual ~PackageManagerWrapper() = default;

    virtual std::int32_t Stage(const std::wstring& uri, const DependencyUris* dependencies);
    virtual std::int32_t Provision(const std::wstring& familyName);
    virtual std::int32_t Add(const std::wstring& uri);
    virtual std::int32_t Remove(const std::vector<std::wstring>& fullNames);
    virtual std::int32_t Deprovision(const std::wstring& familyName);
    virtual std::int32_t Update(const std::wstring& uri, const DependencyUris* dependencies);
    virtual std::int32_t FindBundles(const std::wstring& familyName, std::vector<std::wstring>& fullNames);
    virtual std::vector<platform::appx::PackageRecord> FindPackages(const std::wstring& name,
                                                                    const std::wstring& publisher,
                                                                    std::uint32_t types);
    virtual std::vector<platform::appx::PackageUserInformation> GetInstallState(const std::wstring& fullName);

    // The finished operation as a code and a log text; a cancelled one raises HResultError.
    static DeploymentOutcome WaitForDeployment(const platform::appx::DeploymentOperation& operation);
    static std::wstring FormatDeploymentResult(const platform::appx::DeploymentResult& result);
    // "0x" and eight upper-case hex digits (two's complement for a negative code).
    static std::wstring HexCode(std::int32_t code);

    // The store options every wrapper uses: the file validator judges each package's signer.
    static platform::appx::PackageStore::Options StoreOptions();

protected:
    // Tests replace the store's options (a clock, a hook) through a derived wrapper.
    explicit PackageManagerWrapper(platform::appx::PackageStore::Options options);

private:
    enum class Operation { Stage, Provision, Add, Remove, Deprovision, Update };
    std::int32_t Report(const platform::appx::DeploymentOperation& operation, Operation kind);
    platform::appx::PackageStore NewStore() const;

    platform::appx::PackageStore::Options options_;
    std::shared_ptr<platform::appx::PackageStore> store_;
};

}  // namespace InstallCore
