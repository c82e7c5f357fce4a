#include "InstallCore/src/Utility/DeliveryGate.h"

#include <algorithm>

namespace InstallCore {

bool DeliveryGate::Enter() {
    std::scoped_lock lock(lock_);
    if (closed_) return false;
    inside_.push_back(std::this_thread::get_id());
    return true;
}

void DeliveryGate::Leave() {
    // Notified under the lock: once Close sees no call left, its owner may destroy the gate at once.
    std::scoped_lock lock(lock_);
    const auto found = std::find(inside_.begin(), inside_.end(), std::this_thread::get_id());
    if (found != inside_.end()) inside_.erase(found);
    left_.notify_all();
}

bool DeliveryGate::OnlyThisThreadInside() const {
    const std::thread::id self = std::this_thread::get_id();
    return std::all_of(inside_.begin(), inside_.end(), [self](std::thread::id id) { return id == self; });
}

void DeliveryGate::Shut() {
    std::scoped_lock lock(lock_);
    closed_ = true;
}

void DeliveryGate::Close() {
    std::unique_lock lock(lock_);
    closed_ = true;
    left_.wait(lock, [this] { return OnlyThisThreadInside(); });
}

bool DeliveryGate::IsClosed() {
    std::scoped_lock lock(lock_);
    return closed_;
}

}  // namespace InstallCore
