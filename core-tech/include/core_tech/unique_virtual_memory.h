#pragma once

#include <cstddef>
#include <utility>

namespace core_tech::v1 {

// Owns one region from platform::VirtualAlloc; releases it (size 0, MEM_RELEASE) when destroyed or reset.
class unique_virtual_memory {
public:
    unique_virtual_memory() noexcept = default;
    explicit unique_virtual_memory(void* address) noexcept : address_(address) {}
    unique_virtual_memory(unique_virtual_memory&& other) noexcept : address_(other.release()) {}
    unique_virtual_memory& operator=(unique_virtual_memory&& other) noexcept {
        reset(other.release());
        return *this;
    }
    unique_virtual_memory(const unique_virtual_memory&) = delete;
    unique_virtual_memory& operator=(const unique_virtual_memory&) = delete;
    ~unique_virtual_memory() { reset(); }

    void* get() const noexcept { return address_; }
    explicit operator bool() const noexcept { return address_ != nullptr; }
    [[nodiscard]] void* release() noexcept { return std::exchange(address_, nullptr); }
    void reset(void* address = nullptr) noexcept;

private:
    void* address_ = nullptr;
};

}  // namespace core_tech::v1
