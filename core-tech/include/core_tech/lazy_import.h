#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace core_tech::v1 {

// One function resolved on its first use (the module helpers resolve it). State: 0 not yet tried, 1 failed,
// otherwise the function's address; error: the code of a failed resolution.
struct lazy_import {
    const wchar_t* module_name;
    std::size_t module_name_length;
    const char* function_name;
    std::atomic<std::uintptr_t> state;
    std::atomic<std::uint32_t> error;
};

}  // namespace core_tech::v1
