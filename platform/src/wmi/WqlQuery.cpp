/*
 * Parses a small part of WQL: SELECT with a star or a list of names, FROM a class, and optionally
 * WHERE with one equality test. A scanner holds the text and a position, and the parser asks it
 * for one token after another, giving up with an empty result at the first that does not fit. The
 * scanner only views the text, which must outlive the parse, while the finished query owns its
 * strings.
 */
#include "platform/wmi/WqlQuery.h"

#include "platform/text/AsciiText.h"

#include <cwctype>

namespace platform {

namespace {

class Scanner {
public:
    explicit Scanner(std::wstring_view text) : text_(text) {}

    void SkipBlanks() {
        while (pos_ < text_.size() && std::iswspace(static_cast<wint_t>(text_[pos_]))) ++pos_;
    }
    bool AtEnd() {
        SkipBlanks();
        return pos_ >= text_.size();
    }
    bool Take(wchar_t c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // A name: letters, digits and '_', not starting with a digit.
    std::optional<std::wstring> Name() {
        SkipBlanks();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && (std::iswalnum(static_cast<wint_t>(text_[pos_])) || text_[pos_] == L'_') &&
               text_[pos_] < 0x80) {
            ++pos_;
        }
        if (pos_ == start || std::iswdigit(static_cast<wint_t>(text_[start]))) return std::nullopt;
        return std::wstring(text_.substr(start, pos_ - start));
    }
    // Reads a whole word before comparing, so "SELECTED" is not taken for SELECT. On a mismatch
    // the position goes back and the same word can be read as something else.
    bool Keyword(std::wstring_view word) {
        const std::size_t saved = pos_;
        auto name = Name();
        if (name && EqualsIgnoringAsciiCase(*name, word)) return true;
        pos_ = saved;
        return false;
    }
    std::optional<std::wstring> Quoted() {
        SkipBlanks();
        if (pos_ >= text_.size() || (text_[pos_] != L'\'' && text_[pos_] != L'"')) return std::nullopt;
        const wchar_t quote = text_[pos_++];
        std::wstring value;
        while (pos_ < text_.size()) {
            const wchar_t c = text_[pos_++];
            if (c == quote) return value;
            // A backslash makes the next character literal, so a quote mark can appear inside the
            // value. Text that ends before the closing quote is rejected.
            if (c == L'\\' && pos_ < text_.size()) {
                value.push_back(text_[pos_++]);
                continue;
            }
            value.push_back(c);
        }
        return std::nullopt;
    }
    std::optional<std::int64_t> Number() {
        SkipBlanks();
        // Works on a copy of the position, so a failed attempt consumes nothing but blanks.
        std::size_t at = pos_;
        const bool negative = at < text_.size() && text_[at] == L'-';
        if (negative) ++at;
        if (at >= text_.size() || !std::iswdigit(static_cast<wint_t>(text_[at]))) return std::nullopt;
        std::uint64_t value = 0;
        while (at < text_.size() && text_[at] >= L'0' && text_[at] <= L'9') {
            value = value * 10 + static_cast<std::uint64_t>(text_[at] - L'0');
            if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
            ++at;
        }
        // Digits that run into a letter or underscore, as in 12abc, are refused as a whole and not
        // read as 12.
        if (at < text_.size() && (std::iswalnum(static_cast<wint_t>(text_[at])) || text_[at] == L'_')) {
            return std::nullopt;
        }
        pos_ = at;
        const auto magnitude = static_cast<std::int64_t>(value);
        return negative ? -magnitude : magnitude;
    }

private:
    std::wstring_view text_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<WqlQuery> ParseWqlQuery(std::wstring_view text) {
    Scanner scanner(text);
    WqlQuery query;
    if (!scanner.Keyword(L"SELECT")) return std::nullopt;
    // A star leaves properties empty, which stands for all of them. Names are not checked against
    // keywords: in "SELECT FROM Win32_BIOS" the word FROM is taken as a property, and the parse
    // then fails because no FROM follows.
    if (!scanner.Take(L'*')) {
        do {
            auto property = scanner.Name();
            if (!property) return std::nullopt;
            query.properties.push_back(std::move(*property));
        } while (scanner.Take(L','));
    }
    if (!scanner.Keyword(L"FROM")) return std::nullopt;
    auto className = scanner.Name();
    if (!className) return std::nullopt;
    query.className = std::move(*className);
    if (scanner.AtEnd()) return query;
    if (!scanner.Keyword(L"WHERE")) return std::nullopt;
    auto property = scanner.Name();
    if (!property || !scanner.Take(L'=')) return std::nullopt;
    // The 0 only gives the variant a value to start with; both accepted branches below replace it.
    WqlQuery::Condition condition{std::move(*property), std::int64_t{0}};
    if (auto quoted = scanner.Quoted()) {
        condition.value = std::move(*quoted);
    } else if (auto number = scanner.Number()) {
        condition.value = *number;
    } else {
        return std::nullopt;
    }
    // Anything after the literal, such as AND with a second condition, rejects the whole query, so
    // no part of it is silently ignored.
    if (!scanner.AtEnd()) return std::nullopt;
    query.where = std::move(condition);
    return query;
}

}  // namespace platform
