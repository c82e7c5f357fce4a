/*
 * Carries errors across the script boundary: a pending script exception is taken out and logged,
 * and a native failure text becomes a script Error. If an engine call before the final
 * JsSetException fails, that is logged and the function returns.
 */
#include "JavaScript/JavaScriptHost/JsRTScriptError.h"

#include "Integration/core_log.h"
#include "JavaScript/JavaScriptHost/JsRTScriptHost.h"
#include "platform/text/TextEncoding.h"

#include <string>

namespace Corvane::Script {

void LogPendingException() {
    bool pending = false;
    JsErrorCode code = JsHasException(&pending);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to check exception status in JavaScript code: %ls", GetJsErrorDescription(code));
        return;
    }
    if (!pending) return;
    JsValueRef exception = nullptr;
    code = JsGetAndClearException(&exception);
    if (code != JsNoError) {
        CORE_LOG(4, L"Failed to get and clear exception in JavaScript code: %ls", GetJsErrorDescription(code));
        return;
    }
    // The properties can be read here because the exception has already been cleared.
    CORE_LOG(4, L"A JavaScript exception occurred %ls: %ls", JsRTScriptHost::GetStringProperty(exception, L"name").c_str(),
             JsRTScriptHost::GetStringProperty(exception, L"message").c_str());
}

void ThrowScriptError(const char* text) {
    // Engine calls are refused while an exception is pending, so an earlier one must be cleared
    // before the string and the Error are made.
    LogPendingException();
    const std::wstring message = platform::Utf8ToWide(text != nullptr ? text : "");
    JsValueRef messageValue = nullptr;
    JsErrorCode code = JsPointerToString(message.data(), message.size(), &messageValue);
    if (code != JsNoError) {
        CORE_LOG(4, L"Unable to create JavaScript string for exception message: %ls", GetJsErrorDescription(code));
        return;
    }
    JsValueRef error = nullptr;
    code = JsCreateError(messageValue, &error);
    if (code != JsNoError) {
        CORE_LOG(4, L"Unable to create JavaScript error for C++ exception: %ls", GetJsErrorDescription(code));
        return;
    }
    // Comes last, since the exception it sets would block the calls above.
    JsSetException(error);
}

}  // namespace Corvane::Script
