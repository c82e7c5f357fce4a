/*
 * Polls one process about every millisecond until its argument list can be read and is not empty,
 * or the deadline passes.
 */
#include "platform/testing/LoadedProgram.h"

#include "platform/processlist/ProcessList.h"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

bool WaitForLoadedProgram(std::uint32_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::filesystem::path image;
        std::vector<std::string> arguments;
        if (!ReadProcessImageAndArguments(pid, image, arguments) && !arguments.empty()) return true;
        // Tested after the read, so even a limit of zero gets one attempt.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace platform::testing
