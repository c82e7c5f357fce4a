#include "ImageBytes.h"

#include <openssl/evp.h>

#include <memory>
#include <string>

namespace platform::authenticode::detail {

std::vector<std::uint8_t> DigestRanges(std::span<const std::uint8_t> bytes,
                                       const std::vector<std::pair<std::size_t, std::size_t>>& ranges,
                                       std::string_view digestName) {
    const EVP_MD* md = EVP_get_digestbyname(std::string(digestName).c_str());
    if (md == nullptr) return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1) return {};
    for (const auto& [from, to] : ranges) {
        if (to <= from) continue;
        if (EVP_DigestUpdate(context.get(), bytes.data() + from, to - from) != 1) return {};
    }
    std::vector<std::uint8_t> digest(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) return {};
    digest.resize(length);
    return digest;
}

}  // namespace platform::authenticode::detail
