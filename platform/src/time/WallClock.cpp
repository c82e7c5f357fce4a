/*
 * Gives the current time of the system's real-time clock in whole Unix seconds, through one shared
 * object.
 */
#include "platform/time/WallClock.h"

#include <ctime>

namespace platform {
namespace {

class SystemClock final : public WallClock {
public:
    std::int64_t NowUnixSeconds() const override {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // The nanoseconds are dropped, not rounded.
        return static_cast<std::int64_t>(now.tv_sec);
    }
};

}  // namespace

const WallClock& SystemWallClock() noexcept {
    static const SystemClock clock;
    return clock;
}

}  // namespace platform
