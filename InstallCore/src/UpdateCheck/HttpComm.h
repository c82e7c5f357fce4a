#pragma once

#include "InstallCore/src/UpdateCheck/IComm.h"

#include <cstdint>
#include <string>
#include <vector>

namespace InstallCore {

// The update check's HTTPS channel, on the XML engine's transfers: TLS 1.2 at least, the peer and its host name
// always verified against the system store or the machine's TrustedCAFile setting, the environment's proxy.
//
// SetupConnection takes a host name (port 443) or a base URL "https://host[:port][/path]" that every request
// path is put under; nothing else is accepted, and nothing is sent before SendReceive. The channel sends GET
// without a body, the only request its client makes: another verb or a body is refused as not supported.
// A reply must announce its length (Content-Length, at most kMaxReplyBytes) and deliver all of it, within the
// overall bound of replies (XmlUpdater/Download/TransferBounds.h); a UTF-8 byte-order mark before it is dropped.
class HttpComm : public IComm {
public:
    // A send the server asks to repeat (12032) is repeated, but this many sends at most.
    static constexpr int kMaxSends = 10;
    static constexpr std::uint64_t kMaxReplyBytes = 4 * 1024 * 1024;

    HttpComm();
    ~HttpComm() override;
    HttpComm(const HttpComm&) = delete;
    HttpComm& operator=(const HttpComm&) = delete;

    bool SetupConnection(const std::wstring& host) override;
    bool SendReceive(const std::wstring& verb, const std::wstring& path, const std::wstring& body,
                     const std::wstring& headers, std::uint32_t& status, std::wstring& reply,
                     std::uint32_t& error) override;

protected:
    struct Exchange {
        enum class Outcome { Replied, SendFailed, ReceiveFailed };
        Outcome outcome = Outcome::SendFailed;
        std::uint32_t error = 0;   // when not Replied
        std::uint32_t status = 0;  // when Replied
        std::string body;          // when Replied: exactly Content-Length bytes
    };

    // One GET of `target` (the full path and query under the connection) on the wire, with its reply. The resend
    // rule and the logging sit above it.
    virtual Exchange Perform(const std::string& target, const std::vector<std::string>& headerLines);

private:
    bool connected_ = false;
    std::wstring host_;
    std::uint16_t port_ = 0;
    std::wstring basePath_;  // starts and ends with '/'
};

}  // namespace InstallCore
