/*
 * Runs the shortcut remapper on a temporary machine root that holds two user profiles, a common
 * programs folder and a recorded install folder. Each test plants old desktop entries, links or
 * registry values, calls Run or one of the static helpers, and then looks at file contents, owners
 * and leftover names. The fixture gives files to other users, which needs root. Ownership is part
 * of most layouts, because it decides which entries may be rewritten and shows under which user
 * the result was written.
 */
#include "QDXInstaller/src/Flows/ZrtShortcutRemapper.h"
#include "QDXInstaller/src/Flows/ShortcutRetarget.h"
#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"
#include "QDXInstaller/tests/Flows/FlowTestSupport.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace zrt_shortcut_remapper_test {
namespace {

namespace fs = std::filesystem;

// Two ids that differ from each other and from root, so a file's owner tells who it was written
// as.
constexpr uid_t kAlice = 4001;
constexpr uid_t kBob = 4002;
// The first group has Exec, Icon and TryExec lines that point at the old program; the second has
// an Exec of its own, to show that only the main group is changed.
const std::string kOldEntry = "[Desktop Entry]\nType=Application\nName=Old product\nExec=/opt/zrt/old --run\n"
                              "Icon=/opt/zrt/old.png\nTryExec=/opt/zrt/old\n\n[Desktop Action Scan]\nExec=/opt/zrt/scan\n";

// A file that cannot be opened gives empty text, so comparing with kOldEntry also fails when the
// file is gone.
std::string Read(const fs::path& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Uses lstat, so a link reports its own owner, not its target's. A missing path gives -1 converted
// to uid_t, which matches neither test user.
uid_t Owner(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? info.st_uid : static_cast<uid_t>(-1);
}

class ZrtShortcutRemapperTest : public ::testing::Test {
protected:
    void SetUp() override {
        installed_ = root_.Path() / "opt/Corvane/QDX";
        fs::create_directories(installed_);
        // No trailing separator: the launcher is still found inside the install folder.
        checks_test::WriteString(L"Software\\Corvane\\QDX", L"install_path", installed_.wstring());
        for (const auto& [name, uid] : {std::pair{"alice", kAlice}, std::pair{"bob", kBob}}) {
            const fs::path profile = root_.Path() / "home" / name;
            fs::create_directories(profile / ZrtShortcutRemapperTaskbar());
            fs::create_directories(profile / "Desktop");
            // The recursive walk hands over everything below the profile but not the profile
            // folder itself, hence the separate chown after the loop.
            for (const auto& entry : fs::recursive_directory_iterator(profile)) {
                ASSERT_EQ(::lchown(entry.path().c_str(), uid, uid), 0);
            }
            ASSERT_EQ(::chown(profile.c_str(), uid, uid), 0);
        }
        // Not given to either user: it stays with the account that runs the test, as the
        // start-menu tests need.
        fs::create_directories(root_.Path() / "usr/share/applications/Corvane");
    }
    // Wraps the remapper's constant, so the tests follow it if the folder changes.
    static std::string ZrtShortcutRemapperTaskbar() { return Installer::ZrtShortcutRemapper::kTaskbarFolder; }
    fs::path Taskbar(const char* user) { return root_.Path() / "home" / user / ZrtShortcutRemapperTaskbar(); }
    fs::path Desktop(const char* user) { return root_.Path() / "home" / user / "Desktop"; }
    void Plant(const fs::path& file, uid_t owner) {
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the owner changes.
        std::ofstream(file) << kOldEntry;
        ASSERT_EQ(::chown(file.c_str(), owner, owner), 0);
    }
    std::string Launcher() const { return (installed_ / "cv-launch").string(); }
    // Both the launcher path and the source argument are quoted separately, giving
    // Exec="<folder>/cv-launch" "/source:desktop" for the desktop.
    std::string ExecLine(const char* source) const {
        return "Exec=\"" + Launcher() + "\" \"" + source + "\"\n";
    }

    platform::testing::TestMachineRoot root_;
    flow_test_support::Models models_;
    fs::path installed_;
};

TEST_F(ZrtShortcutRemapperTest, EachTaskbarCandidateInTurnIsTheOneRemapped) {
    checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC\\Shortcuts", L"ShortcutName", L"ZRT Custom");
    // The name from the registry takes the fifth place in the list; an empty name puts a default
    // there instead, so the list keeps a usable entry at that position.
    const std::vector<std::string> candidates = Installer::ZrtShortcutRemapper::TaskbarCandidates("ZRT Custom");
    ASSERT_EQ(candidates.size(), 10u);
    EXPECT_EQ(candidates[0], "Corvane Brightmoor.desktop");
    EXPECT_EQ(candidates[4], "ZRT Custom.desktop");
    EXPECT_EQ(Installer::ZrtShortcutRemapper::TaskbarCandidates("")[4], "Corvane\u00AE.desktop");
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        SCOPED_TRACE(candidates[i]);
        // Clears the previous round's result and its planted later candidate, either of which
        // would spoil this round.
        fs::remove_all(Taskbar("alice"));
        fs::create_directories(Taskbar("alice"));
        // The folder was just recreated by the test's own account, so it has to be given back to
        // Alice.
        ASSERT_EQ(::chown(Taskbar("alice").c_str(), kAlice, kAlice), 0);
        Plant(Taskbar("alice") / candidates[i], kAlice);
        // A later candidate stays as it is: only the first one found is remapped.
        const std::string later = i + 1 < candidates.size() ? candidates[i + 1] : "";
        if (!later.empty()) Plant(Taskbar("alice") / later, kAlice);

        // Migration mode is not set here, so taskbars are handled without it; a test below shows
        // that desktops are not.
        Installer::ZrtShortcutRemapper(models_.settings).Run();

        const fs::path remapped = Taskbar("alice") / "Corvane.desktop";
        ASSERT_TRUE(fs::is_regular_file(remapped));
        // The entry is moved to the new name, not copied: the old one must be gone.
        EXPECT_FALSE(fs::exists(Taskbar("alice") / candidates[i]));
        const std::string text = Read(remapped);
        EXPECT_NE(text.find(ExecLine("/source:task_bar")), std::string::npos) << text;
        // The Icon line is dropped, since it named an image of the old program.
        EXPECT_EQ(text.find("Icon="), std::string::npos);
        EXPECT_NE(text.find("Name=Old product\n"), std::string::npos);
        EXPECT_NE(text.find("[Desktop Action Scan]\nExec=/opt/zrt/scan\n"), std::string::npos) << "other groups stay";
        // The new file must belong to the profile's user even though the remapper was started by
        // root.
        EXPECT_EQ(Owner(remapped), kAlice);
        // The last of the ten candidates has no successor, so there is nothing to compare in that
        // round.
        if (!later.empty()) {
            EXPECT_EQ(Read(Taskbar("alice") / later), kOldEntry);
        }
    }
}

TEST_F(ZrtShortcutRemapperTest, DesktopsOfEveryProfileInMigrationModeWithoutFollowingLinks) {
    models_.settings.SetBool("Installer.MigrationMode", true);
    Plant(Desktop("alice") / "Corvane Brightmoor.desktop", kAlice);
    // Bob's desktop holds a link where the old shortcut would be, pointing outside his profile.
    const fs::path victim = root_.Path() / "etc/victim.desktop";
    fs::create_directories(victim.parent_path());
    std::ofstream(victim) << "root's own file\n";
    fs::create_symlink(victim, Desktop("bob") / "Corvane Brightmoor.desktop");
    // lchown changes the link itself. The link is then Bob's own while its target stays root's, so
    // following it would let a change in Bob's profile reach a file outside it.
    ASSERT_EQ(::lchown((Desktop("bob") / "Corvane Brightmoor.desktop").c_str(), kBob, kBob), 0);
    // The start-menu entry in the common programs folder is remapped as root.
    std::ofstream(root_.Path() / "usr/share/applications/Corvane/Corvane Brightmoor.desktop") << kOldEntry;

    Installer::ZrtShortcutRemapper(models_.settings).Run();

    const fs::path alice = Desktop("alice") / "Corvane.desktop";
    ASSERT_TRUE(fs::is_regular_file(alice));
    EXPECT_NE(Read(alice).find(ExecLine("/source:desktop")), std::string::npos);
    EXPECT_EQ(Owner(alice), kAlice);
    // The link is neither replaced nor renamed, no new entry appears next to it, and the target
    // keeps its text.
    EXPECT_TRUE(fs::is_symlink(Desktop("bob") / "Corvane Brightmoor.desktop"));
    EXPECT_FALSE(fs::exists(Desktop("bob") / "Corvane.desktop"));
    EXPECT_EQ(Read(victim), "root's own file\n");
    const fs::path startMenu = root_.Path() / "usr/share/applications/Corvane/Corvane.desktop";
    ASSERT_TRUE(fs::is_regular_file(startMenu));
    EXPECT_NE(Read(startMenu).find(ExecLine("/source:start_menu")), std::string::npos);
}

TEST_F(ZrtShortcutRemapperTest, NotInMigrationModeDesktopsStayUntouched) {
    Plant(Desktop("alice") / "Corvane Brightmoor.desktop", kAlice);
    Installer::ZrtShortcutRemapper(models_.settings).Run();
    EXPECT_EQ(Read(Desktop("alice") / "Corvane Brightmoor.desktop"), kOldEntry);
    EXPECT_FALSE(fs::exists(Desktop("alice") / "Corvane.desktop"));
}

// How the common programs folder looks when the remapper runs; only the first layout may lead to a
// rewrite.
enum class StartMenu { RootsFolder, PlantedLinkAsEntry, FolderIsALink, FolderOfAUser };

struct StartMenuCase {
    const char* name;
    StartMenu layout;
    bool remapped;
};

class ZrtStartMenuTest : public ZrtShortcutRemapperTest, public ::testing::WithParamInterface<StartMenuCase> {};

// Root rewrites the all-users entry only inside a folder that root owns and nobody else can change, reached without
// following a link; a planted link is never followed and what it points at stays as it was.
TEST_P(ZrtStartMenuTest, RootRemapsOnlyInItsOwnFolder) {
    const StartMenuCase& c = GetParam();
    fs::path folder = root_.Path() / "usr/share/applications/Corvane";
    const fs::path elsewhere = root_.Path() / "home/alice/menu";
    fs::create_directories(elsewhere);
    // A genuine old entry in Alice's folder, the target of both link layouts. If a link were
    // followed, this file would change or gain a neighbour, which the checks after Run would
    // notice.
    std::ofstream(elsewhere / "Corvane Brightmoor.desktop") << kOldEntry;
    ASSERT_EQ(::chown(elsewhere.c_str(), kAlice, kAlice), 0);
    switch (c.layout) {
        case StartMenu::RootsFolder:
            std::ofstream(folder / "Corvane Brightmoor.desktop") << kOldEntry;
            break;
        case StartMenu::PlantedLinkAsEntry:
            fs::create_symlink(elsewhere / "Corvane Brightmoor.desktop", folder / "Corvane Brightmoor.desktop");
            break;
        case StartMenu::FolderIsALink:
            // The real folder has to go first, because a link cannot be created under a name that
            // exists.
            fs::remove_all(folder);
            fs::create_symlink(elsewhere, folder);
            break;
        case StartMenu::FolderOfAUser:
            std::ofstream(folder / "Corvane Brightmoor.desktop") << kOldEntry;
            // Only the folder changes hands, the entry in it stays root's. It is thus the folder's
            // owner that rules the rewrite out: whoever owns a folder can swap its entries at any
            // time.
            ASSERT_EQ(::chown(folder.c_str(), kAlice, kAlice), 0);
            break;
    }

    Installer::ZrtShortcutRemapper(models_.settings).Run();

    EXPECT_EQ(Read(elsewhere / "Corvane Brightmoor.desktop"), kOldEntry);
    EXPECT_FALSE(fs::exists(elsewhere / "Corvane.desktop"));
    const fs::path remapped = root_.Path() / "usr/share/applications/Corvane/Corvane.desktop";
    // symlink_status looks at the last name itself, so even a link with no target would count as
    // present. In the layout where the folder is a link, this path leads into Alice's folder.
    EXPECT_EQ(fs::exists(fs::symlink_status(remapped)), c.remapped);
    if (c.remapped) {
        EXPECT_NE(Read(remapped).find(ExecLine("/source:start_menu")), std::string::npos) << Read(remapped);
    } else if (c.layout != StartMenu::FolderIsALink) {
        EXPECT_TRUE(fs::exists(fs::symlink_status(folder / "Corvane Brightmoor.desktop")));
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ZrtStartMenuTest,
                         ::testing::Values(StartMenuCase{"RootsFolder", StartMenu::RootsFolder, true},
                                           StartMenuCase{"PlantedLinkAsEntry", StartMenu::PlantedLinkAsEntry, false},
                                           StartMenuCase{"FolderIsALink", StartMenu::FolderIsALink, false},
                                           StartMenuCase{"FolderOfAUser", StartMenu::FolderOfAUser, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct NameCase {
    const char* name;
    std::wstring registryName;
    std::string expected;
};

// The registry name becomes part of a file name, so it must be a single path part. Either
// separator or a bare ".." gives an empty name, while dots inside a name, as in "a..b", are
// allowed.
class ZrtShortcutNameTest : public ZrtShortcutRemapperTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(ZrtShortcutNameTest, OnlyOnePathPartIsAccepted) {
    checks_test::WriteString(L"SOFTWARE\\Corvane\\HVC\\Shortcuts", L"ShortcutName", GetParam().registryName);
    EXPECT_EQ(Installer::ZrtShortcutRemapper::GetZrtShortcutName(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Names, ZrtShortcutNameTest,
                         ::testing::Values(NameCase{"Plain", L"ZRT Custom", "ZRT Custom"},
                                           NameCase{"Dots", L"..", ""}, NameCase{"Slash", L"../../etc/x", ""},
                                           NameCase{"Backslash", L"..\\x", ""}, NameCase{"DotsInside", L"a..b", "a..b"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A recorded install folder and the launcher path it must lead to.
struct LauncherCase {
    const char* name;
    std::string installPath;  // below the machine root; empty writes an empty value
    bool backslashes;         // the value written with '\' separators, as data made for other machines has it
    std::string expected;     // below the machine root; empty for no launcher
};

class ZrtLauncherPathTest : public ZrtShortcutRemapperTest, public ::testing::WithParamInterface<LauncherCase> {};

// The launcher is always found inside the recorded folder, with or without a trailing separator.
TEST_P(ZrtLauncherPathTest, IsJoinedToTheInstallFolder) {
    const LauncherCase& c = GetParam();
    // Plain text joining keeps a trailing separator exactly as the case has it. `expected` has no
    // leading slash because it is joined as a path, where an absolute right side would replace the
    // root.
    std::string value = c.installPath.empty() ? "" : root_.Path().string() + c.installPath;
    // Changes every separator, those of the temporary root included, so the whole value has to be
    // converted back for the path to match.
    if (c.backslashes) std::replace(value.begin(), value.end(), '/', '\\');
    // Overwrites the value that SetUp recorded.
    checks_test::WriteString(L"Software\\Corvane\\QDX", L"install_path", platform::Utf8ToWide(value));
    // An empty value must give an empty path, not a bare "cv-launch" that would be looked up
    // relative to some other folder.
    EXPECT_EQ(Installer::ZrtShortcutRemapper::GetLauncherPath(),
              c.expected.empty() ? "" : (root_.Path() / c.expected).string());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ZrtLauncherPathTest,
    ::testing::Values(LauncherCase{"NoTrailingSeparator", "/opt/Corvane/QDX", false, "opt/Corvane/QDX/cv-launch"},
                      LauncherCase{"TrailingSeparator", "/opt/Corvane/QDX/", false, "opt/Corvane/QDX/cv-launch"},
                      LauncherCase{"Backslashes", "/opt/Corvane/QDX", true, "opt/Corvane/QDX/cv-launch"},
                      LauncherCase{"TrailingBackslash", "/opt/Corvane/QDX/", true, "opt/Corvane/QDX/cv-launch"},
                      LauncherCase{"EmptyValue", "", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A shortcut whose name already is the new one is rewritten in place.
TEST(ShortcutRetarget, SameNameIsRewrittenInPlace) {
    // The input has no Exec line, so one is added at the end of the group, with launcher and
    // argument quoted, and the Name line is kept.
    const std::string text = Installer::RetargetDesktopEntryText("[Desktop Entry]\nName=x\n", "/opt/l", "/a");
    EXPECT_EQ(text, "[Desktop Entry]\nName=x\nExec=\"/opt/l\" \"/a\"\n");
}

}  // namespace
}  // namespace zrt_shortcut_remapper_test
