#include "printf_engine.h"

#include "platform/text/Utf8Codec.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace core_tech::v1::detail {
namespace {

template <typename Char>
class output {
public:
    output(Char* buffer, std::size_t count) noexcept : buffer_(buffer), count_(count) {}

    void put(Char c) noexcept {
        if (length_ + 1 < count_) buffer_[length_] = c;
        ++length_;
    }
    void repeat(Char c, std::size_t times) noexcept {
        // Only what fits is written; the rest is counted, so measuring a huge width costs nothing.
        const std::size_t room = length_ + 1 < count_ ? count_ - 1 - length_ : 0;
        const std::size_t written = times < room ? times : room;
        for (std::size_t i = 0; i < written; ++i) buffer_[length_ + i] = c;
        length_ += times;
    }
    // A code point into this output: one wide character, or its UTF-8 bytes.
    void put_code_point(char32_t c) noexcept {
        if constexpr (std::is_same_v<Char, wchar_t>) {
            put(static_cast<wchar_t>(c));
        } else {
            char bytes[4];
            const std::size_t size = platform::EncodeUtf8(c, bytes);
            for (std::size_t i = 0; i < size; ++i) put(bytes[i]);
        }
    }
    std::size_t length() const noexcept { return length_; }
    void finish() noexcept {
        if (count_ > 0) buffer_[length_ < count_ ? length_ : count_ - 1] = Char{};
    }

private:
    Char* buffer_;
    std::size_t count_;
    std::size_t length_ = 0;
};

// va_list is an array type on some ABIs; holding it in a struct lets helpers advance the same list.
struct argument_list {
    va_list list;
};

enum class length_modifier { none, hh, h, l, ll, z, L, w, i32, i64 };

struct conversion {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    int width = -1;
    int precision = -1;
    length_modifier length = length_modifier::none;
    char kind = 0;
};

template <typename Char>
bool is_digit(Char c) noexcept {
    return c >= Char('0') && c <= Char('9');
}

// Reads a decimal number; false when it does not fit an int.
template <typename Char>
bool parse_number(const Char*& p, int& value) noexcept {
    long long number = 0;
    while (is_digit(*p)) {
        number = number * 10 + (*p - Char('0'));
        if (number > INT_MAX) return false;
        ++p;
    }
    value = static_cast<int>(number);
    return true;
}

// Parses the conversion after '%'; p ends on the character after it. False for a rejected conversion.
template <typename Char>
bool parse_conversion(const Char*& p, conversion& spec, argument_list& args) noexcept {
    for (;; ++p) {
        switch (*p) {
            case Char('-'): spec.left = true; continue;
            case Char('+'): spec.plus = true; continue;
            case Char(' '): spec.space = true; continue;
            case Char('#'): spec.alternate = true; continue;
            case Char('0'): spec.zero = true; continue;
            default: break;
        }
        break;
    }
    if (*p == Char('*')) {
        ++p;
        const int width = va_arg(args.list, int);
        if (width < 0) {
            if (width == INT_MIN) return false;
            spec.left = true;
            spec.width = -width;
        } else {
            spec.width = width;
        }
    } else if (is_digit(*p)) {
        if (!parse_number(p, spec.width)) return false;
    }
    if (*p == Char('.')) {
        ++p;
        if (*p == Char('*')) {
            ++p;
            const int precision = va_arg(args.list, int);
            spec.precision = precision < 0 ? -1 : precision;
        } else {
            spec.precision = 0;
            if (!parse_number(p, spec.precision)) return false;
        }
    }
    switch (*p) {
        case Char('h'):
            ++p;
            spec.length = length_modifier::h;
            if (*p == Char('h')) {
                ++p;
                spec.length = length_modifier::hh;
            }
            break;
        case Char('l'):
            ++p;
            spec.length = length_modifier::l;
            if (*p == Char('l')) {
                ++p;
                spec.length = length_modifier::ll;
            }
            break;
        case Char('q'):
        case Char('j'):
            ++p;
            spec.length = length_modifier::ll;
            break;
        case Char('z'):
        case Char('t'):
            ++p;
            spec.length = length_modifier::z;
            break;
        case Char('L'):
            ++p;
            spec.length = length_modifier::L;
            break;
        case Char('w'):
            ++p;
            spec.length = length_modifier::w;
            break;
        case Char('I'):
            ++p;
            if (p[0] == Char('6') && p[1] == Char('4')) {
                p += 2;
                spec.length = length_modifier::i64;
            } else if (p[0] == Char('3') && p[1] == Char('2')) {
                p += 2;
                spec.length = length_modifier::i32;
            } else {
                spec.length = length_modifier::z;
            }
            break;
        default: break;
    }
    const Char kind = *p;
    if (kind == Char(0)) return false;
    ++p;
    switch (kind) {
        case Char('d'):
        case Char('i'):
        case Char('u'):
        case Char('o'):
        case Char('x'):
        case Char('X'):
        case Char('f'):
        case Char('F'):
        case Char('e'):
        case Char('E'):
        case Char('g'):
        case Char('G'):
        case Char('a'):
        case Char('A'):
        case Char('p'):
        case Char('s'):
        case Char('S'):
        case Char('c'):
        case Char('C'):
        case Char('%'): spec.kind = static_cast<char>(kind); return true;
        default: return false;  // %n among them: writing through an argument is never allowed
    }
}

// Pads and writes a run of already formatted ASCII (numbers); zero padding goes after the sign and 0x prefix.
template <typename Char>
void put_number(output<Char>& out, const conversion& spec, const char* text, std::size_t size, bool zero_pad) {
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    const std::size_t padding = width > size ? width - size : 0;
    if (spec.left) {
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<Char>(text[i]));
        out.repeat(Char(' '), padding);
        return;
    }
    if (!zero_pad) {
        out.repeat(Char(' '), padding);
        for (std::size_t i = 0; i < size; ++i) out.put(static_cast<Char>(text[i]));
        return;
    }
    std::size_t prefix = 0;
    if (prefix < size && (text[prefix] == '-' || text[prefix] == '+' || text[prefix] == ' ')) ++prefix;
    if (prefix + 1 < size && text[prefix] == '0' && (text[prefix + 1] == 'x' || text[prefix + 1] == 'X')) prefix += 2;
    for (std::size_t i = 0; i < prefix; ++i) out.put(static_cast<Char>(text[i]));
    out.repeat(Char('0'), padding);
    for (std::size_t i = prefix; i < size; ++i) out.put(static_cast<Char>(text[i]));
}

// snprintf into a scratch buffer, on the heap only for very long numbers (%.500f). False when that fails.
template <typename Char, typename Value>
bool format_with_libc(output<Char>& out, const conversion& spec, const char* length_text, Value value, bool zero_pad) {
    char pattern[32];
    char* p = pattern;
    *p++ = '%';
    if (spec.plus) *p++ = '+';
    if (spec.space) *p++ = ' ';
    if (spec.alternate) *p++ = '#';
    if (spec.precision >= 0) {
        *p++ = '.';
        *p++ = '*';
    }
    for (const char* l = length_text; *l != '\0'; ++l) *p++ = *l;
    *p++ = spec.kind;
    *p = '\0';

    char stack[512];
    const int precision = spec.precision;
    const int size = precision >= 0 ? std::snprintf(stack, sizeof(stack), pattern, precision, value)
                                    : std::snprintf(stack, sizeof(stack), pattern, value);
    if (size < 0) return false;
    if (static_cast<std::size_t>(size) < sizeof(stack)) {
        put_number(out, spec, stack, static_cast<std::size_t>(size), zero_pad);
        return true;
    }
    char* heap = static_cast<char*>(std::malloc(static_cast<std::size_t>(size) + 1));
    if (heap == nullptr) return false;
    if (precision >= 0) {
        std::snprintf(heap, static_cast<std::size_t>(size) + 1, pattern, precision, value);
    } else {
        std::snprintf(heap, static_cast<std::size_t>(size) + 1, pattern, value);
    }
    put_number(out, spec, heap, static_cast<std::size_t>(size), zero_pad);
    std::free(heap);
    return true;
}

// Digits of the common plain conversions (no sign flags, no alternate form, no precision) without the C library.
template <typename Char>
void put_plain_integer(output<Char>& out, const conversion& spec, bool negative, unsigned long long magnitude,
                       bool zero_pad) {
    const unsigned base = spec.kind == 'o' ? 8u : (spec.kind == 'x' || spec.kind == 'X') ? 16u : 10u;
    const char* digits = spec.kind == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];
    char* end = text + sizeof(text);
    char* p = end;
    do {
        *--p = digits[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    if (negative) *--p = '-';
    put_number(out, spec, p, static_cast<std::size_t>(end - p), zero_pad);
}

template <typename Char>
bool format_integer(output<Char>& out, const conversion& spec, argument_list& args) {
    const bool is_signed = spec.kind == 'd' || spec.kind == 'i';
    // A precision turns zero padding off for integers, as in C.
    const bool zero_pad = spec.zero && spec.precision < 0;
    const bool plain = !spec.plus && !spec.space && !spec.alternate && spec.precision < 0;
    if (is_signed) {
        long long value = 0;
        switch (spec.length) {
            case length_modifier::hh: value = static_cast<signed char>(va_arg(args.list, int)); break;
            case length_modifier::h: value = static_cast<short>(va_arg(args.list, int)); break;
            case length_modifier::ll:
            case length_modifier::i64: value = va_arg(args.list, long long); break;
            case length_modifier::z: value = va_arg(args.list, std::ptrdiff_t); break;
            default: value = va_arg(args.list, int); break;  // none, l (32-bit long), I32
        }
        if (plain) {
            const bool negative = value < 0;
            const unsigned long long magnitude =
                negative ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            put_plain_integer(out, spec, negative, magnitude, zero_pad);
            return true;
        }
        return format_with_libc(out, spec, "ll", value, zero_pad);
    }
    unsigned long long value = 0;
    switch (spec.length) {
        case length_modifier::hh: value = static_cast<unsigned char>(va_arg(args.list, unsigned int)); break;
        case length_modifier::h: value = static_cast<unsigned short>(va_arg(args.list, unsigned int)); break;
        case length_modifier::ll:
        case length_modifier::i64: value = va_arg(args.list, unsigned long long); break;
        case length_modifier::z: value = va_arg(args.list, std::size_t); break;
        default: value = va_arg(args.list, unsigned int); break;
    }
    if (plain) {
        put_plain_integer(out, spec, false, value, zero_pad);
        return true;
    }
    return format_with_libc(out, spec, "ll", value, zero_pad);
}

template <typename Char>
bool format_floating(output<Char>& out, const conversion& spec, argument_list& args) {
    if (spec.length == length_modifier::L) {
        const long double value = va_arg(args.list, long double);
        const bool finite = value - value == 0;
        return format_with_libc(out, spec, "L", value, spec.zero && finite);
    }
    const double value = va_arg(args.list, double);
    const bool finite = value - value == 0;  // no zero padding for inf and nan
    return format_with_libc(out, spec, "", value, spec.zero && finite);
}

template <typename Char>
void format_pointer(output<Char>& out, const conversion& spec, argument_list& args) {
    const auto value = reinterpret_cast<std::uintptr_t>(va_arg(args.list, void*));
    char text[2 * sizeof(std::uintptr_t)];
    for (std::size_t i = 0; i < sizeof(text); ++i) {
        const unsigned digit = (value >> ((sizeof(text) - 1 - i) * 4)) & 0xF;
        text[i] = static_cast<char>(digit < 10 ? '0' + digit : 'A' + digit - 10);
    }
    put_number(out, spec, text, sizeof(text), false);
}

// True when the conversion takes a wide argument, by the width letter rules of the Windows run-time.
template <typename Char>
bool takes_wide_argument(const conversion& spec) noexcept {
    if (spec.length == length_modifier::h) return false;
    if (spec.length == length_modifier::l || spec.length == length_modifier::w) return true;
    const bool own_width = spec.kind == 's' || spec.kind == 'c';
    return own_width == std::is_same_v<Char, wchar_t>;
}

template <typename Char>
void pad_text(output<Char>& out, const conversion& spec, std::size_t size, bool before) {
    const std::size_t width = spec.width > 0 ? static_cast<std::size_t>(spec.width) : 0;
    if (width > size && spec.left != before) out.repeat(Char(' '), width - size);
}

// Emits a narrow (UTF-8) source of `size` bytes.
template <typename Char>
void put_narrow_text(output<Char>& out, const conversion& spec, const char* text, std::size_t size) {
    std::size_t units = 0;
    if constexpr (std::is_same_v<Char, char>) {
        units = size;
    } else {
        for (std::size_t pos = 0; pos < size; ++units) platform::DecodeUtf8(text, size, pos);
    }
    pad_text(out, spec, units, true);
    if constexpr (std::is_same_v<Char, char>) {
        for (std::size_t i = 0; i < size; ++i) out.put(text[i]);
    } else {
        for (std::size_t pos = 0; pos < size;) out.put(static_cast<wchar_t>(platform::DecodeUtf8(text, size, pos)));
    }
    pad_text(out, spec, units, false);
}

// Emits a wide source of `size` characters.
template <typename Char>
void put_wide_text(output<Char>& out, const conversion& spec, const wchar_t* text, std::size_t size) {
    std::size_t units = 0;
    if constexpr (std::is_same_v<Char, wchar_t>) {
        units = size;
    } else {
        char bytes[4];
        for (std::size_t pos = 0; pos < size;) units += platform::EncodeUtf8(platform::NextWideCharacter(text, size, pos), bytes);
    }
    pad_text(out, spec, units, true);
    if constexpr (std::is_same_v<Char, wchar_t>) {
        for (std::size_t i = 0; i < size; ++i) out.put(text[i]);
    } else {
        for (std::size_t pos = 0; pos < size;) out.put_code_point(platform::NextWideCharacter(text, size, pos));
    }
    pad_text(out, spec, units, false);
}

template <typename Char>
void format_text(output<Char>& out, const conversion& spec, argument_list& args) {
    const bool wide = takes_wide_argument<Char>(spec);
    const std::size_t limit = spec.precision >= 0 ? static_cast<std::size_t>(spec.precision) : SIZE_MAX;
    if (wide) {
        const wchar_t* text = va_arg(args.list, const wchar_t*);
        if (text == nullptr) text = L"(null)";
        std::size_t size = 0;
        while (size < limit && text[size] != L'\0') ++size;
        put_wide_text(out, spec, text, size);
    } else {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr) text = "(null)";
        std::size_t size = 0;
        while (size < limit && text[size] != '\0') ++size;
        put_narrow_text(out, spec, text, size);
    }
}

template <typename Char>
void format_character(output<Char>& out, const conversion& spec, argument_list& args) {
    if (takes_wide_argument<Char>(spec)) {
        const wchar_t c = static_cast<wchar_t>(va_arg(args.list, unsigned int));
        put_wide_text(out, spec, &c, 1);
    } else {
        const char c = static_cast<char>(va_arg(args.list, int));
        if constexpr (std::is_same_v<Char, wchar_t>) {
            // A single byte above 0x7F is never a whole UTF-8 character.
            const wchar_t w = static_cast<unsigned char>(c) < 0x80 ? static_cast<wchar_t>(c) : L'\xFFFD';
            put_wide_text(out, spec, &w, 1);
        } else {
            put_narrow_text(out, spec, &c, 1);
        }
    }
}

template <typename Char>
int run(Char* buffer, std::size_t count, const Char* format, va_list list) noexcept {
    output<Char> out(buffer, count);
    if (format == nullptr) {
        out.finish();
        return -1;
    }
    argument_list args;
    va_copy(args.list, list);
    bool ok = true;
    for (const Char* p = format; *p != Char(0) && ok;) {
        if (*p != Char('%')) {
            out.put(*p++);
            continue;
        }
        ++p;
        conversion spec;
        if (!parse_conversion(p, spec, args)) {
            ok = false;
            break;
        }
        switch (spec.kind) {
            case '%': out.put(Char('%')); break;
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X': ok = format_integer(out, spec, args); break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A': ok = format_floating(out, spec, args); break;
            case 'p': format_pointer(out, spec, args); break;
            case 's':
            case 'S': format_text(out, spec, args); break;
            default: format_character(out, spec, args); break;  // c, C
        }
    }
    va_end(args.list);
    out.finish();
    if (!ok || out.length() > static_cast<std::size_t>(INT_MAX)) return -1;
    return static_cast<int>(out.length());
}

}  // namespace

int printf_engine(wchar_t* buffer, std::size_t count, const wchar_t* format, va_list args) noexcept {
    return run(buffer, count, format, args);
}

int printf_engine(char* buffer, std::size_t count, const char* format, va_list args) noexcept {
    return run(buffer, count, format, args);
}

}  // namespace core_tech::v1::detail
