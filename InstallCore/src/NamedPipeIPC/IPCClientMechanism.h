#pragma once

#include "InstallCore/src/NamedPipeIPC/MoveVector.h"

#include <functional>

namespace InstallCore {

// The user interface's end of its channel to the installer.
class IPCClientMechanism {
public:
    using MessageCallback = std::function<bool(MoveVector<unsigned char> message)>;
    using ConnectionCallback = std::function<void()>;

    virtual bool Init(MessageCallback onMessage, ConnectionCallback onConnected,
                      ConnectionCallback onDisconnected) = 0;
    virtual bool Start() = 0;
    virtual bool Stop() = 0;
    virtual bool Send(MoveVector<unsigned char> message, bool ordinary) = 0;
    virtual ~IPCClientMechanism() = default;
};

}  // namespace InstallCore
