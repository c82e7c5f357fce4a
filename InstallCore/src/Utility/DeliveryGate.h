#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace InstallCore {

// Lets calls through to an object until the object's owner closes it. Close refuses every later call and returns
// once the calls other threads are making have ended; a call that closes its own gate is not waited for, so an
// owner may end itself from inside one of its calls. Event subscriptions and work posted to a window's thread both
// end through it.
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
    // Refuses later calls and waits for the ones running on other threads.
    void Close();
    bool IsClosed();

private:
    bool Enter();
    void Leave();
    bool OnlyThisThreadInside() const;

    std::mutex lock_;
    std::condition_variable left_;
    std::vector<std::thread::id> inside_;  // one entry per call running, by the thread making it
    bool closed_ = false;
};

}  // namespace InstallCore
