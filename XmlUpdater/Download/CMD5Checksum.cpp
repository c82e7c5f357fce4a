/*
 * Computes an MD5 digest through OpenSSL's EVP interface. The flag ok_ carries the state: it is
 * set by a successful start, and cleared by the first failure or by Final, after which Update and
 * Final return false.
 */
#include "XmlUpdater/Download/CMD5Checksum.h"

#include <openssl/evp.h>

namespace XMLUpdater::v3 {

CMD5Checksum::CMD5Checksum() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ != nullptr && EVP_DigestInit_ex(context_, EVP_md5(), nullptr) == 1;
}

// EVP_MD_CTX_free accepts null, so a failed allocation needs no check.
CMD5Checksum::~CMD5Checksum() { EVP_MD_CTX_free(context_); }

bool CMD5Checksum::Update(const std::uint8_t* data, std::size_t length) noexcept {
    if (!ok_) return false;
    if (length == 0) return true;
    ok_ = EVP_DigestUpdate(context_, data, length) == 1;
    return ok_;
}

bool CMD5Checksum::Final(std::array<std::uint8_t, 16>& digest) noexcept {
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
        ok_ = false;
        return false;
    }
    // Cleared on success too, because a finished context takes no more data.
    ok_ = false;
    return true;
}

std::wstring CMD5Checksum::ToText(const std::array<std::uint8_t, 16>& digest) {
    static constexpr wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring text;
    text.reserve(32);
    for (std::uint8_t byte : digest) {
        // High half first: 0xA3 becomes "a3".
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0f]);
    }
    return text;
}

}  // namespace XMLUpdater::v3
