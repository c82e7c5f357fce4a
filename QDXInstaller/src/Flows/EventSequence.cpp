#include "QDXInstaller/src/Flows/EventSequence.h"

namespace Installer {

EventSequence::EventSequence(Handler handler) : handler_(std::move(handler)) {}

void EventSequence::Push(std::string name, std::wstring data) {
    std::scoped_lock lock(queueLock_);
    if (closed_.load()) return;
    queue_.emplace_back(std::move(name), std::move(data));
}

bool EventSequence::Pop(std::pair<std::string, std::wstring>& next) {
    std::scoped_lock lock(queueLock_);
    if (queue_.empty()) return false;
    next = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void EventSequence::DeliverPending() {
    // Taking the next event and handling it happen under one lock, so the handler sees the queue's order.
    std::scoped_lock delivery(deliveryLock_);
    deliveringThread_.store(std::this_thread::get_id());
    std::pair<std::string, std::wstring> next;
    while (!closed_.load() && Pop(next)) {
        if (handler_) handler_(next.first, next.second);
    }
    deliveringThread_.store(std::thread::id());
}

void EventSequence::Close() {
    {
        std::scoped_lock lock(queueLock_);
        closed_.store(true);
        queue_.clear();
    }
    // A handler that ends its own sequence cannot wait for itself; the loop above stops after it returns.
    if (deliveringThread_.load() == std::this_thread::get_id()) return;
    std::scoped_lock delivery(deliveryLock_);
}

std::size_t EventSequence::QueuedCount() {
    std::scoped_lock lock(queueLock_);
    return queue_.size();
}

}  // namespace Installer
