#pragma once

#include <charconv>
#include <concepts>
#include <string>
#include <string_view>
#include <vector>

// ASCII-only text helpers: only A-Z fold, every other character (non-ASCII included) stays as it is, whatever the
// process locale, so keys, names and switches compare the same on every machine and in every process. The C
// library's case functions follow the locale a process has set (the windowed ones set the user's), where U+0130
// lowers to "i" and U+212A (Kelvin) to "k": names the system matches without regard to case fold here instead.
namespace platform {

constexpr char FoldAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr wchar_t FoldAscii(wchar_t c) noexcept {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}
// a-z raised, every other character as it is.
constexpr wchar_t UpperAscii(wchar_t c) noexcept {
    return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

// The text with A-Z lowered.
std::string FoldedAscii(std::string_view text);
std::wstring FoldedAscii(std::wstring_view text);
void FoldAsciiInPlace(std::string& text) noexcept;
void FoldAsciiInPlace(std::wstring& text) noexcept;

// Equal when the texts differ only in the case of A-Z.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept;
bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) noexcept;

// The pieces between separators, in order. An empty text gives no pieces; otherwise empty pieces are kept unless
// skipEmpty ("a,,b" gives "a", "", "b").
std::vector<std::string> SplitText(std::string_view text, char separator, bool skipEmpty);
std::vector<std::wstring> SplitText(std::wstring_view text, wchar_t separator, bool skipEmpty);

enum class NumberSign { Refused, Allowed };

// A strict number: the whole text is digits of the base (no space, no prefix), a '-' only when the sign is allowed
// and the type is signed, never a '+'; a value beyond the type is refused. value is untouched on refusal.
template <std::integral Number>
bool ParseAsciiNumber(std::string_view text, Number& value, int base = 10, NumberSign sign = NumberSign::Refused) {
    if (text.empty() || (text.front() == '-' && sign == NumberSign::Refused)) return false;
    Number parsed{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
    if (error != std::errc() || end != text.data() + text.size()) return false;
    value = parsed;
    return true;
}

// The wide form: a character beyond ASCII is refused rather than cut to a digit.
template <std::integral Number>
bool ParseAsciiNumber(std::wstring_view text, Number& value, int base = 10, NumberSign sign = NumberSign::Refused) {
    std::string narrow(text.size(), '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] < 0 || text[i] > 0x7F) return false;
        narrow[i] = static_cast<char>(text[i]);
    }
    return ParseAsciiNumber(std::string_view(narrow), value, base, sign);
}

}  // namespace platform
