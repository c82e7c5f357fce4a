/*
 * Runs substitution strings through an initialised CSubstitutionManager and compares the expanded
 * text. SetUp writes an INI file and a registry value in the 64-bit view, then initialises the
 * manager; the tests reach both through nested calls such as a DIR result inside an INI path.
 * Failed lookups are expected to leave !UNKNOWN in the text, and the last test passes such text on
 * to CPreconditionManager, which shares the same manager.
 */
#include "XmlUpdater/Engine/PreconditionManager.h"
#include "XmlUpdater/Engine/SubstitutionManager.h"

#include "XmlUpdater/tests/Substitutions/CapturedEngineLog.h"

#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace XMLUpdater::v3 {
namespace {

using testing::CapturedEngineLog;

// The built-in handlers as scripts meet them: registered by the manager's initialisation and nested in each other.
class BuiltinExpansion : public ::testing::Test {
protected:
    // A fatal assertion here makes GoogleTest skip the test body, so no test runs without its
    // registry value.
    void SetUp() override {
        std::filesystem::create_directories(root_.Path() / "tmp");
        std::ofstream(root_.Path() / "tmp" / "app.ini") << "[Main]\nVersion=1.2.3\n";
        platform::HKEY key = nullptr;
        ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Product", 0, nullptr, 0,
                                           platform::KEY_WRITE | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
                  platform::ERROR_SUCCESS);
        // The length 6 takes the terminating null along with the five characters, giving 12 bytes
        // of REG_SZ data. The tests expect L"2.5.0" back without that null.
        const auto text = platform::WideToUtf16LeBytes(std::wstring(L"2.5.0", 6));
        ASSERT_EQ(platform::RegSetValueEx(key, L"Version", 0, platform::REG_SZ, text.data(),
                                          static_cast<platform::DWORD>(text.size())),
                  platform::ERROR_SUCCESS);
        platform::RegCloseKey(key);
        manager_->Initialize();
        manager_->SetVariable(L"VALUE", L"Version");
    }

    // Substitute rewrites its argument in place, so the text is taken by value and returned. It
    // must return true even when a handler answers !UNKNOWN.
    std::wstring Expand(std::wstring text) {
        EXPECT_TRUE(manager_->Substitute(text));
        return text;
    }

    platform::testing::TestMachineRoot root_;
    std::shared_ptr<CSubstitutionManager> manager_ = std::make_shared<CSubstitutionManager>();
};

TEST_F(BuiltinExpansion, NestedCallsExpandInnermostFirst) {
    // The inner call yields the temp folder with its trailing separator, so app.ini joins directly
    // and INI then receives file|section@key.
    EXPECT_EQ(Expand(L"[INI:[DIR:TEMP_DIR]app.ini|Main@Version]"), L"1.2.3");
    EXPECT_EQ(Expand(L"[FILE_EXISTS:[DIR:TEMP_DIR]app.ini]"), L"TRUE");
    EXPECT_EQ(Expand(L"[FILE_EXISTS:[DIR:TEMP_DIR]other.ini]"), L"FALSE");
    EXPECT_EQ(Expand(L"v[REG64:SOFTWARE\\Product@[VALUE]]"), L"v2.5.0");
    // REGISTRY names its hive and finds the value in the 64-bit view, where REG does not.
    EXPECT_EQ(Expand(L"[REGISTRY:HKLM|SOFTWARE\\Product@Version]"), L"2.5.0");
    EXPECT_EQ(Expand(L"[DATE:2024-05-01@yyyy-mm-dd|dd.mm.yyyy]"), L"01.05.2024");
}

TEST_F(BuiltinExpansion, FailuresExpandToUnknown) {
    CapturedEngineLog log;
    EXPECT_EQ(Expand(L"[REG:SOFTWARE\\Product@Version]"), L"!UNKNOWN");  // only in the 64-bit view
    EXPECT_EQ(Expand(L"[INI:[DIR:TEMP_DIR]app.ini|Main@Missing]"), L"!UNKNOWN");
    EXPECT_EQ(Expand(L"[DIR:csidl_windows]"), L"!UNKNOWN");
    EXPECT_EQ(Expand(L"[DATE:today]"), L"!UNKNOWN");
    EXPECT_FALSE(log.Lines().empty());
}

TEST_F(BuiltinExpansion, PreconditionsReadSubstitutedValues) {
    CPreconditionManager preconditions(manager_);
    CapturedEngineLog log;
    AttributeTable newer{{L"Name", L"[REG64:SOFTWARE\\Product@Version]"}, {L"Compare", L"GE"}, {L"Value", L"2.5"}};
    EXPECT_TRUE(preconditions.IsPreconditionSatisfied(L"VER", newer));
    EXPECT_EQ(newer[L"Name"], L"2.5.0");

    // No Build value exists, so Name becomes !UNKNOWN, which has no integer form: the comparison
    // is false and a level-3 line is logged.
    AttributeTable missing{{L"Name", L"[REG64:SOFTWARE\\Product@Build]"}, {L"Compare", L"GT"}, {L"Value", L"0"}};
    EXPECT_FALSE(preconditions.IsPreconditionSatisfied(L"NUM", missing));
    EXPECT_TRUE(log.Has(3, L"Unable to convert !UNKNOWN and 0 to integers since the key does not exist"))
        << log.Dump();

    // The pattern covers just the leading "1.2." of 1.2.3, so RE has to accept a partial match.
    AttributeTable pattern{{L"Name", L"[INI:[DIR:TEMP_DIR]app.ini|Main@Version]"}, {L"Compare", L"RE"},
                           {L"Value", L"^1\\.2\\."}};
    EXPECT_TRUE(preconditions.IsPreconditionSatisfied(L"STR", pattern));

    AttributeTable delta{{L"Name", L"[DATE:TODAY]"}, {L"Compare", L"LT"}, {L"Value", L"1"}};
    EXPECT_TRUE(preconditions.IsPreconditionSatisfied(L"DATE_DELTA", delta));
}

}  // namespace
}  // namespace XMLUpdater::v3
