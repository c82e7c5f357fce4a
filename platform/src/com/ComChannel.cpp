#include "platform/com/ComChannel.h"

#include "platform/com/LocalSocket.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

// Whoever waits for a reply reads the connection itself, so a reply wakes its caller straight from the socket and
// no other thread stands between them. The connection's own thread watches the socket (through a one-shot epoll
// registration, armed only while nobody reads) for what arrives while nobody waits, answers inbound calls one at a
// time in order, and answers those that a reading caller came across, which it is told of through an eventfd.
// A caller never answers an inbound call itself, so an inbound call that makes a call of its own never blocks the
// reply it waits for: that call reads its reply itself.
struct ComChannel::State {
    struct PendingCall {
        bool done = false;
        ComReply reply;
    };

    UniqueFd socket;
    UniqueFd watch;   // epoll: the socket (one-shot) and `wake`
    UniqueFd wake;    // eventfd: inbound calls wait to be answered, or the connection broke
    InboundHandler handler;
    std::function<void()> onClosed;
    std::mutex writeMutex;
    std::mutex mutex;
    std::condition_variable changed;  // a reply arrived, the reading is free, or the connection broke
    std::map<std::uint64_t, std::shared_ptr<PendingCall>> pending;
    std::deque<ComFrameBody> inbound;
    bool started = false;
    bool broken = false;
    bool reading = false;    // a thread reads the socket
    bool answering = false;  // the connection's thread answers inbound calls
    bool armed = false;      // the socket's one-shot registration may still fire
    std::atomic<std::uint64_t> nextId{1};
    std::thread thread;

    State(UniqueFd connected, InboundHandler answer, std::function<void()> closed)
        : socket(std::move(connected)),
          watch(::epoll_create1(EPOLL_CLOEXEC)),
          wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          handler(std::move(answer)),
          onClosed(std::move(closed)) {
        bool registered = watch && wake;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = wake.Get();
        registered = registered && ::epoll_ctl(watch.Get(), EPOLL_CTL_ADD, wake.Get(), &event) == 0;
        event.events = EPOLLONESHOT;  // registered disarmed: Start arms it
        event.data.fd = socket.Get();
        registered = registered && ::epoll_ctl(watch.Get(), EPOLL_CTL_ADD, socket.Get(), &event) == 0;
        // Without the watch nothing could be answered: the connection is unusable from the start.
        if (!registered) broken = true;
    }

    bool Send(const ComFrameBytes& frame, std::span<const std::uint8_t> tail = {}) {
        std::scoped_lock lock(writeMutex);
        if (tail.empty()) return WriteAll(socket.Get(), frame.data(), frame.size());
        return WriteAllParts(socket.Get(), frame, tail);
    }

    void Signal() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.Get(), &one, sizeof(one));
    }

    // Under the lock: a thread reads when anyone needs it to. A waiting caller takes the reading before the
    // connection's thread does; the socket is watched only while nobody reads, nobody waits and nothing is being
    // answered (the thread answering watches again when it is done).
    void Settle() {
        if (broken || !started) return;
        bool arm = false;
        if (!reading && !pending.empty()) {
            changed.notify_all();
        } else {
            arm = !reading && !answering;
        }
        if (arm == armed) return;
        epoll_event event{};
        event.events = arm ? EPOLLIN | EPOLLONESHOT : EPOLLONESHOT;
        event.data.fd = socket.Get();
        if (::epoll_ctl(watch.Get(), EPOLL_CTL_MOD, socket.Get(), &event) == 0) armed = arm;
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
            // Left unread, so the connection's thread sees it until it ends.
            Signal();
        }
        ShutdownLocalStream(socket.Get());
        changed.notify_all();
    }

    // One whole frame and its head; false when the connection ended or the peer sent what no frame can be.
    bool ReadFrame(ComFrameBody& body, ComFrameHead& head, std::size_t& valuesOffset) {
        std::uint8_t prefix[kComFrameLengthBytes];
        std::size_t length = 0;
        if (!ReadExact(socket.Get(), prefix, sizeof(prefix)) || !ComFrameBodyLength(prefix, length)) return false;
        body = ComFrameBody(length);
        if (!ReadExact(socket.Get(), body.data(), body.size())) return false;
        ComFrameReader reader(body.View());
        if (!ReadComFrameHead(reader, head)) return false;
        valuesOffset = body.size() - reader.Remaining();
        return true;
    }

    // Under the lock: a reply goes to its caller; an inbound call joins the queue of the connection's thread. True
    // when that thread, which read it, is to start answering the queue.
    bool Dispatch(ComFrameBody& body, const ComFrameHead& head, std::size_t valuesOffset, bool onOwnThread) {
        if (head.kind == ComFrameKind::Call) {
            inbound.push_back(std::move(body));
            if (!onOwnThread) Signal();
            return onOwnThread && !answering;
        }
        auto found = pending.find(head.id);
        if (found == pending.end()) return false;  // the caller is gone
        found->second->done = true;
        found->second->reply.result = head.result;
        found->second->reply.valuesOffset = valuesOffset;
        found->second->reply.body = std::move(body);
        pending.erase(found);
        changed.notify_all();
        return false;
    }

    // The connection's thread: waits for the socket or the wake, reads what arrives while nobody else reads, and
    // answers inbound calls, until the connection ends.
    void Serve() {
        for (;;) {
            epoll_event event{};
            const int ready = ::epoll_wait(watch.Get(), &event, 1, -1);
            if (ready < 0 && errno != EINTR) {
                Break();
            }
            const bool readable = ready == 1 && event.data.fd == socket.Get();
            ComFrameBody body;
            bool read = false;
            {
                std::unique_lock lock(mutex);
                if (broken) break;
                if (readable) {
                    armed = false;  // the one-shot registration fired
                } else if (ready == 1) {
                    std::uint64_t count = 0;
                    [[maybe_unused]] const auto drained = ::read(wake.Get(), &count, sizeof(count));
                }
                if (!answering && !inbound.empty()) {
                    body = std::move(inbound.front());
                    inbound.pop_front();
                    answering = true;
                } else if (readable && !reading && !answering && pending.empty()) {
                    reading = true;
                    read = true;
                } else {
                    Settle();
                    continue;
                }
            }
            if (read) {
                ComFrameHead head;
                std::size_t valuesOffset = 0;
                if (!ReadFrame(body, head, valuesOffset)) {
                    Break();
                    break;
                }
                std::unique_lock lock(mutex);
                reading = false;
                if (!Dispatch(body, head, valuesOffset, true)) {
                    Settle();
                    continue;
                }
                body = std::move(inbound.front());
                inbound.pop_front();
                answering = true;
            }
            AnswerCalls(std::move(body));
        }
        if (onClosed) onClosed();
    }

    // Answers the call, then every call queued meanwhile, in order.
    void AnswerCalls(ComFrameBody body) {
        for (;;) {
            ComFrameReader reader(body.View());
            ComFrameHead head;
            ReadComFrameHead(reader, head);
            ComFrameWriter reply = handler(head.id, head.method, reader);
            // Units the answer lends go out from where they are kept, after the rest of the frame.
            ComFrameBytes frame;
            ComLentBytes tail;
            if (Failed(reply.TakeFrameParts(frame, tail))) {
                tail = {};
                ComFrameWriter::Reply(head.id, RPC_E_MESSAGE_SIZE).TakeFrame(frame);
            }
            if (!Send(frame, tail.bytes)) Break();
            std::scoped_lock lock(mutex);
            if (broken || inbound.empty()) {
                answering = false;
                Settle();
                return;
            }
            body = std::move(inbound.front());
            inbound.pop_front();
        }
    }

    // The calling thread's wait for its reply: it reads the connection itself whenever nobody else does.
    void AwaitReply(const std::shared_ptr<PendingCall>& call, std::unique_lock<std::mutex>& lock) {
        changed.wait(lock, [&] { return call->done || (started && !reading); });
        if (call->done) return;
        reading = true;
        Settle();
        while (!call->done) {
            lock.unlock();
            ComFrameBody body;
            ComFrameHead head;
            std::size_t valuesOffset = 0;
            const bool whole = ReadFrame(body, head, valuesOffset);
            if (!whole) Break();
            lock.lock();
            if (!whole) return;
            Dispatch(body, head, valuesOffset, false);
        }
        reading = false;
        Settle();
    }
};

ComChannel::ComChannel(UniqueFd socket, InboundHandler handler, std::function<void()> onClosed)
    : state_(std::make_shared<State>(std::move(socket), std::move(handler), std::move(onClosed))) {}

void ComChannel::Start() {
    {
        std::scoped_lock lock(state_->mutex);
        state_->started = true;
        state_->Settle();
    }
    // The thread keeps the state alive, so a channel dropped from its own thread is safe.
    state_->thread = std::thread([state = state_] { state->Serve(); });
}

ComChannel::~ComChannel() {
    state_->Break();
    if (!state_->thread.joinable()) return;
    if (state_->thread.get_id() == std::this_thread::get_id()) {
        state_->thread.detach();
    } else {
        state_->thread.join();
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
    {
        std::scoped_lock lock(state_->mutex);
        if (state_->broken) return RPC_E_SERVER_UNAVAILABLE;
        state_->pending.emplace(id, call);
        // The watch is disarmed before the frame leaves: the reply is this caller's to read.
        state_->Settle();
    }
    if (!state_->Send(bytes)) {
        state_->Break();
        return RPC_E_SERVER_UNAVAILABLE;
    }
    std::unique_lock lock(state_->mutex);
    state_->AwaitReply(call, lock);
    reply = std::move(call->reply);
    return reply.result == RPC_E_SERVER_UNAVAILABLE && reply.body.empty() ? RPC_E_SERVER_UNAVAILABLE : S_OK;
}

void ComChannel::Shutdown() noexcept { state_->Break(); }

bool ComChannel::IsConnected() const noexcept {
    std::scoped_lock lock(state_->mutex);
    return !state_->broken;
}

}  // namespace platform
