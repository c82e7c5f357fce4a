#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/ipc/SeqPacketSocket.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace InstallCore {

// Every system call of the pipe code, as small virtual functions that pass their arguments to the platform layer,
// so that tests can replace one of them (a file check, a failing send) and keep the rest real.
class NamedPipeSystemAPI {
public:
    NamedPipeSystemAPI() = default;
    NamedPipeSystemAPI(const NamedPipeSystemAPI&) = delete;
    NamedPipeSystemAPI& operator=(const NamedPipeSystemAPI&) = delete;
    virtual ~NamedPipeSystemAPI();

    virtual platform::UniqueFd OpenPipesFolder(std::error_code& error);
    virtual platform::UniqueFd Listen(int folderFd, const std::string& name, std::uint32_t ownerUid,
                                      std::error_code& error);
    virtual void RemoveSocket(int folderFd, const std::string& name);
    virtual platform::UniqueFd Accept(int listenFd, std::error_code& error);
    virtual platform::UniqueFd Connect(int folderFd, const std::string& name, std::error_code& error);
    virtual bool GetPeerCredentials(int socketFd, platform::PeerCredentials& peer, std::error_code& error);
    virtual platform::MessageStatus Receive(int socketFd, std::vector<std::uint8_t>& message, std::error_code& error);
    virtual platform::MessageStatus Send(int socketFd, const std::vector<std::uint8_t>& message,
                                         std::error_code& error);
    // Bits: 1 readable, 2 writable, 4 first wake, 8 second wake; 0 on failure.
    virtual unsigned Wait(int readableFd, int writableFd, int firstWakeFd, int secondWakeFd, std::error_code& error);
    virtual platform::UniqueFd OpenProcessImage(std::uint32_t pid, std::filesystem::path& path,
                                                std::error_code& error);
    virtual bool HasProcessEnded(int pidFd);
    // 0 when the file open at `file` carries the maker's signature (FileValidator), else 5 (access denied).
    virtual std::uint32_t ValidateFile(int file, const std::wstring& path);
};

}  // namespace InstallCore
