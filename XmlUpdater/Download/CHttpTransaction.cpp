/*
 * Runs one HTTPS GET through libcurl and streams the reply to a receiver. Open, Connect,
 * OpenRequest and Perform must be called in this order; each checks a flag that the one before it
 * has set, and until Perform they only record values. Perform builds the curl handle and blocks
 * while the three static callbacks run, which share a TransferState with it. The callbacks note
 * why they ended a transfer, and Perform turns these notes and the curl code into the result.
 * Close resets the flags, so the object can be opened again.
 */
#include "XmlUpdater/Download/CHttpTransaction.h"

#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/ReservedHostName.h"
#include "XmlUpdater/Download/ProxyList.h"
#include "XmlUpdater/Engine/XmlUpdaterLog.h"
#include "platform/http/HttpsSession.h"

#include <curl/curl.h>

#include <chrono>
#include <cstring>

namespace XMLUpdater::v3 {
namespace {

constexpr const wchar_t* kSource = L"HttpTransaction_qzcore";
constexpr long kTransferBufferSize = 64 * 1024;

// Only `data` is folded to lower case, so `prefix` must be given in lower case. The data carries
// its length and need not end in NUL.
bool StartsWithIgnoreCase(const char* data, std::size_t length, const char* prefix) {
    const std::size_t prefixLength = std::strlen(prefix);
    if (length < prefixLength) return false;
    for (std::size_t i = 0; i < prefixLength; ++i) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != prefix[i]) return false;
    }
    return true;
}

// The decimal value of a Content-Length header line; empty when it is not a plain number.
std::optional<std::uint64_t> ParseContentLength(const char* data, std::size_t length) {
    // The caller has already matched the header name, so reading starts behind its colon.
    std::size_t i = std::strlen("content-length:");
    while (i < length && (data[i] == ' ' || data[i] == '\t')) ++i;
    std::uint64_t value = 0;
    std::size_t digits = 0;
    for (; i < length && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
        const std::uint64_t digit = static_cast<std::uint64_t>(data[i] - '0');
        // Tests before multiplying whether value * 10 + digit would still fit 64 bits; a longer
        // number counts as no length at all.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    while (i < length && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    // Anything but blanks and the line end after the digits voids the value: "120\r\n" gives 120,
    // while "12, 12" stops at the comma and gives none.
    if (digits == 0 || i != length) return std::nullopt;
    return value;
}

}  // namespace

// Lives on the stack of Perform for one transfer. The callbacks are static functions and reach it
// through the opaque pointer that libcurl passes back.
struct CHttpTransaction::TransferState {
    CURL* session = nullptr;
    IHttpResponseReceiver* receiver = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::optional<std::uint64_t> contentLength;
    // Set once the final reply's head has ended; it keeps OnHead to a single call and gates
    // OnBody.
    bool headDone = false;
    bool stopped = false;
    bool receiverEnded = false;
    bool timedOut = false;
    std::chrono::milliseconds receiveTimeout{0};
    // Moved forward by header lines, body data and progress, and compared with receiveTimeout in
    // OnProgress.
    std::chrono::steady_clock::time_point lastActivity = std::chrono::steady_clock::now();
    curl_off_t lastReceived = 0;
};

CHttpTransaction::~CHttpTransaction() { Close(); }

bool CHttpTransaction::Open(bool ignoreProxy, const ProxySettings* settings) {
    if (open_) return false;
    open_ = true;
    ignoreProxy_ = ignoreProxy;
    namedProxy_ = false;
    if (!ignoreProxy && settings != nullptr) {
        // Set even when both lists are missing, so that ProxyFor then works with empty lists and
        // does not fall back to the machine's default.
        namedProxy_ = true;
        proxyList_ = settings->proxy.value_or(L"");
        bypassList_ = settings->bypass.value_or(L"");
    }
    return true;
}

bool CHttpTransaction::SetTimeouts(const HttpTimeouts& timeouts) {
    if (!open_) return false;
    timeouts_ = timeouts;
    return true;
}

bool CHttpTransaction::SetTransferBound(const TransferBound& bound) {
    if (!open_) return false;
    bound_ = bound;
    return true;
}

// With a connect limit of 3000 and a resolve limit of 2000, the shared limit is 5000 ms. The sum
// is made in 64 bits so that large settings do not overflow.
platform::HttpsLimits CHttpTransaction::Limits() const {
    // Name resolution and connecting share one limit here; 0 keeps its own meaning of "no limit".
    const std::chrono::milliseconds connect{
        timeouts_.connect == 0 ? 0 : static_cast<std::int64_t>(timeouts_.connect) + timeouts_.resolve};
    return platform::HttpsLimits{connect, bound_.whole, bound_.minimumBytesPerSecond, bound_.slowFor};
}

bool CHttpTransaction::Connect(const std::wstring& host, std::uint16_t port, const ProxySettings* settings) {
    if (!open_ || connected_) return false;
    if (settings != nullptr) {
        bool found = false;
        // Neither automatic discovery nor configuration scripts exist on this platform: both lookups fail the
        // way an unanswered lookup does, and the named proxy (if any) is used.
        if (settings->autoDetect) {
            XMLUPDATER_LOG(4, kSource, L"XMLUpdater::v3::CHttpTransaction::SetAutoProxy",
                           L"# SetAutoProxy: Can't get proxy. Err: %d",
                           static_cast<int>(kErrorWinHttpAutodetectionFailed));
        }
        if (!found && settings->useAutoConfigUrl && settings->autoConfigUrl) {
            XMLUPDATER_LOG(4, kSource, L"XMLUpdater::v3::CHttpTransaction::SetAutoProxyUrl",
                           L"# SetAutoProxyUrl: Can't get proxy. Err: %d",
                           static_cast<int>(kErrorWinHttpUnableToDownloadScript));
        }
        // Replaces the lists that Open may have stored. With neither list in `settings`, the
        // choice made by Open stays.
        if (!found && (settings->proxy || settings->bypass) && !ignoreProxy_) {
            namedProxy_ = true;
            proxyList_ = settings->proxy.value_or(L"");
            bypassList_ = settings->bypass.value_or(L"");
            found = true;
        }
    }
    // No connection is made here. OpenRequest compares its URL with these two values, and Perform
    // checks the host before it sends.
    host_ = host;
    port_ = port;
    connected_ = true;
    return true;
}

// The choices are tried in a fixed order: no proxy, the named list, the environment. A host on the
// bypass list gets the empty proxy and does not go on to the environment.
platform::HttpsProxy CHttpTransaction::ProxyFor(const CrackedUrl& url) const {
    platform::HttpsProxy proxy;
    if (ignoreProxy_) {
        // An empty proxy also keeps the transfer library from consulting the environment.
    } else if (namedProxy_) {
        if (!IsBypassed(bypassList_, url.host)) proxy.proxy = ProxyForScheme(proxyList_, url.scheme);
    } else {
        proxy = platform::EnvironmentHttpsProxy();  // the machine's default
    }
    return proxy;
}

bool CHttpTransaction::OpenRequest(const CrackedUrl& url) {
    // One request per connection: a second call fails until Close has reset the flags.
    if (!connected_ || requestOpen_ || url.host != host_ || url.port != port_) return false;
    std::string target = RequestUrl(url);
    // Tests the rebuilt URL, the same text that is later given to the transfer library, and not
    // just the scheme field.
    if (!platform::IsHttpsUrl(target)) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CHttpTransaction::OpenRequest",
                       L"Refused a request that is not https: %s", url.scheme.c_str());
        return false;
    }
    target_ = std::move(target);
    proxy_ = ProxyFor(url);
    requestOpen_ = true;
    return true;
}

bool CHttpTransaction::AddNoCacheHeader() { return AddHeader("Cache-Control: no-cache"); }

bool CHttpTransaction::AddHeader(const std::string& line) {
    // A line break inside would smuggle a second header (or a body) into the request.
    if (!requestOpen_ || line.find_first_of("\r\n") != std::string::npos) return false;
    // Kept as text until PrepareSession turns the lines into a curl list, in the order they were
    // added.
    headerLines_.push_back(line);
    return true;
}

// The transfer handle for the prepared request. Made only now: a request that never goes out (to a name that
// cannot resolve) does not load the transfer library.
bool CHttpTransaction::PrepareSession() {
    session_ = platform::NewHttpsHandle();
    if (session_ == nullptr) return false;
    platform::HttpsSessionSettings settings;
    settings.userAgent = "QZ";
    settings.trustedCaFile = TrustedCaFile();
    settings.bufferSize = kTransferBufferSize;
    // Otherwise a proxy's reply to CONNECT would also pass through OnHeaderLine, and its blank
    // line would be taken for the end of the server's head.
    settings.suppressConnectHeaders = true;
    settings.limits = Limits();
    if (!platform::SetUpHttpsSession(session_.get(), settings) || !errorText_.AttachTo(session_.get()) ||
        platform::SetHttpsTarget(session_.get(), target_) != platform::HttpsTarget::Set ||
        curl_easy_setopt(session_.get(), CURLOPT_HTTPGET, 1L) != CURLE_OK) {
        return false;
    }
    if (!platform::SetHttpsProxy(session_.get(), proxy_)) {
        XMLUPDATER_LOG(1, kSource, L"XMLUpdater::v3::CHttpTransaction::Connect",
                       L"Unable to set proxy option, error: %d", static_cast<int>(kErrorWinHttpInternalError));
    }
    for (const std::string& line : headerLines_) {
        // On failure curl_slist_append returns null and leaves the old list intact. headers_ is
        // overwritten only after success, so Close can still free what was built.
        curl_slist* extended = curl_slist_append(headers_, line.c_str());
        if (extended == nullptr) return false;
        headers_ = extended;
    }
    return headers_ == nullptr || curl_easy_setopt(session_.get(), CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
}

// libcurl calls this once per header line, including the blank line that ends a head. Returning
// anything but the full length aborts the transfer, which is what the returns of 0 rely on.
std::size_t CHttpTransaction::OnHeaderLine(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& state = *static_cast<TransferState*>(opaque);
    const std::size_t length = size * count;
    if (state.stop->load()) {
        state.stopped = true;
        return 0;
    }
    state.lastActivity = std::chrono::steady_clock::now();
    if (StartsWithIgnoreCase(data, length, "http/")) {
        state.contentLength.reset();  // a new head (after an interim 1xx reply)
        return length;
    }
    if (StartsWithIgnoreCase(data, length, "content-length:")) {
        state.contentLength = ParseContentLength(data, length);
        return length;
    }
    const bool blank = (length == 2 && data[0] == '\r' && data[1] == '\n') || (length == 1 && data[0] == '\n');
    // Trailers after a chunked body also arrive here, so a blank line after the finished head must
    // not report a second one.
    if (!blank || state.headDone) return length;
    long status = 0;
    if (curl_easy_getinfo(state.session, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) status = 0;
    // The blank line closes only an interim reply, such as 100; the real head follows and starts
    // with its own status line.
    if (status >= 100 && status < 200) return length;
    // Set before the call, so headReceived is true in the result even when the receiver refuses
    // the head.
    state.headDone = true;
    if (!state.receiver->OnHead(status, state.contentLength)) {
        state.receiverEnded = true;
        return 0;
    }
    return length;
}

std::size_t CHttpTransaction::OnBodyData(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& state = *static_cast<TransferState*>(opaque);
    const std::size_t length = size * count;
    if (state.stop->load()) {
        state.stopped = true;
        return 0;
    }
    state.lastActivity = std::chrono::steady_clock::now();
    // Aborts the transfer, so the receiver can rely on OnHead coming before the first OnBody.
    if (!state.headDone) return 0;
    if (!state.receiver->OnBody(reinterpret_cast<const std::uint8_t*>(data), length)) {
        state.receiverEnded = true;
        return 0;
    }
    return length;
}

// libcurl calls this regularly even when no data flows, so a stop request or a silent server is
// noticed without traffic. A nonzero return aborts the transfer.
int CHttpTransaction::OnProgress(void* opaque, long long, long long downloadNow, long long, long long) {
    auto& state = *static_cast<TransferState*>(opaque);
    if (state.stop->load()) {
        state.stopped = true;
        return 1;
    }
    const auto now = std::chrono::steady_clock::now();
    curl_off_t requestStarted = 0;
    curl_easy_getinfo(state.session, CURLINFO_PRETRANSFER_TIME_T, &requestStarted);
    // The receive limit counts from the moment the request went out; connecting has its own limit.
    if (requestStarted == 0 || downloadNow != state.lastReceived) {
        state.lastReceived = downloadNow;
        state.lastActivity = now;
        return 0;
    }
    // This limits silence, not the total time: with 30000 ms, a server that sends something every
    // 20 seconds never reaches it. A limit of 0 turns the check off.
    if (state.receiveTimeout.count() > 0 && now - state.lastActivity > state.receiveTimeout) {
        state.timedOut = true;
        return 1;
    }
    return 0;
}

HttpTransferResult CHttpTransaction::Perform(IHttpResponseReceiver& receiver, const std::atomic<bool>& stop) {
    HttpTransferResult result;
    if (!requestOpen_) {
        result.error = kErrorWinHttpIncorrectHandleState;
        result.beforeReply = true;
        return result;
    }
    // Answered as an unresolved name without touching the network or creating a handle.
    if (IsReservedInvalidHost(host_)) {
        result.error = kErrorWinHttpNameNotResolved;
        result.beforeReply = true;
        return result;
    }
    if (!PrepareSession()) {
        result.error = kErrorWinHttpInternalError;
        result.beforeReply = true;
        return result;
    }
    // The handle keeps pointers to this local object, so they are valid only for the
    // curl_easy_perform call below.
    TransferState state;
    state.session = session_.get();
    state.receiver = &receiver;
    state.stop = &stop;
    state.receiveTimeout = std::chrono::milliseconds(timeouts_.receive);
    curl_easy_setopt(session_.get(), CURLOPT_HEADERFUNCTION, &CHttpTransaction::OnHeaderLine);
    curl_easy_setopt(session_.get(), CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(session_.get(), CURLOPT_WRITEFUNCTION, &CHttpTransaction::OnBodyData);
    curl_easy_setopt(session_.get(), CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(session_.get(), CURLOPT_XFERINFOFUNCTION, &CHttpTransaction::OnProgress);
    curl_easy_setopt(session_.get(), CURLOPT_XFERINFODATA, &state);
    // libcurl leaves the progress callback uncalled by default; without this line neither the
    // receive limit nor a stop during silence would work.
    curl_easy_setopt(session_.get(), CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(session_.get());
    result.headReceived = state.headDone;
    result.stopped = state.stopped;
    result.receiverEnded = state.receiverEnded;
    if (code == CURLE_OK && state.headDone && !state.stopped) {
        result.completed = true;
        return result;
    }
    // The callbacks' own reasons come first, because curl's code only says that a callback
    // aborted. A transfer ended by the receiver has no branch here: it gets the error derived from
    // curl's code, and receiverEnded tells it apart.
    if (state.stopped) {
        result.error = kErrorWinHttpOperationCancelled;
    } else if (state.timedOut) {
        result.error = kErrorWinHttpTimeout;
    } else if (code == CURLE_OK) {
        result.error = kErrorWinHttpInvalidServerResponse;  // a reply without a complete head
    } else {
        result.error = HttpErrorOfTransfer(session_.get(), code, errorText_.Text());
    }
    // True only for a connect-type curl error with no head received and neither a stop nor a
    // time-out noted by the callbacks.
    result.beforeReply = !state.headDone && !state.stopped && !state.timedOut && IsCurlConnectError(code);
    return result;
}

// The curl list belongs to this object and not to the handle, so it is freed here. Time-outs and
// the transfer bound keep their values for a later Open.
void CHttpTransaction::Close() noexcept {
    if (headers_ != nullptr) {
        curl_slist_free_all(headers_);
        headers_ = nullptr;
    }
    headerLines_.clear();
    requestOpen_ = false;
    connected_ = false;
    open_ = false;
    session_.reset();
}

}  // namespace XMLUpdater::v3
