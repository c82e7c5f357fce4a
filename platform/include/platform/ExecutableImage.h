#pragma once

namespace platform {

// The address at which the running program's image is mapped: the counterpart of the executable's module handle
// (GetModuleHandleW with a null name), which on Windows is the image's base address. Null when it cannot be found.
const void* ExecutableImageBase() noexcept;

}  // namespace platform
