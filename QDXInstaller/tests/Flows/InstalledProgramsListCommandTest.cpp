/*
 * Checks how the command that opens the installed programs list is read from a registry value and
 * started as a process. WriteSetting stores the value in its raw registry form, and the tests then
 * look at what ReadCommand returns or at what a started child leaves on disk. Both tests create a
 * test machine root, directly or inside LoggedSession, before they touch the registry. The outcome
 * of the start test depends on whether the test process itself is privileged.
 */
#include "QDXInstaller/src/Flows/InstalledProgramsListCommand.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "platform/processlist/UserCredentials.h"
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace installed_programs_list_command_test {
namespace {

using Installer::InstalledProgramsListCommand;

// Lays the elements out as a multi-string value: UTF-16 little-endian units, a zero unit after
// each element and one more zero unit to close the list. {L"ab"} becomes 61 00 62 00 00 00 00 00,
// and an empty list is just two zero bytes. Only the low 16 bits of a wchar_t are kept, so
// elements must stay within one UTF-16 unit per character.
void WriteSetting(platform::DWORD type, const std::vector<std::wstring>& elements) {
    std::vector<std::uint8_t> data;
    for (const std::wstring& element : elements) {
        for (const wchar_t unit : element) {
            data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
            data.push_back(static_cast<std::uint8_t>((unit >> 8) & 0xFF));
        }
        data.push_back(0);
        data.push_back(0);
    }
    data.push_back(0);
    data.push_back(0);
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, InstalledProgramsListCommand::kKey, 0, nullptr, 0,
                                       platform::KEY_SET_VALUE, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, InstalledProgramsListCommand::kValue, 0, type, data.data(),
                                      static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

class InstalledProgramsListCommandTest : public ::testing::Test {};

TEST_F(InstalledProgramsListCommandTest, TheSettingNamesAnArgumentVector) {
    const platform::testing::TestMachineRoot root;
    // With no value written yet, the command reads as empty and Start gives back an invalid
    // process.
    EXPECT_TRUE(InstalledProgramsListCommand::ReadCommand().empty());
    EXPECT_FALSE(InstalledProgramsListCommand::Start().IsValid());

    struct Case {
        platform::DWORD type;
        std::vector<std::wstring> elements;
        std::vector<std::string> expected;
    };
    // Only a multi-string value whose first element is an absolute path yields a command. "a b"
    // stays one argument because nothing is split at blanks, and U+00E9 comes back as the two
    // UTF-8 bytes C3 A9.
    const Case cases[] = {
        {platform::REG_MULTI_SZ, {L"/usr/bin/xdg-open", L"settings://apps"}, {"/usr/bin/xdg-open", "settings://apps"}},
        {platform::REG_MULTI_SZ, {L"/bin/prog", L"a b", L"\u00e9"}, {"/bin/prog", "a b", "\xc3\xa9"}},
        {platform::REG_MULTI_SZ, {L"relative/prog", L"x"}, {}},
        {platform::REG_SZ, {L"/usr/bin/xdg-open settings://apps"}, {}},
        {platform::REG_MULTI_SZ, {}, {}},
    };
    for (const Case& c : cases) {
        WriteSetting(c.type, c.elements);
        EXPECT_EQ(InstalledProgramsListCommand::ReadCommand(), c.expected);
    }
}

// Root starts the command only as the user that holds the UI host's display: with no host running, nothing runs
// and the refusal is logged. (Without root it runs as this process's own user; a running host's user is the
// launcher's tests' and the installer's end-to-end runs' concern.)
TEST_F(InstalledProgramsListCommandTest, RootWithoutARunningHostStartsNothing) {
    InstallCore::testing::LoggedSession log;
    const std::filesystem::path marker = log.Root().Path() / "ran";
    // sh -c takes the argument after the script as $0, so the marker path reaches the redirection
    // without being pasted into the script text.
    WriteSetting(platform::REG_MULTI_SZ, {L"/bin/sh", L"-c", L"/usr/bin/id -u > \"$0\"", marker.wstring()});
    platform::Process child = InstalledProgramsListCommand::Start();
    if (platform::IsPrivileged()) {
        EXPECT_FALSE(child.IsValid());
        EXPECT_THAT(log.Messages(), ::testing::Contains("Refused to open the installed programs list: no UI host is "
                                                        "running, so no user but root would run it"));
        EXPECT_FALSE(std::filesystem::exists(marker));
        return;
    }
    ASSERT_TRUE(child.IsValid());
    // The shell creates the marker before id writes to it, so the file is read only once the child
    // has ended.
    const platform::ProcessWaitResult ended = child.Wait(std::chrono::seconds(30));
    ASSERT_EQ(ended.status, platform::ProcessWaitStatus::Finished);
    std::ifstream in(marker);
    std::string uid;
    in >> uid;
    EXPECT_EQ(uid, std::to_string(platform::CurrentCredentials().uid));
}

}  // namespace
}  // namespace installed_programs_list_command_test
