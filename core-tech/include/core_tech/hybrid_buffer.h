#pragma once

#include "core_tech/outcome.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

namespace core_tech::v1 {

// A scratch buffer of N elements held inline that moves to one heap block when a larger size is reserved.
// Reserving never copies the old contents: callers reserve before they (re)write the whole text.
template <std::size_t N, typename T = wchar_t>
class hybrid_buffer {
    static_assert(N > 0 && N * sizeof(T) <= std::numeric_limits<std::uint32_t>::max());

public:
    hybrid_buffer() noexcept = default;
    hybrid_buffer(const hybrid_buffer&) = delete;
    hybrid_buffer& operator=(const hybrid_buffer&) = delete;
    ~hybrid_buffer() = default;

    T* data() noexcept { return data_; }
    const T* data() const noexcept { return data_; }
    // Size of the storage in use, in bytes and in elements.
    std::uint32_t capacity() const noexcept { return capacity_; }
    std::size_t capacity_elements() const noexcept { return capacity_ / sizeof(T); }
    bool is_inline() const noexcept { return data_ == inline_storage_; }

    // The storage for at least `bytes` bytes: the current one when it is large enough, otherwise a fresh block of
    // exactly that size (contents undefined). Null when the block cannot be allocated; the buffer is then unchanged.
    T* reserve(std::size_t bytes, std::nothrow_t) noexcept {
        if (bytes <= capacity_) return data_;
        if (bytes > std::numeric_limits<std::uint32_t>::max()) return nullptr;
        auto block = allocate_buffer(bytes);
        if (!block.has_value()) return nullptr;
        heap_block_ = std::move(*block);
        data_ = reinterpret_cast<T*>(heap_block_.get());
        capacity_ = static_cast<std::uint32_t>(bytes);
        return data_;
    }

private:
    T inline_storage_[N];
    std::unique_ptr<std::byte[]> heap_block_;
    T* data_ = inline_storage_;
    std::uint32_t capacity_ = static_cast<std::uint32_t>(N * sizeof(T));
};

}  // namespace core_tech::v1
