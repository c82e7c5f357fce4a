#pragma once

#include "platform/registry/Registry.h"

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::testing {

// Closes the registry handle a test opened, whatever way the test ends.
class RegistryKey {
public:
    RegistryKey() = default;
    RegistryKey(RegistryKey&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    RegistryKey& operator=(RegistryKey&& other) noexcept {
        Reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;
    ~RegistryKey() { Reset(); }

    HKEY Get() const { return handle_; }
    HKEY* Out() { return &handle_; }
    void Reset(HKEY handle = nullptr) {
        if (handle_ != nullptr) RegCloseKey(handle_);
        handle_ = handle;
    }

private:
    HKEY handle_ = nullptr;
};

// UTF-16LE bytes of a text with its NUL, as the store keeps REG_SZ data.
inline std::vector<std::uint8_t> Utf16SzBytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

}  // namespace platform::testing
