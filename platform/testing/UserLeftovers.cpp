/*
 * Separate probes for what a user has left on the machine: files by running find, IPC objects by
 * asking for their state, keys and processes by reading /proc. They share no state and change
 * nothing they look at. When find cannot be run, the reason comes back in place of the paths, so a
 * test that expects an empty text fails and shows it.
 */
#include "platform/testing/UserLeftovers.h"

#include "platform/core/UniqueFd.h"
#include "platform/process/Process.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mqueue.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

namespace platform::testing {

std::string FilesOwnedBy(const std::filesystem::path& folder, std::uint32_t id, bool oneFileSystem) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe for find";
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    ProcessOptions options;
    options.arguments = {folder.string()};
    if (oneFileSystem) options.arguments.push_back("-xdev");
    const std::string number = std::to_string(id);
    // The parentheses make -print apply to both tests. Without them it would bind to -gid alone,
    // and a file owned by user but not by group would go unlisted.
    options.arguments.insert(options.arguments.end(), {"(", "-uid", number, "-o", "-gid", number, ")", "-print"});
    options.stdoutFd = writeEnd.Get();
    std::error_code error;
    Process find = Process::Start("/usr/bin/find", options, error);
    if (!find.IsValid()) return "find could not start: " + error.message();
    // find holds its own copy of the write end by now. This one must be closed before the loop, or
    // read would wait for an end of file that cannot come.
    writeEnd.Reset();
    std::string found;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(readEnd.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        found.append(buffer, static_cast<std::size_t>(got));
    }
    // Waiting comes after the pipe is drained: find would block on a full pipe and not end while
    // this process waited for it.
    find.Wait();
    return found;
}

std::vector<std::string> IpcObjectsLeft(const IpcObjects& objects) {
    std::vector<std::string> left;
    struct shmid_ds segment {};
    // 0 is a valid id, hence the test for >= 0. IPC_STAT needs read permission on the object, so
    // the caller must have it, as root does.
    if (objects.sharedMemory >= 0 && ::shmctl(objects.sharedMemory, IPC_STAT, &segment) == 0) {
        left.push_back("shared memory " + std::to_string(objects.sharedMemory));
    }
    struct semid_ds semaphores {};
    if (objects.semaphores >= 0 && ::semctl(objects.semaphores, 0, IPC_STAT, &semaphores) == 0) {
        left.push_back("semaphores " + std::to_string(objects.semaphores));
    }
    struct msqid_ds messages {};
    if (objects.messageQueue >= 0 && ::msgctl(objects.messageQueue, IPC_STAT, &messages) == 0) {
        left.push_back("message queue " + std::to_string(objects.messageQueue));
    }
    if (!objects.posixQueue.empty()) {
        // Without O_CREAT the open succeeds just for a queue that exists, so looking does not make
        // one.
        const mqd_t queue = ::mq_open(objects.posixQueue.c_str(), O_RDONLY);
        if (queue != static_cast<mqd_t>(-1)) {
            left.push_back("POSIX queue " + objects.posixQueue);
            ::mq_close(queue);
        }
    }
    return left;
}

bool KernelKeepsKeysOf(std::uint32_t uid) {
    std::ifstream users("/proc/key-users");
    const std::string wanted = std::to_string(uid);
    for (std::string line; std::getline(users, line);) {
        const std::size_t start = line.find_first_not_of(' ');
        const std::size_t colon = line.find(':');
        // The uid is padded on the left: in " 1000:" start is 1 and colon 5, which gives "1000".
        // Comparing the whole number keeps 100 from matching 1000.
        if (start != std::string::npos && colon != std::string::npos && line.substr(start, colon - start) == wanted) {
            return true;
        }
    }
    return false;
}

int LiveProcessesOf(std::uint32_t uid) {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = ::readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // If the process has ended since it was listed, no line is read, both flags stay false and
        // it is not counted.
        std::ifstream status(std::string("/proc/") + entry->d_name + "/status");
        bool live = false;
        bool ours = false;
        for (std::string line; std::getline(status, line);) {
            if (line.starts_with("State:")) live = line.find('Z') == std::string::npos;
            // The line holds the real, effective, saved and file system uid in that order;
            // std::stoul skips the tab and stops after the first.
            if (line.starts_with("Uid:")) ours = std::stoul(line.substr(4)) == uid;
        }
        if (live && ours) ++count;
    }
    ::closedir(proc);
    return count;
}

}  // namespace platform::testing
