/*
 * Expands bracketed tokens through a SETVAR script command and compares the variable it sets with
 * the expected text, for environment variables, known folders, folder sizes and DIR places. The
 * fixture builds folders of exact byte sizes and remembers the one environment variable it
 * changes, so that it can put it back. "$" in a case becomes the machine root just before use, in
 * the input, the expectation and the log line alike, because the root is known only while a test
 * runs.
 */
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "platform/process/EnvironmentVariables.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace InstallCore::testing::engine_substitutions_test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVariable = "QDX_ENGINE_SUBSTITUTION_TEST";

// Expands `text` in a script and gives back the result ("<unset>" when the expansion left nothing to set).
// Paths in the expectations name the machine root as "$".
struct SubstitutionCase {
    const char* name;
    std::string text;
    std::string expected;
    // Compared as a whole line after "$" is replaced; an empty text skips the check.
    std::string logged;  // "" for none
};

class EngineSubstitutions : public InstallEngineTest, public ::testing::WithParamInterface<SubstitutionCase> {
protected:
    // The sizes sit on the rounding edges: 1, 1024 and 1025 bytes. The tree holds 1000 + 1000 +
    // 2000 = 4000 bytes on three levels, about 3.9 kilobytes, so 4 is expected. Following either
    // link would add 100000 bytes and push the result far past that.
    void SetUp() override {
        InstallEngineTest::SetUp();
        previous_ = platform::ReadEnvironmentVariable(kVariable);
        WriteFile("sizes/one/a", "x");
        WriteFile("sizes/kilo/a", std::string(1024, 'x'));
        WriteFile("sizes/over/a", std::string(1025, 'x'));
        WriteFile("sizes/tree/a", std::string(1000, 'x'));
        WriteFile("sizes/tree/sub/deeper/b", std::string(1000, 'x'));
        WriteFile("sizes/tree/sub/c", std::string(2000, 'x'));
        fs::create_directories(Root() / "sizes/empty");
        // Links lead to what must not count: a large file and a folder of large files outside the tree.
        WriteFile("outside/big", std::string(100000, 'x'));
        fs::create_symlink(Root() / "outside/big", Root() / "sizes/tree/file-link");
        fs::create_directory_symlink(Root() / "outside", Root() / "sizes/tree/folder-link");
    }
    // The environment belongs to the whole process, so the value found in SetUp goes back even
    // after a failed test; an empty optional stands for a variable that was not set.
    void TearDown() override { platform::WriteEnvironmentVariable(kVariable, previous_); }

    // The script has to succeed even for tokens that cannot be resolved: these show up as
    // "!UNKNOWN" in the variable, not as a failed command. The text goes into an XML attribute
    // unescaped, so a case must not contain quotes or angle brackets.
    std::string Expand(const std::string& text) {
        EXPECT_TRUE(RunCommands("<SETVAR Key=\"out\" Value=\"" + text + "\"/>"));
        return platform::WideToUtf8(Variable(L"out"));
    }
    std::string At(std::string text) const {
        const std::string root = Root().string();
        // The search resumes behind the inserted root, so a "$" within the root itself is not
        // replaced again, which would never end.
        for (std::size_t at = text.find('$'); at != std::string::npos; at = text.find('$', at + root.size())) {
            text.replace(at, 1, root);
        }
        return text;
    }

    std::optional<std::string> previous_;
};

TEST_P(EngineSubstitutions, ExpandsInScripts) {
    const SubstitutionCase& c = GetParam();
    // The value holds a percent reference, a backslash and square brackets, so a second expansion
    // of the inserted value would change the result.
    ASSERT_TRUE(platform::WriteEnvironmentVariable(kVariable, std::string("%windir%\\x [y]")));
    EXPECT_EQ(Expand(At(c.text)), At(c.expected));
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(At(c.logged))) << At(c.logged);
    }
}

// The process's own value wins over the machine's, also when it is empty.
TEST_F(EngineSubstitutions, AnEmptyProcessVariableStaysEmpty) {
    // Runs as TEST_F and so has no parameter: GetParam must not be called here. Both expansions
    // are stored and TEMP is restored before the results are compared.
    const std::optional<std::string> temp = platform::ReadEnvironmentVariable("TEMP");
    ASSERT_TRUE(platform::WriteEnvironmentVariable("TEMP", std::string()));
    const std::string empty = Expand("a[ENV:TEMP]b");
    // With the variable removed instead of empty, the lookup falls through to the machine's value,
    // the tmp folder below the root.
    ASSERT_TRUE(platform::WriteEnvironmentVariable("TEMP", std::nullopt));
    const std::string machine = Expand("[ENV:TEMP]");
    platform::WriteEnvironmentVariable("TEMP", temp);
    EXPECT_EQ(empty, "ab");
    EXPECT_EQ(machine, (Root() / "tmp").string());
}

// An undefined name gives empty text and logs nothing that is checked, unlike the folder tokens
// below. The lower-case spelling counts as undefined, and "%windir%" inside the brackets is taken
// as a literal name.
INSTANTIATE_TEST_SUITE_P(
    Env, EngineSubstitutions,
    ::testing::Values(
        SubstitutionCase{"ValueAsItStands", "a[ENV:QDX_ENGINE_SUBSTITUTION_TEST]b", "a%windir%\\x [y]b", ""},
        SubstitutionCase{"UndefinedIsEmptyText", "a[ENV:QDX_NOT_DEFINED_ANYWHERE]b", "ab", ""},
        SubstitutionCase{"NamesAreExact", "a[ENV:qdx_engine_substitution_test]b", "ab", ""},
        SubstitutionCase{"WindowsFolderFromTheMachine", "[ENV:windir]", "$/usr/lib/qdx-system", ""},
        SubstitutionCase{"ProgramFolderFromTheMachine", "[ENV:ProgramFiles]", "$/opt", ""},
        SubstitutionCase{"NoReferenceInTheName", "a[ENV:%windir%]b", "ab", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A folder ID that is unknown, or known only in another letter case, gives "!UNKNOWN" and a log
// line that repeats the ID as written.
INSTANTIATE_TEST_SUITE_P(
    Folder, EngineSubstitutions,
    ::testing::Values(
        SubstitutionCase{"PublicDesktop", "[FOLDER:FOLDERID_PublicDesktop]", "$/usr/share/qdx/desktop", ""},
        SubstitutionCase{"CommonPrograms", "[FOLDER:FOLDERID_CommonPrograms]", "$/usr/share/applications", ""},
        SubstitutionCase{"NotInTheTable", "[FOLDER:FOLDERID_Desktop]", "!UNKNOWN",
                         "Failed to resolve folder ID: FOLDERID_Desktop"},
        SubstitutionCase{"NamesAreCaseSensitive", "[FOLDER:folderid_publicdesktop]", "!UNKNOWN",
                         "Failed to resolve folder ID: folderid_publicdesktop"}),
    [](const auto& info) { return std::string(info.param.name); });

// Sizes round up to whole kilobytes: 1 byte gives 1, 1024 bytes give 1 and 1025 give 2. An empty
// folder is a valid answer of 0, whereas a missing path or a plain file has no size and gives
// "!UNKNOWN".
INSTANTIATE_TEST_SUITE_P(
    DirSizeKB, EngineSubstitutions,
    ::testing::Values(
        SubstitutionCase{"OneByteIsOne", "[DIR_SIZE_KB:$/sizes/one]", "1", ""},
        SubstitutionCase{"ExactlyOneKilobyte", "[DIR_SIZE_KB:$/sizes/kilo]", "1", ""},
        SubstitutionCase{"OneByteMoreRoundsUp", "[DIR_SIZE_KB:$/sizes/over]", "2", ""},
        SubstitutionCase{"EmptyFolderIsZero", "[DIR_SIZE_KB:$/sizes/empty]", "0", ""},
        SubstitutionCase{"WholeTreeWithoutLinks", "[DIR_SIZE_KB:$/sizes/tree]", "4", ""},
        SubstitutionCase{"BackslashesAreSeparators", "[DIR_SIZE_KB:$\\sizes\\over]", "2", ""},
        SubstitutionCase{"MissingFolder", "[DIR_SIZE_KB:$/sizes/none]", "!UNKNOWN",
                         "Failed to determine directory size: $/sizes/none"},
        SubstitutionCase{"FileIsNoFolder", "[DIR_SIZE_KB:$/sizes/one/a]", "!UNKNOWN",
                         "Failed to determine directory size: $/sizes/one/a"}),
    [](const auto& info) { return std::string(info.param.name); });

// The XML engine's DIR names folders that now have their place in the machine layout.
INSTANTIATE_TEST_SUITE_P(
    DirPlaces, EngineSubstitutions,
    ::testing::Values(SubstitutionCase{"PublicDocuments", "[DIR:CSIDL_COMMON_DOCUMENTS]", "$/usr/share/qdx/documents",
                                       ""},
                      SubstitutionCase{"CommonStartup", "[DIR:CSIDL_COMMON_STARTUP]", "$/etc/xdg/autostart", ""},
                      SubstitutionCase{"ProgramFilesCommon", "[DIR:CSIDL_PROGRAM_FILES_COMMON]", "$/opt/Common Files",
                                       ""},
                      SubstitutionCase{"ProgramFilesCommonX86", "[DIR:CSIDL_PROGRAM_FILES_COMMONX86]",
                                       "$/opt/Common Files", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace InstallCore::testing::engine_substitutions_test
