#pragma once

#include "InstallCore/src/NamedPipeIPC/IPCClientMechanism.h"
#include "InstallCore/src/NamedPipeIPC/PeerIdentity.h"
#include "InstallCore/src/NamedPipeIPC/PipeFactory.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace InstallCore {

// Connects the UI host to the installer's pipe and keeps the connection: one reconnect attempt follows each
// disconnection, from a worker thread of its own. It talks only to the installer that started it: a server that is
// not root, or not this process's parent, is refused and never retried.
class NamedPipeClient : public IPCClientMechanism {
public:
    // The installer that started us: root, our parent process.
    static PeerIdentity ParentInstaller();

    NamedPipeClient(const std::wstring& pipeId, std::optional<PeerIdentity> expectedServer = ParentInstaller(),
                    std::shared_ptr<PipeFactory> factory = {}, std::shared_ptr<NamedPipeSystemAPI> systemApi = {});
    ~NamedPipeClient() override;
    NamedPipeClient(const NamedPipeClient&) = delete;
    NamedPipeClient& operator=(const NamedPipeClient&) = delete;

    bool Init(MessageCallback onMessage, ConnectionCallback onConnected, ConnectionCallback onDisconnected) override;
    bool Start() override;
    bool Stop() override;
    bool Send(MoveVector<unsigned char> message, bool ordinary) override;

    // A server failed the check: this client never talks to that pipe.
    bool ServerRefused() const noexcept { return serverRefused_; }
    const std::wstring& PipeName() const noexcept { return pipeName_; }

private:
    bool connectPipe();
    bool disconnectPipe();
    void requestReconnect();
    void WorkerMain();

    std::wstring pipeName_;
    std::optional<PeerIdentity> expectedServer_;
    std::shared_ptr<NamedPipeSystemAPI> systemApi_;
    std::shared_ptr<PipeFactory> factory_;
    MessageCallback onMessage_;
    ConnectionCallback onConnected_;
    ConnectionCallback onDisconnected_;
    std::shared_ptr<PipeInstance> instance_;
    std::mutex clientLock_;
    std::thread worker_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> reconnect_{false};
    std::atomic<bool> serverRefused_{false};
    std::mutex wakeLock_;
    std::condition_variable wakeChanged_;
    unsigned wakeCount_ = 0;
};

}  // namespace InstallCore
