#pragma once

#include <cstddef>
#include <type_traits>

// A compile-time check of a wide log format against the types of its arguments, in the conventions of format.h:
// %s, %ls, %ws, %lS, %wS a wide text and %S, %hs, %hS a narrow one; %c and %C any integer; %d %i %u %o %x %X any
// integer (the formatter reads the low 32 bits of its slot), a 64-bit one with ll, I64, j, q, z, t or I (all 64 bits
// are read); floating conversions a floating value; %p a pointer; '*' an int. A conversion the formatter rejects (%n among them) fails the check too.
//
//     static_assert(core_tech::v1::format_matches(L"%ls: %d", core_tech::v1::format_argument_types<...>{}));
namespace core_tech::v1 {

enum class format_argument : unsigned char { wide_text, narrow_text, null, pointer, int32, int64, floating, other };

template <typename T>
consteval format_argument format_argument_of() {
    using U = std::remove_cv_t<T>;
    if constexpr (std::is_same_v<U, std::nullptr_t>) {
        return format_argument::null;
    } else if constexpr (std::is_pointer_v<U>) {
        using Pointee = std::remove_cv_t<std::remove_pointer_t<U>>;
        if constexpr (std::is_same_v<Pointee, wchar_t>) return format_argument::wide_text;
        if constexpr (std::is_same_v<Pointee, char> || std::is_same_v<Pointee, char8_t>) {
            return format_argument::narrow_text;
        }
        return format_argument::pointer;
    } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
        return sizeof(U) <= 4 ? format_argument::int32 : format_argument::int64;
    } else if constexpr (std::is_floating_point_v<U>) {
        return format_argument::floating;
    } else {
        return format_argument::other;
    }
}

template <typename... Args>
struct format_argument_types {
    static constexpr std::size_t count = sizeof...(Args);
    static constexpr format_argument kinds[count + 1] = {format_argument_of<Args>()..., format_argument::other};
};

// Declared only: names the decayed types of a call's arguments in an unevaluated operand.
template <typename... Args>
format_argument_types<std::decay_t<Args>...> format_argument_types_of(Args&&...);

namespace format_check_detail {

enum class wanted : unsigned char { wide_text, narrow_text, pointer, int32, int64, integer, floating };

constexpr bool accepts(wanted want, format_argument given) {
    switch (want) {
        case wanted::wide_text:
            return given == format_argument::wide_text || given == format_argument::null;
        case wanted::narrow_text:
            return given == format_argument::narrow_text || given == format_argument::null;
        case wanted::pointer:
            return given == format_argument::pointer || given == format_argument::wide_text ||
                   given == format_argument::narrow_text || given == format_argument::null;
        case wanted::int32: return given == format_argument::int32;
        case wanted::int64: return given == format_argument::int64;
        case wanted::integer: return given == format_argument::int32 || given == format_argument::int64;
        case wanted::floating: return given == format_argument::floating;
    }
    return false;
}

constexpr bool is_digit(wchar_t c) { return c >= L'0' && c <= L'9'; }

}  // namespace format_check_detail

// True when every conversion of the format is one the formatter takes and each argument fits its conversion, with
// no argument left over.
template <typename Types>
consteval bool format_matches(const wchar_t* format, Types) {
    using format_check_detail::accepts;
    using format_check_detail::is_digit;
    using format_check_detail::wanted;
    if (format == nullptr) return false;
    std::size_t next = 0;
    const auto take = [&](wanted want) {
        if (next >= Types::count) return false;
        return accepts(want, Types::kinds[next++]);
    };
    for (const wchar_t* p = format; *p != L'\0';) {
        if (*p++ != L'%') continue;
        while (*p == L'-' || *p == L'+' || *p == L' ' || *p == L'#' || *p == L'0') ++p;
        if (*p == L'*') {
            ++p;
            if (!take(wanted::int32)) return false;
        }
        while (is_digit(*p)) ++p;
        if (*p == L'.') {
            ++p;
            if (*p == L'*') {
                ++p;
                if (!take(wanted::int32)) return false;
            }
            while (is_digit(*p)) ++p;
        }
        enum class width { none, narrow, wide, wide_integer } length = width::none;
        if (*p == L'h' && p[1] == L'h') {
            p += 2;  // a character width for integers; texts keep the format's own width
        } else if (*p == L'h') {
            length = width::narrow;
            ++p;
        } else if (*p == L'l' && p[1] == L'l') {
            length = width::wide_integer;
            p += 2;
        } else if (*p == L'l' || *p == L'w') {
            length = width::wide;
            ++p;
        } else if (*p == L'q' || *p == L'j' || *p == L'z' || *p == L't') {
            length = width::wide_integer;
            ++p;
        } else if (*p == L'L') {
            ++p;
        } else if (*p == L'I') {
            ++p;
            if (p[0] == L'3' && p[1] == L'2') {
                p += 2;
            } else {
                if (p[0] == L'6' && p[1] == L'4') p += 2;
                length = width::wide_integer;
            }
        }
        const wchar_t kind = *p;
        if (kind == L'\0') return false;
        ++p;
        bool fits = true;
        switch (kind) {
            case L'%': break;
            case L'd':
            case L'i':
            case L'u':
            case L'o':
            case L'x':
            case L'X': fits = take(length == width::wide_integer ? wanted::int64 : wanted::integer); break;
            case L'f':
            case L'F':
            case L'e':
            case L'E':
            case L'g':
            case L'G':
            case L'a':
            case L'A': fits = take(wanted::floating); break;
            case L'p': fits = take(wanted::pointer); break;
            case L'c':
            case L'C': fits = take(wanted::integer); break;
            case L's':
                fits = take(length == width::narrow ? wanted::narrow_text : wanted::wide_text);
                break;
            case L'S':
                fits = take(length == width::wide ? wanted::wide_text : wanted::narrow_text);
                break;
            default: return false;  // rejected by the formatter, %n among them
        }
        if (!fits) return false;
    }
    return next == Types::count;
}

}  // namespace core_tech::v1

// The check as one statement, for the log macros: format and arguments as the macro received them.
#define CORE_TECH_CHECK_LOG_FORMAT(format, ...)                                                                  \
    static_assert(::core_tech::v1::format_matches(                                                              \
                      (format), decltype(::core_tech::v1::format_argument_types_of(__VA_ARGS__)){}),           \
                  "a log argument does not fit its conversion in the format")
