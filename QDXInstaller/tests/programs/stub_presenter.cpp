// A presenter library for the UI host's tests: it takes the flow, tells the installer it started ("stub:<result>:
// started"), echoes every presenter command back as a page message, and returns its fixed result once the installer
// closes it (or at once when it gets no flow).
#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/include/WebView/RunWebViewApp.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// Bounds a test that forgot to close the stub; never reached in a passing run.
constexpr std::chrono::seconds kExitBound{30};

class StubPresenter : public InstallCore::IWebViewPresenter {
public:
    void Attach(InstallCore::IWebViewFlow* flow) { flow_ = flow; }

    void Minimize() override { Tell(L"minimize"); }
    void Exit() override {
        {
            std::scoped_lock lock(lock_);
            exited_ = true;
        }
        changed_.notify_all();
    }
    void InvokeScriptAsync(const wchar_t* function, const wchar_t* const* arguments, std::int32_t count) override {
        std::wstring text = std::wstring(L"invoke:") + function;
        for (std::int32_t i = 0; i < count; ++i) text += std::wstring(L":") + arguments[i];
        Tell(text);
    }
    void EnableClose(bool enable) override { Tell(enable ? L"close:true" : L"close:false"); }

    void Tell(const std::wstring& what) {
        if (flow_ == nullptr) return;
        const std::wstring text = L"stub:" + std::to_wstring(QDX_STUB_RESULT) + L":" + what;
        flow_->ScriptNotify(text.c_str());
    }
    bool WaitForExit() {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kExitBound, [this] { return exited_; });
    }

private:
    InstallCore::IWebViewFlow* flow_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    bool exited_ = false;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t RunWebViewApp(
    InstallCore::IWebViewAppController* controller, std::int32_t) {
    StubPresenter presenter;
    InstallCore::IWebViewFlow* flow = controller != nullptr ? controller->GetFlow(&presenter) : nullptr;
    if (flow == nullptr) return QDX_STUB_RESULT;
    presenter.Attach(flow);
    presenter.Tell(L"started");
    flow->Start();
    presenter.WaitForExit();
    flow->ReleasePresenter();
    return QDX_STUB_RESULT;
}
