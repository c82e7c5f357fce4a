/*
 * Reads the interrupt-time clocks, turns 100-nanosecond tick counts into ISO 8601 text, parses
 * dotted version text and wraps a few token, SID and administrator queries. The fallback clock
 * functions sit in process-wide atomic pointers that the detail functions can swap;
 * interrupt_time_now loads them at the moment of the call, so a swap affects later readings on
 * every thread. Nothing else here is shared between calls. The two functions that build strings
 * also catch exceptions and hand them back as errors.
 */
#include "core_tech/time_identity.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <vector>

#include "core_tech/dynamic_api.h"
#include "core_tech/error_category.h"
#include "core_tech/error_report.h"
#include "core_tech/format.h"
#include "platform/core/InterruptTime.h"
#include "platform/core/LastError.h"
#include "platform/identity/Identity.h"

namespace core_tech::v1 {

namespace {

constexpr std::int64_t ticks_per_second = 10'000'000;
constexpr std::int64_t ticks_per_millisecond = 10'000;
// The last second the C run-time's 64-bit UTC conversion accepts (3000-12-31 23:59:59).
constexpr std::int64_t latest_convertible_second = 32'535'215'999;
constexpr std::size_t iso_buffer_bytes = 64;
constexpr std::size_t longest_version_piece = 5;
constexpr std::size_t version_parts = 4;
// The header plus four bytes for each possible sub-authority. sid_to_string receives no length
// from its caller, so it passes this one.
constexpr std::size_t largest_sid_bytes = platform::kSidHeaderSize + 4 * platform::kSidMaxSubAuthorities;

// Neither pointer becomes null, because the exchange functions below store the platform default in
// place of null; interrupt_time_now calls them unchecked for that reason.
std::atomic<detail::unbiased_time_source> unbiased_source{&platform::QueryUnbiasedInterruptTime};
std::atomic<detail::biased_time_source> biased_source{&platform::QueryInterruptTime};

}  // namespace

namespace detail {
// Hands back the source that was in place before, so a caller can restore it later; null selects
// the platform default.
unbiased_time_source exchange_unbiased_time_source(unbiased_time_source source) noexcept {
    return unbiased_source.exchange(source != nullptr ? source : &platform::QueryUnbiasedInterruptTime);
}
biased_time_source exchange_biased_time_source(biased_time_source source) noexcept {
    return biased_source.exchange(source != nullptr ? source : &platform::QueryInterruptTime);
}
}  // namespace detail

// The unbiased bit chooses the clock and the precise bit chooses the finer reading where there is
// one. A missing precise entry is no error: the ordinary source answers instead.
std::uint64_t interrupt_time_now(std::uint32_t options) noexcept {
    std::uint64_t now = 0;
    const bool precise = (options & interrupt_time_precise) != 0;
    if ((options & interrupt_time_unbiased) != 0) {
        const auto entry = detail::api_function<detail::api_id::QueryUnbiasedInterruptTimePrecise>();
        if (precise && entry != nullptr) {
            entry(&now);
        } else {
            // Reached for every non-precise unbiased reading, so a swapped source takes effect
            // here even when the precise entry exists.
            unbiased_source.load()(&now);
        }
        return now;
    }
    // Unlike the unbiased branch, the non-precise case also looks for an API entry first, so
    // biased_source counts only when that lookup gives null.
    const auto entry = precise ? detail::api_function<detail::api_id::QueryInterruptTimePrecise>()
                               : detail::api_function<detail::api_id::QueryInterruptTime>();
    // Without the entry the biased clock is read straight from the platform (there is no shared kernel page here).
    if (entry != nullptr) {
        entry(&now);
    } else {
        biased_source.load()(&now);
    }
    return now;
}

interrupt_duration unbiased_clock_now() noexcept {
    return interrupt_duration(interrupt_time_now(interrupt_time_unbiased));
}

// Takes ticks since 1970-01-01 UTC. For example, 15,000,000 ticks give second 1 and 1500 - 1 *
// 1000 = 500 milliseconds, written as 1970-01-01T00:00:01.500Z. Finer digits are cut off, not
// rounded.
outcome<std::string> format_iso8601_utc(std::int64_t time) noexcept {
    try {
        const std::int64_t seconds = time / ticks_per_second;
        const std::int64_t milliseconds =
            (time / ticks_per_millisecond) - ((time / ticks_per_millisecond) / 1000) * 1000;
        // The range is tested before the conversion, so a later date is reported as EINVAL
        // whatever gmtime_r would accept.
        if (seconds < 0 || seconds > latest_convertible_second) return make_generic_error(EINVAL);
        const std::time_t converted = static_cast<std::time_t>(seconds);
        std::tm broken_down{};
        if (::gmtime_r(&converted, &broken_down) == nullptr) return make_generic_error(EINVAL);
        char buffer[iso_buffer_bytes] = {};
        std::strftime(buffer, sizeof(buffer) - 1, "%Y-%m-%dT%H:%M:%S", &broken_down);
        return format_narrow("%hs.%.3lldZ", buffer, static_cast<long long>(milliseconds));
    } catch (...) {
        return make_error_from_current_exception();
    }
}

outcome<version> parse_version(const wchar_t* text, std::size_t length) noexcept {
    version result;
    if (length == 0) return result;
    bool usable = false;
    for (std::size_t i = 0; i < length; ++i) {
        const wchar_t c = text[i];
        usable = usable || c == L'.' || std::iswdigit(static_cast<wint_t>(c)) || std::iswspace(static_cast<wint_t>(c));
    }
    if (!usable) return make_generic_error(std::errc::invalid_argument);
    // Must come before the loop, which drops empty pieces and would otherwise accept "1." as
    // version 1.
    if (text[length - 1] == L'.') return make_generic_error(std::errc::invalid_argument);

    std::size_t part = 0;
    std::size_t start = 0;
    while (start <= length && part < version_parts) {
        std::size_t end = start;
        while (end < length && text[end] != L'.') ++end;
        if (end > start) {  // empty pieces (a leading dot, two dots in a row) are dropped
            std::size_t first = start;
            std::size_t last = end;
            while (first < last && std::iswspace(static_cast<wint_t>(text[first]))) ++first;
            while (last > first && std::iswspace(static_cast<wint_t>(text[last - 1]))) --last;
            if (first == last) return make_generic_error(std::errc::invalid_argument);
            // Counted after trimming blanks, and leading zeros count too, so "000001" is too long.
            // Five digits reach at most 99999, which keeps the sum below from overflowing.
            if (last - first > longest_version_piece) return make_generic_error(std::errc::value_too_large);
            // The extra zeroed element ends the digit scan below even when all five characters are
            // digits.
            char narrow[longest_version_piece + 1] = {};
            for (std::size_t i = first; i < last; ++i) narrow[i - first] = static_cast<char>(text[i] & 0xFF);
            if (narrow[0] < '0' || narrow[0] > '9') return make_generic_error(std::errc::invalid_argument);
            std::uint32_t value = 0;
            std::size_t i = 0;
            for (; narrow[i] >= '0' && narrow[i] <= '9'; ++i) value = value * 10 + static_cast<std::uint32_t>(narrow[i] - '0');
            // 65535 passes and 65536 fails, so the cast to 16 bits below loses nothing.
            if (value > 0xFFFF) return make_generic_error(std::errc::result_out_of_range);
            // Digits followed by something else, as in "12a", end up here, while "a12" was already
            // refused as an invalid argument.
            if (narrow[i] != '\0') return make_generic_error(std::errc::bad_message);
            result.parts[part++] = static_cast<std::uint16_t>(value);
        }
        start = end + 1;
    }
    return result;
}

outcome<platform::UniqueFd> duplicate_thread_token(thread_handle /*thread*/) noexcept {
    return make_win32_error(platform::OpenCurrentThreadToken());
}

outcome<platform::UniqueFd> duplicate_current_thread_token() noexcept { return duplicate_thread_token(0); }

outcome<std::wstring> sid_to_string(const void* sid) noexcept {
    try {
        std::wstring text;
        if (!platform::ConvertSidToStringSid(sid, largest_sid_bytes, text)) {
            return make_win32_error(platform::GetLastError());
        }
        return text;
    } catch (...) {
        return make_error_from_current_exception();
    }
}

bool is_administrator() noexcept { return platform::IsAdministrator(); }

}  // namespace core_tech::v1
