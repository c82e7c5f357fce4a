#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

namespace Orlix {

// A whole file's bytes, read-only, for the time an archive is being loaded. A new object holds nothing.
class MappedFile {
public:
    MappedFile() = default;
    virtual ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Fails on a missing or empty file, and with EFBIG on a file larger than an archive may be (known from the
    // open descriptor before anything is allocated or read); `error` receives the errno of a failed open or read.
    bool Open(const std::filesystem::path& path, int& error);
    const std::uint8_t* Data() const noexcept { return data_.get(); }
    std::uint32_t Size() const noexcept { return size_; }
    bool Close() noexcept;

private:
    std::unique_ptr<std::uint8_t[]> data_;
    std::uint32_t size_ = 0;
};

}  // namespace Orlix
