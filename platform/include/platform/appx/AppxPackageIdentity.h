#pragma once
// Who an app package is: name, publisher, version, architecture and resource id, and the names the store files it
// under. Every field is checked against the package grammar before any of it becomes part of a path or a key.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::appx {

struct PackageVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t build = 0;
    std::uint16_t revision = 0;

    std::uint64_t Packed() const noexcept;
    std::string Text() const;
    friend auto operator<=>(const PackageVersion&, const PackageVersion&) = default;
};

// "a.b.c.d", each part a decimal below 65536; nothing for anything else.
std::optional<PackageVersion> ParsePackageVersion(std::string_view text);

struct PackageIdentity {
    std::string name;
    std::string publisher;
    PackageVersion version;
    std::string architecture = "neutral";   // x86, x64, arm, arm64, x86a64 or neutral
    std::string resourceId;                 // "~" for a bundle

    // Whether every field follows the grammar; `why` names the first that does not.
    bool IsValid(std::string* why = nullptr) const;
    std::string PublisherId() const;
    // Name_PublisherId
    std::string FamilyName() const;
    // Name_Version_Architecture_ResourceId_PublisherId
    std::string FullName() const;
};

// The 13-character publisher id: base 32 (digits and lower-case letters but i, l, o and u) of the first 8 bytes of
// SHA-256 over the publisher's UTF-16LE text, followed by one zero bit.
std::string PublisherIdOf(std::string_view publisher);

// Grammar of the single fields.
bool IsValidPackageName(std::string_view name);
bool IsValidResourceId(std::string_view resourceId);
bool IsValidArchitecture(std::string_view architecture);
bool IsValidPublisher(std::string_view publisher);
// A family name as Name_PublisherId: both parts valid.
bool IsValidFamilyName(std::string_view familyName);

// The architecture packages of this machine are built for ("x64", "arm64" ...).
std::string_view MachineArchitecture() noexcept;

}  // namespace platform::appx
