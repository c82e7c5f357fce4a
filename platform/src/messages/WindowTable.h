#pragma once

#include "ThreadMessageQueue.h"
#include "platform/messages/WindowMessages.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::messages {

// The process's window classes, windows and thread queues. Handles are numbers that are never reused, so a stale
// handle finds nothing instead of another window.
class WindowTable {
public:
    static WindowTable& Instance();

    struct WindowInfo {
        std::shared_ptr<ThreadMessageQueue> queue;
        std::uint32_t ownerThread;
        WNDPROC procedure;
    };

    ATOM RegisterClass(const std::wstring& name, WNDPROC procedure, LSTATUS& error);
    bool UnregisterClass(const wchar_t* nameOrAtom, LSTATUS& error);
    HWND AddWindow(const wchar_t* nameOrAtom, std::shared_ptr<ThreadMessageQueue> queue, std::uint32_t ownerThread,
                   WNDPROC& procedure, LSTATUS& error);
    void RemoveWindow(HWND window);
    std::optional<WindowInfo> Find(HWND window);
    bool SetUserData(HWND window, LONG_PTR value, LONG_PTR& previous);
    std::optional<LONG_PTR> UserData(HWND window);

    void AddQueue(const std::shared_ptr<ThreadMessageQueue>& queue);
    // Drops the ended thread's queue and every window it owned.
    void RemoveThread(const ThreadMessageQueue* queue);
    void WakeAll();

private:
    struct ClassRecord {
        ATOM atom;
        WNDPROC procedure;
        std::size_t windows = 0;
    };
    struct WindowRecord {
        std::shared_ptr<ThreadMessageQueue> queue;
        std::uint32_t ownerThread;
        std::wstring className;
        LONG_PTR userData = 0;
    };
    // The class of a name or atom argument, or end().
    std::map<std::wstring, ClassRecord>::iterator FindClass(const wchar_t* nameOrAtom);

    std::mutex mutex_;
    std::map<std::wstring, ClassRecord> classes_;
    std::map<std::uintptr_t, WindowRecord> windows_;
    std::vector<std::weak_ptr<ThreadMessageQueue>> queues_;
    std::uintptr_t nextWindow_ = 0x10010;
    ATOM nextAtom_ = 0xC000;
};

}  // namespace platform::messages
