/*
 * Remembers chains judged at a fixed time while a ChainCache object lives on the thread, so one
 * check does not build the same chain twice. Find and Keep work on the thread's active cache;
 * without one, Find returns nothing and Keep does nothing.
 */
#include "platform/trust/ChainCache.h"

#include <algorithm>

namespace platform::certificates {
namespace {

thread_local ChainCache* active = nullptr;

bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

// Only the outermost cache becomes active. One made inside it stays empty, and its destructor
// leaves the outer one in place.
ChainCache::ChainCache() noexcept : previous_(active) {
    if (active == nullptr) active = this;
}

ChainCache::~ChainCache() {
    if (active == this) active = previous_;
}

std::optional<CertificateChain> ChainCache::Find(std::span<const std::uint8_t> signer,
                                                 const std::vector<std::span<const std::uint8_t>>& additional,
                                                 std::time_t at, ChainUsage usage) {
    if (active == nullptr) return std::nullopt;
    for (const auto& entry : active->entries_) {
        // The additional certificates must match in order too; another order is merely a miss.
        if (entry.at != at || entry.usage != usage || !Same(entry.signer, signer) ||
            entry.additional.size() != additional.size()) {
            continue;
        }
        bool same = true;
        for (std::size_t i = 0; same && i < additional.size(); ++i) same = Same(entry.additional[i], additional[i]);
        if (same) return entry.chain;
    }
    return std::nullopt;
}

void ChainCache::Keep(std::span<const std::uint8_t> signer,
                      const std::vector<std::span<const std::uint8_t>>& additional, std::time_t at, ChainUsage usage,
                      const CertificateChain& chain) {
    if (active == nullptr) return;
    Entry entry;
    // Copied, because the caller's bytes may be gone before the cache is.
    entry.signer.assign(signer.begin(), signer.end());
    for (const auto& der : additional) entry.additional.emplace_back(der.begin(), der.end());
    entry.at = at;
    entry.usage = usage;
    entry.chain = chain;
    active->entries_.push_back(std::move(entry));
}

}  // namespace platform::certificates
