/*
 * Opens a socket, works out the loopback destination if that is still to be done, and sends one
 * datagram. The socket is replaced on each call, while destination_ is kept for the next. A short
 * send is logged as a truncation but still counts as success.
 */
#include "JavaScript/Scriptable/Plugins/CSimpleIPv4UDPPacketSender.h"

#include "Integration/core_log.h"

#include <atomic>

namespace Corvane::Script {

namespace {

constexpr const char* kLocalAddress = "127.0.0.1";
std::atomic<std::uint16_t> g_portForTesting{0};

}  // namespace

CSimpleIPv4UDPPacketSender::~CSimpleIPv4UDPPacketSender() = default;

void CSimpleIPv4UDPPacketSender::SetPortForTesting(std::uint16_t port) { g_portForTesting.store(port); }

bool CSimpleIPv4UDPPacketSender::Send(std::string_view datagram) {
    int error = 0;
    // Lets go of the previous socket before the new one is opened, so the sender does not hold two
    // at once.
    socket_ = platform::UdpSocket();
    socket_ = platform::UdpSocket::Open(error);
    // Port 0 marks a destination that is not worked out yet; if the conversion fails it stays 0
    // and the next call tries again. Once set it is kept, so SetPortForTesting affects only
    // senders without a destination.
    if (socket_.IsValid() && destination_.port == 0) {
        std::uint32_t address = 0;
        const int parsed = platform::ParseIpv4Address(kLocalAddress, address);
        if (parsed == 0) {
            CORE_LOG(4, L"Invalid IP Address Format: %hs", kLocalAddress);
        } else if (parsed < 0) {
            CORE_LOG(4, L"Failed to set the server address to %hs", kLocalAddress);
        } else {
            const std::uint16_t testPort = g_portForTesting.load();
            destination_ = platform::Ipv4Endpoint{address, testPort != 0 ? testPort : kSyslogPort};
        }
    }
    std::size_t sent = 0;
    if (!socket_.IsValid() || !socket_.SendTo(destination_, datagram.data(), datagram.size(), sent, error)) {
        CORE_LOG(4, L"Failed to send datagram, Last Error: 0x%08X", static_cast<unsigned>(error));
        return false;
    }
    if (sent < datagram.size()) {
        CORE_LOG(2, L"Datagram was truncated. Buffer length was %zd, but only %zd bytes were sent (%zd bytes lost).",
                 datagram.size(), sent, datagram.size() - sent);
    }
    return true;
}

}  // namespace Corvane::Script
