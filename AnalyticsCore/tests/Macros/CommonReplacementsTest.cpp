/*
 * Checks the expansion of $(...) references in text and the splitting of a module path that
 * supplies some of their values. Replace edits the string in place and keeps two counts,
 * references found and references changed, which GetStatistics returns as a pair. Values come from
 * the running program's path, from known folders asked of a shell object that can be swapped, and
 * from providers passed in by the caller. Expected texts use markers, because the machine root and
 * program path are known only at run time.
 */
#include "AnalyticsCore/Macros/CommonReplacements.h"
#include "AnalyticsCore/Macros/ModulePathParts.h"
#include "platform/filesystem/MachineLayout.h"
#include "platform/process/ProcessInfo.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

namespace common_replacements_test {
namespace {

using AnalyticsCore::CommonReplacements;
using AnalyticsCore::ModulePathParts;

std::wstring Wide(const std::filesystem::path& path) { return platform::Utf8ToWide(path.string()); }

std::wstring ProgramPath() { return Wide(platform::CurrentExecutablePath()); }

// Every known folder fails: the reference must stay.
class FailingShell : public AnalyticsCore::ShlObjAPI {
public:
    platform::HRESULT GetKnownFolderPath(const platform::GUID&, std::uint32_t, platform::TokenHandle,
                                         std::wstring& path) override {
        // Fills in a path although the call fails, so a caller that ignored the result would put
        // "/never" into the text and be noticed.
        path = L"/never";
        return static_cast<platform::HRESULT>(0x80070002u);
    }
};

struct ExpansionCase {
    const char* name;
    std::wstring text;
    std::wstring expected;  // "<root>" stands for the machine root, "<program>" for the program path
    std::size_t found;
    std::size_t changed;
};

// Must run while the test's machine root is in place, because the root is read here and not when
// the table is built.
std::wstring Resolve(std::wstring text) {
    const std::wstring root = Wide(platform::MachineRoot());
    const std::wstring program = ProgramPath();
    for (const auto& [marker, value] : {std::pair<std::wstring, std::wstring>{L"<root>", root},
                                        std::pair<std::wstring, std::wstring>{L"<program>", program}}) {
        // The search goes on behind the inserted value, so a value containing its own marker could
        // not loop forever.
        for (std::size_t at = text.find(marker); at != std::wstring::npos; at = text.find(marker, at + value.size())) {
            text.replace(at, marker.size(), value);
        }
    }
    return text;
}

class Expansion : public ::testing::TestWithParam<ExpansionCase> {};

TEST_P(Expansion, ReplacesAndCounts) {
    // Set up before Replace and kept to the end of the test, so the replacement and Resolve see
    // the same root.
    platform::testing::TestMachineRoot root;
    const ExpansionCase& row = GetParam();
    std::wstring text = row.text;
    CommonReplacements replacements;
    EXPECT_TRUE(replacements.Replace(text));
    EXPECT_EQ(text, Resolve(row.expected));
    EXPECT_EQ(replacements.GetStatistics(), std::make_pair(row.found, row.changed));
}

// Found counts well-formed references, whether or not they have a value: "$(No.Such)" gives 1
// found, 0 changed and stays as it is. "$()" and an unclosed "$(App.Name" do not count at all.
// Text after a reference is untouched, so a backslash may follow a path with slashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Expansion,
    ::testing::Values(
        ExpansionCase{"ProgramDataThenBackslash", L"$(FOLDERID_ProgramData)\\file.txt", L"<root>/var/lib\\file.txt", 1,
                      1},
        ExpansionCase{"UnknownNameStays", L"a $(No.Such) b", L"a $(No.Such) b", 1, 0},
        ExpansionCase{"OpenWithoutCloseIsNoReference", L"$(App.Name", L"$(App.Name", 0, 0},
        ExpansionCase{"EmptyReferenceIsNoReference", L"$()", L"$()", 0, 0},
        ExpansionCase{"NoReferences", L"plain text", L"plain text", 0, 0},
        ExpansionCase{"PathIsTheProgram", L"$(App.Path)", L"<program>", 1, 1},
        ExpansionCase{"ProgramFilesCommon", L"$(FOLDERID_ProgramFilesCommon)\\Corvane",
                      L"<root>/opt/Common Files\\Corvane", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommonReplacements, TwoReferencesWithTextAroundAreBothReplaced) {
    const std::wstring name = ModulePathParts::Current().Join(ModulePathParts::kFileName);
    ASSERT_FALSE(name.empty());
    std::wstring text = L"<$(App.Name)|$(App.Name)>";
    CommonReplacements replacements;
    replacements.Replace(text);
    EXPECT_EQ(text, L"<" + name + L"|" + name + L">");
    EXPECT_EQ(replacements.GetStatistics(), std::make_pair(std::size_t{2}, std::size_t{2}));
}

// The closing bracket pairs with the nearest opening before it. If the name were "tool", the
// result would be "$(tool)", and this new text is not taken for a reference: the count stays at 1.
TEST(CommonReplacements, OnlyTheInnerOfNestedReferencesIsOne) {
    const std::wstring name = ModulePathParts::Current().Join(ModulePathParts::kFileName);
    std::wstring text = L"$($(App.Name))";
    CommonReplacements replacements;
    replacements.Replace(text);
    EXPECT_EQ(text, L"$(" + name + L")");
    EXPECT_EQ(replacements.GetStatistics(), std::make_pair(std::size_t{1}, std::size_t{1}));
}

// Folder and binary put together must give the exact program path, so the binary includes any
// extension.
TEST(CommonReplacements, FolderEndsWithSeparatorSoAFileNameFollowsDirectly) {
    std::wstring folder = L"$(App.Folder)";
    std::wstring binary = L"$(App.Binary)";
    CommonReplacements().Replace(folder);
    CommonReplacements().Replace(binary);
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.back(), L'/');
    EXPECT_EQ(folder + binary, ProgramPath());
}

// A failed lookup counts as found but not changed, and the reference stays readable in the output.
TEST(CommonReplacements, UnresolvableKnownFolderStays) {
    std::wstring text = L"$(FOLDERID_LocalAppData)\\x";
    CommonReplacements replacements(std::make_shared<FailingShell>());
    replacements.Replace(text);
    EXPECT_EQ(text, L"$(FOLDERID_LocalAppData)\\x");
    EXPECT_EQ(replacements.GetStatistics(), std::make_pair(std::size_t{1}, std::size_t{0}));
}

TEST(CommonReplacements, ExtraProvidersWinAndTheirTextIsNotSearchedAgain) {
    std::wstring text = L"$(App.Name)-$(Mine)";
    CommonReplacements::Providers extra;
    // Providers are keyed by the whole reference, brackets included.
    extra[L"$(App.Name)"] = [] { return std::wstring(L"own"); };
    // Returns text that looks like a reference. Were it searched again, the result would be
    // "own-own".
    extra[L"$(Mine)"] = [] { return std::wstring(L"$(App.Name)"); };
    CommonReplacements replacements;
    replacements.Replace(text, extra);
    EXPECT_EQ(text, L"own-$(App.Name)");
    EXPECT_EQ(replacements.GetStatistics(), std::make_pair(std::size_t{2}, std::size_t{2}));
}

struct SplitCase {
    const char* name;
    std::wstring path;
    std::wstring folder;
    std::wstring fileName;
    std::wstring extension;
};

class PathSplit : public ::testing::TestWithParam<SplitCase> {};

// These paths have no drive, so that part is empty in each row. The folder keeps its final slash
// and the extension its dot, which lets the parts be joined without adding anything.
TEST_P(PathSplit, PartsJoinByMask) {
    const SplitCase& row = GetParam();
    const ModulePathParts parts = ModulePathParts::Split(row.path);
    EXPECT_EQ(parts.Join(ModulePathParts::kDrive), L"");
    EXPECT_EQ(parts.Join(ModulePathParts::kFolder), row.folder);
    EXPECT_EQ(parts.Join(ModulePathParts::kFileName), row.fileName);
    EXPECT_EQ(parts.Join(ModulePathParts::kExtension), row.extension);
}

// A dot counts as the start of an extension only behind the last slash, as "/opt/q.dx/install"
// shows. A path of 301 characters yields empty parts instead of shortened ones.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathSplit,
    ::testing::Values(SplitCase{"WithExtension", L"/opt/qdx/install.bin", L"/opt/qdx/", L"install", L".bin"},
                      SplitCase{"WithoutExtension", L"/opt/qdx/install", L"/opt/qdx/", L"install", L""},
                      SplitCase{"DotInFolderOnly", L"/opt/q.dx/install", L"/opt/q.dx/", L"install", L""},
                      SplitCase{"TooLong", L"/" + std::wstring(300, L'a'), L"", L"", L""},
                      SplitCase{"Empty", L"", L"", L"", L""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace common_replacements_test
