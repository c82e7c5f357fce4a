#include "platform/appx/AppxPackageIdentity.h"

#include "platform/text/TextEncoding.h"

#include <openssl/sha.h>

#include <charconv>

namespace platform::appx {
namespace {

constexpr std::string_view kBase32 = "0123456789abcdefghjkmnpqrstvwxyz";
constexpr std::size_t kPublisherIdLength = 13;
constexpr std::size_t kNameMin = 3;
constexpr std::size_t kNameMax = 50;
constexpr std::size_t kResourceIdMax = 30;
constexpr std::size_t kPublisherMax = 8192;

bool IsNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

bool AllNameCharacters(std::string_view text) {
    for (char c : text) {
        if (!IsNameCharacter(c)) return false;
    }
    return true;
}

}  // namespace

std::uint64_t PackageVersion::Packed() const noexcept {
    return (std::uint64_t{major} << 48) | (std::uint64_t{minor} << 32) | (std::uint64_t{build} << 16) | revision;
}

std::string PackageVersion::Text() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
           std::to_string(revision);
}

std::optional<PackageVersion> ParsePackageVersion(std::string_view text) {
    std::array<std::uint16_t, 4> parts{};
    std::size_t at = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::size_t end = i + 1 < parts.size() ? text.find('.', at) : text.size();
        if (end == std::string_view::npos || end == at || end - at > 5) return std::nullopt;
        unsigned value = 0;
        const auto [rest, error] = std::from_chars(text.data() + at, text.data() + end, value);
        if (error != std::errc() || rest != text.data() + end || value > 0xFFFF) return std::nullopt;
        parts[i] = static_cast<std::uint16_t>(value);
        at = end + 1;
    }
    return PackageVersion{parts[0], parts[1], parts[2], parts[3]};
}

bool IsValidPackageName(std::string_view name) {
    return name.size() >= kNameMin && name.size() <= kNameMax && AllNameCharacters(name) && name != "." &&
           name != "..";
}

bool IsValidResourceId(std::string_view resourceId) {
    if (resourceId == "~") return true;
    return resourceId.size() <= kResourceIdMax && AllNameCharacters(resourceId) && resourceId != "." &&
           resourceId != "..";
}

bool IsValidArchitecture(std::string_view architecture) {
    return architecture == "x86" || architecture == "x64" || architecture == "arm" || architecture == "arm64" ||
           architecture == "x86a64" || architecture == "neutral";
}

bool IsValidPublisher(std::string_view publisher) {
    if (publisher.empty() || publisher.size() > kPublisherMax) return false;
    for (unsigned char c : publisher) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

bool IsValidFamilyName(std::string_view familyName) {
    const std::size_t split = familyName.rfind('_');
    if (split == std::string_view::npos) return false;
    const std::string_view id = familyName.substr(split + 1);
    if (id.size() != kPublisherIdLength) return false;
    for (char c : id) {
        if (kBase32.find(c) == std::string_view::npos) return false;
    }
    return IsValidPackageName(familyName.substr(0, split));
}

bool PackageIdentity::IsValid(std::string* why) const {
    const char* failed = !IsValidPackageName(name)           ? "Name"
                         : !IsValidPublisher(publisher)      ? "Publisher"
                         : !IsValidArchitecture(architecture) ? "ProcessorArchitecture"
                         : !IsValidResourceId(resourceId)    ? "ResourceId"
                                                             : nullptr;
    if (failed != nullptr && why != nullptr) *why = failed;
    return failed == nullptr;
}

std::string PublisherIdOf(std::string_view publisher) {
    const std::vector<std::uint8_t> utf16 = WideToUtf16LeBytes(Utf8ToWide(publisher));
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(utf16.data(), utf16.size(), digest);
    // 64 bits and one zero bit: 65 bits, 13 digits of 5 bits, most significant first.
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | digest[i];
    std::string id(kPublisherIdLength, '0');
    for (std::size_t i = 0; i < kPublisherIdLength; ++i) {
        const int top = 64 - static_cast<int>(i) * 5;  // highest bit of this digit, bit 0 being the zero bit added
        unsigned digit = 0;
        for (int b = top; b > top - 5; --b) {
            const unsigned bit = b >= 1 ? static_cast<unsigned>((bits >> (b - 1)) & 1u) : 0u;
            digit = (digit << 1) | bit;
        }
        id[i] = kBase32[digit];
    }
    return id;
}

std::string PackageIdentity::PublisherId() const { return PublisherIdOf(publisher); }

std::string PackageIdentity::FamilyName() const { return name + "_" + PublisherId(); }

std::string PackageIdentity::FullName() const {
    return name + "_" + version.Text() + "_" + architecture + "_" + resourceId + "_" + PublisherId();
}

std::string_view MachineArchitecture() noexcept {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#else
    return "neutral";
#endif
}

}  // namespace platform::appx
