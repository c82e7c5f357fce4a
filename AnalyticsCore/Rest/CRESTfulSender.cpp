/*
 * Performs HTTP exchanges described by a table of named parameters. Connect opens a session under
 * the stored agent name, parses the URL and connects; SendRequest then sends through SendOnce,
 * with one retry. A successful send leaves the request open, so ReceiveResponse must follow and
 * then ReadResponse, which closes it. Parameters are read afresh at each attempt, so changes reach
 * the next request without reconnecting, except the agent name, which counts only when a session
 * is opened.
 */
#include "AnalyticsCore/Rest/CRESTfulSender.h"

#include "AnalyticsCore/Avro/avro_serializer.h"
#include "AnalyticsCore/Http/WinHttpConstants.h"
#include "Integration/core_log.h"
#include "core_tech/file_helpers.h"
#include "core_tech/redaction.h"
#include "platform/core/LastError.h"
#include "platform/text/AsciiText.h"
#include "platform/text/TextEncoding.h"

#include <exception>
#include <vector>

namespace Orlix::Analytics {
namespace {

// Moves a to z down by 32, so 'p' (112) becomes 'P' (80) and "post" becomes "POST". Other
// characters stay unchanged, whatever the locale.
std::wstring AsciiUpper(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - 32);
    }
    return text;
}

}  // namespace

CRESTfulSender::~CRESTfulSender() = default;

// Refuses null so that the present transaction is not swapped away for nothing. If the new one
// already has an open session, Connect keeps using it.
bool CRESTfulSender::SetTransaction(std::unique_ptr<HttpTransaction>& transaction) {
    if (!transaction) {
        CORE_LOG(4, L"Invalid (null) transaction provided; ignored.");
        return false;
    }
    transaction_.swap(transaction);
    return true;
}

void CRESTfulSender::SetParameter(const std::wstring& name, const std::wstring& value) {
    if (name.empty()) {
        CORE_LOG(4, L"Invalid (empty) parameter: ignored");
        return;
    }
    const std::wstring key = platform::FoldedAscii(name);
    if (value.empty()) {
        parameters_.erase(key);
    } else {
        parameters_[key] = value;
    }
}

std::wstring CRESTfulSender::GetParameter(const std::wstring& name, const std::wstring& defaultValue) const {
    const auto found = parameters_.find(platform::FoldedAscii(name));
    return found == parameters_.end() ? defaultValue : found->second;
}

void CRESTfulSender::SetVerb(const std::wstring& verb) {
    // SetParameter takes an empty value as a removal. Without this check an empty verb would drop
    // the stored one and bring back GET.
    if (!verb.empty()) SetParameter(L"http_verb", verb);
}

void CRESTfulSender::SetCredentials(const std::wstring& user, const std::wstring& password) {
    // Each half is stored on its own, and an empty one leaves the earlier value in place. SendOnce
    // uses them only when both are present.
    if (!user.empty()) SetParameter(L"username", user);
    if (!password.empty()) SetParameter(L"password", password);
}

void CRESTfulSender::SetAvroMode(bool avro, const std::wstring& environment, std::int32_t contentSchemaId) {
    avro_ = avro;
    environment_ = environment.empty() ? std::wstring(L"qa") : environment;
    contentSchemaId_ = contentSchemaId;
}

std::wstring CRESTfulSender::LoggedUrl() const {
    return urlInfo_ ? core_tech::v1::loggable_url(urlInfo_->url.CanonicalUrl()) : std::wstring();
}

bool CRESTfulSender::Connect(const std::wstring& url) {
    // Disconnect and a failed connect leave no transaction, so a new one is made here. Otherwise
    // the present one and its open session are reused.
    if (!transaction_) transaction_ = std::make_unique<HttpTransaction>();
    const std::wstring agent = GetParameter(L"agentName");
    if (agent.empty()) {
        CORE_LOG(4, L"User agent name was not set. Will not connect");
        return false;
    }
    if (!transaction_->IsSessionOpen() && !transaction_->Open(agent.c_str(), 0)) {
        CORE_LOG(4, L"Failed to open WinHttp Transaction");
        return false;
    }
    urlInfo_ = std::make_shared<UrlInfo>(url);
    if (!urlInfo_->url.Parse()) {
        CORE_LOG(4, L"Invalid URL (could not be parsed): '%ls'", core_tech::v1::loggable_url(url).c_str());
        return false;
    }
    port_ = urlInfo_->url.Port();
    // Port 0 is taken as no port, and the scheme picks the default. The result stays in port_
    // because the reconnect in SendRequest needs it.
    if (port_ == 0) {
        port_ = urlInfo_->url.Scheme() == winhttp::kSchemeHttps ? winhttp::kDefaultHttpsPort
                                                                 : winhttp::kDefaultHttpPort;
    }
    if (!transaction_->Connect(urlInfo_->url.HostName().c_str(), port_, nullptr)) {
        // Without a transaction, SendRequest returns false until the next Connect makes a new one
        // and opens its session.
        transaction_.reset();
        CORE_LOG(4, L"Failed to connect to URL: %ls", core_tech::v1::loggable_url(url).c_str());
        return false;
    }
    return true;
}

// Makes one attempt. Success leaves the request open for ReceiveResponse; a failure after
// OpenRequest closes it, so that the next attempt can open its own. Where a failing transaction
// call ends the attempt, the last error is saved before logging or closing can change it.
bool CRESTfulSender::SendOnce(const std::wstring& body, std::uint32_t& error) {
    const std::wstring user = GetParameter(L"username");
    const std::wstring password = GetParameter(L"password");
    const std::wstring headers = GetParameter(L"requestHeaders");
    // Kept in a member because ReceiveResponse and ReadResponse name the verb in their log lines.
    verb_ = AsciiUpper(GetParameter(L"http_verb", defaultVerb_));
    const AnalyticsCore::CUrl& url = urlInfo_->url;
    const std::wstring object = url.RequestTarget();
    const bool secure = url.Scheme() == winhttp::kSchemeHttps;

    if (!transaction_->OpenRequest(verb_.c_str(), object.c_str(), nullptr, nullptr, nullptr,
                                   secure ? winhttp::kFlagSecure : 0)) {
        error = platform::GetLastError();
        CORE_LOG(4, L"Failed to open %ls request to %ls", verb_.c_str(), LoggedUrl().c_str());
        return false;
    }
    if (!user.empty() && !password.empty() &&
        !transaction_->SetCredentials(winhttp::kAuthSchemeBasic, user.c_str(), password.c_str())) {
        error = platform::GetLastError();
        CORE_LOG(4, L"Failed to set credentials for %ls", url.UrlPath().c_str());
        transaction_->CloseRequest();
        return false;
    }
    if (!headers.empty() &&
        !transaction_->AddRequestHeaders(headers.c_str(), static_cast<std::uint32_t>(headers.size()),
                                         winhttp::kAddReqFlagCoalesceWithComma)) {
        error = platform::GetLastError();
        CORE_LOG(4, L"Failed to add request headers");
        transaction_->CloseRequest();
        return false;
    }

    std::vector<std::uint8_t> bytes;
    if (avro_) {
        const std::wstring schemaHeader = L"Schema-Version: " + std::to_wstring(kSchemaVersion) + L"\r\n";
        // Comes after the caller's headers, and add with replace makes this value win: a
        // "Schema-Version: 3" from requestHeaders becomes 7. A failure here does not stop the
        // send.
        if (!transaction_->AddRequestHeaders(schemaHeader.c_str(), static_cast<std::uint32_t>(schemaHeader.size()),
                                             winhttp::kAddReqFlagAdd | winhttp::kAddReqFlagReplace)) {
            CORE_LOG(2, L"Failed to set binary-owned Schema-Version header");
        }
        CORE_LOG(6, L"Schema-Version header set to %d (binary-owned)", kSchemaVersion);
        try {
            avro_serializer serializer(environment_, contentSchemaId_);
            bytes = serializer.serialize(body);
        } catch (const std::exception& failure) {
            // This path leaves error as it was. On the first attempt that is 0, so SendRequest
            // tries again without reconnecting.
            CORE_LOG(4, L"Failed to Avro-serialize request body: %hs", failure.what());
            transaction_->CloseRequest();
            return false;
        }
        CORE_LOG(6, L"Avro body serialized: %lu bytes (incl. 5-byte wire header) to %ls",
                 static_cast<unsigned long>(bytes.size()), url.UrlPath().c_str());
    } else {
        const std::string utf8 = core_tech::v1::to_utf8(body).value();
        bytes.assign(utf8.begin(), utf8.end());
    }

    if (!transaction_->SendRequest(bytes.data(), static_cast<std::uint32_t>(bytes.size()))) {
        error = platform::GetLastError();
        CORE_LOG(4, L"Failed to send %ls request to %ls. Error: %lu", verb_.c_str(), url.UrlPath().c_str(),
                 static_cast<unsigned long>(error));
        transaction_->CloseRequest();
        return false;
    }
    return true;
}

bool CRESTfulSender::SendRequest(const std::wstring& body) {
    if (!urlInfo_) {
        CORE_LOG(4, L"m_urlInfo is not initialized");
        return false;
    }
    // Disconnect keeps the URL, so after it this check, not the one above, stops the send.
    if (!transaction_) return false;
    std::uint32_t error = 0;
    if (SendOnce(body, error)) return true;
    // Only these two errors lead to a new connection, made with the stored host and port; after
    // other failures the second attempt uses the present one. Unlike in Connect, a failed
    // reconnect keeps the transaction object.
    if (error == winhttp::kErrorCannotConnect || error == winhttp::kErrorConnectionError) {
        transaction_->CloseConnection();
        if (!transaction_->Connect(urlInfo_->url.HostName().c_str(), port_, nullptr)) {
            CORE_LOG(4, L"Failed to retry connecting");
            return false;
        }
    }
    // A send fails only while connecting or sending, so the server has not acted on the request.
    return SendOnce(body, error);
}

// Writes status only on success, and then leaves the request open for ReadResponse. A failure
// closes it.
bool CRESTfulSender::ReceiveResponse(std::uint32_t& status) {
    const std::wstring path = urlInfo_ ? urlInfo_->url.UrlPath() : std::wstring();
    if (!transaction_ || !transaction_->ReceiveResponse()) {
        CORE_LOG(2, L"Failed to receive response from %ls request to %ls", verb_.c_str(), path.c_str());
        if (transaction_) transaction_->CloseRequest();
        return false;
    }
    status = transaction_->GetStatusCode();
    CORE_LOG(1, L"Transmission to %ls on method %ls resulted in status code : %d", path.c_str(), verb_.c_str(),
             static_cast<int>(status));
    return true;
}

// Needs a successful ReceiveResponse first. Both outputs are assigned only at the end, so a failed
// query or read leaves them unchanged, and it closes the request.
bool CRESTfulSender::ReadResponse(std::wstring& header, std::wstring& body) {
    if (!transaction_) return false;
    const std::wstring path = urlInfo_ ? urlInfo_->url.UrlPath() : std::wstring();
    std::uint32_t headerBytes = 0;
    if (!transaction_->QueryRawHeadersLength(&headerBytes)) {
        CORE_LOG(4, L"Failed to query length of all response headers from %ls request to %ls: error code 0x%08x",
                 verb_.c_str(), path.c_str(), static_cast<unsigned>(platform::GetLastError()));
        transaction_->CloseRequest();
        return false;
    }
    // The length is in bytes, the buffer in characters. With two-byte characters, 100 bytes give
    // 100 / 2 + 1 = 51 elements; the last stays zero and ends the text for header.assign.
    std::vector<wchar_t> raw(headerBytes / sizeof(wchar_t) + 1, L'\0');
    if (!transaction_->QueryRawHeaders(raw.data(), headerBytes)) {
        CORE_LOG(4, L"Failed to query all response headers from %ls request to %ls: error code 0x%08x",
                 verb_.c_str(), path.c_str(), static_cast<unsigned>(platform::GetLastError()));
        transaction_->CloseRequest();
        return false;
    }
    std::uint32_t available = 0;
    if (!transaction_->QueryDataAvailable(&available)) {
        CORE_LOG(4, L"Failed to query response data from %ls request to %ls", verb_.c_str(), path.c_str());
        transaction_->CloseRequest();
        return false;
    }
    std::string data(available, '\0');
    if (!transaction_->ReadData(data.data(), available, nullptr)) {
        CORE_LOG(4, L"Failed to read response data from %ls request to %ls", verb_.c_str(), path.c_str());
        transaction_->CloseRequest();
        return false;
    }
    transaction_->CloseRequest();
    header.assign(raw.data());
    body = platform::Utf8ToWide(data);
    return true;
}

void CRESTfulSender::Disconnect() { transaction_.reset(); }

}  // namespace Orlix::Analytics
