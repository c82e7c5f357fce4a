/*
 * Runs a callback in a forked child under another user's identity, and works out such an identity
 * from the owner of an open file. The uid, gid and groups gathered from the descriptor are what
 * the child takes on before the task starts. The parent waits for the child and hands back its
 * exit code.
 */
#include "platform/usertask/UserTask.h"

#include <cerrno>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace platform {

ProcessCredentials OwnerCredentials(int fd, std::error_code& error) {
    ProcessCredentials who;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return who;
    }
    who.uid = info.st_uid;
    who.gid = info.st_gid;
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // An owner without a passwd entry is no error: the file's own uid and gid stand, with no
    // supplementary groups.
    if (::getpwuid_r(info.st_uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return who;
    }
    who.gid = entry.pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    // When 32 slots are too few, getgrouplist fails and stores the number needed in count, which
    // sizes the second try.
    if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) count = 0;
    }
    groups.resize(static_cast<std::size_t>(count));
    who.groups.assign(groups.begin(), groups.end());
    return who;
}

int RunTaskAsUser(const ProcessCredentials& who, const std::function<int()>& task, std::error_code& error) {
    const std::vector<gid_t> groups(who.groups.begin(), who.groups.end());
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::error_code(errno, std::generic_category());
        return -1;
    }
    if (child == 0) {
        // Groups and gid go first: once setuid has given up root, the process may no longer change
        // them.
        if (::setgroups(groups.size(), groups.empty() ? nullptr : groups.data()) != 0 || ::setgid(who.gid) != 0 ||
            ::setuid(who.uid) != 0 || ::geteuid() != who.uid || ::getegid() != who.gid) {
            ::_exit(126);
        }
        // Root must not come back: a uid that is not root may not regain it.
        if (who.uid != 0 && ::setuid(0) == 0) ::_exit(126);
        int result = 1;
        try {
            result = task();
        } catch (...) {
            result = 1;
        }
        ::_exit(result & 0xFF);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::error_code(errno, std::generic_category());
            return -1;
        }
    }
    if (!WIFEXITED(status)) {
        error = std::make_error_code(std::errc::interrupted);
        return -1;
    }
    // Only the low eight bits survive: a task returning -1 arrives here as 255.
    return WEXITSTATUS(status);
}

}  // namespace platform
