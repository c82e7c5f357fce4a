/*
 * Calls CSystemPlugin methods by name with hand-built script variables and checks the returned
 * codes, the text, the log and the real files left on disk. The fixture gives each test a fresh
 * machine root, an environment and a plug-in made from it, and the file tests work in the `work`
 * folder under that root. Calls that should succeed go through Call or Code, while calls that
 * should fail use Execute, whose false result is followed in most tests by a look at
 * GetLastErrorMessage. The Move options are tested from a table that runs one shared test body.
 */
#include "JavaScript/Scriptable/Plugins/CSystemPlugin.h"
#include "JavaScript/Scriptable/Plugins/tests/PluginTestSupport.h"
#include "platform/language/UserLanguage.h"
#include "platform/machinefacts/MachineFacts.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace system_plugin_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
namespace fs = std::filesystem;

ScriptVariable Text(const fs::path& path) { return StringValue(platform::Utf8ToWide(path.string())); }

// Members are built in the order they are declared and destroyed in reverse. The plug-in is
// constructed from `environment`, so `environment` must stay above it, and `root` comes first so
// that it outlasts both.
class SystemPlugin : public ::testing::Test {
protected:
    // Resets the process-wide locale override set by the GetGeo test, so it cannot leak into a
    // later test. Being in the destructor, it also runs after a failed assertion.
    ~SystemPlugin() override { platform::SetLocaleVariablesForTesting(std::nullopt); }
    // Builds the path only. `work` does not exist until a write or create_directories makes it.
    fs::path At(const std::string& relative) const { return root.Path() / "work" / relative; }
    // Runs a method that answers with an integer code. A result of another type fails the test but
    // does not stop it, because a function that returns a value cannot use ASSERT.
    std::int32_t Code(const wchar_t* method, std::vector<ScriptVariable> args) {
        ScriptVariable result = Call(*plugin, method, std::move(args));
        EXPECT_EQ(result.type, ScriptVariableType_Int);
        return result.value.intVal;
    }

    platform::testing::TestMachineRoot root;
    TestEnvironmentFactory environment;
    std::shared_ptr<CSystemPlugin> plugin = std::make_shared<CSystemPlugin>(environment);
};

TEST_F(SystemPlugin, WriteFileMakesTheFoldersAndWritesExactlyTheUtf8Bytes) {
    VerboseLog log;
    const fs::path file = At("deep/er/q.json");
    // One character outside ASCII tells characters from bytes: U+00E4 is a single wide character
    // but two bytes in UTF-8, C3 A4. The log line checked below therefore speaks of 2 bytes.
    EXPECT_EQ(Code(L"WriteFile", {Text(file), StringValue(L"\u00e4")}), 0);
    EXPECT_EQ(ReadBytes(file), "\xC3\xA4");
    // Writing empty text over an existing file must truncate it, not leave the two earlier bytes.
    EXPECT_EQ(Code(L"WriteFile", {Text(file), StringValue(L"")}), 0);
    EXPECT_EQ(ReadBytes(file), "");
    // An empty path is refused with code 87 and also leaves its own log line, checked below.
    EXPECT_EQ(Code(L"WriteFile", {StringValue(L""), StringValue(L"x")}), 87);
    const auto messages = log.Messages();
    EXPECT_TRUE(Contains(messages, "[Persistent_Q] WriteFileContent: Empty file path"));
    EXPECT_TRUE(Contains(messages, "[Persistent_Q] WriteFileContent: Successfully wrote 2 bytes to '" +
                                       file.string() + "'"));
    // Backslashes from scripts separate too.
    const std::wstring windowsStyle = platform::Utf8ToWide(At("win").string()) + L"\\sub\\f.txt";
    // The path mixes both separators, since the root part has forward slashes. Were the
    // backslashes kept as part of a name, there would be no `win/sub/f.txt` to read back.
    EXPECT_EQ(Code(L"WriteFile", {StringValue(windowsStyle), StringValue(L"w")}), 0);
    EXPECT_EQ(ReadBytes(At("win/sub/f.txt")), "w");
    EXPECT_EQ(TextOf(Call(*plugin, L"ReadFile", {StringValue(windowsStyle)})), L"w");
}

// `outside/victim` stands for a file that a link inside `work` must not expose. After each write
// or delete attempt the victim is checked again, because the return code alone would not show that
// the target was left alone.
TEST_F(SystemPlugin, PlantedLinksAreNeverFollowed) {
    const fs::path outside = root.Path() / "outside";
    fs::create_directories(outside);
    WriteBytes(outside / "victim", "keep");
    // A link can be created only in an existing folder, so `work` has to be made first.
    fs::create_directories(At(""));
    fs::create_directory_symlink(outside, At("link"));
    // A link on the way to the file.
    EXPECT_NE(Code(L"WriteFile", {Text(At("link/victim")), StringValue(L"x")}), 0);
    EXPECT_EQ(ReadBytes(outside / "victim"), "keep");
    // A link at the file's own name is replaced, not written through.
    fs::create_symlink(outside / "victim", At("named"));
    EXPECT_EQ(Code(L"WriteFile", {Text(At("named")), StringValue(L"new")}), 0);
    EXPECT_EQ(ReadBytes(outside / "victim"), "keep");
    // is_symlink looks at the entry itself without following it, so this shows that the link gave
    // way to a regular entry. The unchanged victim alone would not prove that.
    EXPECT_FALSE(fs::is_symlink(At("named")));
    // A recursive delete removes a link inside, not what it points to.
    fs::create_directories(At("tree/sub"));
    // The link sits two levels down, so the recursive delete meets it while walking the tree, not
    // as the path it was given.
    fs::create_directory_symlink(outside, At("tree/sub/out"));
    EXPECT_EQ(Code(L"DeleteFolder", {Text(At("tree")), BoolValue(true)}), 0);
    EXPECT_FALSE(fs::exists(At("tree")));
    EXPECT_EQ(ReadBytes(outside / "victim"), "keep");
    // Deleting through a linked folder fails.
    EXPECT_NE(Code(L"DeleteFile", {Text(At("link/victim"))}), 0);
    EXPECT_TRUE(fs::exists(outside / "victim"));
}

TEST_F(SystemPlugin, AFailedWriteLeavesTheOldFileWhole) {
    const fs::path file = At("old.txt");
    WriteBytes(file, "old content");
    // The folder's name differs from the file's by its suffix, so the neighbour `old.txt` also
    // shows whether the failed write touched anything beside its target.
    fs::create_directories(At("old.txt.d"));
    // A folder at the name cannot be replaced by a file: the write fails and the folder stays.
    EXPECT_NE(Code(L"WriteFile", {Text(At("old.txt.d")), StringValue(L"new")}), 0);
    EXPECT_TRUE(fs::is_directory(At("old.txt.d")));
    EXPECT_EQ(ReadBytes(file), "old content");
    EXPECT_EQ(Code(L"WriteFile", {Text(file), StringValue(L"new content")}), 0);
    EXPECT_EQ(ReadBytes(file), "new content");
    // Runs after one failed and one successful write, so neither may leave behind an entry with
    // `.tmp-` in its name. The streamed path names the leftover if there is one.
    for (const auto& entry : fs::directory_iterator(At(""))) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
}

struct MoveCase {
    const char* name;
    // A function and not a ready value, so the variable is built while the test runs, not when the
    // table is registered during static initialization.
    std::function<ScriptVariable()> options;  // null: not passed
    std::int32_t code;
    const char* logged;  // "" when nothing is expected
};
class MoveTable : public SystemPlugin, public ::testing::WithParamInterface<MoveCase> {};

// The two files hold different texts, so the content of `to` tells the outcome: `source` after
// code 0, `target` after a refusal. Both are written afresh for each row, as every row has its own
// root.
TEST_P(MoveTable, OptionsMapOntoTheRename) {
    const MoveCase& c = GetParam();
    VerboseLog log;
    WriteBytes(At("from"), "source");
    WriteBytes(At("to"), "target");
    std::vector<ScriptVariable> args = {Text(At("from")), Text(At("to"))};
    // An empty function leaves two arguments, which is a different call from passing a third one
    // that is ignored.
    if (c.options) args.push_back(c.options());
    EXPECT_EQ(Code(L"Move", args), c.code);
    EXPECT_EQ(ReadBytes(At("to")), c.code == 0 ? "source" : "target");
    if (*c.logged != '\0') {
        EXPECT_TRUE(Contains(log.Messages(), c.logged));
    }
}

// Without options an existing target gives 183. The misspelt word and the boolean end with that
// same code, since both are ignored with a log line and the move runs on defaults. Integer 1 lets
// the move replace the target, as the word `replaceexisting` does. Blanks around `|` are accepted,
// and a delayed move that names a destination is answered with 50.
INSTANTIATE_TEST_SUITE_P(
    Options, MoveTable,
    ::testing::Values(
        MoveCase{"NoOptions", nullptr, 183, ""},
        MoveCase{"WordsWithBlanks", [] { return StringValue(L"replaceexisting | copyallowed"); }, 0, ""},
        MoveCase{"WrongCaseWord", [] { return StringValue(L"ReplaceExisting"); }, 183,
                 "Unknown Move flag 'ReplaceExisting' was ignored"},
        MoveCase{"IntegerFlags", [] { return IntValue(1); }, 0, ""},
        MoveCase{"WriteThrough", [] { return StringValue(L"replaceexisting|writethrough"); }, 0, ""},
        MoveCase{"BoolOptions", [] { return BoolValue(true); }, 183,
                 "Invalid type (2) for options: Move operation will use defaults (0)"},
        MoveCase{"DelayWithDestination", [] { return StringValue(L"delayuntilreboot"); }, 50, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The empty destination together with `delayuntilreboot` turns the move into a scheduled deletion,
// which is read back from the pending list. Leaving out both the destination and the option gives
// 87.
TEST_F(SystemPlugin, MoveWithoutDestinationSchedulesTheDeletion) {
    WriteBytes(At("later"), "x");
    EXPECT_EQ(Code(L"Move", {Text(At("later")), StringValue(L""), StringValue(L"delayuntilreboot")}), 0);
    std::vector<fs::path> entries;
    int error = 0;
    ASSERT_TRUE(platform::ReadPendingDeletes(entries, error)) << error;
    // Must stop the test on a mismatch, because the next line indexes the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0], At("later"));
    EXPECT_EQ(Code(L"Move", {Text(At("later"))}), 87);
}

// The order matters: a folder with content is refused with 145, its file is deleted, a second
// delete of that file reports 2, and only then can the empty folder go without the recursive
// argument.
TEST_F(SystemPlugin, DeleteFolderAndDeleteFile) {
    WriteBytes(At("full/file"), "x");
    EXPECT_EQ(Code(L"DeleteFolder", {Text(At("full"))}), 145);
    EXPECT_EQ(Code(L"DeleteFile", {Text(At("full/file"))}), 0);
    EXPECT_EQ(Code(L"DeleteFile", {Text(At("full/file"))}), 2);
    EXPECT_EQ(Code(L"DeleteFolder", {Text(At("full"))}), 0);
    WriteBytes(At("again/a/b"), "x");
    EXPECT_EQ(Code(L"DeleteFolder", {Text(At("again")), BoolValue(true)}), 0);
    EXPECT_EQ(Code(L"DeleteFolder", {Text(At("again")), BoolValue(true)}), 0);  // gone counts as removed
    EXPECT_FALSE(fs::exists(At("again")));
}

// The path runs through a regular file, so the delete hits a real error. A path that is merely
// gone would not do, because a recursive delete counts that as success.
TEST_F(SystemPlugin, ARecursiveDeleteThatFailsThrowsTheRemoveAllError) {
    WriteBytes(At("file"), "x");
    ScriptVariable result;
    std::vector<ScriptVariable> args = {Text(At("file/below")), BoolValue(true)};
    EXPECT_FALSE(plugin->Execute(L"DeleteFolder", result, 2, args.data()));
    // The failure text is fetched by a second call on the same plug-in, which keeps the message of
    // the failed one.
    EXPECT_NE(TextOf(Call(*plugin, L"GetLastErrorMessage")).find(L"remove_all"), std::wstring::npos);
}

// The text is 36 characters plus two braces, 38 in all. Index 15 follows the brace, 8 digits, a
// dash, 4 digits and a dash (1+8+1+4+1), which is where a GUID holds its version digit.
TEST_F(SystemPlugin, GuidsAreRandomVersionFour) {
    const std::wstring first = TextOf(Call(*plugin, L"CreateGUID"));
    const std::wstring second = TextOf(Call(*plugin, L"CreateGUID"));
    // Stops the test on a wrong length, so that the fixed index below stays inside the string.
    ASSERT_EQ(first.size(), 38u);
    EXPECT_EQ(first.front(), L'{');
    EXPECT_EQ(first.back(), L'}');
    EXPECT_EQ(first[15], L'4');
    EXPECT_NE(first.find_first_of(L"89AB", 20), std::wstring::npos);
    EXPECT_EQ(first.find_first_of(L"abcdef"), std::wstring::npos);
    EXPECT_NE(first, second);
}

TEST_F(SystemPlugin, GeoIsTheTerritoryOfTheRegionalFormat) {
    platform::SetLocaleVariablesForTesting(platform::LocaleVariables{{"LANG", "en_GB.UTF-8"}});
    EXPECT_EQ(TextOf(Call(*plugin, L"GetGeo")), L"GB");
    // An empty set of variables is still an override: no locale is named at all, so there is no
    // territory to return and the call has to fail.
    platform::SetLocaleVariablesForTesting(platform::LocaleVariables{});
    ScriptVariable result;
    EXPECT_FALSE(plugin->Execute(L"GetGeo", result, 0, nullptr));
    EXPECT_EQ(TextOf(Call(*plugin, L"GetLastErrorMessage")), L"GetGeo failed");
}

TEST_F(SystemPlugin, PlatformFollowsTheMachineArchitecture) {
    EXPECT_EQ(TextOf(Call(*plugin, L"GetPlatform")), L"x64");
    platform::MachineFacts facts;
    facts.architecture = platform::ProcessorArchitecture::X86;
    ASSERT_EQ(platform::SetMachineFacts(facts), 0);
    // The same plug-in object is asked again after the facts change, so the architecture may not
    // be remembered from construction or from the first call.
    EXPECT_EQ(TextOf(Call(*plugin, L"GetPlatform")), L"Win32");
}

TEST_F(SystemPlugin, ReadFileOfAMissingFileIsEmptyAndDeprecatedMethodsOnlyLog) {
    VerboseLog log;
    // A missing file is not a failed call: the result is still a string, just an empty one.
    ScriptVariable read = Call(*plugin, L"ReadFile", {Text(At("missing"))});
    EXPECT_EQ(read.type, ScriptVariableType_String);
    EXPECT_EQ(TextOf(read), L"");
    Call(*plugin, L"LaunchProcess", {StringValue(L"/bin/true")});
    Call(*plugin, L"GetProcessStatus", {IntValue(1)});
    ScriptVariable result;
    // The deprecated methods still check their input. A missing argument and an empty path fail,
    // while the well-formed calls above succeed without doing more than logging.
    EXPECT_FALSE(plugin->Execute(L"GetProcessStatus", result, 0, nullptr));
    std::vector<ScriptVariable> empty = {StringValue(L"")};
    EXPECT_FALSE(plugin->Execute(L"LaunchProcess", result, 1, empty.data()));
    // Both failing calls above set the message, so this must follow the LaunchProcess one directly
    // to see its text.
    EXPECT_EQ(TextOf(Call(*plugin, L"GetLastErrorMessage")), L"LaunchProcess failed");
    const auto messages = log.Messages();
    EXPECT_TRUE(Contains(messages, "Deprecated method: LaunchProcess"));
    EXPECT_TRUE(Contains(messages, "Deprecated method: GetProcessStatus"));
    EXPECT_TRUE(Contains(messages, "Invalid (empty) path"));
}

TEST_F(SystemPlugin, KnownFoldersResolveByNameAndOtherTextsStay) {
    const std::wstring programData = TextOf(Call(*plugin, L"GetKnownFolder", {StringValue(L"$(FOLDERID_ProgramData)")}));
    // Checked first, because the comparisons below would also hold if every lookup returned empty
    // text.
    EXPECT_FALSE(programData.empty());
    // Text after the folder token is dropped, so `\file.txt` does not appear in the answer. The
    // GUID form below names the same folder, and text that is neither form comes back unchanged.
    EXPECT_EQ(TextOf(Call(*plugin, L"GetKnownFolder", {StringValue(L"$(FOLDERID_ProgramData)\\file.txt")})),
              programData);
    EXPECT_EQ(TextOf(Call(*plugin, L"GetKnownFolder", {StringValue(L"{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}")})),
              programData);
    EXPECT_EQ(TextOf(Call(*plugin, L"GetKnownFolder", {StringValue(L"/opt/some")})), L"/opt/some");
}

}  // namespace
}  // namespace system_plugin_test
