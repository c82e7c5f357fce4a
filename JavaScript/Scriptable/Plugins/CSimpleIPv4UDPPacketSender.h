#pragma once

#include "platform/ipc/UdpSocket.h"

#include <cstdint>
#include <string_view>

namespace Corvane::Script {

// Sends single datagrams to the local syslog port (UDP 514 of 127.0.0.1), on a new socket for every message.
class CSimpleIPv4UDPPacketSender {
public:
    static constexpr std::uint16_t kSyslogPort = 514;

    virtual ~CSimpleIPv4UDPPacketSender();
    // True when the datagram went out, possibly truncated; failures are logged.
    bool Send(std::string_view datagram);

    // Tests: the port datagrams go to; 0 restores the syslog port.
    static void SetPortForTesting(std::uint16_t port);

private:
    platform::Ipv4Endpoint destination_{};
    platform::UdpSocket socket_;
};

}  // namespace Corvane::Script
