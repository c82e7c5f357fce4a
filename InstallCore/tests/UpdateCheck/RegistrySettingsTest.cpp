/*
 * Runs RegistrySettings against registry keys that the tests fill and inspect directly through
 * registry_test, so that its reads and writes are each checked from the other side. The fixture
 * keeps a logging session open around each test, and Logged looks in that session for the line a
 * failed call leaves. Single tests cover writing, the unopened state and reopening. A table then
 * feeds GetValue raw bytes of different types and lengths, and each row says whether text or an
 * empty string with an error line must come back.
 */
#include "InstallCore/src/UpdateCheck/RegistrySettings.h"

#include "InstallCore/tests/Integration/CoreLogTestSupport.h"
#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace {

using InstallCore::RegistrySettings;

constexpr const wchar_t* kKey = L"Software\\Corvane\\QDX\\Update";

// Lays the number out low byte first, as a REG_DWORD is stored: 7 becomes 07 00 00 00.
std::vector<std::uint8_t> Dword(std::uint32_t value) {
    return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

class RegistrySettingsTest : public ::testing::Test {
protected:
    // The whole message has to match, so a different value name or error number in the line counts
    // as not logged.
    bool Logged(const std::string& message) {
        const auto messages = session_.Messages();
        return std::find(messages.begin(), messages.end(), message) != messages.end();
    }

    InstallCore::testing::ThresholdGuard thresholds_;
    InstallCore::testing::LoggedSession session_;
};

TEST_F(RegistrySettingsTest, WritesTextWithItsTerminatorInThe64BitView) {
    RegistrySettings settings;
    ASSERT_TRUE(settings.Open(kKey));
    ASSERT_TRUE(settings.SetValue(L"relname", L"Home \u00fc"));
    settings.Close();

    const auto stored = registry_test::ReadRaw(kKey, L"relname");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->type, platform::REG_SZ);
    EXPECT_EQ(stored->data, registry_test::Utf16Sz(u"Home \u00fc"));
    // The same path in the 32-bit view must stay empty; a write without the 64-bit view could land
    // there and be missed by 64-bit readers.
    EXPECT_FALSE(registry_test::ReadRaw(kKey, L"relname", platform::KEY_WOW64_32KEY).has_value());
}

TEST_F(RegistrySettingsTest, ClosedSettingsNeitherReadNorWrite) {
    RegistrySettings settings;
    EXPECT_FALSE(settings.SetValue(L"relname", L"x"));
    EXPECT_EQ(settings.GetValue(L"relname"), L"");
    // A write through settings that were not opened must not create the key as a side effect.
    EXPECT_FALSE(registry_test::KeyExists(kKey));
    // 6 is the Windows code for an invalid handle.
    EXPECT_TRUE(Logged("Failed to set registry setting: relname, Error: 6"));
}

TEST_F(RegistrySettingsTest, SecondOpenReplacesTheFirstKey) {
    registry_test::WriteRaw(L"Software\\A", L"v", platform::REG_SZ, registry_test::Utf16Sz(u"a"));
    registry_test::WriteRaw(L"Software\\B", L"v", platform::REG_SZ, registry_test::Utf16Sz(u"b"));
    RegistrySettings settings;
    ASSERT_TRUE(settings.Open(L"Software\\A"));
    ASSERT_TRUE(settings.Open(L"Software\\B"));
    // Both keys hold a value named v, so only the text tells which key is open: "a" would mean the
    // first one was kept.
    EXPECT_EQ(settings.GetValue(L"v"), L"b");
}

struct ReadCase {
    const char* name;
    platform::DWORD type;
    std::vector<std::uint8_t> data;
    bool present;
    std::wstring expected;
    const char* log;  // the line a refused read leaves; null when it is read
};

void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }

class RegistrySettingsReads : public RegistrySettingsTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(RegistrySettingsReads, GiveTheTextOrEmpty) {
    const ReadCase& row = GetParam();
    RegistrySettings settings;
    ASSERT_TRUE(settings.Open(kKey));
    // Written after Open, so GetValue has to fetch the data at the time of the call.
    if (row.present) registry_test::WriteRaw(kKey, L"value", row.type, row.data);
    EXPECT_EQ(settings.GetValue(L"value"), row.expected);
    if (row.log != nullptr) {
        EXPECT_TRUE(Logged(row.log)) << row.log;
    }
}

const std::u16string k255(255, u'x');
const std::u16string k256(256, u'x');
const std::u16string k300(300, u'x');

// The length rows mark the limit: 255 characters and the terminator make 256 units and are read,
// while 256 characters make 257 units and give 234, more data. Type and shape errors give 13,
// invalid data: a DWORD, text without a terminator, or 3 bytes, which is no whole number of UTF-16
// units. Data of no bytes at all reads as empty text without an error, whereas a missing value
// logs 2, not found.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistrySettingsReads,
    ::testing::Values(
        ReadCase{"Text", platform::REG_SZ, registry_test::Utf16Sz(u"abc"), true, L"abc", nullptr},
        ReadCase{"ExpandableTextIsNotExpanded", platform::REG_EXPAND_SZ, registry_test::Utf16Sz(u"%TEMP%"), true,
                 L"%TEMP%", nullptr},
        ReadCase{"EmptyData", platform::REG_SZ, {}, true, L"", nullptr},
        ReadCase{"FillsTheBuffer", platform::REG_SZ, registry_test::Utf16Sz(k255), true,
                 std::wstring(255, L'x'), nullptr},
        ReadCase{"OneCharacterTooLong", platform::REG_SZ, registry_test::Utf16Sz(k256), true, L"",
                 "Failed to get registry setting: value, Error: 234"},
        ReadCase{"ThreeHundredCharacters", platform::REG_SZ, registry_test::Utf16Sz(k300), true, L"",
                 "Failed to get registry setting: value, Error: 234"},
        ReadCase{"Dword", platform::REG_DWORD, Dword(7), true, L"",
                 "Failed to get registry setting: value, Error: 13"},
        ReadCase{"NoTerminator", platform::REG_SZ, {'a', 0, 'b', 0}, true, L"",
                 "Failed to get registry setting: value, Error: 13"},
        ReadCase{"OddLength", platform::REG_SZ, {'a', 0, 0}, true, L"",
                 "Failed to get registry setting: value, Error: 13"},
        ReadCase{"EndsAtFirstNul", platform::REG_SZ, {'a', 0, 0, 0, 'b', 0, 0, 0}, true, L"a", nullptr},
        ReadCase{"Missing", platform::REG_SZ, {}, false, L"", "Failed to get registry setting: value, Error: 2"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

}  // namespace
