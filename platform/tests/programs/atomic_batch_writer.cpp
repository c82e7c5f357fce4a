// Test program: lays down files "f<i>" (i = 0 .. count-1, content FileBody(i)) through platform::AtomicFileBatch
// and prints "added <i>" after each one is queued, so that the test can kill it at any point.
//   atomic_batch_writer <folder> <count> <files per flush>
#include "platform/filesystem/AtomicFileBatch.h"
#include "platform/process/ExitCode.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 4) return 64;
    const int count = std::atoi(argv[2]);
    const platform::UniqueFd folder(::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return platform::FinishProcess(2);
    platform::AtomicFileBatch batch(static_cast<std::size_t>(std::atoi(argv[3])));
    std::error_code error;
    for (int i = 0; i < count; ++i) {
        platform::AtomicFile file = batch.Begin(folder.Get(), "f" + std::to_string(i), {0644}, error);
        // Large enough that a kill often lands while content is on its way to the disk.
        const std::string body(4096 + i * 97, static_cast<char>('a' + i % 26));
        if (!file.IsOpen() || !file.Write(body.data(), body.size(), error) || !batch.Add(std::move(file), error)) {
            return platform::FinishProcess(3);
        }
        std::printf("added %d\n", i);
        std::fflush(stdout);
    }
    if (!batch.Commit(error)) return platform::FinishProcess(4);
    std::printf("committed\n");
    std::fflush(stdout);
    return platform::FinishProcess(0);
}
