#include "QDXInstaller/src/Flows/HandlerGate.h"

namespace Installer {

HandlerGate::Pass::~Pass() {
    if (gate_ != nullptr) gate_->Leave();
}

HandlerGate::Pass HandlerGate::Enter() {
    std::scoped_lock lock(lock_);
    if (closed_) return Pass();
    ++held_;
    return Pass(this);
}

void HandlerGate::Leave() {
    // Notified under the lock: once Close sees no pass held, its owner may destroy the gate at once.
    std::scoped_lock lock(lock_);
    --held_;
    changed_.notify_all();
}

void HandlerGate::Close() {
    std::unique_lock lock(lock_);
    closed_ = true;
    changed_.wait(lock, [this] { return held_ == 0; });
}

}  // namespace Installer
