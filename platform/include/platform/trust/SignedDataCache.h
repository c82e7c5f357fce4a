#pragma once
// Decoded SignedData blobs kept while one signature check runs on this thread. The parts of a check each take the
// blob's bytes; decoding it parses every certificate of its bag (public keys included), which made up most of a
// check's cost besides hashing when each part decoded it again. A caller that reads the same signatures after the
// trust provider (the signature records) holds a cache around both.

#include <openssl/pkcs7.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::authenticode {

class SignedDataCache {
public:
    // Makes this the thread's cache until it is destroyed; while one is active, a cache made meanwhile adds nothing
    // and its blobs go to the active one.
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
