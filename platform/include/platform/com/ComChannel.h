#pragma once

#include "platform/com/ComFrame.h"
#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace platform {

// One reply as it arrived: its HRESULT and the body, read from just after the head.
struct ComReply {
    HRESULT result = S_OK;
    ComFrameBody body;
    std::size_t valuesOffset = 0;

    ComFrameReader Values() const noexcept { return ComFrameReader(body.View().subspan(valuesOffset)); }
};

// One stream connection carrying calls both ways. A thread that waits for a reply reads the connection itself while
// nobody else does; the connection's own thread reads what arrives while nobody waits, and answers inbound calls one
// at a time, in order, so an inbound call that makes a call of its own cannot block the reply it waits for. Losing
// the connection fails every waiting call with RPC_E_SERVER_UNAVAILABLE.
class ComChannel {
public:
    // Answers one inbound call: the reply frame to send back.
    using InboundHandler = std::function<ComFrameWriter(std::uint64_t id, ComMethod method, ComFrameReader& args)>;

    // Takes the connected socket. onClosed runs once, on the connection's thread, when the connection ends.
    ComChannel(UniqueFd socket, InboundHandler handler, std::function<void()> onClosed = {});
    // Starts the connection's thread; before this nothing is read.
    void Start();
    ~ComChannel();
    ComChannel(const ComChannel&) = delete;
    ComChannel& operator=(const ComChannel&) = delete;

    // A new call frame with a fresh id.
    ComFrameWriter NewCall(ComMethod method, std::uint64_t& id);
    // Sends the frame and waits for its reply, however long the peer takes; RPC_E_SERVER_UNAVAILABLE when the
    // connection is or gets lost, RPC_E_MESSAGE_SIZE when the frame is too large (nothing is sent then).
    HRESULT Call(std::uint64_t id, ComFrameWriter frame, ComReply& reply);
    // Ends the connection both ways: waiting calls fail, the threads end.
    void Shutdown() noexcept;
    bool IsConnected() const noexcept;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace platform
