/*
 * Checks the string, number and version preconditions, which read the attributes Name, Compare and
 * Value and answer true or false. The three table-driven suites share Check, which sets up a
 * manager with one variable, lets Evaluate fill the attribute table, and compares both the result
 * and the log. Attribute text passes through the manager before it is compared, so square brackets
 * in it are taken as variable references and a missing attribute counts as !UNKNOWN. The tests at
 * the end call the string comparison without that expansion, and pin down what happens to the
 * attribute table and with a null manager.
 */
#include "XmlUpdater/Preconditions/NumberPrecondition.h"
#include "XmlUpdater/Preconditions/RegEx.h"
#include "XmlUpdater/Preconditions/StringPrecondition.h"
#include "XmlUpdater/Preconditions/VersionPrecondition.h"

#include "XmlUpdater/Engine/SubstitutionManager.h"
#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;

struct CompareCase {
    const char* name;
    std::optional<std::wstring> nameAttribute;  // empty: the attribute is missing
    std::wstring compare;
    std::optional<std::wstring> value;
    bool holds;
    int logLevel;  // -1: no line of level 0 to 3 expected
    std::wstring logLine;  // empty: any line of that level
};

// Leaves an attribute out of the table when its optional is empty, rather than storing empty text,
// because the two differ: an empty RE pattern matches, while a missing one reads as !UNKNOWN.
bool Evaluate(IPrecondition& precondition, const CompareCase& c, CSubstitutionManager& manager) {
    AttributeTable attributes{{L"Compare", c.compare}};
    if (c.nameAttribute) attributes[L"Name"] = *c.nameAttribute;
    if (c.value) attributes[L"Value"] = *c.value;
    return precondition.IsPreconditionSatisfied(attributes, &manager, nullptr);
}

// The manager and the log are made anew for each case, so neither variables nor lines carry over.
// The log is checked in one of three ways: an exact line at a level, some line at that level when
// no text is given, or, for level -1, nothing but level 4 lines.
void Check(IPrecondition& precondition, const CompareCase& c) {
    CSubstitutionManager manager;
    // Used as [A] by the case RegexOnExpandedName.
    manager.SetVariable(L"A", L"Windows 10 Pro");
    CapturedEngineLog log;
    EXPECT_EQ(Evaluate(precondition, c, manager), c.holds);
    if (c.logLevel >= 0 && c.logLine.empty()) {
        bool found = false;
        for (const auto& line : log.Lines()) found = found || line.level == c.logLevel;
        EXPECT_TRUE(found) << log.Dump();
    } else if (c.logLevel >= 0) {
        EXPECT_TRUE(log.Has(c.logLevel, c.logLine)) << log.Dump();
    } else {
        // Level 4 is let through because the regular-expression search reports its outcome there.
        for (const auto& line : log.Lines()) EXPECT_EQ(line.level, 4) << log.Dump();
    }
}

class StringCompare : public ::testing::TestWithParam<CompareCase> {};
TEST_P(StringCompare, Holds) {
    CStringPrecondition precondition;
    Check(precondition, GetParam());
}

// EQ and NEQ compare exactly, while RE searches anywhere in the text and ignores case, so PRO$
// finds the end of Windows 10 Pro. The search works on UTF-8 bytes: in ^gr..ße$ the two dots cover
// the two bytes of ü. When Name and Value are both missing, both read as !UNKNOWN and EQ therefore
// holds. A pattern that does not compile gives false and a level 1 line.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringCompare,
    ::testing::Values(
        CompareCase{"EqualTexts", L"abc", L"EQ", L"abc", true, -1, L""},
        CompareCase{"EqualIsCaseSensitive", L"abc", L"EQ", L"ABC", false, -1, L""},
        CompareCase{"EqualNeedsSameLength", L"abc", L"EQ", L"abc ", false, -1, L""},
        CompareCase{"NotEqual", L"abc", L"NEQ", L"ABC", true, -1, L""},
        CompareCase{"NotEqualOfSame", L"abc", L"NEQ", L"abc", false, -1, L""},
        CompareCase{"RegexSearchIgnoresCase", L"Windows 10 Pro", L"RE", L"^windows 1(0|1)", true, -1, L""},
        // The pattern is expanded like every attribute: [01] names a variable and becomes "!UNKNOWN".
        CompareCase{"BracketsInPatternAreExpanded", L"Windows 10 Pro", L"RE", L"^windows 1[01]", false, -1, L""},
        CompareCase{"RegexOnExpandedName", L"[A]", L"RE", L"PRO$", true, -1, L""},
        CompareCase{"RegexIsASearch", L"Windows 10 Pro", L"RE", L"10", true, -1, L""},
        CompareCase{"RegexNoMatch", L"Windows 10 Pro", L"RE", L"^10", false, -1, L""},
        CompareCase{"EmptyPatternMatchesAll", L"anything", L"RE", L"", true, -1, L""},
        CompareCase{"RegexOnNonAscii", L"Grüße", L"RE", L"^gr..ße$", true, -1, L""},
        CompareCase{"BrokenPatternIsNoMatch", L"abc", L"RE", L"([", false, 1, L""},
        CompareCase{"MissingAttributesAreUnknown", std::nullopt, L"EQ", std::nullopt, true, -1, L""},
        CompareCase{"MissingNameIsUnknown", std::nullopt, L"EQ", L"!UNKNOWN", true, -1, L""},
        CompareCase{"OperatorIsCaseSensitive", L"abc", L"eq", L"abc", false, 1, L"Invalid comparison operator: eq"}),
    [](const auto& info) { return std::string(info.param.name); });

class NumberCompare : public ::testing::TestWithParam<CompareCase> {};
TEST_P(NumberCompare, Holds) {
    CNumberPrecondition precondition;
    Check(precondition, GetParam());
}

// A number is read from the front of the text as a signed 64-bit value: leading spaces and a plus
// sign are accepted, and reading stops at the first character that does not fit, so 12abc is 12.
// 9223372036854775808 is one more than the largest such value and gets an out-of-range line. The
// text !UNKNOWN is logged at level 3 as a key that does not exist, other unreadable text at level
// 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, NumberCompare,
    ::testing::Values(
        CompareCase{"Equal", L"42", L"EQ", L"42", true, -1, L""},
        CompareCase{"NegativeLess", L"-5", L"LT", L"3", true, -1, L""},
        CompareCase{"Greater", L"5", L"GT", L"3", true, -1, L""},
        CompareCase{"GreaterOrEqual", L"3", L"GE", L"3", true, -1, L""},
        CompareCase{"LessOrEqual", L"4", L"LE", L"3", false, -1, L""},
        CompareCase{"NotEqual", L"4", L"NEQ", L"3", true, -1, L""},
        CompareCase{"TrailingTextIgnored", L"12abc", L"EQ", L"12", true, -1, L""},
        CompareCase{"LeadingSpaceAndSign", L"  +7", L"EQ", L"7", true, -1, L""},
        CompareCase{"SixtyFourBits", L"9223372036854775807", L"GT", L"9223372036854775806", true, -1, L""},
        CompareCase{"UnknownName", L"!UNKNOWN", L"EQ", L"1", false, 3,
                    L"Unable to convert !UNKNOWN and 1 to integers since the key does not exist"},
        CompareCase{"MissingName", std::nullopt, L"EQ", L"1", false, 3,
                    L"Unable to convert !UNKNOWN and 1 to integers since the key does not exist"},
        CompareCase{"NotANumber", L"abc", L"EQ", L"1", false, 1, L"Unable to convert abc and 1 to integers"},
        CompareCase{"ValueNotANumber", L"1", L"EQ", L"x", false, 1, L"Unable to convert 1 and x to integers"},
        CompareCase{"OutOfRange", L"9223372036854775808", L"GT", L"1", false, 1,
                    L"Unable to convert 9223372036854775808 and 1 to integers, out of range"},
        CompareCase{"UnknownOperator", L"1", L"lt", L"2", false, 1, L"Unknown comparison operator: lt"}),
    [](const auto& info) { return std::string(info.param.name); });

class VersionCompare : public ::testing::TestWithParam<CompareCase> {};
TEST_P(VersionCompare, Holds) {
    CVersionPrecondition precondition;
    Check(precondition, GetParam());
}

// Versions are compared segment by segment as numbers, the shorter one filled up with 0, and the
// first difference decides: 1.10 is greater than 1.9 because 10 > 9, and 2 beats 1.9.9 at once.
// With that filling, 1.2 against 1.2.x compares 0 with x, which is why the log line names 0. An
// unreadable segment gives false even under NEQ. An empty segment, as in 1..2 or after a trailing
// dot, does not count as 0, and its empty text leaves two spaces in a row in the log line.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionCompare,
    ::testing::Values(
        CompareCase{"MissingSegmentsAreZero", L"1.2", L"EQ", L"1.2.0", true, -1, L""},
        CompareCase{"MissingSegmentsBothWays", L"1.2.0.0", L"EQ", L"1.2", true, -1, L""},
        CompareCase{"NumericNotTextual", L"1.10", L"GT", L"1.9", true, -1, L""},
        CompareCase{"EqualIsNotGreater", L"1.2", L"GT", L"1.2", false, -1, L""},
        CompareCase{"EqualIsNotLess", L"1.2", L"LT", L"1.2", false, -1, L""},
        CompareCase{"Less", L"1.2.3", L"LT", L"1.2.10", true, -1, L""},
        CompareCase{"LessOrEqualWhenEqual", L"1.2.3", L"LE", L"1.2.3", true, -1, L""},
        CompareCase{"LessOrEqualWhenGreater", L"1.3", L"LE", L"1.2.9", false, -1, L""},
        CompareCase{"FirstDifferenceDecides", L"2", L"GE", L"1.9.9", true, -1, L""},
        CompareCase{"NotEqual", L"1.2", L"NEQ", L"1.3", true, -1, L""},
        CompareCase{"NotEqualOfEqual", L"1.2", L"NEQ", L"1.2.0", false, -1, L""},
        CompareCase{"SegmentSuffixIgnored", L"1.3b", L"EQ", L"1.3", true, -1, L""},
        CompareCase{"UnreadableSegmentUnderNeq", L"1.2", L"NEQ", L"1.2.x", false, 1,
                    L"Unable to convert 0 and x to integers"},
        CompareCase{"UnreadableSegmentUnderEq", L"1.2", L"EQ", L"1.2.x", false, 1,
                    L"Unable to convert 0 and x to integers"},
        CompareCase{"EmptySegment", L"1..2", L"GE", L"1.0.2", false, 1, L"Unable to convert  and 0 to integers"},
        CompareCase{"TrailingDot", L"1.2.", L"LE", L"1.2", false, 1, L"Unable to convert  and 0 to integers"},
        CompareCase{"UnknownName", L"!UNKNOWN", L"GT", L"1.0", false, 3,
                    L"Unable to convert !UNKNOWN and 1 to integers since the key does not exist"},
        CompareCase{"UnknownOperator", L"1.2", L"ge", L"1.2", false, 1, L"Unknown comparison operator: ge"}),
    [](const auto& info) { return std::string(info.param.name); });

// CheckStringImpl takes its texts as they are, so [01] reaches the search as a character class. In
// the table-driven cases the manager replaces the same brackets first.
TEST(StringCheck, CharacterClassesWorkOnceExpanded) {
    CapturedEngineLog log;
    EXPECT_TRUE(CStringPrecondition::CheckStringImpl(L"Windows 10 Pro", L"RE", L"^windows 1[01]"));
    EXPECT_FALSE(CStringPrecondition::CheckStringImpl(L"Windows 12 Pro", L"RE", L"^windows 1[01]"));
    // A search leaves a level 4 line with text, pattern and outcome, whether it matched or not.
    EXPECT_TRUE(log.Has(4, L"regex: matching Windows 10 Pro against ^windows 1[01] => Matched")) << log.Dump();
    EXPECT_TRUE(log.Has(4, L"regex: matching Windows 12 Pro against ^windows 1[01] => Not Matched")) << log.Dump();
}

TEST(StringCheck, OverlongTextIsRefusedNotSearched) {
    CapturedEngineLog log;
    // Long enough to overflow the stack inside the regular-expression engine if it were searched.
    EXPECT_FALSE(CStringPrecondition::CheckStringImpl(std::wstring(100000, L'a'), L"RE", L"(a|b)*$"));
    EXPECT_TRUE(log.Has(1, L"regex: text of 100000 bytes is too long to match")) << log.Dump();
    // The limit is inclusive: a text of exactly the maximum length is still searched. The letter a
    // takes one byte in UTF-8, so the character count here equals the byte count.
    EXPECT_TRUE(CStringPrecondition::CheckStringImpl(std::wstring(NSRegEx::kMaximumTextBytes, L'a'), L"RE",
                                                     L"(a|b)*$"));
}

TEST(PreconditionArguments, NoManagerIsFalse) {
    CapturedEngineLog log;
    AttributeTable attributes{{L"Name", L"a"}, {L"Compare", L"EQ"}, {L"Value", L"a"}};
    EXPECT_FALSE(CStringPrecondition().IsPreconditionSatisfied(attributes, nullptr, nullptr));
    EXPECT_FALSE(CNumberPrecondition().IsPreconditionSatisfied(attributes, nullptr, nullptr));
    EXPECT_FALSE(CVersionPrecondition().IsPreconditionSatisfied(attributes, nullptr, nullptr));
    // One line per call: each of the three preconditions refuses the null manager by itself. With
    // a manager the string comparison would hold, since a equals a.
    ASSERT_EQ(log.Lines().size(), 3u) << log.Dump();
    for (const auto& line : log.Lines()) EXPECT_TRUE(line.level == 1 && line.message == L"invalid substitutor");
}

// The result depends on all three expansions: 7 GE 6 holds, whereas the raw text [N] would not
// convert to a number.
TEST(PreconditionArguments, AttributesAreExpandedInPlaceInOrder) {
    CSubstitutionManager manager;
    manager.SetVariable(L"N", L"7");
    manager.SetVariable(L"OP", L"GE");
    manager.SetVariable(L"V", L"6");
    AttributeTable attributes{{L"Name", L"[N]"}, {L"Compare", L"[OP]"}, {L"Value", L"[V]"}, {L"Other", L"[N]"}};
    EXPECT_TRUE(CNumberPrecondition().IsPreconditionSatisfied(attributes, &manager, nullptr));
    EXPECT_EQ(attributes[L"Name"], L"7");
    EXPECT_EQ(attributes[L"Compare"], L"GE");
    EXPECT_EQ(attributes[L"Value"], L"6");
    EXPECT_EQ(attributes[L"Other"], L"[N]");  // only the attributes the precondition reads
    // Asked with count, because looking the key up with [] would insert it.
    EXPECT_EQ(attributes.count(L"Missing"), 0u);
}

// Name and Value read as !UNKNOWN and make the result false, but that default stays out of the
// caller's table, which keeps its single entry.
TEST(PreconditionArguments, MissingAttributesAreNotAdded) {
    CSubstitutionManager manager;
    AttributeTable attributes{{L"Compare", L"EQ"}};
    EXPECT_FALSE(CNumberPrecondition().IsPreconditionSatisfied(attributes, &manager, nullptr));
    EXPECT_EQ(attributes.size(), 1u);
}

}  // namespace
}  // namespace XMLUpdater::v3
