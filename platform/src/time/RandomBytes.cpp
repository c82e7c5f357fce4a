/*
 * Fills memory with random bytes from the kernel's getrandom; rand_s draws one unsigned int that
 * way and returns 0 or an errno value.
 */
#include "platform/time/RandomBytes.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

namespace platform {

bool GenerateRandomBytes(void* buffer, std::size_t size, int& error) noexcept {
    error = 0;
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        // May deliver fewer bytes than asked for, hence the loop; out + done continues behind
        // those already there.
        const ssize_t got = ::getrandom(out + done, size - done, 0);
        if (got < 0) {
            // A signal broke the call off before it gave anything, which is no failure.
            if (errno == EINTR) continue;
            error = errno;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

int rand_s(unsigned int* value) noexcept {
    if (value == nullptr) return EINVAL;
    int error = 0;
    unsigned int drawn = 0;
    if (!GenerateRandomBytes(&drawn, sizeof(drawn), error)) {
        *value = 0;
        return error;
    }
    *value = drawn;
    return 0;
}

}  // namespace platform
