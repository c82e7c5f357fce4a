#pragma once
// ctp::trust::validate: does a file carry the maker's signature? The optional trust library may confirm at once;
// otherwise the built-in check decides.

#include "core_tech/outcome.h"
#include "cv-av-sig-lib/trust/content.h"
#include "cv-av-sig-lib/trust/content_state.h"
#include "cv-av-sig-lib/trust/optional_library.h"
#include "cv-av-sig-lib/trust/result_cache.h"
#include "cv-av-sig-lib/trust/signature_evaluation.h"
#include "cv-av-sig-lib/trust/trust_flags.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ctp::trust {

// One per process, made on first use. Lock order: the content state's refresh, then its content lock, then the
// result cache's lock; the trust-library slot has its own lock and is never asked while a content lock is held.
class trust_state {
public:
    trust_state();
    trust_state(const trust_state&) = delete;
    trust_state& operator=(const trust_state&) = delete;

    const std::shared_ptr<const content>& builtin() const noexcept { return builtin_; }
    result_cache& cache() noexcept { return cache_; }
    content_state& contents() noexcept { return contents_; }
    optional_library& library() noexcept { return library_; }

private:
    std::shared_ptr<const content> builtin_;
    std::wstring host_program_;
    result_cache cache_;
    content_state contents_;
    optional_library library_;
};

trust_state& get_state();

core_tech::v1::outcome<bool> validate(std::wstring_view path) noexcept;
// The same for the file open at `descriptor` (>= 0), read through it alone; `path` names it in logs. The optional
// trust library takes paths only, so it is not asked. A negative descriptor is validate(path).
core_tech::v1::outcome<bool> validate(std::wstring_view path, int descriptor) noexcept;
// The same for a file's bytes already in memory (a file the program carries in its image), read in place; `path`
// names it in logs. Neither the optional library nor the result cache is asked.
core_tech::v1::outcome<bool> validate(std::wstring_view path, std::span<const std::uint8_t> bytes) noexcept;
core_tech::v1::outcome<bool> validate_with_dll(std::wstring_view path) noexcept;
core_tech::v1::outcome<bool> validate_with_lib(std::wstring_view path) noexcept;
core_tech::v1::outcome<trust_flags> validate_lib(const validate_request& request) noexcept;
core_tech::v1::outcome<trust_flags> validate_impl(const validate_request& request,
                                                  const std::shared_ptr<const content>& start);

}  // namespace ctp::trust
