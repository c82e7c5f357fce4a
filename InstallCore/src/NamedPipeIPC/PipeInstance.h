#pragma once

#include "InstallCore/src/NamedPipeIPC/MoveVector.h"
#include "InstallCore/src/NamedPipeIPC/NamedPipeSystemAPI.h"
#include "platform/core/UniqueFd.h"
#include "platform/filelock/FileLock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace InstallCore {

// One connected end of the pipe with its own I/O thread: reads whole messages and hands them to the message
// callback on that thread, writes queued messages one after another (the priority queue first), and calls the
// disconnection callback once when the thread ends.
class PipeInstance {
public:
    using MessageCallback = std::function<void(MoveVector<unsigned char>)>;
    using DisconnectionCallback = std::function<void()>;

    // While more than this waits to be written, the peer is not read: a peer that sends requests and does not read
    // the answers stalls itself instead of growing the queue.
    static constexpr std::size_t kOutgoingHighWater = 1024 * 1024;
    // How long Stop lets queued messages be written to a peer that does not read them.
    static constexpr std::chrono::seconds kStopFlushBound{5};

    PipeInstance(std::shared_ptr<NamedPipeSystemAPI> systemApi, platform::UniqueFd pipe, MessageCallback onMessage,
                 DisconnectionCallback onDisconnection);
    PipeInstance(const PipeInstance&) = delete;
    PipeInstance& operator=(const PipeInstance&) = delete;
    // Stops the thread, then closes the connection.
    virtual ~PipeInstance();

    virtual bool Start();
    // Lets messages queued before it be written (for at most kStopFlushBound), then ends and joins the I/O thread.
    // Throws
    // std::system_error(resource_deadlock_would_occur) when called on the I/O thread itself.
    virtual bool Stop();
    // Moves the message into the ordinary queue (`ordinary` true) or the priority queue. False after Stop, and for
    // an empty message or one above the pipe's message limit (neither can travel whole).
    virtual bool Queue(MoveVector<unsigned char> message, bool ordinary);

    int Handle() const noexcept { return pipe_.Get(); }
    // Bytes of the messages queued and not yet written.
    std::size_t QueuedBytes();

protected:
    virtual void run() = 0;

    // The I/O loop; false when it ended on an I/O failure.
    bool ServeConnection();

private:
    bool ReadAvailable(bool& peerGone);
    bool WriteQueued();  // queue lock held
    bool OutgoingFull();  // queue lock held

    std::shared_ptr<NamedPipeSystemAPI> systemApi_;
    platform::UniqueFd pipe_;
    MessageCallback onMessage_;

protected:
    DisconnectionCallback onDisconnection_;

private:
    std::atomic<bool> stopping_{false};
    std::atomic<bool> abandonWrites_{false};  // Stop gave up waiting for the peer to read
    std::mutex endedLock_;
    std::condition_variable endedChanged_;
    bool ended_ = false;  // ended lock held: the I/O thread has left run()
    std::size_t queuedBytes_ = 0;  // queue lock held: in the queues and the message being written
    // Set when a message is queued for the I/O thread and when the instance stops.
    std::unique_ptr<platform::ManualResetEvent> wakeEvent_;
    std::thread thread_;
    std::deque<MoveVector<unsigned char>> ordinaryQueue_;
    std::deque<MoveVector<unsigned char>> priorityQueue_;
    std::mutex queueLock_;
    MoveVector<unsigned char> writing_;  // the message waiting for room in the socket's buffer
    bool hasPendingWrite_ = false;
    // Set under the queue lock while a message waits in a queue or is being written; read by the I/O thread without.
    std::atomic<bool> outgoing_{false};
    bool started_ = false;
    bool running_ = false;  // queue lock held: the I/O thread runs and writes may go out directly
};

}  // namespace InstallCore
