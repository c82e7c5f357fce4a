#pragma once

#include <filesystem>
#include <system_error>

namespace platform {

// The stand-in for SetCurrentDirectoryW: makes `folder` this process's current directory.
bool SetCurrentDirectory(const std::filesystem::path& folder, std::error_code& error);

}  // namespace platform
