/*
 * Lays values into the registry for the plug-in's tests and holds the path of the setup state key
 * they share. WriteText encodes its text and hands it to WriteValue, which creates or opens the
 * key in the requested view and stores the bytes as given; DwordBytes makes such bytes from a
 * number.
 */
#pragma once

#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// Registry values the registry plug-in's tests lay into a per-test store.
namespace Corvane::Script::plugin_testing {

inline constexpr const wchar_t* kSetupState = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Setup\\State";

// Type and data are not matched against each other, so tests can store malformed values on
// purpose. A failed ASSERT leaves only this function: the failure is recorded, but the calling
// test goes on.
inline void WriteValue(platform::HKEY root, const wchar_t* path, const wchar_t* name, platform::DWORD type,
                       const std::vector<std::uint8_t>& data, platform::REGSAM view = 0) {
    platform::testing::RegistryKey key;
    ASSERT_EQ(platform::RegCreateKeyEx(root, path, 0, nullptr, 0, platform::KEY_ALL_ACCESS | view, nullptr, key.Out(),
                                       nullptr),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(platform::RegSetValueEx(key.Get(), name, 0, type, data.data(), static_cast<platform::DWORD>(data.size())),
              platform::ERROR_SUCCESS);
}

inline void WriteText(platform::HKEY root, const wchar_t* path, const wchar_t* name, std::u16string_view text,
                      platform::DWORD type = platform::REG_SZ, platform::REGSAM view = 0) {
    WriteValue(root, path, name, type, platform::testing::Utf16SzBytes(text), view);
}

inline std::vector<std::uint8_t> DwordBytes(platform::DWORD value) {
    std::vector<std::uint8_t> bytes(4);
    // Copies the number in the machine's byte order: on a little-endian machine 70000, or
    // 0x00011170, becomes 70 11 01 00.
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

}  // namespace Corvane::Script::plugin_testing
