#pragma once

#include <cstddef>

namespace platform {

// Fills `buffer` with bytes from the kernel's cryptographic generator (getrandom, blocking only until the
// generator is seeded at boot). False, with an errno value in `error`, when the kernel refuses.
bool GenerateRandomBytes(void* buffer, std::size_t size, int& error) noexcept;

// The stand-in for the C library's rand_s: one random number from the cryptographic generator. 0 on success;
// EINVAL for a null pointer, or the kernel's errno value when no random bytes could be had.
int rand_s(unsigned int* value) noexcept;

}  // namespace platform
