#pragma once

#include <cstdint>
#include <string>

namespace InstallCore {

// The update check's transport: one host, one request at a time. Keep the slot order.
class IComm {
public:
    virtual ~IComm() = default;
    // Prepares requests to `host`; false when that is not possible (nothing is sent here).
    virtual bool SetupConnection(const std::wstring& host) = 0;
    // Sends one request and reads its reply. `headers` holds header lines, each ended by "\r\n". True with the HTTP
    // status and the reply text; false with `error` set to the transport's error number (the Windows HTTP numbers).
    virtual bool SendReceive(const std::wstring& verb, const std::wstring& path, const std::wstring& body,
                             const std::wstring& headers, std::uint32_t& status, std::wstring& reply,
                             std::uint32_t& error) = 0;
};

}  // namespace InstallCore
