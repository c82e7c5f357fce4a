#include "QDXInstaller/src/Flows/InstalledProgramsListCommand.h"

#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace installed_programs_list_command_test {
namespace {

using Installer::InstalledProgramsListCommand;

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

class InstalledProgramsListCommandTest : public ::testing::Test {
protected:
    platform::testing::TestMachineRoot root_;
};

TEST_F(InstalledProgramsListCommandTest, TheSettingNamesAnArgumentVector) {
    EXPECT_TRUE(InstalledProgramsListCommand::ReadCommand().empty());
    EXPECT_FALSE(InstalledProgramsListCommand::Start().IsValid());

    struct Case {
        platform::DWORD type;
        std::vector<std::wstring> elements;
        std::vector<std::string> expected;
    };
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

TEST_F(InstalledProgramsListCommandTest, RunsTheCommandWithoutRootsPowers) {
    // The command succeeds only when it runs with no effective capability.
    WriteSetting(platform::REG_MULTI_SZ,
                 {L"/bin/grep", L"-q", L"^CapEff:[[:space:]]*0000000000000000$", L"/proc/self/status"});
    platform::Process child = InstalledProgramsListCommand::Start();
    ASSERT_TRUE(child.IsValid());
    const platform::ProcessWaitResult ended = child.Wait(std::chrono::seconds(30));
    ASSERT_EQ(ended.status, platform::ProcessWaitStatus::Finished);
    EXPECT_EQ(ended.exitCode, 0);
}

}  // namespace
}  // namespace installed_programs_list_command_test
