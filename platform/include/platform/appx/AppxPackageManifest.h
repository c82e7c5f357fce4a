#pragma once
// AppxManifest.xml of a single package: its identity, whether it is a framework, and the packages it depends on.

#include "platform/appx/AppxPackageIdentity.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::appx {

struct PackageDependency {
    std::string name;
    std::string publisher;
    PackageVersion minVersion;
};

struct PackageManifest {
    PackageIdentity identity;
    std::string displayName;
    bool isFramework = false;
    std::vector<PackageDependency> dependencies;
};

// Nothing (and `why`) when the document is not a package manifest with a valid identity.
std::optional<PackageManifest> ReadPackageManifest(std::span<const std::uint8_t> document, std::string* why = nullptr);

}  // namespace platform::appx
