#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace Installer {

// The events one subscriber sees, in the order they were triggered. Events are queued when they are triggered
// (on the triggering thread) and handed to the handler one at a time by whichever delivery job comes first, so
// two deliveries never overlap and a later event is never handled before an earlier one.
class EventSequence {
public:
    // Receives the lower-cased event name and the payload.
    using Handler = std::function<void(const std::string& name, const std::wstring& data)>;

    explicit EventSequence(Handler handler);
    EventSequence(const EventSequence&) = delete;
    EventSequence& operator=(const EventSequence&) = delete;

    // Called at trigger time.
    void Push(std::string name, std::wstring data);
    // Called by a delivery job: hands every queued event to the handler, oldest first. A delivery job that finds
    // the queue already drained by an earlier one does nothing.
    void DeliverPending();
    // Events queued and not yet handed over.
    std::size_t QueuedCount();
    // Ends the sequence: waits for a delivery that is running on another thread, drops what is queued, and makes
    // every later Push and DeliverPending do nothing. Its owner calls it before it goes, so no handler runs on a
    // destroyed object.
    void Close();

private:
    bool Pop(std::pair<std::string, std::wstring>& next);

    Handler handler_;
    std::mutex queueLock_;
    std::deque<std::pair<std::string, std::wstring>> queue_;
    std::mutex deliveryLock_;  // held while the handler runs
    std::atomic<std::thread::id> deliveringThread_{};
    std::atomic<bool> closed_{false};
};

}  // namespace Installer
