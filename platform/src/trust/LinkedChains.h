#pragma once
// Chains linked by the chain engine, kept for the process: the files of one maker carry the same signer and bag,
// and linking them verifies each certificate's signature again. What is kept does not depend on the time; the
// time validity of every certificate is judged again for each use. A chain is only ever found for the very same
// signer, bag and usage under the very same root store, so a change of the trusted roots links anew.

#include "platform/trust/CertificateChain.h"

#include <openssl/types.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::certificates {

// A chain as linked, before any time is judged.
struct LinkedChain {
    struct Validity {
        bool readable = false;  // a certificate whose times cannot be read is never time valid
        std::time_t notBefore = 0;
        std::time_t notAfter = 0;
    };
    std::vector<std::vector<std::uint8_t>> certificates;  // DER, the signer first
    std::vector<Validity> validity;                       // of each certificate whose time counts
    std::uint32_t errorStatus = 0;                        // without the time bit

    // The chain judged at `at`: not time valid when any certificate's period (both ends included) misses it.
    CertificateChain At(std::time_t at) const;
};

class LinkedChains {
public:
    static constexpr std::size_t kKept = 16;

    static std::optional<LinkedChain> Find(const std::shared_ptr<X509_STORE>& roots, std::span<const std::uint8_t> signer,
                                           const std::vector<std::span<const std::uint8_t>>& additional,
                                           ChainUsage usage);
    static void Keep(const std::shared_ptr<X509_STORE>& roots, std::span<const std::uint8_t> signer,
                     const std::vector<std::span<const std::uint8_t>>& additional, ChainUsage usage,
                     const LinkedChain& chain);
};

}  // namespace platform::certificates
