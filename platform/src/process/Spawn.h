#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <filesystem>
#include <system_error>

namespace platform::process {

struct SpawnedChild {
    int pid = -1;
    UniqueFd pidFd;    // from the moment the child exists
    UniqueFd channel;  // read end of the exit-code pipe (non-blocking)
};

struct SpawnExtras {
    int programFd = -1;          // >= 0: execute the file open there (the path is then only argv[0])
    void (*startHook)() = nullptr;  // tests: runs first thing in the child, before the signals are put back
};

// clone + exec with the options applied in the child; errors of the child before exec come back as `error`.
SpawnedChild SpawnChild(const std::filesystem::path& program, const ProcessOptions& options, std::error_code& error,
                        const SpawnExtras& extras = {});

}  // namespace platform::process
