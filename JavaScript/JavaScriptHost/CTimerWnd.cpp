/*
 * Gives each object a hidden window whose WM_TIMER messages become calls of its OnTimer. The
 * constructor registers a window class, Create makes the window and stores the object in it, and
 * WindowProcedure reads the object back when a tick comes. Create has to run before timers are
 * set, and on the thread that pumps the messages, because a window's messages go to the thread
 * that created it.
 */
#include "JavaScript/JavaScriptHost/CTimerWnd.h"

#include "Integration/core_log.h"
#include "platform/com/HResult.h"
#include "platform/core/LastError.h"

#include <atomic>

namespace Corvane::Script {
namespace {

std::atomic<std::uint32_t> classCounter{0};

}  // namespace

// The counter gives every instance its own class name, so destroying one object cannot unregister
// the class of another.
CTimerWnd::CTimerWnd() : className_(L"JSHostMsgWnd_" + std::to_wstring(classCounter.fetch_add(1))) {
    platform::WNDCLASSEXW windowClass{};
    windowClass.lpfnWndProc = &CTimerWnd::WindowProcedure;
    windowClass.lpszClassName = className_.c_str();
    atom_ = platform::RegisterClassExW(&windowClass);
    if (atom_ == 0) CORE_LOG(4, L"Failed to RegisterClassEx: %d", static_cast<int>(platform::GetLastError()));
}

CTimerWnd::~CTimerWnd() {
    // The window goes first: a class that still has a window cannot be unregistered.
    if (window_ != nullptr) platform::DestroyWindow(window_);
    platform::UnregisterClassW(className_.c_str(), nullptr);
}

bool CTimerWnd::Create() {
    if (window_ != nullptr) return true;
    window_ = platform::CreateWindowExW(0, platform::MAKEINTATOM(atom_), nullptr, 0, 0, 0, 0, 0, platform::HWND_MESSAGE,
                                        nullptr, nullptr, nullptr);
    if (window_ == nullptr) {
        CORE_LOG(4, L"Failed to CreateWindowEx: %d", static_cast<int>(platform::GetLastError()));
        return false;
    }
    // Messages sent during creation arrive before this pointer is stored, hence the null check in
    // WindowProcedure.
    platform::SetWindowLongPtrW(window_, platform::GWLP_USERDATA, reinterpret_cast<platform::LONG_PTR>(this));
    return true;
}

platform::UINT_PTR CTimerWnd::SetTimer(platform::UINT_PTR id, std::uint32_t delay) {
    // A window timer has a minimum period, so delay 0 posts the message itself, with the id in
    // wParam as in a real tick.
    if (delay != 0) return platform::SetTimer(window_, id, delay, nullptr);
    return platform::PostMessageW(window_, platform::WM_TIMER, id, 0) ? id : 0;
}

std::int32_t CTimerWnd::KillTimer(platform::UINT_PTR id) {
    return window_ != nullptr && platform::KillTimer(window_, id) ? platform::S_OK : platform::E_FAIL;
}

platform::LRESULT CTimerWnd::WindowProcedure(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                                             platform::LPARAM lParam) {
    if (message == platform::WM_NCCREATE) return 1;
    if (message == platform::WM_TIMER) {
        auto* self = reinterpret_cast<CTimerWnd*>(platform::GetWindowLongPtrW(window, platform::GWLP_USERDATA));
        if (self != nullptr) {
            try {
                self->OnTimer(wParam);
            } catch (...) {
                // Nothing leaves a window procedure; OnTimer logs its own failures.
            }
        }
        return 0;
    }
    return platform::DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace Corvane::Script
