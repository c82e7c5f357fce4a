#pragma once

#include "InstallCore/src/NamedPipeIPC/NamedPipeSystemAPI.h"
#include "InstallCore/src/NamedPipeIPC/PeerIdentity.h"
#include "InstallCore/src/NamedPipeIPC/PipeInstance.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace InstallCore {

// Makes the pipe instances of both ends: around a connection the server accepted (after checking the client's
// program), and by connecting to a pipe by name (after checking who serves it).
class PipeFactory {
public:
    // How long a connect waits for a server whose queue of waiting connections is full.
    static constexpr std::chrono::milliseconds kBusyWait{5000};

    explicit PipeFactory(std::shared_ptr<NamedPipeSystemAPI> systemApi = {});
    virtual ~PipeFactory();

    // Null when the client's program fails the check; the caller keeps (and closes) the connection then.
    virtual std::shared_ptr<PipeInstance> CreateServerInstance(platform::UniqueFd& pipe,
                                                               PipeInstance::MessageCallback onMessage,
                                                               PipeInstance::DisconnectionCallback onDisconnection);
    // Connects to the pipe `pipeName`. With `expectedServer`, a server that is not that process, or does not run as
    // that user, is refused: null, and `serverRefused` set. Null on any other failure too.
    virtual std::shared_ptr<PipeInstance> CreateClientInstance(const std::wstring& pipeName,
                                                               PipeInstance::MessageCallback onMessage,
                                                               PipeInstance::DisconnectionCallback onDisconnection,
                                                               const std::optional<PeerIdentity>& expectedServer,
                                                               bool& serverRefused);
    // The program of the process at the other end carries the maker's signature.
    virtual bool ValidatePeer(int pipe, bool peerIsServer);

    const std::shared_ptr<NamedPipeSystemAPI>& SystemApi() const noexcept { return systemApi_; }

private:
    std::shared_ptr<NamedPipeSystemAPI> systemApi_;
};

}  // namespace InstallCore
