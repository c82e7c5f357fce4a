/*
 * Carries whole messages between local processes over Unix sockets whose files lie in a folder
 * given by descriptor. A server calls ListenSeqPacket and then AcceptSeqPacket, a client
 * ConnectSeqPacket; both then exchange data with SendMessage and ReceiveMessage. The sockets made
 * here are non-blocking, so a call that cannot proceed reports it, and WaitForSocket is where a
 * thread sleeps until a retry makes sense.
 */
#include "platform/ipc/SeqPacketSocket.h"

#include "platform/ipc/PipesFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

// Must run before any other call that could change errno.
std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

bool MakeAddress(int folderFd, const std::string& name, sockaddr_un& address, socklen_t& length,
                 std::error_code& error) {
    const std::string text = PipeSocketAddress(folderFd, name);
    // A slash would lead out of the folder. A text too long for sun_path, closing null included,
    // is refused, since a shortened one would name a different file.
    if (name.empty() || name.find('/') != std::string::npos || text.size() >= sizeof(address.sun_path)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return false;
    }
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    // Counts the family field, the text and its closing null: 2 + 80 + 1 = 83 for an 80-character
    // text.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + text.size() + 1);
    return true;
}

UniqueFd NewSocket(std::error_code& error) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) error = LastError();
    return socket;
}

}  // namespace

// The name must be free, because bind() fails on an existing file. Closing the returned socket
// does not remove the file; RemoveSocketFile does that.
UniqueFd ListenSeqPacket(int folderFd, const std::string& name, std::uint32_t ownerUid, std::error_code& error) {
    error.clear();
    sockaddr_un address{};
    socklen_t length = 0;
    if (!MakeAddress(folderFd, name, address, length, error)) return {};
    UniqueFd socket = NewSocket(error);
    if (!socket) return {};
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        // The file is left alone here: if the name was taken, it belongs to somebody else.
        error = LastError();
        return {};
    }
    // Mode and owner before listen(): until then nobody can connect, whatever the umask gave the file.
    if (::fchmodat(folderFd, name.c_str(), 0600, 0) != 0 ||
        (ownerUid != ::geteuid() &&
         ::fchownat(folderFd, name.c_str(), ownerUid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW) != 0) ||
        ::listen(socket.Get(), SOMAXCONN) != 0) {
        // Saved before the unlink, which may overwrite errno.
        error = LastError();
        ::unlinkat(folderFd, name.c_str(), 0);
        return {};
    }
    return socket;
}

// Anything but a socket stays, including a link that points to one.
void RemoveSocketFile(int folderFd, const std::string& name) noexcept {
    struct stat info {};
    if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(info.st_mode)) {
        ::unlinkat(folderFd, name.c_str(), 0);
    }
}

UniqueFd AcceptSeqPacket(int listenFd, std::error_code& error) {
    error.clear();
    for (;;) {
        // On Linux an accepted socket does not inherit the listener's non-blocking mode, so both
        // flags are given again.
        UniqueFd connection(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (connection) return connection;
        if (errno == EINTR) continue;
        // No connection is waiting: the caller can wait for listenFd to become readable and call
        // again.
        error = (errno == EAGAIN || errno == EWOULDBLOCK) ? std::make_error_code(std::errc::operation_would_block)
                                                         : LastError();
        return {};
    }
}

UniqueFd ConnectSeqPacket(int folderFd, const std::string& name, std::error_code& error) {
    error.clear();
    sockaddr_un address{};
    socklen_t length = 0;
    if (!MakeAddress(folderFd, name, address, length, error)) return {};
    // Non-blocking: a local connect completes at once or fails, with EAGAIN while the server's queue is full.
    UniqueFd socket = NewSocket(error);
    if (!socket) return {};
    int result = 0;
    do {
        result = ::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        // Kept apart from other failures because the server exists and a later attempt, with a new
        // socket, may succeed.
        error = (errno == EWOULDBLOCK || errno == EAGAIN) ? std::make_error_code(std::errc::resource_unavailable_try_again)
                                                         : LastError();
        return {};
    }
    return socket;
}

bool QueryPeerCredentials(int socketFd, PeerCredentials& peer, std::error_code& error) {
    error.clear();
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel recorded these when the connection was set up; they do not follow later changes
    // of the peer's ids.
    if (::getsockopt(socketFd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) {
        error = LastError();
        return false;
    }
    // The kernel reports pid 0 for a peer that is not visible in this process's pid namespace.
    if (credentials.pid <= 0) {
        error = std::make_error_code(std::errc::no_such_process);
        return false;
    }
    peer.pid = static_cast<std::uint32_t>(credentials.pid);
    peer.uid = credentials.uid;
    peer.gid = credentials.gid;
    return true;
}

// Peeks at the length first, then takes the message into a buffer of exactly that size. Only one
// thread may read a socket at a time, or another could take the message between the two steps.
MessageStatus ReceiveMessage(int fd, std::vector<std::uint8_t>& message, std::size_t limit, std::error_code& error) {
    error.clear();
    ssize_t size = 0;
    do {
        // With MSG_TRUNC the result is the message's full length although no buffer is given;
        // MSG_PEEK leaves it queued.
        size = ::recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    } while (size < 0 && errno == EINTR);
    if (size < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MessageStatus::WouldBlock;
        error = LastError();
        return errno == ECONNRESET ? MessageStatus::Closed : MessageStatus::Failed;
    }
    if (size == 0) return MessageStatus::Closed;  // nobody sends empty messages: this is the end of the stream
    const auto wanted = static_cast<std::size_t>(size);
    if (wanted > limit) {
        std::uint8_t ignored = 0;
        // Receiving one byte discards the rest of the message. Without this the next call would
        // meet the same one: with a limit of 4096, a message of 5000 bytes is dropped and the
        // following one can be read.
        while (::recv(fd, &ignored, 1, MSG_TRUNC) < 0 && errno == EINTR) {
        }
        error = std::make_error_code(std::errc::message_size);
        return MessageStatus::TooLarge;
    }
    message.resize(wanted);
    ssize_t got = 0;
    do {
        got = ::recv(fd, message.data(), wanted, MSG_TRUNC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = LastError();
        message.clear();
        return MessageStatus::Failed;
    }
    // MSG_TRUNC reports the real length here too, so a message other than the one measured shows
    // up as a mismatch.
    if (static_cast<std::size_t>(got) != wanted) {
        error = std::make_error_code(std::errc::message_size);
        message.clear();
        return MessageStatus::Failed;
    }
    return MessageStatus::Done;
}

MessageStatus SendMessage(int fd, const std::uint8_t* data, std::size_t size, std::error_code& error) {
    error.clear();
    // An empty message is refused because ReceiveMessage takes length 0 for the end of the stream.
    if (size == 0 || size > kSeqPacketMessageLimit) {
        error = std::make_error_code(std::errc::message_size);
        return MessageStatus::TooLarge;
    }
    ssize_t sent = 0;
    do {
        // MSG_NOSIGNAL turns a vanished peer into EPIPE; otherwise SIGPIPE would end the process
        // by default. MSG_DONTWAIT keeps the call from blocking even on a blocking descriptor.
        sent = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return MessageStatus::WouldBlock;
        error = LastError();
        return (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) ? MessageStatus::Closed
                                                                           : MessageStatus::Failed;
    }
    if (static_cast<std::size_t>(sent) != size) {
        error = std::make_error_code(std::errc::message_size);
        return MessageStatus::Failed;
    }
    return MessageStatus::Done;
}

// Returns a set of bits: 1 readable, 2 writable, 4 first wake, 8 second wake; 0 means failure.
// There is no time limit, so at least one descriptor must be given.
unsigned WaitForSocket(int readable, int writable, int firstWake, int secondWake, std::error_code& error) {
    error.clear();
    pollfd entries[4];
    int bits[4];
    nfds_t count = 0;
    const auto add = [&](int fd, short events, int bit) {
        // A negative descriptor means "not wanted" and takes no slot, so bits[] records which role
        // each slot has.
        if (fd < 0) return;
        entries[count] = pollfd{fd, events, 0};
        bits[count] = bit;
        ++count;
    };
    add(readable, POLLIN, 1);
    add(writable, POLLOUT, 2);
    add(firstWake, POLLIN, 4);
    add(secondWake, POLLIN, 8);
    for (;;) {
        const int ready = ::poll(entries, count, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            error = LastError();
            return 0;
        }
        unsigned result = 0;
        for (nfds_t i = 0; i < count; ++i) {
            const short seen = entries[i].revents;
            if (seen == 0) continue;
            // One closed descriptor fails the whole wait, even if others are ready; poll() would
            // otherwise return at once every time.
            if ((seen & POLLNVAL) != 0) {
                error = std::make_error_code(std::errc::bad_file_descriptor);
                return 0;
            }
            // A hang-up or error shows as readable, so the reader meets the end of the stream.
            if (bits[i] == 2 && (seen & (POLLERR | POLLHUP)) != 0) result |= 1;
            // A writable socket whose peer hung up therefore gives 1 | 2 = 3.
            result |= static_cast<unsigned>(bits[i]);
        }
        if (result != 0) return result;
    }
}

}  // namespace platform
