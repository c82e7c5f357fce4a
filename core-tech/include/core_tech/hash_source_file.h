#pragma once

#include "core_tech/crypto.h"

#include <istream>

namespace core_tech::v1::crypto::detail {

// A hash source over an open file stream, not owned. The stream is set back to its start when the source ends,
// so the caller can read the file again.
class hash_source_file final : public hash_source {
public:
    explicit hash_source_file(std::istream& file) noexcept : file_(&file) {}
    hash_source_file(const hash_source_file&) = delete;
    hash_source_file& operator=(const hash_source_file&) = delete;
    ~hash_source_file() override;

    // The low 32 bits of the file size.
    outcome<std::uint32_t> size() override;
    outcome<std::uint32_t> read(void* buffer, std::uint32_t count) override;

private:
    std::istream* file_;
};

}  // namespace core_tech::v1::crypto::detail
