// Test program: replaces a file through platform::AtomicFile and stops part-way so that the test can kill it.
//   atomic_file_writer <folder> <name> <content> <stop>
// <stop> is "written" (half the content written), "synced" (all written and flushed, not yet renamed) or "none"
// (committed). At the stop it prints "stopped" and waits for stdin to end; without a stop it prints "committed".
#include "platform/filesystem/AtomicFile.h"
#include "platform/process/ExitCode.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

void StopHere() {
    std::printf("stopped\n");
    std::fflush(stdout);
    char buffer[16];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) return 64;
    const std::string content = argv[3];
    const std::string stop = argv[4];
    const platform::UniqueFd folder(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return platform::FinishProcess(2);
    std::error_code error;
    platform::AtomicFile file = platform::AtomicFile::Begin(folder.Get(), argv[2], {0644}, error);
    if (!file.IsOpen()) return platform::FinishProcess(3);
    const std::size_t half = content.size() / 2;
    if (!file.Write(content.data(), half, error)) return platform::FinishProcess(4);
    if (stop == "written") StopHere();
    if (!file.Write(content.data() + half, content.size() - half, error) || !file.Sync(error)) {
        return platform::FinishProcess(5);
    }
    if (stop == "synced") StopHere();
    if (!file.Commit(error)) return platform::FinishProcess(6);
    std::printf("committed\n");
    std::fflush(stdout);
    return platform::FinishProcess(0);
}
