#pragma once

#include "platform/core/UniqueFd.h"

#include <atomic>
#include <filesystem>
#include <thread>

namespace platform::testing {

// The receiving end of the socket "sink" in a folder, for a program that sees the folder read-only (a transient
// uid's host): each connection brings one file (its name, a line break, its size in decimal, a line break, its
// bytes), which is written whole into the folder under its name. Open to every user while it lives.
class FileSink {
public:
    explicit FileSink(std::filesystem::path folder);
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool IsListening() const noexcept { return listen_.IsValid(); }
    // Waits (bounded) until every file sent so far is written.
    void Settle();

private:
    void Serve();
    void Receive(int connection);

    std::filesystem::path folder_;
    UniqueFd listen_;
    UniqueFd wakeRead_;
    UniqueFd wakeWrite_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    std::thread server_;
};

}  // namespace platform::testing
