#pragma once

#include <cstdint>
#include <functional>

namespace Orlix::Analytics {

// The analytics engine's stop reaching a transfer in flight: while raised, every analytics HTTP exchange ends at
// its next progress tick (and a new one ends before it starts) with "operation cancelled". One engine exists per
// process, so the switch is process-wide; the engine raises it when it stops and lowers it when it initialises.
class TransferAbort {
public:
    static void Raise() noexcept;
    static void Lower() noexcept;
    static bool IsRaised() noexcept;

    // A listener told when the switch is raised (an update run stopping its engine); removed with the object.
    class Listener {
    public:
        explicit Listener(std::function<void()> onRaise);
        ~Listener();
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

    private:
        std::uint64_t id_;
    };
};

}  // namespace Orlix::Analytics
