/*
 * Runs the listening end of the pipe on one server thread, which publishes a socket name, waits
 * for the expected process, hands its connection to a PipeInstance and then moves on to a new
 * name. Init must succeed before Start, and no connection is judged until ExpectClient has been
 * called. Messages come in through the callback given to each instance, while connections and
 * disconnections are reported from the server thread. An instance that loses its peer only queues
 * its id and sets the wake event; the server thread does the cleanup. Stop ends that thread first
 * and the clients after it.
 */
#include "InstallCore/src/NamedPipeIPC/NamedPipeServer.h"

#include "InstallCore/src/NamedPipeIPC/PipeName.h"
#include "Integration/core_log.h"
#include "platform/processlist/PeerProcess.h"
#include "platform/processlist/UserCredentials.h"

#include <iterator>
#include <system_error>
#include <utility>

namespace InstallCore {
namespace {

// The largest value a std::uint8_t holds. TakeClientId compares with it before counting up, so the
// counter cannot wrap round to 0.
constexpr std::uint8_t kMaxClientId = 255;
// Listening fails only when the folder or the system is unusable; past this many failures in a row the server
// thread ends instead of spinning.
constexpr int kListenAttempts = 8;

unsigned long ErrorNumber(const std::error_code& error) {
    return static_cast<unsigned long>(error.value());
}

}  // namespace

NamedPipeServer::NamedPipeServer(std::shared_ptr<PipeFactory> factory, std::shared_ptr<NamedPipeSystemAPI> systemApi)
    : systemApi_(systemApi ? std::move(systemApi) : std::make_shared<NamedPipeSystemAPI>()),
      clientUid_(platform::CurrentCredentials().uid) {
    // Set in the body because factory_ is declared before systemApi_: in the initializer list it
    // would be built first, from a systemApi_ that does not exist yet.
    factory_ = factory ? std::move(factory) : std::make_shared<PipeFactory>(systemApi_);
}

NamedPipeServer::~NamedPipeServer() {
    // The owner stops a started server; a thread still running here would outlive the object it works on.
    if (thread_.joinable()) Stop();
}

bool NamedPipeServer::Init(MessageHandler onMessage, ConnectionHandler onConnection,
                           DisconnectionHandler onDisconnection) {
    // The handlers are stored without a lock, so Init belongs before Start, while no other thread
    // reads them.
    onMessage_ = std::move(onMessage);
    onConnection_ = std::move(onConnection);
    onDisconnection_ = std::move(onDisconnection);
    try {
        stopEvent_ = std::make_unique<platform::ManualResetEvent>();
        wakeEvent_ = std::make_unique<platform::ManualResetEvent>();
    } catch (const std::system_error& error) {
        CORE_LOG(4, L"Failed to create stop event. Error code: %lu.", ErrorNumber(error.code()));
        return false;
    }
    return true;
}

bool NamedPipeServer::Start() {
    // Refused before Init has made the stop event, and while a thread is still held: assigning to
    // a joinable std::thread would terminate the process.
    if (!stopEvent_ || thread_.joinable()) return false;
    thread_ = std::thread([this] { ThreadMain(); });
    std::unique_lock lock(readyLock_);
    // The wait has no time limit and relies on ThreadMain signalling on its failure paths too. For
    // that reason ready_ alone does not mean success; a non-empty pipe id does.
    readyChanged_.wait(lock, [this] { return ready_; });
    return !GetPipeId().empty();
}

bool NamedPipeServer::Stop() {
    // Both signals are needed: the flag ends the retry loop and turns new sends away, the event
    // wakes a thread blocked in Wait. Joining before the table is emptied means that no further
    // client can be added to it.
    stopping_ = true;
    if (stopEvent_) stopEvent_->Set();
    if (thread_.joinable()) thread_.join();
    // Instances are stopped (their threads joined) outside the table lock: a message handler running on one of
    // those threads may be sending through this server and waiting for that lock.
    std::unordered_map<std::uint8_t, std::shared_ptr<PipeInstance>> clients;
    {
        std::scoped_lock lock(tableLock_);
        clients.swap(clients_);
    }
    // Clients dropped here get no onDisconnection_ call from this function; that handler reports
    // only clients that leave while the server runs or fail to start.
    for (auto& [id, instance] : clients) {
        if (!instance->Stop()) CORE_LOG(2, L"Failed to stop client pipe server. Client id: %u", unsigned{id});
    }
    return true;
}

bool NamedPipeServer::SendToClient(std::uint8_t clientId, MoveVector<unsigned char> message, bool ordinary) {
    if (stopping_) return false;
    // Held across Queue as well, so the client cannot be taken out of the table between the lookup
    // and the queueing.
    std::scoped_lock lock(tableLock_);
    const auto found = clients_.find(clientId);
    if (found == clients_.end()) {
        CORE_LOG(2, L"Failed to queue message. Client not found. Client id: %u.", unsigned{clientId});
        return false;
    }
    if (!found->second->Queue(std::move(message), ordinary)) {
        CORE_LOG(2, L"Failed to queue message. Client id: %u", unsigned{clientId});
        return false;
    }
    return true;
}

bool NamedPipeServer::SendToAll(MoveVector<unsigned char> message) {
    if (stopping_) return false;
    std::scoped_lock lock(tableLock_);
    // Each client's queue holds its own copy; the last one takes the message itself.
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        // With three clients the first two get copies and the third gets the moved original.
        // Moving any earlier would leave the later clients with an emptied message.
        MoveVector<unsigned char> own = std::next(it) == clients_.end() ? std::move(message) : message;
        // A client whose queue refuses the message is logged and passed over, so the result is
        // true even then, and also when there are no clients.
        if (!it->second->Queue(std::move(own), true)) {
            CORE_LOG(2, L"Failed to queue message. Client id: %u", unsigned{it->first});
        }
    }
    return true;
}

std::vector<std::uint8_t> NamedPipeServer::GetClientIds() {
    std::scoped_lock lock(tableLock_);
    std::vector<std::uint8_t> ids;
    ids.reserve(clients_.size());
    for (const auto& [id, instance] : clients_) ids.push_back(id);
    return ids;
}

std::wstring NamedPipeServer::GetPipeId() const {
    std::scoped_lock lock(pipeIdLock_);
    return pipeId_;
}

std::wstring NamedPipeServer::WaitForNextPipeId(const std::wstring& previous, std::chrono::milliseconds bound) {
    std::unique_lock lock(readyLock_);
    std::wstring id;
    // The predicate takes pipeIdLock_ while readyLock_ is held. Code that holds pipeIdLock_ must
    // therefore not take readyLock_; MainLoop releases the first before it calls SignalReady.
    readyChanged_.wait_for(lock, bound, [&] {
        id = GetPipeId();
        return !id.empty() && id != previous;
    });
    // After a timeout id still holds the last value read. If that equals previous, the caller gets
    // an empty string and not the old name again.
    return id != previous ? id : std::wstring();
}

std::error_code NamedPipeServer::PipesFolderError() {
    std::scoped_lock lock(readyLock_);
    return folderError_;
}

void NamedPipeServer::SetClientUser(std::uint32_t uid) {
    std::scoped_lock lock(expectedLock_);
    clientUid_ = uid;
}

void NamedPipeServer::ExpectClient(const PeerIdentity& client) {
    {
        std::scoped_lock lock(expectedLock_);
        expectedClient_ = client;
        // Our own copy: the caller's descriptor may close, and its number be reused, while we still judge peers.
        expectedPidFd_ = platform::DuplicateDescriptor(client.pidFd);
        // Taken from the caller's descriptor and not from the copy: if duplicating failed,
        // IsExpectedClient then refuses every peer instead of skipping the check that the process
        // is running.
        requireRunningClient_ = client.pidFd >= 0;
    }
    // The server thread may be waiting without its listening socket; this makes it go round again
    // and include the socket.
    if (wakeEvent_) wakeEvent_->Set();
}

void NamedPipeServer::SignalReady() {
    {
        // Taking the lock even when ready_ is already true closes the gap between a waiter's check
        // and its sleep, so a newly published pipe id is not missed.
        std::scoped_lock lock(readyLock_);
        ready_ = true;
    }
    readyChanged_.notify_all();
}

void NamedPipeServer::ThreadMain() {
    std::error_code error;
    const platform::UniqueFd folder = systemApi_->OpenPipesFolder(error);
    if (!folder) {
        CORE_LOG(4, L"Failed to open the pipes folder. Error code: %lu. Returning.", ErrorNumber(error));
        // Must be released before SignalReady below, which locks the same non-recursive mutex. The
        // error is stored first, so a Start that returns false finds it in place.
        std::scoped_lock lock(readyLock_);
        folderError_ = error;
    } else {
        MainLoop(folder.Get());
    }
    // A Start still waiting returns now, with the pipe id still empty when nothing ever listened.
    SignalReady();
}

void NamedPipeServer::MainLoop(int folderFd) {
    int failures = 0;
    while (!stopping_) {
        HandlePendingDisconnections();
        const std::wstring pipeId = MakePipeId();
        const std::string socketName = PipeSocketFileName(pipeId);
        std::uint32_t owner = 0;
        {
            std::scoped_lock lock(expectedLock_);
            owner = clientUid_;
        }
        std::error_code error;
        platform::UniqueFd listening;
        // An empty id is not listened on and counts as a failed attempt, like an error from
        // Listen.
        if (!pipeId.empty()) listening = systemApi_->Listen(folderFd, socketName, owner, error);
        if (!listening) {
            CORE_LOG(2, L"Failed to create named pipe instance. Error code: %lu. Retrying with new pipe name.",
                     ErrorNumber(error));
            // Seven failures in a row are retried, the eighth ends the thread. A socket that
            // listens sets the count back to 0.
            if (++failures >= kListenAttempts) return;
            continue;
        }
        failures = 0;
        {
            // The id is published only once the socket listens, so whoever reads it can connect at
            // once.
            std::scoped_lock lock(pipeIdLock_);
            pipeId_ = pipeId;
        }
        SignalReady();

        platform::UniqueFd connection;
        platform::PeerCredentials peer;
        while (!connection) {
            bool known = false;
            {
                std::scoped_lock lock(expectedLock_);
                known = expectedClient_.has_value();
            }
            // Until the expected client is known, connections wait in the socket's queue unjudged.
            const unsigned ready =
                systemApi_->Wait(known ? listening.Get() : -1, -1, stopEvent_->Get(), wakeEvent_->Get(), error);
            if (ready == 0) {
                CORE_LOG(2, L"Failed waiting for connect named pipe event. Error code: %lu. Retrying.",
                         ErrorNumber(error));
                break;
            }
            if ((ready & 4) != 0) {
                CORE_LOG(1, L"Stop signal received. Returning.");
                systemApi_->RemoveSocket(folderFd, socketName);
                return;
            }
            if ((ready & 8) != 0) {
                // Reset before the work, not after: a disconnection queued or a client made known
                // during the work sets the event again and is seen on the next round.
                wakeEvent_->Reset();
                HandlePendingDisconnections();
            }
            if ((ready & 1) != 0) {
                connection = systemApi_->Accept(listening.Get(), error);
                // An accept that would block means the connection is no longer there to take; the
                // same socket simply goes on waiting. Other errors give up this name.
                if (!connection && error != std::errc::operation_would_block) {
                    CORE_LOG(2, L"Asynchronous connect named pipe operation failed. Error code: %lu. Retrying.",
                             ErrorNumber(error));
                    break;
                }
                // A refused peer does not use up the name: the host may be queued behind it.
                if (connection && !AdmitPeer(connection.Get(), peer)) connection.Reset();
            }
        }
        // Each name serves one connection: the next client needs the next name.
        listening.Reset();
        systemApi_->RemoveSocket(folderFd, socketName);
        // Runs on the server thread, connection handler included, so the next name is not
        // published until it returns. Until then GetPipeId still gives the used one.
        if (connection) AcceptClient(std::move(connection), peer);
    }
}

bool NamedPipeServer::IsExpectedClient(const platform::PeerCredentials& peer) {
    std::scoped_lock lock(expectedLock_);
    if (!expectedClient_ || peer.pid != expectedClient_->pid || peer.uid != expectedClient_->uid) return false;
    // The pid is the child's only while the child runs (or waits to be collected by us).
    if (!requireRunningClient_) return true;
    // A pid can be reused after its process ends, so matching numbers alone are not enough. An
    // invalid descriptor here means the copy failed, and the peer is refused.
    return expectedPidFd_.IsValid() && !systemApi_->HasProcessEnded(expectedPidFd_.Get());
}

bool NamedPipeServer::AdmitPeer(int connection, platform::PeerCredentials& peer) {
    std::error_code error;
    if (!systemApi_->GetPeerCredentials(connection, peer, error)) {
        CORE_LOG(4, L"Failed to get named pipe client process id. Error: %lu", ErrorNumber(error));
        return false;
    }
    if (!IsExpectedClient(peer)) {
        CORE_LOG(4, L"Refused a connection from process %lu of user %lu: not the user interface this installer "
                    L"started.",
                 static_cast<unsigned long>(peer.pid), static_cast<unsigned long>(peer.uid));
        return false;
    }
    return true;
}

void NamedPipeServer::AcceptClient(platform::UniqueFd connection, const platform::PeerCredentials& peer) {
    std::uint8_t id = 0;
    // Taken first because both callbacks below capture the id.
    if (!TakeClientId(id)) {
        CORE_LOG(4, L"Reached maximum supported clients. Closing pipe instance.");
        return;
    }
    CORE_LOG(1, L"Connected to process: %lu. Client Id: %u.", static_cast<unsigned long>(peer.pid), unsigned{id});
    auto instance = factory_->CreateServerInstance(
        connection,
        [this, id](MoveVector<unsigned char> message) {
            if (onMessage_) onMessage_(id, std::move(message));
        },
        [this, id] {
            {
                std::scoped_lock lock(pendingLock_);
                // Only queued here: cleaning up means stopping the instance, which joins its
                // thread, and a thread cannot join itself.
                pendingDisconnections_.push_back(id);
            }
            wakeEvent_->Set();
        });
    // The factory takes the descriptor only when it succeeds; otherwise it is still held by the
    // parameter. The handlers have heard nothing yet, so only the id has to be returned.
    if (!instance) {
        CORE_LOG(2, L"Failed to start pipe instance thread. Retrying.");
        GiveBackClientId(id);
        return;
    }
    // Called before the instance starts, so the owner knows the client before its messages. The
    // client is not in the table yet: SendToClient to this id from inside the handler fails.
    if (onConnection_) onConnection_(id, peer.pid);
    {
        std::scoped_lock lock(tableLock_);
        // Entered before Start, so a handler answering the very first message finds the client.
        if (!clients_.emplace(id, instance).second) {
            CORE_LOG(2, L"Failed to emplace client. Client id already present.");
            return;
        }
    }
    if (!instance->Start()) {
        CORE_LOG(2, L"Failed to start pipe instance thread. Retrying.");
        {
            std::scoped_lock lock(tableLock_);
            clients_.erase(id);
        }
        // Balances the onConnection_ call made above.
        if (onDisconnection_) onDisconnection_(id);
        GiveBackClientId(id);
    }
}

void NamedPipeServer::HandlePendingDisconnections() {
    // Taken out under the lock and handled outside it: stopping an instance joins its thread.
    std::vector<std::uint8_t> pending;
    {
        std::scoped_lock lock(pendingLock_);
        pending.swap(pendingDisconnections_);
    }
    for (const std::uint8_t id : pending) {
        CORE_LOG(1, L"Attempting to disconnect client. Client Id: %u.", unsigned{id});
        std::shared_ptr<PipeInstance> instance;
        {
            std::scoped_lock table(tableLock_);
            const auto found = clients_.find(id);
            // An id queued twice, such as 3 and 3, finds no entry the second time, so it is
            // neither reported nor given back twice.
            if (found == clients_.end()) continue;
            instance = std::move(found->second);
            clients_.erase(found);
        }
        instance->Stop();
        if (onDisconnection_) onDisconnection_(id);
        // Last, so a new client cannot receive the id before the old instance has stopped and its
        // end has been reported.
        GiveBackClientId(id);
        CORE_LOG(1, L"Client disconnected. Client Id: %u.", unsigned{id});
    }
}

// Unused ids go out first, 1 to 255, since the counter is raised before it is read. After that the
// id given back most recently is reused: if 7 and then 12 come back, 12 is next. False means that
// all 255 are taken.
bool NamedPipeServer::TakeClientId(std::uint8_t& id) {
    std::scoped_lock lock(idLock_);
    if (lastId_ < kMaxClientId) {
        id = ++lastId_;
        return true;
    }
    if (freeIds_.empty()) return false;
    id = freeIds_.back();
    freeIds_.pop_back();
    return true;
}

void NamedPipeServer::GiveBackClientId(std::uint8_t id) {
    std::scoped_lock lock(idLock_);
    freeIds_.push_back(id);
}

}  // namespace InstallCore
