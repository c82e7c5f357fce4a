/*
 * Checks how CompetitorCheck matches the installed programs against the rows of the detection
 * file, and what it does when either source cannot be read. A test creates the uninstall keys,
 * registers programs, attaches an archive holding the file and calls Check, which answers true
 * when it found nothing. What was found is read afterwards from GetFoundProducts, keyed by the
 * lower-case display name. Log lines tell a search without a hit from one that did not take place.
 */
#include "QDXInstaller/src/Flows/CompetitorCheck.h"

#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using checks_test::Models;
using InstallCore::testing::LoggedSession;
using InstallCore::testing::TestArchive;
using ::testing::Contains;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// The name under which the check looks for its list in the resources, so the archives must store
// the file under exactly this path.
constexpr const wchar_t* kDetections = L"config\\xml\\detections.xml";

// Wraps the rows in a byte order mark, an XML declaration and the expected root. With no rows the
// result is still well-formed.
std::string Detections(const std::string& rows) {
    return "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Competitors>\n" + rows + "</Competitors>\n";
}

// The keys of what the check found.
std::vector<std::wstring> FoundKeys(const Installer::CompetitorCheck& check) {
    std::vector<std::wstring> keys;
    for (const auto& [key, app] : check.GetFoundProducts()) keys.push_back(key);
    return keys;
}

struct Program {
    const wchar_t* subkey;
    const wchar_t* displayName;
};

// The installed programs are given as subkey and display name; found lists the expected keys in
// lower case. An empty found also means that Check must answer true.
struct MatchCase {
    const char* name;
    std::string rows;
    std::vector<Program> installed;
    std::vector<std::wstring> found;
};

class CompetitorMatching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(CompetitorMatching, FindsListedPrograms) {
    const MatchCase& c = GetParam();
    // Set up before the keys are created, so that the registry writes below go to this test's own
    // machine.
    platform::testing::TestMachineRoot root;
    // Both views must exist even though the programs are registered in one: the check does not
    // search when a view is unreadable, as OneViewUnreadable shows below.
    checks_test::CreateUninstallKeys();
    for (const auto& program : c.installed) checks_test::RegisterProgram(program.subkey, program.displayName);
    Models models;
    models.Attach(TestArchive().Add(kDetections, Detections(c.rows)));
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    // The expected answer follows from the list: with one expected key Check must be false, with
    // none true.
    EXPECT_EQ(check.Check(programs), c.found.empty());
    EXPECT_THAT(FoundKeys(check), ::testing::UnorderedElementsAreArray(c.found));
}

// A pattern must cover the whole name: "alpha .+" takes "Alpha Suite", but not "alpha", which
// lacks the space and more, nor "my alpha suite", which begins too early. When a row has both
// attributes the name decides, so the pattern "gamma.*" next to "Beta" does not find "Gamma Tool".
// Two rows that hit the same program give one entry. An invalid pattern does not match even its
// own text, and the rows after it still count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompetitorMatching,
    ::testing::Values(
        MatchCase{"NameIgnoresCase", "<Product name=\"Example Antivirus\"/>\n", {{L"A", L"EXAMPLE antivirus"}},
                  {L"example antivirus"}},
        MatchCase{"NameNeedsTheWholeName", "<Product name=\"Example Antivirus\"/>\n",
                  {{L"A", L"Example Antivirus Plus"}}, {}},
        MatchCase{"PatternFullMatch", "<Product name_pattern=\"alpha .+\"/>\n",
                  {{L"A", L"Alpha Suite"}, {L"B", L"alpha"}, {L"C", L"my alpha suite"}}, {L"alpha suite"}},
        MatchCase{"PatternIgnoresCaseOfBothSides", "<Product name_pattern=\"OTHER Security.*\"/>\n",
                  {{L"A", L"Other SECURITY Center"}}, {L"other security center"}},
        MatchCase{"Punctuation", "<Product name=\"Sample Shield Free!\"/>\n<Product name=\"Guardian+ Total\"/>\n",
                  {{L"A", L"Sample Shield Free!"}, {L"B", L"Guardian+ Total"}}, {L"sample shield free!", L"guardian+ total"}},
        MatchCase{"Parentheses", "<Product name=\"Placeholder Defender (Home Edition)\"/>\n",
                  {{L"A", L"Placeholder Defender (Home Edition)"}}, {L"placeholder defender (home edition)"}},
        MatchCase{"NonLatinScripts",
                  "<Product name=\"\xE3\x82\xB5\xE3\x83\xB3\xE3\x83\x97\xE3\x83\xAB\"/>\n"
                  "<Product name=\"\xEC\x98\x88\xEC\xA0\x9C\"/>\n<Product name=\"\xE7\xA4\xBA\xE4\xBE\x8B\"/>\n",
                  {{L"A", L"\u30B5\u30F3\u30D7\u30EB"}, {L"B", L"\uC608\uC81C"}, {L"C", L"\u793A\u4F8B"}},
                  {L"\u30B5\u30F3\u30D7\u30EB", L"\uC608\uC81C", L"\u793A\u4F8B"}},
        MatchCase{"TwoRowsOneProgram", "<Product name=\"Example Antivirus\"/>\n<Product name_pattern=\"example.*\"/>\n",
                  {{L"A", L"Example Antivirus"}}, {L"example antivirus"}},
        MatchCase{"BothAttributesUseName", "<Product name=\"Beta\" name_pattern=\"gamma.*\"/>\n",
                  {{L"A", L"Gamma Tool"}}, {}},
        MatchCase{"NeitherAttributeSkipped",
                  "<Product vendor=\"x\"/>\n<Product name=\"Example Antivirus\"/>\n",
                  {{L"A", L"Example Antivirus"}}, {L"example antivirus"}},
        MatchCase{"EmptyNameMatchesNothing", "<Product name=\"\"/>\n<Product name_pattern=\"\"/>\n",
                  {{L"A", L"Example Antivirus"}}, {}},
        MatchCase{"OtherSiblingsAreVisited", "<Product name=\"Delta\"/>\n<Other name=\"Epsilon\"/>\n",
                  {{L"A", L"Epsilon"}}, {L"epsilon"}},
        MatchCase{"InvalidPatternMatchesNothing",
                  "<Product name_pattern=\"alpha (\"/>\n<Product name=\"Example Antivirus\"/>\n",
                  {{L"A", L"alpha ("}, {L"B", L"Example Antivirus"}}, {L"example antivirus"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The pattern fits both programs, yet one entry is kept: a row ends with its first hit.
TEST(CompetitorCheck, OnePatternCountsOneProgram) {
    platform::testing::TestMachineRoot root;
    checks_test::CreateUninstallKeys();
    checks_test::RegisterProgram(L"A", L"Example Suite One");
    checks_test::RegisterProgram(L"B", L"Example Suite Two");
    Models models;
    models.Attach(TestArchive().Add(kDetections, Detections("<Product name_pattern=\"example suite .+\"/>\n")));
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    EXPECT_FALSE(check.Check(programs));
    // Stops the test if the map is empty, since begin() is dereferenced below.
    ASSERT_EQ(check.GetFoundProducts().size(), 1u);
    // The first key in the installed-programs map's own iteration order.
    InstallCore::InstalledApps installed;
    ASSERT_TRUE(programs.ReadAllUninstallKeys(installed));
    EXPECT_EQ(check.GetFoundProducts().begin()->first, installed.begin()->first);
}

TEST(CompetitorCheck, FoundEntryKeepsDisplayNameAndUninstallCommand) {
    LoggedSession session;
    checks_test::CreateUninstallKeys();
    // Registered in the 32-bit view only, so the hit also shows that this view is searched.
    checks_test::RegisterProgram(L"A", L"Example Antivirus", platform::KEY_WOW64_32KEY, L"C:\\ea\\remove.exe /x");
    Models models;
    models.Attach(TestArchive().Add(kDetections, Detections("<Product name=\"example antivirus\"/>\n")));
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    EXPECT_FALSE(check.Check(programs));
    const auto& found = check.GetFoundProducts();
    // The key is in lower case while displayName keeps the spelling from the registry, so a lookup
    // by the display name itself would miss.
    ASSERT_TRUE(found.contains(L"example antivirus"));
    EXPECT_EQ(found.at(L"example antivirus").displayName, L"Example Antivirus");
    EXPECT_EQ(found.at(L"example antivirus").uninstallString, L"C:\\ea\\remove.exe /x");
    // The log line carries the lower-case key and not the display name.
    EXPECT_THAT(session.Messages(), Contains("Found Antivirus product: example antivirus"));
}

struct DataCase {
    const char* name;
    std::vector<std::pair<std::wstring, std::string>> files;
    // False creates the uninstall key in the 64-bit view only, which leaves the list of installed
    // programs incomplete.
    bool bothViews;
    const char* message;  // logged at error or always level, or null
    bool searched;        // the count line is written
};

class CompetitorData : public ::testing::TestWithParam<DataCase> {};

// Check answers true in these cases as well, so a true answer by itself does not tell that a
// search was made; the log does.
TEST_P(CompetitorData, BrokenDataSearchesNothing) {
    const DataCase& c = GetParam();
    LoggedSession session;
    // Lowers the thresholds so that a missing count line means it was not written, and not that
    // its level was held back.
    checks_test::VerboseLogging verbose;
    if (c.bothViews) {
        checks_test::CreateUninstallKeys();
    } else {
        checks_test::CreateKey(InstallCore::AppsAndFeatures::kUninstallKey, platform::KEY_WOW64_64KEY);
    }
    // The cases with a file name this very program in it, so an empty result comes from the state
    // of the data and not from a lack of matching programs.
    checks_test::RegisterProgram(L"A", L"Example Antivirus");
    Models models;
    TestArchive archive;
    // Keeps the archive from being empty in NoDetectionFile, where no other file is added.
    archive.Add(L"unrelated.txt", "x");
    for (const auto& [name, content] : c.files) archive.Add(name, content);
    models.Attach(archive);
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    EXPECT_TRUE(check.Check(programs));
    EXPECT_TRUE(check.GetFoundProducts().empty());
    const auto messages = session.Messages();
    // A null message means that the case makes no claim about the log beyond the count line.
    if (c.message != nullptr) {
        EXPECT_THAT(messages, Contains(std::string(c.message)));
    }
    const std::string count = "Number of incompatible 3rd-party products found: 0";
    if (c.searched) {
        EXPECT_THAT(messages, Contains(count));
    } else {
        EXPECT_THAT(messages, Not(Contains(count)));
    }
}

// Only NoProductRows gets as far as the search: its root is right, but a lone Vendor row is not
// taken as a starting row, whereas an Other row after a Product was matched above. Unparsable
// lacks the closing tag of its root. OneViewUnreadable has a good file and still does not search,
// because the list of programs is incomplete.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompetitorData,
    ::testing::Values(
        DataCase{"NoDetectionFile", {}, true, "Failed to get incompatible products", false},
        DataCase{"Unparsable", {{kDetections, "<Competitors><Product name=\"Example Antivirus\"/>"}}, true,
                 nullptr, false},
        DataCase{"OtherRoot", {{kDetections, "<Vendors><Product name=\"Example Antivirus\"/></Vendors>"}}, true,
                 "Failed to find root node", false},
        DataCase{"OneViewUnreadable", {{kDetections, Detections("<Product name=\"Example Antivirus\"/>\n")}}, false,
                 nullptr, false},
        DataCase{"NoProductRows", {{kDetections, Detections("<Vendor name=\"Example Antivirus\"/>\n")}}, true,
                 "Searching for 3rd party products", true}),
    [](const auto& info) { return std::string(info.param.name); });

// The closing root tag is missing. Only the fixed beginning of the line is compared, as the
// parser's own text follows it; the thresholds are not lowered, so the line must be logged without
// that.
TEST(CompetitorCheck, ParseErrorIsLogged) {
    LoggedSession session;
    checks_test::CreateUninstallKeys();
    Models models;
    models.Attach(TestArchive().Add(kDetections, "<Competitors><Product name=\"x\"/>"));
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    EXPECT_TRUE(check.Check(programs));
    EXPECT_THAT(session.Messages(), Contains(::testing::StartsWith("Failed to parse detections.xml. Error: ")));
}

// Brings together what the other tests try one by one: a byte order mark, an XML comment ahead of
// the rows, an attribute the match does not use, a name row and a pattern row. The optional group
// in "Nimbus Antivirus( Plus)?" accepts the name with or without " Plus"; here it is the longer
// form that is installed. "Unlisted Tool" fits neither row and must stay out of the result.
TEST(CompetitorCheck, ShippedDetectionFileShape) {
    platform::testing::TestMachineRoot root;
    checks_test::CreateUninstallKeys();
    checks_test::RegisterProgram(L"A", L"Nimbus Antivirus Plus");
    checks_test::RegisterProgram(L"B", L"Sample Shield Pro");
    checks_test::RegisterProgram(L"C", L"Unlisted Tool");
    Models models;
    models.Attach(TestArchive().Add(kDetections,
                                    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<Competitors>\n"
                                    "  <!-- rows -->\n"
                                    "  <Product name=\"Sample Shield Pro\" vendor=\"sample\"/>\n"
                                    "  <Product name_pattern=\"Nimbus Antivirus( Plus)?\"/>\n"
                                    "</Competitors>\n"));
    Installer::CompetitorCheck check(models.resources);
    InstallCore::AppsAndFeatures programs;
    EXPECT_FALSE(check.Check(programs));
    EXPECT_THAT(FoundKeys(check), UnorderedElementsAre(L"sample shield pro", L"nimbus antivirus plus"));
}

}  // namespace
