#include "platform/process/SignalName.h"

#include <csignal>
#include <cstring>

namespace platform {

std::string SignalName(int signal) {
    // The real-time signals have no name of their own; only the others are named.
    const char* abbreviation = signal > 0 && signal < SIGRTMIN ? ::sigabbrev_np(signal) : nullptr;
    if (abbreviation == nullptr) return "signal " + std::to_string(signal);
    return std::string("SIG") + abbreviation;
}

}  // namespace platform
