/*
 * Checks that CREATESHORTCUT turns a Windows-style shortcut request into a desktop entry that
 * launchers read as intended. The tests run the command into a per-test desktop folder, read the
 * file back with Keys and split its Exec value with ExecArguments, so quoting is judged by the
 * arguments that come out and not by how it is spelled. Where the format matters,
 * desktop-file-validate is run on the result as well. The rest covers failed saves, a symbolic
 * link at the destination and the mapping of file names.
 */
#include "InstallCore/src/InstallEngine/CreateShortcutCommand.h"
#include "InstallCore/src/InstallEngine/DesktopEntry.h"
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "platform/testing/ScopedUserLocale.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace shortcut_command_test {
namespace {

namespace fs = std::filesystem;

// The keys of a desktop entry's group, values as written.
std::map<std::string, std::string> Keys(const fs::path& file) {
    std::ifstream in(file);
    std::map<std::string, std::string> keys;
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "[Desktop Entry]");
    while (std::getline(in, line)) {
        const std::size_t equals = line.find('=');
        // Splits at the first "=", so a value may contain more of them. If a key occurs twice the
        // later line wins, so an Exec line smuggled in through an argument would replace the real
        // one and fail the comparison.
        if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

// Reads an Exec value back as a launcher does (string escapes, then quoting, then "%%"), to check that every
// argument comes out as one, unchanged.
std::vector<std::string> ExecArguments(const std::string& value) {
    // The string escapes have to be undone before the quoting, since a backslash is escaped once
    // for each layer: four in the file become two here and one in the argument.
    std::string exec;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            const char next = value[++i];
            exec += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
        } else {
            exec += value[i];
        }
    }
    std::vector<std::string> arguments;
    std::size_t i = 0;
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        EXPECT_EQ(exec[i], '"') << "every argument is quoted: " << exec;
        std::string argument;
        for (++i; i < exec.size() && exec[i] != '"'; ++i) {
            // Steps over the backslash so that the character after it is taken literally; an
            // escaped quote therefore does not end the argument.
            if (exec[i] == '\\') ++i;
            // A single "%" would start a field code that the launcher replaces, so a literal one
            // must be doubled; the pair yields one.
            if (exec[i] == '%') {
                EXPECT_EQ(exec[i + 1], '%') << exec;
                ++i;
            }
            argument += exec[i];
        }
        ++i;
        arguments.push_back(argument);
    }
    return arguments;
}

class ShortcutTest : public InstallCore::testing::InstallEngineTest {
protected:
    void SetUp() override {
        InstallEngineTest::SetUp();
        desktop_ = Root() / "usr" / "share" / "qdx" / "desktop";
        // The folder has to exist beforehand, because the command does not create missing ones.
        fs::create_directories(desktop_);
    }
    static void Validate(const fs::path& entry) { Run("/usr/bin/desktop-file-validate", {entry.string()}); }
    fs::path desktop_;
};

struct ArgumentCase {
    const char* name;
    const char* args;  // as the script writes them (XML-escaped)
    std::vector<std::string> expected;
};

class ShortcutArguments : public ShortcutTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ShortcutArguments, EachArgumentStaysOneAndTheEntryValidates) {
    const ArgumentCase& c = GetParam();
    // The space in the source path makes the program itself need quoting, and the .lnk destination
    // must come out as a .desktop file.
    ASSERT_TRUE(RunCommands("<CREATESHORTCUT Source=\"/opt/Product/bin/product app\" Args=\"" + std::string(c.args) +
                            "\" Description=\"Opens the product\" Destination=\"" + desktop_.string() +
                            "/Product.lnk\"/>"));
    const fs::path entry = desktop_ / "Product.desktop";
    ASSERT_TRUE(fs::is_regular_file(entry));
    EXPECT_FALSE(fs::exists(desktop_ / "Product.lnk"));
    Validate(entry);
    auto keys = Keys(entry);
    std::vector<std::string> expected = {"/opt/Product/bin/product app"};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(ExecArguments(keys["Exec"]), expected);
    EXPECT_EQ(keys["Name"], "Product");
    EXPECT_EQ(keys["Comment"], "Opens the product");
    EXPECT_EQ(keys["Path"], "/opt/Product/bin");
    // Absence is tested with count, because operator[] would add the key and return an empty
    // string.
    EXPECT_EQ(keys.count("StartupWMClass"), 0u);
    EXPECT_EQ(keys.count(InstallCore::DesktopEntry::kAppIdKey), 0u);
}

// The script's XML escapes are undone first, then the text is split as a command line: say=\"hi\"
// becomes the one argument say="hi". "%f" and "%U" must arrive as plain text, not as field codes.
// In the last case the line feed has to be stored as an escape, so that the text after it stays
// inside the Exec value.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShortcutArguments,
    ::testing::Values(ArgumentCase{"None", "", {}},
                      ArgumentCase{"Plain", "--start minimized", {"--start", "minimized"}},
                      ArgumentCase{"SpacesInQuotes", "&quot;C:\\Program Files\\x y&quot; --flag",
                                   {"C:\\Program Files\\x y", "--flag"}},
                      ArgumentCase{"QuotesInside", "say=\\&quot;hi\\&quot;", {"say=\"hi\""}},
                      ArgumentCase{"PercentAndFieldCodes", "100% %f %U", {"100%", "%f", "%U"}},
                      ArgumentCase{"ShellCharacters", "$HOME `id` a;b|c&amp;d &gt;out",
                                   {"$HOME", "`id`", "a;b|c&d", ">out"}},
                      ArgumentCase{"NewlineCannotAddAKey", "&quot;a&#10;Exec=/bin/evil&quot;", {"a\nExec=/bin/evil"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShortcutTest, AppIdBecomesTheWindowClassAndOurKey) {
    ASSERT_TRUE(RunCommands("<CREATESHORTCUT Source=\"/opt/Product/product\" Destination=\"" + desktop_.string() +
                            "/Product\" AppID=\"Corvane.Product.App\"/>"));
    // Without a .lnk ending the destination name is used as it stands.
    const fs::path entry = desktop_ / "Product";
    auto keys = Keys(entry);
    EXPECT_EQ(keys["StartupWMClass"], "Corvane.Product.App");
    EXPECT_EQ(keys["X-Corvane-AppUserModelID"], "Corvane.Product.App");
    EXPECT_EQ(keys.count("Comment"), 0u);
    // The validator expects a .desktop file name, so it is given a copy with that ending.
    fs::copy_file(entry, desktop_ / "copy.desktop");
    Validate(desktop_ / "copy.desktop");
}

TEST_F(ShortcutTest, MissingFolderFailsAtTheSaveUnlessErrorsAreIgnored) {
    const std::string destination = (desktop_ / "absent" / "Product.lnk").string();
    EXPECT_FALSE(RunCommands("<CREATESHORTCUT Source=\"/opt/p\" Destination=\"" + destination + "\"/>"));
    // 0x8007 is the prefix of a Win32 error wrapped in an HRESULT; the error number after it is
    // left open.
    EXPECT_TRUE(LoggedStartingWith("Failed to call IPersistFile::Save. Error:0x8007"));
    EXPECT_TRUE(RunCommands("<CREATESHORTCUT Source=\"/opt/p\" Destination=\"" + destination +
                            "\" IgnoreError=\"TRUE\"/>"));
    EXPECT_FALSE(fs::exists(desktop_ / "absent"));
}

TEST_F(ShortcutTest, MissingSourceOrDestinationFails) {
    // IgnoreError does not cover a missing attribute, only errors met while doing the work.
    EXPECT_FALSE(RunCommands("<CREATESHORTCUT Destination=\"/x.lnk\" IgnoreError=\"TRUE\"/>"));
    EXPECT_TRUE(Logged("Failed to create shortcut for \"\" at \"/x.lnk\". Error: missing source or destination"));
}

// A link planted at the destination is replaced by the entry, never written through.
TEST_F(ShortcutTest, LinkAtTheDestinationIsReplacedNotFollowed) {
    const fs::path victim = Root() / "victim";
    std::ofstream(victim) << "keep";
    // The link sits at the mapped .desktop name, where the entry is really written, not at the
    // .lnk name in the script.
    fs::create_symlink(victim, desktop_ / "Product.desktop");
    ASSERT_TRUE(RunCommands("<CREATESHORTCUT Source=\"/opt/p\" Destination=\"" + desktop_.string() + "/Product.lnk\"/>"));
    EXPECT_FALSE(fs::is_symlink(desktop_ / "Product.desktop"));
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), "keep");
}

TEST(ShortcutEntryPath, OnlyALnkEndingIsReplaced) {
    EXPECT_EQ(InstallCore::CreateShortcutCommand::EntryPath(L"/d/A.lnk"), L"/d/A.desktop");
    EXPECT_EQ(InstallCore::CreateShortcutCommand::EntryPath(L"/d/A.LNK"), L"/d/A.desktop");
    EXPECT_EQ(InstallCore::CreateShortcutCommand::EntryPath(L"/d/A.lnk.txt"), L"/d/A.lnk.txt");
    EXPECT_EQ(InstallCore::CreateShortcutCommand::EntryPath(L"/d/A"), L"/d/A");
}

// In a process that has set the user's locale (the windowed ones have), U+212A (Kelvin) is still no "k".
TEST(ShortcutEntryPath, TheEndingIgnoresOnlyAsciiCaseWhateverTheProcessLocale) {
    platform::testing::ScopedUserLocale locale;
    // Without an active user locale the check below would pass for the wrong reason, so the test
    // stops here.
    ASSERT_TRUE(locale.Active());
    EXPECT_EQ(InstallCore::CreateShortcutCommand::EntryPath(L"/d/A.LnK"), L"/d/A.desktop");
    // Lowercasing by Unicode rules turns U+212A into "k", which would make this look like .lnk and
    // change the name.
    EXPECT_EQ(InstallCore::CreateShortcutCommand::EntryPath(L"/d/A.ln\u212A"), L"/d/A.ln\u212A");
}

}  // namespace
}  // namespace shortcut_command_test
