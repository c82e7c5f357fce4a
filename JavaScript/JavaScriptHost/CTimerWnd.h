#pragma once

#include "platform/messages/WindowMessages.h"

#include <cstdint>
#include <string>

namespace Corvane::Script {

// A message-only window of its own class ("JSHostMsgWnd_<n>") on the thread that creates it; WM_TIMER reaches
// OnTimer there.
class CTimerWnd {
public:
    CTimerWnd();
    virtual ~CTimerWnd();
    CTimerWnd(const CTimerWnd&) = delete;
    CTimerWnd& operator=(const CTimerWnd&) = delete;

    virtual bool Create();
    // A window timer of that id (delay 0: one WM_TIMER posted at once); the id, or 0 when it could not be set.
    virtual platform::UINT_PTR SetTimer(platform::UINT_PTR id, std::uint32_t delay);
    // 0, or E_FAIL without a window or timer.
    virtual std::int32_t KillTimer(platform::UINT_PTR id);
    virtual void OnTimer(platform::UINT_PTR id) = 0;

    platform::HWND Window() const noexcept { return window_; }
    const std::wstring& ClassName() const noexcept { return className_; }

private:
    static platform::LRESULT WindowProcedure(platform::HWND window, platform::UINT message, platform::WPARAM wParam,
                                             platform::LPARAM lParam);

    platform::HWND window_ = nullptr;
    std::wstring className_;
    platform::ATOM atom_ = 0;
};

}  // namespace Corvane::Script
