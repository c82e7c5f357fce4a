#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace core_tech::v1 {

// The local-memory allocator of the system calls that hand out blocks for the caller to free.
inline void* local_alloc(std::size_t bytes) noexcept { return std::malloc(bytes); }
inline void local_free(void* block) noexcept { std::free(block); }

struct hlocal_deleter {
    void operator()(void* block) const noexcept { local_free(block); }
};

// One block of local memory, freed when destroyed.
template <typename T = void>
using unique_hlocal_ptr = std::unique_ptr<T, hlocal_deleter>;
using unique_hlocal = unique_hlocal_ptr<void>;

}  // namespace core_tech::v1
