#pragma once

#include "platform/filesystem/FileMapping.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>

namespace Orlix {

// A whole file's bytes, read once into memory of this process, for the time an archive is being loaded: what is
// checked and decoded afterwards cannot change under it. A new object holds nothing.
class MappedFile {
public:
    // Told the bytes read so far after each piece of the file has been read (the last call has them all).
    using ReadProgress = platform::FileMapping::ReadProgress;
    // The file is read in pieces of this size.
    static constexpr std::size_t kReadPieceSize = platform::FileMapping::kReadPieceSize;

    MappedFile() = default;
    virtual ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // Fails on a missing or empty file, and with EFBIG on a file larger than an archive may be (known from the
    // open descriptor before anything is allocated or read); `error` receives the errno of a failed open or read.
    // A file that ends before the size it had at the open fails with EIO.
    bool Open(const std::filesystem::path& path, int& error, const ReadProgress& progress = {});
    const std::uint8_t* Data() const noexcept { return data_.Data(); }
    std::uint32_t Size() const noexcept { return size_; }
    bool Close() noexcept;

private:
    platform::FileMapping data_;
    std::uint32_t size_ = 0;
};

}  // namespace Orlix
