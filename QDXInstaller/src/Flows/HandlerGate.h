#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace Installer {

// Keeps event handlers off an object that is going away. A delivery that was queued before its subscription ended
// still runs (the event manager gives no way to cancel it), so a handler first takes a pass; the owner closes the
// gate before it goes, which waits for the passes held and refuses every later one.
class HandlerGate {
public:
    class Pass {
    public:
        Pass() = default;
        explicit Pass(HandlerGate* gate) noexcept : gate_(gate) {}
        Pass(Pass&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Pass& operator=(Pass&&) = delete;
        Pass(const Pass&) = delete;
        ~Pass();
        explicit operator bool() const noexcept { return gate_ != nullptr; }

    private:
        HandlerGate* gate_ = nullptr;
    };

    HandlerGate() = default;
    HandlerGate(const HandlerGate&) = delete;
    HandlerGate& operator=(const HandlerGate&) = delete;

    // An empty pass once the gate is closed.
    Pass Enter();
    // Refuses later passes and waits until every pass held has ended.
    void Close();

private:
    void Leave();

    std::mutex lock_;
    std::condition_variable changed_;
    std::size_t held_ = 0;
    bool closed_ = false;
};

}  // namespace Installer
