#pragma once
// Certificate chains built while one file's signatures are read on this thread: the trust provider and the
// signature records build the same chain from the same certificates, and each build verifies every certificate's
// signature again.

#include "platform/trust/CertificateChain.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <vector>

namespace platform::certificates {

class ChainCache {
public:
    // Makes this the thread's cache until it is destroyed; while one is active, a cache made meanwhile adds nothing
    // and its chains go to the active one.
    ChainCache() noexcept;
    ~ChainCache();
    ChainCache(const ChainCache&) = delete;
    ChainCache& operator=(const ChainCache&) = delete;

    // The chain the active cache holds for exactly these inputs; nothing without an active cache or a match.
    static std::optional<CertificateChain> Find(std::span<const std::uint8_t> signer,
                                                const std::vector<std::span<const std::uint8_t>>& additional,
                                                std::time_t at, ChainUsage usage);
    // Keeps a chain in the active cache, if there is one.
    static void Keep(std::span<const std::uint8_t> signer, const std::vector<std::span<const std::uint8_t>>& additional,
                     std::time_t at, ChainUsage usage, const CertificateChain& chain);

private:
    struct Entry {
        std::vector<std::uint8_t> signer;
        std::vector<std::vector<std::uint8_t>> additional;
        std::time_t at = 0;
        ChainUsage usage = ChainUsage::CodeSigning;
        CertificateChain chain;
    };

    std::vector<Entry> entries_;
    ChainCache* previous_;
};

}  // namespace platform::certificates
