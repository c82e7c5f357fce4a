#pragma once

#include "InstallCore/src/Utility/DeliveryGate.h"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace InstallCore {

// The events one subscriber sees, in the order they were triggered. Events are queued when they are triggered
// (on the triggering thread) and handed over one at a time by whichever delivery job comes first, so two
// deliveries never overlap and a later event is never handled before an earlier one.
class EventSequence {
public:
    // Receives the lower-cased event name and the payload.
    using Handler = std::function<void(const std::string& name, const std::wstring& data)>;

    // `handler` serves the events queued without a handler of their own.
    explicit EventSequence(Handler handler = {});
    EventSequence(const EventSequence&) = delete;
    EventSequence& operator=(const EventSequence&) = delete;

    // Called at trigger time. An event with a handler of its own is handed to that handler instead; an event with
    // a gate is handed over through it, and dropped once that gate is closed.
    void Push(std::string name, std::wstring data, std::shared_ptr<const Handler> own = {},
              std::shared_ptr<DeliveryGate> gate = {});
    // Called by a delivery job: hands every queued event over, oldest first. A delivery job that finds the queue
    // already drained by an earlier one does nothing.
    void DeliverPending();
    // Events queued and not yet handed over.
    std::size_t QueuedCount();
    // Ends the sequence: drops what is queued, makes every later Push and DeliverPending do nothing and, called on a
    // thread that runs no delivery, waits for a delivery that is running on another thread. Its owner calls it
    // before it goes, so no handler runs on a destroyed object.
    void Close();

private:
    struct Queued {
        std::string name;
        std::wstring data;
        std::shared_ptr<const Handler> own;
        std::shared_ptr<DeliveryGate> gate;
    };

    bool Pop(Queued& next);

    Handler handler_;
    std::mutex queueLock_;
    std::deque<Queued> queue_;
    std::mutex deliveryLock_;  // held while a handler runs
    DeliveryGate open_;        // closed by Close
    std::atomic<bool> closed_{false};
};

}  // namespace InstallCore
