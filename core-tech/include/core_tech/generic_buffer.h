#pragma once

#include "core_tech/hybrid_buffer.h"

#include <cstddef>
#include <new>

namespace core_tech::v1 {

struct buffer_block {
    void* data;
    std::size_t capacity;  // bytes
};

// A growable byte buffer seen through one operation. `reserve` may drop the old contents when it grows; when it
// cannot grow, the capacity it returns is smaller than asked.
class generic_buffer_wrapper {
public:
    generic_buffer_wrapper() = default;
    generic_buffer_wrapper(const generic_buffer_wrapper&) = delete;
    generic_buffer_wrapper& operator=(const generic_buffer_wrapper&) = delete;
    virtual ~generic_buffer_wrapper() = default;
    virtual buffer_block reserve(std::size_t bytes) noexcept = 0;
};

template <std::size_t N, typename T>
class local_buffer final : public generic_buffer_wrapper {
public:
    explicit local_buffer(hybrid_buffer<N, T>& buffer) noexcept : buffer_(buffer) {}
    buffer_block reserve(std::size_t bytes) noexcept override {
        (void)buffer_.reserve(bytes, std::nothrow);
        return {buffer_.data(), buffer_.capacity()};
    }

private:
    hybrid_buffer<N, T>& buffer_;
};

template <std::size_t N, typename T>
local_buffer<N, T> make_generic_buffer(hybrid_buffer<N, T>& buffer) noexcept {
    return local_buffer<N, T>(buffer);
}

}  // namespace core_tech::v1
