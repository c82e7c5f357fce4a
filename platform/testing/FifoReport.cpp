#include "platform/testing/FifoReport.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform::testing {

FifoReport::FifoReport(std::filesystem::path path) : path_(std::move(path)) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    if (::mkfifo(path_.c_str(), 0666) != 0 || ::chmod(path_.c_str(), 0666) != 0) return;
    // Open from the start, so that a writer never waits for a reader.
    fd_.Reset(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd_) reader_ = std::thread([this] { Drain(); });
}

FifoReport::~FifoReport() { Finish(); }

// False once nothing more is there for now (no writer, or an empty pipe).
bool FifoReport::ReadAvailable() {
    char buffer[4096];
    const ssize_t got = ::read(fd_.Get(), buffer, sizeof buffer);
    if (got > 0) content_.append(buffer, static_cast<std::size_t>(got));
    return got > 0 || (got < 0 && errno == EINTR);
}

void FifoReport::Drain() {
    while (!stop_.load()) {
        pollfd ready{fd_.Get(), POLLIN, 0};
        if (::poll(&ready, 1, 50) > 0 && (ready.revents & POLLIN) != 0) {
            while (ReadAvailable()) {
            }
        } else {
            // A writer that has gone leaves the FIFO hung up: no busy wait on that.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

const std::string& FifoReport::Finish() {
    if (finished_) return content_;
    finished_ = true;
    stop_.store(true);
    if (reader_.joinable()) reader_.join();
    if (fd_) {
        while (ReadAvailable()) {
        }
    }
    fd_.Reset();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
    std::ofstream(path_, std::ios::binary) << content_;
    return content_;
}

}  // namespace platform::testing
