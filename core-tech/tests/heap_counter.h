#pragma once

#include <cstddef>

// Counts the heap the calling thread takes through operator new (the test program replaces it): the most bytes
// held at once between start and stop, above what was held at start.
namespace heap_counter {

void start() noexcept;
// The peak since start; counting ends.
std::size_t stop() noexcept;

}  // namespace heap_counter
