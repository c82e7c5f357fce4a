#pragma once

#include "XmlUpdater/Download/HttpErrors.h"
#include "platform/http/HttpsSession.h"

#include <cstdint>
#include <string>

namespace XMLUpdater::v3 {

// The session and connection of one resumable fetch: HTTPS to one host and port, the peer and its name always
// verified (against the machine's trusted authority file when one is set), TLS 1.2 at least, no redirects, the
// machine's proxy variables, the speed floor of downloads (TransferBounds.h). Throws std::system_error when the
// session cannot be made.
class HttpFetchConnection {
public:
    static constexpr const char* kUserAgent = "Simple HttpFetcher/1.1";

    HttpFetchConnection(const std::wstring& host, std::uint16_t port);
    HttpFetchConnection(const HttpFetchConnection&) = delete;
    HttpFetchConnection& operator=(const HttpFetchConnection&) = delete;

    CURL* Handle() const noexcept { return session_.get(); }
    // What the session said about its last failed transfer.
    const char* ErrorText() const noexcept { return errorText_.Text(); }
    const std::string& Host() const noexcept { return host_; }
    // "https://<host>:<port><target>"; the target is the path and query as sent (escaped).
    std::string UrlFor(const std::string& target) const;

private:
    platform::HttpsHandle session_;
    TransferErrorText errorText_;
    std::string host_;
    std::uint16_t port_ = 0;
};

}  // namespace XMLUpdater::v3
