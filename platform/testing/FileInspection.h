#pragma once

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

// What tests look at in the files they leave behind.
namespace platform::testing {

// The whole file as bytes; empty when it cannot be read.
std::string FileContent(const std::filesystem::path& path);

// lstat of the path (a link is described, not followed); a failure is a test failure.
struct stat LinkStatus(const std::filesystem::path& path);

// The names in a folder, sorted.
std::vector<std::string> FolderNames(const std::filesystem::path& folder);

}  // namespace platform::testing
