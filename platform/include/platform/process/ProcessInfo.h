#pragma once

#include <cstdint>
#include <filesystem>
#include <system_error>

// Facts about the running process.
namespace platform {

// The absolute path of this program's image (/proc/self/exe); empty when it cannot be read.
std::filesystem::path CurrentExecutablePath();
std::filesystem::path CurrentExecutablePath(std::error_code& error);

std::uint32_t CurrentProcessId() noexcept;
// The kernel thread id of the calling thread (unique machine-wide while the thread lives).
std::uint32_t CurrentThreadId() noexcept;

}  // namespace platform
