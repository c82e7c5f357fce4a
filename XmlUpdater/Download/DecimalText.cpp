/*
 * Parses decimal text in two stages: ReadDigits collects sign, magnitude and an overflow mark, and
 * the two public functions apply the range of their own type.
 */
#include "XmlUpdater/Download/DecimalText.h"

#include <cwctype>
#include <limits>
#include <stdexcept>

namespace XMLUpdater::v3 {
namespace {

struct Digits {
    bool negative = false;
    bool overflow = false;
    std::uint64_t magnitude = 0;
};

Digits ReadDigits(const std::wstring& text, const char* invalid) {
    std::size_t at = 0;
    while (at < text.size() && std::iswspace(static_cast<wint_t>(text[at]))) ++at;
    Digits digits;
    if (at < text.size() && (text[at] == L'+' || text[at] == L'-')) digits.negative = text[at++] == L'-';
    const std::size_t first = at;
    // Overflow is only marked and the scan goes on; the magnitude has wrapped by then and must not
    // be used.
    for (; at < text.size() && text[at] >= L'0' && text[at] <= L'9'; ++at) {
        const auto digit = static_cast<std::uint64_t>(text[at] - L'0');
        if (digits.magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) digits.overflow = true;
        digits.magnitude = digits.magnitude * 10 + digit;
    }
    // A lone sign, blanks or an empty text end up here.
    if (at == first) throw std::invalid_argument(invalid);
    return digits;
}

}  // namespace

std::int64_t ParseSigned64(const std::wstring& text) {
    const Digits digits = ReadDigits(text, "invalid stoll argument");
    constexpr std::uint64_t kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative range reaches one further: magnitude 9223372036854775808 passes only with a
    // minus sign.
    if (digits.overflow || digits.magnitude > kMaxPositive + (digits.negative ? 1 : 0)) {
        throw std::out_of_range("stoll argument out of range");
    }
    if (!digits.negative) return static_cast<std::int64_t>(digits.magnitude);
    // That magnitude does not fit a signed 64-bit value, so the minimum is returned directly and
    // not by negation.
    return digits.magnitude == kMaxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                                : -static_cast<std::int64_t>(digits.magnitude);
}

std::uint64_t ParseUnsigned64(const std::wstring& text) {
    const Digits digits = ReadDigits(text, "invalid stoull argument");
    if (digits.overflow) throw std::out_of_range("stoull argument out of range");
    // Unsigned subtraction wraps, so "-1" gives 18446744073709551615.
    return digits.negative ? 0 - digits.magnitude : digits.magnitude;
}

}  // namespace XMLUpdater::v3
