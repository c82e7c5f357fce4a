#include "platform/ipc/UdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>

#include <vector>

namespace platform {

namespace {

sockaddr_in ToSockaddr(const Ipv4Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(endpoint.port);
    address.sin_addr.s_addr = htonl(endpoint.address);
    return address;
}

// Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv does not cut a datagram
// short.
constexpr std::size_t kMaxDatagram = 65536;

}  // namespace

int ParseIpv4Address(const char* text, std::uint32_t& address) noexcept {
    in_addr parsed{};
    const int result = ::inet_pton(AF_INET, text, &parsed);
    if (result == 1) address = ntohl(parsed.s_addr);
    return result;
}

UdpSocket UdpSocket::Open(int& error) noexcept {
    UdpSocket socket;
    socket.fd_ = UniqueFd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!socket.fd_.IsValid()) error = errno;
    return socket;
}

// With port 0 the kernel picks a free port, which LocalPort then reports.
UdpSocket UdpSocket::BindLoopback(std::uint16_t port, int& error) noexcept {
    UdpSocket socket = Open(error);
    if (!socket.IsValid()) return socket;
    const sockaddr_in address = ToSockaddr(Ipv4Endpoint{INADDR_LOOPBACK, port});
    if (::bind(socket.fd_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved before the local socket is destroyed, since cleanup may change errno.
        error = errno;
        return UdpSocket();
    }
    return socket;
}

std::uint16_t UdpSocket::LocalPort() const noexcept {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool UdpSocket::SendTo(const Ipv4Endpoint& to, const void* data, std::size_t size, std::size_t& sent,
                       int& error) noexcept {
    const sockaddr_in address = ToSockaddr(to);
    const ssize_t result =
        ::sendto(fd_.Get(), data, size, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    if (result < 0) {
        error = errno;
        return false;
    }
    sent = static_cast<std::size_t>(result);
    return true;
}

bool UdpSocket::Receive(std::string& datagram, int& error) {
    std::vector<char> buffer(kMaxDatagram);
    ssize_t got = 0;
    // A signal may interrupt the wait. A result of 0 is an empty datagram, which counts as
    // success.
    do {
        got = ::recv(fd_.Get(), buffer.data(), buffer.size(), 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        error = errno;
        return false;
    }
    datagram.assign(buffer.data(), static_cast<std::size_t>(got));
    return true;
}

}  // namespace platform
