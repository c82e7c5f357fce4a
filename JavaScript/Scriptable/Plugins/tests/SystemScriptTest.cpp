/*
 * Runs JavaScript snippets against the system plug-in in each available script engine and compares
 * the text they return and the files they leave behind. Each table row holds a setup step, a
 * script body, the expected text and a final check, and one parameterized test takes every row
 * through these in that order. Two further suites reuse the fixture but take just the engine from
 * the parameter, because they change the locale between runs or need a second file system.
 * Expected values are text, so scripts join several answers with commas.
 */
#include "JavaScript/Scriptable/Plugins/tests/ScriptedPlugins.h"
#include "platform/language/UserLanguage.h"
#include "platform/pendingdelete/PendingDelete.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace system_script_test {
namespace {

using namespace Corvane::Script;
using namespace Corvane::Script::plugin_testing;
namespace fs = std::filesystem;

// Files laid out before the script runs and what must hold after it, both under the case's folder `work`;
// `outside` is a folder beside it that links point to.
struct SystemCase {
    const char* name;
    // The test creates `outside` beforehand but not `work`, so a setup that puts a link into
    // `work` has to create the folder itself.
    std::function<void(const fs::path& work, const fs::path& outside)> before;
    // Runs as the rest of a script whose first lines define `s` and `base`, and must return its
    // answer. Backslashes are doubled once for C++ and once for JavaScript, so four of them here
    // make one in the path.
    const char* body;  // `s` is the system plug-in, `base` the case's folder
    const wchar_t* expected;
    // Runs after the script even when its text did not match, since that comparison does not end
    // the test.
    std::function<void(const fs::path& work, const fs::path& outside)> after;
};
// Found by GoogleTest through the argument's type, so a failure shows the row's name and not the
// raw bytes of the struct.
void PrintTo(const SystemCase& c, std::ostream* out) { *out << c.name; }

// Serves as setup and as final check, so rows without files need no null test before the call.
void NoFiles(const fs::path&, const fs::path&) {}

// The different contents let Moved and NotMoved tell which file ended up at `to`.
void SourceAndTarget(const fs::path& work, const fs::path&) {
    WriteBytes(work / "from", "source");
    WriteBytes(work / "to", "target");
}
void Moved(const fs::path& work, const fs::path&) {
    EXPECT_EQ(ReadBytes(work / "to"), "source");
    EXPECT_FALSE(fs::exists(work / "from"));
}
// Checks both ends, since a refused move must neither overwrite the target nor lose the source.
void NotMoved(const fs::path& work, const fs::path&) {
    EXPECT_EQ(ReadBytes(work / "to"), "target");
    EXPECT_EQ(ReadBytes(work / "from"), "source");
}
// Needs a setup that wrote `keep` to the victim. A script that wrote or deleted through a link
// would change or remove that text.
void VictimKept(const fs::path&, const fs::path& outside) { EXPECT_EQ(ReadBytes(outside / "victim"), "keep"); }

// Row names become part of the test names, so they must be unique and use only letters, digits and
// underscores. The first row is also used as a filler by the two suites further down, so the table
// may not be empty. Rows that try a step twice return both codes: deleting `full` gives
// `145,0,2,0`, that is folder not empty, file deleted, file gone, folder deleted.
const SystemCase kCases[] = {
    {"WriteFileMakesTheFoldersAndWritesUtf8", NoFiles,
     "return String(s.WriteFile(base + '/deep/er/q.json', '\\u00e4'));", L"0",
     [](const fs::path& work, const fs::path&) { EXPECT_EQ(ReadBytes(work / "deep/er/q.json"), "\xC3\xA4"); }},
    {"WriteFileTakesBackslashesAndReadFileReadsItBack", NoFiles,
     "var p = base + '\\\\win\\\\sub\\\\f.txt';\r\n"
     "return [s.WriteFile(p, 'caf\\u00e9'), s.ReadFile(p) === 'caf\\u00e9'].join(',');",
     L"0,true", [](const fs::path& work, const fs::path&) { EXPECT_EQ(ReadBytes(work / "win/sub/f.txt"), "caf\xC3\xA9"); }},
    {"WriteFileOfNothingLeavesAnEmptyFile", [](const fs::path& work, const fs::path&) { WriteBytes(work / "e", "old"); },
     "return String(s.WriteFile(base + '/e', ''));", L"0",
     [](const fs::path& work, const fs::path&) {
         // Existence is checked on its own, so the row does not depend on how ReadBytes treats a
         // missing file.
         EXPECT_TRUE(fs::exists(work / "e"));
         EXPECT_EQ(ReadBytes(work / "e"), "");
     }},
    {"WriteFileWithAnEmptyPathIs87", NoFiles, "return String(s.WriteFile('', 'x'));", L"87", NoFiles},
    {"WriteFileNeverFollowsALinkOnTheWay",
     [](const fs::path& work, const fs::path& outside) {
         WriteBytes(outside / "victim", "keep");
         fs::create_directories(work);
         // The link is a folder on the way to the file, not the last name in the path. The script
         // reports `refused` for any code but 0, so the row does not fix which error is returned.
         fs::create_directory_symlink(outside, work / "link");
     },
     "var code = s.WriteFile(base + '/link/victim', 'x');\r\n"
     "return code === 0 ? 'written' : 'refused';",
     L"refused", VictimKept},
    {"WriteFileReplacesALinkAtItsName",
     [](const fs::path& work, const fs::path& outside) {
         WriteBytes(outside / "victim", "keep");
         fs::create_directories(work);
         // Here the link is the last name in the path, which a write may replace. The final check
         // looks at three things: the victim is unchanged, the name is no longer a link, and the
         // new text is there.
         fs::create_symlink(outside / "victim", work / "named");
     },
     "return String(s.WriteFile(base + '/named', 'new'));", L"0",
     [](const fs::path& work, const fs::path& outside) {
         VictimKept(work, outside);
         EXPECT_FALSE(fs::is_symlink(work / "named"));
         EXPECT_EQ(ReadBytes(work / "named"), "new");
     }},
    {"AFailedWriteLeavesTheOldContentWhole",
     [](const fs::path& work, const fs::path&) {
         WriteBytes(work / "old.txt", "old content");
         // A folder at the target name makes the write fail. `old.txt` beside it must keep its
         // content, which the script itself reads back.
         fs::create_directories(work / "taken");
     },
     "var failed = s.WriteFile(base + '/taken', 'new') !== 0;\r\n"
     "return [failed, s.ReadFile(base + '/old.txt')].join(',');",
     L"true,old content",
     [](const fs::path& work, const fs::path&) {
         EXPECT_TRUE(fs::is_directory(work / "taken"));
         // A failed write may not leave its temporary file in the folder.
         for (const auto& entry : fs::directory_iterator(work)) {
             EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
         }
     }},
    {"ReadFileOfAMissingFileIsTheEmptyString", NoFiles, "return show(s.ReadFile(base + '/missing'));", L"string:",
     NoFiles},
    {"MoveWithoutOptionsKeepsAnExistingTarget", SourceAndTarget,
     "return String(s.Move(base + '/from', base + '/to'));", L"183", NotMoved},
    {"MoveOptionWordsLoseTheirBlanks", SourceAndTarget,
     "return String(s.Move(base + '/from', base + '/to', 'replaceexisting | copyallowed'));", L"0", Moved},
    {"MoveOptionWordsAreCaseSensitive", SourceAndTarget,
     "return String(s.Move(base + '/from', base + '/to', 'ReplaceExisting'));", L"183", NotMoved},
    {"MoveTakesIntegerFlags", SourceAndTarget, "return String(s.Move(base + '/from', base + '/to', 1));", L"0", Moved},
    {"MoveWritesThrough", SourceAndTarget,
     "return String(s.Move(base + '/from', base + '/to', 'replaceexisting|writethrough'));", L"0", Moved},
    {"MoveIgnoresOptionsOfAnotherType", SourceAndTarget,
     "return String(s.Move(base + '/from', base + '/to', true));", L"183", NotMoved},
    {"MoveDelayedWithADestinationIsNotSupported", SourceAndTarget,
     "return String(s.Move(base + '/from', base + '/to', 'delayuntilreboot'));", L"50", NotMoved},
    {"MoveDelayedWithoutADestinationSchedulesTheDeletion",
     [](const fs::path& work, const fs::path&) { WriteBytes(work / "later", "x"); },
     "return [s.Move(base + '/later', '', 'delayuntilreboot'), s.Move(base + '/later')].join(',');", L"0,87",
     [](const fs::path& work, const fs::path&) {
         std::vector<fs::path> entries;
         int error = 0;
         ASSERT_TRUE(platform::ReadPendingDeletes(entries, error)) << error;
         // Has to end the check on a mismatch, because the next line reads the first entry.
         ASSERT_EQ(entries.size(), 1u);
         EXPECT_EQ(entries[0], work / "later");
         // Move only schedules the deletion, so the file must still be there after the script has
         // ended.
         EXPECT_TRUE(fs::exists(work / "later"));
     }},
    {"DeleteFileAndDeleteFolder", [](const fs::path& work, const fs::path&) { WriteBytes(work / "full/file", "x"); },
     "var p = base + '/full';\r\n"
     "return [s.DeleteFolder(p), s.DeleteFile(p + '/file'), s.DeleteFile(p + '/file'), s.DeleteFolder(p)].join(',');",
     L"145,0,2,0", [](const fs::path& work, const fs::path&) { EXPECT_FALSE(fs::exists(work / "full")); }},
    {"ARecursiveDeleteRemovesLinksNotWhatTheyPointTo",
     [](const fs::path& work, const fs::path& outside) {
         WriteBytes(outside / "victim", "keep");
         WriteBytes(work / "tree/sub/file", "x");
         // Relies on the line above having created `tree/sub`, the folder that holds the link.
         fs::create_directory_symlink(outside, work / "tree/sub/out");
     },
     "return [s.DeleteFolder(base + '/tree', true), s.DeleteFolder(base + '/tree', true)].join(',');", L"0,0",
     [](const fs::path& work, const fs::path& outside) {
         VictimKept(work, outside);
         // The script deletes the tree twice and expects `0,0`, as a folder that is already gone
         // counts as removed.
         EXPECT_FALSE(fs::exists(work / "tree"));
     }},
    {"AFailedRecursiveDeleteThrowsTheRemoveAllError",
     [](const fs::path& work, const fs::path&) { WriteBytes(work / "file", "x"); },
     "var f = failure(s, function () { s.DeleteFolder(base + '/file/below', true); });\r\n"
     "return f.indexOf('threw:') === 0 && f.indexOf('remove_all') > 0 ? 'remove_all' : f;",
     L"remove_all", NoFiles},
    {"DeleteFileThroughALinkedFolderFails",
     [](const fs::path& work, const fs::path& outside) {
         WriteBytes(outside / "victim", "keep");
         fs::create_directories(work);
         // The setup matches the write through a linked folder, but here a delete is tried, which
         // has to be refused in the same way.
         fs::create_directory_symlink(outside, work / "link");
     },
     "return s.DeleteFile(base + '/link/victim') !== 0 ? 'refused' : 'deleted';", L"refused", VictimKept},
    {"GuidsAreRandomVersionFourInBraces", NoFiles,
     "var g = s.CreateGUID();\r\n"
     "return [g.length, g.charAt(0), g.charAt(37), g.charAt(15), /^\\{[0-9A-F-]+\\}$/.test(g),\r\n"
     "        '89AB'.indexOf(g.charAt(20)) >= 0, g !== s.CreateGUID()].join(',');",
     L"38,{,},4,true,true,true", NoFiles},
    {"PlatformOfThisMachine", NoFiles, "return s.GetPlatform();", L"x64", NoFiles},
    {"KnownFoldersByNameAndGuidAndOtherTextsStay", NoFiles,
     "var byName = s.GetKnownFolder('$(FOLDERID_ProgramData)');\r\n"
     "return [byName.length > 0, byName === s.GetKnownFolder('$(FOLDERID_ProgramData)\\\\file.txt'),\r\n"
     "        byName === s.GetKnownFolder('{62AB5D82-FDC1-4DC3-A9DD-070D1D495D97}'),\r\n"
     "        s.GetKnownFolder('/opt/some')].join(',');",
     L"true,true,true,/opt/some", NoFiles},
    {"AFileWithoutVersionHasNone", [](const fs::path& work, const fs::path&) { WriteBytes(work / "plain", "x"); },
     "return show(s.GetFileVersion(base + '/plain'));", L"string:", NoFiles},
    {"DeprecatedProcessMethodsDoNothing", NoFiles,
     "return [show(s.LaunchProcess('/bin/true')), show(s.GetProcessStatus(1)), show(s.WaitForProcess(1, 2)),\r\n"
     "        failure(s, function () { s.LaunchProcess(''); }),\r\n"
     "        failure(s, function () { s.GetProcessStatus(); })].join(',');",
     L"empty,empty,empty,threw:LaunchProcess failed,"
     L"threw:Incorrect number of parameters or invalid types. Number of parameters passed: 0",
     NoFiles},
    {"Identity", NoFiles, "return [s.GetName(), s.GetVersion()].join(',');", L"System Plugin,6", NoFiles},
};

// Turns a path into a single-quoted JavaScript literal that can be pasted into a script.
std::string JsString(const fs::path& path) {
    std::string quoted = "'";
    for (char c : path.string()) {
        // Without the extra backslash a quote would end the literal early and a backslash would
        // start an escape. The path `/a'b` becomes `'/a\'b'`, and other characters are copied as
        // they are.
        if (c == '\\' || c == '\'') quoted += '\\';
        quoted += c;
    }
    return quoted + "'";
}

// The parameter pairs an engine with a table row. The derived suites inherit this type, so they
// also receive a row, although their tests read just the engine.
class SystemScript : public ::testing::TestWithParam<std::tuple<const wchar_t*, SystemCase>> {
protected:
    // Clears the locale override that GeoScript sets, also when one of its assertions has ended
    // the test early.
    ~SystemScript() override { platform::SetLocaleVariablesForTesting(std::nullopt); }

    platform::testing::TestMachineRoot root;
};

// Files are prepared before the engine starts and checked while it is still alive, so the final
// check sees what the script left without any help from teardown.
TEST_P(SystemScript, AnswersAsTheNativeCallsDoOnRealFiles) {
    const auto& [engine, c] = GetParam();
    const fs::path work = root.Path() / "work";
    const fs::path outside = root.Path() / "outside";
    fs::create_directories(outside);
    c.before(work, outside);
    ScriptedPlugins plugins(engine);
    // Ends the test if the engine did not come up, as running the script would then only add
    // misleading failures.
    ASSERT_TRUE(plugins.Ready());
    // The prelude and the body form one script, which is how the body can use `s` and `base`. The
    // path goes through JsString so that its characters cannot break the literal.
    EXPECT_EQ(plugins.Run("var s = PluginFactory.Create('system');\r\nvar base = " + JsString(work) + ";\r\n" + c.body),
              c.expected);
    c.after(work, outside);
}

// Crosses every engine with every row, so a new row is run in each engine without further changes.
INSTANTIATE_TEST_SUITE_P(Cases, SystemScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::ValuesIn(kCases)),
                         EngineCaseName<SystemCase>);

// A suite of its own, because a test added to SystemScript would be run once for every table row.
class GeoScript : public SystemScript {};

TEST_P(GeoScript, TheTerritoryOfTheRegionalFormatOrTheFailure) {
    ScriptedPlugins plugins(std::get<0>(GetParam()));
    ASSERT_TRUE(plugins.Ready());
    // Set after the engine is ready and changed between the runs, so GetGeo has to read the locale
    // when it is called. Each run also creates its plug-in anew.
    platform::SetLocaleVariablesForTesting(platform::LocaleVariables{{"LANG", "en_GB.UTF-8"}});
    EXPECT_EQ(plugins.Run("return PluginFactory.Create('system').GetGeo();"), L"GB");
    // LC_ALL outranks LANG, so the answer is AT although LANG names GB.
    platform::SetLocaleVariablesForTesting(platform::LocaleVariables{{"LC_ALL", "de_AT.UTF-8"}, {"LANG", "en_GB"}});
    EXPECT_EQ(plugins.Run("return PluginFactory.Create('system').GetGeo();"), L"AT");
    // With no variable set there is no territory, and the script sees the failure as a thrown
    // error, which `failure` turns into text.
    platform::SetLocaleVariablesForTesting(platform::LocaleVariables{});
    EXPECT_EQ(plugins.Run("var s = PluginFactory.Create('system');\r\n"
                          "return failure(s, function () { s.GetGeo(); });"),
              L"threw:GetGeo failed");
}

// The single row only fills the second half of the parameter, giving one test per engine. The name
// is therefore built from the engine alone.
INSTANTIATE_TEST_SUITE_P(Engines, GeoScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::Values(kCases[0])),
                         [](const auto& info) { return EngineLabel(std::get<0>(info.param)); });

// A folder on another file system than the machine root (the shared-memory one), removed at the end; empty when
// this machine has none.
class OtherVolumeFolder {
public:
    // Leaves the path empty when a folder cannot be examined, when both lie on the same device, or
    // when no folder can be made. Callers must check for that before using it.
    explicit OtherVolumeFolder(const fs::path& machineRoot) {
        std::error_code error;
        const fs::path base = "/dev/shm";
        struct stat rootStatus {};
        struct stat baseStatus {};
        // Equal device numbers mean the same file system, where a plain rename would work and the
        // copying would never be put to the test.
        if (::stat(machineRoot.c_str(), &rootStatus) != 0 || ::stat(base.c_str(), &baseStatus) != 0 ||
            rootStatus.st_dev == baseStatus.st_dev) {
            return;
        }
        // mkdtemp replaces the six X characters in the string it is given, so the name must be a
        // writable copy. It is stored only once the folder exists, so the destructor removes
        // nothing it did not create.
        std::string name = (base / "qdx-move-XXXXXX").string();
        if (::mkdtemp(name.data()) != nullptr) path_ = name;
    }
    ~OtherVolumeFolder() {
        std::error_code error;
        // The overload with an error code reports a failed removal there instead of throwing file
        // system errors out of the destructor.
        if (!path_.empty()) fs::remove_all(path_, error);
    }
    const fs::path& Path() const { return path_; }

private:
    fs::path path_;
};

class MoveAcrossVolumesScript : public SystemScript {};

TEST_P(MoveAcrossVolumesScript, CopiesOnlyWhenAllowed) {
    const fs::path work = root.Path() / "work";
    // Declared before the engine, so it is destroyed after it and the folder is still there while
    // scripts can run.
    OtherVolumeFolder other(root.Path());
    // Having no second file system is a property of the machine, not a failure. The skip also
    // leaves the function, so no path is built from the empty one.
    if (other.Path().empty()) GTEST_SKIP() << "no second file system to move to";
    WriteBytes(work / "from", "source");
    ScriptedPlugins plugins(std::get<0>(GetParam()));
    ASSERT_TRUE(plugins.Ready());
    const std::string paths =
        "var from = " + JsString(work / "from") + ";\r\nvar to = " + JsString(other.Path() / "to") + ";\r\n";
    // One script makes both moves in order. The first has no options and must fail with 17 leaving
    // the source in place, or the second, which allows copying, would have nothing to move.
    EXPECT_EQ(plugins.Run(paths + "var s = PluginFactory.Create('system');\r\n"
                                  "return [s.Move(from, to), s.Move(from, to, 'copyallowed|writethrough')].join(',');"),
              L"17,0");
    EXPECT_EQ(ReadBytes(other.Path() / "to"), "source");
    // A copy across file systems leaves the source behind unless it is deleted afterwards, so its
    // absence shows that the move was completed.
    EXPECT_FALSE(fs::exists(work / "from"));
}

// As for the locale suite, the row is a filler and each engine runs the test once.
INSTANTIATE_TEST_SUITE_P(Engines, MoveAcrossVolumesScript,
                         ::testing::Combine(::testing::ValuesIn(ScriptEngines()), ::testing::Values(kCases[0])),
                         [](const auto& info) { return EngineLabel(std::get<0>(info.param)); });

}  // namespace
}  // namespace system_script_test
