#pragma once

#include "platform/core/UniqueFd.h"

#include <filesystem>

namespace platform::testing {

// A file or folder that even root can neither change nor remove, nor change the entries of, for the life of the
// object: the immutable attribute, cleared again when the object goes. Where the volume keeps no such attribute,
// IsSet() is false and the test skips.
class ImmutableFile {
public:
    explicit ImmutableFile(const std::filesystem::path& path);
    ~ImmutableFile();
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;

    bool IsSet() const noexcept { return set_; }

private:
    UniqueFd fd_;
    bool set_ = false;
};

}  // namespace platform::testing
