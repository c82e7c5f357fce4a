#pragma once

#include "jsrt/JscApi.h"

#include <initializer_list>

namespace platform::jsrt {

// One export of the engine module: its name, its address and the engine functions it calls.
struct EngineExport {
    const char* name;
    void* address;
    std::initializer_list<Jsc> needs;
};

// The 33 JsRT functions the system calls.
const EngineExport* EngineExports(std::size_t& count) noexcept;

}  // namespace platform::jsrt
