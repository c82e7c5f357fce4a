#pragma once

#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <system_error>

// What a server learns about the process at the other end of a connection.
namespace platform {

// The program file process `pid` runs, opened read-only through /proc/PID/exe (the file itself, even when its path
// was replaced since), and the path the kernel records for it. Invalid with `error` when the process is gone or not
// ours to inspect.
UniqueFd OpenProcessImage(std::uint32_t pid, std::filesystem::path& path, std::error_code& error);

// The process that started this one (as the kernel has it now: a parent that ended leaves us to another).
std::uint32_t ParentProcessId() noexcept;

// A close-on-exec copy of a descriptor (a pidfd kept beyond its owner's life); invalid on failure.
UniqueFd DuplicateDescriptor(int fd) noexcept;

// True once the process behind the pidfd has ended (or the descriptor is not a pidfd); never blocks.
bool HasProcessEnded(int pidFd) noexcept;

}  // namespace platform
