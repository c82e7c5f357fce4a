#pragma once

#include <cstdint>
#include <sys/resource.h>

namespace platform::testing {

// Limits the size of the files this process may write (RLIMIT_FSIZE) for the life of the object, so that a write
// beyond it fails part-way with EFBIG, as on a full disk. SIGXFSZ is ignored meanwhile; both are restored when
// the object goes.
class FileSizeLimit {
public:
    explicit FileSizeLimit(std::uint64_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    bool limited_ = false;
    void (*previousHandler_)(int) = nullptr;
};

}  // namespace platform::testing
