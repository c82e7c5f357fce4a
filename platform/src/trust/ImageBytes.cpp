/*
 * Computes named digests over chosen byte ranges, either in memory or from a file read in chunks,
 * and finds a file's PE layout from its leading headers. Both digest paths resolve the name
 * through DigestNamed, whose fetched table is shared by the whole process. The file path first
 * asks the reader for a digest it already keeps and hands back each one it finishes. An empty
 * vector means that no digest could be made, while nullopt, or false from ReadPeLayout, means that
 * the file could not be read.
 */
#include "ImageBytes.h"

#include "platform/trust/SignedFileReader.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace platform::authenticode::detail {

const EVP_MD* DigestNamed(std::string_view digestName) {
    // Fetched once and kept for the process: a digest named by a legacy handle is looked up again at every init.
    struct Fetched {
        std::string_view name;
        EVP_MD* md;
    };
    static const std::array<Fetched, 4> fetched = {{
        {"SHA256", EVP_MD_fetch(nullptr, "SHA256", nullptr)},
        {"SHA1", EVP_MD_fetch(nullptr, "SHA1", nullptr)},
        {"SHA384", EVP_MD_fetch(nullptr, "SHA384", nullptr)},
        {"SHA512", EVP_MD_fetch(nullptr, "SHA512", nullptr)},
    }};
    for (const auto& known : fetched) {
        // A failed fetch leaves a null entry, so that name falls through to the lookup by name
        // below.
        if (known.name == digestName && known.md != nullptr) return known.md;
    }
    return EVP_get_digestbyname(std::string(digestName).c_str());
}

const EVP_MD* DigestOfObject(const ASN1_OBJECT* algorithm) {
    // An object OpenSSL does not know gets the short name UNDEF, which names no digest, so the
    // result is null.
    const char* name = algorithm != nullptr ? OBJ_nid2sn(OBJ_obj2nid(algorithm)) : nullptr;
    return name != nullptr ? DigestNamed(name) : nullptr;
}

std::vector<std::uint8_t> DigestRanges(std::span<const std::uint8_t> bytes,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                       std::string_view digestName) {
    const EVP_MD* md = DigestNamed(digestName);
    if (md == nullptr) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};
    for (const auto& [from, to] : ranges) {
        // Must come before the subtraction: the offsets are unsigned, so a reversed range would
        // turn into a huge length.
        if (to <= from) continue;
        if (EVP_DigestUpdate(context.get(), bytes.data() + from, to - from) != 1) return {};
    }
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
    digest.resize(length);
    return digest;
}

std::optional<std::vector<std::uint8_t>> DigestRanges(trust::SignedFileReader& file,
                                                      const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                                      std::string_view digestName) {
    if (const auto* kept = file.KeptDigest(ranges, digestName)) return *kept;
    const EVP_MD* md = DigestNamed(digestName);
    if (md == nullptr) return std::vector<std::uint8_t>{};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return std::vector<std::uint8_t>{};
    bool digestFailed = false;
    const bool read = file.ReadRanges(ranges, [&](std::span<const std::uint8_t> chunk) {
        digestFailed = EVP_DigestUpdate(context.get(), chunk.data(), chunk.size()) != 1;
        return !digestFailed;
    });
    // Tested before `read`, so that a hashing failure gives the empty vector and is not reported
    // as an unreadable file.
    if (digestFailed) return std::vector<std::uint8_t>{};
    if (!read) return std::nullopt;
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return std::vector<std::uint8_t>{};
    digest.resize(length);
    // Reached only with a complete digest, since every failure above has already returned.
    file.KeepDigest(ranges, digestName, digest);
    return digest;
}

bool ReadPeLayout(trust::SignedFileReader& file, std::optional<PeLayout>& layout) {
    layout.reset();
    const std::uint64_t size = file.Size();
    const auto dosHeader = file.Read(0, static_cast<std::size_t>(std::min<std::uint64_t>(size, kPeDosHeaderSize)));
    if (!dosHeader) return false;
    const auto ntHeaders = PeHeadersOffset(*dosHeader);
    // Rules out an offset past the end before `size - *ntHeaders` is formed, which would wrap. Not
    // being a PE image is a successful answer, hence true with `layout` left empty.
    if (!ntHeaders || *ntHeaders > size) return true;
    const auto headers =
        file.Read(*ntHeaders, static_cast<std::size_t>(std::min<std::uint64_t>(size - *ntHeaders, kPeHeadersExtent)));
    if (!headers) return false;
    layout = authenticode::ReadPeLayout(*dosHeader, *headers, size);
    return true;
}

}  // namespace platform::authenticode::detail
