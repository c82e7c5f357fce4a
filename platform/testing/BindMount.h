#pragma once

#include <filesystem>

namespace platform::testing {

// `source` mounted at `at` (a file over a file, or a folder over a folder) for the life of the object: a name in use
// by a mount, which can be neither removed nor replaced while it lasts. Only root may mount: where the mount fails,
// Mounted() is false and Error() says why, and the test skips. The mount is detached when the object goes.
class BindMount {
public:
    BindMount(const std::filesystem::path& source, const std::filesystem::path& at);
    ~BindMount();
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;

    bool Mounted() const noexcept { return !at_.empty(); }
    int Error() const noexcept { return error_; }

private:
    std::filesystem::path at_;
    int error_ = 0;
};

}  // namespace platform::testing
