#pragma once

#include <cstdint>

namespace platform {

// The calendar clock: the current moment as whole seconds since 1970-01-01 00:00 UTC. Code whose answers depend
// on today's date takes a clock as an argument, so tests can fix "now".
class WallClock {
public:
    virtual ~WallClock() = default;
    virtual std::int64_t NowUnixSeconds() const = 0;
};

// The machine's real-time clock (CLOCK_REALTIME).
const WallClock& SystemWallClock() noexcept;

}  // namespace platform
