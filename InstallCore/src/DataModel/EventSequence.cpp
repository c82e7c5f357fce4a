#include "InstallCore/src/DataModel/EventSequence.h"

#include <utility>

namespace InstallCore {

EventSequence::EventSequence(Handler handler) : handler_(std::move(handler)) {}

void EventSequence::Push(std::string name, std::wstring data, std::shared_ptr<const Handler> own,
                         std::shared_ptr<DeliveryGate> gate) {
    std::scoped_lock lock(queueLock_);
    if (closed_.load()) return;
    queue_.push_back({std::move(name), std::move(data), std::move(own), std::move(gate)});
}

bool EventSequence::Pop(Queued& next) {
    std::scoped_lock lock(queueLock_);
    if (queue_.empty()) return false;
    next = std::move(queue_.front());
    queue_.pop_front();
    return true;
}

void EventSequence::DeliverPending() {
    // Taking the next event and handling it happen under one lock, so the handlers see the queue's order. The gate
    // is entered under it: a delivery still waiting for the lock is not one that Close has to wait for.
    std::scoped_lock delivery(deliveryLock_);
    open_.Run([this] {
        Queued next;
        while (!closed_.load() && Pop(next)) {
            const Handler& handler = next.own ? *next.own : handler_;
            if (!handler) continue;
            if (next.gate) {
                next.gate->Run([&handler, &next] { handler(next.name, next.data); });
            } else {
                handler(next.name, next.data);
            }
        }
    });
}

void EventSequence::Close() {
    {
        std::scoped_lock lock(queueLock_);
        closed_.store(true);
        queue_.clear();
    }
    // A handler that ends its own sequence is not waited for; the loop above stops after it returns.
    open_.Close();
}

std::size_t EventSequence::QueuedCount() {
    std::scoped_lock lock(queueLock_);
    return queue_.size();
}

}  // namespace InstallCore
