#include "platform/appx/AppxBundleManifest.h"

#include "AppxXml.h"

namespace platform::appx {
namespace {

// Nothing, with the reason in `why` when the caller asked for it.
std::nullopt_t Refused(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
}

}  // namespace

std::optional<BundleManifest> ReadBundleManifest(std::span<const std::uint8_t> document, std::string* why) {
    xml::Document parsed;
    if (!parsed.Parse(document)) return Refused(why, "bundle manifest is not well-formed XML");
    const xml::Node* bundle = parsed.Root();
    if (xml::LocalName({bundle->name(), bundle->name_size()}) != "Bundle") {
        return Refused(why, "bundle manifest root is not Bundle");
    }
    const xml::Node* identity = xml::Child(bundle, "Identity");
    const auto name = xml::Attribute(identity, "Name");
    const auto publisher = xml::Attribute(identity, "Publisher");
    const auto version = ParsePackageVersion(xml::Attribute(identity, "Version").value_or(""));
    if (!name || !publisher || !version) return Refused(why, "bundle identity incomplete");

    BundleManifest manifest;
    manifest.identity.name = *name;
    manifest.identity.publisher = *publisher;
    manifest.identity.version = *version;
    manifest.identity.architecture = "neutral";
    manifest.identity.resourceId = "~";
    std::string field;
    if (!manifest.identity.IsValid(&field)) {
        return Refused(why, "bundle identity field " + field + " does not follow the package grammar");
    }
    const xml::Node* packages = xml::Child(bundle, "Packages");
    for (const xml::Node* node = xml::Child(packages, "Package"); node != nullptr; node = xml::Next(node, "Package")) {
        BundledPackage package;
        package.type = xml::Attribute(node, "Type").value_or("application");
        package.fileName = xml::Attribute(node, "FileName").value_or("");
        package.architecture = xml::Attribute(node, "Architecture").value_or("neutral");
        package.resourceId = xml::Attribute(node, "ResourceId").value_or("");
        const auto packageVersion = ParsePackageVersion(xml::Attribute(node, "Version").value_or(""));
        if (package.fileName.empty() || !packageVersion || !IsValidArchitecture(package.architecture) ||
            !IsValidResourceId(package.resourceId)) {
            return Refused(why, "bundle package entry malformed");
        }
        package.version = *packageVersion;
        manifest.packages.push_back(std::move(package));
    }
    if (manifest.packages.empty()) return Refused(why, "bundle lists no packages");
    return manifest;
}

}  // namespace platform::appx
