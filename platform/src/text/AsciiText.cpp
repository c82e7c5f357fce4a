/*
 * Folds, compares and splits text by ASCII rules alone, for narrow and wide strings alike. The
 * public overloads only pick the character type; the work is done in three templates, two of which
 * rest on FoldAscii for the single character. Nothing is shared between calls.
 */
#include "platform/text/AsciiText.h"

namespace platform {
namespace {

template <typename Char>
void FoldAll(std::basic_string<Char>& text) noexcept {
    for (Char& c : text) c = FoldAscii(c);
}

template <typename Char>
bool EqualFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) noexcept {
    // Folding turns one character into one character, so texts of different length can't be equal,
    // and the loop may index both by the same i.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

template <typename Char>
std::vector<std::basic_string<Char>> Split(std::basic_string_view<Char> text, Char separator, bool skipEmpty) {
    std::vector<std::basic_string<Char>> pieces;
    // Empty text gives no pieces even when skipEmpty is false; the loop would give one empty
    // piece.
    if (text.empty()) return pieces;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t end = text.find(separator, begin);
        const auto piece = text.substr(begin, end == text.npos ? text.npos : end - begin);
        if (!skipEmpty || !piece.empty()) pieces.emplace_back(piece);
        if (end == text.npos) break;
        // May equal text.size() when the text ends with a separator; find and substr accept that,
        // and the last round adds an empty piece. So "a,,b," gives "a", "", "b", "", or just "a"
        // and "b" with skipEmpty.
        begin = end + 1;
    }
    return pieces;
}

}  // namespace

std::string FoldedAscii(std::string_view text) {
    std::string folded(text);
    FoldAll(folded);
    return folded;
}

std::wstring FoldedAscii(std::wstring_view text) {
    std::wstring folded(text);
    FoldAll(folded);
    return folded;
}

void FoldAsciiInPlace(std::string& text) noexcept { FoldAll(text); }
void FoldAsciiInPlace(std::wstring& text) noexcept { FoldAll(text); }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) noexcept { return EqualFolded(a, b); }
bool EqualsIgnoringAsciiCase(std::wstring_view a, std::wstring_view b) noexcept { return EqualFolded(a, b); }

std::vector<std::string> SplitText(std::string_view text, char separator, bool skipEmpty) {
    return Split(text, separator, skipEmpty);
}

std::vector<std::wstring> SplitText(std::wstring_view text, wchar_t separator, bool skipEmpty) {
    return Split(text, separator, skipEmpty);
}

}  // namespace platform
