#pragma once

// Time, version and identity helpers: the interrupt clock, ISO-8601 texts, dotted versions, token and SID facts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core_tech/outcome.h"
#include "platform/core/UniqueFd.h"

namespace core_tech::v1 {

// Option bits of interrupt_time_now.
inline constexpr std::uint32_t interrupt_time_precise = 1;
inline constexpr std::uint32_t interrupt_time_unbiased = 2;

// 100-nanosecond units since boot; `unbiased` leaves out the time the machine slept.
std::uint64_t interrupt_time_now(std::uint32_t options) noexcept;

using interrupt_duration = std::chrono::duration<std::uint64_t, std::ratio<1, 10'000'000>>;
interrupt_duration unbiased_clock_now() noexcept;

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of 100-nanosecond units since 1970-01-01 UTC; generic 22 for a time before 1970 or
// after 3000-12-31 23:59:59.
outcome<std::string> format_iso8601_utc(std::int64_t time) noexcept;

struct version {
    std::uint16_t parts[4] = {0, 0, 0, 0};  // first part first
    friend bool operator==(const version&, const version&) = default;
};
outcome<version> parse_version(const wchar_t* text, std::size_t length) noexcept;

// Tokens: threads here never impersonate, so a thread has no token to duplicate: win32 1008 (ERROR_NO_TOKEN).
using thread_handle = std::uint64_t;  // the thread's id
outcome<platform::UniqueFd> duplicate_thread_token(thread_handle thread) noexcept;
outcome<platform::UniqueFd> duplicate_current_thread_token() noexcept;

// "S-1-..." of a binary SID; {1337, win32} (ERROR_INVALID_SID) for a null or malformed one.
outcome<std::wstring> sid_to_string(const void* sid) noexcept;

// The administrator is uid 0.
bool is_administrator() noexcept;

// Passed unchanged to CreateFileW.
struct create_file_options {
    std::uint32_t desired_access = 0;
    std::uint32_t share_mode = 0;
    std::uint32_t creation_disposition = 0;
    std::uint32_t flags_and_attributes = 0;
};
// Opens the file named by the counted path (copied into a terminated text first); {last error, win32} on failure.
outcome<platform::UniqueFd> create_file(const create_file_options& options, const wchar_t* path,
                                        std::size_t length) noexcept;

namespace detail {
// The unbiased clock's plain source; tests put a clock of their own in its place.
using unbiased_time_source = bool (*)(std::uint64_t* time);
unbiased_time_source exchange_unbiased_time_source(unbiased_time_source source) noexcept;
// The biased clock used when the table has no entry for it.
using biased_time_source = void (*)(std::uint64_t* time);
biased_time_source exchange_biased_time_source(biased_time_source source) noexcept;
}  // namespace detail

}  // namespace core_tech::v1
