#include "platform/AppxPackageManifest.h"

#include "AppxXml.h"

namespace platform::appx {
namespace {

bool Fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
}

}  // namespace

std::optional<PackageManifest> ReadPackageManifest(std::span<const std::uint8_t> document, std::string* why) {
    xml::Document parsed;
    if (!parsed.Parse(document)) return Fail(why, "manifest is not well-formed XML"), std::nullopt;
    const xml::Node* package = parsed.Root();
    if (xml::LocalName({package->name(), package->name_size()}) != "Package") {
        return Fail(why, "manifest root is not Package"), std::nullopt;
    }
    const xml::Node* identity = xml::Child(package, "Identity");
    const auto name = xml::Attribute(identity, "Name");
    const auto publisher = xml::Attribute(identity, "Publisher");
    const auto versionText = xml::Attribute(identity, "Version");
    if (!name || !publisher || !versionText) return Fail(why, "manifest identity incomplete"), std::nullopt;
    const auto version = ParsePackageVersion(*versionText);
    if (!version) return Fail(why, "manifest version malformed"), std::nullopt;

    PackageManifest manifest;
    manifest.identity.name = *name;
    manifest.identity.publisher = *publisher;
    manifest.identity.version = *version;
    manifest.identity.architecture = xml::Attribute(identity, "ProcessorArchitecture").value_or("neutral");
    manifest.identity.resourceId = xml::Attribute(identity, "ResourceId").value_or("");
    std::string field;
    if (manifest.identity.resourceId == "~" || !manifest.identity.IsValid(&field)) {
        return Fail(why, "manifest identity field " + (field.empty() ? std::string("ResourceId") : field) +
                             " does not follow the package grammar"),
               std::nullopt;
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
                return Fail(why, "manifest dependency malformed"), std::nullopt;
            }
            dependency.minVersion = *minVersion;
            manifest.dependencies.push_back(std::move(dependency));
        }
    }
    return manifest;
}

}  // namespace platform::appx
