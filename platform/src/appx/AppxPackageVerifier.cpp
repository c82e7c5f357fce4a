/*
 * Decides whether an app package held open as a descriptor is accepted, and returns either its
 * parsed contents or an error code with text. VerifyPackage checks the zip layout, then the
 * signature, and from there follows a chain of digests: the signature covers the block map and
 * content types, the block map covers the manifest and names the payload entries with their sizes.
 * The signer's subject must then equal the manifest publisher, and the caller's trust callback
 * decides last. Other payload content is compared block by block in CheckPayloadBlocks, a separate
 * call on a package already filled in.
 */
#include "platform/appx/AppxPackageVerifier.h"

#include "platform/appx/AppxPackageDigest.h"
#include "platform/appx/AppxZipLayout.h"
#include "platform/trust/AuthenticodeSignature.h"
#include "platform/trust/CodeTrust.h"
#include "platform/trust/SignedDataCache.h"

#include <openssl/bio.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <memory>

namespace platform::appx {
namespace {

using Bytes = std::vector<std::uint8_t>;

VerifyResult Failed(std::int32_t code, std::string text) {
    VerifyResult result;
    result.code = code;
    result.text = std::move(text);
    return result;
}

// These entries are exempt from the block map coverage check in VerifyPackage and are left out of
// its payload count.
bool IsFootprint(std::string_view name) {
    return name == kSignatureEntry || name == kBlockMapEntry || name == kContentTypesEntry ||
           name == kCodeIntegrityEntry;
}

// The tagged digests of a package digest blob.
std::optional<std::map<std::string, Bytes>> SplitDigestBlob(const Bytes& blob, std::size_t digestSize) {
    // The blob is "APPX" followed by records of a four-byte tag and a digest. With 32-byte digests
    // a record takes 36 bytes, so two records make 4 + 72 = 76 bytes. A bare "APPX" yields an
    // empty map rather than nothing, so the caller still has to look for the tags it needs.
    if (blob.size() < 4 || std::string_view(reinterpret_cast<const char*>(blob.data()), 4) != "APPX") {
        return std::nullopt;
    }
    std::map<std::string, Bytes> parts;
    std::size_t at = 4;
    while (at < blob.size()) {
        if (blob.size() - at < 4 + digestSize) return std::nullopt;
        const std::string tag(reinterpret_cast<const char*>(blob.data() + at), 4);
        // A repeated tag overwrites the earlier digest, so the last one counts.
        parts[tag].assign(blob.begin() + static_cast<std::ptrdiff_t>(at + 4),
                          blob.begin() + static_cast<std::ptrdiff_t>(at + 4 + digestSize));
        at += 4 + digestSize;
    }
    return parts;
}

// Returns the first signer's subject as text, or an empty string on failure. SameDistinguishedName
// refuses an empty left side, so a failure here ends as a publisher mismatch in VerifyPackage.
std::string SubjectOf(std::span<const std::uint8_t> signedData) {
    const auto p7 = authenticode::SignedDataCache::Decode(signedData);
    if (!p7 || PKCS7_type_is_signed(p7.get()) == 0) return {};
    STACK_OF(PKCS7_SIGNER_INFO)* signers = PKCS7_get_signer_info(p7.get());
    if (signers == nullptr || sk_PKCS7_SIGNER_INFO_num(signers) == 0) return {};
    // The certificate is borrowed from p7: it is not freed here and must not outlive it.
    X509* signer = PKCS7_cert_from_signer_info(p7.get(), sk_PKCS7_SIGNER_INFO_value(signers, 0));
    if (signer == nullptr) return {};
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), &BIO_free);
    if (!out) return {};
    // Clearing ASN1_STRFLGS_ESC_MSB keeps non-ASCII letters as UTF-8 instead of backslash escapes,
    // so they can equal the manifest's text. The separator bits form one multi-bit value, so the
    // old one is masked out before the new one is set.
    const unsigned long flags = (XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB & ~XN_FLAG_SEP_MASK) | XN_FLAG_SEP_CPLUS_SPC;
    if (X509_NAME_print_ex(out.get(), X509_get_subject_name(signer), 0, flags) < 0) return {};
    char* data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Splits at commas that are neither escaped nor quoted and normalises each part, so that spacing
// around it and the case of the attribute type do not matter. "cn = A, S=B" becomes "CN=A" and
// "ST=B". Order, value case, backslashes and quotes are kept and still count in the comparison.
std::vector<std::string> DistinguishedNameParts(std::string_view name) {
    std::vector<std::string> parts;
    std::string current;
    bool escaped = false;
    bool quoted = false;
    auto finish = [&] {
        std::size_t first = current.find_first_not_of(' ');
        std::size_t last = current.find_last_not_of(' ');
        std::string part = first == std::string::npos ? std::string() : current.substr(first, last - first + 1);
        const std::size_t equals = part.find('=');
        if (equals != std::string::npos) {
            std::string type = part.substr(0, equals);
            while (!type.empty() && type.back() == ' ') type.pop_back();
            for (char& c : type) {
                if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            }
            if (type == "S") type = "ST";
            std::string value = part.substr(equals + 1);
            const std::size_t valueStart = value.find_first_not_of(' ');
            value = valueStart == std::string::npos ? std::string() : value.substr(valueStart);
            part = type + "=" + value;
        }
        parts.push_back(part);
        current.clear();
    };
    for (char c : name) {
        if (escaped) {
            current.push_back(c);
            escaped = false;
        } else if (c == '\\') {
            // The backslash stays in the text and the next character is taken literally, so an
            // escaped comma or quote neither splits the name nor toggles quoting.
            current.push_back(c);
            escaped = true;
        } else if (c == '"') {
            current.push_back(c);
            quoted = !quoted;
        } else if (c == ',' && !quoted) {
            finish();
        } else {
            current.push_back(c);
        }
    }
    finish();
    return parts;
}

}  // namespace

bool SameDistinguishedName(std::string_view left, std::string_view right) {
    return !left.empty() && DistinguishedNameParts(left) == DistinguishedNameParts(right);
}

// Expects file.blocks to hold one digest per kBlockSize piece of the content, the last piece
// possibly shorter. The size is compared first because the offsets below are derived from the
// block count.
bool MatchesBlocks(std::span<const std::uint8_t> content, const BlockMapFile& file, const std::string& digestName) {
    if (content.size() != file.size) return false;
    for (std::size_t i = 0; i < file.blocks.size(); ++i) {
        const std::size_t from = i * kBlockSize;
        const std::size_t size = std::min(kBlockSize, content.size() - from);
        if (DigestBytes(content.subspan(from, size), digestName) != file.blocks[i]) return false;
    }
    return true;
}

bool CheckPayloadBlocks(VerifiedPackage& package, std::string& text) {
    for (std::size_t i = 0; i < package.file->EntryCount(); ++i) {
        const BlockMapFile* mapped = package.blockMap.Find(package.file->Name(i));
        if (mapped == nullptr) continue;
        std::size_t block = 0;
        const bool read = package.file->Stream(i, kBlockSize, [&](std::span<const std::uint8_t> piece) {
            // The bound is tested before the index is used, so content with more pieces than
            // digests fails instead of reading past the list.
            return block < mapped->blocks.size() &&
                   DigestBytes(piece, package.blockMap.digestName) == mapped->blocks[block++];
        });
        // The count catches content that ends early: with three digests and two matching pieces,
        // block stops at 2.
        if (!read || block != mapped->blocks.size()) {
            text = package.file->Name(i) + " does not match the signed block map";
            return false;
        }
    }
    return true;
}

// The order of the checks decides which error the caller sees: a package with both a foreign
// publisher and an untrusted signer is reported as a publisher mismatch.
VerifyResult VerifyPackage(int descriptor, const SignerTrust& signerTrust, std::time_t now) {
    const authenticode::SignedDataCache decoded;
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        return Failed(kErrorCannotOpen, "the package is not a readable regular file");
    }
    // pread takes an explicit offset and leaves the descriptor's file position alone. The loop
    // fills the whole buffer across short reads and interrupted calls; reaching the end of the
    // file before that counts as failure.
    const ReadAt read = [descriptor](std::uint64_t offset, std::span<std::uint8_t> out) {
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t got = ::pread(descriptor, out.data() + done, out.size() - done,
                                        static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    };
    std::string why;
    const auto layout = ReadZipLayout(static_cast<std::uint64_t>(status.st_size), read, &why);
    if (!layout) return Failed(kErrorCannotOpen, "the package cannot be opened: " + why);

    // The signature: digests recomputed from this descriptor and the signer's own signature; its chain is judged
    // below by the trust check, like every other file's.
    const trust::TrustAnswer answer =
        trust::VerifyFileSignature(descriptor, 0, trust::kProviderHashOnly, now);
    if (answer.result == trust::kTrustNoSignature || answer.result == trust::kTrustNoSignerCert) {
        return Failed(kErrorUnsigned, "the package is not signed");
    }
    if (answer.result == trust::kTrustBadDigest) {
        return Failed(kErrorBadDigest, "the package does not match its signature");
    }
    if (answer.result != 0 || !answer.signature) {
        return Failed(kErrorCannotOpen, "the package signature cannot be read");
    }
    const auto indirect = authenticode::ReadIndirectData(answer.signature->signedData);
    // Hashing an empty input tells the digest length of the named algorithm, 32 bytes for SHA-256
    // for example. A length of 0 is treated like missing signed data.
    const std::size_t digestSize = indirect ? DigestBytes({}, indirect->digestName).size() : 0;
    const auto signedParts = indirect && digestSize != 0 ? SplitDigestBlob(indirect->digest, digestSize) : std::nullopt;
    // Both tags must be present from here on, since readSigned looks them up with at(), which
    // throws for a missing key.
    if (!signedParts || !signedParts->count("AXBM") || !signedParts->count("AXCT")) {
        return Failed(kErrorBadDigest, "the package signature covers no block map");
    }

    VerifiedPackage package;
    package.file = AppxPackageFile::Open(descriptor, why);
    if (!package.file) return Failed(kErrorCannotOpen, "the package cannot be opened: " + why);
    AppxPackageFile& file = *package.file;
    // Both readers must see the same entries, or the bytes signed would not be the bytes deployed.
    if (file.EntryCount() != layout->records.size()) {
        return Failed(kErrorCannotOpen, "the package's entries differ between its directory and its records");
    }
    for (std::size_t i = 0; i < file.EntryCount(); ++i) {
        // A name that cannot be decoded gives an empty optional, which differs from every string,
        // so it is refused here too.
        if (DecodeEntryName(layout->records[i].name) != file.Name(i) ||
            layout->records[i].uncompressedSize != file.Size(i)) {
            return Failed(kErrorCannotOpen, "the package's entries differ between its directory and its records");
        }
    }

    // Missing, unreadable and mismatched entries all give nothing. The digest is taken over the
    // very bytes that are returned, so the parsers below work on what was signed without a second
    // read.
    auto readSigned = [&](std::string_view name, const char* tag) -> std::optional<Bytes> {
        const auto index = file.Find(name);
        if (!index) return std::nullopt;
        auto bytes = file.ReadWhole(*index, kMaxFootprintSize);
        if (!bytes || DigestBytes(*bytes, indirect->digestName) != signedParts->at(tag)) return std::nullopt;
        return bytes;
    };
    auto blockMapBytes = readSigned(kBlockMapEntry, "AXBM");
    const auto contentTypes = readSigned(kContentTypesEntry, "AXCT");
    if (!blockMapBytes || !contentTypes) {
        return Failed(kErrorBadDigest, "the block map or content types do not match the signature");
    }
    if (!IsContentTypesDocument(*contentTypes)) return Failed(kErrorCannotOpen, "the content types are malformed");
    auto blockMap = ReadBlockMap(*blockMapBytes, &why);
    if (!blockMap) return Failed(kErrorCannotOpen, "the block map is malformed: " + why);

    // Every payload entry is in the block map at its exact size, and every file the block map names is there.
    std::size_t payload = 0;
    for (std::size_t i = 0; i < file.EntryCount(); ++i) {
        if (IsFootprint(file.Name(i))) continue;
        const BlockMapFile* mapped = blockMap->Find(file.Name(i));
        if (mapped == nullptr || mapped->size != file.Size(i)) {
            return Failed(kErrorBadDigest, "entry " + file.Name(i) + " is not covered by the block map");
        }
        ++payload;
    }
    // Each counted entry matched a name in the block map, so with distinct entry names equal
    // counts leave no name unmatched. Four files in the map and three payload entries fail here.
    if (payload != blockMap->files.size()) return Failed(kErrorBadDigest, "the block map names missing files");

    auto readManifest = [&](std::string_view name) -> std::optional<Bytes> {
        const auto index = file.Find(name);
        if (!index) return std::nullopt;
        auto bytes = file.ReadWhole(*index, kMaxFootprintSize);
        const BlockMapFile* mapped = blockMap->Find(name);
        if (!bytes || mapped == nullptr || !MatchesBlocks(*bytes, *mapped, blockMap->digestName)) return std::nullopt;
        return bytes;
    };
    if (file.Find(kBundleManifestEntry)) {
        const auto bytes = readManifest(kBundleManifestEntry);
        if (!bytes) return Failed(kErrorBadDigest, "the bundle manifest does not match the block map");
        package.bundle = ReadBundleManifest(*bytes, &why);
        if (!package.bundle) return Failed(kErrorCannotOpen, "the bundle manifest is malformed: " + why);
        for (const BundledPackage& inner : package.bundle->packages) {
            if (!DecodeEntryName(inner.fileName) || !file.Find(*DecodeEntryName(inner.fileName))) {
                return Failed(kErrorCannotOpen, "the bundle lacks its package " + inner.fileName);
            }
        }
    } else {
        const auto bytes = readManifest(kManifestEntry);
        if (!bytes) return Failed(kErrorBadDigest, "the package manifest is missing or does not match the block map");
        package.manifest = ReadPackageManifest(*bytes, &why);
        if (!package.manifest) return Failed(kErrorCannotOpen, "the package manifest is malformed: " + why);
    }

    package.signerSubject = SubjectOf(answer.signature->signedData);
    if (!SameDistinguishedName(package.signerSubject, package.Identity().publisher)) {
        return Failed(kErrorPublisherMismatch, "the manifest publisher (" + package.Identity().publisher +
                                                   ") differs from the signer's subject (" + package.signerSubject +
                                                   ")");
    }
    // An empty callback counts as a refusal.
    if (!signerTrust || !signerTrust(descriptor)) {
        return Failed(kErrorUntrustedSigner, "the package's signer is not trusted");
    }
    package.blockMap = std::move(*blockMap);
    package.blockMapBytes = std::move(*blockMapBytes);
    VerifyResult result;
    result.package = std::move(package);
    return result;
}

}  // namespace platform::appx
