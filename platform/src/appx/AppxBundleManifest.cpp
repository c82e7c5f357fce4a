#include "platform/AppxBundleManifest.h"

#include "AppxXml.h"

namespace platform::appx {
namespace {

bool Fail(std::string* why, std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
}

}  // namespace

std::optional<BundleManifest> ReadBundleManifest(std::span<const std::uint8_t> document, std::string* why) {
    xml::Document parsed;
    if (!parsed.Parse(document)) return Fail(why, "bundle manifest is not well-formed XML"), std::nullopt;
    const xml::Node* bundle = parsed.Root();
    if (xml::LocalName({bundle->name(), bundle->name_size()}) != "Bundle") {
        return Fail(why, "bundle manifest root is not Bundle"), std::nullopt;
    }
    const xml::Node* identity = xml::Child(bundle, "Identity");
    const auto name = xml::Attribute(identity, "Name");
    const auto publisher = xml::Attribute(identity, "Publisher");
    const auto version = ParsePackageVersion(xml::Attribute(identity, "Version").value_or(""));
    if (!name || !publisher || !version) return Fail(why, "bundle identity incomplete"), std::nullopt;

    BundleManifest manifest;
    manifest.identity.name = *name;
    manifest.identity.publisher = *publisher;
    manifest.identity.version = *version;
    manifest.identity.architecture = "neutral";
    manifest.identity.resourceId = "~";
    std::string field;
    if (!manifest.identity.IsValid(&field)) {
        return Fail(why, "bundle identity field " + field + " does not follow the package grammar"), std::nullopt;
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
            return Fail(why, "bundle package entry malformed"), std::nullopt;
        }
        package.version = *packageVersion;
        manifest.packages.push_back(std::move(package));
    }
    if (manifest.packages.empty()) return Fail(why, "bundle lists no packages"), std::nullopt;
    return manifest;
}

}  // namespace platform::appx
