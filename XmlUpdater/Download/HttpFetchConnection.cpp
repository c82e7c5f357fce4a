#include "XmlUpdater/Download/HttpFetchConnection.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/TransferBounds.h"
#include "XmlUpdater/Download/WinHttpCategory.h"
#include "platform/EnvironmentVariables.h"
#include "platform/TextEncoding.h"

#include <curl/curl.h>

#include <initializer_list>
#include <mutex>
#include <optional>
#include <system_error>

namespace XMLUpdater::v3 {
namespace {

constexpr long kTransferBufferSize = 64 * 1024;
// The stack's own limit when none is set: 60 s to connect.
constexpr long kConnectTimeoutMs = 60000;

void EnsureCurlInitialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::string> FirstVariable(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = platform::ReadEnvironmentVariable(name);
        if (value && !value->empty()) return value;
    }
    return std::nullopt;
}

[[noreturn]] void Fail(std::uint32_t code, const char* message) {
    throw std::system_error(MakeHttpErrorCode(static_cast<int>(code)), message);
}

}  // namespace

HttpFetchConnection::HttpFetchConnection(const std::wstring& host, std::uint16_t port)
    : host_(platform::WideToUtf8(host)), port_(port) {
    EnsureCurlInitialised();
    session_.reset(curl_easy_init());
    CURL* const handle = session_.get();
    if (handle == nullptr) Fail(kErrorNotEnoughMemory, "WinHttp: Failed to create session");
    const std::string proxy = FirstVariable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}).value_or("");
    const std::string noProxy = FirstVariable({"no_proxy", "NO_PROXY"}).value_or("");
    // A stalled or trickling body fails as a time-out: the speed floor of downloads.
    const TransferBound bound = BoundFor(TransferKind::Download);
    const bool session =
        curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_USERAGENT, kUserAgent) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, kTransferBufferSize) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(bound.whole.count())) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(bound.minimumBytesPerSecond)) ==
            CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, static_cast<long>(bound.slowFor.count())) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PROXY, proxy.c_str()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOPROXY, noProxy.empty() ? nullptr : noProxy.c_str()) == CURLE_OK;
    if (!session) Fail(kErrorWinHttpInternalError, "WinHttp: Failed to create session");
    // TLS 1.2 is the oldest version offered; neither the peer nor its name is ever taken unchecked.
    bool secure = curl_easy_setopt(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) ==
                      CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) == CURLE_OK &&
                  curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) == CURLE_OK;
    if (secure) {
        if (const auto caFile = TrustedCaFile()) {
            secure = curl_easy_setopt(handle, CURLOPT_CAINFO, caFile->c_str()) == CURLE_OK &&
                     curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK;
        }
    }
    if (!secure) Fail(kErrorWinHttpInternalError, "WinHttp: Failed to set secure protocols");
    if (host_.empty() || port_ == 0) Fail(kErrorWinHttpInvalidUrl, "WinHttp: Failed to connect to host");
}

void HttpFetchConnection::SessionDeleter::operator()(CURL* session) const noexcept { curl_easy_cleanup(session); }

std::string HttpFetchConnection::UrlFor(const std::string& target) const {
    const bool literalV6 = host_.find(':') != std::string::npos && host_.front() != '[';
    const std::string host = literalV6 ? "[" + host_ + "]" : host_;
    return "https://" + host + ":" + std::to_string(port_) + target;
}

}  // namespace XMLUpdater::v3
