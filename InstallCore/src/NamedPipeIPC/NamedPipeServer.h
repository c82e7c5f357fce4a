#pragma once

#include "InstallCore/src/NamedPipeIPC/IPCServerMechanism.h"
#include "InstallCore/src/NamedPipeIPC/PeerIdentity.h"
#include "InstallCore/src/NamedPipeIPC/PipeFactory.h"
#include "platform/filelock/FileLock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace InstallCore {

// The server end of the installer pipe: one thread keeps one socket listening under a fresh random name, accepts
// clients one after another and gives each an id (1 to 255) and a pipe instance with its own I/O thread. It serves
// only the process it was told to expect (its pid and uid, and still running); any other peer is closed at once.
class NamedPipeServer : public IPCServerMechanism {
public:
    NamedPipeServer(std::shared_ptr<PipeFactory> factory = {}, std::shared_ptr<NamedPipeSystemAPI> systemApi = {});
    ~NamedPipeServer() override;
    NamedPipeServer(const NamedPipeServer&) = delete;
    NamedPipeServer& operator=(const NamedPipeServer&) = delete;

    bool Init(MessageHandler onMessage, ConnectionHandler onConnection, DisconnectionHandler onDisconnection) override;
    // Returns once the first socket listens; false when the server thread ended without anything listening.
    bool Start() override;
    bool Stop() override;
    bool SendToClient(std::uint8_t clientId, MoveVector<unsigned char> message, bool ordinary) override;
    bool SendToAll(MoveVector<unsigned char> message) override;
    std::vector<std::uint8_t> GetClientIds() override;

    // The id of the socket listening now (128 hexadecimal digits); empty before the first.
    std::wstring GetPipeId() const;
    // Waits (at most `bound`) until a socket listens under an id other than `previous`; that id, or empty.
    std::wstring WaitForNextPipeId(const std::wstring& previous, std::chrono::milliseconds bound);
    // After a Start that failed: why the pipes folder could not be opened; empty when it was.
    std::error_code PipesFolderError();
    // The user whose process will connect: the sockets are made for that user (before Start).
    void SetClientUser(std::uint32_t uid);
    // The one process served. Connections wait, unjudged, until it is known.
    void ExpectClient(const PeerIdentity& client);

private:
    void ThreadMain();
    void MainLoop(int folderFd);
    bool IsExpectedClient(const platform::PeerCredentials& peer);
    // The peer is the one process served; refused peers are logged.
    bool AdmitPeer(int connection, platform::PeerCredentials& peer);
    void AcceptClient(platform::UniqueFd connection, const platform::PeerCredentials& peer);
    void HandlePendingDisconnections();
    bool TakeClientId(std::uint8_t& id);
    void GiveBackClientId(std::uint8_t id);
    void SignalReady();

    std::shared_ptr<PipeFactory> factory_;
    std::shared_ptr<NamedPipeSystemAPI> systemApi_;
    MessageHandler onMessage_;
    ConnectionHandler onConnection_;
    DisconnectionHandler onDisconnection_;

    mutable std::mutex pipeIdLock_;
    std::wstring pipeId_;
    std::mutex readyLock_;
    std::condition_variable readyChanged_;
    bool ready_ = false;
    std::error_code folderError_;  // under readyLock_

    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::unique_ptr<platform::ManualResetEvent> stopEvent_;
    std::unique_ptr<platform::ManualResetEvent> wakeEvent_;  // a client became known, or one disconnected

    std::mutex expectedLock_;
    std::optional<PeerIdentity> expectedClient_;
    platform::UniqueFd expectedPidFd_;
    bool requireRunningClient_ = false;
    std::uint32_t clientUid_;

    std::unordered_map<std::uint8_t, std::shared_ptr<PipeInstance>> clients_;
    std::uint8_t lastId_ = 0;
    std::vector<std::uint8_t> freeIds_;
    std::vector<std::uint8_t> pendingDisconnections_;
    std::mutex tableLock_;
    std::mutex pendingLock_;
    std::mutex idLock_;
};

}  // namespace InstallCore
