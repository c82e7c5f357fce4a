#include "InstallCore/src/Utility/DeliveryGate.h"

namespace InstallCore {
namespace {

// Gated calls the current thread is making, of every gate.
thread_local std::size_t t_callsInside = 0;

}  // namespace

bool DeliveryGate::Enter() {
    std::scoped_lock lock(lock_);
    if (closed_) return false;
    ++running_;
    ++t_callsInside;
    return true;
}

void DeliveryGate::Leave() {
    --t_callsInside;
    // Notified under the lock: once Close sees no call left, its owner may destroy the gate at once.
    std::scoped_lock lock(lock_);
    --running_;
    left_.notify_all();
}

void DeliveryGate::Shut() {
    std::scoped_lock lock(lock_);
    closed_ = true;
}

void DeliveryGate::Close() {
    std::unique_lock lock(lock_);
    closed_ = true;
    // Only a thread that no other thread can be waiting for waits: one inside no gated call, so every call it
    // waits for runs on another thread, and that thread never waits here. No two closes wait for each other.
    if (t_callsInside > 0) return;
    left_.wait(lock, [this] { return running_ == 0; });
}

bool DeliveryGate::IsClosed() {
    std::scoped_lock lock(lock_);
    return closed_;
}

}  // namespace InstallCore
