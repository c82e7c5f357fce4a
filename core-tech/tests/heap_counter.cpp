#include "heap_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace heap_counter {
namespace {

thread_local bool counting = false;
thread_local long long held = 0;
thread_local long long peak = 0;

void* take(std::size_t size, std::size_t alignment) {
    void* block = alignment <= alignof(std::max_align_t)
                      ? std::malloc(size == 0 ? 1 : size)
                      : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
    if (block != nullptr && counting) {
        held += static_cast<long long>(::malloc_usable_size(block));
        if (held > peak) peak = held;
    }
    return block;
}

void give(void* block) noexcept {
    if (block == nullptr) return;
    if (counting) held -= static_cast<long long>(::malloc_usable_size(block));
    std::free(block);
}

void* take_or_throw(std::size_t size, std::size_t alignment) {
    void* block = take(size, alignment);
    if (block == nullptr) throw std::bad_alloc();
    return block;
}

}  // namespace

void start() noexcept {
    held = 0;
    peak = 0;
    counting = true;
}

std::size_t stop() noexcept {
    counting = false;
    return static_cast<std::size_t>(peak);
}

}  // namespace heap_counter

void* operator new(std::size_t size) { return heap_counter::take_or_throw(size, 0); }
void* operator new[](std::size_t size) { return heap_counter::take_or_throw(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment) {
    return heap_counter::take_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return heap_counter::take_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return heap_counter::take(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return heap_counter::take(size, 0); }
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return heap_counter::take(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return heap_counter::take(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* block) noexcept { heap_counter::give(block); }
void operator delete[](void* block) noexcept { heap_counter::give(block); }
void operator delete(void* block, std::size_t) noexcept { heap_counter::give(block); }
void operator delete[](void* block, std::size_t) noexcept { heap_counter::give(block); }
void operator delete(void* block, std::align_val_t) noexcept { heap_counter::give(block); }
void operator delete[](void* block, std::align_val_t) noexcept { heap_counter::give(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { heap_counter::give(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { heap_counter::give(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { heap_counter::give(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { heap_counter::give(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { heap_counter::give(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { heap_counter::give(block); }
