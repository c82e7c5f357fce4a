/*
 * Builds JSON events and passes them to the flow's ScriptNotify in the form of a page request.
 * Each typed method fills a data object and hands its text to SendEvent, which adds the name and
 * the request envelope.
 */
#include "InstallCore/src/WebView2App/WebViewAppTelemetry.h"

#include "InstallCore/src/Utility/JSONParser.h"

#include <cwchar>

namespace InstallCore {

void WebViewAppTelemetry::SendStatus(std::int32_t result, const std::wstring& details, std::uint32_t duration) {
    JSONParser data;
    data.SetInt(L"result", result);
    data.SetUint(L"duration", duration);
    data.SetString(L"details", details);
    SendEvent(L"Telemetry.WebView.Status", data.ToString());
}

void WebViewAppTelemetry::SendOpenLink(const std::wstring& uri) {
    JSONParser data;
    data.SetString(L"uri", uri);
    SendEvent(L"Telemetry.WebView.OpenLink", data.ToString());
}

void WebViewAppTelemetry::SendFrameLoaded(std::uint64_t id, const std::wstring& uri, bool success,
                                          std::int32_t result, bool partialData) {
    JSONParser data;
    data.SetUint64(L"id", id);
    data.SetString(L"uri", uri);
    data.SetBool(L"success", success);
    data.SetInt(L"result", result);
    // The member is present only when true; a complete load omits it.
    if (partialData) data.SetBool(L"partial_data", true);
    SendEvent(L"Telemetry.WebView.FrameLoaded", data.ToString());
}

void WebViewAppTelemetry::SendEvent(const std::wstring& name, const std::wstring& data) {
    if (flow_ == nullptr) return;
    JSONParser inner;
    inner.SetString(L"name", name);
    // JSON text is nested as strings twice: the data inside this object, and this object inside
    // "param". A receiver has to parse each level separately.
    inner.SetString(L"data", data);
    JSONParser envelope;
    envelope.SetString(L"type", L"request");
    envelope.SetString(L"sender", L"WebViewApp");
    envelope.SetString(L"category", L"event");
    envelope.SetString(L"action", L"trigger");
    envelope.SetString(L"param", inner.ToString());
    // The text is a temporary that lives until this call returns, so the pointer is valid just
    // that long.
    flow_->ScriptNotify(envelope.ToString().c_str());
}

std::wstring WebViewAppTelemetry::CreationErrorDetails(const std::wstring& prefix, const std::wstring& stage,
                                                       std::uint32_t code, std::int32_t retry) {
    wchar_t text[160];
    // swprintf takes its limit in wide characters, hence the division. "webview2", "env_creation",
    // 0x80004005 and 1 give "webview2_env_creation_error_0x80004005_retry_1".
    std::swprintf(text, sizeof text / sizeof text[0], L"%ls_%ls_error_0x%8X_retry_%d", prefix.c_str(),
                  stage.c_str(), code, static_cast<int>(retry));
    return text;
}

}  // namespace InstallCore
