/*
 * Gives a BSTR one owner at a time: ownership enters through the constructor or Reset, moves on by
 * way of Release, and ends in SysFreeString.
 */
#pragma once

#include "platform/com/Bstr.h"

#include <string_view>
#include <utility>

namespace platform {

// Owns one BSTR; frees it when destroyed or reset.
class UniqueBstr {
public:
    UniqueBstr() = default;
    explicit UniqueBstr(BSTR text) noexcept : text_(text) {}
    UniqueBstr(UniqueBstr&& other) noexcept : text_(other.Release()) {}
    UniqueBstr& operator=(UniqueBstr&& other) noexcept {
        // Self-move keeps the text: Release empties text_ first, so Reset frees null and stores
        // the pointer back.
        Reset(other.Release());
        return *this;
    }
    UniqueBstr(const UniqueBstr&) = delete;
    UniqueBstr& operator=(const UniqueBstr&) = delete;
    ~UniqueBstr() { Reset(); }

    // A copy of the text; throws std::bad_alloc when memory runs out.
    static UniqueBstr FromView(std::wstring_view text);

    BSTR Get() const noexcept { return text_; }
    std::uint32_t Length() const noexcept { return SysStringLen(text_); }
    // Null reads as an empty view, though operator bool still tells it from an allocated empty
    // text.
    std::wstring_view View() const noexcept { return {text_ == nullptr ? L"" : text_, Length()}; }
    explicit operator bool() const noexcept { return text_ != nullptr; }
    [[nodiscard]] BSTR Release() noexcept { return std::exchange(text_, nullptr); }
    void Reset(BSTR text = nullptr) noexcept {
        SysFreeString(std::exchange(text_, text));
    }

private:
    BSTR text_ = nullptr;
};

}  // namespace platform
