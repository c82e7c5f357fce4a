/*
 * Small readers that tests use to look at files, links and folders on disk.
 */
#include "platform/testing/FileInspection.h"

#include <algorithm>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <ostream>

namespace platform::testing {

std::string FileContent(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct stat LinkStatus(const std::filesystem::path& path) {
    struct stat info {};
    // EXPECT_EQ does not end the test, so after a failed lstat the caller goes on with the zeroed
    // struct.
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info;
}

std::vector<std::string> FolderNames(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no defined order; sorting lets a test compare with a fixed list.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace platform::testing
