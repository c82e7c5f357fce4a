#include "TiedChildStarter.h"

#include "ServiceThreads.h"

#include <unistd.h>

namespace platform::process {

TiedChildStarter& TiedChildStarter::Instance() {
    static TiedChildStarter starter;
    return starter;
}

TiedChildStarter::~TiedChildStarter() {
    End();
    // A forked copy that exits normally: the thread was never copied into it.
    if (thread_.joinable()) thread_.detach();
}

void TiedChildStarter::End() noexcept {
    {
        std::scoped_lock guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Run starts no thread once stopping_ is set, so thread_ no longer changes.
    if (thread_.joinable() && threadOwner_ == ::getpid()) thread_.join();
}

bool TiedChildStarter::Run(const std::function<void()>& start) {
    std::scoped_lock caller(callers_);
    std::unique_lock guard(lock_);
    if (stopping_) return false;
    if (thread_.joinable() && threadOwner_ != ::getpid()) return false;
    if (!thread_.joinable()) {
        thread_ = std::thread([this] { Loop(); });
        threadOwner_ = ::getpid();
        platform::detail::OnServiceThreadsEnd([]() noexcept { Instance().End(); });
    }
    job_ = &start;
    done_ = false;
    changed_.notify_all();
    changed_.wait(guard, [this] { return done_; });
    return true;
}

void TiedChildStarter::Loop() {
    std::unique_lock guard(lock_);
    while (true) {
        changed_.wait(guard, [this] { return stopping_ || job_ != nullptr; });
        // A start asked for before the end still runs: its caller waits for it.
        if (job_ != nullptr) {
            const std::function<void()>* job = job_;
            guard.unlock();
            (*job)();
            guard.lock();
            job_ = nullptr;
            done_ = true;
            changed_.notify_all();
            continue;
        }
        return;
    }
}

}  // namespace platform::process
