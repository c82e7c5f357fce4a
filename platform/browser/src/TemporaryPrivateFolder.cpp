/*
 * Creates a uniquely named folder under the system's temporary directory, or under /tmp when that
 * can't be found, and deletes it with its contents on destruction.
 */
#include "platform/browser/TemporaryPrivateFolder.h"

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

TemporaryPrivateFolder::TemporaryPrivateFolder(const std::string& prefix) {
    std::error_code error;
    std::filesystem::path base = std::filesystem::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / (prefix + "XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp writes the final name over the X characters, so it needs a writable, terminated
    // buffer.
    buffer.push_back('\0');
    // mkdtemp makes the folder 0700 and never reuses an existing name.
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
}

TemporaryPrivateFolder::~TemporaryPrivateFolder() {
    // The path stays empty when mkdtemp failed, and then nothing is removed.
    if (path_.empty()) return;
    std::error_code error;
    std::filesystem::remove_all(path_, error);
}

}  // namespace platform
