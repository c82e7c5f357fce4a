/*
 * Evaluates a date expression of the form date@pattern|format and returns the date as text.
 * Substitute cuts the argument apart and obtains the date in one of three ways: from a day name
 * relative to today, from epoch seconds, or by ParseDate with the pattern. FormatDateTime then
 * writes it in the requested format or again as epoch seconds. Calendar values are in the local
 * time of zone_, and a failure that is detected on the way, exceptions included, yields
 * kUnknownValue instead of being thrown.
 */
#include "XmlUpdater/Substitutions/DateSubstitution.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Substitutions/SubstitutionLog.h"

#include <array>
#include <cwctype>
#include <limits>
#include <optional>
#include <set>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CDateSubstitution::Substitute";
constexpr const wchar_t* kFormatFunction = L"XMLUpdater::v3::CDateSubstitution::FormatDateTime";
constexpr const wchar_t* kDefaultFormat = L"%Y-%m-%d";
// What the conversion to calendar time reports when a moment has no calendar time: ERROR_INVALID_PARAMETER.
constexpr int kConversionError = 87;

// Compared with the date text as typed, so only the upper-case spellings count as day names.
const std::set<std::wstring>& DayNames() {
    static const std::set<std::wstring> names = {L"TODAY", L"TOMORROW", L"YESTERDAY"};
    return names;
}

// Changes characters one for one and keeps the length, so token positions in a lowered pattern
// still line up with the date text.
std::wstring Lower(const std::wstring& text) {
    std::wstring lower = text;
    for (wchar_t& c : lower) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
    return lower;
}

// Leading white space, an optional sign, then digits up to the first other character; saturates. Nothing when
// there is no digit.
std::optional<std::int64_t> LeadingInteger(const std::wstring& text) {
    // The index moves over blanks, then the sign, then the digits; " -12x" gives -12.
    std::size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    if (i >= text.size() || text[i] < L'0' || text[i] > L'9') return std::nullopt;
    constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        const int digit = text[i] - L'0';
        // The test is made before multiplying, so the product cannot overflow. With
        // 922337203685477580 read so far, a next digit 7 still fits exactly, while 8 sets the
        // limit, which further digits leave in place.
        value = value > (kLimit - digit) / 10 ? kLimit : value * 10 + digit;
    }
    // The magnitude is at most the largest positive value, so negating it cannot overflow.
    return negative ? -value : value;
}

// The characters of the date text at the position of `token` in the pattern; nothing when the token is not in
// the pattern or stands beyond the end of the date text.
std::optional<std::wstring> Element(const std::wstring& dateText, const std::wstring& pattern,
                                    const wchar_t* token, std::size_t width) {
    // The position in the pattern is used directly as the position in the date text, and
    // separators are not compared. With "dd/mm/yyyy" the year of "31/12/2024" is read at index 6.
    // The text "1/2/2024" is out of step: index 3 gives "/2" as month, which is no number.
    const std::size_t at = pattern.find(token);
    if (at == std::wstring::npos || at >= dateText.size()) return std::nullopt;
    // The text may end inside the element, in which case fewer than width characters are returned.
    return dateText.substr(at, width);
}

void ReplaceFirst(std::wstring& text, const wchar_t* token, const wchar_t* replacement) {
    const std::wstring find(token);
    const std::size_t at = text.find(find);
    if (at != std::wstring::npos) text.replace(at, find.size(), replacement);
}

}  // namespace

// The current moment as a date in the configured zone. If the zone cannot convert it, a default
// OleDate is returned rather than an error.
OleDate CDateSubstitution::Today() const {
    platform::CivilTime now;
    if (!zone_.ToLocal(clock_.NowUnixSeconds(), now)) return OleDate();
    return OleDate::FromCivil(now);
}

std::wstring CDateSubstitution::Substitute(const std::wstring& arguments, CSubstitutionManager*) {
    try {
        // For "31/12/2024@dd/mm/yyyy|yyyymmdd" the date text is "31/12/2024", the pattern
        // "dd/mm/yyyy" and the format "yyyymmdd", which gives 20241231. Pattern and format may be
        // left out.
        const std::size_t at = arguments.find(L'@');
        const std::size_t bar = arguments.find(L'|');
        // When neither separator is present, bar is npos and the whole argument becomes the date
        // text.
        const std::wstring dateText = arguments.substr(0, at != std::wstring::npos ? at : bar);
        std::wstring pattern;
        if (at != std::wstring::npos) {
            const std::size_t end = (bar != std::wstring::npos && bar > at) ? bar : arguments.size();
            pattern = arguments.substr(at + 1, end - at - 1);
        }
        const std::wstring format = bar != std::wstring::npos ? arguments.substr(bar + 1) : std::wstring();
        pattern = Lower(pattern);

        OleDate date;
        // Day names are tested first, so a pattern given along with one has no effect.
        if (DayNames().count(dateText) != 0) {
            date = Today();
            if (dateText == L"TOMORROW") date = date.AddDays(1);
            if (dateText == L"YESTERDAY") date = date.AddDays(-1);
        } else if (pattern == L"epoch") {
            // Zero stands for "no number" here, so the text "0" is refused as well. In a UTC zone
            // "86400@epoch" gives 1970-01-02.
            const std::int64_t seconds = LeadingInteger(dateText).value_or(0);
            if (seconds == 0) {
                XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to convert epoch date: %s",
                               dateText.c_str());
                return kUnknownValue;
            }
            platform::CivilTime local;
            if (zone_.ToLocal(seconds, local)) date = OleDate::FromCivil(local);
        } else if (!ParseDate(dateText, pattern, date)) {
            return kUnknownValue;
        }
        return FormatDateTime(date, Lower(format));
    } catch (...) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to evaluate date: %s", arguments.c_str());
        return kUnknownValue;
    }
}

// Reads year, month and day at the places the pattern gives them and sets date only when it
// returns true. True means that three numbers were found; their ranges are not checked here.
bool CDateSubstitution::ParseDate(const std::wstring& dateText, const std::wstring& pattern, OleDate& date) const {
    std::optional<std::wstring> year = Element(dateText, pattern, L"yyyy", 4);
    // Two-digit years are tried only when the pattern has no "yyyy", since a search for "yy" would
    // also hit the first half of that token.
    if (!year && pattern.find(L"yyyy") == std::wstring::npos) year = Element(dateText, pattern, L"yy", 2);
    if (!year) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to parse year: %s", dateText.c_str());
        return false;
    }
    const std::optional<std::wstring> month = Element(dateText, pattern, L"mm", 2);
    if (!month) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to parse month: %s", dateText.c_str());
        return false;
    }
    const std::optional<std::wstring> day = Element(dateText, pattern, L"dd", 2);
    if (!day) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction, L"failed to parse day: %s", dateText.c_str());
        return false;
    }
    const auto yearValue = LeadingInteger(*year);
    const auto monthValue = LeadingInteger(*month);
    const auto dayValue = LeadingInteger(*day);
    if (!yearValue || !monthValue || !dayValue) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFunction,
                       L"failed to convert date element(s) to int: year = %s, month = %s, day = %s", year->c_str(),
                       month->c_str(), day->c_str());
        return false;
    }
    std::int64_t fullYear = *yearValue;
    // Years up to 99 get a century, with the split at 70: 69 becomes 2069 and 70 becomes 1970.
    // This goes by the value and not by the token, so "0024" read through "yyyy" becomes 2024.
    if (fullYear <= 99) fullYear += fullYear < 70 ? 2000 : 1900;
    date = OleDate::FromFields(fullYear, *monthValue, *dayValue);
    return true;
}

// Expects the format in lower case, as Substitute passes it, because the tokens are searched for
// in lower case only.
std::wstring CDateSubstitution::FormatDateTime(const OleDate& date, const std::wstring& lowerCaseFormat) const {
    if (lowerCaseFormat == L"epoch") {
        platform::CivilTime civil;
        std::int64_t seconds = 0;
        if (!date.ToCivil(civil)) {
            XMLUPDATER_LOG(1, kSubstitutionLogSource, kFormatFunction, L"GetAsSystemTime failed: %d",
                           kConversionError);
            return kUnknownValue;
        }
        // Dates before 1900 give "0" rather than the unknown marker, and the zone is not asked.
        if (civil.year < 1900) return L"0";
        // The date is local time, so the zone has to turn it back into UTC seconds.
        if (!zone_.FromLocal(civil, seconds)) {
            XMLUPDATER_LOG(1, kSubstitutionLogSource, kFormatFunction, L"GetAsSystemTime failed: %d",
                           kConversionError);
            return kUnknownValue;
        }
        return std::to_wstring(seconds);
    }
    std::wstring format = lowerCaseFormat;
    if (format.empty()) {
        format = kDefaultFormat;
    } else {
        // The longer token must go first, or "yyyy" would become "%yyy". The inserted "%Y" is
        // upper case and so is not hit by the search for "yy". Only the first occurrence of each
        // token is replaced; a second "mm" stays as literal text.
        ReplaceFirst(format, L"yyyy", L"%Y");
        ReplaceFirst(format, L"yy", L"%y");
        ReplaceFirst(format, L"mm", L"%m");
        ReplaceFirst(format, L"dd", L"%d");
    }
    std::wstring text;
    if (!date.Format(format, text)) {
        XMLUPDATER_LOG(1, kSubstitutionLogSource, kFormatFunction, L"failed to format date with: %s",
                       format.c_str());
        return kUnknownValue;
    }
    return text;
}

}  // namespace XMLUpdater::v3
