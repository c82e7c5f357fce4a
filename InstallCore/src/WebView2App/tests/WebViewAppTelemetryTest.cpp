/*
 * Checks the text of the telemetry requests sent through a flow's ScriptNotify. An event is JSON
 * nested as strings: the data object is a string inside the param object, which is a string inside
 * the envelope. RecordingFlow keeps the sent messages, and Unwrap opens the two outer layers so
 * that the tests can compare the event's name and data.
 */
#include "InstallCore/src/Utility/JSONParser.h"
#include "InstallCore/src/WebView2App/WebViewAppTelemetry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webview_app_telemetry_test {
namespace {

using InstallCore::JSONParser;
using InstallCore::WebViewAppTelemetry;

// Keeps a copy of each notified message, so the text can be read after the call; the rest of the
// interface does nothing or reports failure.
class RecordingFlow : public InstallCore::IWebViewFlow {
public:
    void Start() override {}
    bool GetResource(const wchar_t*, const std::uint8_t*&, std::uint32_t&) override { return false; }
    void Reserved(void*) override {}
    bool GetString(const wchar_t*, wchar_t*&) override { return false; }
    void FreeString(wchar_t*) override {}
    void ScriptNotify(const wchar_t* message) override { messages.emplace_back(message); }
    void ReleasePresenter() override {}

    std::vector<std::wstring> messages;
};

// The event name and data text inside one sent request, after checking the envelope around them.
struct Sent {
    std::wstring name;
    std::wstring data;
};

// Parses the envelope, then parses the string in param as a second document. The checks do not
// stop the function, so a malformed message yields empty fields and further failures in the
// caller.
Sent Unwrap(const std::wstring& message) {
    JSONParser envelope;
    EXPECT_TRUE(envelope.Parse(message));
    std::wstring value;
    // The same variable is reused for each member, and the comparison is made only when the read
    // succeeded.
    EXPECT_TRUE(envelope.GetString(L"type", value) && value == L"request");
    EXPECT_TRUE(envelope.GetString(L"sender", value) && value == L"WebViewApp");
    EXPECT_TRUE(envelope.GetString(L"category", value) && value == L"event");
    EXPECT_TRUE(envelope.GetString(L"action", value) && value == L"trigger");
    std::wstring param;
    EXPECT_TRUE(envelope.GetString(L"param", param));
    JSONParser inner;
    EXPECT_TRUE(inner.Parse(param));
    Sent sent;
    EXPECT_TRUE(inner.GetString(L"name", sent.name));
    EXPECT_TRUE(inner.GetString(L"data", sent.data));
    return sent;
}

TEST(WebViewAppTelemetryTest, StatusIsADoublyEncodedTriggerRequest) {
    RecordingFlow flow;
    WebViewAppTelemetry telemetry(&flow);
    telemetry.SendStatus(5, L"webview2_app_ended", 0);
    ASSERT_EQ(flow.messages.size(), 1u);
    // Each layer escapes the quotes of the one inside it: those in param carry one backslash,
    // those in data three.
    EXPECT_EQ(flow.messages[0],
              LR"({"type":"request","sender":"WebViewApp","category":"event","action":"trigger","param":)"
              LR"("{\"name\":\"Telemetry.WebView.Status\",\"data\":)"
              LR"(\"{\\\"result\\\":5,\\\"duration\\\":0,\\\"details\\\":\\\"webview2_app_ended\\\"}\"}"})");
}

TEST(WebViewAppTelemetryTest, EachEventCarriesItsMembersInOrder) {
    struct Case {
        const char* label;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*send)(WebViewAppTelemetry&);
        std::wstring name;
        std::wstring data;
    };
    // The rows fix the member order and the edge values: a negative result keeps its sign, the
    // largest unsigned 64-bit id is written in full, and partial_data appears only when the last
    // argument is true.
    const Case cases[] = {
        {"status with a negative result", [](WebViewAppTelemetry& t) { t.SendStatus(-1, L"x", 7); },
         L"Telemetry.WebView.Status", LR"({"result":-1,"duration":7,"details":"x"})"},
        {"open link", [](WebViewAppTelemetry& t) { t.SendOpenLink(L"https://example.org/help"); },
         L"Telemetry.WebView.OpenLink", LR"({"uri":"https://example.org/help"})"},
        {"frame loaded", [](WebViewAppTelemetry& t) { t.SendFrameLoaded(18446744073709551615ull, L"a", true, 0, false); },
         L"Telemetry.WebView.FrameLoaded", LR"({"id":18446744073709551615,"uri":"a","success":true,"result":0})"},
        {"frame with unreadable values", [](WebViewAppTelemetry& t) { t.SendFrameLoaded(0, L"", false, 14, true); },
         L"Telemetry.WebView.FrameLoaded",
         LR"({"id":0,"uri":"","success":false,"result":14,"partial_data":true})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        RecordingFlow flow;
        WebViewAppTelemetry telemetry(&flow);
        c.send(telemetry);
        ASSERT_EQ(flow.messages.size(), 1u);
        const Sent sent = Unwrap(flow.messages[0]);
        EXPECT_EQ(sent.name, c.name);
        EXPECT_EQ(sent.data, c.data);
    }
}

TEST(WebViewAppTelemetryTest, QuotesAndBackslashesInALinkSurviveBothEncodings) {
    RecordingFlow flow;
    WebViewAppTelemetry telemetry(&flow);
    const std::wstring uri = L"https://example.org/a\"b\\c";
    telemetry.SendOpenLink(uri);
    ASSERT_EQ(flow.messages.size(), 1u);
    // Three layers of quoting are counted here. The quote needs 1, then 3, then 7 backslashes
    // before it, and the single backslash grows to 2, 4 and 8.
    EXPECT_NE(flow.messages[0].find(LR"(a\\\\\\\"b\\\\\\\\c)"), std::wstring::npos) << flow.messages[0];
    JSONParser data;
    // Unwrap removes two layers and this parse the third, after which the link must equal the one
    // sent.
    ASSERT_TRUE(data.Parse(Unwrap(flow.messages[0]).data));
    std::wstring back;
    ASSERT_TRUE(data.GetString(L"uri", back));
    EXPECT_EQ(back, uri);
}

TEST(WebViewAppTelemetryTest, CreationErrorDetailsNameStageCodeAndRetry) {
    // The code is written in hexadecimal, eight places wide and padded with spaces rather than
    // zeros, so 5 becomes seven spaces and a 5.
    EXPECT_EQ(WebViewAppTelemetry::CreationErrorDetails(L"webview2", L"controller_creation", 0x80004005u, 2),
              L"webview2_controller_creation_error_0x80004005_retry_2");
    EXPECT_EQ(WebViewAppTelemetry::CreationErrorDetails(L"webview2", L"env_completion", 0x5u, 0),
              L"webview2_env_completion_error_0x       5_retry_0");
}

}  // namespace
}  // namespace webview_app_telemetry_test
