#include "platform/appx/AppxPackageManifest.h"

#include "AppxXml.h"

namespace platform::appx {
namespace {

// Nothing, with the reason in `why` when the caller asked for it.
std::nullopt_t Refused(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<PackageManifest> ReadPackageManifest(std::span<const std::uint8_t> document, std::string* why) {
    xml::Document parsed;
    if (!parsed.Parse(document)) return Refused(why, "manifest is not well-formed XML");
    const xml::Node* package = parsed.Root();
    if (xml::LocalName({package->name(), package->name_size()}) != "Package") {
        return Refused(why, "manifest root is not Package");
    }
    const xml::Node* identity = xml::Child(package, "Identity");
    const auto name = xml::Attribute(identity, "Name");
    const auto publisher = xml::Attribute(identity, "Publisher");
    const auto versionText = xml::Attribute(identity, "Version");
    if (!name || !publisher || !versionText) return Refused(why, "manifest identity incomplete");
    const auto version = ParsePackageVersion(*versionText);
    if (!version) return Refused(why, "manifest version malformed");

    PackageManifest manifest;
    manifest.identity.name = *name;
    manifest.identity.publisher = *publisher;
    manifest.identity.version = *version;
    manifest.identity.architecture = xml::Attribute(identity, "ProcessorArchitecture").value_or("neutral");
    manifest.identity.resourceId = xml::Attribute(identity, "ResourceId").value_or("");
    std::string field;
    if (manifest.identity.resourceId == "~" || !manifest.identity.IsValid(&field)) {
        return Refused(why, "manifest identity field " + (field.empty() ? std::string("ResourceId") : field) +
                             " does not follow the package grammar");
    }
    const xml::Node* properties = xml::Child(package, "Properties");
    manifest.displayName = xml::Text(xml::Child(properties, "DisplayName"));
    manifest.isFramework = xml::Text(xml::Child(properties, "Framework")) == "true";
    if (const xml::Node* dependencies = xml::Child(package, "Dependencies")) {
        for (const xml::Node* node = xml::Child(dependencies, "PackageDependency"); node != nullptr;
             node = xml::Next(node, "PackageDependency")) {
            PackageDependency dependency;
            dependency.name = xml::Attribute(node, "Name").value_or("");
            dependency.publisher = xml::Attribute(node, "Publisher").value_or("");
            const auto minVersion = ParsePackageVersion(xml::Attribute(node, "MinVersion").value_or("0.0.0.0"));
            if (!IsValidPackageName(dependency.name) || !IsValidPublisher(dependency.publisher) || !minVersion) {
                return Refused(why, "manifest dependency malformed");
            }
            dependency.minVersion = *minVersion;
            manifest.dependencies.push_back(std::move(dependency));
        }
    }
    return manifest;
}

}  // namespace platform::appx
