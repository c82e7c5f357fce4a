/*
 * Writes whole lines to the console, one at a time under a process-wide mutex, so lines from
 * several threads do not mix. The other overloads convert or default their arguments and end in
 * the one that takes a stream. Write errors are not reported to the caller.
 */
#include "platform/console/ConsoleLineWriter.h"

#include "platform/text/TextEncoding.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <unistd.h>

namespace platform {

namespace {

std::mutex& ConsoleMutex() {
    // A function-local static is created on first use, so lines can be written even during static
    // initialization.
    static std::mutex mutex;
    return mutex;
}

int g_outputForTesting = -1;  // guarded by ConsoleMutex

void WriteAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

}  // namespace

void ConsoleLineWriter::WriteLine(std::string_view utf8) { WriteLine(ConsoleStream::Output, utf8); }

void ConsoleLineWriter::WriteLine(ConsoleStream stream, std::string_view utf8) {
    std::string line(utf8);
    line.push_back('\n');
    std::scoped_lock lock(ConsoleMutex());
    if (g_outputForTesting >= 0) {
        WriteAll(g_outputForTesting, line.data(), line.size());
        return;
    }
    // Text that other code put into the stream's buffer goes first, so the order on the console stays.
    std::fflush(stream == ConsoleStream::Output ? stdout : stderr);
    static_cast<void>(WriteConsoleText(stream, line));
}

void ConsoleLineWriter::WriteLine(std::wstring_view text) { WriteLine(std::string_view(WideToUtf8(text))); }

// A descriptor of zero or more receives the lines of both streams; a negative one restores the
// console.
void ConsoleLineWriter::SetOutputForTesting(int fd) {
    std::scoped_lock lock(ConsoleMutex());
    g_outputForTesting = fd;
}

}  // namespace platform
