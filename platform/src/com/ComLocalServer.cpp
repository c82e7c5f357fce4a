/*
 * Serves one IController to clients over a local stream socket. Start prepares the folder, the
 * socket and a wake pipe, then launches a thread in AcceptLoop, which admits peers with the
 * allowed user id and gives each a channel and a ConnectionCore. The channel's call handler leads
 * to Answer and its close handler to Closed, which withdraws what that client registered. The
 * state's mutex guards the connection list and the refusal count, a core's mutex its cookies and
 * closed flag; where both are held, the state's is taken first.
 */
#include "platform/com/ComLocalServer.h"

#include "CommunicatorProxy.h"

#include "platform/com/ComActivation.h"
#include "platform/com/ComChannel.h"
#include "platform/com/IControllerUnits.h"
#include "platform/com/LocalSocket.h"
#include "platform/filesystem/CheckedFolder.h"
#include "platform/runtime/RuntimeFolder.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace platform {
namespace {

// What the calls of one connection share; it does not own the connection, so the two do not keep each other.
struct ConnectionCore {
    ComPtr<IController> controller;
    ComPtr<IControllerUnits> units;  // the same object, when it can answer a text as its units
    std::weak_ptr<ComChannel> channel;
    std::mutex mutex;
    // Registrations made over this connection and not yet withdrawn, guarded by mutex like the
    // flag below.
    std::vector<std::uint32_t> cookies;
    bool closed = false;

    ComFrameWriter Answer(std::uint64_t id, ComMethod method, ComFrameReader& args) {
        switch (method) {
            case ComMethod::RegisterCommunicator: {
                // The proxy stands for the client on this side: what the controller calls on it
                // goes back over the same channel. It gets the weak reference, so a registered
                // proxy does not keep a closed connection alive.
                ComPtr<CommunicatorProxy> proxy = ComPtr<CommunicatorProxy>::Attach(CommunicatorProxy::Create(channel));
                std::uint32_t cookie = 0;
                const HRESULT hr = controller->register_communicator(proxy.Get(), 0, &cookie);
                if (Succeeded(hr)) {
                    std::scoped_lock lock(mutex);
                    cookies.push_back(cookie);
                }
                ComFrameWriter reply = ComFrameWriter::Reply(id, hr);
                // The cookie follows the result even after a failure, so this reply has one
                // layout.
                reply.PutU32(cookie);
                return reply;
            }
            case ComMethod::UnregisterCommunicator: {
                std::uint32_t cookie = 0;
                if (!args.GetU32(cookie)) return ComFrameWriter::Reply(id, E_INVALIDARG);
                {
                    std::scoped_lock lock(mutex);
                    // Taken off the list before the controller is called, so that Closed does not
                    // withdraw the same cookie a second time.
                    std::erase(cookies, cookie);
                }
                return ComFrameWriter::Reply(id, controller->unregister_communicator(cookie));
            }
            case ComMethod::InvokeRpc: {
                UniqueBstr type;
                UniqueVariant data;
                UniqueVariant header;
                // The arguments have to be read in the order they were sent: type, data, header.
                if (!args.GetBstr(type) || !args.GetVariant(data) || !args.GetVariant(header)) {
                    return ComFrameWriter::Reply(id, E_INVALIDARG);
                }
                if (units) {
                    // A text answer goes out as the units it is kept in, without a BSTR in between.
                    RpcAnswer answer;
                    const HRESULT hr = units->InvokeRpcUnits(type.Get(), data.Get(), header.Get(), answer);
                    ComFrameWriter reply = ComFrameWriter::Reply(id, hr);
                    if (answer.text && answer.shared) {
                        // The owner moves into the reply, which keeps the units alive after answer
                        // goes out of scope.
                        reply.LendTextUnits(answer.units, std::move(answer.shared));
                    } else if (answer.text) {
                        // No owner comes with these units, so they are copied into the frame while
                        // answer still exists.
                        reply.PutTextUnits(answer.units);
                    } else if (Failed(reply.PutVariant(answer.value.Get()))) {
                        // The reply begun above may already carry a success code but has no value,
                        // so a new one with the failure replaces it.
                        return ComFrameWriter::Reply(id, DISP_E_BADVARTYPE);
                    }
                    return reply;
                }
                UniqueVariant result;
                const HRESULT hr = controller->invoke_rpc(type.Get(), data.Get(), header.Get(), result.Put());
                ComFrameWriter reply = ComFrameWriter::Reply(id, hr);
                if (Failed(reply.PutVariant(result.Get()))) return ComFrameWriter::Reply(id, DISP_E_BADVARTYPE);
                return reply;
            }
            default:
                return ComFrameWriter::Reply(id, E_NOTIMPL);
        }
    }

    // A client that went away keeps no registration behind.
    void Closed() {
        std::vector<std::uint32_t> left;
        {
            std::scoped_lock lock(mutex);
            closed = true;
            // The swap leaves the list empty, so each cookie is withdrawn once, and the controller
            // is called without the mutex held.
            left.swap(cookies);
        }
        for (std::uint32_t cookie : left) controller->unregister_communicator(cookie);
    }
};

struct Connection {
    std::shared_ptr<ConnectionCore> core;
    std::shared_ptr<ComChannel> channel;
};

}  // namespace

struct ComLocalServer::State {
    ComPtr<IController> controller;
    std::uint32_t allowedUid = 0;
    UniqueFd listener;
    UniqueFd wakeRead;
    // One byte written here ends the acceptor's wait; the destructor uses it to stop the thread.
    UniqueFd wakeWrite;
    std::thread acceptor;
    std::mutex mutex;
    std::vector<Connection> connections;
    std::size_t refused = 0;

    // Moves ended connections into gone, so that the caller can destroy them after the mutex is
    // released.
    void PruneClosed(std::vector<Connection>& gone) {
        std::scoped_lock lock(mutex);
        auto closed = [](const Connection& c) {
            std::scoped_lock coreLock(c.core->mutex);
            return c.core->closed;
        };
        for (auto& connection : connections) {
            if (closed(connection)) gone.push_back(std::move(connection));
        }
        // Moving a connection out left its pointers null, which marks the entry for removal. Of
        // three connections with the second closed, gone receives one and two stay listed.
        std::erase_if(connections, [](const Connection& c) { return !c.channel; });
    }

    void AcceptLoop() {
        for (;;) {
            std::vector<Connection> gone;  // ended outside the lock
            // Runs once per pass, before the wait. A connection that closes during the wait
            // therefore stays listed until the loop comes round again.
            PruneClosed(gone);
            gone.clear();
            std::error_code error;
            UniqueFd socket = AcceptLocalStream(listener.Get(), wakeRead.Get(), -1, error);
            if (!socket) {
                if (error == std::errc::timed_out) return;  // woken to stop
                continue;
            }
            const std::optional<std::uint32_t> peer = LocalStreamPeerUid(socket.Get());
            // A peer whose user id cannot be read is refused like one with the wrong id. The
            // socket closes as it goes out of scope.
            if (!peer || *peer != allowedUid) {
                std::scoped_lock lock(mutex);
                ++refused;
                continue;
            }
            // The handlers need the core and the core needs the channel, so the core is made first
            // and given its channel afterwards. All of it must be in place before Start, when the
            // handlers can begin to run.
            auto core = std::make_shared<ConnectionCore>();
            core->controller = controller;
            (void)controller->QueryInterface(IID_IControllerUnits, core->units.PutVoid());
            auto channel = std::make_shared<ComChannel>(
                std::move(socket),
                [core](std::uint64_t id, ComMethod method, ComFrameReader& args) {
                    return core->Answer(id, method, args);
                },
                [core] { core->Closed(); });
            core->channel = channel;
            // Listed before anything can be answered on it: a client that has had an answer may ask for the
            // connections to be dropped, which must find this one.
            std::scoped_lock lock(mutex);
            // Started with the mutex held, so a DropConnections prompted by an early answer waits
            // until the connection has been added.
            channel->Start();
            connections.push_back({core, channel});
        }
    }
};

ComLocalServer::ComLocalServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

// Returns null with error set on failure; descriptors opened up to that point are closed by their
// owners. The thread starts last, because AcceptLoop uses the listener, the pipe and the
// controller from its first pass.
std::unique_ptr<ComLocalServer> ComLocalServer::Start(const std::string& name, ComPtr<IController> controller,
                                                      std::uint32_t allowedUid, std::error_code& error) {
    if (!controller || !IsPlainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    UniqueFd runtime = OpenMachineRuntimeFolder(error);
    if (!runtime) return nullptr;
    CheckedFolderOptions options;
    options.mode = 0755;
    UniqueFd folder = OpenCheckedSubfolder(runtime.Get(), kComRuntimeFolderName, options, error);
    if (!folder) return nullptr;
    auto state = std::make_shared<State>();
    state->controller = std::move(controller);
    state->allowedUid = allowedUid;
    // Only the allowed user may connect at all; others are also turned away by the peer check.
    state->listener = ListenLocalStream(folder.Get(), name, allowedUid == 0 ? 0600 : 0666, error);
    if (!state->listener) return nullptr;
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        error = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    state->wakeRead.Reset(pipeFds[0]);
    state->wakeWrite.Reset(pipeFds[1]);
    // The thread borrows the state through a plain pointer, which holds because the destructor
    // joins it before letting the state go.
    state->acceptor = std::thread([raw = state.get()] { raw->AcceptLoop(); });
    error.clear();
    return std::unique_ptr<ComLocalServer>(new ComLocalServer(std::move(state)));
}

ComLocalServer::~ComLocalServer() {
    const char wake = 1;
    [[maybe_unused]] const auto written = ::write(state_->wakeWrite.Get(), &wake, 1);
    // After the join nothing can add a connection, so the list taken below is complete.
    if (state_->acceptor.joinable()) state_->acceptor.join();
    std::vector<Connection> connections;
    {
        std::scoped_lock lock(state_->mutex);
        connections.swap(state_->connections);
    }
    for (auto& connection : connections) connection.channel->Shutdown();
    connections.clear();
}

// Ends the present connections but leaves the acceptor running, so clients may connect again. The
// list is swapped out first, which keeps the mutex free during each Shutdown.
void ComLocalServer::DropConnections() {
    std::vector<Connection> connections;
    {
        std::scoped_lock lock(state_->mutex);
        connections.swap(state_->connections);
    }
    for (auto& connection : connections) connection.channel->Shutdown();
}

// Counts live channels, not list entries, since ended connections remain listed until the next
// PruneClosed.
std::size_t ComLocalServer::ConnectionCount() {
    std::scoped_lock lock(state_->mutex);
    return static_cast<std::size_t>(std::count_if(state_->connections.begin(), state_->connections.end(),
                                                  [](const Connection& c) { return c.channel->IsConnected(); }));
}

std::size_t ComLocalServer::RefusedCount() {
    std::scoped_lock lock(state_->mutex);
    return state_->refused;
}

}  // namespace platform
