#pragma once

#include "jsrt/JscApi.h"

#include <array>
#include <cstddef>
#include <span>

namespace platform::jsrt {

// One export of the engine module: its name, its address and the engine functions it calls. The export owns its
// list of needs: a table built at start-up outlives whatever built it.
struct EngineExport {
    static constexpr std::size_t kMaxNeeds = 8;

    const char* name;
    void* address;
    std::array<Jsc, kMaxNeeds> needList;
    std::size_t needCount;

    std::span<const Jsc> Needs() const noexcept { return std::span<const Jsc>(needList).first(needCount); }
};

// The 33 JsRT functions the system calls.
const EngineExport* EngineExports(std::size_t& count) noexcept;

}  // namespace platform::jsrt
