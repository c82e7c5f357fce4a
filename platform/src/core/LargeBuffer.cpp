/*
 * Owns an anonymous memory mapping, aligned for huge pages once it is large enough, and can fault
 * its pages in on a background thread. The worker uses the mapping through a raw pointer, so Reset
 * stops and joins it before unmapping. Moves go through Swap, which hands over the mapping, the
 * thread and its stop flag together.
 */
#include "platform/core/LargeBuffer.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace platform {
namespace {

constexpr std::size_t kHugePageSize = 2 * 1024 * 1024;
#ifndef MADV_POPULATE_WRITE
constexpr int MADV_POPULATE_WRITE = 23;  // Linux 5.14; older kernels refuse it and nothing is prefaulted
#endif

std::size_t PageSize() noexcept {
    const long size = ::sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096u;
}

std::size_t RoundUp(std::size_t value, std::size_t unit) noexcept { return (value + unit - 1) / unit * unit; }

}  // namespace

LargeBuffer::LargeBuffer(LargeBuffer&& other) noexcept { Swap(other); }

LargeBuffer& LargeBuffer::operator=(LargeBuffer&& other) noexcept {
    // The temporary takes over the other's region, and after the swap its destructor releases the
    // old one. Moving a buffer onto itself leaves it as it was.
    LargeBuffer moved(std::move(other));
    Swap(moved);
    return *this;
}

LargeBuffer::~LargeBuffer() { Reset(); }

LargeBuffer LargeBuffer::Allocate(std::size_t size) noexcept {
    LargeBuffer buffer;
    const std::size_t page = PageSize();
    // Half the address range leaves room for the rounding and the extra huge page below without
    // overflow. A refused or failed request returns the buffer without a region.
    if (size > SIZE_MAX / 2) return buffer;
    const std::size_t length = RoundUp(size == 0 ? 1 : size, page);
    if (length < kHugePageSize) {
        void* region = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (region == MAP_FAILED) return buffer;
        buffer.data_ = static_cast<std::uint8_t*>(region);
        buffer.size_ = size;
        buffer.mapped_ = length;
        return buffer;
    }
    // Map a huge page more than needed and give back the unaligned ends, so that huge pages can back all of it.
    const std::size_t reserved = length + kHugePageSize;
    void* region = ::mmap(nullptr, reserved, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (region == MAP_FAILED) return buffer;
    const auto start = reinterpret_cast<std::uintptr_t>(region);
    const std::uintptr_t aligned = RoundUp(start, kHugePageSize);
    // With a length of 4 MiB, 6 MiB are reserved; if they start at 3 MiB, the aligned start is 4
    // MiB, and 1 MiB is given back at the front and 1 MiB at the end.
    if (aligned > start) ::munmap(region, aligned - start);
    const std::uintptr_t end = start + reserved;
    if (end > aligned + length) ::munmap(reinterpret_cast<void*>(aligned + length), end - (aligned + length));
    // Only advice: without huge pages the region works the same, only slower.
    (void)::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    buffer.data_ = reinterpret_cast<std::uint8_t*>(aligned);
    buffer.size_ = size;
    buffer.mapped_ = length;
    return buffer;
}

void LargeBuffer::PrefaultInBackground() noexcept {
    if (data_ == nullptr || mapped_ < kHugePageSize || prefault_.joinable()) return;
    try {
        stopPrefault_ = std::make_unique<std::atomic<bool>>(false);
        // The worker captures values, not this, so the buffer object may be moved while it runs.
        // The flag lives on the heap for the same reason: its address stays the same when its
        // owner changes.
        prefault_ = std::thread([data = data_, length = mapped_, stop = stopPrefault_.get()] {
            for (std::size_t offset = 0; offset < length && !stop->load(std::memory_order_relaxed);
                 offset += kHugePageSize) {
                // One huge page per step bounds how long StopPrefault waits for the worker to see
                // the flag.
                const std::size_t step = std::min(kHugePageSize, length - offset);
                if (::madvise(data + offset, step, MADV_POPULATE_WRITE) != 0) return;
            }
        });
    } catch (...) {
        // No thread: the pages are faulted in as they are first written.
    }
}

void LargeBuffer::StopPrefault() noexcept {
    if (prefault_.joinable()) {
        // Relaxed order is enough, since the flag carries no other data and the join does the
        // synchronizing.
        stopPrefault_->store(true, std::memory_order_relaxed);
        prefault_.join();
    }
    stopPrefault_.reset();
}

void LargeBuffer::Reset() noexcept {
    // This must come before munmap, or the worker could touch addresses that are already mapped
    // for something else.
    StopPrefault();
    if (data_ != nullptr) ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
}

void LargeBuffer::Swap(LargeBuffer& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
    stopPrefault_.swap(other.stopPrefault_);
    prefault_.swap(other.prefault_);
}

}  // namespace platform
