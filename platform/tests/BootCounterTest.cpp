/*
 * Checks that the boot count rises once for each new boot id and stays put within a boot. Each
 * test sets up its own machine root and then prepares the registry in its own way: not at all,
 * with a foreign boot id, or through an unrelated key. Calling the counter twice shows that the
 * first call's result was recorded.
 */
#include "platform/boot/BootCounter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"

namespace platform {
namespace {

// Plants a recorded boot as if an earlier one had left it, replacing any values already there.
void Record(const std::wstring& bootId, DWORD count) {
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\qdx-boot", 0, nullptr, 0,
                             KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // Registry strings are UTF-16 while wchar_t is wider on Linux, so each character is written as
    // its low byte and a zero; that suffices for the digits and dashes of an id. 36 characters
    // give 72 bytes, 74 with the terminator.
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
    // The id differs from that of the running boot, so the first call counts 41 + 1 = 42 and
    // records the current id. The second call finds that id and leaves the count alone.
    Record(L"00000000-0000-0000-0000-000000000000", 41);
    EXPECT_EQ(CurrentBootCount(), 42u);
    EXPECT_EQ(CurrentBootCount(), 42u);
}

// Whatever first makes the machine hive makes it with the current boot recorded, so a counter's first call reads
// its count instead of writing it.
TEST(BootCounter, AMachineHiveStartsWithTheCurrentBootAsItsFirst) {
    testing::TestMachineRoot machine;
    HKEY other = nullptr;
    ASSERT_EQ(RegCreateKeyEx(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Other", 0, nullptr, 0, KEY_SET_VALUE, nullptr, &other,
                             nullptr),
              ERROR_SUCCESS);
    RegCloseKey(other);
    HKEY key = nullptr;
    // Reads the values directly, before any call to CurrentBootCount, so that what is found can
    // only come from the creation of the hive.
    ASSERT_EQ(RegOpenKeyEx(HKEY_LOCAL_MACHINE, kBootCountKey, 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    DWORD count = 0;
    DWORD size = sizeof count;
    EXPECT_EQ(RegQueryValueEx(key, kBootCountValue, nullptr, nullptr, reinterpret_cast<std::uint8_t*>(&count), &size),
              ERROR_SUCCESS);
    DWORD idSize = 0;
    // Without a data buffer the query reports just the size of the value.
    EXPECT_EQ(RegQueryValueEx(key, kBootIdValue, nullptr, nullptr, nullptr, &idSize), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(idSize, 74u) << "a UUID's 36 characters and the terminator in UTF-16";
    EXPECT_EQ(CurrentBootCount(), 1u);
}

}  // namespace
}  // namespace platform
