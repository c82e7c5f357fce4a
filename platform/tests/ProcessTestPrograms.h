/*
 * Lets a test locate a helper program, exchange data with it over pipes and collect output as one
 * string.
 */
#pragma once

#include "platform/core/UniqueFd.h"
#include "platform/process/ProcessInfo.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace platform::testing {

// The helper programs of platform/tests/programs: $QDX_TEST_BIN_DIR, else beside the running test program.
inline std::filesystem::path TestProgram(const char* name) {
    // An empty variable counts as unset; joined with the name it would give a path relative to the
    // working directory.
    if (const char* folder = std::getenv("QDX_TEST_BIN_DIR"); folder != nullptr && *folder != '\0') {
        return std::filesystem::path(folder) / name;
    }
    return CurrentExecutablePath().parent_path() / name;
}

struct TestPipe {
    UniqueFd read;
    UniqueFd write;
    TestPipe() {
        int fds[2] = {-1, -1};
        // Close-on-exec keeps stray copies of the write end out of started programs; one left open
        // would hold back the reader's end of file.
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read.Reset(fds[0]);
            write.Reset(fds[1]);
        }
    }
};

// Everything readable from `fd` until end of file.
inline std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            // An interrupted read is retried; any other error ends like end of file, keeping the
            // text so far.
            return text;
        }
    }
}

}  // namespace platform::testing
