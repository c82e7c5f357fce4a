/*
 * Keeps a bounded, process-wide list of linked chains and adds the time verdict when a chain is
 * used. Keep stores a chain with copies of everything it was linked from, and Find returns it only
 * when root store, usage, signer and additional certificates all match. One mutex guards the list
 * for both. The caller then asks LinkedChain::At for the chain at a given moment, which leaves the
 * kept data unchanged.
 */
#include "LinkedChains.h"

#include <algorithm>
#include <deque>
#include <mutex>

namespace platform::certificates {
namespace {

struct Entry {
    std::shared_ptr<X509_STORE> roots;  // held, so that no later store can take its address
    std::vector<std::uint8_t> signer;
    std::vector<std::vector<std::uint8_t>> additional;
    ChainUsage usage = ChainUsage::CodeSigning;
    LinkedChain chain;
};

struct Kept {
    std::mutex lock;
    std::deque<Entry> entries;  // oldest first
};

Kept& Chains() {
    static Kept kept;
    return kept;
}

bool Same(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

bool Matches(const Entry& entry, const std::shared_ptr<X509_STORE>& roots, std::span<const std::uint8_t> signer,
             const std::vector<std::span<const std::uint8_t>>& additional, ChainUsage usage) {
    // Equal counts are established here so that the loop can index both lists. Order counts too:
    // the same additional certificates in another order do not match.
    if (entry.roots != roots || entry.usage != usage || entry.additional.size() != additional.size() ||
        !Same(entry.signer, signer)) {
        return false;
    }
    for (std::size_t i = 0; i < additional.size(); ++i) {
        if (!Same(entry.additional[i], additional[i])) return false;
    }
    return true;
}

}  // namespace

CertificateChain LinkedChain::At(std::time_t at) const {
    CertificateChain chain;
    chain.certificates = certificates;
    chain.errorStatus = errorStatus;
    // Both ends are inclusive: for a period of 100 to 200, 200 is valid and 201 is not. An empty
    // `validity` passes, so no time bit is set.
    const bool timeValid = std::all_of(validity.begin(), validity.end(), [at](const Validity& period) {
        return period.readable && period.notBefore <= at && at <= period.notAfter;
    });
    if (!timeValid) chain.errorStatus |= kTrustIsNotTimeValid;
    return chain;
}

std::optional<LinkedChain> LinkedChains::Find(const std::shared_ptr<X509_STORE>& roots,
                                              std::span<const std::uint8_t> signer,
                                              const std::vector<std::span<const std::uint8_t>>& additional,
                                              ChainUsage usage) {
    Kept& kept = Chains();
    const std::scoped_lock guard(kept.lock);
    for (const auto& entry : kept.entries) {
        // The chain is copied while the lock is held, so a later eviction cannot affect the
        // caller.
        if (Matches(entry, roots, signer, additional, usage)) return entry.chain;
    }
    return std::nullopt;
}

void LinkedChains::Keep(const std::shared_ptr<X509_STORE>& roots, std::span<const std::uint8_t> signer,
                        const std::vector<std::span<const std::uint8_t>>& additional, ChainUsage usage,
                        const LinkedChain& chain) {
    Entry entry;
    entry.roots = roots;
    entry.signer.assign(signer.begin(), signer.end());
    for (const auto& der : additional) entry.additional.emplace_back(der.begin(), der.end());
    entry.usage = usage;
    entry.chain = chain;
    Kept& kept = Chains();
    const std::scoped_lock guard(kept.lock);
    // Eviction goes by age of insertion, as Find does not reorder entries: the 17th chain drops
    // the first, however often that one was used.
    if (kept.entries.size() == kKept) kept.entries.pop_front();
    kept.entries.push_back(std::move(entry));
}

}  // namespace platform::certificates
