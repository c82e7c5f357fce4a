#pragma once

#include "platform/registry/Registry.h"
#include "platform/testing/RegistryTestKey.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Direct reads of the store, beside the wrapper under test, so the tests see the bytes that were really stored.
namespace registry_test {

struct RawValue {
    platform::DWORD type = 0;
    std::vector<std::uint8_t> data;
};

inline bool KeyExists(const wchar_t* path, platform::REGSAM view = platform::KEY_WOW64_64KEY) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, platform::KEY_READ | view, &key) !=
        platform::ERROR_SUCCESS) {
        return false;
    }
    platform::RegCloseKey(key);
    return true;
}

inline std::optional<RawValue> ReadRaw(const wchar_t* path, const wchar_t* name,
                                       platform::REGSAM view = platform::KEY_WOW64_64KEY) {
    platform::HKEY key = nullptr;
    if (platform::RegOpenKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, platform::KEY_READ | view, &key) !=
        platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    RawValue value;
    platform::DWORD size = 0;
    platform::LSTATUS status = platform::RegQueryValueEx(key, name, nullptr, &value.type, nullptr, &size);
    if (status == platform::ERROR_SUCCESS) {
        value.data.resize(size);
        status = platform::RegQueryValueEx(key, name, nullptr, &value.type, value.data.data(), &size);
        value.data.resize(size);
    }
    platform::RegCloseKey(key);
    if (status != platform::ERROR_SUCCESS) {
        return std::nullopt;
    }
    return value;
}

inline void WriteRaw(const wchar_t* path, const wchar_t* name, platform::DWORD type,
                     const std::vector<std::uint8_t>& data, platform::REGSAM view = platform::KEY_WOW64_64KEY) {
    platform::HKEY key = nullptr;
    if (platform::RegCreateKeyEx(platform::HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, platform::KEY_ALL_ACCESS | view,
                                 nullptr, &key, nullptr) != platform::ERROR_SUCCESS) {
        return;
    }
    platform::RegSetValueEx(key, name, 0, type, data.data(), static_cast<platform::DWORD>(data.size()));
    platform::RegCloseKey(key);
}

// UTF-16LE bytes of a text with its NUL, as the store keeps REG_SZ data.
inline std::vector<std::uint8_t> Utf16Sz(const std::u16string& text) { return platform::testing::Utf16SzBytes(text); }

}  // namespace registry_test
