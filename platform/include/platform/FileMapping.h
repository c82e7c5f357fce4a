#pragma once

#include <cstddef>
#include <cstdint>
#include <system_error>

// A read-only view of a whole open file. The view is made from a descriptor the caller already opened (and checked),
// so what is read through it is that file and no other; it stays valid after the descriptor is closed and goes
// away with the object.
namespace platform {

class FileMapping {
public:
    FileMapping() = default;
    FileMapping(FileMapping&& other) noexcept;
    FileMapping& operator=(FileMapping&& other) noexcept;
    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    // Maps the regular file `fd` from its first byte to its end, read-only, for one front-to-back pass. An empty
    // file cannot be mapped (EINVAL); neither can anything but a regular file.
    static FileMapping MapWholeFile(int fd, std::error_code& error);

    bool IsMapped() const noexcept { return data_ != nullptr; }
    const std::uint8_t* Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }

private:
    void Release() noexcept;

    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace platform
