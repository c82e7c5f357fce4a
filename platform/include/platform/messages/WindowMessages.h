#pragma once

#include "platform/core/Win32Error.h"

#include <cstdint>

// Windows, their classes, posted messages, window timers and the message wait, the stand-ins for the parts of
// user32 a thread with a message loop needs. There is no display: every window is a message-only window.
//
// A window belongs to the thread that created it; its messages are queued on that thread and dispatched there.
// PeekMessageW returns posted messages first, in posting order; only when none is left does it look at the
// thread's timers, and a due timer gives one WM_TIMER and is rearmed from that moment, so a thread that falls
// behind never sees a burst. Timers read the process-wide MessageClock (platform/messages/MessageClock.h).
namespace platform {

struct WindowHandle;
using HWND = WindowHandle*;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
using LONG_PTR = std::intptr_t;
using UINT_PTR = std::uintptr_t;
using ATOM = std::uint16_t;
using UINT = std::uint32_t;

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
using TIMERPROC = void (*)(HWND window, UINT message, UINT_PTR id, DWORD time);

struct WNDCLASSEXW {
    UINT cbSize = sizeof(WNDCLASSEXW);
    UINT style = 0;
    WNDPROC lpfnWndProc = nullptr;
    int cbClsExtra = 0;
    int cbWndExtra = 0;
    void* hInstance = nullptr;
    void* hIcon = nullptr;
    void* hCursor = nullptr;
    void* hbrBackground = nullptr;
    const wchar_t* lpszMenuName = nullptr;
    const wchar_t* lpszClassName = nullptr;
    void* hIconSm = nullptr;
};

struct MSG {
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    DWORD time = 0;
};

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_NCCREATE = 0x0081;
inline constexpr UINT WM_NCDESTROY = 0x0082;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

inline constexpr UINT PM_NOREMOVE = 0x0;
inline constexpr UINT PM_REMOVE = 0x1;

inline constexpr int GWLP_USERDATA = -21;

inline constexpr UINT QS_POSTMESSAGE = 0x0008;
inline constexpr UINT QS_TIMER = 0x0010;
inline constexpr UINT QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr UINT QS_ALLINPUT = 0x1CFF;  // with touch and pointer input

inline constexpr UINT USER_TIMER_MINIMUM = 0x0000000A;
inline constexpr UINT USER_TIMER_MAXIMUM = 0x7FFFFFFF;

inline constexpr LSTATUS ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr LSTATUS ERROR_CANNOT_FIND_WND_CLASS = 1407;
inline constexpr LSTATUS ERROR_CLASS_ALREADY_EXISTS = 1410;
inline constexpr LSTATUS ERROR_CLASS_DOES_NOT_EXIST = 1411;
inline constexpr LSTATUS ERROR_CLASS_HAS_WINDOWS = 1412;

// The parent that makes a message-only window (the only kind there is).
inline HWND const HWND_MESSAGE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-3));

// A class named by its atom, where a class name is asked for.
inline const wchar_t* MAKEINTATOM(ATOM atom) noexcept {
    return reinterpret_cast<const wchar_t*>(static_cast<std::uintptr_t>(atom));
}

// Process-wide classes by name (case-sensitive). 0 with ERROR_CLASS_ALREADY_EXISTS for a name in use,
// ERROR_INVALID_PARAMETER without a name or procedure.
ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) noexcept;
// By name or MAKEINTATOM. ERROR_CLASS_DOES_NOT_EXIST, ERROR_CLASS_HAS_WINDOWS while windows of it exist.
bool UnregisterClassW(const wchar_t* classNameOrAtom, void* instance) noexcept;

// Sends WM_NCCREATE (FALSE from it fails the creation) and WM_CREATE (-1 fails it) to the new window's procedure.
HWND CreateWindowExW(DWORD exStyle, const wchar_t* classNameOrAtom, const wchar_t* windowName, DWORD style, int x,
                     int y, int width, int height, HWND parent, void* menu, void* instance, void* param) noexcept;
// Owner thread only (ERROR_ACCESS_DENIED otherwise). Sends WM_DESTROY and WM_NCDESTROY, then drops the window's
// timers and the messages still queued for it.
bool DestroyWindow(HWND window) noexcept;
bool IsWindow(HWND window) noexcept;

// Only GWLP_USERDATA. Set returns the previous value.
LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) noexcept;
LONG_PTR GetWindowLongPtrW(HWND window, int index) noexcept;

// Any thread; queued on the window's owner thread.
bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

// The calling thread's messages (window filter: null for all; message range: 0, 0 for all).
bool PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) noexcept;
// There is no keyboard input to translate: always false.
bool TranslateMessage(const MSG* message) noexcept;
// Calls the procedure of the message's window (0 for a window that is gone).
LRESULT DispatchMessageW(const MSG* message) noexcept;
// WM_NCCREATE gives TRUE, everything else 0.
LRESULT DefWindowProcW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept;

// Window timers, owner thread only. The delay is clamped to USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM; setting an id
// the window already has replaces that timer. Returns the id (1 for id 0), 0 with the last error on failure.
// A timer procedure is not supported (ERROR_INVALID_PARAMETER): WM_TIMER goes to the window.
UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc) noexcept;
bool KillTimer(HWND window, UINT_PTR id) noexcept;

// Waits for one of the descriptors (readable = signalled, not consumed) or for the calling thread's queue to hold
// a message of the wake mask (a posted message or a due timer). WAIT_OBJECT_0 + i, WAIT_OBJECT_0 + count for the
// queue, WAIT_TIMEOUT, or WAIT_FAILED with the last error. Wait-all is not supported (ERROR_INVALID_PARAMETER).
// The time-out is measured on the MessageClock.
DWORD MsgWaitForMultipleObjects(DWORD count, const int* handles, bool waitAll, DWORD milliseconds,
                                DWORD wakeMask) noexcept;

}  // namespace platform
