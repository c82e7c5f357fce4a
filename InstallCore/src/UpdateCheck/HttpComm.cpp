/*
 * Fetches one text reply per call over https, holding it in memory up to a fixed size.
 * SetupConnection sends nothing: it turns a host name or base URL into the host, port and base
 * path that later requests share, and it must succeed before SendReceive does any work.
 * SendReceive checks the request, joins the path to the base path and has Perform run the
 * exchange, again if a resend is asked for. Perform builds a new transaction each time and sorts
 * the result into replied, send failed or receive failed, which SendReceive turns into its return
 * value, error and log lines.
 */
#include "InstallCore/src/UpdateCheck/HttpComm.h"

#include "InstallCore/src/Utility/FileSystem/TextConversion.h"
#include "Integration/core_log.h"
#include "XmlUpdater/Download/CHttpTransaction.h"
#include "XmlUpdater/Download/HttpErrors.h"
#include "XmlUpdater/Download/UrlCracker.h"
#include "core_tech/redaction.h"
#include "platform/core/Win32Error.h"
#include "platform/text/UrlReader.h"

#include <atomic>
#include <optional>
#include <string_view>

namespace InstallCore {
namespace {

using XMLUpdater::v3::CHttpTransaction;
using XMLUpdater::v3::CrackedUrl;

constexpr std::uint32_t kErrorResendRequest = 12032;

// Collects a reply of announced length into memory.
class ReplyReceiver final : public XMLUpdater::v3::IHttpResponseReceiver {
public:
    // Returning false here ends the transfer, and the reason stays in error_ for Perform to pick
    // up. A reply without a length is refused because Complete could not tell a whole body from a
    // cut one.
    bool OnHead(long status, std::optional<std::uint64_t> contentLength) override {
        status_ = static_cast<std::uint32_t>(status);
        if (!contentLength) {
            error_ = XMLUpdater::v3::kErrorWinHttpHeaderNotFound;
            return false;
        }
        // The limit is checked before the reserve below, so an announced length can never make
        // this allocate more than kMaxReplyBytes.
        if (*contentLength > HttpComm::kMaxReplyBytes) {
            error_ = XMLUpdater::v3::kErrorNotEnoughMemory;
            return false;
        }
        contentLength_ = *contentLength;
        body_.reserve(static_cast<std::size_t>(contentLength_));
        return true;
    }

    bool OnBody(const std::uint8_t* data, std::size_t length) override {
        // Compares with the room left rather than adding the sizes, so the sum cannot overflow;
        // body_ never exceeds contentLength_, so the subtraction cannot wrap. With 10 bytes
        // announced and 8 held, a block of 3 is refused because only 2 may follow.
        if (length > contentLength_ - body_.size()) {
            error_ = XMLUpdater::v3::kErrorWinHttpInvalidServerResponse;
            return false;
        }
        body_.append(reinterpret_cast<const char*>(data), length);
        return true;
    }

    // Also true before any head has arrived, when both sides are 0, so Perform asks for a
    // completed transfer as well.
    bool Complete() const noexcept { return body_.size() == contentLength_; }
    std::uint32_t Status() const noexcept { return status_; }
    std::uint32_t Error() const noexcept { return error_; }
    std::string& Body() noexcept { return body_; }

private:
    std::uint32_t status_ = 0;
    std::uint32_t error_ = 0;
    std::uint64_t contentLength_ = 0;
    std::string body_;
};

// The host text a request is addressed with: a bare name must be exactly what the URL parser reads as the host,
// so a port, a path or credentials cannot ride along with it.
bool ParseLocation(const std::wstring& text, std::wstring& host, std::uint16_t& port, std::wstring& basePath,
                   std::uint32_t& error) {
    CrackedUrl cracked;
    const bool isUrl = platform::UrlScheme(text).has_value();
    if (!XMLUpdater::v3::CrackUrl(isUrl ? text : L"https://" + text + L"/", cracked, error)) return false;
    if (!cracked.secure) {
        error = XMLUpdater::v3::kErrorWinHttpUnrecognizedScheme;
        return false;
    }
    // A query is refused because request paths are appended to the base path and would land inside
    // it. For a bare name, "example.com:8443" parses to the host "example.com", which differs from
    // the text, so it is refused; a port has to come in a full URL.
    if (cracked.path.find(L'?') != std::wstring::npos || (!isUrl && (cracked.host != text || cracked.port != 443))) {
        error = XMLUpdater::v3::kErrorWinHttpInvalidUrl;
        return false;
    }
    host = cracked.host;
    port = cracked.port;
    basePath = cracked.path;
    // The closing slash lets SendReceive append a path directly: "/updates" becomes "/updates/".
    if (basePath.empty() || basePath.back() != L'/') basePath.push_back(L'/');
    return true;
}

// Header lines of a "\r\n"-separated block; false when a line holds a lone line break or a NUL.
bool SplitHeaderLines(const std::wstring& headers, std::vector<std::string>& lines) {
    std::size_t start = 0;
    while (start < headers.size()) {
        // For "A: 1\r\nB: 2\r\n" the breaks are found at 4 and 10, giving two lines, and start
        // ends at 12, the size. A last line without a break runs to the end of the text and is
        // accepted too.
        std::size_t end = headers.find(L"\r\n", start);
        if (end == std::wstring::npos) end = headers.size();
        const std::wstring line = headers.substr(start, end - start);
        // The explicit length 3 keeps the NUL in the set of refused characters; without it the
        // literal would stop before it. A stray break let through here could add a header line of
        // its own to the request.
        if (line.find_first_of(std::wstring(L"\r\n\0", 3)) != std::wstring::npos) return false;
        if (!line.empty()) lines.push_back(WideToUtf8(line));
        start = end + 2;
    }
    return true;
}

}  // namespace

HttpComm::HttpComm() = default;
HttpComm::~HttpComm() = default;

bool HttpComm::SetupConnection(const std::wstring& host) {
    // Cleared first, so a failed call leaves the channel unusable even if an earlier one had
    // succeeded.
    connected_ = false;
    std::uint32_t error = 0;
    if (XMLUpdater::v3::IsPlainHttpUrl(host)) {
        CORE_LOG(log_level_error, L"Refused %ls: only https URLs are fetched",
                 core_tech::v1::loggable_url(host).c_str());
        return false;
    }
    if (!ParseLocation(host, host_, port_, basePath_, error)) {
        CORE_LOG(log_level_error, L"Failed to connect to %ls. Error: %d", core_tech::v1::loggable_url(host).c_str(),
                 static_cast<int>(error));
        return false;
    }
    connected_ = true;
    CORE_LOG(log_level_verbose, L"SetupConnection Succeeded.");
    return true;
}

bool HttpComm::SendReceive(const std::wstring& verb, const std::wstring& path, const std::wstring& body,
                           const std::wstring& headers, std::uint32_t& status, std::wstring& reply,
                           std::uint32_t& error) {
    CORE_LOG(log_level_verbose, L"SendReceive - %ls, %ls, %ls, %ls", verb.c_str(), path.c_str(), body.c_str(),
             headers.c_str());
    error = 0;
    // A missing connection takes precedence over an unsupported verb or body when the error is
    // chosen.
    if (!connected_ || verb != L"GET" || !body.empty()) {
        error = connected_ ? static_cast<std::uint32_t>(platform::ERROR_NOT_SUPPORTED)
                           : XMLUpdater::v3::kErrorWinHttpIncorrectHandleState;
        CORE_LOG(log_level_error, L"Failed to open request to %ls. Error: %d", path.c_str(), static_cast<int>(error));
        return false;
    }
    std::vector<std::string> headerLines;
    if (!SplitHeaderLines(headers, headerLines)) {
        error = static_cast<std::uint32_t>(platform::ERROR_INVALID_PARAMETER);
        CORE_LOG(log_level_error, L"Failed to add headers: %ls. Error: %d", headers.c_str(), static_cast<int>(error));
        return false;
    }

    // One leading slash is dropped because basePath_ already ends with one: "/updates/" and
    // "/check?v=1" give "/updates/check?v=1".
    const std::string target = WideToUtf8(basePath_ + (!path.empty() && path.front() == L'/' ? path.substr(1) : path));
    Exchange exchange;
    for (int send = 1; send <= kMaxSends; ++send) {
        exchange = Perform(target, headerLines);
        // Only a failed send with the resend number goes round again; a reply or any other failure
        // ends the loop. If the last permitted send still asks for a resend, it is reported below
        // as an ordinary send failure.
        if (exchange.outcome != Exchange::Outcome::SendFailed || exchange.error != kErrorResendRequest) break;
    }

    if (exchange.outcome == Exchange::Outcome::SendFailed) {
        error = exchange.error;
        if (error == XMLUpdater::v3::kErrorWinHttpSecureFailure) {
            CORE_LOG(log_level_error, L"TLS/certificate validation failed. ERROR CODE=%d", static_cast<int>(error));
        } else if (error == XMLUpdater::v3::kErrorWinHttpCannotConnect) {
            CORE_LOG(log_level_error, L"Connection to the server failed. ERROR CODE=%d", static_cast<int>(error));
        } else {
            CORE_LOG(log_level_error, L"WinHttpSendRequest. ERROR CODE=%d", static_cast<int>(error));
        }
        CORE_LOG(log_level_error, L"Failed to SendRequest");
        return false;
    }
    if (exchange.outcome == Exchange::Outcome::ReceiveFailed) {
        error = exchange.error;
        // The status is zeroed only on this path; after a failed send or a refused request the
        // caller's value is left as it was, and no failure touches `reply`.
        status = 0;
        CORE_LOG(log_level_error, L"WebService ReceiveResponse fails with error %d", static_cast<int>(error));
        CORE_LOG(log_level_error, L"Failed to ReceiveResponse");
        return false;
    }

    // A UTF-8 byte-order mark belongs to the encoding, not to the reply's text.
    constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
    std::string_view text = exchange.body;
    // Removed while the text is still bytes, since the conversion would otherwise see the mark as
    // a character of the reply.
    if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
    reply = Utf8ToWide(std::string(text));
    // The text ends at its first NUL, so "ab\0cd" is returned as "ab".
    const std::size_t end = reply.find(L'\0');
    if (end != std::wstring::npos) reply.erase(end);
    // Any HTTP status counts as success here, a 404 included, so the caller must check `status`
    // itself.
    status = exchange.status;
    CORE_LOG(log_level_verbose, L"Received Response - %d, %ls", static_cast<int>(status), reply.c_str());
    return true;
}

HttpComm::Exchange HttpComm::Perform(const std::string& target, const std::vector<std::string>& headerLines) {
    static const std::atomic<bool> kNeverStopped{false};
    Exchange exchange;
    CHttpTransaction transaction;
    CrackedUrl url;
    url.scheme = L"https";
    url.host = host_;
    url.port = port_;
    url.path = Utf8ToWide(target);
    url.secure = true;
    // The reply is bounded as a whole: a server trickling bytes cannot hold the installer.
    if (!transaction.Open(false, nullptr) || !transaction.SetTimeouts(XMLUpdater::v3::HttpTimeouts{}) ||
        !transaction.SetTransferBound(XMLUpdater::v3::BoundFor(XMLUpdater::v3::TransferKind::Reply)) ||
        !transaction.Connect(host_, port_, nullptr) || !transaction.OpenRequest(url)) {
        // The outcome is still the default SendFailed, so a setup failure reaches SendReceive as a
        // failed send, and this error number does not cause a resend.
        exchange.error = XMLUpdater::v3::kErrorWinHttpInternalError;
        return exchange;
    }
    for (const std::string& line : headerLines) {
        if (!transaction.AddHeader(line)) {
            exchange.error = XMLUpdater::v3::kErrorNotEnoughMemory;
            return exchange;
        }
    }

    ReplyReceiver receiver;
    const XMLUpdater::v3::HttpTransferResult result = transaction.Perform(receiver, kNeverStopped);
    transaction.Close();
    // Both checks are needed: a transfer may end normally with 60 of 100 announced bytes, and that
    // must not pass as a reply.
    if (result.completed && receiver.Complete()) {
        exchange.outcome = Exchange::Outcome::Replied;
        exchange.status = receiver.Status();
        exchange.body = std::move(receiver.Body());
        return exchange;
    }
    // Once a head has arrived the failure belongs to the reply, so it is never sent again by the
    // loop in SendReceive.
    if (!result.headReceived && result.beforeReply) {
        exchange.outcome = Exchange::Outcome::SendFailed;
        exchange.error = result.error;
        return exchange;
    }
    exchange.outcome = Exchange::Outcome::ReceiveFailed;
    // The receiver's own error comes first, as it says why the reply was refused. A transfer that
    // completed yet came up short has no error of its own and is given the connection error.
    exchange.error = result.receiverEnded ? receiver.Error()
                     : result.completed   ? XMLUpdater::v3::kErrorWinHttpConnectionError
                                          : result.error;
    return exchange;
}

}  // namespace InstallCore
