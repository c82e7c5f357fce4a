/*
 * Builds the libcurl session for a fetch: limits, trust file, error buffer and proxy are set once
 * in the constructor, and the fetcher then adds the URL and callbacks per request through the raw
 * handle. A constructed object is ready for use, since a step that fails throws std::system_error
 * with a WinHTTP number.
 */
#include "XmlUpdater/Download/HttpFetchConnection.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/TransferBounds.h"
#include "XmlUpdater/Download/WinHttpCategory.h"
#include "platform/http/HttpsSession.h"
#include "platform/text/TextEncoding.h"

#include <chrono>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

constexpr long kTransferBufferSize = 64 * 1024;
// The stack's own limit when none is set: 60 s to connect.
constexpr std::chrono::milliseconds kConnectTimeout{60000};

[[noreturn]] void Fail(std::uint32_t code, const char* message) {
    throw std::system_error(MakeHttpErrorCode(static_cast<int>(code)), message);
}

}  // namespace

HttpFetchConnection::HttpFetchConnection(const std::wstring& host, std::uint16_t port)
    : host_(platform::WideToUtf8(host)), port_(port) {
    session_ = platform::NewHttpsHandle();
    CURL* const handle = session_.get();
    if (handle == nullptr) Fail(kErrorNotEnoughMemory, "WinHttp: Failed to create session");
    // A stalled or trickling body fails as a time-out: the speed floor of downloads.
    const TransferBound bound = BoundFor(TransferKind::Download);
    platform::HttpsSessionSettings settings;
    settings.userAgent = kUserAgent;
    settings.trustedCaFile = TrustedCaFile();
    settings.limits = {kConnectTimeout, bound.whole, bound.minimumBytesPerSecond, bound.slowFor};
    settings.bufferSize = kTransferBufferSize;
    // A proxy's CONNECT reply has a head of its own. The fetcher acts on the first head that is
    // not 1xx, so it must not see that one in place of the server's.
    settings.suppressConnectHeaders = true;
    if (!platform::SetUpHttpsSession(handle, settings) || !errorText_.AttachTo(handle)) {
        Fail(kErrorWinHttpInternalError, "WinHttp: Failed to set secure protocols");
    }
    if (!platform::SetHttpsProxy(handle, platform::EnvironmentHttpsProxy())) {
        Fail(kErrorWinHttpInternalError, "WinHttp: Failed to create session");
    }
    if (host_.empty() || port_ == 0) Fail(kErrorWinHttpInvalidUrl, "WinHttp: Failed to connect to host");
}

std::string HttpFetchConnection::UrlFor(const std::string& target) const {
    const bool literalV6 = host_.find(':') != std::string::npos && host_.front() != '[';
    const std::string host = literalV6 ? "[" + host_ + "]" : host_;
    return "https://" + host + ":" + std::to_string(port_) + target;
}

}  // namespace XMLUpdater::v3
