#pragma once
// What a package signature covers: "APPX" followed by tagged digests of the file records before the signature
// entry (AXPC), of the central directory as it reads without that entry (AXCD), of the uncompressed content types
// (AXCT), block map (AXBM) and, when present, code integrity catalog (AXCI).

#include "platform/appx/AppxZipLayout.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::appx {

inline constexpr std::string_view kSignatureEntry = "AppxSignature.p7x";
inline constexpr std::string_view kBlockMapEntry = "AppxBlockMap.xml";
inline constexpr std::string_view kContentTypesEntry = "[Content_Types].xml";
inline constexpr std::string_view kCodeIntegrityEntry = "AppxMetadata/CodeIntegrity.cat";
inline constexpr std::string_view kManifestEntry = "AppxManifest.xml";
inline constexpr std::string_view kBundleManifestEntry = "AppxMetadata/AppxBundleManifest.xml";

// Footprint files are read whole; a larger one is refused.
inline constexpr std::size_t kMaxFootprintSize = 32u << 20;

// The named digest ("SHA256" ...) of the file's bytes [0, to); nothing when they cannot be read.
using PrefixDigest = std::function<std::optional<std::vector<std::uint8_t>>(std::uint64_t to, std::string_view digest)>;

// The signature entry's SignedData (the entry without its "PKCX" mark); nothing without one, or when it is not
// the last entry.
std::optional<std::vector<std::uint8_t>> PackageSignatureBlob(const ZipLayout& layout, const ReadAt& read);

// The digest blob recomputed from the file under `digestName`; nothing when a part is missing or unreadable.
std::optional<std::vector<std::uint8_t>> PackageDigestBlob(const ZipLayout& layout, const ReadAt& read,
                                                           const PrefixDigest& prefixDigest,
                                                           std::string_view digestName);

// The named digest over bytes held in memory; empty for an unknown digest.
std::vector<std::uint8_t> DigestBytes(std::span<const std::uint8_t> bytes, std::string_view digestName);

}  // namespace platform::appx
