#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>
#include <string>
#include <system_error>

// Files without a name: a child's output captured where no other process can find, replace or pre-create it.
namespace platform {

// A new read-write file without a name in `folder` (checked from the machine root like every layout folder, made
// sticky and world-writable like /tmp when missing), gone when the last descriptor closes. Invalid with `error` on
// failure.
UniqueFd CreateAnonymousFile(const std::filesystem::path& folder, std::error_code& error);

// The whole content of a file from offset 0, at most `maxSize` bytes (the rest is cut off).
bool ReadFromStart(int fd, std::size_t maxSize, std::string& content, std::error_code& error);

// /dev/null for reading: a child's standard input that gives nothing.
UniqueFd OpenNullInput(std::error_code& error);
// /dev/null for reading and writing: standard streams that give nothing and keep nothing.
UniqueFd OpenNullDevice(std::error_code& error);

}  // namespace platform
