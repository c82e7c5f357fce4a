/*
 * Compares two dotted versions by walking their segments in step and letting the first differing
 * pair decide. CheckVersionImpl rewrites the strict operators and NEQ as the negation of an
 * operator that also holds for equal segments, CompareSegments runs the walk, and
 * CNumberPrecondition::CheckNumImpl judges each pair. The error flag travels beside the result so
 * that an unreadable segment is not turned into true by the negation.
 */
#include "XmlUpdater/Preconditions/VersionPrecondition.h"

#include "XmlUpdater/Preconditions/NumberPrecondition.h"
#include "XmlUpdater/Preconditions/PreconditionArguments.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace XMLUpdater::v3 {
namespace {

// The segment that starts at `position` (up to the next "."); "0" once the version has run out.
std::wstring NextSegment(const std::wstring& version, std::size_t& position, bool& exhausted) {
    // An empty last segment is returned as it is, not as "0": "1." yields "1" and then an empty
    // text, which CheckNumImpl reports as an error.
    if (exhausted) return L"0";
    const std::size_t dot = version.find(L'.', position);
    if (dot == std::wstring::npos) {
        exhausted = true;
        return version.substr(position);
    }
    std::wstring segment = version.substr(position, dot - position);
    position = dot + 1;
    return segment;
}

bool SegmentsDiffer(const std::wstring& left, const std::wstring& right) {
    try {
        return std::stoll(left) != std::stoll(right);
    } catch (...) {
        XMLUPDATER_LOG(3, L"VersionPrecondition", L"XMLUpdater::v3::SegmentsDiffer",
                       L"Version segments %s and %s cannot both be read as numbers: taken as different", left.c_str(),
                       right.c_str());
        return true;
    }
}

// Expects an operator that is true for equal segments (EQ, LE, GE), because the walk goes on only
// while the pairs satisfy it. With "LT" the equal first segments of 1.2 and 1.3 would already end
// it with false.
bool CompareSegments(const std::wstring& name, const std::wstring& compare, const std::wstring& value,
                     bool& error) {
    std::size_t namePosition = 0;
    std::size_t valuePosition = 0;
    bool nameExhausted = false;
    bool valueExhausted = false;
    // Runs until both versions are used up: 1.2 against 1.2.0 compares 1 with 1, 2 with 2, then
    // the filler 0 with 0.
    while (!(nameExhausted && valueExhausted)) {
        const std::wstring left = NextSegment(name, namePosition, nameExhausted);
        const std::wstring right = NextSegment(value, valuePosition, valueExhausted);
        if (!CNumberPrecondition::CheckNumImpl(left, compare, right, error) || error) return false;
        // The first differing pair settles the order, so later segments are not read: for 1.9 LE
        // 2.0 the pair 1 and 2 is enough.
        if (SegmentsDiffer(left, right)) return true;
    }
    return true;
}

}  // namespace

bool CVersionPrecondition::IsPreconditionSatisfied(AttributeTable& attributes, CSubstitutionManager* substitutor,
                                                   std::shared_ptr<NTelemetry::NAdHoc::IEventSender>) {
    std::vector<std::wstring> values;
    if (!CPreconditionArguments::Read(attributes, substitutor, {L"Name", L"Compare", L"Value"}, values,
                                      L"XMLUpdater::v3::CVersionPrecondition::IsPreconditionSatisfied")) {
        return false;
    }
    return CheckVersionImpl(values[0], values[1], values[2]);
}

bool CVersionPrecondition::CheckVersionImpl(const std::wstring& name, const std::wstring& compare,
                                            const std::wstring& value) {
    // For 1.10 GT 1.9 the walk tests LE: 1 and 1 pass as equal, 10 LE 9 fails, and the negated
    // result is true. An unknown operator stays unchanged and makes CheckNumImpl set the error.
    std::wstring translated = compare;
    bool negate = false;
    if (compare == L"NEQ") {
        translated = L"EQ";
        negate = true;
    } else if (compare == L"GT") {
        translated = L"LE";
        negate = true;
    } else if (compare == L"LT") {
        translated = L"GE";
        negate = true;
    }
    bool error = false;
    const bool result = CompareSegments(name, translated, value, error);
    // This must come before the negation, or an unreadable version would satisfy NEQ, GT and LT.
    if (error) return false;
    return negate ? !result : result;
}

}  // namespace XMLUpdater::v3
