#include "InstallCore/src/DataModel/EventSequence.h"

#include <utility>

namespace InstallCore {

EventSequence::EventSequence(Handler handler) : handler_(std::move(handler)) {}

void EventSequence::Push(std::string name, std::wstring data, std::shared_ptr<const Handler> own) {
    std::scoped_lock lock(queueLock_);
    if (closed_.load()) return;
    queue_.push_back({std::move(name), std::move(data), std::move(own)});
}

bool EventSequence::Pop(Queued& next) {
    std::scoped_lock lock(queueLock_);
    if (queue_.empty()) return false;
    next = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void EventSequence::DeliverPending() {
    // Taking the next event and handling it happen under one lock, so the handlers see the queue's order.
    std::scoped_lock delivery(deliveryLock_);
    deliveringThread_.store(std::this_thread::get_id());
    Queued next;
    while (!closed_.load() && Pop(next)) {
        const Handler* handler = next.own ? next.own.get() : &handler_;
        if (*handler) (*handler)(next.name, next.data);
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

}  // namespace InstallCore
