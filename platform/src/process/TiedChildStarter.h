#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform::process {

// The thread that starts the children that end with this process (ProcessOptions::endsWithThisProcess). The kernel
// sends a parent-death signal when the thread that started a child ends, not when its process does, and a caller
// may be a pool's thread that ends long before the process: these children are started from this one thread, which
// lives until the process's own end (EndServiceThreads ends it at exit, and its children go with it then).
class TiedChildStarter {
public:
    static TiedChildStarter& Instance();

    TiedChildStarter(const TiedChildStarter&) = delete;
    TiedChildStarter& operator=(const TiedChildStarter&) = delete;
    ~TiedChildStarter();

    // Runs `start` on the thread and returns once it has run. False, with nothing run, once the process is ending
    // or in a forked copy of the process (the thread is not there).
    bool Run(const std::function<void()>& start);

    // Ends and joins the thread for the rest of the process.
    void End() noexcept;

private:
    TiedChildStarter() = default;
    void Loop();

    std::mutex callers_;  // one start at a time
    std::mutex lock_;
    std::condition_variable changed_;
    const std::function<void()>* job_ = nullptr;
    bool done_ = false;
    bool stopping_ = false;
    int threadOwner_ = 0;  // the process that started the thread
    std::thread thread_;
};

}  // namespace platform::process
