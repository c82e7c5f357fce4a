#pragma once

#include "platform/com/ComPtr.h"
#include "platform/com/IController.h"
#include "platform/core/UniqueFd.h"

#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// Serves one controller object on the socket `name` of the machine's COM runtime folder (see ComActivation.h).
// Every connection gets its own thread (ComChannel); the communicator a client registers is a proxy that
// calls back over that client's connection. When a connection ends, its registrations are unregistered.
class ComLocalServer {
public:
    // Callers whose user id differs from allowedUid are turned away before anything is read from them.
    static std::unique_ptr<ComLocalServer> Start(const std::string& name, ComPtr<IController> controller,
                                                 std::uint32_t allowedUid, std::error_code& error);
    ~ComLocalServer();
    ComLocalServer(const ComLocalServer&) = delete;
    ComLocalServer& operator=(const ComLocalServer&) = delete;

    // Ends every open connection (its clients see the connection lost).
    void DropConnections();
    // Connections accepted and still open.
    std::size_t ConnectionCount();
    // Callers turned away so far.
    std::size_t RefusedCount();

private:
    struct State;
    explicit ComLocalServer(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace platform
