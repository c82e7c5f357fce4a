#include "core_tech/format.h"

#include "printf_engine.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace core_tech::v1 {
namespace {

// Measures, sizes the string once and writes once. A rejected format clears the string.
template <typename Char>
void format_into(std::basic_string<Char>& target, const Char* format, va_list args, std::size_t limit) {
    va_list measure_args;
    va_copy(measure_args, args);
    const int needed = detail::printf_engine(static_cast<Char*>(nullptr), 0, format, measure_args);
    va_end(measure_args);
    if (needed < 0) {
        target.clear();
        return;
    }
    const std::size_t length = std::min(static_cast<std::size_t>(needed), limit);
    target.resize(length);
    const int written = detail::printf_engine(target.data(), length + 1, format, args);
    target.resize(written < 0 ? 0 : std::min(static_cast<std::size_t>(written), length));
}

}  // namespace

int vformat_wide_counted(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) noexcept {
    return detail::printf_engine(buffer, count, format, args);
}

int format_wide_counted(wchar_t* buffer, std::size_t count, const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = detail::printf_engine(buffer, count, format, args);
    va_end(args);
    return result;
}

int vformat_narrow_counted(char* buffer, std::size_t count, const char* format, va_list args) noexcept {
    return detail::printf_engine(buffer, count, format, args);
}

int format_narrow_counted(char* buffer, std::size_t count, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    const int result = detail::printf_engine(buffer, count, format, args);
    va_end(args);
    return result;
}

void vformat_wide_into(std::wstring& target, const wchar_t* format, va_list args) {
    format_into(target, format, args, max_wide_format_length);
}

void vformat_narrow_into(std::string& target, const char* format, va_list args) {
    format_into(target, format, args, max_narrow_format_length);
}

std::wstring format_wide(const wchar_t* format, ...) {
    std::wstring text;
    va_list args;
    va_start(args, format);
    try {
        vformat_wide_into(text, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return text;
}

std::string format_narrow(const char* format, ...) {
    std::string text;
    va_list args;
    va_start(args, format);
    try {
        vformat_narrow_into(text, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return text;
}

void format_wide_into(std::wstring& target, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        vformat_wide_into(target, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

int vappend_format_wide(std::wstring& target, const wchar_t* format, va_list args) {
    va_list measure_args;
    va_copy(measure_args, args);
    const int needed = detail::printf_engine(static_cast<wchar_t*>(nullptr), 0, format, measure_args);
    va_end(measure_args);
    if (needed < 0) return -1;
    const std::size_t old_length = target.size();
    const std::size_t total = old_length + static_cast<std::size_t>(needed);
    if (total > max_wide_format_length) throw std::length_error("formatted text too long");
    if (total > target.capacity()) {
        // Headroom of one more text length keeps a run of appends from reallocating every time.
        const std::size_t grown = std::min(old_length + 2 * static_cast<std::size_t>(needed), max_wide_format_length);
        target.resize(std::max(grown, total));
    } else {
        target.resize(total);
    }
    const int written =
        detail::printf_engine(target.data() + old_length, static_cast<std::size_t>(needed) + 1, format, args);
    target.resize(old_length +
                  (written < 0 ? 0 : std::min(static_cast<std::size_t>(written), static_cast<std::size_t>(needed))));
    return static_cast<int>(std::min(target.size(), static_cast<std::size_t>(INT32_MAX)));
}

int append_format_wide(std::wstring& target, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    int result = -1;
    try {
        result = vappend_format_wide(target, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
    return result;
}

std::wstring vformat_wide(const wchar_t* format, va_list args) noexcept {
    try {
        std::wstring text;
        vformat_wide_into(text, format, args);
        return text;
    } catch (...) {
        // The log call formats with this: logging a failure here would recurse. Empty says it failed.
        return {};
    }
}

std::wstring format_wide_flagged(const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::wstring text = vformat_wide(format, args);
    va_end(args);
    return text;
}

std::string format_narrow_flagged(const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    std::string text;
    try {
        vformat_narrow_into(text, format, args);
    } catch (...) {
        // As vformat_wide: no log from the formatter; empty says it failed.
        text = std::string();
    }
    va_end(args);
    return text;
}

void append_format_wide_flagged(std::wstring& target, const wchar_t* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    try {
        (void)vappend_format_wide(target, format, args);
    } catch (...) {
        // The target keeps what it had when the exception left.
    }
    va_end(args);
}

std::wstring replace_all(std::wstring text, const wchar_t* what, std::size_t what_length, const wchar_t* with,
                         std::size_t with_length) {
    if (what_length == 0) return text;
    std::size_t position = 0;
    while ((position = text.find(what, position, what_length)) != std::wstring::npos) {
        text.replace(position, what_length, with, with_length);
        position += with_length;
    }
    return text;
}

std::wstring terminated_copy(const wchar_t* text, std::size_t length) { return std::wstring(text, length); }

std::wstring terminated_copy_if_needed(const wchar_t* text, std::size_t length) {
    if (length == 0) return {};
    return std::wstring(text, length);
}

}  // namespace core_tech::v1
