#pragma once

#include <filesystem>

namespace platform {

// A new folder with an unpredictable name in the temporary folder, mode 0700, removed with its contents when the
// object goes. Empty path when it could not be made.
class TemporaryPrivateFolder {
public:
    explicit TemporaryPrivateFolder(const std::string& prefix);
    ~TemporaryPrivateFolder();
    TemporaryPrivateFolder(const TemporaryPrivateFolder&) = delete;
    TemporaryPrivateFolder& operator=(const TemporaryPrivateFolder&) = delete;

    const std::filesystem::path& Path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace platform
