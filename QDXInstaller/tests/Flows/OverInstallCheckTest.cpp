/*
 * Runs the over-install check against install paths recorded in the registry and real files,
 * folders and links below a test root. The check passes when the product counts as not installed
 * and fails only where the recorded path leads to an existing folder. Each test opens a logged
 * session first, arranges the registry and the disk under that session's root, runs the check, and
 * then looks for the expected text among the session's messages. A second table makes sure that a
 * path naming something other than a folder is left untouched.
 */
#include "QDXInstaller/src/Flows/OverInstallCheck.h"

#include "QDXInstaller/tests/Flows/ChecksTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace over_install_check_test {
namespace {

namespace fs = std::filesystem;
using InstallCore::testing::LoggedSession;
using ::testing::Contains;
using ::testing::StartsWith;

constexpr const wchar_t* kProductKey = L"Software\\Corvane\\QDX";

void WriteFile(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

// A file that cannot be opened reads as an empty string, so a comparison with earlier, non-empty
// contents also notices a deleted file.
std::string ReadText(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void RecordInstallPath(const fs::path& path) { checks_test::WriteString(kProductKey, L"install_path", path.wstring()); }

struct OverInstallCase {
    const char* name;
    // Runs inside the test body, once the session exists, because the paths it records and creates
    // depend on that session's root.
    std::function<void(const fs::path& root)> arrange;
    bool passes;
    // Only the beginning of the expected log line, so a case can leave out the parts that vary,
    // such as the path after "exits: ".
    const char* message;
};

class OverInstallTable : public ::testing::TestWithParam<OverInstallCase> {};

TEST_P(OverInstallTable, OnlyAnExistingFolderIsAnInstallation) {
    LoggedSession session;
    GetParam().arrange(session.Root().Path());
    EXPECT_EQ(Installer::OverInstallCheck().Check(), GetParam().passes);
    EXPECT_THAT(session.Messages(), Contains(StartsWith(GetParam().message)));
}

// True in a row means the check lets the installation go on. Error 0 marks paths that were
// resolved and simply led to nothing or to a non-folder, while other codes mean that resolving
// itself failed. The name of 300 letters is over the 255 bytes that Linux file systems commonly
// allow for one path component.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverInstallTable,
    ::testing::Values(
        OverInstallCase{"NoKey", [](const fs::path&) {}, true,
                        "Product registry key unavailable. Assume product isn't installed"},
        OverInstallCase{"NoValue", [](const fs::path&) { checks_test::CreateKey(kProductKey); }, true,
                        "QDX install path isn't available. Assume product isn't installed"},
        OverInstallCase{"EmptyValue", [](const fs::path&) { RecordInstallPath(""); }, true,
                        "QDX install path isn't available. Assume product isn't installed"},
        OverInstallCase{"MissingFolder", [](const fs::path& root) { RecordInstallPath(root / "opt/qdx"); }, true,
                        "QDX install path doesn't exits (error: 0). Assume product isn't installed"},
        OverInstallCase{"DanglingLink",
                        [](const fs::path& root) {
                            // The link itself exists but its target does not, so this row holds
                            // only if the check follows links instead of looking at the link.
                            fs::create_symlink(root / "nowhere", root / "qdx");
                            RecordInstallPath(root / "qdx");
                        },
                        true, "QDX install path doesn't exits (error: 0)"},
        // A path that cannot be resolved gives the system's code: a loop of links (1921), a name too long (206).
        OverInstallCase{"LinkLoop",
                        [](const fs::path& root) {
                            // a points to b and b points back to a, so resolving a/qdx never gets
                            // as far as its last component.
                            fs::create_symlink(root / "b", root / "a");
                            fs::create_symlink(root / "a", root / "b");
                            RecordInstallPath(root / "a/qdx");
                        },
                        true, "QDX install path doesn't exits (error: 1921). Assume product isn't installed"},
        OverInstallCase{"NameTooLong",
                        [](const fs::path& root) { RecordInstallPath(root / std::string(300, 'q')); }, true,
                        "QDX install path doesn't exits (error: 206). Assume product isn't installed"},
        OverInstallCase{"ExistingFolder",
                        [](const fs::path& root) {
                            fs::create_directories(root / "opt/qdx");
                            RecordInstallPath(root / "opt/qdx");
                        },
                        false, "QDX install path exits: "},
        OverInstallCase{"LinkToFolder",
                        [](const fs::path& root) {
                            fs::create_directories(root / "opt/qdx");
                            fs::create_symlink(root / "opt/qdx", root / "qdx");
                            // The recorded path is the link, not the folder, and it counts as an
                            // installation because the target is a folder.
                            RecordInstallPath(root / "qdx");
                        },
                        false, "QDX install path exits: "},
        OverInstallCase{"ExistingFile",
                        [](const fs::path& root) {
                            // Creates the parent folder opt and then a plain file named qdx, so
                            // the path exists but is no directory.
                            WriteFile(root / "opt/qdx");
                            RecordInstallPath(root / "opt/qdx");
                        },
                        true,
                        "QDX install path isn't a directory (error: 0). Assume product isn't installed and leave it in "
                        "place"},
        OverInstallCase{"BackslashSeparators",
                        [](const fs::path& root) {
                            fs::create_directories(root / "opt/qdx");
                            std::wstring path = (root / "opt/qdx").wstring();
                            // Turns a path such as /r/opt/qdx into \r\opt\qdx. On Linux a
                            // backslash is an ordinary character in a file name, so the folder is
                            // found only if the check converts the separators itself.
                            for (auto& c : path) {
                                if (c == L'/') c = L'\\';
                            }
                            checks_test::WriteString(kProductKey, L"install_path", path);
                        },
                        false, "QDX install path exits: "}),
    [](const auto& info) { return std::string(info.param.name); });

// What the value names when it is no folder: the file itself, a link and its target, a file of the system.
struct NonFolderCase {
    const char* name;
    bool link;            // install_path names a link to the file
    bool systemFile;      // the file is /proc/version, which nobody could remove anyway
};

class NonFolderAtInstallPath : public ::testing::TestWithParam<NonFolderCase> {};

// Root never deletes a file on the registry's word: it may be anyone's, and the check passes leaving it as it was.
TEST_P(NonFolderAtInstallPath, PassesAndLeavesItInPlace) {
    const NonFolderCase& c = GetParam();
    LoggedSession session;
    const fs::path file = c.systemFile ? fs::path("/proc/version") : session.Root().Path() / "home/alice/notes.txt";
    if (!c.systemFile) {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "a user's notes\n";
    }
    // Taken before the check runs. The text is not empty for the file made above, so a removed or
    // truncated file cannot compare equal afterwards.
    const std::string before = ReadText(file);
    const fs::path named = c.link ? session.Root().Path() / "opt/qdx" : file;
    if (c.link) {
        fs::create_directories(named.parent_path());
        fs::create_symlink(file, named);
    }
    RecordInstallPath(named);

    EXPECT_TRUE(Installer::OverInstallCheck().Check());
    EXPECT_EQ(ReadText(file), before);
    // With a link this shows that the link was not removed or replaced; without one, that the file
    // did not turn into a link.
    EXPECT_EQ(fs::is_symlink(named), c.link);
    // The log names the path as recorded, so for the link case it is opt/qdx and not the file
    // behind it.
    EXPECT_THAT(session.Messages(), Contains("QDX install path exits: " + named.string()));
    EXPECT_THAT(session.Messages(), Contains(StartsWith("QDX install path isn't a directory (error: 0). Assume product "
                                                        "isn't installed and leave it in place")));
    // Together with the unchanged contents, this rules out that the check went on to act on the
    // file.
    EXPECT_THAT(session.Messages(), ::testing::Not(Contains(StartsWith("QDX non-directory install path"))));
}

INSTANTIATE_TEST_SUITE_P(Cases, NonFolderAtInstallPath,
                         ::testing::Values(NonFolderCase{"File", false, false}, NonFolderCase{"LinkToFile", true, false},
                                           NonFolderCase{"SystemFile", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The folder really exists here, so the check can pass only because the value sits in the 32-bit
// view, where it is not looked for.
TEST(OverInstallCheck, ReadsThe64BitViewOnly) {
    LoggedSession session;
    fs::create_directories(session.Root().Path() / "opt/qdx");
    checks_test::WriteString(kProductKey, L"install_path", (session.Root().Path() / "opt/qdx").wstring(),
                             platform::KEY_WOW64_32KEY);
    EXPECT_TRUE(Installer::OverInstallCheck().Check());
}

}  // namespace
}  // namespace over_install_check_test
