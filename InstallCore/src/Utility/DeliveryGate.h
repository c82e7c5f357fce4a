#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <utility>

namespace InstallCore {

// Lets calls through to an object until the object's owner closes it. Close refuses every later call and, made on
// a thread that is inside no gated call, returns once the calls other threads are making have ended, so the owner
// may then go. A thread inside a gated call (of this gate or any other) never waits in Close: the call it would
// wait for may be waiting for it (two calls that each close the other's gate, or two calls of one gate that both
// close it), so such a Close only refuses. Event subscriptions and work posted to a window's thread both end
// through it; their owners end them from threads that make no gated call.
class DeliveryGate {
public:
    DeliveryGate() = default;
    DeliveryGate(const DeliveryGate&) = delete;
    DeliveryGate& operator=(const DeliveryGate&) = delete;

    // Calls `call` unless the gate is closed; false when it was refused.
    template <class Call>
    bool Run(Call&& call) {
        if (!Enter()) return false;
        struct Leaving {
            DeliveryGate& gate;
            ~Leaving() { gate.Leave(); }
        } leaving{*this};
        std::forward<Call>(call)();
        return true;
    }
    // Refuses later calls.
    void Shut();
    // Refuses later calls; from a thread inside no gated call, waits for the ones running on other threads.
    void Close();
    bool IsClosed();

private:
    bool Enter();
    void Leave();

    std::mutex lock_;
    std::condition_variable left_;
    std::size_t running_ = 0;  // calls inside, on any thread
    bool closed_ = false;
};

}  // namespace InstallCore
