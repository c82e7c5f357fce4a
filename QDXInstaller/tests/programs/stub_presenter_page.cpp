// A presenter library for the tests of `install` with the real UI host: it plays a minimal page through the flow it
// is given (the UI host's flow proxy, so every request crosses the pipe). With QDX_STUB_INSTALL it subscribes to the
// installation's outcome, starts the installation and waits for the outcome; then it asks the flow to exit, waits
// for the installer to close the window and returns its fixed result.
#include "InstallCore/include/WebView/IWebViewAppController.h"
#include "InstallCore/include/WebView/RunWebViewApp.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace {

// Bounds a run whose installer never answers; never reached in a passing run.
constexpr std::chrono::seconds kWaitBound{120};

std::wstring Request(const std::wstring& action, const std::wstring& event) {
    return L"{\"type\":\"request\",\"sender\":\"stub\",\"category\":\"event\",\"action\":\"" + action +
           L"\",\"param\":\"{\\\"name\\\":\\\"" + event + L"\\\"}\"}";
}

class PagePresenter : public InstallCore::IWebViewPresenter {
public:
    void Minimize() override {}
    void Exit() override { Mark(exited_); }
    void InvokeScriptAsync(const wchar_t*, const wchar_t* const* arguments, std::int32_t count) override {
        if (count < 1) return;
        const std::wstring text = arguments[0];
        if (text.find(L"triggered") != std::wstring::npos &&
            (text.find(L"Install.Succeeded") != std::wstring::npos || text.find(L"Install.Failed") != std::wstring::npos)) {
            Mark(installed_);
        }
    }
    void EnableClose(bool) override {}

    bool WaitFor(bool& flag) {
        std::unique_lock lock(lock_);
        return changed_.wait_for(lock, kWaitBound, [&flag] { return flag; });
    }

    bool exited_ = false;
    bool installed_ = false;

private:
    void Mark(bool& flag) {
        {
            std::scoped_lock lock(lock_);
            flag = true;
        }
        changed_.notify_all();
    }
    std::mutex lock_;
    std::condition_variable changed_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) std::int32_t RunWebViewApp(
    InstallCore::IWebViewAppController* controller, std::int32_t) {
    PagePresenter presenter;
    InstallCore::IWebViewFlow* flow = controller != nullptr ? controller->GetFlow(&presenter) : nullptr;
    if (flow == nullptr) return QDX_STUB_RESULT;
    flow->Start();
#if QDX_STUB_INSTALL
    flow->ScriptNotify(Request(L"subscribe", L"Install.Succeeded").c_str());
    flow->ScriptNotify(Request(L"subscribe", L"Install.Failed").c_str());
    flow->ScriptNotify(Request(L"trigger", L"Flow.Start.Installation").c_str());
    presenter.WaitFor(presenter.installed_);
#endif
    flow->ScriptNotify(Request(L"trigger", L"Flow.Exit").c_str());
    presenter.WaitFor(presenter.exited_);
    flow->ReleasePresenter();
    return QDX_STUB_RESULT;
}
