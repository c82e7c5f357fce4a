#pragma once

#include "AnalyticsCore/Rest/CRESTfulSender.h"

#include <string>

namespace Orlix::Analytics {

// What the "RESTclient" plug-in's script methods do, one function per method: the plug-in checks the arguments
// and forwards here.
class CRESTfulClient {
public:
    static constexpr const wchar_t* kName = L"RESTclient";
    static constexpr const wchar_t* kVersion = L"3";

    void SetHttpMode(const std::wstring& verb);
    void SetCredentials(const std::wstring& user, const std::wstring& password);
    // Throws std::runtime_error("Failed to connect to url") when the sender cannot connect.
    void Connect(const std::wstring& url);
    // {"result", "statusCode", "header", "body"} as JSON text; never fails for a failed request.
    std::wstring SendRequest(const std::wstring& body);
    void Disconnect();
    void SetRequestHeaders(const std::wstring& headers);
    void SetAgentName(const std::wstring& name);
    void SetContentFormat(const std::wstring& format, const std::wstring& environment,
                          const std::wstring& contentSchemaId);

    // The third "SetContentFormat" text as a decimal number: leading white space and a sign allowed, reading
    // stops at the first other character; 0 without digits or out of range.
    static std::int32_t ParseSchemaId(const std::wstring& text);

    CRESTfulSender& Sender() noexcept { return sender_; }

private:
    CRESTfulSender sender_;
};

}  // namespace Orlix::Analytics
