#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace platform {

// Owns a fresh read-write memory region for a big buffer that is filled once and then read at random, such as a
// decoded archive. Large regions are aligned and advised for huge pages where the kernel allows them: a fresh
// buffer of hundreds of MiB otherwise costs a page fault per 4 KiB and a TLB miss on most random reads.
// The region reads as zero until written. An empty object holds nothing.
class LargeBuffer {
public:
    LargeBuffer() = default;
    LargeBuffer(LargeBuffer&& other) noexcept;
    LargeBuffer& operator=(LargeBuffer&& other) noexcept;
    LargeBuffer(const LargeBuffer&) = delete;
    LargeBuffer& operator=(const LargeBuffer&) = delete;
    ~LargeBuffer();

    // An empty object when memory is short (a size of 0 still gives a usable region).
    static LargeBuffer Allocate(std::size_t size) noexcept;

    std::uint8_t* Data() const noexcept { return data_; }
    std::size_t Size() const noexcept { return size_; }
    explicit operator bool() const noexcept { return data_ != nullptr; }
    // Faults the pages of a large region in on a thread of its own, front to back, so that the kernel zeroes them
    // there while this thread fills the buffer behind. Nothing happens for a small region or when the kernel cannot
    // do it. The thread ends early when the buffer is released.
    void PrefaultInBackground() noexcept;
    // Ends that thread (once the buffer is filled its work is done or moot).
    void StopPrefault() noexcept;
    void Reset() noexcept;
    void Swap(LargeBuffer& other) noexcept;

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;     // as asked for
    std::size_t mapped_ = 0;   // what is mapped from data_ on
    std::unique_ptr<std::atomic<bool>> stopPrefault_;
    std::thread prefault_;
};

}  // namespace platform
