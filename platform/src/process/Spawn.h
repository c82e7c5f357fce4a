#pragma once

#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include <filesystem>
#include <system_error>

namespace platform::process {

struct SpawnedChild {
    int pid = -1;
    UniqueFd channel;  // read end of the exit-code pipe (non-blocking)
};

// fork + execve with the options applied in the child; errors of the child before exec come back as `error`.
SpawnedChild SpawnChild(const std::filesystem::path& program, const ProcessOptions& options, std::error_code& error);

}  // namespace platform::process
