#pragma once

#include "InstallCore/src/NamedPipeIPC/MoveVector.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace InstallCore {

// The server end of the installer's channel to its user interface.
class IPCServerMechanism {
public:
    using MessageHandler = std::function<bool(std::uint8_t clientId, MoveVector<unsigned char> message)>;
    using ConnectionHandler = std::function<void(std::uint8_t clientId, std::uint32_t processId)>;
    using DisconnectionHandler = std::function<void(std::uint8_t clientId)>;

    virtual bool Init(MessageHandler onMessage, ConnectionHandler onConnection,
                      DisconnectionHandler onDisconnection) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual bool SendToClient(std::uint8_t clientId, MoveVector<unsigned char> message, bool ordinary) = 0;
    virtual bool SendToAll(MoveVector<unsigned char> message) = 0;
    virtual std::vector<std::uint8_t> GetClientIds() = 0;
    virtual ~IPCServerMechanism() = default;
};

}  // namespace InstallCore
