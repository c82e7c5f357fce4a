#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

namespace InstallCore::testing {

// Every wait in the thread tests gives up after this, so a broken pool fails a test instead of hanging it.
inline constexpr auto kWaitBound = std::chrono::seconds(30);

// A one-way gate: jobs wait on it until the test opens it.
class Gate {
public:
    void Open() {
        {
            std::scoped_lock lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool Wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitBound, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// Counts events and lets a test wait until a number is reached.
class Counter {
public:
    void Add() {
        {
            std::scoped_lock lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    bool WaitFor(std::size_t target) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kWaitBound, [&] { return count_ >= target; });
    }
    std::size_t Value() {
        std::scoped_lock lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t count_ = 0;
};

// For state that has no signal of its own (a flag another thread flips): checks it until it holds or the bound
// passes, yielding in between.
template <class Predicate>
bool WaitUntil(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

}  // namespace InstallCore::testing
