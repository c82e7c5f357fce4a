#pragma once

#include "platform/core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <system_error>

// Stream sockets of the local COM runtime, addressed by one name inside a folder the caller opened and checked.
namespace platform {

// Connects to the socket `name` in the folder; the path is formed from the folder's descriptor, so nothing on the
// way is looked up by path text again.
UniqueFd ConnectLocalStream(int folderFd, const std::string& name, std::error_code& error);
// Makes and listens on the socket `name` in the folder (an old socket file of that name is replaced), with `mode`.
UniqueFd ListenLocalStream(int folderFd, const std::string& name, unsigned mode, std::error_code& error);
// Waits up to timeoutMs (-1: for ever) for a connection or for wakeFd to become readable; invalid on time-out,
// wake or failure.
UniqueFd AcceptLocalStream(int listenFd, int wakeFd, int timeoutMs, std::error_code& error);
// The user id the peer had when it connected or listened.
std::optional<std::uint32_t> LocalStreamPeerUid(int fd) noexcept;
// Whole writes and reads; false when the connection ends or fails.
bool WriteAll(int fd, const void* data, std::size_t size) noexcept;
// Writes `first`, then `second`, as WriteAll would write them joined (without joining them first).
bool WriteAllParts(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) noexcept;
bool ReadExact(int fd, void* data, std::size_t size) noexcept;
void ShutdownLocalStream(int fd) noexcept;
// Two connected ends of a stream, for peers in one process.
bool MakeLocalStreamPair(UniqueFd& first, UniqueFd& second, std::error_code& error);
// Whether the name is one plain path component: not empty, not "." or "..", no '/' and no NUL.
bool IsPlainName(const std::string& name) noexcept;

}  // namespace platform
