#pragma once
// The package store's records in HKLM\SOFTWARE\PackageStore (64-bit view):
//   Packages\<full name>      identity, flags, folder, dependencies and (bundles) the packages deployed with it
//   Users\<SID>\<full name>   InstallState (2 = installed) per user
//   Provisioned\<family>      FullName of the bundle provisioned for all users

#include "platform/appx/AppxPackageIdentity.h"
#include "platform/appx/PackageStore.h"
#include "platform/core/Win32Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::appx {


class PackageRegistry {
public:
    static constexpr std::uint32_t kInstalled = 2;

    LSTATUS Write(const PackageRecord& record) const;
    std::optional<PackageRecord> Read(const std::string& fullName) const;
    std::vector<PackageRecord> All() const;
    LSTATUS Delete(const std::string& fullName) const;

    LSTATUS SetUserState(const std::string& sid, const std::string& fullName, std::uint32_t state) const;
    LSTATUS DeleteUserState(const std::string& sid, const std::string& fullName) const;
    // (SID, state) of every user with an entry for the package.
    std::vector<std::pair<std::string, std::uint32_t>> Users(const std::string& fullName) const;
    std::vector<std::string> UserSids() const;

    LSTATUS SetProvisioned(const std::string& familyName, const std::string& fullName) const;
    std::optional<std::string> Provisioned(const std::string& familyName) const;
    LSTATUS DeleteProvisioned(const std::string& familyName) const;
};

}  // namespace platform::appx
