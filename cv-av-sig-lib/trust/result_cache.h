#pragma once

#include "cv-av-sig-lib/trust/journal_info.h"
#include "cv-av-sig-lib/trust/trust_flags.h"

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace ctp::trust {

struct cache_entry {
    journal_info identity;
    std::wstring path;  // where the file was first seen; for diagnosis, never compared
    trust_flags flags = 0;
};

struct cache_lookup_result {
    std::optional<journal_info> identity;  // empty when the file's identity could not be had
    bool found = false;
    trust_flags flags = 0;
};

// Result flags per file identity, for the life of the process: entries in insertion order, no eviction; emptied
// as a whole when newer signer content is published.
class result_cache {
public:
    cache_lookup_result find(const journal_info& identity) const;
    // Adds an entry unless one with the same identity exists (another thread stored the same file first).
    void store(const journal_info& identity, trust_flags flags, std::wstring_view path);
    void clear() noexcept;

    std::vector<cache_entry> entries() const;  // a copy, for diagnosis

private:
    mutable std::shared_mutex lock_;
    std::vector<cache_entry> entries_;
};

// The identity of the file behind `handle` (or, with handle -1, of the file at `path`, opened for attributes only)
// and the cached flags. Without an identity there is no match: the caller checks the file uncached.
cache_lookup_result result_cache_lookup(const result_cache& cache, int handle, std::wstring_view path);
cache_lookup_result result_cache_find(const result_cache& cache, const journal_info& identity);
void result_cache_store(result_cache& cache, const journal_info& identity, trust_flags flags, std::wstring_view path);

}  // namespace ctp::trust
