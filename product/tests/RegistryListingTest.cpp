/*
 * Writes registry values of several types, lists them with RegistryListing::Print and looks for
 * the expected lines in the output. The Set helper stores raw bytes, so each test value spells out
 * its exact binary form. A refused listing must return false and leave the stream empty.
 */
#include "platform/registry/Registry.h"
#include "platform/testing/TestMachineRoot.h"
#include "platform/text/TextEncoding.h"
#include "product/src/RegistryListing.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace registry_listing_test {
namespace {

void Set(const wchar_t* keyPath, const wchar_t* name, platform::DWORD type, std::vector<std::uint8_t> data) {
    platform::HKEY key = nullptr;
    ASSERT_EQ(platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, keyPath, 0, nullptr, 0,
                                       platform::KEY_ALL_ACCESS | platform::KEY_WOW64_64KEY, nullptr, &key, nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key, name, 0, type, data.data(), static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
    platform::RegCloseKey(key);
}

// Appends the two-byte terminator that string data carries in the registry; "x" becomes 78 00 00
// 00.
std::vector<std::uint8_t> Utf16Z(const std::wstring& text) {
    std::vector<std::uint8_t> bytes = platform::WideToUtf16LeBytes(text);
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

TEST(RegistryListing, PrintsEveryValueTypeAndTheSubkeysBelow) {
    platform::testing::TestMachineRoot root;
    Set(L"Software\\T", L"text", platform::REG_SZ, Utf16Z(L"Grüße"));
    // The empty name addresses the key's unnamed value, which the listing shows as (default).
    Set(L"Software\\T", L"", platform::REG_SZ, Utf16Z(L"default"));
    // Little-endian bytes: 0x2C is 44 and 0x01 counts 256, giving 300.
    Set(L"Software\\T", L"count", platform::REG_DWORD, {0x2C, 0x01, 0, 0});
    // The 1 in the fifth byte is 2 to the power of 32, 4294967296, which would be lost if the
    // value were cut to 32 bits.
    Set(L"Software\\T", L"big", platform::REG_QWORD, {0, 0, 0, 0, 1, 0, 0, 0});
    Set(L"Software\\T", L"bytes", platform::REG_BINARY, {0x0A, 0xFF});
    // The explicit length 5 keeps the embedded nulls; without it the string would end after "a".
    // The content is "a", "b" and the closing empty string.
    std::vector<std::uint8_t> multi = platform::WideToUtf16LeBytes(std::wstring(L"a\0b\0\0", 5));
    Set(L"Software\\T", L"list", platform::REG_MULTI_SZ, multi);
    Set(L"Software\\T\\Sub", L"inner", platform::REG_SZ, Utf16Z(L"x"));

    std::ostringstream out;
    ASSERT_TRUE(QdxDemo::RegistryListing::Print(L"HKLM", L"Software\\T", out));
    const std::string text = out.str();
    // Each fragment is searched for on its own, so the order of values within a key stays open.
    // The last one spans two lines and ties inner to its subkey's heading.
    for (const char* line : {"[HKLM\\Software\\T]\n", "text (REG_SZ) = Grüße\n", "(default) (REG_SZ) = default\n",
                             "count (REG_DWORD) = 300\n", "big (REG_QWORD) = 4294967296\n",
                             "bytes (REG_BINARY) = 0aff\n", "list (REG_MULTI_SZ) = a|b\n",
                             "[HKLM\\Software\\T\\Sub]\ninner (REG_SZ) = x\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
    }
    // The closing bracket keeps the first search from matching the subkey's heading, so this does
    // compare parent with child.
    EXPECT_LT(text.find("[HKLM\\Software\\T]"), text.find("[HKLM\\Software\\T\\Sub]"));
}

TEST(RegistryListing, AnAbsentKeyOrUnknownHiveIsRefused) {
    platform::testing::TestMachineRoot root;
    std::ostringstream out;
    EXPECT_FALSE(QdxDemo::RegistryListing::Print(L"HKLM", L"Software\\Absent", out));
    EXPECT_FALSE(QdxDemo::RegistryListing::Print(L"HKXX", L"Software", out));
    EXPECT_TRUE(out.str().empty());
}

}  // namespace
}  // namespace registry_listing_test
