#include "InstallCore/src/NamedPipeIPC/PipeInstance.h"

#include "Integration/core_log.h"

#include <system_error>
#include <utility>

namespace InstallCore {
namespace {

constexpr unsigned long kErrorBrokenPipe = 109;

unsigned long ErrorNumber(const std::error_code& error) {
    return static_cast<unsigned long>(error.value());
}

}  // namespace

PipeInstance::PipeInstance(std::shared_ptr<NamedPipeSystemAPI> systemApi, platform::UniqueFd pipe,
                           MessageCallback onMessage, DisconnectionCallback onDisconnection)
    : systemApi_(systemApi ? std::move(systemApi) : std::make_shared<NamedPipeSystemAPI>()),
      pipe_(std::move(pipe)),
      onMessage_(std::move(onMessage)),
      onDisconnection_(std::move(onDisconnection)) {}

PipeInstance::~PipeInstance() {
    Stop();
    if (pipe_) {
        platform::PeerCredentials peer;
        std::error_code ignored;
        const unsigned long pid = systemApi_->GetPeerCredentials(pipe_.Get(), peer, ignored) ? peer.pid : 0;
        CORE_LOG(1, L"Disconnecting from process: %lu.", pid);
        pipe_.Reset();
    }
}

bool PipeInstance::Start() {
    if (!pipe_) {
        CORE_LOG(4, L"Failed to start pipe instance. Invalid pipe handle. Handle: %d", pipe_.Get());
        return false;
    }
    try {
        wakeEvent_ = std::make_unique<platform::ManualResetEvent>();
    } catch (const std::system_error& error) {
        CORE_LOG(4, L"Failed to create wake event. Error code: %lu.", ErrorNumber(error.code()));
        return false;
    }
    thread_ = std::thread([this] {
        run();
        std::scoped_lock lock(endedLock_);
        ended_ = true;
        endedChanged_.notify_all();
    });
    started_ = true;
    running_ = true;
    return true;
}

bool PipeInstance::Stop() {
    if (!started_) return true;
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    started_ = false;
    {
        // Whatever is queued from now on goes through the I/O thread, which writes it before it ends.
        std::scoped_lock lock(queueLock_);
        running_ = false;
    }
    stopping_ = true;
    wakeEvent_->Set();
    {
        std::unique_lock lock(endedLock_);
        if (!endedChanged_.wait_for(lock, kStopFlushBound, [this] { return ended_; })) {
            // A peer that never reads must not keep us from ending.
            CORE_LOG(4, L"Gave up writing %zu queued bytes to a peer that does not read them", QueuedBytes());
            abandonWrites_ = true;
            wakeEvent_->Set();
        }
    }
    if (thread_.joinable()) thread_.join();
    return true;
}

bool PipeInstance::Queue(MoveVector<unsigned char> message, bool ordinary) {
    if (stopping_) {
        CORE_LOG(2, L"Tried to queue message after stop.");
        return false;
    }
    if (message.empty() || message.size() > platform::kSeqPacketMessageLimit) {
        CORE_LOG(2, L"Refused to queue a message of %zu bytes.", message.size());
        return false;
    }
    std::scoped_lock lock(queueLock_);
    // With nothing waiting to go out, the message is written at once on the calling thread: waking the I/O thread
    // for it would cost a thread switch per message. Writes stay in order, as every write happens under this lock.
    if (running_ && !hasPendingWrite_ && ordinaryQueue_.empty() && priorityQueue_.empty()) {
        std::error_code error;
        if (systemApi_->Send(pipe_.Get(), message, error) == platform::MessageStatus::Done) return true;
        // A full socket or a failed write is left to the I/O thread, which waits for room or disconnects.
    }
    queuedBytes_ += message.size();
    (ordinary ? ordinaryQueue_ : priorityQueue_).push_back(std::move(message));
    outgoing_ = true;
    if (wakeEvent_) wakeEvent_->Set();
    return true;
}

std::size_t PipeInstance::QueuedBytes() {
    std::scoped_lock lock(queueLock_);
    return queuedBytes_;
}

bool PipeInstance::OutgoingFull() {
    return queuedBytes_ > kOutgoingHighWater;
}

bool PipeInstance::ServeConnection() {
    for (;;) {
        bool waitForRoom = false;
        bool readPaused = false;
        // Mostly nothing waits to be written, and the lock is left to the threads that queue; a message queued, or a
        // stop, after this check sets the wake event, which ends the wait below. Stopping is always judged under the
        // lock.
        if (stopping_ || outgoing_) {
            // Messages queued before the thread started, or while it handled a read, go out first.
            std::scoped_lock lock(queueLock_);
            if (!WriteQueued()) {
                CORE_LOG(4, L"Error starting write operation. Disconnecting");
                return false;
            }
            waitForRoom = hasPendingWrite_;
            readPaused = OutgoingFull();
            // A stopped instance ends once everything queued before the stop is written, or when Stop gave up.
            if (stopping_ && (!waitForRoom || abandonWrites_)) return true;
        }
        std::error_code error;
        // One wake event for queueing and stopping: each descriptor more in the wait costs every message.
        const unsigned ready = systemApi_->Wait(readPaused ? -1 : pipe_.Get(), waitForRoom ? pipe_.Get() : -1,
                                                wakeEvent_->Get(), -1, error);
        if (ready == 0) {
            CORE_LOG(4, L"Error waiting for I/O operation. Disconnecting. Error code: %lu.", ErrorNumber(error));
            return false;
        }
        if ((ready & 4) != 0) wakeEvent_->Reset();
        if ((ready & 1) != 0) {
            bool peerGone = false;
            if (!ReadAvailable(peerGone)) {
                CORE_LOG(4, L"Error processing read operation result. Disconnecting");
                return !peerGone;
            }
        }
    }
}

bool PipeInstance::ReadAvailable(bool& peerGone) {
    for (;;) {
        MoveVector<unsigned char> message;
        std::error_code error;
        switch (systemApi_->Receive(pipe_.Get(), message, error)) {
            case platform::MessageStatus::Done:
                onMessage_(std::move(message));
                // One message per wake-up: the next wait says whether another one is there (so no read comes back
                // empty), and answers queued meanwhile go out, or pause reading, before it is read.
                return true;
            case platform::MessageStatus::WouldBlock:
                return true;
            case platform::MessageStatus::TooLarge:
                CORE_LOG(2, L"Dropped a message longer than %zu bytes.", platform::kSeqPacketMessageLimit);
                break;
            case platform::MessageStatus::Closed:
                peerGone = true;
                CORE_LOG(1, L"Client disconnected. Error code: %lu.", kErrorBrokenPipe);
                return false;
            case platform::MessageStatus::Failed:
                CORE_LOG(2, L"Read operation failed. Error code: %lu.", ErrorNumber(error));
                return false;
        }
        if (stopping_) return true;
    }
}

bool PipeInstance::WriteQueued() {
    for (;;) {
        if (!hasPendingWrite_) {
            auto& queue = !priorityQueue_.empty() ? priorityQueue_ : ordinaryQueue_;
            if (queue.empty()) {
                outgoing_ = false;
                return true;
            }
            writing_ = std::move(queue.front());
            queue.pop_front();
            hasPendingWrite_ = true;
        }
        std::error_code error;
        switch (systemApi_->Send(pipe_.Get(), writing_, error)) {
            case platform::MessageStatus::Done:
                hasPendingWrite_ = false;
                queuedBytes_ -= writing_.size();
                writing_.clear();
                break;
            case platform::MessageStatus::WouldBlock:
                return true;  // the rest goes when the socket has room
            default:
                CORE_LOG(4, L"Failed to start asynchronous WriteFile operation. Error code: %lu.", ErrorNumber(error));
                return false;
        }
    }
}

}  // namespace InstallCore
