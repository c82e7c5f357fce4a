#include "platform/appx/AppxPackageDigest.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

namespace platform::appx {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kSignatureMark[4] = {'P', 'K', 'C', 'X'};

void Append(Bytes& out, const char (&tag)[5], const Bytes& digest) {
    out.insert(out.end(), tag, tag + 4);
    out.insert(out.end(), digest.begin(), digest.end());
}

}  // namespace

Bytes DigestBytes(std::span<const std::uint8_t> bytes, std::string_view digestName) {
    const EVP_MD* md = EVP_get_digestbyname(std::string(digestName).c_str());
    if (md == nullptr) return {};
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, md, nullptr) != 1) return {};
    out.resize(size);
    return out;
}

std::optional<Bytes> PackageSignatureBlob(const ZipLayout& layout, const ReadAt& read) {
    if (layout.records.empty() || layout.records.back().name != kSignatureEntry) return std::nullopt;
    auto entry = ReadZipEntry(layout, layout.records.back(), read, kMaxFootprintSize);
    if (!entry || entry->size() <= sizeof(kSignatureMark) ||
        std::memcmp(entry->data(), kSignatureMark, sizeof(kSignatureMark)) != 0) {
        return std::nullopt;
    }
    entry->erase(entry->begin(), entry->begin() + sizeof(kSignatureMark));
    return entry;
}

std::optional<Bytes> PackageDigestBlob(const ZipLayout& layout, const ReadAt& read, const PrefixDigest& prefixDigest,
                                       std::string_view digestName) {
    if (layout.records.empty() || layout.records.back().name != kSignatureEntry) return std::nullopt;
    const ZipRecord& signature = layout.records.back();
    const auto records = prefixDigest(signature.localHeaderOffset, digestName);
    const auto directory = CentralDirectoryWithout(layout, signature, read);
    if (!records || records->empty() || !directory) return std::nullopt;
    auto digestOf = [&](std::string_view name) -> std::optional<Bytes> {
        const ZipRecord* record = layout.Find(name);
        if (record == nullptr) return std::nullopt;
        const auto content = ReadZipEntry(layout, *record, read, kMaxFootprintSize);
        if (!content) return std::nullopt;
        return DigestBytes(*content, digestName);
    };
    const auto contentTypes = digestOf(kContentTypesEntry);
    const auto blockMap = digestOf(kBlockMapEntry);
    if (!contentTypes || !blockMap) return std::nullopt;
    Bytes blob = {'A', 'P', 'P', 'X'};
    Append(blob, "AXPC", *records);
    Append(blob, "AXCD", DigestBytes(*directory, digestName));
    Append(blob, "AXCT", *contentTypes);
    Append(blob, "AXBM", *blockMap);
    if (layout.Find(kCodeIntegrityEntry) != nullptr) {
        const auto codeIntegrity = digestOf(kCodeIntegrityEntry);
        if (!codeIntegrity) return std::nullopt;
        Append(blob, "AXCI", *codeIntegrity);
    }
    return blob;
}

}  // namespace platform::appx
