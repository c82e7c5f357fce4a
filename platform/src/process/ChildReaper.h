#pragma once

#include "platform/core/UniqueFd.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::process {

// Collects children whose Process object went away while they still ran, so that none stays a zombie. One thread,
// started on first use, waits on the children's pidfds and an eventfd; it is ended by End (the process's end, see
// EndServiceThreads) or at the latest when the process exits.
class ChildReaper {
public:
    static ChildReaper& Instance();

    ChildReaper(const ChildReaper&) = delete;
    ChildReaper& operator=(const ChildReaper&) = delete;
    ~ChildReaper();

    void Adopt(int pid, UniqueFd pidFd);

    // Waits until every adopted child has been collected; false when the time-out passed first.
    bool WaitUntilIdle(std::chrono::milliseconds timeout);

    // Ends and joins the thread for the rest of the process: children adopted later are left to init.
    void End() noexcept;

private:
    ChildReaper() = default;
    void Run();
    void Wake() noexcept;

    std::mutex lock_;
    std::condition_variable idle_;
    std::vector<std::pair<int, UniqueFd>> incoming_;
    std::size_t pending_ = 0;   // adopted and not yet collected
    bool stopping_ = false;
    int threadOwner_ = 0;       // the process that started the thread (a forked child has none)
    UniqueFd epoll_;
    UniqueFd wake_;
    std::thread thread_;
};

}  // namespace platform::process
