#include "InstallCore/src/Utility/Registry/RegistryRootKeys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct RootKeyCase {
    const wchar_t* name;
    platform::HKEY expected;  // null: not in the table
};

void PrintTo(const RootKeyCase& row, std::ostream* out) {
    *out << ::testing::PrintToString(std::wstring(row.name));
}

class RegistryRootKeysLookup : public ::testing::TestWithParam<RootKeyCase> {};

TEST_P(RegistryRootKeysLookup, IsExactAndCaseSensitive) {
    EXPECT_EQ(InstallCore::FindRegistryRootKey(GetParam().name), GetParam().expected);
    EXPECT_EQ(InstallCore::RegistryRootKeys().count(GetParam().name), GetParam().expected != nullptr ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Names, RegistryRootKeysLookup,
    ::testing::Values(RootKeyCase{L"HKEY_CLASSES_ROOT", platform::HKEY_CLASSES_ROOT},
                      RootKeyCase{L"HKEY_CURRENT_CONFIG", platform::HKEY_CURRENT_CONFIG},
                      RootKeyCase{L"HKEY_CURRENT_USER", platform::HKEY_CURRENT_USER},
                      RootKeyCase{L"HKEY_LOCAL_MACHINE", platform::HKEY_LOCAL_MACHINE},
                      RootKeyCase{L"HKEY_USERS", platform::HKEY_USERS},
                      RootKeyCase{L"hkey_local_machine", nullptr}, RootKeyCase{L"HKLM", nullptr},
                      RootKeyCase{L"HKEY_LOCAL_MACHINE ", nullptr}, RootKeyCase{L"HKEY_PERFORMANCE_DATA", nullptr},
                      RootKeyCase{L"", nullptr}));

TEST(RegistryRootKeys, HoldsExactlyTheFivePredefinedKeys) {
    EXPECT_EQ(InstallCore::RegistryRootKeys().size(), 5u);
    for (const auto& [name, key] : InstallCore::RegistryRootKeys()) {
        EXPECT_NE(key, nullptr) << std::wstring(name).size();
    }
}

}  // namespace
