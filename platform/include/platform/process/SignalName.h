#pragma once

#include <string>

namespace platform {

// A signal as a shell and its manuals name it: "SIGKILL", "SIGSEGV", "SIGTERM"; "signal <n>" for a number the
// system names no signal for.
std::string SignalName(int signal);

}  // namespace platform
