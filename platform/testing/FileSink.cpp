/*
 * Runs a one-thread server on a local stream socket that turns each connection into a file in the
 * folder. The constructor opens the wake pipe and the socket before it starts the thread, and
 * leaves the thread unstarted if either fails. The thread takes one connection at a time and marks
 * itself busy around it, which Settle() polls together with the socket. The destructor stops the
 * thread through the pipe.
 */
#include "platform/testing/FileSink.h"

#include "platform/com/LocalSocket.h"

#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <fstream>
#include <string>
#include <unistd.h>

namespace platform::testing {
namespace {

constexpr const char* kSinkName = "sink";
constexpr std::size_t kLineLimit = 256;
constexpr std::size_t kFileLimit = 64u << 20;

// Takes one byte at a time so that nothing after the line break is consumed. A line of 256
// characters passes; a 257th ends it with false.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    for (char c = 0; line.size() <= kLineLimit;) {
        if (!ReadExact(fd, &c, 1)) return false;
        if (c == '\n') return true;
        line += c;
    }
    return false;
}

}  // namespace

FileSink::FileSink(std::filesystem::path folder) : folder_(std::move(folder)) {
    const UniqueFd folderFd(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int wake[2];
    if (!folderFd || ::pipe2(wake, O_CLOEXEC) != 0) return;
    wakeRead_.Reset(wake[0]);
    wakeWrite_.Reset(wake[1]);
    std::error_code error;
    listen_ = ListenLocalStream(folderFd.Get(), kSinkName, 0777, error);
    if (listen_) server_ = std::thread([this] { Serve(); });
}

FileSink::~FileSink() {
    if (server_.joinable()) {
        // Set before the byte is written, so that the woken thread finds it.
        stop_.store(true);
        const char stop = 1;
        static_cast<void>(::write(wakeWrite_.Get(), &stop, 1));
        server_.join();
    }
    std::error_code ignored;
    std::filesystem::remove(folder_ / kSinkName, ignored);
}

void FileSink::Settle() {
    // Quiet twice in a row: nothing waiting to be taken, nothing being written (the server is busy from its accept).
    for (int round = 0, quiet = 0; round < 500 && quiet < 2 && server_.joinable(); ++round) {
        pollfd pending{listen_.Get(), POLLIN, 0};
        // A connection already accepted but not yet marked busy shows in neither check, hence the
        // second quiet round; 500 rounds of 10 ms bound the sleeping to about five seconds.
        quiet = !busy_.load() && ::poll(&pending, 1, 0) == 0 ? quiet + 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void FileSink::Serve() {
    for (;;) {
        std::error_code error;
        const UniqueFd connection = AcceptLocalStream(listen_.Get(), wakeRead_.Get(), -1, error);
        if (connection) busy_.store(true);
        if (stop_.load()) return;
        if (connection) Receive(connection.Get());
        busy_.store(false);
    }
}

void FileSink::Receive(int connection) {
    std::string name;
    std::string sizeText;
    // A file named like the socket would replace it at the rename.
    if (!ReadLine(connection, name) || !IsPlainName(name) || name == kSinkName || !ReadLine(connection, sizeText)) {
        return;
    }
    const unsigned long long size = std::stoull("0" + sizeText);
    // Checked before the allocation, so a sender cannot ask for more than 64 MiB.
    if (size > kFileLimit) return;
    std::string content(size, '\0');
    if (size > 0 && !ReadExact(connection, content.data(), size)) return;
    // Whole or absent for a test that waits for the file.
    const std::filesystem::path part = folder_ / ("." + name + ".part");
    std::ofstream(part, std::ios::binary) << content;
    std::error_code ignored;
    std::filesystem::rename(part, folder_ / name, ignored);
}

}  // namespace platform::testing
