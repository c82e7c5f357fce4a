#pragma once

#include "platform/core/UniqueFd.h"

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace platform::testing {

// A report file for a program that sees the test's folders read-only (a transient uid's host): a FIFO anyone may
// open at `path`, read while the program runs. Finish() puts a regular file with what arrived in its place.
class FifoReport {
public:
    explicit FifoReport(std::filesystem::path path);
    ~FifoReport();
    FifoReport(const FifoReport&) = delete;
    FifoReport& operator=(const FifoReport&) = delete;

    // Stops reading (after the writers are done), writes the file and gives its content. Idempotent.
    const std::string& Finish();

private:
    void Drain();
    bool ReadAvailable();

    std::filesystem::path path_;
    UniqueFd fd_;
    std::string content_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    bool finished_ = false;
};

}  // namespace platform::testing
