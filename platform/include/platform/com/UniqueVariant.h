#pragma once

#include "platform/com/Variant.h"

namespace platform {

// Owns one VARIANT's content; clears it when destroyed or reset.
class UniqueVariant {
public:
    UniqueVariant() = default;
    UniqueVariant(UniqueVariant&& other) noexcept : value_(other.Release()) {}
    UniqueVariant& operator=(UniqueVariant&& other) noexcept {
        if (this != &other) {
            Reset();
            value_ = other.Release();
        }
        return *this;
    }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { Reset(); }

    const VARIANT& Get() const noexcept { return value_; }
    // For out parameters: clears what is held and hands out the value.
    VARIANT* Put() noexcept {
        Reset();
        return &value_;
    }
    [[nodiscard]] VARIANT Release() noexcept {
        VARIANT out = value_;
        VariantInit(&value_);
        return out;
    }
    void Reset() noexcept {
        if (VariantClear(&value_) != S_OK) VariantInit(&value_);
    }

private:
    VARIANT value_;
};

}  // namespace platform
