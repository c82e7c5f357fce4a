/*
 * Compares two dates written in the script and supplies the date parser that the day-offset
 * precondition uses as well. ParseDate reads three numbers through ScanInt, which moves a shared
 * position along the text, and builds an OleDate from them. CheckDateImpl parses both sides before
 * it looks at the operator. Unreadable dates and unknown operators are logged and give false.
 */
#include "XmlUpdater/Preconditions/DatePrecondition.h"

#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"

#include <cstdint>
#include <cwctype>
#include <limits>

namespace XMLUpdater::v3 {
namespace {

// One "%d" conversion: white space, an optional sign, at least one digit. Saturates at the int range, as no date
// can be valid out there anyway.
bool ScanInt(const std::wstring& text, std::size_t& position, std::int64_t& value) {
    while (position < text.size() && std::iswspace(static_cast<wint_t>(text[position]))) ++position;
    bool negative = false;
    if (position < text.size() && (text[position] == L'+' || text[position] == L'-')) {
        negative = text[position++] == L'-';
    }
    // A sign without a digit fails here. The position has already moved by then, so a caller has
    // to give up instead of trying again from it.
    if (position >= text.size() || text[position] < L'0' || text[position] > L'9') return false;
    // One above the largest int, so that the smallest int, -2147483648, is still reached exactly
    // after negation.
    constexpr std::int64_t kLimit = static_cast<std::int64_t>(std::numeric_limits<int>::max()) + 1;
    value = 0;
    for (; position < text.size() && text[position] >= L'0' && text[position] <= L'9'; ++position) {
        value = value * 10 + (text[position] - L'0');
        // Clamping after each digit keeps the next multiplication by ten far inside 64 bits,
        // however many digits follow.
        if (value > kLimit) value = kLimit;
    }
    if (negative) value = -value;
    return true;
}

}  // namespace

bool CDatePrecondition::ParseDate(const std::wstring& text, OleDate& date) {
    std::size_t position = 0;
    std::int64_t parts[3] = {};
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            // The separator must follow the digits directly: "5- 3- 1" is read, "5 -3 -1" is not.
            // In "5--3-1" the second hyphen is the sign of the middle number, giving 5, -3 and 1.
            if (position >= text.size() || text[position] != L'-') return false;
            ++position;
        }
        if (!ScanInt(text, position, parts[i])) return false;
    }
    // Reached only with all three numbers read, so a failed parse leaves the caller's date
    // untouched. Text after the third number is not looked at.
    date = OleDate::FromFields(parts[0], parts[1], parts[2]);
    return true;
}

bool CDatePrecondition::IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                                std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    std::vector<std::wstring> values;
    // The values come back in the order of the names listed here, which the indexes below rely on.
    if (!CPreconditionArguments::Read(attributes, substitutor, {L"Name", L"Compare", L"Value"}, values,
                                      L"XMLUpdater::v3::CDatePrecondition::IsPreconditionSatisfied")) {
        return false;
    }
    return CheckDateImpl(values[0], values[1], values[2]);
}

bool CDatePrecondition::CheckDateImpl(const std::wstring& name, const std::wstring& compare,
                                      const std::wstring& value) {
    constexpr const wchar_t* kFunction = L"XMLUpdater::v3::CDatePrecondition::CheckDateImpl";
    OleDate left;
    OleDate right;
    if (!ParseDate(name, left)) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"failed to parse date from name: %s", name.c_str());
        return false;
    }
    if (!ParseDate(value, right)) {
        XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"failed to parse date from value: %s", value.c_str());
        return false;
    }
    // Operators match exactly, including case, so "eq" ends up in the unknown-operator log line.
    if (compare == L"EQ") return left.IsEqualTo(right);
    if (compare == L"LT") return left.IsEarlierThan(right);
    if (compare == L"GT") return left.IsLaterThan(right);
    // Both halves are false for an invalid date, so GE and LE fail for it, which a negated LT or
    // GT would not.
    if (compare == L"GE") return left.IsLaterThan(right) || left.IsEqualTo(right);
    if (compare == L"LE") return left.IsEarlierThan(right) || left.IsEqualTo(right);
    if (compare == L"NEQ") return !left.IsEqualTo(right);
    XMLUPDATER_LOG(1, kPreconditionLogSource, kFunction, L"Unknown comparison operator: %s", compare.c_str());
    return false;
}

}  // namespace XMLUpdater::v3
