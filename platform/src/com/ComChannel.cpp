#include "platform/com/ComChannel.h"

#include "platform/com/LocalSocket.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

// Two threads share the connection's work: one reads (the reader), the other waits to read. A reader that meets an
// inbound call while no call is being answered gives up the reading and answers the call itself, so the call does
// not wait for a second thread to wake; calls that arrive while one is being answered wait in a queue and are
// answered in order by the thread answering. The other thread is woken to read only when a call is made while
// nobody reads, so a plain call costs no second wake-up, and an inbound call that makes a call of its own never
// blocks the reply it waits for.
struct ComChannel::State {
    struct PendingCall {
        bool done = false;
        ComReply reply;
    };

    UniqueFd socket;
    InboundHandler handler;
    std::function<void()> onClosed;
    std::mutex writeMutex;
    std::mutex mutex;
    std::condition_variable changed;  // replies arrived, or the connection broke
    std::condition_variable roles;    // the reading is free, or the connection broke
    std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending;
    std::deque<ComFrameBody> inbound;
    bool broken = false;
    bool reading = false;    // a thread holds the reading
    bool answering = false;  // a thread answers inbound calls
    std::atomic<std::uint64_t> nextId{1};
    std::thread first;
    std::thread second;

    bool Send(const ComFrameBytes& frame) {
        std::scoped_lock lock(writeMutex);
        return WriteAll(socket.Get(), frame.data(), frame.size());
    }

    void Break() {
        {
            std::scoped_lock lock(mutex);
            if (broken) return;
            broken = true;
            for (auto& [id, call] : pending) {
                call->done = true;
                call->reply.result = RPC_E_SERVER_UNAVAILABLE;
            }
            pending.clear();
            inbound.clear();
        }
        ShutdownLocalStream(socket.Get());
        changed.notify_all();
        roles.notify_all();
    }

    // Either thread: takes the reading when it is free, until the connection ends.
    void Serve() {
        for (;;) {
            {
                std::unique_lock lock(mutex);
                roles.wait(lock, [&] { return broken || !reading; });
                if (broken) return;
                reading = true;
            }
            if (!ReadUntilAnswering()) {
                Break();
                if (onClosed) onClosed();
                return;
            }
        }
    }

    // Reads frames until this thread takes an inbound call to answer (true, after answering it and those queued
    // behind it) or the connection ends (false).
    bool ReadUntilAnswering() {
        for (;;) {
            std::uint8_t prefix[kComFrameLengthBytes];
            std::size_t length = 0;
            if (!ReadExact(socket.Get(), prefix, sizeof(prefix)) || !ComFrameBodyLength(prefix, length)) return false;
            ComFrameBody body(length);
            if (!ReadExact(socket.Get(), body.data(), body.size())) return false;
            ComFrameReader reader(body.View());
            ComFrameHead head;
            // A peer that sends what no frame can be is not talked to any further.
            if (!ReadComFrameHead(reader, head)) return false;
            if (head.kind == ComFrameKind::Call) {
                {
                    std::scoped_lock lock(mutex);
                    if (answering || !inbound.empty()) {
                        inbound.push_back(std::move(body));
                        continue;
                    }
                    answering = true;
                    reading = false;
                    // A call already waiting needs its reply read while this thread answers.
                    if (!pending.empty()) roles.notify_one();
                }
                AnswerCalls(std::move(body));
                return true;
            }
            {
                std::scoped_lock lock(mutex);
                auto found = pending.find(head.id);
                if (found == pending.end()) continue;  // the caller is gone
                found->second->done = true;
                found->second->reply.result = head.result;
                found->second->reply.valuesOffset = body.size() - reader.Remaining();
                found->second->reply.body = std::move(body);
                pending.erase(found);
            }
            changed.notify_all();
        }
    }

    // Answers the call, then every call queued meanwhile, in order.
    void AnswerCalls(ComFrameBody body) {
        for (;;) {
            ComFrameReader reader(body.View());
            ComFrameHead head;
            ReadComFrameHead(reader, head);
            ComFrameWriter reply = handler(head.id, head.method, reader);
            ComFrameBytes frame;
            if (Failed(reply.TakeFrame(frame))) {
                ComFrameWriter::Reply(head.id, RPC_E_MESSAGE_SIZE).TakeFrame(frame);
            }
            if (!Send(frame)) Break();
            std::scoped_lock lock(mutex);
            if (broken || inbound.empty()) {
                answering = false;
                return;
            }
            body = std::move(inbound.front());
            inbound.pop_front();
        }
    }
};

ComChannel::ComChannel(UniqueFd socket, InboundHandler handler, std::function<void()> onClosed)
    : state_(std::make_shared<State>()) {
    state_->socket = std::move(socket);
    state_->handler = std::move(handler);
    state_->onClosed = std::move(onClosed);
}

void ComChannel::Start() {
    // The threads keep the state alive, so a channel dropped from one of its own threads is safe.
    state_->first = std::thread([state = state_] { state->Serve(); });
    state_->second = std::thread([state = state_] { state->Serve(); });
}

ComChannel::~ComChannel() {
    state_->Break();
    for (std::thread* thread : {&state_->first, &state_->second}) {
        if (!thread->joinable()) continue;
        if (thread->get_id() == std::this_thread::get_id()) {
            thread->detach();
        } else {
            thread->join();
        }
    }
}

ComFrameWriter ComChannel::NewCall(ComMethod method, std::uint64_t& id) {
    id = state_->nextId.fetch_add(1);
    return ComFrameWriter::Call(id, method);
}

HRESULT ComChannel::Call(std::uint64_t id, ComFrameWriter frame, ComReply& reply) {
    ComFrameBytes bytes;
    const HRESULT built = frame.TakeFrame(bytes);
    if (Failed(built)) return built;
    auto call = std::make_shared<State::PendingCall>();
    bool nobodyReads = false;
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->broken) return RPC_E_SERVER_UNAVAILABLE;
        state_->pending.emplace(id, call);
        nobodyReads = !state_->reading;
    }
    // The reply needs a reader: the thread answering may be this very caller.
    if (nobodyReads) state_->roles.notify_one();
    if (!state_->Send(bytes)) {
        state_->Break();
        return RPC_E_SERVER_UNAVAILABLE;
    }
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return call->done; });
    reply = std::move(call->reply);
    return reply.result == RPC_E_SERVER_UNAVAILABLE && reply.body.empty() ? RPC_E_SERVER_UNAVAILABLE : S_OK;
}

void ComChannel::Shutdown() noexcept { state_->Break(); }

bool ComChannel::IsConnected() const noexcept {
    std::scoped_lock lock(state_->mutex);
    return !state_->broken;
}

}  // namespace platform
