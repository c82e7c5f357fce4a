#pragma once

#include "JavaScript/JavaScriptHost/ScriptVariable.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace Corvane::Script {

// The arguments of one call from an engine into native code, all empty at first: most calls pass a few, which
// live inline (only as many as passed are made); more go to the heap.
class ScriptArguments {
public:
    explicit ScriptArguments(std::uint32_t count) : count_(count) {
        if (count_ > kInline) {
            more_.resize(count_);
            data_ = more_.data();
        } else {
            auto* first = reinterpret_cast<ScriptVariable*>(inline_);
            for (std::uint32_t i = 0; i < count_; ++i) ::new (static_cast<void*>(first + i)) ScriptVariable();
            data_ = std::launder(first);
        }
    }
    ~ScriptArguments() {
        if (count_ <= kInline) std::destroy_n(data_, count_);
    }
    ScriptArguments(const ScriptArguments&) = delete;
    ScriptArguments& operator=(const ScriptArguments&) = delete;

    ScriptVariable* Data() noexcept { return count_ > 0 ? data_ : nullptr; }
    ScriptVariable& operator[](std::uint32_t index) noexcept { return data_[index]; }
    std::uint32_t Count() const noexcept { return count_; }

private:
    static constexpr std::uint32_t kInline = 4;
    std::uint32_t count_;
    ScriptVariable* data_ = nullptr;
    alignas(ScriptVariable) unsigned char inline_[kInline * sizeof(ScriptVariable)];
    std::vector<ScriptVariable> more_;
};

}  // namespace Corvane::Script
