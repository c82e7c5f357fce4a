/*
 * Checks the settings a script supplies and drives one HTTP sender through connecting, sending,
 * receiving and disconnecting. An empty verb, agent name or credential is logged and dropped,
 * which leaves the sender as it was. Failures surface in two ways: Connect throws, while
 * SendRequest reports them inside the JSON it returns. The sender holds the state between calls,
 * so Connect has to come before SendRequest.
 */
#include "AnalyticsCore/Rest/CRESTfulClient.h"

#include "AnalyticsCore/Http/AuthorizationHeaderRedaction.h"
#include "AnalyticsCore/InProc/RecordJson.h"
#include "Integration/core_log.h"
#include "core_tech/redaction.h"

#include <limits>
#include <stdexcept>

namespace Orlix::Analytics {

void CRESTfulClient::SetHttpMode(const std::wstring& verb) {
    if (verb.empty()) {
        CORE_LOG(2, L"Invalid (empty) verb is ignored");
        return;
    }
    sender_.SetVerb(verb);
}

void CRESTfulClient::SetCredentials(const std::wstring& user, const std::wstring& password) {
    if (user.empty() && password.empty()) {
        CORE_LOG(2, L"Both username and password were provided as empty strings - ignoring them.");
        return;
    }
    // Credentials are taken only as a pair; with one half missing, neither reaches the sender.
    // This test differs from the one above only in the message it logs.
    if (user.empty() || password.empty()) {
        CORE_LOG(2, L"Invalid (empty) credentials; both username and password must be provided - request was ignored.");
        return;
    }
    sender_.SetCredentials(user, password);
}

void CRESTfulClient::Connect(const std::wstring& url) {
    // Logged before the attempt, so a failed connection leaves a trace too, and in the form
    // loggable_url gives it.
    CORE_LOG(6, L"Trying to connect the URL: %ls", core_tech::v1::loggable_url(url).c_str());
    if (!sender_.Connect(url)) throw std::runtime_error("Failed to connect to url");
}

std::wstring CRESTfulClient::SendRequest(const std::wstring& body) {
    CORE_LOG(6, L"Sending request: %ls", body.c_str());
    std::uint32_t status = 0;
    std::wstring header;
    std::wstring responseBody;
    // Each step runs only if the one before it succeeded. Without a transaction nothing is sent,
    // and the JSON holds "result" and "statusCode" as "0" with an empty header and body. The
    // status code is not judged here, so callers have to look at it themselves.
    const bool ok = sender_.HasTransaction() && sender_.SendRequest(body) && sender_.ReceiveResponse(status) &&
                    sender_.ReadResponse(header, responseBody);
    Record result;
    // A Record holds only text, so the flag and the status code are stored as strings.
    result[L"result"] = ok ? L"1" : L"0";
    result[L"statusCode"] = std::to_wstring(status);
    result[L"header"] = header;
    result[L"body"] = responseBody;
    // Authorization headers are redacted for the log only; the returned JSON carries the header as
    // received.
    CORE_LOG(6, L"Result: %ls, statusCode: %ls, header:%ls, body:%ls", result[L"result"].c_str(),
             result[L"statusCode"].c_str(), RedactAuthorizationHeaders(header).c_str(), responseBody.c_str());
    std::wstring json;
    RecordToJson(result, json);
    return json;
}

void CRESTfulClient::Disconnect() {
    CORE_LOG(6, L"Disconnecting now.");
    sender_.Disconnect();
}

// Unlike the agent name, an empty text is passed on to the sender.
void CRESTfulClient::SetRequestHeaders(const std::wstring& headers) { sender_.SetParameter(L"requestHeaders", headers); }

void CRESTfulClient::SetAgentName(const std::wstring& name) {
    CORE_LOG(6, L"AgentName: %ls", name.c_str());
    if (name.empty()) {
        CORE_LOG(4, L"Invalid (empty) agentName is ignored");
        return;
    }
    sender_.SetParameter(L"agentName", name);
}

// Skips leading white space, takes one optional sign and reads digits up to the first other
// character: " 42abc" gives 42 and "-7" gives -7. Text without digits, or a number outside 32 bits
// such as "2147483648", gives 0, which callers can't tell from a real 0.
std::int32_t CRESTfulClient::ParseSchemaId(const std::wstring& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || (text[i] >= L'\t' && text[i] <= L'\r'))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
    long long value = 0;
    bool digits = false;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        digits = true;
        value = value * 10 + (text[i] - L'0');
        // One above the maximum is let through because "-2147483648" needs it; the range check
        // below rejects it when positive. Leaving early also keeps long inputs from overflowing
        // value.
        if (value > static_cast<long long>(std::numeric_limits<std::int32_t>::max()) + 1) return 0;
    }
    if (!digits) return 0;
    if (negative) value = -value;
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(value);
}

void CRESTfulClient::SetContentFormat(const std::wstring& format, const std::wstring& environment,
                                      const std::wstring& contentSchemaId) {
    // Only A to Z are lowered, by adding 32 ('A' 65 becomes 'a' 97), so the comparison doesn't
    // depend on the locale. "AVRO" and "Avro" both match.
    std::wstring lower = format;
    for (wchar_t& c : lower) {
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    }
    const bool avro = lower == L"avro";
    const std::int32_t id = ParseSchemaId(contentSchemaId);
    CORE_LOG(6,
             L"SetContentFormat: format=%ls environment=%ls content_schemaId=%d (ignored - schema id owned by binary)",
             format.c_str(), environment.c_str(), id);
    // Called for every format, so any name other than avro passes false to the sender.
    sender_.SetAvroMode(avro, environment, id);
    // The environment is read back from the sender, so the log shows what it actually holds.
    CORE_LOG(6, L"Avro mode %ls (environment=%ls, content_schemaId=%d ignored - schema id owned by binary)",
             avro ? L"ENABLED" : L"disabled", sender_.Environment().c_str(), id);
}

}  // namespace Orlix::Analytics
