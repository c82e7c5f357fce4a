#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

// The whole content of the regular file `name` (one component) of an open folder, opened through the folder's
// descriptor without following a link. no_such_file_or_directory when it is missing; file_too_large above maxBytes.
bool ReadFileInFolder(int folderFd, const std::string& name, std::size_t maxBytes, std::vector<std::uint8_t>& content,
                      std::error_code& error);

}  // namespace platform
