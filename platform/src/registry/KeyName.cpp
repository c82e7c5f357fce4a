#include "KeyName.h"

#include "platform/text/TextEncoding.h"

#include <cwctype>
#include <locale.h>

namespace platform::registry {
namespace {

// The C.UTF-8 character tables, or null when the C library has none (then only ASCII is folded).
locale_t FoldingLocale() {
    static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

wchar_t FoldUnit(wchar_t c, locale_t locale) {
    if (c < 0x80) return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - (L'a' - L'A')) : c;
    if (c > 0xFFFF || locale == nullptr) return c;
    const auto upper = static_cast<wchar_t>(::towupper_l(static_cast<wint_t>(c), locale));
    // Folding works on 16-bit units: a result outside the BMP could not be one.
    return upper > 0xFFFF ? c : upper;
}

}  // namespace

std::string FoldName(std::wstring_view name) {
    const locale_t locale = FoldingLocale();
    std::wstring folded(name);
    for (wchar_t& c : folded) c = FoldUnit(c, locale);
    return WideToUtf8(folded);
}

KeyName MakeKeyName(std::wstring_view name) {
    // Plain ASCII, nearly every name: the text and its folded form in one pass, without converting twice.
    KeyName made;
    made.text.resize(name.size());
    made.folded.resize(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        const wchar_t c = name[i];
        if (c >= 0x80 || c < 0) return KeyName{WideToUtf8(name), FoldName(name)};
        made.text[i] = static_cast<char>(c);
        made.folded[i] = static_cast<char>(FoldUnit(c, nullptr));
    }
    return made;
}

KeyName MakeKeyNameFromUtf8(std::string_view name) { return KeyName{std::string(name), FoldName(Utf8ToWide(name))}; }

std::vector<KeyName> SplitKeyPath(const wchar_t* path) {
    std::vector<KeyName> components;
    if (path == nullptr) return components;
    const std::wstring_view text(path);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(L'\\', start);
        if (end == std::wstring_view::npos) end = text.size();
        if (end > start) components.push_back(MakeKeyName(text.substr(start, end - start)));
        start = end + 1;
    }
    return components;
}

std::size_t Utf16Units(std::string_view utf8) {
    // Stored names are well-formed UTF-8: one unit per character, two for a character beyond the BMP (the one
    // whose first byte is 0xF0 or above).
    std::size_t units = 0;
    for (const char c : utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte & 0xC0) != 0x80) units += byte >= 0xF0 ? 2 : 1;
    }
    return units;
}

}  // namespace platform::registry
