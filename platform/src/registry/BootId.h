#pragma once

#include <string>

namespace platform::registry {

// The kernel's id of the current boot (a new one after every restart); empty when the kernel does not tell.
// Read once per process.
const std::string& CurrentBootId();

}  // namespace platform::registry
