/*
 * Checks the reading of registry strings through a key that is itself wrapped in an outcome. The
 * fixture creates a key by its native path, and each test stores raw bytes in it through the
 * Win32-style calls and reads them back with the checked reader. Writing bytes instead of text
 * lets the tests control terminators and value types exactly. Read failures come back as error
 * codes, whereas a failed key is thrown.
 */
#include <gtest/gtest.h>

#include "core_tech/error_category.h"
#include "core_tech/registry_checked.h"
#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"
#include "platform/testing/TestMachineRoot.h"

#include <vector>

namespace core_tech::v1::registry {
namespace registry_checked_test {
namespace {

constexpr key_options all_access{platform::KEY_ALL_ACCESS, 0, platform::OBJ_CASE_INSENSITIVE};

class CheckedStrings : public ::testing::Test {
protected:
    void SetUp() override {
        // The path is absolute, so there is no parent key, and 31 is its length in characters. A
        // failed ASSERT in SetUp keeps the test body from running with the placeholder key.
        auto created = create_key_path(nullptr, all_access, L"\\Registry\\Machine\\SOFTWARE\\Test", 31);
        ASSERT_TRUE(created) << created.error().message();
        key_ = std::move(created.value().key);
    }

    // Opens the same key by its Win32 name, as \Registry\Machine is HKEY_LOCAL_MACHINE, and stores
    // the bytes as given. Strings must therefore be spelled as little-endian UTF-16 with their own
    // terminators.
    void set(const wchar_t* name, std::uint32_t type, std::vector<std::uint8_t> data) {
        platform::testing::RegistryKey key;
        ASSERT_EQ(platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, L"SOFTWARE\\Test", 0, platform::KEY_SET_VALUE,
                                         key.Out()),
                  platform::ERROR_SUCCESS);
        ASSERT_EQ(platform::RegSetValueEx(key.Get(), name, 0, type, data.data(),
                                          static_cast<platform::DWORD>(data.size())),
                  platform::ERROR_SUCCESS);
    }

    platform::testing::TestMachineRoot machine_;
    // An outcome needs a value or an error from the start, so it holds an error until SetUp stores
    // the key. As the later member it is destroyed first, before the machine root.
    outcome<unique_key> key_{make_generic_error(std::errc::invalid_argument)};
};

// The ten bytes are five units: a, b, c and two terminators. Removing only one would leave a
// four-character string.
TEST_F(CheckedStrings, TrailingNulUnitsAreRemoved) {
    set(L"three", platform::REG_SZ, {'a', 0, 'b', 0, 'c', 0, 0, 0, 0, 0});
    EXPECT_EQ(read_string_value_checked(key_, L"three").value(), L"abc");
}

// REG_EXPAND_SZ is accepted as text, but the variable reference must come back literally.
TEST_F(CheckedStrings, ExpandableTextIsNotExpanded) {
    set(L"path", platform::REG_EXPAND_SZ, {'%', 0, 'X', 0, '%', 0, 0, 0});
    EXPECT_EQ(read_string_value_checked(key_, L"path").value(), L"%X%");
}

TEST_F(CheckedStrings, OtherTypesAreTheWrongProtocol) {
    set(L"number", platform::REG_DWORD, {1, 0, 0, 0});
    EXPECT_EQ(read_string_value_checked(key_, L"number").error(), make_generic_error(std::errc::wrong_protocol_type));
}

TEST_F(CheckedStrings, AMissingValueIsTheQueryError) {
    const auto result = read_string_value_checked(key_, L"absent");
    ASSERT_FALSE(result);
    // Only the category is checked: the failure must be the native status of the query, not a
    // generic code like the one for a wrong type.
    EXPECT_EQ(result.error().category(), ntstatus_category());
}

// The reader takes the whole outcome, so a key that failed to open can be passed in unopened. Its
// stored error, here 0xC0000034 (object name not found), must reach the caller unchanged as a
// system_error.
TEST(CheckedStringsKey, AFailedKeyIsThrown) {
    const outcome<unique_key> failed{make_ntstatus_error(static_cast<std::uint32_t>(0xC0000034u))};
    try {
        (void)read_string_value_checked(failed, L"any");
        FAIL() << "no exception";
    } catch (const std::system_error& thrown) {
        EXPECT_EQ(thrown.code(), make_ntstatus_error(static_cast<std::uint32_t>(0xC0000034u)));
    }
}

}  // namespace
}  // namespace registry_checked_test
}  // namespace core_tech::v1::registry
