#include "InstallCore/src/Utility/Windows/SystemDetails.h"

#include "InstallCore/tests/Utility/Registry/RegistryTestSupport.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace system_details_test {
namespace {

constexpr const wchar_t* kCryptography = L"SOFTWARE\\Microsoft\\Cryptography";

std::vector<std::uint8_t> Utf16(const std::wstring& text, bool terminator = true) {
    std::vector<std::uint8_t> bytes;
    for (wchar_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xff));
        bytes.push_back(static_cast<std::uint8_t>((c >> 8) & 0xff));
    }
    if (terminator) bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

void DeleteMachineGuid() {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, kCryptography, 0,
                                     platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, &key),
              platform::ERROR_SUCCESS);
    platform::RegDeleteValue(key, L"MachineGuid");
    platform::RegCloseKey(key);
}

// Any write makes the machine hive of a fresh root.
void CreateMachineHive() {
    registry_test::WriteRaw(L"SOFTWARE\\Corvane\\Test", L"v", platform::REG_DWORD, {1, 0, 0, 0});
}

TEST(SystemDetailsTest, NewMachineHiveHoldsTheMachineIdAsAGuid) {
    std::ifstream file("/etc/machine-id");
    std::string id;
    if (!file || !std::getline(file, id) || id.size() != 32) GTEST_SKIP() << "no /etc/machine-id here";
    std::wstring expected;
    for (std::size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) expected.push_back(L'-');
        expected.push_back(static_cast<wchar_t>(std::tolower(static_cast<unsigned char>(id[i]))));
    }
    platform::testing::TestMachineRoot root;
    CreateMachineHive();
    std::wstring guid;
    ASSERT_TRUE(InstallCore::SystemDetails::GetMachineGuid(guid));
    EXPECT_EQ(guid, expected);
}

struct GuidCase {
    const char* name;
    platform::DWORD type;
    std::vector<std::uint8_t> data;
    bool expectedResult;
    std::wstring expectedGuid;  // the text handed back; "unchanged" otherwise
};

class GetMachineGuidValue : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GetMachineGuidValue, ReadsOnlyATextValue) {
    platform::testing::TestMachineRoot root;
    const auto& c = GetParam();
    registry_test::WriteRaw(kCryptography, L"MachineGuid", c.type, c.data);
    std::wstring guid = L"unchanged";
    EXPECT_EQ(InstallCore::SystemDetails::GetMachineGuid(guid), c.expectedResult);
    EXPECT_EQ(guid, c.expectedGuid);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GetMachineGuidValue,
    ::testing::Values(
        GuidCase{"Sz", platform::REG_SZ, Utf16(L"11111111-2222-3333-4444-555555555555"), true,
                 L"11111111-2222-3333-4444-555555555555"},
        GuidCase{"ExpandSz", platform::REG_EXPAND_SZ, Utf16(L"abc"), true, L"abc"},
        GuidCase{"TrailingNulsDropped", platform::REG_SZ, Utf16(std::wstring(L"abc\0\0", 5)), true, L"abc"},
        GuidCase{"DwordIsAnError", platform::REG_DWORD, {1, 0, 0, 0}, false, L"unchanged"}),
    [](const ::testing::TestParamInfo<GuidCase>& info) { return std::string(info.param.name); });

TEST(SystemDetailsTest, StoreWithoutTheValueFails) {
    platform::testing::TestMachineRoot root;
    CreateMachineHive();
    DeleteMachineGuid();
    std::wstring guid = L"unchanged";
    EXPECT_FALSE(InstallCore::SystemDetails::GetMachineGuid(guid));
    EXPECT_EQ(guid, L"unchanged");
}

TEST(SystemDetailsTest, MissingHiveFails) {
    platform::testing::TestMachineRoot root;
    std::wstring guid = L"unchanged";
    EXPECT_FALSE(InstallCore::SystemDetails::GetMachineGuid(guid));
    EXPECT_EQ(guid, L"unchanged");
}

}  // namespace
}  // namespace system_details_test
