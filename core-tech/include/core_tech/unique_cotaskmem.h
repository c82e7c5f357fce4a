#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace core_tech::v1 {

// The task-memory allocator: blocks that one component allocates and another frees. Both ends are this pair.
inline void* cotaskmem_alloc(std::size_t bytes) noexcept { return std::malloc(bytes); }
inline void cotaskmem_free(void* block) noexcept { std::free(block); }

struct cotaskmem_deleter {
    void operator()(void* block) const noexcept { cotaskmem_free(block); }
};

// One block of task memory, freed when reset or destroyed. Reset stores the new pointer first and frees the old
// one afterwards.
template <typename T = void>
using unique_cotaskmem_ptr = std::unique_ptr<T, cotaskmem_deleter>;
using unique_cotaskmem = unique_cotaskmem_ptr<void>;

}  // namespace core_tech::v1
