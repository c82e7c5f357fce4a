#include "etw-logging/detail/log_id_parsers.h"

#include <charconv>
#include <string>

#include "core_tech/error_category.h"
#include "etw-logging/detail/self_log.h"

namespace etw_logging::v1 {
namespace {

constexpr std::size_t max_sort_id_characters = 64;
constexpr std::size_t max_sequence_characters = 10;

template <typename Number>
std::errc parse_number(const wchar_t* text, std::size_t length, int base, Number& value) {
    std::string narrow(length, '\0');
    for (std::size_t i = 0; i < length; ++i) narrow[i] = static_cast<char>(text[i] & 0xFF);
    const char* end = narrow.data() + narrow.size();
    // from_chars accepts a leading '-' for no unsigned type, and no '+' or "0x": exactly the rule wanted.
    const auto result = std::from_chars(narrow.data(), end, value, base);
    if (result.ec == std::errc::invalid_argument) return std::errc::invalid_argument;
    if (result.ec == std::errc::result_out_of_range) return std::errc::result_out_of_range;
    if (result.ptr != end) return std::errc::bad_message;
    return {};
}

}  // namespace

std::uint64_t parse_sort_id(const wchar_t* text, std::size_t length) noexcept {
    std::errc failure = std::errc::value_too_large;
    std::uint64_t value = 0;
    try {
        if (length <= max_sort_id_characters) failure = parse_number(text, length, 16, value);
    } catch (...) {
        failure = std::errc::not_enough_memory;
    }
    if (failure == std::errc{}) return value;
    self_log(core_tech::v1::make_generic_error(failure),
             ETW_SELF_LOG_SITE(180, L"[etw] failed to convert '%.*ls' to sort id"), static_cast<int>(length), text);
    return 0;
}

std::uint32_t parse_sequence_id(const wchar_t* text, std::size_t length) noexcept {
    while (length > 0 && *text == L'0') {
        ++text;
        --length;
    }
    std::errc failure = std::errc::value_too_large;
    std::uint32_t value = 0;
    try {
        if (length <= max_sequence_characters) failure = parse_number(text, length, 10, value);
    } catch (...) {
        failure = std::errc::not_enough_memory;
    }
    if (failure == std::errc{}) return value;
    self_log(core_tech::v1::make_generic_error(failure),
             ETW_SELF_LOG_SITE(206, L"[etw] failed to convert '%.*ls' to sequence id"), static_cast<int>(length),
             text);
    return 0;
}

}  // namespace etw_logging::v1
