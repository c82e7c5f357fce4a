#pragma once

#include "core_tech/crypto.h"

#include <cstdint>

namespace Orlix::Analytics {

// The bytes of an open file, from its start, for the core library's digests. The descriptor is not owned.
class FileHashSource final : public core_tech::v1::crypto::hash_source {
public:
    explicit FileHashSource(int fd) noexcept : fd_(fd) {}

    core_tech::v1::outcome<std::uint32_t> size() override;
    core_tech::v1::outcome<std::uint32_t> read(void* buffer, std::uint32_t count) override;

private:
    bool Measure();

    int fd_;
    bool measured_ = false;
    std::uint64_t size_ = 0;
    std::uint64_t offset_ = 0;
};

}  // namespace Orlix::Analytics
