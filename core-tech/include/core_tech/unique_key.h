#pragma once

#include <utility>

#include "platform/registry/Registry.h"

namespace core_tech::v1 {

using key_handle = platform::HKEY;

// Owns one native key handle; closes it through the registry copy of the API table.
class unique_key {
public:
    unique_key() noexcept = default;
    explicit unique_key(key_handle handle) noexcept : handle_(handle) {}
    unique_key(unique_key&& other) noexcept : handle_(other.release()) {}
    unique_key& operator=(unique_key&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    unique_key(const unique_key&) = delete;
    unique_key& operator=(const unique_key&) = delete;
    ~unique_key() { reset(); }

    key_handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != nullptr; }
    [[nodiscard]] key_handle release() noexcept { return std::exchange(handle_, nullptr); }
    void reset(key_handle handle = nullptr) noexcept;

private:
    key_handle handle_ = nullptr;
};

}  // namespace core_tech::v1
