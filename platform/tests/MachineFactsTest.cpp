/*
 * Checks two separate things: how stored machine facts are read back, and how a machine id becomes
 * a GUID. Valid facts make a round trip through the setter, while broken ones are written straight
 * to the registry and must yield the defaults. The registry tests first set up a test machine
 * root, which has to stand before the first registry call. The GUID cases are a pure conversion
 * from text and need no root.
 */
#include "platform/machinefacts/MachineFacts.h"
#include "platform/src/registry/MachineIdentitySeed.h"
#include "platform/testing/TestMachineRoot.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

// Writes a raw registry value under the facts key, past the setter, so that a test can store a
// wrong type or size that the setter's typed fields could not express.
void WriteFact(const wchar_t* name, platform::DWORD type, const std::vector<std::uint8_t>& data) {
    platform::HKEY key = nullptr;
    // The key is made in the 64-bit view, whatever view the caller would get by default.
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, platform::kMachineFactsKey, 0, nullptr, 0,
                                       platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    EXPECT_EQ(platform::RegSetValueEx(key, name, 0, type, data.data(), static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

TEST(MachineFactsTest, SetFactsReadBack) {
    platform::testing::TestMachineRoot root;
    platform::MachineFacts facts{6, 1, 7601, platform::ProductType::Server, platform::ProcessorArchitecture::Arm64};
    ASSERT_EQ(platform::SetMachineFacts(facts), platform::ERROR_SUCCESS);
    EXPECT_EQ(platform::GetMachineFacts(), facts);
}

struct BadValueCase {
    const char* name;
    const wchar_t* value;
    platform::DWORD type;
    std::vector<std::uint8_t> data;
};

class MachineFactsBadValue : public ::testing::TestWithParam<BadValueCase> {};

TEST_P(MachineFactsBadValue, FallsBackToTheDefault) {
    platform::testing::TestMachineRoot root;
    WriteFact(GetParam().value, GetParam().type, GetParam().data);
    // Only one value is stored, so equality with default facts covers the broken value as well as
    // the absent ones.
    EXPECT_EQ(platform::GetMachineFacts(), platform::MachineFacts{});
}

// DWORD data is given as little-endian bytes: {7, 0, 0, 0} is 7, and {6, 0} is two bytes short.
// BuildAsText has the four bytes of a DWORD, so only its type is wrong.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineFactsBadValue,
    ::testing::Values(BadValueCase{"BuildAsText", L"BuildNumber", platform::REG_SZ, {'9', 0, 0, 0}},
                      BadValueCase{"ShortDword", L"MajorVersion", platform::REG_DWORD, {6, 0}},
                      BadValueCase{"UnknownArchitecture", L"ProcessorArchitecture", platform::REG_DWORD, {7, 0, 0, 0}},
                      BadValueCase{"UnknownProductType", L"ProductType", platform::REG_DWORD, {0, 0, 0, 0}}),
    [](const ::testing::TestParamInfo<BadValueCase>& info) { return std::string(info.param.name); });

struct MachineIdCase {
    const char* name;
    std::string machineId;
    // Empty when the id must be refused.
    std::optional<std::string> guid;
};

class MachineIdToGuid : public ::testing::TestWithParam<MachineIdCase> {};

TEST_P(MachineIdToGuid, FormatsOnlyAWellFormedId) {
    EXPECT_EQ(platform::registry::MachineGuidFromMachineId(GetParam().machineId), GetParam().guid);
}

// A good id is 32 hex digits, split 8-4-4-4-12 and lowered, with a line end allowed after it.
// "Short" has 31 digits; "NotHex" has the right length but ends in z.
INSTANTIATE_TEST_SUITE_P(
    Cases, MachineIdToGuid,
    ::testing::Values(
        MachineIdCase{"WithLineEnd", "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        MachineIdCase{"UpperCaseLowered", "3D1219C7C4C5404AAA1F6D2A48ADFDA4", "3d1219c7-c4c5-404a-aa1f-6d2a48adfda4"},
        MachineIdCase{"Empty", "", std::nullopt}, MachineIdCase{"Short", "3d1219c7c4c5404aaa1f6d2a48adfda", std::nullopt},
        MachineIdCase{"NotHex", "3d1219c7c4c5404aaa1f6d2a48adfdaz", std::nullopt},
        MachineIdCase{"Uninitialized", "uninitialized\n", std::nullopt}),
    [](const ::testing::TestParamInfo<MachineIdCase>& info) { return std::string(info.param.name); });

}  // namespace
