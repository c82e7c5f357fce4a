/*
 * Forwards each pipe operation to the platform layer and adds almost nothing of its own: a fixed
 * size limit for received messages, and a Windows-style error number for the file check. The
 * server and the factory reach sockets, peer credentials and process images through one shared
 * object of this class, so an override changes what both of them see. It keeps no state;
 * descriptors and errors pass straight through to the caller.
 */
#include "InstallCore/src/NamedPipeIPC/NamedPipeSystemAPI.h"

#include "InstallCore/src/Utility/Security/FileValidator.h"
#include "platform/ipc/PipesFolder.h"
#include "platform/processlist/PeerProcess.h"

namespace InstallCore {
namespace {

// The Windows number for access denied.
constexpr std::uint32_t kErrorAccessDenied = 5;

}  // namespace

NamedPipeSystemAPI::~NamedPipeSystemAPI() = default;

platform::UniqueFd NamedPipeSystemAPI::OpenPipesFolder(std::error_code& error) {
    return platform::OpenPipesFolder(error);
}

platform::UniqueFd NamedPipeSystemAPI::Listen(int folderFd, const std::string& name, std::uint32_t ownerUid,
                                              std::error_code& error) {
    return platform::ListenSeqPacket(folderFd, name, ownerUid, error);
}

void NamedPipeSystemAPI::RemoveSocket(int folderFd, const std::string& name) {
    platform::RemoveSocketFile(folderFd, name);
}

platform::UniqueFd NamedPipeSystemAPI::Accept(int listenFd, std::error_code& error) {
    return platform::AcceptSeqPacket(listenFd, error);
}

platform::UniqueFd NamedPipeSystemAPI::Connect(int folderFd, const std::string& name, std::error_code& error) {
    return platform::ConnectSeqPacket(folderFd, name, error);
}

bool NamedPipeSystemAPI::GetPeerCredentials(int socketFd, platform::PeerCredentials& peer, std::error_code& error) {
    return platform::QueryPeerCredentials(socketFd, peer, error);
}

platform::MessageStatus NamedPipeSystemAPI::Receive(int socketFd, std::vector<std::uint8_t>& message,
                                                    std::error_code& error) {
    // The limit is set here and is not a parameter, so callers cannot ask for more.
    return platform::ReceiveMessage(socketFd, message, platform::kSeqPacketMessageLimit, error);
}

platform::MessageStatus NamedPipeSystemAPI::Send(int socketFd, const std::vector<std::uint8_t>& message,
                                                 std::error_code& error) {
    // An empty message is passed on with length 0, and data() may then be null.
    return platform::SendMessage(socketFd, message.data(), message.size(), error);
}

unsigned NamedPipeSystemAPI::Wait(int readableFd, int writableFd, int firstWakeFd, int secondWakeFd,
                                  std::error_code& error) {
    // The server passes -1 for a descriptor it does not want watched. Bits add up: 9 means a
    // connection is waiting and the second wake is set.
    return platform::WaitForSocket(readableFd, writableFd, firstWakeFd, secondWakeFd, error);
}

platform::UniqueFd NamedPipeSystemAPI::OpenProcessImage(std::uint32_t pid, std::filesystem::path& path,
                                                        std::error_code& error) {
    return platform::OpenProcessImage(pid, path, error);
}

// Asks about a pidfd, not a pid, so a later process with the same number cannot be mistaken for
// the first.
bool NamedPipeSystemAPI::HasProcessEnded(int pidFd) {
    return platform::HasProcessEnded(pidFd);
}

std::uint32_t NamedPipeSystemAPI::ValidateFile(int file, const std::wstring& path) {
    // Turns the sense round: true from the validator becomes 0, the success value that
    // PipeFactory::ValidatePeer compares with.
    return FileValidator::Validate(file, path) ? 0 : kErrorAccessDenied;
}

}  // namespace InstallCore
