#include "WindowTable.h"

#include <algorithm>

namespace platform::messages {
namespace {

bool IsAtom(const wchar_t* nameOrAtom) noexcept { return reinterpret_cast<std::uintptr_t>(nameOrAtom) <= 0xFFFF; }

}  // namespace

WindowTable& WindowTable::Instance() {
    // Never destroyed: threads may still post while the process ends.
    static WindowTable* table = new WindowTable();
    return *table;
}

ATOM WindowTable::RegisterClass(const std::wstring& name, WNDPROC procedure, LSTATUS& error) {
    std::scoped_lock lock(mutex_);
    if (classes_.contains(name)) {
        error = ERROR_CLASS_ALREADY_EXISTS;
        return 0;
    }
    if (nextAtom_ == 0xFFFF) {
        error = ERROR_NOT_ENOUGH_MEMORY;
        return 0;
    }
    const ATOM atom = nextAtom_++;
    classes_.emplace(name, ClassRecord{atom, procedure});
    return atom;
}

std::map<std::wstring, WindowTable::ClassRecord>::iterator WindowTable::FindClass(const wchar_t* nameOrAtom) {
    if (nameOrAtom == nullptr) return classes_.end();
    if (IsAtom(nameOrAtom)) {
        const auto atom = static_cast<ATOM>(reinterpret_cast<std::uintptr_t>(nameOrAtom));
        return std::find_if(classes_.begin(), classes_.end(),
                            [atom](const auto& entry) { return entry.second.atom == atom; });
    }
    return classes_.find(nameOrAtom);
}

bool WindowTable::UnregisterClass(const wchar_t* nameOrAtom, LSTATUS& error) {
    std::scoped_lock lock(mutex_);
    const auto it = FindClass(nameOrAtom);
    if (it == classes_.end()) {
        error = ERROR_CLASS_DOES_NOT_EXIST;
        return false;
    }
    if (it->second.windows != 0) {
        error = ERROR_CLASS_HAS_WINDOWS;
        return false;
    }
    classes_.erase(it);
    return true;
}

HWND WindowTable::AddWindow(const wchar_t* nameOrAtom, std::shared_ptr<ThreadMessageQueue> queue,
                            std::uint32_t ownerThread, WNDPROC& procedure, LSTATUS& error) {
    std::scoped_lock lock(mutex_);
    const auto it = FindClass(nameOrAtom);
    if (it == classes_.end()) {
        error = ERROR_CANNOT_FIND_WND_CLASS;
        return nullptr;
    }
    procedure = it->second.procedure;
    ++it->second.windows;
    const std::uintptr_t handle = nextWindow_;
    nextWindow_ += 2;
    windows_.emplace(handle, WindowRecord{std::move(queue), ownerThread, it->first});
    return reinterpret_cast<HWND>(handle);
}

void WindowTable::RemoveWindow(HWND window) {
    std::scoped_lock lock(mutex_);
    const auto it = windows_.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == windows_.end()) return;
    const auto cls = classes_.find(it->second.className);
    if (cls != classes_.end() && cls->second.windows != 0) --cls->second.windows;
    windows_.erase(it);
}

std::optional<WindowTable::WindowInfo> WindowTable::Find(HWND window) {
    std::scoped_lock lock(mutex_);
    const auto it = windows_.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == windows_.end()) return std::nullopt;
    const auto cls = classes_.find(it->second.className);
    WNDPROC procedure = cls != classes_.end() ? cls->second.procedure : nullptr;
    return WindowInfo{it->second.queue, it->second.ownerThread, procedure};
}

bool WindowTable::SetUserData(HWND window, LONG_PTR value, LONG_PTR& previous) {
    std::scoped_lock lock(mutex_);
    const auto it = windows_.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == windows_.end()) return false;
    previous = std::exchange(it->second.userData, value);
    return true;
}

std::optional<LONG_PTR> WindowTable::UserData(HWND window) {
    std::scoped_lock lock(mutex_);
    const auto it = windows_.find(reinterpret_cast<std::uintptr_t>(window));
    if (it == windows_.end()) return std::nullopt;
    return it->second.userData;
}

void WindowTable::AddQueue(const std::shared_ptr<ThreadMessageQueue>& queue) {
    std::scoped_lock lock(mutex_);
    std::erase_if(queues_, [](const auto& weak) { return weak.expired(); });
    queues_.push_back(queue);
}

void WindowTable::RemoveThread(const ThreadMessageQueue* queue) {
    std::scoped_lock lock(mutex_);
    for (auto it = windows_.begin(); it != windows_.end();) {
        if (it->second.queue.get() == queue) {
            const auto cls = classes_.find(it->second.className);
            if (cls != classes_.end() && cls->second.windows != 0) --cls->second.windows;
            it = windows_.erase(it);
        } else {
            ++it;
        }
    }
    std::erase_if(queues_, [queue](const auto& weak) {
        const auto strong = weak.lock();
        return !strong || strong.get() == queue;
    });
}

void WindowTable::WakeAll() {
    std::vector<std::shared_ptr<ThreadMessageQueue>> live;
    {
        std::scoped_lock lock(mutex_);
        for (const auto& weak : queues_) {
            if (auto strong = weak.lock()) live.push_back(std::move(strong));
        }
    }
    for (const auto& queue : live) queue->Wake();
}

}  // namespace platform::messages
