#pragma once

#include <chrono>
#include <cstdint>

namespace platform::testing {

// Waits until the process shows its new command line: Process::Start returns once the exec has begun, and the
// kernel fills in the loaded program's arguments a moment later. False when `limit` passed first.
bool WaitForLoadedProgram(std::uint32_t pid, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace platform::testing
