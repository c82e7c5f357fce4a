/*
 * Checks the registry script commands by running them against seeded keys, then reading back the
 * variable a query fills or the keys a delete leaves. SetUp stores a different "text" under the
 * machine key, its WOW6432Node counterpart and the user key, so the value that comes back shows
 * which hive and view was read. The delete tests rely on the same keys and look at the
 * neighbouring branch too, to show that nothing beyond the named key went away.
 */
#include "InstallCore/tests/InstallEngine/InstallEngineTestSupport.h"
#include "core-tech-mini/Registry/CRegKey.h"

#include <gtest/gtest.h>

#include <string>

namespace registry_commands_test {
namespace {

// REGISTRYQUERY and DELETEREGKEY on the machine's and the user's real stores in a per-test machine root.
class RegistryCommandsTest : public InstallCore::testing::InstallEngineTest {
protected:
    void SetUp() override {
        InstallEngineTest::SetUp();
        CoreTech_mini::CRegKey machine;
        ASSERT_EQ(machine.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product"), platform::ERROR_SUCCESS);
        ASSERT_EQ(machine.SetStringValue(L"text", L"machine"), platform::ERROR_SUCCESS);
        // All bits set tells unsigned from signed printing: the query must yield 4294967295, not
        // -1.
        ASSERT_EQ(machine.SetDWORDValue(L"number", 0xFFFFFFFFu), platform::ERROR_SUCCESS);
        ASSERT_EQ(machine.SetStringValue(L"empty", L""), platform::ERROR_SUCCESS);
        platform::HKEY raw = nullptr;
        // The raw call is used for this one value because it takes the byte count directly, which
        // allows a REG_SZ value of size 0. The value "empty" above differs from it in that its
        // terminating null is stored.
        ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product", 0,
                                         platform::KEY_SET_VALUE, &raw),
                  platform::ERROR_SUCCESS);
        const std::uint8_t none = 0;
        // The status is kept and checked only after the key is closed, since a failing ASSERT
        // returns at once and would leave the handle open.
        const platform::LSTATUS stored = platform::RegSetValueEx(raw, L"nothing", 0, platform::REG_SZ, &none, 0);
        platform::RegCloseKey(raw);
        ASSERT_EQ(stored, platform::ERROR_SUCCESS);
        ASSERT_EQ(machine.SetStringValue(L"expand", L"%TEMP%", platform::REG_EXPAND_SZ), platform::ERROR_SUCCESS);
        CoreTech_mini::CRegKey sub;
        // Creating the deeper key gives Sub a child, so the delete test fails if only keys without
        // subkeys can be removed.
        ASSERT_EQ(sub.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product\\Sub\\Deeper"), platform::ERROR_SUCCESS);
        CoreTech_mini::CRegKey wow;
        // This is where the 32-bit view of SOFTWARE\Product lies, so REGISTRYQUERY32 with the
        // plain path has to find this text.
        ASSERT_EQ(wow.Create(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\WOW6432Node\\Product"), platform::ERROR_SUCCESS);
        ASSERT_EQ(wow.SetStringValue(L"text", L"thirty-two"), platform::ERROR_SUCCESS);
        CoreTech_mini::CRegKey user;
        ASSERT_EQ(user.Create(platform::HKEY_CURRENT_USER, L"SOFTWARE\\Product"), platform::ERROR_SUCCESS);
        ASSERT_EQ(user.SetStringValue(L"text", L"user"), platform::ERROR_SUCCESS);
    }
    // Opens the path as written, with no view flag, so a path through WOW6432Node looks at the
    // 32-bit branch directly. Any failure to open counts as absence.
    static bool KeyExists(const wchar_t* path) {
        CoreTech_mini::CRegKey key;
        return key.Open(platform::HKEY_LOCAL_MACHINE, path, platform::KEY_READ) == platform::ERROR_SUCCESS;
    }
};

struct QueryCase {
    const char* name;
    std::string command;
    bool succeeds;
    // "before" here means that the command must leave the variable as it was.
    const wchar_t* value;  // the variable "out" afterwards
    std::string logged;    // empty: nothing in particular
};

class RegistryQuery : public RegistryCommandsTest, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(RegistryQuery, CopiesTheValueIntoTheVariable) {
    const QueryCase& c = GetParam();
    // "out" gets a starting value so that a failed query can be seen to leave it alone, and
    // "which" lets the first case prove that the Name attribute is expanded.
    EXPECT_EQ(RunCommands("<SETVAR Key=\"out\" Value=\"before\"/><SETVAR Key=\"which\" Value=\"text\"/>" + c.command),
              c.succeeds);
    EXPECT_EQ(Variable(L"out"), c.value);
    if (!c.logged.empty()) {
        EXPECT_TRUE(Logged(c.logged)) << c.logged;
    }
}

// A hive name the query does not know, such as HKLM, falls back to the machine hive. SizeZeroFails
// logs status 0 because the registry call itself succeeded and only the size made the query fail.
// The number in "Unsupported reg type - 2" is REG_EXPAND_SZ. An ignored error makes the command
// succeed, yet the variable still keeps "before".
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryQuery,
    ::testing::Values(
        QueryCase{"DefaultHiveIsTheMachine",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Product\" Name=\"[which]\" UpdaterVariable=\"out\"/>", true,
                  L"machine", ""},
        QueryCase{"ShortHiveNameFallsBackToTheMachine",
                  "<REGISTRYQUERY Hive=\"HKLM\" Key=\"SOFTWARE\\Product\" Name=\"text\" UpdaterVariable=\"out\"/>",
                  true, L"machine", ""},
        QueryCase{"CurrentUser",
                  "<REGISTRYQUERY Hive=\"HKEY_CURRENT_USER\" Key=\"SOFTWARE\\Product\" Name=\"text\" "
                  "UpdaterVariable=\"out\"/>",
                  true, L"user", ""},
        QueryCase{"DwordAsUnsignedDecimal",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Product\" Name=\"number\" UpdaterVariable=\"out\"/>", true,
                  L"4294967295", ""},
        QueryCase{"EmptyTextWithItsNul",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Product\" Name=\"empty\" UpdaterVariable=\"out\"/>", true, L"", ""},
        QueryCase{"SizeZeroFails",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Product\" Name=\"nothing\" UpdaterVariable=\"out\"/>", false,
                  L"before", "Failed to query variable size/type, status: 0"},
        QueryCase{"ExpandableTextIsUnsupported",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Product\" Name=\"expand\" UpdaterVariable=\"out\"/>", false,
                  L"before", "Unsupported reg type - 2"},
        QueryCase{"MissingKeyFails",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Absent\" Name=\"text\" UpdaterVariable=\"out\"/>", false, L"before",
                  "Unable to RegOpenKeyEx for key 'SOFTWARE\\Absent', status: 2"},
        QueryCase{"IgnoreErrorGoesOn",
                  "<REGISTRYQUERY Key=\"SOFTWARE\\Absent\" Name=\"text\" UpdaterVariable=\"out\" IgnoreError=\"TRUE\"/>",
                  true, L"before", ""},
        QueryCase{"MissingNameFails", "<REGISTRYQUERY Key=\"SOFTWARE\\Product\" UpdaterVariable=\"out\"/>", false,
                  L"before", "Unable to read attributes of REGISTRYQUERY command"},
        QueryCase{"ThirtyTwoBitView",
                  "<REGISTRYQUERY32 Key=\"SOFTWARE\\Product\" Name=\"text\" UpdaterVariable=\"out\"/>", true,
                  L"thirty-two", ""},
        QueryCase{"SixtyFourBitView",
                  "<REGISTRYQUERY64 Key=\"SOFTWARE\\Product\" Name=\"text\" UpdaterVariable=\"out\"/>", true,
                  L"machine", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RegistryCommandsTest, DeleteRegKeyRemovesTheKeyWithItsSubkeys) {
    EXPECT_TRUE(RunCommands("<DELETEREGKEY Hive=\"HKEY_LOCAL_MACHINE\" Key=\"SOFTWARE\\Product\\Sub\"/>"));
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\Product\\Sub"));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Product"));
}

// The default is the reverse of the query's: a failed delete is logged and passed over unless
// IgnoreError is FALSE, while a failed REGISTRYQUERY stops the script unless it is TRUE.
TEST_F(RegistryCommandsTest, DeleteRegKeyOfAMissingKeyIsIgnoredUnlessAskedNotTo) {
    EXPECT_TRUE(RunCommands("<DELETEREGKEY Hive=\"HKEY_LOCAL_MACHINE\" Key=\"SOFTWARE\\Absent\"/>"));
    EXPECT_TRUE(Logged("Failed to delete registry key: SOFTWARE\\Absent, Error: 2"));
    EXPECT_FALSE(RunCommands("<DELETEREGKEY Hive=\"HKEY_LOCAL_MACHINE\" Key=\"SOFTWARE\\Absent\" IgnoreError=\"FALSE\"/>"));
}

TEST_F(RegistryCommandsTest, DeleteRegKeyRefusesHivesOutsideTheTableEvenWhenIgnoringErrors) {
    EXPECT_FALSE(RunCommands("<DELETEREGKEY Hive=\"HKLM\" Key=\"SOFTWARE\\Product\" IgnoreError=\"TRUE\"/>"));
    EXPECT_TRUE(Logged("Invalid key hive: HKLM"));
    // The query's fallback to the machine hive would be destructive here, so the key must still
    // exist after the refusal.
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Product"));
    // Hive has no default for a delete, so leaving it out counts as an unreadable command.
    EXPECT_FALSE(RunCommands("<DELETEREGKEY Key=\"SOFTWARE\\Product\"/>"));
    EXPECT_TRUE(Logged("Unable to read attributes of DELETEREGKEY command"));
}

// The 32-bit branch goes first while the other must survive; only then is the 64-bit one deleted,
// so each view is shown to act on its own branch.
TEST_F(RegistryCommandsTest, DeleteRegKeyViewsPickTheirBranch) {
    EXPECT_TRUE(RunCommands("<DELETEREGKEY32 Hive=\"HKEY_LOCAL_MACHINE\" Key=\"SOFTWARE\\Product\"/>"));
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\WOW6432Node\\Product"));
    EXPECT_TRUE(KeyExists(L"SOFTWARE\\Product"));
    EXPECT_TRUE(RunCommands("<DELETEREGKEY64 Hive=\"HKEY_LOCAL_MACHINE\" Key=\"SOFTWARE\\Product\"/>"));
    EXPECT_FALSE(KeyExists(L"SOFTWARE\\Product"));
}

}  // namespace
}  // namespace registry_commands_test
