/*
 * Remembers the trust flags found for a file under its journal identity, so that a file met again
 * with the same identity need not be evaluated twice. A lookup first gets the identity from the
 * handle or the path, without the lock, then scans the list under a shared lock. The identity goes
 * back with the answer even on a miss, and the caller stores its own result under it.
 */
#include "cv-av-sig-lib/trust/result_cache.h"

#include "core_tech/error_report.h"
#include "core_tech/file_helpers.h"
#include "platform/native/NativeFile.h"

#include <cstdint>
#include <mutex>

namespace ctp::trust {
namespace {

bool same_id(const std::uint64_t (&a)[2], const std::uint64_t (&b)[2]) noexcept {
    return a[0] == b[0] && a[1] == b[1];
}

core_tech::v1::outcome<journal_info> identity_of(int handle, std::wstring_view path) {
    if (handle >= 0) return query_journal_info(handle);
    // Reached only without a handle; a failed open is passed on as its error record, with no query
    // tried.
    auto opened = core_tech::v1::open_file(platform::FILE_READ_ATTRIBUTES, path.data(), path.size());
    if (!opened) return std::move(opened).error_record();
    return query_journal_info(opened->Get());
}

}  // namespace

cache_lookup_result result_cache::find(const journal_info& identity) const {
    cache_lookup_result result;
    result.identity = identity;
    // An empty identity names no file.
    if (identity.usn == 0 && identity.file_id[0] == 0 && identity.file_id[1] == 0) return result;
    std::shared_lock guard(lock_);
    // Usn and file id decide a match here, and the oldest matching entry wins. The flags are
    // copied out, so the result stays valid after another thread's store moves the vector's
    // elements.
    for (const auto& entry : entries_) {
        if (entry.identity.usn == identity.usn && same_id(entry.identity.file_id, identity.file_id)) {
            result.found = true;
            result.flags = entry.flags;
            break;
        }
    }
    return result;
}

void result_cache::store(const journal_info& identity, trust_flags flags, std::wstring_view path) {
    // The duplicate check and the insertion share one exclusive lock, so two threads that
    // evaluated the same file at once leave one entry, with the flags stored first.
    std::unique_lock guard(lock_);
    for (const auto& entry : entries_) {
        const auto& known = entry.identity;
        if (known.usn == identity.usn && known.security_id == identity.security_id &&
            known.attributes == identity.attributes && same_id(known.file_id, identity.file_id) &&
            same_id(known.parent_file_id, identity.parent_file_id)) {
            return;
        }
    }
    entries_.push_back(cache_entry{identity, std::wstring(path), flags});
}

void result_cache::clear() noexcept {
    std::unique_lock guard(lock_);
    entries_.clear();
}

std::vector<cache_entry> result_cache::entries() const {
    std::shared_lock guard(lock_);
    return entries_;
}

cache_lookup_result result_cache_lookup(const result_cache& cache, int handle, std::wstring_view path) {
    const auto identity = identity_of(handle, path);
    if (!identity) {
        (void)core_tech::v1::wrap_error(identity,
                                        CORE_ERROR_LOCATION(L"trust", core_tech::v1::error_flag_no_sink, 6),
                                        L"failed to get journal info for '%.*ls' (0x%p)",
                                        static_cast<int>(path.size()), path.data(),
                                        reinterpret_cast<void*>(static_cast<std::intptr_t>(handle)));
        // Neither identity nor match: the caller has no key to store under either.
        return {};
    }
    return cache.find(*identity);
}

cache_lookup_result result_cache_find(const result_cache& cache, const journal_info& identity) {
    return cache.find(identity);
}

void result_cache_store(result_cache& cache, const journal_info& identity, trust_flags flags, std::wstring_view path) {
    cache.store(identity, flags, path);
}

}  // namespace ctp::trust
