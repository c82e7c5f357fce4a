#pragma once
// The package store: what stands in for the system package manager. Packages and bundles are verified through the
// descriptor they were opened with, deployed into <root>/opt/apps/<full name>/ and recorded in the registry store
// (HKLM\SOFTWARE\PackageStore), with per-user install states and provisioned families. Every operation runs to its
// end on the calling thread and hands back a finished operation with its deployment result.

#include "platform/appx/AppxPackageIdentity.h"
#include "platform/appx/AppxPackageVerifier.h"
#include "platform/com/Guid.h"

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::appx {

enum class DeploymentStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

struct DeploymentResult {
    std::int32_t extendedErrorCode = 0;
    std::string errorText;
    GUID activityId;
    bool isRegistered = false;
};

struct DeploymentOperation {
    DeploymentStatus status = DeploymentStatus::Completed;
    std::int32_t errorCode = 0;
    DeploymentResult result;
};

// Package types a search asks for (the platform's flag values).
inline constexpr std::uint32_t kPackageTypeMain = 0x1;
inline constexpr std::uint32_t kPackageTypeFramework = 0x2;
inline constexpr std::uint32_t kPackageTypeResource = 0x4;
inline constexpr std::uint32_t kPackageTypeBundle = 0x8;

inline constexpr std::uint32_t kInstallStateInstalled = 2;
inline constexpr std::int32_t kErrorDependencyMissing = static_cast<std::int32_t>(0x80073CF3);
inline constexpr std::int32_t kErrorWrongArchitecture = static_cast<std::int32_t>(0x80073D10);

struct PackageRecord {
    PackageIdentity identity;
    bool isBundle = false;
    bool isFramework = false;
    std::string folder;                        // the deployed folder
    std::vector<std::string> dependencies;     // full names of the frameworks it was staged with
    std::vector<std::string> packages;         // a bundle's deployed packages (full names)
};

struct PackageUserInformation {
    std::string userSecurityId;
    std::uint32_t installState = 0;
};

class PackageStore {
public:
    struct Options {
        SignerTrust signerTrust;                          // required: without it every signer is refused
        std::string userSid;                              // the calling user; empty: this process's user
        std::function<std::time_t()> clock;               // empty: the system clock
        // Tests only: runs after a package file passed its checks, before anything is extracted from it.
        std::function<void(int descriptor)> afterVerify;
    };

    explicit PackageStore(Options options);

    // Deploys the dependencies (as frameworks, in order) and then the package or bundle, for no user yet; its full
    // name in `fullName` when given.
    DeploymentOperation Stage(const std::filesystem::path& package, const std::vector<std::filesystem::path>& dependencies,
                              std::string* fullName = nullptr);
    // Records the highest staged bundle (else package) of the family as provisioned for all users.
    DeploymentOperation Provision(const std::string& familyName);
    // Stages the package when needed and registers it for the calling user.
    DeploymentOperation Add(const std::filesystem::path& package);
    // Stages, registers for the calling user and drops the user's registration of older versions of the family.
    DeploymentOperation Update(const std::filesystem::path& package, const std::vector<std::filesystem::path>& dependencies);
    // Removes a package or bundle for every user, its records and folders (a bundle's packages with it).
    DeploymentOperation Remove(const std::string& fullName);
    DeploymentOperation Deprovision(const std::string& familyName);

    // Searches over all users; an empty name or publisher matches any.
    std::vector<PackageRecord> FindPackages(const std::string& name, const std::string& publisher,
                                            std::uint32_t types) const;
    std::vector<PackageRecord> FindPackagesByFamily(const std::string& familyName, std::uint32_t types) const;
    std::vector<PackageUserInformation> FindUsers(const std::string& fullName) const;
    std::optional<std::string> ProvisionedFullName(const std::string& familyName) const;

    const std::string& UserSid() const noexcept { return options_.userSid; }

private:
    class Deployer;

    Options options_;
};

// "S-1-22-1-<uid>" of this process's effective user.
std::string CurrentUserSid();

}  // namespace platform::appx
