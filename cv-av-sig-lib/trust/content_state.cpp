/*
 * Holds the newest signer table known to the process and looks for newer ones in cabinets on disk.
 * get_content picks the route: a cabinet beside the checked file goes first, and the folder search
 * in refresh_content is the fallback. Both routes hand their find to publish_content, the one
 * place that replaces current_ after construction. refresh_lock_ covers the refresh time and a
 * whole search, and content_lock_ is taken inside it, so code holding content_lock_ must not start
 * a refresh.
 */
#include "cv-av-sig-lib/trust/content_state.h"

#include "core_tech/time_identity.h"
#include "cv-av-sig-lib/trust/content_builtin.h"
#include "cv-av-sig-lib/trust/content_cab.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/text/TextEncoding.h"

#include <algorithm>

namespace ctp::trust {

namespace {

constexpr std::uint64_t refresh_interval = 10'000'000;  // one second in 100-ns units

// A null table counts as version 0, so it never wins a strict comparison.
std::uint64_t version_of(const std::shared_ptr<const content>& c) { return c ? c->version : 0; }

// Paths compare with / and \ alike and letter case kept.
bool same_folder(std::wstring_view a, std::wstring_view b) {
    // The four-iterator form also compares lengths, so "/a/b" and "/a/b/" are different folders.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](wchar_t x, wchar_t y) {
        if (x == L'\\') x = L'/';
        if (y == L'\\') y = L'/';
        return x == y;
    });
}

std::wstring_view folder_of(std::wstring_view path) {
    const auto slash = path.find_last_of(L"/\\");
    return slash == std::wstring_view::npos ? std::wstring_view() : path.substr(0, slash);
}

}  // namespace

std::wstring default_content_root() {
    const auto root = platform::MachinePath(platform::MachinePlace::ProgramData) / "Corvane" / "QDX" / "content" /
                      "av-trust";
    return platform::Utf8ToWide(root.string());
}

// The cache is held by reference and must outlive this object. An empty clock is replaced by the
// unbiased system clock.
content_state::content_state(folders places, result_cache& cache, clock now, signature_reader reader)
    : places_(std::move(places)),
      cache_(cache),
      now_(now ? std::move(now) : clock([] { return core_tech::v1::unbiased_clock_now().count(); })),
      reader_(std::move(reader)),
      current_(builtin_content()) {}

std::shared_ptr<const content> content_state::current() const {
    std::shared_lock lock(content_lock_);
    return current_;
}

std::shared_ptr<const content> content_state::newest_content(const std::shared_ptr<const content>& c) const {
    std::shared_lock lock(content_lock_);
    return version_of(current_) > version_of(c) ? current_ : c;
}

std::shared_ptr<const content> content_state::publish_content(std::shared_ptr<const content> candidate) {
    bool published = false;
    {
        std::unique_lock lock(content_lock_);
        // Compared again under the exclusive lock, since another thread may have published
        // meanwhile. An equal version keeps the current table and the cached results.
        if (version_of(candidate) > version_of(current_)) {
            current_ = candidate;
            published = true;
        } else {
            candidate = current_;
        }
    }
    // Results were classified with the older table.
    if (published) cache_.clear();
    return candidate;
}

void content_state::try_folder_cab(std::wstring_view folder, std::shared_ptr<const content>& best) {
    const auto cab = find_cab_in_folder(folder);
    if (!cab) return;
    auto updated = update_content_from_cab(*cab, best, cache_, reader_);
    if (version_of(updated) > version_of(best)) best = std::move(updated);
}

std::shared_ptr<const content> content_state::refresh_content(const std::shared_ptr<const content>& c) {
    std::scoped_lock lock(refresh_lock_);
    // With the last refresh at 50,000,000, a call at 55,000,000 is 5,000,000 units later and
    // returns c. refreshed_ lets the first call through whatever the clock reads.
    if (refreshed_ && now_() - last_refresh_ < refresh_interval) return c;
    // The time is recorded however the refresh ends, so a failing folder is not retried at once.
    struct record_time {
        content_state& state;
        // The recorder is declared after the lock, so it is destroyed first and writes both fields
        // while refresh_lock_ is still held.
        ~record_time() {
            state.last_refresh_ = state.now_();
            state.refreshed_ = true;
        }
    } recorder{*this};

    std::shared_ptr<const content> best = c;
    // best carries over from folder to folder, so each later cabinet has to beat the versions
    // found before it.
    try_folder_cab(places_.module, best);
    if (!same_folder(places_.host, places_.module)) try_folder_cab(places_.host, best);
    if (const auto latest = find_latest_content_folder(places_.content_root)) try_folder_cab(*latest, best);
    return publish_content(best);
}

std::shared_ptr<const content> content_state::content_from_file_folder(std::wstring_view cab,
                                                                       const std::shared_ptr<const content>& c) {
    auto updated = update_content_from_cab(cab, c, cache_, reader_);
    if (updated == c || version_of(updated) <= version_of(c)) return refresh_content(c);
    return publish_content(std::move(updated));
}

std::shared_ptr<const content> content_state::get_content(std::wstring_view file,
                                                          const std::shared_ptr<const content>& c) {
    const auto folder = folder_of(file);
    // The host and module folders are left to refresh_content, which searches them under its time
    // limit.
    if (!folder.empty() && !same_folder(folder, places_.host) && !same_folder(folder, places_.module)) {
        if (const auto cab = find_cab_in_folder(folder)) return content_from_file_folder(*cab, c);
    }
    return refresh_content(c);
}

}  // namespace ctp::trust
