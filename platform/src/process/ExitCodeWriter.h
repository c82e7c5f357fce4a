#pragma once

#include <cstdint>

namespace platform {

// Writes "<code>\n" to `fd`, giving up when the descriptor is not open for writing or stays full for `timeoutMs`.
// Never raises SIGPIPE. True when the whole text was written.
bool WriteExitCodeText(int fd, std::int32_t code, int timeoutMs) noexcept;

}  // namespace platform
