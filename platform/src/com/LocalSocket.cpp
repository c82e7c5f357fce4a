/*
 * Sets up Unix stream sockets inside a folder given by descriptor, and moves whole buffers over
 * them. Connecting and listening both check the name first and then build an address through that
 * descriptor. Accepting waits for the listener and, if given, a wake descriptor. The transfer
 * functions repeat short or interrupted calls until all bytes are through, and report only success
 * or failure. They take no lock, so callers that share a descriptor must keep their messages apart
 * themselves.
 */
#include "platform/com/LocalSocket.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {
namespace {

// Fails when the path and its terminator do not fit into sun_path. For descriptor 7 and the name
// "ipc" the path is "/proc/self/fd/7/ipc", 19 characters, so the length is the offset of sun_path
// plus 20.
bool AddressIn(int folderFd, const std::string& name, sockaddr_un& address, socklen_t& length) {
    // The socket's path goes through the folder descriptor, so a link swapped into the way is never followed.
    const std::string path = "/proc/self/fd/" + std::to_string(folderFd) + "/" + name;
    if (path.size() >= sizeof(address.sun_path)) return false;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return true;
}

}  // namespace

// Accepts a single path component only, so a name cannot lead out of the folder it is combined
// with.
bool IsPlainName(const std::string& name) noexcept {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\0' || c == '\\') return false;
    }
    return true;
}

UniqueFd ConnectLocalStream(int folderFd, const std::string& name, std::error_code& error) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!IsPlainName(name) || !AddressIn(folderFd, name, address, length)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    while (::connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        if (errno == EINTR) continue;
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    error.clear();
    return socket;
}

UniqueFd ListenLocalStream(int folderFd, const std::string& name, unsigned mode, std::error_code& error) {
    sockaddr_un address{};
    socklen_t length = 0;
    if (!IsPlainName(name) || !AddressIn(folderFd, name, address, length)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return {};
    }
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    // bind fails on a path that exists, so a socket file left there is removed first. Anything
    // other than a socket is kept and reported as file_exists.
    struct stat old{};
    if (::fstatat(folderFd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
        if (!S_ISSOCK(old.st_mode)) {
            error = std::make_error_code(std::errc::file_exists);
            return {};
        }
        ::unlinkat(folderFd, name.c_str(), 0);
    }
    // Connecting needs write access to the socket file; the umask keeps that from others until the mode is set
    // (the umask is process-wide, so it is not changed here).
    if (::bind(socket.Get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    // The mode is set before listen: until then a connection attempt is refused, so no client gets
    // in under the mode that bind left.
    if (::fchmodat(folderFd, name.c_str(), mode, 0) != 0 || ::listen(socket.Get(), 16) != 0) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    error.clear();
    return socket;
}

UniqueFd AcceptLocalStream(int listenFd, int wakeFd, int timeoutMs, std::error_code& error) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // With a negative wakeFd only the first entry is polled, and the wait ends by a connection,
    // the timeout or an error.
    const nfds_t count = wakeFd >= 0 ? 2 : 1;
    for (;;) {
        const int ready = ::poll(fds, count, timeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            error = std::error_code(errno, std::generic_category());
            return {};
        }
        // A wake is reported as timed_out, just like an expired timeout, and it wins over a
        // connection that is ready at the same moment. Any event on wakeFd counts, a hang-up
        // included.
        if (ready == 0 || (count == 2 && fds[1].revents != 0)) {
            error = std::make_error_code(std::errc::timed_out);
            return {};
        }
        break;
    }
    UniqueFd accepted(::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (!accepted) {
        error = std::error_code(errno, std::generic_category());
        return {};
    }
    error.clear();
    return accepted;
}

// The kernel supplies these credentials, so the uid does not depend on anything the peer sends. No
// value means the query failed.
std::optional<std::uint32_t> LocalStreamPeerUid(int fd) noexcept {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof(credentials)) {
        return std::nullopt;
    }
    return credentials.uid;
}

bool WriteAll(int fd, const void* data, std::size_t size) noexcept {
    return WriteAllParts(fd, {static_cast<const std::uint8_t*>(data), size}, {});
}

// Sends both parts in order with as few calls as possible, without joining them in a buffer first.
// After a false result some of the bytes may already have gone out, so the stream cannot be
// continued at a message boundary.
bool WriteAllParts(int fd, std::span<const std::uint8_t> first, std::span<const std::uint8_t> second) noexcept {
    iovec parts[2] = {{const_cast<std::uint8_t*>(first.data()), first.size()},
                      {const_cast<std::uint8_t*>(second.data()), second.size()}};
    iovec* next = parts;
    int count = 2;
    while (count > 0) {
        // Empty parts are skipped, since sending zero bytes would return 0 and count as a failure
        // below. Two empty parts succeed without any call.
        if (next->iov_len == 0) {
            ++next;
            --count;
            continue;
        }
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could end the
        // process.
        const ssize_t written = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        auto left = static_cast<std::size_t>(written);
        // Steps over the parts that went out completely, then trims the one cut short. With parts
        // of 4 and 10 bytes and 6 written, the first is dropped and the second continues at offset
        // 2 with 8 bytes left.
        while (count > 0 && left >= next->iov_len) {
            left -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + left;
            next->iov_len -= left;
        }
    }
    return true;
}

bool ReadExact(int fd, void* data, std::size_t size) noexcept {
    auto* bytes = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t got = ::recv(fd, bytes, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // The peer's orderly close also gives false, even when part of the data has arrived.
        if (got <= 0) return false;
        bytes += got;
        size -= static_cast<std::size_t>(got);
    }
    return true;
}

bool MakeLocalStreamPair(UniqueFd& first, UniqueFd& second, std::error_code& error) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        error = std::error_code(errno, std::generic_category());
        return false;
    }
    first.Reset(fds[0]);
    second.Reset(fds[1]);
    error.clear();
    return true;
}

// Ends both directions but leaves the descriptor open, so a thread blocked in ReadExact returns
// while the number stays reserved for its owner.
void ShutdownLocalStream(int fd) noexcept {
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace platform
