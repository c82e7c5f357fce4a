/*
 * Runs one HTTPS exchange at a time behind a handle-style interface: Open, Connect, OpenRequest,
 * optional headers and credentials, SendRequest, ReceiveResponse, then the queries and ReadData.
 * The steps before SendRequest only record settings; SendRequest performs the whole transfer with
 * libcurl and buffers head and body in the Request, from which the later calls are answered. A
 * call out of order fails with an incorrect-state error. The libcurl handle lives as long as the
 * session and serves successive requests, so options that differ between requests are set or
 * cleared for each one.
 */
#include "AnalyticsCore/Http/HttpTransaction.h"

#include "AnalyticsCore/Http/CUrlObj.h"
#include "AnalyticsCore/Http/TransferAbort.h"
#include "AnalyticsCore/Http/WinHttpConstants.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Download/DownloadTrust.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/ReservedHostName.h"
#include "XmlUpdater/Download/TransferBounds.h"
#include "core_tech/redaction.h"
#include "platform/core/LastError.h"
#include "platform/http/HttpsSession.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

namespace Orlix {
namespace {

std::string Narrow(const wchar_t* text) { return text == nullptr ? std::string() : platform::WideToUtf8(text); }

bool EqualsNoCase(const std::wstring& left, const std::wstring& right) {
    return platform::EqualsIgnoringAsciiCase(left, right);
}

std::wstring Trim(const std::wstring& text) {
    std::size_t start = 0;
    std::size_t end = text.size();
    while (start < end && (text[start] == L' ' || text[start] == L'\t')) ++start;
    while (end > start && (text[end - 1] == L' ' || text[end - 1] == L'\t' || text[end - 1] == L'\r' ||
                           text[end - 1] == L'\n')) {
        --end;
    }
    return text.substr(start, end - start);
}

// Header names are tokens; values carry no line breaks (a header could otherwise smuggle another one in).
bool IsHeaderName(const std::wstring& name) {
    if (name.empty()) return false;
    for (wchar_t c : name) {
        const bool token = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                           std::wcschr(L"!#$%&'*+-.^_`|~", c) != nullptr;
        // wcschr also matches the terminator of its list, so a NUL counts as a token character
        // above and needs its own test.
        if (!token || c == L'\0') return false;
    }
    return true;
}

bool IsHostName(const std::wstring& host) {
    if (host.empty()) return false;
    for (wchar_t c : host) {
        // The colon is there for IPv6 literals. Characters such as "/", "@" and "?" stay out
        // because the host is pasted into a URL, where they would change which part is the host.
        const bool allowed = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') ||
                             c == L'.' || c == L'-' || c == L'_' || c == L':';
        if (!allowed) return false;
    }
    return true;
}

// The object name as it goes on the request line: UTF-8, with bytes that may not appear there escaped.
std::string EncodeRequestTarget(const std::wstring& objectName) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const std::string utf8 = platform::WideToUtf8(objectName);
    std::string target;
    if (utf8.empty() || utf8[0] != '/') target += '/';
    for (unsigned char c : utf8) {
        // The percent sign is not in the list, so escapes already written survive: "/a b%20"
        // becomes "/a%20b%20". A NUL is caught by the first comparison, before strchr could match
        // it.
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c) != nullptr) {
            target += '%';
            target += kHex[c >> 4];
            target += kHex[c & 0xF];
        } else {
            target += static_cast<char>(c);
        }
    }
    return target;
}

// Maps each byte to the code point of the same value, so no header byte can fail to convert and
// the character count equals the byte count. QueryRawHeadersLength relies on that when it counts
// bytes for text that QueryRawHeaders converts.
std::wstring Latin1ToWide(const std::string& text) {
    std::wstring wide;
    wide.reserve(text.size());
    for (unsigned char c : text) wide += static_cast<wchar_t>(c);
    return wide;
}

}  // namespace

// State of one request from OpenRequest to CloseRequest. The flag sent is set by SendRequest and
// received by ReceiveResponse; the query methods require the latter. The libcurl callbacks fill
// headLines and body through a plain pointer to this object, so it must stay in place during the
// transfer.
struct HttpTransaction::Request {
    std::wstring verb;
    std::wstring objectName;
    std::wstring host;
    std::uint16_t port = 0;
    bool secure = false;
    std::vector<std::pair<std::wstring, std::wstring>> headers;
    bool hasCredentials = false;
    std::string user;
    std::string password;
    bool sent = false;
    bool received = false;
    // A failure SendRequest held back for ReceiveResponse to report; 0 means none.
    std::uint32_t receiveError = 0;
    std::vector<std::string> headLines;  // the final head, each line with its line end, the blank line last
    std::vector<std::uint8_t> body;
    // Bytes of the body already handed out by ReadData; it stays at or below the body's size.
    std::size_t readPosition = 0;
    bool bodyCut = false;
    long status = 0;
};

HttpTransaction::HttpTransaction()
    : connectTimeoutMs_(winhttp::kDefaultConnectTimeoutMs),
      resolveTimeoutMs_(winhttp::kDefaultResolveTimeoutMs),
      receiveTimeoutMs_(winhttp::kDefaultReceiveTimeoutMs) {}

HttpTransaction::~HttpTransaction() {
    CloseRequest();
    CloseConnection();
    CloseSession();
}

// Records the error both in this object and as the thread's last error, and returns false so that
// callers can fail in one statement.
bool HttpTransaction::Fail(std::uint32_t error) {
    lastError_ = error;
    platform::SetLastError(error);
    return false;
}

// The position in the table is the verb's number: 0 is GET, 8 is PATCH, and 9 or more gives null,
// so the order must not change.
const wchar_t* HttpTransaction::VerbName(std::uint32_t verbIndex) noexcept {
    static constexpr const wchar_t* verbs[] = {L"GET",   L"POST",    L"PUT",     L"DELETE", L"HEAD",
                                               L"TRACE", L"OPTIONS", L"CONNECT", L"PATCH"};
    return verbIndex < std::size(verbs) ? verbs[verbIndex] : nullptr;
}

bool HttpTransaction::Open(const wchar_t* agent, std::uint32_t) {
    if (session_) return Fail(winhttp::kErrorIncorrectHandleState);
    session_ = platform::NewHttpsHandle();
    if (!session_) return Fail(XMLUpdater::v3::kErrorNotEnoughMemory);
    agent_ = Narrow(agent);
    return true;
}

// Takes 32-bit values only, copied bytewise because the caller's buffer need not be aligned. The
// values are read when SendRequest configures the transfer, so a change after that affects the
// next request.
bool HttpTransaction::SetOption(std::uint32_t option, const void* buffer, std::uint32_t length) {
    if (!session_) return Fail(winhttp::kErrorIncorrectHandleState);
    if (buffer == nullptr || length != sizeof(std::uint32_t)) return Fail(winhttp::kErrorInvalidParameter);
    std::uint32_t value = 0;
    std::memcpy(&value, buffer, sizeof value);
    switch (option) {
        case winhttp::kOptionResolveTimeout: resolveTimeoutMs_ = value; return true;
        case winhttp::kOptionConnectTimeout: connectTimeoutMs_ = value; return true;
        case winhttp::kOptionSendTimeout: return true;  // sending shares the receive step's stall limit
        case winhttp::kOptionReceiveTimeout: receiveTimeoutMs_ = value; return true;
        default: return Fail(winhttp::kErrorInvalidOption);
    }
}

// Only notes host and port; no socket is opened until SendRequest. A second Connect needs
// CloseConnection first.
bool HttpTransaction::Connect(const wchar_t* server, std::uint16_t port, const wchar_t*) {
    if (!session_ || connected_) return Fail(winhttp::kErrorIncorrectHandleState);
    const std::wstring host = server == nullptr ? std::wstring() : std::wstring(server);
    if (!IsHostName(host)) return Fail(winhttp::kErrorInvalidUrl);
    host_ = host;
    port_ = port;
    connected_ = true;
    return true;
}

// Needs a prior Connect and no open request. Host and port are copied into the request, so a later
// CloseConnection does not alter where it goes.
bool HttpTransaction::OpenRequest(const wchar_t* verb, const wchar_t* objectName, const wchar_t* version,
                                  const wchar_t* referrer, const wchar_t**, std::uint32_t flags) {
    if (!connected_ || request_) return Fail(winhttp::kErrorIncorrectHandleState);
    const std::wstring verbText = (verb == nullptr || *verb == L'\0') ? std::wstring(L"GET") : std::wstring(verb);
    // A verb follows the same token rule as a header name; a blank or line break in it would break
    // up the request line.
    if (!IsHeaderName(verbText)) return Fail(winhttp::kErrorInvalidParameter);
    const std::wstring object = objectName == nullptr ? std::wstring(L"/") : std::wstring(objectName);
    const std::wstring referrerText = referrer == nullptr ? std::wstring() : core_tech::v1::loggable_url(referrer);
    CORE_LOG(6,
             L"Initializing a new HTTP request handle. Verb: %ls. Server Object Name: %ls, HTTP version: %ls, URL: %ls",
             verbText.c_str(), object.c_str(), version == nullptr ? L"" : version, referrerText.c_str());
    auto request = std::make_unique<Request>();
    request->verb = verbText;
    request->objectName = object;
    request->host = host_;
    request->port = port_;
    // Without the secure flag the request still opens, but SendRequest will refuse it.
    request->secure = (flags & winhttp::kFlagSecure) != 0;
    request_ = std::move(request);
    return true;
}

bool HttpTransaction::OpenRequest(std::uint32_t verbIndex, const wchar_t* objectName, const wchar_t* version,
                                  const wchar_t* referrer, const wchar_t** acceptTypes, std::uint32_t flags) {
    const wchar_t* verb = VerbName(verbIndex);
    if (verb == nullptr) return Fail(winhttp::kErrorInvalidParameter);
    return OpenRequest(verb, objectName, version, referrer, acceptTypes, flags);
}

bool HttpTransaction::AddRequestHeaders(const wchar_t* headers, std::uint32_t length, std::uint32_t modifiers) {
    if (!request_) return Fail(winhttp::kErrorIncorrectHandleState);
    if (headers == nullptr) return Fail(winhttp::kErrorInvalidParameter);
    // A length of -1 marks a NUL-terminated block.
    const std::wstring block = length == static_cast<std::uint32_t>(-1) ? std::wstring(headers)
                                                                        : std::wstring(headers, length);
    // Parse every line first, so a bad line leaves the request unchanged.
    std::vector<std::pair<std::wstring, std::wstring>> lines;
    std::size_t start = 0;
    while (start < block.size()) {
        std::size_t end = block.find(L'\n', start);
        if (end == std::wstring::npos) end = block.size();
        std::wstring line = block.substr(start, end - start);
        // For a last line without a line feed this lands one past the block and ends the loop.
        start = end + 1;
        if (!line.empty() && line.back() == L'\r') line.pop_back();
        if (line.empty()) continue;
        const std::size_t colon = line.find(L':');
        if (colon == std::wstring::npos) return Fail(winhttp::kErrorInvalidParameter);
        std::wstring name = line.substr(0, colon);
        std::wstring value = Trim(line.substr(colon + 1));
        // The explicit count of 3 keeps the NUL in the search set; built from the literal alone,
        // the string would stop before it.
        if (!IsHeaderName(name) || value.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos) {
            return Fail(winhttp::kErrorInvalidParameter);
        }
        lines.emplace_back(std::move(name), std::move(value));
    }
    auto& current = request_->headers;
    for (auto& line : lines) {
        // Named references, not a structured binding: lambdas capture bindings only from C++20 compilers on.
        std::wstring& name = line.first;
        std::wstring& value = line.second;
        auto existing = std::find_if(current.begin(), current.end(),
                                     [&](const auto& header) { return EqualsNoCase(header.first, name); });
        const bool exists = existing != current.end();
        // Replacing removes the first header of that name and appends the new one at the end, so
        // an empty value, as in "X-Test:", just deletes it. A missing header is an error unless
        // the add flag is set as well.
        if (modifiers & winhttp::kAddReqFlagReplace) {
            if (!exists && !(modifiers & winhttp::kAddReqFlagAdd)) return Fail(winhttp::kErrorHeaderNotFound);
            if (exists) current.erase(existing);
            if (!value.empty()) current.emplace_back(std::move(name), std::move(value));
        } else if (modifiers & winhttp::kAddReqFlagAddIfNew) {
            if (exists) return Fail(winhttp::kErrorHeaderAlreadyExists);
            current.emplace_back(std::move(name), std::move(value));
        } else if (exists && (modifiers & winhttp::kAddReqFlagCoalesceWithComma)) {
            existing->second += L", " + value;
        } else if (exists && (modifiers & winhttp::kAddReqFlagCoalesceWithSemicolon)) {
            existing->second += L"; " + value;
        } else {
            current.emplace_back(std::move(name), std::move(value));
        }
    }
    return true;
}

// Puts the whole request onto the session's libcurl handle without sending it. The header list
// grows through the reference even when this returns false, so the caller frees it in both cases.
bool HttpTransaction::ConfigureExchange(const void* data, std::uint32_t length, curl_slist*& headerList) {
    CURL* curl = session_.get();
    Request& request = *request_;
    std::string host = platform::WideToUtf8(request.host);
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const std::string url = "https://" + host + ":" + std::to_string(request.port) +
                            EncodeRequestTarget(request.objectName);

    // The whole exchange is bounded like the engine's other replies; a transfer that moves nothing for the
    // receive limit ends too: the stack's per-step limit.
    const long stallSeconds = receiveTimeoutMs_ == 0 ? 0L : std::max(1L, static_cast<long>(receiveTimeoutMs_ / 1000));
    platform::HttpsSessionSettings settings;
    settings.userAgent = agent_;
    settings.trustedCaFile = XMLUpdater::v3::TrustedCaFile();
    // libcurl's connect limit includes the name lookup, so both timeouts are added: 20000 and 5000
    // give 25000 ms. A connect timeout of 0 passes 0 whatever the resolve timeout is.
    settings.limits.connect = std::chrono::milliseconds(
        connectTimeoutMs_ == 0 ? 0 : static_cast<std::int64_t>(connectTimeoutMs_) + resolveTimeoutMs_);
    settings.limits.whole = XMLUpdater::v3::BoundFor(XMLUpdater::v3::TransferKind::Reply).whole;
    settings.limits.minimumBytesPerSecond = stallSeconds == 0 ? 0 : 1;
    settings.limits.slowFor = std::chrono::seconds(stallSeconds);

    // The chain stops at the first option that fails, and ok then skips the remaining option calls
    // as well.
    bool ok = platform::SetUpHttpsSession(curl, settings) && errorText_.AttachTo(curl) &&
              platform::SetHttpsTarget(curl, url) == platform::HttpsTarget::Set &&
              platform::SetHttpsProxy(curl, platform::EnvironmentHttpsProxy()) &&
              curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, freshConnection_ ? 1L : 0L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &HttpTransaction::OnProgress) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;

    const std::wstring& verb = request.verb;
    // A GET with data sends a body; other verbs except HEAD send one even when it is empty, so a
    // POST of length 0 goes out with a zero length.
    const bool withBody = !(verb == L"GET" && length == 0) && verb != L"HEAD";
    if (verb == L"HEAD") {
        // A verb set for an earlier request would stay on the handle, hence the null.
        ok = ok && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (!withBody) {
        // HTTPGET also undoes the NOBODY that an earlier HEAD left on the handle.
        ok = ok && curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    } else {
        const std::string verbText = platform::WideToUtf8(verb);
        ok = ok && curl_easy_setopt(curl, CURLOPT_NOBODY, 0L) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length)) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, length == 0 ? "" : static_cast<const char*>(data)) ==
                 CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb == L"POST" ? nullptr : verbText.c_str()) == CURLE_OK;
    }

    if (request.hasCredentials) {
        ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC)) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_USERNAME, request.user.c_str()) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PASSWORD, request.password.c_str()) == CURLE_OK;
    } else {
        // Clears what an earlier request left on the handle, so its credentials do not go out with
        // this one.
        ok = ok && curl_easy_setopt(curl, CURLOPT_USERNAME, nullptr) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_PASSWORD, nullptr) == CURLE_OK;
    }

    // Only the caller's headers go out: the transfer library's own Accept, Expect and form content type are
    // dropped unless the caller set them.
    auto has = [&](const wchar_t* name) {
        return std::any_of(request.headers.begin(), request.headers.end(),
                           [&](const auto& header) { return EqualsNoCase(header.first, name); });
    };
    std::vector<std::string> lines;
    for (const auto& [name, value] : request.headers) lines.push_back(platform::WideToUtf8(name + L": " + value));
    // A name with a colon and nothing after it tells libcurl to leave out its own header of that
    // name.
    if (!has(L"Accept")) lines.emplace_back("Accept:");
    if (!has(L"Expect")) lines.emplace_back("Expect:");
    if (withBody && !has(L"Content-Type")) lines.emplace_back("Content-Type:");
    for (const std::string& line : lines) {
        // On failure the append returns null and leaves the old list intact, so headerList is
        // replaced only after the test and the caller can still free it.
        curl_slist* extended = curl_slist_append(headerList, line.c_str());
        if (extended == nullptr) return false;
        headerList = extended;
    }
    ok = ok && curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &HttpTransaction::OnHeaderLine) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_HEADERDATA, &request) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTransaction::OnBodyData) == CURLE_OK &&
         curl_easy_setopt(curl, CURLOPT_WRITEDATA, &request) == CURLE_OK;
    return ok;
}

// Called by libcurl once per head line. A new status line discards the lines before it, so after
// "HTTP/1.1 100 Continue" and then "HTTP/1.1 200 OK" only the second head remains. The data has no
// terminating NUL, hence the explicit lengths; returning another count would end the transfer.
std::size_t HttpTransaction::OnHeaderLine(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& request = *static_cast<Request*>(opaque);
    const std::size_t length = size * count;
    if (length >= 5 && std::strncmp(data, "HTTP/", 5) == 0) request.headLines.clear();  // after an interim reply
    request.headLines.emplace_back(data, length);
    return length;
}

// libcurl also calls this while no data moves, so a raised abort ends a stalled transfer too.
// SendRequest then sees CURLE_ABORTED_BY_CALLBACK and reports a cancelled operation.
int HttpTransaction::OnProgress(void*, std::int64_t, std::int64_t, std::int64_t, std::int64_t) {
    return Orlix::Analytics::TransferAbort::IsRaised() ? 1 : 0;  // non-zero ends the transfer
}

std::size_t HttpTransaction::OnBodyData(char* data, std::size_t size, std::size_t count, void* opaque) {
    auto& request = *static_cast<Request*>(opaque);
    const std::size_t length = size * count;
    // The body never exceeds the maximum, so this cannot wrap. With 10 bytes of room a chunk of 25
    // keeps 10 and marks the cut, while a chunk of exactly 10 fits and the transfer goes on.
    const std::size_t room = kMaximumBodySize - request.body.size();
    if (length > room) {
        request.body.insert(request.body.end(), data, data + room);
        request.bodyCut = true;
        return 0;  // ends the transfer: nothing more is read
    }
    request.body.insert(request.body.end(), data, data + length);
    return length;
}

// Sends the request and reads the complete reply before returning. False means it was refused,
// cancelled or could not connect; true can still hide a later failure, which ReceiveResponse
// reports from receiveError. A request can be sent once.
bool HttpTransaction::SendRequest(const void* data, std::uint32_t length) {
    if (!session_ || !request_ || request_->sent) return Fail(winhttp::kErrorIncorrectHandleState);
    if (data == nullptr && length != 0) return Fail(winhttp::kErrorInvalidParameter);
    curl_slist* headerList = nullptr;
    // Set before the checks that follow, so a request refused by them also counts as sent and has
    // to be closed and opened anew.
    request_->sent = true;
    if (!request_->secure) {
        CORE_LOG(4, L"%ls request to %ls refused: only https is used, never plain http", request_->verb.c_str(),
                 request_->host.c_str());
        return Fail(winhttp::kErrorUnrecognizedScheme);
    }
    const bool configured = ConfigureExchange(data, length, headerList);
    if (!configured) {
        curl_slist_free_all(headerList);
        return Fail(winhttp::kErrorInvalidParameter);
    }
    // Tested here as well as in the progress callback, so an abort raised earlier starts no
    // connection at all.
    if (Orlix::Analytics::TransferAbort::IsRaised()) {
        curl_slist_free_all(headerList);
        return Fail(XMLUpdater::v3::kErrorWinHttpOperationCancelled);
    }
    // Such a host is answered as an unresolved name without a lookup or a connection.
    if (XMLUpdater::v3::IsReservedInvalidHost(request_->host)) {
        curl_easy_setopt(session_.get(), CURLOPT_HTTPHEADER, nullptr);
        curl_slist_free_all(headerList);
        return Fail(XMLUpdater::v3::kErrorWinHttpNameNotResolved);
    }
    const CURLcode code = curl_easy_perform(session_.get());
    // The handle keeps just a pointer to the list, so the option is cleared before the list is
    // freed; the next request would otherwise find a dangling pointer.
    curl_easy_setopt(session_.get(), CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headerList);
    freshConnection_ = false;
    long status = 0;
    curl_easy_getinfo(session_.get(), CURLINFO_RESPONSE_CODE, &status);
    request_->status = status;
    // OnBodyData returning 0 shows up as a write error. Together with bodyCut that is the intended
    // stop at the size limit, and the kept part counts as a reply.
    if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && request_->bodyCut)) return true;
    if (code == CURLE_ABORTED_BY_CALLBACK) return Fail(XMLUpdater::v3::kErrorWinHttpOperationCancelled);
    // The socket error and libcurl's text tell a handshake the peer cut from one that failed its checks.
    const std::uint32_t error = XMLUpdater::v3::HttpErrorOfTransfer(session_.get(), code, errorText_.Text());
    // A connection that never came about is a send failure. Anything later, such as a reply broken
    // off halfway, is stored and left to ReceiveResponse.
    if (request_->headLines.empty() && XMLUpdater::v3::IsCurlConnectError(code)) return Fail(error);
    request_->receiveError = error;
    // A stored 0 would look like success to ReceiveResponse, so a general connection error takes
    // its place.
    if (request_->receiveError == 0) request_->receiveError = winhttp::kErrorConnectionError;
    return true;
}

// Does no network work: it judges what SendRequest left behind and, if a head arrived, sets
// received, which opens the query and read methods.
bool HttpTransaction::ReceiveResponse() {
    if (!request_ || !request_->sent) return Fail(winhttp::kErrorIncorrectHandleState);
    if (request_->receiveError != 0) return Fail(request_->receiveError);
    if (request_->headLines.empty()) return Fail(XMLUpdater::v3::kErrorWinHttpInvalidServerResponse);
    request_->received = true;
    if (request_->bodyCut) {
        CORE_LOG(4, L"Response of %ls request to %ls longer than %zu bytes; the rest was not read",
                 request_->verb.c_str(), request_->host.c_str(), kMaximumBodySize);
    }
    return true;
}

bool HttpTransaction::BodyWasCut() const noexcept { return request_ && request_->bodyCut; }

// The common guard of the query methods; it sets the error itself, so callers just return false.
bool HttpTransaction::NeedsReceivedResponse() {
    if (!request_ || !request_->received) return Fail(winhttp::kErrorIncorrectHandleState);
    return true;
}

// Finds the occurrence of a header numbered from 0: with two Set-Cookie lines, index 1 gives the
// second. The flag found separates a header with an empty value from a missing one. The caller
// must have checked that a request exists.
std::wstring HttpTransaction::HeaderValue(const std::wstring& name, std::uint32_t index, bool& found) const {
    found = false;
    std::uint32_t seen = 0;
    // Entry 0 is the status line, not a header.
    for (std::size_t i = 1; i < request_->headLines.size(); ++i) {
        const std::wstring line = Latin1ToWide(request_->headLines[i]);
        const std::size_t colon = line.find(L':');
        if (colon == std::wstring::npos || !EqualsNoCase(Trim(line.substr(0, colon)), name)) continue;
        if (seen++ != index) continue;
        found = true;
        return Trim(line.substr(colon + 1));
    }
    return {};
}

// Lengths are in bytes. On success the length leaves out the terminating NUL, while a too small or
// null buffer gets the size needed with it: for "abc" and a 4-byte wchar_t that is 12 and 16. The
// index moves on after a success, so repeated calls walk through headers of the same name.
bool HttpTransaction::QueryHeader(const wchar_t* name, void* buffer, std::uint32_t* length, std::uint32_t* index) {
    if (!NeedsReceivedResponse()) return false;
    if (name == nullptr || length == nullptr) return Fail(winhttp::kErrorInvalidParameter);
    const std::uint32_t wanted = index == nullptr ? 0 : *index;
    bool found = false;
    const std::wstring value = HeaderValue(name, wanted, found);
    if (!found) return Fail(winhttp::kErrorHeaderNotFound);
    const std::uint32_t needed = static_cast<std::uint32_t>((value.size() + 1) * sizeof(wchar_t));
    if (buffer == nullptr || *length < needed) {
        *length = needed;
        return Fail(winhttp::kErrorInsufficientBuffer);
    }
    std::memcpy(buffer, value.c_str(), needed);
    *length = static_cast<std::uint32_t>(value.size() * sizeof(wchar_t));
    if (index != nullptr) ++*index;
    return true;
}

// The size in bytes for QueryRawHeaders, with room for the terminating NUL.
bool HttpTransaction::QueryRawHeadersLength(std::uint32_t* length) {
    if (length == nullptr) return Fail(winhttp::kErrorInvalidParameter);
    if (!NeedsReceivedResponse()) return false;
    std::size_t characters = 0;
    for (const std::string& line : request_->headLines) characters += line.size();
    *length = static_cast<std::uint32_t>((characters + 1) * sizeof(wchar_t));
    return true;
}

// Returns the status line and headers with their original line ends. Unlike QueryHeader it does
// not report the size needed; QueryRawHeadersLength gives that beforehand.
bool HttpTransaction::QueryRawHeaders(void* buffer, std::uint32_t length) {
    if (buffer == nullptr || length == 0) return Fail(winhttp::kErrorInvalidParameter);
    if (!NeedsReceivedResponse()) return false;
    std::wstring raw;
    for (const std::string& line : request_->headLines) raw += Latin1ToWide(line);
    const std::size_t needed = (raw.size() + 1) * sizeof(wchar_t);
    if (length < needed) return Fail(winhttp::kErrorInsufficientBuffer);
    std::memcpy(buffer, raw.c_str(), needed);
    return true;
}

// Gives 0 until ReceiveResponse has succeeded, without setting an error.
std::uint32_t HttpTransaction::GetStatusCode() {
    if (!request_ || !request_->received) return 0;
    const auto status = static_cast<std::uint32_t>(request_->status);
    CORE_LOG(6, L"Status code: %d", static_cast<int>(status));
    return status;
}

// Counts what is left in the buffered body, so 0 means the end and not a wait for more data.
bool HttpTransaction::QueryDataAvailable(std::uint32_t* count) {
    if (!NeedsReceivedResponse()) return false;
    if (count != nullptr) {
        *count = static_cast<std::uint32_t>(request_->body.size() - request_->readPosition);
    }
    return true;
}

// Copies at most what is left and moves the read position. At the end it still succeeds, with a
// count of 0, which is how a reading loop knows to stop.
bool HttpTransaction::ReadData(void* buffer, std::uint32_t toRead, std::uint32_t* read) {
    if (!NeedsReceivedResponse()) return false;
    if (buffer == nullptr && toRead != 0) return Fail(winhttp::kErrorInvalidParameter);
    const std::size_t available = request_->body.size() - request_->readPosition;
    const std::size_t taken = std::min<std::size_t>(available, toRead);
    if (taken > 0) std::memcpy(buffer, request_->body.data() + request_->readPosition, taken);
    request_->readPosition += taken;
    if (read != nullptr) *read = static_cast<std::uint32_t>(taken);
    return true;
}

void HttpTransaction::CloseConnection() {
    // Makes the next transfer open a new socket, since libcurl would otherwise reuse one kept from
    // before. SendRequest clears the flag after its transfer.
    if (connected_) freshConnection_ = true;
    connected_ = false;
    host_.clear();
    port_ = 0;
}

void HttpTransaction::CloseRequest() { request_.reset(); }

void HttpTransaction::CloseSession() {
    session_.reset();
    agent_.clear();
}

// Does the work of Connect and OpenRequest from one URL, so it needs an open session that is not
// connected yet. An http URL is accepted here, but its request lacks the secure flag and
// SendRequest turns it down.
bool HttpTransaction::OpenRequestForUrl(const wchar_t* verb, const wchar_t* url) {
    AnalyticsCore::CUrl parsed(url == nullptr ? std::wstring() : std::wstring(url));
    if (!parsed.Parse()) return Fail(winhttp::kErrorInvalidUrl);
    if (parsed.Scheme() != winhttp::kSchemeHttp && parsed.Scheme() != winhttp::kSchemeHttps) {
        return Fail(winhttp::kErrorUnrecognizedScheme);
    }
    const bool secure = parsed.Scheme() == winhttp::kSchemeHttps;
    const std::uint16_t port =
        parsed.Port() != 0 ? parsed.Port() : (secure ? winhttp::kDefaultHttpsPort : winhttp::kDefaultHttpPort);
    if (!Connect(parsed.HostName().c_str(), port, nullptr)) return false;
    // The undecoded target is used; EncodeRequestTarget leaves its percent signs alone, so the
    // escapes reach the server as written.
    const std::wstring object = parsed.RequestTarget();
    return OpenRequest(verb, object.c_str(), nullptr, nullptr, nullptr, secure ? winhttp::kFlagSecure : 0);
}

bool HttpTransaction::OpenRequestForUrl(std::uint32_t verbIndex, const wchar_t* url) {
    const wchar_t* verb = VerbName(verbIndex);
    if (verb == nullptr) return Fail(winhttp::kErrorInvalidParameter);
    return OpenRequestForUrl(verb, url);
}

bool HttpTransaction::GetContentLength(std::uint32_t* value) {
    if (value == nullptr) return Fail(winhttp::kErrorInvalidParameter);
    if (!NeedsReceivedResponse()) return false;
    bool found = false;
    const std::wstring text = HeaderValue(L"Content-Length", 0, found);
    if (!found) return Fail(winhttp::kErrorHeaderNotFound);
    std::uint64_t number = 0;
    if (text.empty()) return Fail(winhttp::kErrorInvalidParameter);
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return Fail(winhttp::kErrorInvalidParameter);
        number = number * 10 + static_cast<std::uint64_t>(c - L'0');
        // Checking after each digit keeps the 64-bit sum from overflowing however long the text
        // is. 4294967295 passes and 4294967296 is refused, as the result has 32 bits.
        if (number > 0xFFFFFFFFull) return Fail(winhttp::kErrorInvalidParameter);
    }
    *value = static_cast<std::uint32_t>(number);
    return true;
}

// Belongs after OpenRequest and before SendRequest, which reads the stored pair. Only Basic is
// accepted, and on a refusal nothing is stored.
bool HttpTransaction::SetCredentials(std::uint32_t scheme, const wchar_t* user, const wchar_t* password) {
    if (!request_) return Fail(winhttp::kErrorIncorrectHandleState);
    if (scheme != winhttp::kAuthSchemeBasic || user == nullptr || password == nullptr) {
        return Fail(winhttp::kErrorInvalidParameter);
    }
    if (!request_->secure) {
        CORE_LOG(4, L"Basic credentials are not sent over plain http (to %ls); the request will not be sent",
                 request_->host.c_str());
        return Fail(winhttp::kErrorAccessDenied);
    }
    request_->hasCredentials = true;
    request_->user = platform::WideToUtf8(user);
    request_->password = platform::WideToUtf8(password);
    return true;
}

bool HttpTransaction::IsSessionOpen() const { return static_cast<bool>(session_); }
bool HttpTransaction::IsConnected() const { return connected_; }
bool HttpTransaction::IsRequestOpen() const { return static_cast<bool>(request_); }

}  // namespace Orlix
