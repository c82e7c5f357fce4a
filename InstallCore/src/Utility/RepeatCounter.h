#pragma once

#include <atomic>
#include <cstdint>

namespace InstallCore {

// Counts one refusal that outside input can repeat at will, and says when to log it: on the 1st, 2nd, 4th, 8th...
// time, so a flood costs a few dozen log lines, each able to carry the count so far.
class RepeatCounter {
public:
    // Counts this time; true when it should be logged. `count` receives the count including this time.
    bool Count(std::uint64_t& count) noexcept {
        count = count_.fetch_add(1, std::memory_order_relaxed) + 1;
        return (count & (count - 1)) == 0;
    }
    std::uint64_t Total() const noexcept { return count_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> count_{0};
};

}  // namespace InstallCore
