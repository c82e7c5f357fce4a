#pragma once

#include <cstdint>

namespace InstallCore {

// The one process an end of the pipe talks to. The server serves only the user-interface process it started; the
// user interface talks only to the installer that started it.
struct PeerIdentity {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    int pidFd = -1;  // >= 0: the peer must still be running (a pidfd of it)
};

}  // namespace InstallCore
