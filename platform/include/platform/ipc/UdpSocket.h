#pragma once

#include "platform/core/UniqueFd.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// An IPv4 address and port, both in host order.
struct Ipv4Endpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
};

// inet_pton for IPv4: 1 parsed, 0 not an address.
int ParseIpv4Address(const char* text, std::uint32_t& address) noexcept;

// An IPv4 UDP socket. Errors are errno values.
class UdpSocket {
public:
    static UdpSocket Open(int& error) noexcept;
    // Bound to 127.0.0.1 and `port` (0: any free port), for receivers.
    static UdpSocket BindLoopback(std::uint16_t port, int& error) noexcept;

    bool IsValid() const noexcept { return fd_.IsValid(); }
    // The bound port, or 0.
    std::uint16_t LocalPort() const noexcept;
    bool SendTo(const Ipv4Endpoint& to, const void* data, std::size_t size, std::size_t& sent, int& error) noexcept;
    // One datagram (blocking); false on error.
    bool Receive(std::string& datagram, int& error);

private:
    UniqueFd fd_;
};

}  // namespace platform
