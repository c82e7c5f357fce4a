#pragma once

#include "XmlUpdater/Download/HttpErrors.h"
#include "platform/http/HttpsSession.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct curl_slist;

namespace Orlix {

// The step interface of one HTTP session, connection and request, over one libcurl handle whose connection is
// reused from request to request. SendRequest runs the whole exchange: it fails only for errors while connecting
// or sending; a later error fails ReceiveResponse. The response's headers and body (up to kMaximumBodySize; the
// rest is cut with a warning) are kept for the query and read steps. TLS 1.2 at least, peer and host always
// verified against the TrustedCAFile machine setting or the system store; proxies from the environment; https only
// (a request without the secure flag is refused and logged); the whole exchange bounded like the engine's replies.
// Failures set the thread's last error (and LastError()) to the Windows HTTP number.
class HttpTransaction {
public:
    static constexpr std::size_t kMaximumBodySize = 1024 * 1024;

    HttpTransaction();
    virtual ~HttpTransaction();
    HttpTransaction(const HttpTransaction&) = delete;
    HttpTransaction& operator=(const HttpTransaction&) = delete;

    virtual bool Open(const wchar_t* agent, std::uint32_t flags);
    // The four time-out options (milliseconds, one 32-bit value); any other option fails.
    virtual bool SetOption(std::uint32_t option, const void* buffer, std::uint32_t length);
    virtual bool Connect(const wchar_t* server, std::uint16_t port, const wchar_t* proxy);
    virtual bool OpenRequest(const wchar_t* verb, const wchar_t* objectName, const wchar_t* version,
                             const wchar_t* referrer, const wchar_t** acceptTypes, std::uint32_t flags);
    virtual bool OpenRequest(std::uint32_t verbIndex, const wchar_t* objectName, const wchar_t* version,
                             const wchar_t* referrer, const wchar_t** acceptTypes, std::uint32_t flags);
    // Lines separated by CR LF; `length` in characters, (uint32_t)-1 for a NUL-terminated text.
    virtual bool AddRequestHeaders(const wchar_t* headers, std::uint32_t length, std::uint32_t modifiers);
    virtual bool SendRequest(const void* data, std::uint32_t length);
    virtual bool ReceiveResponse();
    // Lengths in bytes of wide characters.
    virtual bool QueryHeader(const wchar_t* name, void* buffer, std::uint32_t* length, std::uint32_t* index);
    virtual bool QueryRawHeadersLength(std::uint32_t* length);
    virtual bool QueryRawHeaders(void* buffer, std::uint32_t length);
    virtual std::uint32_t GetStatusCode();
    virtual bool QueryDataAvailable(std::uint32_t* count);
    virtual bool ReadData(void* buffer, std::uint32_t toRead, std::uint32_t* read);
    virtual void CloseConnection();
    virtual void CloseRequest();
    virtual void CloseSession();
    virtual bool OpenRequestForUrl(const wchar_t* verb, const wchar_t* url);
    virtual bool OpenRequestForUrl(std::uint32_t verbIndex, const wchar_t* url);
    virtual bool GetContentLength(std::uint32_t* value);
    // Basic only, and only on a request that uses TLS: a password is never sent in the clear.
    virtual bool SetCredentials(std::uint32_t scheme, const wchar_t* user, const wchar_t* password);
    virtual bool IsSessionOpen() const;
    virtual bool IsConnected() const;
    virtual bool IsRequestOpen() const;

    std::uint32_t LastError() const noexcept { return lastError_; }
    // True when the body of the latest response was longer than kMaximumBodySize.
    bool BodyWasCut() const noexcept;

    static const wchar_t* VerbName(std::uint32_t verbIndex) noexcept;

private:
    struct Request;

    bool Fail(std::uint32_t error);
    bool NeedsReceivedResponse();
    std::wstring HeaderValue(const std::wstring& name, std::uint32_t index, bool& found) const;
    bool ConfigureExchange(const void* data, std::uint32_t length, curl_slist*& headerList);
    static std::size_t OnHeaderLine(char* data, std::size_t size, std::size_t count, void* request);
    static std::size_t OnBodyData(char* data, std::size_t size, std::size_t count, void* request);
    static int OnProgress(void* unused, std::int64_t downloadTotal, std::int64_t downloadNow, std::int64_t uploadTotal,
                          std::int64_t uploadNow);

    platform::HttpsHandle session_;
    XMLUpdater::v3::TransferErrorText errorText_;  // what libcurl says about the session's failed transfer
    std::string agent_;
    std::uint32_t connectTimeoutMs_;
    std::uint32_t resolveTimeoutMs_;
    std::uint32_t receiveTimeoutMs_;
    bool connected_ = false;
    std::wstring host_;
    std::uint16_t port_ = 0;
    bool freshConnection_ = false;
    std::unique_ptr<Request> request_;
    std::uint32_t lastError_ = 0;
};

}  // namespace Orlix
