#include "InstallCore/src/NamedPipeIPC/NamedPipeClient.h"

#include "InstallCore/src/NamedPipeIPC/PipeName.h"
#include "Integration/core_log.h"
#include "platform/processlist/PeerProcess.h"

#include <utility>

namespace InstallCore {

PeerIdentity NamedPipeClient::ParentInstaller() {
    PeerIdentity installer;
    installer.pid = platform::ParentProcessId();
    installer.uid = 0;
    return installer;
}

NamedPipeClient::NamedPipeClient(const std::wstring& pipeId, std::optional<PeerIdentity> expectedServer,
                                 std::shared_ptr<PipeFactory> factory, std::shared_ptr<NamedPipeSystemAPI> systemApi)
    : pipeName_(PipeNameFromId(pipeId)),
      expectedServer_(std::move(expectedServer)),
      systemApi_(systemApi ? std::move(systemApi) : std::make_shared<NamedPipeSystemAPI>()) {
    factory_ = factory ? std::move(factory) : std::make_shared<PipeFactory>(systemApi_);
}

NamedPipeClient::~NamedPipeClient() {
    // A client that was not stopped must not leave its worker running against a dead object.
    if (worker_.joinable()) Stop();
}

bool NamedPipeClient::Init(MessageCallback onMessage, ConnectionCallback onConnected,
                           ConnectionCallback onDisconnected) {
    onMessage_ = std::move(onMessage);
    onConnected_ = std::move(onConnected);
    onDisconnected_ = std::move(onDisconnected);
    return true;
}

bool NamedPipeClient::Start() {
    if (!connectPipe()) {
        CORE_LOG(2, L"Failed to connect to server pipe");
        if (!serverRefused_) requestReconnect();
    }
    worker_ = std::thread([this] { WorkerMain(); });
    return true;
}

bool NamedPipeClient::Stop() {
    stop_ = true;
    {
        std::scoped_lock lock(wakeLock_);
        ++wakeCount_;
    }
    wakeChanged_.notify_all();
    if (worker_.joinable()) worker_.join();
    return disconnectPipe();
}

bool NamedPipeClient::Send(MoveVector<unsigned char> message, bool ordinary) {
    std::scoped_lock lock(clientLock_);
    if (!instance_) {
        CORE_LOG(4, L"Failed to send message. Server pipe is invalid.");
        return false;
    }
    if (!instance_->Queue(std::move(message), ordinary)) {
        CORE_LOG(2, L"Failed to queue message");
        return false;
    }
    return true;
}

bool NamedPipeClient::connectPipe() {
    {
        std::scoped_lock lock(clientLock_);
        bool refused = false;
        instance_ = factory_->CreateClientInstance(
            pipeName_,
            [this](MoveVector<unsigned char> message) {
                if (onMessage_) onMessage_(std::move(message));
            },
            [this] { requestReconnect(); }, expectedServer_, refused);
        if (refused) serverRefused_ = true;
        if (!instance_) {
            CORE_LOG(4, L"Failed to create client pipe instance");
            return false;
        }
        if (!instance_->Start()) {
            CORE_LOG(4, L"Failed to start pipe instance");
            instance_.reset();
            return false;
        }
    }
    if (onConnected_) onConnected_();
    return true;
}

bool NamedPipeClient::disconnectPipe() {
    // Stopped outside the client lock: stopping joins the instance's thread, whose message handler may be sending.
    std::shared_ptr<PipeInstance> instance;
    {
        std::scoped_lock lock(clientLock_);
        if (!instance_) return true;
        instance = instance_;
    }
    if (!instance->Stop()) {
        CORE_LOG(4, L"Failed to stop pipe instance");
        return false;
    }
    {
        std::scoped_lock lock(clientLock_);
        if (instance_ == instance) instance_.reset();
    }
    instance.reset();
    if (onDisconnected_) onDisconnected_();
    return true;
}

void NamedPipeClient::requestReconnect() {
    reconnect_ = true;
    {
        std::scoped_lock lock(wakeLock_);
        ++wakeCount_;
    }
    wakeChanged_.notify_all();
}

void NamedPipeClient::WorkerMain() {
    for (;;) {
        {
            std::unique_lock lock(wakeLock_);
            wakeChanged_.wait(lock, [this] { return wakeCount_ > 0; });
            --wakeCount_;
        }
        if (stop_) return;
        if (!reconnect_) continue;
        if (!disconnectPipe()) {
            CORE_LOG(2, L"Failed to disconnect from server pipe");
            return;
        }
        reconnect_ = false;
        if (serverRefused_) continue;
        if (!connectPipe()) CORE_LOG(2, L"Failed to reconnect to server pipe");
    }
}

}  // namespace InstallCore
