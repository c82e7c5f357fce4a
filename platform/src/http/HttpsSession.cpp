/*
 * Configures libcurl handles for HTTPS-only requests. A handle from NewHttpsHandle goes through
 * SetUpHttpsSession, which also applies the limits, and then receives its target and proxy.
 * SetHttpsLimits can be called again on its own to change the limits later. The setters stop at
 * the first option libcurl refuses and leave the earlier ones in place.
 */
#include "platform/http/HttpsSession.h"

#include "platform/process/EnvironmentVariables.h"
#include "platform/text/TextEncoding.h"
#include "platform/text/UrlReader.h"

#include <curl/curl.h>

#include <initializer_list>
#include <new>

namespace platform {
namespace {

// The order of the names is their precedence; an empty variable is passed over like an unset one.
std::string FirstVariable(std::initializer_list<const char*> names) {
    for (const char* name : names) {
        auto value = ReadEnvironmentVariable(name);
        if (value && !value->empty()) return *value;
    }
    return {};
}

// The parameter must be a long: the call is variadic, so libcurl reads exactly that type and an
// int would not be converted.
bool Set(CURL* handle, CURLoption option, long value) { return curl_easy_setopt(handle, option, value) == CURLE_OK; }

bool SetText(CURL* handle, CURLoption option, const char* value) {
    return curl_easy_setopt(handle, option, value) == CURLE_OK;
}

}  // namespace

void HttpsHandleRelease::operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }

// The first handle loads libcurl and sets it up for the process (CurlLibrary).
HttpsHandle NewHttpsHandle() { return HttpsHandle(curl_easy_init()); }

bool SetUpHttpsSession(CURL* handle, const HttpsSessionSettings& settings) {
    if (handle == nullptr) return false;
    // NOSIGNAL keeps libcurl from using signals for timeouts, which matters with several threads.
    // TLS 1.2 is the minimum, and VERIFYHOST 2 demands a certificate that matches the host name.
    bool ok = Set(handle, CURLOPT_NOSIGNAL, 1L) && SetText(handle, CURLOPT_PROTOCOLS_STR, "https") &&
              SetText(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") && Set(handle, CURLOPT_FOLLOWLOCATION, 0L) &&
              Set(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)) &&
              Set(handle, CURLOPT_SSL_VERIFYPEER, 1L) && Set(handle, CURLOPT_SSL_VERIFYHOST, 2L) &&
              Set(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L) && Set(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L) &&
              SetText(handle, CURLOPT_USERAGENT, settings.userAgent.c_str()) &&
              Set(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, settings.suppressConnectHeaders ? 1L : 0L);
    if (ok && settings.bufferSize > 0) ok = Set(handle, CURLOPT_BUFFERSIZE, settings.bufferSize);
    if (ok && settings.trustedCaFile) {
        // The folder of authorities is cleared too; otherwise a default one could add to the named
        // file.
        ok = SetText(handle, CURLOPT_CAINFO, settings.trustedCaFile->c_str()) &&
             SetText(handle, CURLOPT_CAPATH, nullptr);
    }
    return ok && SetHttpsLimits(handle, settings.limits);
}

bool SetHttpsLimits(CURL* handle, const HttpsLimits& limits) {
    // A floor of 0 switches the slow-transfer check off. With 1000 and 30, a transfer is aborted
    // after staying below 1000 bytes per second for 30 seconds.
    const bool floor = limits.minimumBytesPerSecond != 0;
    return Set(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) &&
           Set(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.whole.count())) &&
           Set(handle, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(limits.minimumBytesPerSecond)) &&
           Set(handle, CURLOPT_LOW_SPEED_TIME, floor ? static_cast<long>(limits.slowFor.count()) : 0L);
}

bool IsHttpsUrl(const std::string& url) noexcept {
    try {
        return UrlScheme(Utf8ToWide(url)) == L"https";
    } catch (const std::bad_alloc&) {
        return false;
    }
}

HttpsTarget SetHttpsTarget(CURL* handle, const std::string& url) {
    // Checked before the handle is touched, so a refused URL leaves the previous one set.
    if (!IsHttpsUrl(url)) return HttpsTarget::NotHttps;
    return SetText(handle, CURLOPT_URL, url.c_str()) ? HttpsTarget::Set : HttpsTarget::Failed;
}

HttpsProxy EnvironmentHttpsProxy() {
    return HttpsProxy{FirstVariable({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}),
                      FirstVariable({"no_proxy", "NO_PROXY"})};
}

bool SetHttpsProxy(CURL* handle, const HttpsProxy& proxy) {
    // An empty proxy is passed as text, not null: libcurl takes "" as "no proxy", while null would
    // let it consult the environment itself.
    return SetText(handle, CURLOPT_PROXY, proxy.proxy.c_str()) &&
           SetText(handle, CURLOPT_NOPROXY, proxy.noProxy.empty() ? nullptr : proxy.noProxy.c_str());
}

}  // namespace platform
