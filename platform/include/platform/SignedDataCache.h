#pragma once
// Decoded SignedData blobs kept while one signature check runs on this thread. The parts of a check each take the
// blob's bytes; decoding it parses every certificate of its bag (public keys included), which made up most of a
// check's cost besides hashing when each part decoded it again.

#include <openssl/pkcs7.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::authenticode {

class SignedDataCache {
public:
    // Makes this the thread's cache until it is destroyed (a cache made meanwhile takes over and then hands back).
    SignedDataCache() noexcept;
    ~SignedDataCache();
    SignedDataCache(const SignedDataCache&) = delete;
    SignedDataCache& operator=(const SignedDataCache&) = delete;

    // The PKCS#7 structure the DER decodes to, shared with the thread's cache when one is active; null when the
    // bytes do not decode. Callers only read it.
    static std::shared_ptr<PKCS7> Decode(std::span<const std::uint8_t> der);

private:
    struct Entry {
        std::vector<std::uint8_t> der;
        std::shared_ptr<PKCS7> decoded;
    };

    std::vector<Entry> entries_;
    SignedDataCache* previous_;
};

}  // namespace platform::authenticode
