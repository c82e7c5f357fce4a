#pragma once
// Checks a package or bundle file before anything of it is deployed, through the descriptor the caller opened:
// structure, signature digests, signer subject against the manifest's publisher, the signer's trust, and the block
// map against the payload entries. What it hands back reads the same descriptor, so deployment can check every
// byte it writes against the signed block map.

#include "platform/appx/AppxBlockMap.h"
#include "platform/appx/AppxBundleManifest.h"
#include "platform/appx/AppxPackageFile.h"
#include "platform/appx/AppxPackageManifest.h"

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace platform::appx {

// Failures as the package manager reports them (HRESULTs).
inline constexpr std::int32_t kErrorCannotOpen = static_cast<std::int32_t>(0x80073CF0);
inline constexpr std::int32_t kErrorNotFound = static_cast<std::int32_t>(0x80073CF1);
inline constexpr std::int32_t kErrorInstallFailed = static_cast<std::int32_t>(0x80073CF9);
inline constexpr std::int32_t kErrorUnsigned = static_cast<std::int32_t>(0x800B0100);
inline constexpr std::int32_t kErrorBadDigest = static_cast<std::int32_t>(0x80096010);
inline constexpr std::int32_t kErrorUntrustedSigner = static_cast<std::int32_t>(0x800B0109);
inline constexpr std::int32_t kErrorPublisherMismatch = static_cast<std::int32_t>(0x8007000B);  // bad format

// The trust verdict on the open package file (the maker's signer table); true accepts the signer.
using SignerTrust = std::function<bool(int descriptor)>;

struct VerifiedPackage {
    std::unique_ptr<AppxPackageFile> file;
    BlockMap blockMap;
    std::vector<std::uint8_t> blockMapBytes;
    std::optional<PackageManifest> manifest;   // a single package
    std::optional<BundleManifest> bundle;      // a bundle
    std::string signerSubject;

    const PackageIdentity& Identity() const { return bundle ? bundle->identity : manifest->identity; }
};

struct VerifyResult {
    std::int32_t code = 0;
    std::string text;                            // why, for the deployment result
    std::optional<VerifiedPackage> package;      // when code is 0
};

VerifyResult VerifyPackage(int descriptor, const SignerTrust& signerTrust, std::time_t now);

// Reads every payload entry of a verified package through and checks it block by block against the block map,
// writing nothing: what deployment checks, without the files. False with `text` at the first difference.
bool CheckPayloadBlocks(VerifiedPackage& package, std::string& text);

// Whether `content` matches the block map's digests of `file` block by block, and its size.
bool MatchesBlocks(std::span<const std::uint8_t> content, const BlockMapFile& file, const std::string& digestName);

// Whether a certificate subject, as the signer prints it, names the same distinguished name as a manifest
// publisher ("CN=Demo Maker, O=Demo, C=US"): the same attributes in the same order, blanks around commas ignored.
bool SameDistinguishedName(std::string_view left, std::string_view right);

}  // namespace platform::appx
