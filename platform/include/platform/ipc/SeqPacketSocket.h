#pragma once

#include "platform/core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

// Message-mode local sockets (AF_UNIX, SOCK_SEQPACKET), the stand-in for message-mode named pipes. A message is
// sent and received whole; a zero-length message is never sent, because the receiver could not tell it from the end
// of the stream. Every descriptor made here is close-on-exec.
namespace platform {

// Longest message either end sends or accepts: well inside the default socket buffer, so a send never fails for size
// alone.
inline constexpr std::size_t kSeqPacketMessageLimit = 128 * 1024;

struct PeerCredentials {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
};

// A listening socket bound to `name` in the open folder `folderFd`; the socket file is given to `ownerUid` with
// mode 0600 before anyone is told its name. The socket itself is non-blocking.
UniqueFd ListenSeqPacket(int folderFd, const std::string& name, std::uint32_t ownerUid, std::error_code& error);

// Removes the socket file `name` of the folder (a listening socket leaves its file behind when closed).
void RemoveSocketFile(int folderFd, const std::string& name) noexcept;

// The next waiting connection, non-blocking. Invalid with `error` = operation_would_block when none waits.
UniqueFd AcceptSeqPacket(int listenFd, std::error_code& error);

// Connects to the socket `name` of the folder. The connected socket is non-blocking.
UniqueFd ConnectSeqPacket(int folderFd, const std::string& name, std::error_code& error);

// The process at the other end, as the kernel recorded it when the connection was made.
bool QueryPeerCredentials(int socketFd, PeerCredentials& peer, std::error_code& error);

enum class MessageStatus { Done, WouldBlock, Closed, TooLarge, Failed };

// Receives one whole message: its size is peeked first, then it is read into `message` in one piece. A message
// longer than `limit` is taken off the socket and dropped (TooLarge). Closed when the peer has gone.
MessageStatus ReceiveMessage(int fd, std::vector<std::uint8_t>& message, std::size_t limit, std::error_code& error);

// Sends one message whole (never SIGPIPE). An empty message or one above kSeqPacketMessageLimit is refused with
// TooLarge; WouldBlock when the socket's buffer is full; Closed when the peer has gone.
MessageStatus SendMessage(int fd, const std::uint8_t* data, std::size_t size, std::error_code& error);

// Waits until one of the descriptors is ready: `readable` for input (or hang-up), `writable` (may be -1) for
// output, and the two wake descriptors (eventfds, may be -1) for input. Bits of the result: 1 readable, 2 writable,
// 4 first wake, 8 second wake; 0 with `error` on failure. Waits without limit.
unsigned WaitForSocket(int readable, int writable, int firstWake, int secondWake, std::error_code& error);

}  // namespace platform
