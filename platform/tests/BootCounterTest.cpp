#include "platform/boot/BootCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

namespace platform {
namespace {

void Record(const std::wstring& bootId, DWORD count) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\qdx-boot", 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    std::vector<std::uint8_t> text;
    for (wchar_t c : bootId) {
        text.push_back(static_cast<std::uint8_t>(c));
        text.push_back(0);
    }
    text.insert(text.end(), {0, 0});
    EXPECT_EQ(RegSetValueEx(key, L"BootId", 0, REG_SZ, text.data(), static_cast<DWORD>(text.size())), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueEx(key, L"BootCount", 0, REG_DWORD, reinterpret_cast<const std::uint8_t*>(&count), 4),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

TEST(BootCounter, FirstCallOfAMachineCountsOneAndStays) {
    testing::TestMachineRoot machine;
    EXPECT_EQ(CurrentBootCount(), 1u);
    EXPECT_EQ(CurrentBootCount(), 1u);
}

TEST(BootCounter, AnotherRecordedBootIdCountsANewBootOnce) {
    testing::TestMachineRoot machine;
    Record(L"00000000-0000-0000-0000-000000000000", 41);
    EXPECT_EQ(CurrentBootCount(), 42u);
    EXPECT_EQ(CurrentBootCount(), 42u);
}

}  // namespace
}  // namespace platform
