#pragma once

#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/HttpTimeouts.h"
#include "XmlUpdater/Download/IHttpResponseReceiver.h"
#include "XmlUpdater/Download/ProxySettings.h"
#include "XmlUpdater/Download/TransferBounds.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "platform/http/HttpsSession.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

struct curl_slist;

namespace XMLUpdater::v3 {

// How a transfer ended.
struct HttpTransferResult {
    bool completed = false;      // the whole exchange ran; the receiver saw the head (and the body, if any)
    bool headReceived = false;   // OnHead was called
    bool stopped = false;        // the stop flag ended it
    bool receiverEnded = false;  // the receiver returned false
    bool beforeReply = false;    // failed while reaching the server (name, connection, TLS, sending)
    std::uint32_t error = 0;     // Windows HTTP error number when not completed
};

// One GET exchange: the session (the transfer handle and its proxy), the connection (host and port) and the
// request (path, headers). Peers are always verified, TLS 1.2 at least, no redirects are followed.
class CHttpTransaction {
public:
    CHttpTransaction() = default;
    ~CHttpTransaction();
    CHttpTransaction(const CHttpTransaction&) = delete;
    CHttpTransaction& operator=(const CHttpTransaction&) = delete;

    // Opens the session: with no proxy at all when `ignoreProxy`; else with the named proxy of `settings` when
    // given; else with the machine's default (the proxy variables of the environment).
    bool Open(bool ignoreProxy, const ProxySettings* settings);
    bool SetTimeouts(const HttpTimeouts& timeouts);
    // Bounds the whole exchange and its speed; a transfer beyond its bound fails as a time-out (12002).
    bool SetTransferBound(const TransferBound& bound);
    // Chooses the proxy for this host from `settings` and binds the host and port. False without an open session
    // or when already connected.
    bool Connect(const std::wstring& host, std::uint16_t port, const ProxySettings* settings);
    // Prepares the GET of the cracked URL (which must name the connected host and port); refuses, and logs, any
    // scheme but https.
    bool OpenRequest(const CrackedUrl& url);
    bool AddNoCacheHeader();
    // Adds one request header line ("Name: value", no line break) to the open request.
    bool AddHeader(const std::string& line);
    // Sends the request and hands the response to `receiver`. `stop` is checked while the transfer runs.
    HttpTransferResult Perform(IHttpResponseReceiver& receiver, const std::atomic<bool>& stop);
    // Closes request, connection and session, in that order.
    void Close() noexcept;

private:
    struct TransferState;
    static std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* state);
    static std::size_t OnBodyData(char* data, std::size_t size, std::size_t count, void* state);
    static int OnProgress(void* state, long long downloadTotal, long long downloadNow, long long uploadTotal,
                          long long uploadNow);

    platform::HttpsProxy ProxyFor(const CrackedUrl& url) const;
    platform::HttpsLimits Limits() const;
    bool PrepareSession();

    bool open_ = false;
    platform::HttpsHandle session_;  // made when the request is sent
    TransferErrorText errorText_;    // what the session says about its failure
    bool ignoreProxy_ = false;
    bool namedProxy_ = false;  // the session or the connection chose a named proxy list
    std::wstring proxyList_;
    std::wstring bypassList_;
    bool connected_ = false;
    bool requestOpen_ = false;
    std::wstring host_;
    std::uint16_t port_ = 0;
    std::string target_;
    platform::HttpsProxy proxy_;
    std::vector<std::string> headerLines_;
    curl_slist* headers_ = nullptr;
    HttpTimeouts timeouts_;
    TransferBound bound_;
};

}  // namespace XMLUpdater::v3
