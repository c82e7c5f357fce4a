#pragma once
// AppxMetadata/AppxBundleManifest.xml: the bundle's identity and the packages it carries.

#include "platform/appx/AppxPackageIdentity.h"

#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::appx {

struct BundledPackage {
    std::string type;            // "application" or "resource"
    std::string fileName;        // entry name inside the bundle
    PackageVersion version;
    std::string architecture;    // "neutral" when not given
    std::string resourceId;
};

struct BundleManifest {
    PackageIdentity identity;    // architecture "neutral", resource id "~"
    std::vector<BundledPackage> packages;
};

std::optional<BundleManifest> ReadBundleManifest(std::span<const std::uint8_t> document, std::string* why = nullptr);

}  // namespace platform::appx
