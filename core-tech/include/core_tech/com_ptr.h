#pragma once

#include <cstddef>
#include <utility>

namespace core_tech::v1 {

// Owns one reference to an interface with AddRef and Release (the in-process COM shape): Release when reset or
// destroyed, AddRef when copied. An outcome holding a com_ptr releases the interface with it.
template <typename Interface>
class com_ptr {
public:
    com_ptr() noexcept = default;
    com_ptr(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor)
    // Takes over a reference the caller already holds.
    explicit com_ptr(Interface* pointer) noexcept : pointer_(pointer) {}
    com_ptr(const com_ptr& other) noexcept : pointer_(other.pointer_) {
        if (pointer_ != nullptr) pointer_->AddRef();
    }
    com_ptr(com_ptr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
    com_ptr& operator=(const com_ptr& other) noexcept {
        if (other.pointer_ != nullptr) other.pointer_->AddRef();
        reset(other.pointer_);
        return *this;
    }
    com_ptr& operator=(com_ptr&& other) noexcept {
        if (this != &other) reset(std::exchange(other.pointer_, nullptr));
        return *this;
    }
    ~com_ptr() { reset(); }

    // Stores the new pointer, then releases the old one.
    void reset(Interface* pointer = nullptr) noexcept {
        Interface* old = std::exchange(pointer_, pointer);
        if (old != nullptr) old->Release();
    }
    // Gives the reference to the caller.
    [[nodiscard]] Interface* detach() noexcept { return std::exchange(pointer_, nullptr); }
    // Releases what is held and returns the slot for an out-parameter that hands over a new reference.
    Interface** put() noexcept {
        reset();
        return &pointer_;
    }

    Interface* get() const noexcept { return pointer_; }
    Interface* operator->() const noexcept { return pointer_; }
    Interface& operator*() const noexcept { return *pointer_; }
    explicit operator bool() const noexcept { return pointer_ != nullptr; }

private:
    Interface* pointer_ = nullptr;
};

}  // namespace core_tech::v1
