#include "ChildReaper.h"

#include "ServiceThreads.h"

#include <cerrno>
#include <cstdint>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace platform::process {
namespace {

// True when the child is gone: collected now, or collected by somebody else.
bool Collect(int pid) {
    siginfo_t info{};
    while (true) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) == 0) return info.si_pid != 0;
        if (errno != EINTR) return true;
    }
}

}  // namespace

ChildReaper& ChildReaper::Instance() {
    static ChildReaper reaper;
    return reaper;
}

ChildReaper::~ChildReaper() {
    End();
    // A forked child that exits normally: the thread was never copied into it.
    if (thread_.joinable()) thread_.detach();
}

void ChildReaper::End() noexcept {
    {
        std::scoped_lock guard(lock_);
        stopping_ = true;
    }
    // Adopt starts no thread once stopping_ is set, so thread_ no longer changes.
    if (!thread_.joinable() || threadOwner_ != ::getpid()) return;
    Wake();
    thread_.join();
}

void ChildReaper::Wake() noexcept {
    if (!wake_) return;
    const std::uint64_t one = 1;
    ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
    (void)ignored;
}

void ChildReaper::Adopt(int pid, UniqueFd pidFd) {
    if (Collect(pid)) return;
    {
        std::scoped_lock guard(lock_);
        if (stopping_) return;  // the process is ending: the child is left to init
        if (!thread_.joinable()) {
            epoll_.Reset(::epoll_create1(EPOLL_CLOEXEC));
            wake_.Reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = -1;
            if (!epoll_ || !wake_ || ::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, wake_.Get(), &event) != 0) {
                // Without the thread the child is left to init when we exit; better than blocking the caller.
                epoll_.Reset();
                wake_.Reset();
                return;
            }
            thread_ = std::thread([this] { Run(); });
            threadOwner_ = ::getpid();
            platform::detail::OnServiceThreadsEnd([]() noexcept { Instance().End(); });
        }
        incoming_.emplace_back(pid, std::move(pidFd));
        ++pending_;
    }
    Wake();
}

bool ChildReaper::WaitUntilIdle(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    return idle_.wait_for(guard, timeout, [this] { return pending_ == 0; });
}

void ChildReaper::Run() {
    std::map<int, std::pair<int, UniqueFd>> watched;  // pidfd -> (pid, pidfd)
    while (true) {
        std::size_t collected = 0;
        {
            std::scoped_lock guard(lock_);
            if (stopping_) return;
            for (auto& [pid, pidFd] : incoming_) {
                epoll_event event{};
                event.events = EPOLLIN;
                event.data.fd = pidFd.Get();
                if (::epoll_ctl(epoll_.Get(), EPOLL_CTL_ADD, pidFd.Get(), &event) != 0) {
                    // Not watchable: collect it if it has ended, otherwise it is left to init at exit.
                    Collect(pid);
                    ++collected;
                    continue;
                }
                const int key = pidFd.Get();
                watched.emplace(key, std::make_pair(pid, std::move(pidFd)));
            }
            incoming_.clear();
        }
        epoll_event events[16];
        const int count = collected == 0 ? ::epoll_wait(epoll_.Get(), events, 16, -1) : 0;
        for (int i = 0; i < count; ++i) {
            if (events[i].data.fd < 0) {
                std::uint64_t value = 0;
                ssize_t ignored = ::read(wake_.Get(), &value, sizeof value);
                (void)ignored;
                continue;
            }
            auto found = watched.find(events[i].data.fd);
            if (found == watched.end()) continue;
            if (Collect(found->second.first)) {
                ::epoll_ctl(epoll_.Get(), EPOLL_CTL_DEL, found->first, nullptr);
                watched.erase(found);
                ++collected;
            }
        }
        if (collected > 0) {
            std::scoped_lock guard(lock_);
            pending_ -= collected;
            if (pending_ == 0) idle_.notify_all();
        }
    }
}

}  // namespace platform::process
