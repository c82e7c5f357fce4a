#pragma once

#include <filesystem>
#include <string>

namespace platform::testing {

// A file system of its own at a folder for the life of the object: a tmpfs with the given mount options
// ("size=64k", "nr_inodes=32" ...), so that a test can fill it to its last byte or inode and see what a full disk
// does. Only root may mount: where the mount fails, Mounted() is false and Error() says why, and the test skips.
// The file system is detached when the object goes, whatever still holds it.
class SmallFileSystem {
public:
    SmallFileSystem(const std::filesystem::path& at, const std::string& options);
    ~SmallFileSystem();
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool Mounted() const noexcept { return !at_.empty(); }
    int Error() const noexcept { return error_; }

    // Writes into `file` until not one byte is left; true when it ended with ENOSPC.
    static bool FillBytes(const std::filesystem::path& file);
    // Makes empty files in `folder` until no inode is left; true when it ended with ENOSPC.
    static bool FillInodes(const std::filesystem::path& folder);

private:
    std::filesystem::path at_;
    int error_ = 0;
};

}  // namespace platform::testing
