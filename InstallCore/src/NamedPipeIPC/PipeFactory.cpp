/*
 * Turns a connected socket into a PipeInstance once the process at the other end has passed a
 * check. On the server side the peer's program file is validated; on the client side the factory
 * makes the connection itself, retries while the server is busy, and compares the server's pid and
 * uid with the expected ones. Both ways end in the same ClientPipeInstance class, which shares the
 * factory's system API object and takes over the descriptor. A null result means that no instance
 * was made.
 */
#include "InstallCore/src/NamedPipeIPC/PipeFactory.h"

#include "InstallCore/src/NamedPipeIPC/ClientPipeInstance.h"
#include "InstallCore/src/NamedPipeIPC/PipeName.h"
#include "Integration/core_log.h"
#include "platform/core/ErrnoCodes.h"
#include "platform/text/TextEncoding.h"

#include <thread>

namespace InstallCore {
namespace {

// The pause between two connection attempts. The deadline is checked before each pause, so the
// total wait can run past kBusyWait by about one interval.
constexpr std::chrono::milliseconds kBusyRetryInterval{20};

// A pipe is a local socket: one that nobody listens on is a pipe that does not exist.
unsigned long Win32FromErrno(const std::error_code& error) {
    return platform::Win32ErrorFromErrorCode(error, {platform::errno_meaning::kPipeWithoutServer});
}

}  // namespace

PipeFactory::PipeFactory(std::shared_ptr<NamedPipeSystemAPI> systemApi)
    : systemApi_(systemApi ? std::move(systemApi) : std::make_shared<NamedPipeSystemAPI>()) {}

PipeFactory::~PipeFactory() = default;

std::shared_ptr<PipeInstance> PipeFactory::CreateServerInstance(platform::UniqueFd& pipe,
                                                                PipeInstance::MessageCallback onMessage,
                                                                PipeInstance::DisconnectionCallback onDisconnection) {
    // Checked before the descriptor is moved, so after a refusal the caller still owns the pipe.
    if (!ValidatePeer(pipe.Get(), false)) {
        CORE_LOG(4, L"Failed to validate Client Pipe.");
        return nullptr;
    }
    return std::make_shared<ClientPipeInstance>(systemApi_, std::move(pipe), std::move(onMessage),
                                                std::move(onDisconnection));
}

std::shared_ptr<PipeInstance> PipeFactory::CreateClientInstance(const std::wstring& pipeName,
                                                                PipeInstance::MessageCallback onMessage,
                                                                PipeInstance::DisconnectionCallback onDisconnection,
                                                                const std::optional<PeerIdentity>& expectedServer,
                                                                bool& serverRefused) {
    // Cleared first, so a null result with false means that no connection was made, and one with
    // true means that the server at the other end failed the check.
    serverRefused = false;
    const std::wstring pipeId = PipeIdFromName(pipeName);
    std::error_code error;
    platform::UniqueFd folder = systemApi_->OpenPipesFolder(error);
    platform::UniqueFd pipe;
    if (folder && !pipeId.empty()) {
        const std::string socketName = PipeSocketFileName(pipeId);
        const auto deadline = std::chrono::steady_clock::now() + kBusyWait;
        for (;;) {
            pipe = systemApi_->Connect(folder.Get(), socketName, error);
            // Only a full queue is worth repeating. Any other error, such as a missing socket,
            // leaves the loop at once and is reported below.
            if (pipe || error != std::errc::resource_unavailable_try_again) break;
            // Every waiting place of the server is taken: wait for one, as long as a busy pipe is waited for.
            if (std::chrono::steady_clock::now() >= deadline) {
                CORE_LOG(4, L"Timeout waiting for named pipe server. Unable to instantiate new pipe instance.");
                return nullptr;
            }
            std::this_thread::sleep_for(kBusyRetryInterval);
        }
    } else if (!error) {
        // Reached without an error when the folder opened but the pipe name gave no id; such a
        // name is reported like a pipe that does not exist.
        error = std::make_error_code(std::errc::no_such_file_or_directory);
    }
    if (!pipe) {
        CORE_LOG(4, L"Failed get handle to named pipe: %ls. Error code: %lu.", pipeName.c_str(),
                 Win32FromErrno(error));
        return nullptr;
    }
    // Without an expected server the check is skipped, and whoever listens is accepted.
    if (expectedServer) {
        platform::PeerCredentials server;
        if (!systemApi_->GetPeerCredentials(pipe.Get(), server, error)) {
            CORE_LOG(4, L"Failed to get named pipe server process id. Error: %lu", Win32FromErrno(error));
            // A server whose identity cannot be read counts as refused, just like a wrong one.
            serverRefused = true;
            return nullptr;
        }
        // Both must match: the same pid under another uid is refused, and so is another process of
        // the same user.
        if (server.pid != expectedServer->pid || server.uid != expectedServer->uid) {
            CORE_LOG(4, L"Refused named pipe server: process %lu of user %lu is not the installer that started us "
                        L"(process %lu of user %lu).",
                     static_cast<unsigned long>(server.pid), static_cast<unsigned long>(server.uid),
                     static_cast<unsigned long>(expectedServer->pid), static_cast<unsigned long>(expectedServer->uid));
            serverRefused = true;
            return nullptr;
        }
    }
    return std::make_shared<ClientPipeInstance>(systemApi_, std::move(pipe), std::move(onMessage),
                                                std::move(onDisconnection));
}

// Goes from the socket to the peer's pid, from the pid to its program file, and from there to the
// file check. A failure at any step is logged and gives false, so a peer that cannot be examined
// is not accepted.
bool PipeFactory::ValidatePeer(int pipe, bool peerIsServer) {
    (void)peerIsServer;  // the same check either way: the kernel records the peer of both ends
    platform::PeerCredentials peer;
    std::error_code error;
    if (!systemApi_->GetPeerCredentials(pipe, peer, error)) {
        CORE_LOG(4, L"Failed to get named pipe client process id. Error: %lu", Win32FromErrno(error));
        return false;
    }
    std::filesystem::path image;
    // The file stays open until the function returns, so ValidateFile works on the file opened
    // here and does not depend on the path alone.
    const platform::UniqueFd file = systemApi_->OpenProcessImage(peer.pid, image, error);
    if (!file) {
        CORE_LOG(4, L"Failed to get the fully qualified path for processId: %lu ErrorCode: %lu",
                 static_cast<unsigned long>(peer.pid), Win32FromErrno(error));
        return false;
    }
    const std::wstring path = platform::Utf8ToWide(image.string());
    // Zero is success here; any other number refuses the peer.
    if (systemApi_->ValidateFile(file.Get(), path) == 0) return true;
    CORE_LOG(4, L"Failed to validate file %ls.", path.c_str());
    return false;
}

}  // namespace InstallCore
