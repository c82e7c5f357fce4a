#include "platform/SignedDataCache.h"

#include <openssl/pkcs7.h>

#include <algorithm>

namespace platform::authenticode {
namespace {

thread_local SignedDataCache* active = nullptr;

std::shared_ptr<PKCS7> DecodeNow(std::span<const std::uint8_t> der) {
    const unsigned char* cursor = der.data();
    PKCS7* p7 = d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size()));
    if (p7 == nullptr) return nullptr;
    return std::shared_ptr<PKCS7>(p7, PKCS7_free);
}

}  // namespace

SignedDataCache::SignedDataCache() noexcept : previous_(active) {
    if (active == nullptr) active = this;
}

SignedDataCache::~SignedDataCache() {
    if (active == this) active = previous_;
}

std::shared_ptr<PKCS7> SignedDataCache::Decode(std::span<const std::uint8_t> der) {
    if (active == nullptr) return DecodeNow(der);
    for (const auto& entry : active->entries_) {
        if (std::equal(entry.der.begin(), entry.der.end(), der.begin(), der.end())) return entry.decoded;
    }
    auto decoded = DecodeNow(der);
    active->entries_.push_back({std::vector<std::uint8_t>(der.begin(), der.end()), decoded});
    return decoded;
}

}  // namespace platform::authenticode
