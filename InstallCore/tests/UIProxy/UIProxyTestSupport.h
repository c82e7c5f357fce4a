/*
 * Provides test doubles for both sides of the web view UI boundary. The recording flow and
 * presenter turn commands into text entries in their `calls` mailboxes, which a test reads to
 * check what arrived. The controller joins the two: it hands out the flow given at construction
 * and keeps the presenter passed in, so a test can reach both ends.
 */
#pragma once

#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/tests/NamedPipeIPC/PipeTestSupport.h"

#include <mutex>
#include <string>
#include <vector>

namespace InstallCore::testing {

// A flow that records what reaches it, as "start", "notify:<text>" and "release".
class RecordingFlow : public IWebViewFlow {
public:
    void Start() override { calls.Put(L"start"); }
    bool GetResource(const wchar_t*, const std::uint8_t*&, std::uint32_t&) override { return false; }
    void Reserved(void*) override {}
    bool GetString(const wchar_t*, wchar_t*&) override { return false; }
    void FreeString(wchar_t*) override {}
    // The message must not be null, because building a std::wstring from a null pointer is
    // undefined.
    void ScriptNotify(const wchar_t* message) override { calls.Put(L"notify:" + std::wstring(message)); }
    void ReleasePresenter() override { calls.Put(L"release"); }

    Mailbox<std::wstring> calls;
};

// A presenter that records the commands that reach it, as "minimize", "exit", "invoke:<f>:<args...>" and
// "close:<true|false>".
class RecordingPresenter : public IWebViewPresenter {
public:
    void Minimize() override { calls.Put(L"minimize"); }
    void Exit() override { calls.Put(L"exit"); }
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments, std::int32_t count) override {
        // Arguments are joined in order: function `f` with `a` and `b` gives "invoke:f:a:b", and a
        // count of 0 gives "invoke:f". A colon inside an argument is not escaped.
        std::wstring text = std::wstring(L"invoke:") + function;
        for (std::int32_t i = 0; i < count; ++i) text += std::wstring(L":") + arguments[i];
        calls.Put(text);
    }
    void EnableClose(bool enable) override { calls.Put(enable ? L"close:true" : L"close:false"); }

    Mailbox<std::wstring> calls;
};

// A controller that hands out one flow and fixed answers.
class FixedController : public IWebViewAppController {
public:
    explicit FixedController(IWebViewFlow* flow) : flow_(flow) {}
    bool IsSilentMode() override { return false; }
    bool IsRightToLeft() override { return rightToLeft; }
    bool IsDevToolsEnabled() override { return false; }
    IWebViewFlow* GetFlow(IWebViewPresenter* presenter) override {
        // Each call overwrites the stored pointer, so the latest presenter wins.
        this->presenter = presenter;
        return flow_;
    }
    void SetAppError(std::int32_t) override {}
    std::int32_t GetAppError() override { return 0; }
    void GetWindowSize(std::int32_t& width, std::int32_t& height) override {
        width = 694;
        height = 556;
    }
    // The pointer refers to `workingFolder`'s own buffer, so changing that string or destroying
    // the controller can invalidate it.
    const wchar_t* GetWorkingDirectory() override { return workingFolder.c_str(); }
    bool IsReskinEnabled() override { return false; }

    IWebViewPresenter* presenter = nullptr;
    bool rightToLeft = false;
    std::wstring workingFolder = L"/tmp";

private:
    // Not owned: the flow must outlive its use through this controller.
    IWebViewFlow* flow_;
};

}  // namespace InstallCore::testing
