#include "platform/messages/WindowMessages.h"

#include "WindowTable.h"
#include "platform/core/LastError.h"
#include "platform/core/Thread.h"
#include "platform/messages/MessageClock.h"
#include "platform/native/Wait.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <vector>

namespace platform {
namespace {

using messages::ThreadMessageQueue;
using messages::WindowTable;

struct QueueHolder {
    std::shared_ptr<ThreadMessageQueue> queue;
    ~QueueHolder() {
        if (queue) WindowTable::Instance().RemoveThread(queue.get());
    }
};

thread_local QueueHolder tlsQueue;

// The calling thread's queue, made on first use; null with the last error set when it cannot be made.
ThreadMessageQueue* CurrentQueue() noexcept {
    if (!tlsQueue.queue) {
        try {
            tlsQueue.queue = std::make_shared<ThreadMessageQueue>();
            WindowTable::Instance().AddQueue(tlsQueue.queue);
        } catch (...) {
            tlsQueue.queue.reset();
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
    }
    return tlsQueue.queue.get();
}

std::uint64_t Now() { return CurrentMessageClock()->NowMilliseconds(); }

// The window when it exists and belongs to the calling thread.
std::optional<WindowTable::WindowInfo> OwnWindow(HWND window) noexcept {
    auto info = WindowTable::Instance().Find(window);
    if (!info) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return std::nullopt;
    }
    if (info->ownerThread != GetCurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return std::nullopt;
    }
    return info;
}

}  // namespace

ATOM RegisterClassExW(const WNDCLASSEXW* windowClass) noexcept {
    if (windowClass == nullptr || windowClass->lpfnWndProc == nullptr || windowClass->lpszClassName == nullptr ||
        reinterpret_cast<std::uintptr_t>(windowClass->lpszClassName) <= 0xFFFF ||
        windowClass->lpszClassName[0] == L'\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        LSTATUS error = ERROR_SUCCESS;
        const ATOM atom =
            WindowTable::Instance().RegisterClass(windowClass->lpszClassName, windowClass->lpfnWndProc, error);
        if (atom == 0) SetLastError(static_cast<DWORD>(error));
        return atom;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

bool UnregisterClassW(const wchar_t* classNameOrAtom, void*) noexcept {
    try {
        LSTATUS error = ERROR_SUCCESS;
        if (WindowTable::Instance().UnregisterClass(classNameOrAtom, error)) return true;
        SetLastError(static_cast<DWORD>(error));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return false;
}

HWND CreateWindowExW(DWORD, const wchar_t* classNameOrAtom, const wchar_t*, DWORD, int, int, int, int, HWND parent,
                     void*, void*, void* param) noexcept {
    if (parent != HWND_MESSAGE) {
        // Only message-only windows exist here.
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ThreadMessageQueue* queue = CurrentQueue();
    if (queue == nullptr) return nullptr;
    HWND window = nullptr;
    WNDPROC procedure = nullptr;
    try {
        LSTATUS error = ERROR_SUCCESS;
        window = WindowTable::Instance().AddWindow(classNameOrAtom, tlsQueue.queue, GetCurrentThreadId(), procedure,
                                                   error);
        if (window == nullptr) {
            SetLastError(static_cast<DWORD>(error));
            return nullptr;
        }
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    const auto lParam = reinterpret_cast<LPARAM>(param);
    if (procedure(window, WM_NCCREATE, 0, lParam) == 0 || procedure(window, WM_CREATE, 0, lParam) == -1) {
        queue->ForgetWindow(window);
        WindowTable::Instance().RemoveWindow(window);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return window;
}

bool DestroyWindow(HWND window) noexcept {
    const auto info = OwnWindow(window);
    if (!info) return false;
    if (info->procedure != nullptr) {
        info->procedure(window, WM_DESTROY, 0, 0);
        info->procedure(window, WM_NCDESTROY, 0, 0);
    }
    info->queue->ForgetWindow(window);
    WindowTable::Instance().RemoveWindow(window);
    return true;
}

bool IsWindow(HWND window) noexcept { return WindowTable::Instance().Find(window).has_value(); }

LONG_PTR SetWindowLongPtrW(HWND window, int index, LONG_PTR value) noexcept {
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    LONG_PTR previous = 0;
    if (!WindowTable::Instance().SetUserData(window, value, previous)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    SetLastError(ERROR_SUCCESS);
    return previous;
}

LONG_PTR GetWindowLongPtrW(HWND window, int index) noexcept {
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto value = WindowTable::Instance().UserData(window);
    if (!value) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return *value;
}

bool PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    const auto info = WindowTable::Instance().Find(window);
    if (!info) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    try {
        info->queue->Post(MSG{window, message, wParam, lParam, static_cast<DWORD>(Now())});
        return true;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool PeekMessageW(MSG* message, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) noexcept {
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    ThreadMessageQueue* queue = CurrentQueue();
    if (queue == nullptr) return false;
    return queue->Peek(*message, window, filterMin, filterMax, (removeFlags & PM_REMOVE) != 0, Now);
}

bool TranslateMessage(const MSG*) noexcept { return false; }

LRESULT DispatchMessageW(const MSG* message) noexcept {
    if (message == nullptr) return 0;
    const auto info = WindowTable::Instance().Find(message->hwnd);
    if (!info || info->procedure == nullptr) return 0;
    return info->procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

LRESULT DefWindowProcW(HWND, UINT message, WPARAM, LPARAM) noexcept { return message == WM_NCCREATE ? 1 : 0; }

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc) noexcept {
    if (timerProc != nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const auto info = OwnWindow(window);
    if (!info) return 0;
    const UINT interval = std::clamp(elapse, USER_TIMER_MINIMUM, USER_TIMER_MAXIMUM);
    try {
        info->queue->SetTimer(window, id, interval, Now());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
    return id == 0 ? 1 : id;
}

bool KillTimer(HWND window, UINT_PTR id) noexcept {
    const auto info = OwnWindow(window);
    if (!info) return false;
    if (info->queue->KillTimer(window, id)) return true;
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
}

DWORD MsgWaitForMultipleObjects(DWORD count, const int* handles, bool waitAll, DWORD milliseconds,
                                DWORD wakeMask) noexcept {
    if (waitAll || count > 63 || (count != 0 && handles == nullptr)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    ThreadMessageQueue* queue = CurrentQueue();
    if (queue == nullptr) return WAIT_FAILED;
    const std::shared_ptr<MessageClock> clock = CurrentMessageClock();
    const bool infinite = milliseconds == INFINITE;
    const std::uint64_t deadline = infinite ? 0 : clock->NowMilliseconds() + milliseconds;
    std::array<pollfd, 64> entries{};
    for (DWORD i = 0; i < count; ++i) entries[i] = pollfd{handles[i], POLLIN, 0};
    entries[count] = pollfd{queue->WakeDescriptor(), POLLIN, 0};
    const nfds_t total = count + 1;
    // With input already queued the first pass only looks, since descriptors come before the queue; otherwise, and
    // on later passes, it blocks until a descriptor, the queue's wake, the caller's time-out or the next timer.
    bool look = queue->HasInput(wakeMask, [&clock] { return clock->NowMilliseconds(); });
    while (true) {
        timespec wait{};
        const timespec* waitPointer = &wait;
        if (!look) {
            waitPointer = nullptr;
            if (clock->AdvancesByItself()) {
                const std::uint64_t now = clock->NowMilliseconds();
                std::optional<std::uint64_t> until;
                if (!infinite) until = deadline;
                if ((wakeMask & QS_TIMER) != 0) {
                    if (const auto next = queue->NextDeadline(); next && (!until || *next < *until)) until = next;
                }
                if (until) {
                    const std::uint64_t left = *until > now ? *until - now : 0;
                    wait.tv_sec = static_cast<time_t>(left / 1000);
                    wait.tv_nsec = static_cast<long>((left % 1000) * 1000000);
                    waitPointer = &wait;
                }
            }
        }
        for (nfds_t i = 0; i < total; ++i) entries[i].revents = 0;
        if (::ppoll(entries.data(), total, waitPointer, nullptr) < 0 && errno != EINTR) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return WAIT_FAILED;
        }
        look = false;
        // Descriptors come before the queue.
        for (DWORD i = 0; i < count; ++i) {
            if ((entries[i].revents & POLLNVAL) != 0) {
                SetLastError(ERROR_INVALID_HANDLE);
                return WAIT_FAILED;
            }
            if ((entries[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) return WAIT_OBJECT_0 + i;
        }
        // The wake is taken before the queue is read, so a post that lands in between wakes the next poll.
        if ((entries[count].revents & POLLIN) != 0) queue->DrainWake();
        if (queue->HasInput(wakeMask, [&clock] { return clock->NowMilliseconds(); })) return WAIT_OBJECT_0 + count;
        if (!infinite && clock->NowMilliseconds() >= deadline) return WAIT_TIMEOUT;
    }
}

}  // namespace platform
