#pragma once

#include "InstallCore/include/WebView/IWebViewFlow.h"

#include <cstdint>
#include <string>

namespace InstallCore {

// The presenter's own events, sent to the installer as if the page had asked to trigger them: the installer's
// page bridge raises them and its telemetry picks them up. Nothing is sent without a flow.
class WebViewAppTelemetry {
public:
    explicit WebViewAppTelemetry(IWebViewFlow* flow) noexcept : flow_(flow) {}
    virtual ~WebViewAppTelemetry() = default;
    WebViewAppTelemetry(const WebViewAppTelemetry&) = delete;
    WebViewAppTelemetry& operator=(const WebViewAppTelemetry&) = delete;

    void SendStatus(std::int32_t result, const std::wstring& details, std::uint32_t duration);
    void SendOpenLink(const std::wstring& uri);
    void SendFrameLoaded(std::uint64_t id, const std::wstring& uri, bool success, std::int32_t result,
                         bool partialData);
    // `data` is the JSON text of the event's data object; it travels as a string inside the request.
    void SendEvent(const std::wstring& name, const std::wstring& data);

    // The details of a failed browser creation: `stage` ("env_creation", "controller_creation" ...) with the
    // failure's code in upper-case hexadecimal and the retries done so far.
    static std::wstring CreationErrorDetails(const std::wstring& prefix, const std::wstring& stage,
                                             std::uint32_t code, std::int32_t retry);

private:
    IWebViewFlow* flow_;
};

}  // namespace InstallCore
