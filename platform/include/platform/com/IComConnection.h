#pragma once

#include "platform/com/IUnknown.h"

namespace platform {

// {5D0C2B7E-6C1A-4F0E-9B57-1C4E2D7A9F30}
inline constexpr IID IID_IComConnection = {0x5D0C2B7Eu, 0x6C1A, 0x4F0E, {0x9B, 0x57, 0x1C, 0x4E, 0x2D, 0x7A, 0x9F, 0x30}};

// Offered by proxies of local servers: ends the connection under them, so calls in progress fail at once with
// RPC_E_SERVER_UNAVAILABLE. For owners that must not wait for a server that stopped answering.
struct IComConnection : IUnknown {
    virtual void ShutdownConnection() noexcept = 0;

protected:
    ~IComConnection() = default;
};

}  // namespace platform
