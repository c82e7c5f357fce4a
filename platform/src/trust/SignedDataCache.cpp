/*
 * Decodes equal signed-data bytes once per thread while a SignedDataCache lives: the outermost
 * object becomes the active one and keeps each result, and Decode called without one decodes
 * afresh.
 */
#include "platform/trust/SignedDataCache.h"

#include "SignedDataDecoder.h"

#include <openssl/pkcs7.h>

#include <algorithm>

namespace platform::authenticode {
namespace {

thread_local SignedDataCache* active = nullptr;

std::shared_ptr<PKCS7> DecodeNow(std::span<const std::uint8_t> der) { return DecodeSignedData(der); }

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
    // A failed decode is kept as well, as null, so the same bad bytes are not tried again.
    active->entries_.push_back({std::vector<std::uint8_t>(der.begin(), der.end()), decoded});
    return decoded;
}

}  // namespace platform::authenticode
