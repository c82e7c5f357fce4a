/*
 * Feeds one resource-selector XML text through LanguageSelection and checks which culture, text
 * direction and LCID come out for a given user language. The selection tests replace the user's
 * language by overriding a virtual method, so they don't depend on the machine's locale. Parsing
 * is also tested alone, where bad entries are skipped but a broken document is refused without
 * touching earlier results. The last tests run the real user-language lookup against a substituted
 * set of locale variables, which must stay in place while the lookup runs.
 */
#include "InstallCore/src/LanguageSelection/LanguageSelection.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "InstallCore/tests/LanguageSelection/LocaleEnvironment.h"
#include "platform/language/UserLanguage.h"

namespace {

using InstallCore::LanguageMap;
using InstallCore::LanguageSelection;

// A user whose language the test chooses.
class FixedUserLanguage : public LanguageSelection {
public:
    explicit FixedUserLanguage(std::uint32_t lcid) : lcid_(lcid) {}
    // Initialize takes no language argument, so this override is how a test's LCID reaches the
    // selection.
    std::uint32_t GetPresentationLCID() const override { return lcid_; }

private:
    std::uint32_t lcid_;
};

// The lcid attribute is the user's language and the child element names the resource that serves
// it, which must in turn have a culturecode. For example, 3082 leads to 1034 and so to "es", while
// 1049 leads to 9999, which has no culturecode, and is dropped. The text starts with a byte order
// mark, which the parser has to accept. Adding a usable entry changes the map size of 7 that two
// tests expect.
const wchar_t* const kMap =
    L"\uFEFF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    L"<resourceselector>\n"
    L" <lcidmap>\n"
    L"  <langmap lcid=\"2057\"><corvane>2057</corvane></langmap>\n"
    L"  <langmap lcid=\"1033\"><corvane>1033</corvane></langmap>\n"
    L"  <langmap lcid=\"3082\"><corvane>1034</corvane></langmap>\n"
    L"  <langmap lcid=\"1037\"><corvane>1037</corvane></langmap>\n"
    L"  <langmap lcid=\"14337\"><corvane>14337</corvane></langmap>\n"
    L"  <langmap lcid=\"1031\"><corvane>1031</corvane></langmap>\n"
    L"  <langmap lcid=\"1031\"><corvane>2055</corvane></langmap>\n"
    L"  <langmap lcid=\"1049\"><corvane>9999</corvane></langmap>\n"
    L"  <langmap lcid=\"0\"><corvane>1033</corvane></langmap>\n"
    L"  <langmap><corvane>1033</corvane></langmap>\n"
    L"  <langmap lcid=\"1040\"/>\n"
    L"  <langmap lcid=\"abc\"><corvane>1033</corvane></langmap>\n"
    L"  <langmap lcid=\"99999999999\"><corvane>1033</corvane></langmap>\n"
    L"  <langmap lcid=\"1036\"><corvane>x</corvane></langmap>\n"
    L"  <other lcid=\"1043\"><corvane>1043</corvane></other>\n"
    L" </lcidmap>\n"
    L" <resourcemap>\n"
    L"  <culturecode lcid=\"1033\">en-us</culturecode>\n"
    L"  <culturecode lcid=\"2057\">en-gb</culturecode>\n"
    L"  <culturecode lcid=\"1034\" rtl=\"0\">es</culturecode>\n"
    L"  <culturecode lcid=\"1037\" rtl=\"1\">he</culturecode>\n"
    L"  <culturecode lcid=\"14337\" rtl=\"7\">ar-AE</culturecode>\n"
    L"  <culturecode lcid=\"1031\">de</culturecode>\n"
    L"  <culturecode lcid=\"1031\">de-dup</culturecode>\n"
    L"  <culturecode lcid=\"2055\">de-CH</culturecode>\n"
    L"  <culturecode lcid=\"1043\" rtl=\"z\">nl</culturecode>\n"
    L"  <culturecode lcid=\"1043\">nl</culturecode>\n"
    L" </resourcemap>\n"
    L"</resourceselector>\n";

struct SelectionCase {
    // Becomes part of the generated test name, so it must be unique in its table and hold just
    // letters, digits and underscores.
    const char* name;
    std::uint32_t userLcid;
    // The LCID of the resource chosen, which can differ from the user's: 3082 is served by 1034.
    std::uint32_t lcid;
    const wchar_t* culture;
    bool rightToLeft;
};

class LanguageSelectionChoice : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(LanguageSelectionChoice, SelectsTheMappedCulture) {
    const SelectionCase& c = GetParam();
    FixedUserLanguage selection(c.userLcid);
    ASSERT_TRUE(selection.Initialize(kMap));
    // Starts as the opposite of the expected value, so the check below fails if GetCultureCode
    // leaves it unwritten.
    bool rightToLeft = !c.rightToLeft;
    EXPECT_EQ(selection.GetCultureCode(rightToLeft), c.culture);
    EXPECT_EQ(rightToLeft, c.rightToLeft);
    EXPECT_EQ(selection.GetLCID(), c.lcid);
}

// A user language without a usable entry falls back to 1033, as 1058, 1049, 1040 and 1036 show.
// For 1031 the first langmap and the first culturecode both win, giving "de" rather than "de-CH"
// or "de-dup".
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageSelectionChoice,
    ::testing::Values(SelectionCase{"british", 2057, 2057, L"en-gb", false},
                      SelectionCase{"american", 1033, 1033, L"en-us", false},
                      SelectionCase{"served_by_related", 3082, 1034, L"es", false},
                      SelectionCase{"hebrew_rtl", 1037, 1037, L"he", true},
                      SelectionCase{"rtl_any_nonzero", 14337, 14337, L"ar-AE", true},
                      SelectionCase{"first_duplicate_wins", 1031, 1031, L"de", false},
                      SelectionCase{"resource_missing", 1049, 1033, L"en-us", false},
                      SelectionCase{"no_corvane_child", 1040, 1033, L"en-us", false},
                      SelectionCase{"bad_resource_number_skipped", 1036, 1033, L"en-us", false},
                      SelectionCase{"sibling_of_other_name_counts", 1043, 1043, L"nl", false},
                      SelectionCase{"unmapped", 1058, 1033, L"en-us", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageSelection, BadNumbersAreSkippedNotThrown) {
    LanguageSelection selection;
    LanguageMap map;
    ASSERT_TRUE(selection.Parse(kMap, map));
    // Guards against a missing, non-numeric or oversized lcid being stored under zero, as well as
    // the literal "0" entry.
    EXPECT_EQ(map.count(0), 0u);
    EXPECT_EQ(map.count(1040), 0u);
    EXPECT_EQ(map.count(1049), 0u);
    // Fifteen entries go in: seven are unusable and the second 1031 is a duplicate, which leaves
    // seven keys.
    EXPECT_EQ(map.size(), 7u);  // 2057 1033 3082 1037 14337 1031 1043
}

struct BadMapCase {
    const char* name;
    const wchar_t* text;
};

class LanguageSelectionBadMap : public ::testing::TestWithParam<BadMapCase> {};

TEST_P(LanguageSelectionBadMap, ParseFailsAndKeepsTheMap) {
    LanguageSelection selection;
    // Key 7 occurs in none of the bad texts, so finding it alone afterwards shows that Parse
    // neither cleared the map nor added to it.
    LanguageMap map{{7, {true, L"keep", 7}}};
    EXPECT_FALSE(selection.Parse(GetParam().text, map));
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at(7).cultureCode, L"keep");
}

// Both sections must be present under the right root element, and a text that breaks off or closes
// tags in the wrong order fails as a whole, unlike a single bad entry.
INSTANTIATE_TEST_SUITE_P(
    Table, LanguageSelectionBadMap,
    ::testing::Values(BadMapCase{"empty", L""}, BadMapCase{"no_root", L"<other><lcidmap/><resourcemap/></other>"},
                      BadMapCase{"no_resourcemap", L"<resourceselector><lcidmap/></resourceselector>"},
                      BadMapCase{"no_lcidmap", L"<resourceselector><resourcemap/></resourceselector>"},
                      BadMapCase{"malformed", L"<resourceselector><lcidmap></resourceselector>"},
                      BadMapCase{"unterminated", L"<resourceselector"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LanguageSelection, InitializeFailureChangesNothing) {
    // Hebrew differs from the 1033 fallback in both culture and direction, so a selection that was
    // reset or redone by the failed call would show.
    FixedUserLanguage selection(1037);
    ASSERT_TRUE(selection.Initialize(kMap));
    EXPECT_FALSE(selection.Initialize(L"<broken"));
    bool rightToLeft = false;
    EXPECT_EQ(selection.GetCultureCode(rightToLeft), L"he");
    EXPECT_TRUE(rightToLeft);
    EXPECT_EQ(selection.Map().size(), 7u);
}

TEST(LanguageSelection, NewObjectIsEmpty) {
    LanguageSelection selection;
    // Starts true to prove that the flag is written even when nothing has been selected.
    bool rightToLeft = true;
    EXPECT_EQ(selection.GetCultureCode(rightToLeft), L"");
    EXPECT_FALSE(rightToLeft);
    EXPECT_EQ(selection.GetLCID(), 0u);
}

using InstallCore::testing::LocaleEnvironment;

struct PresentationCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    std::uint32_t expected;
};

class PresentationLcid : public ::testing::TestWithParam<PresentationCase> {};

TEST_P(PresentationLcid, RegionRefinesTheSameLanguage) {
    // Must be a named local: its destructor restores the real environment, so a temporary would be
    // gone before the lookup below.
    LocaleEnvironment environment(GetParam().environment);
    EXPECT_EQ(LanguageSelection().GetPresentationLCID(), GetParam().expected);
}

// The format locale supplies the region just when its language matches the UI language: en_US with
// en_GB gives 2057, but de_DE with fr_FR stays 1031. In the Swiss case the UI language is the
// first of the "de:en" list and LC_ALL supplies the region, giving 2055. With no variables, or
// with the C locale, the result is 1033.
INSTANTIATE_TEST_SUITE_P(
    Table, PresentationLcid,
    ::testing::Values(
        PresentationCase{"english_ui_british_format", {{"LANG", "en_US.UTF-8"}, {"LC_TIME", "en_GB.UTF-8"}}, 2057},
        PresentationCase{"english_ui_us_format", {{"LANG", "en_US.UTF-8"}}, 1033},
        PresentationCase{"german_ui_french_format", {{"LANG", "de_DE.UTF-8"}, {"LC_TIME", "fr_FR.UTF-8"}}, 1031},
        PresentationCase{"german_ui_swiss_format", {{"LANGUAGE", "de:en"}, {"LC_ALL", "de_CH.UTF-8"}}, 2055},
        PresentationCase{"nothing_set", {}, 1033}, PresentationCase{"c_locale", {{"LANG", "C.UTF-8"}}, 1033}),
    [](const auto& info) { return std::string(info.param.name); });

// Hyphen or underscore, letter case and a trailing codeset or modifier make no difference. A bare
// language gets a default region, so "de" gives 1031, and an unknown name yields 0 instead of the
// 1033 fallback.
TEST(UserLanguage, LocaleNamesInEveryForm) {
    EXPECT_EQ(platform::LocaleNameToLCID(L"en-GB"), 2057u);
    EXPECT_EQ(platform::LocaleNameToLCID(L"en_gb.UTF-8@x"), 2057u);
    EXPECT_EQ(platform::LocaleNameToLCID(L"de"), 1031u);
    EXPECT_EQ(platform::LocaleNameToLCID(L"xx-YY"), 0u);
    EXPECT_EQ(platform::LocaleNameToLCID(L""), 0u);
}

}  // namespace
