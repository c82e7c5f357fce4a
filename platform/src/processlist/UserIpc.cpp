#include "platform/processlist/UserIpc.h"

#include "platform/core/UniqueFd.h"
#include "platform/filesystem/FileSystem.h"
#include "platform/text/AsciiText.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/ipc.h>
#include <sys/mount.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <string_view>
#include <vector>

namespace platform {
namespace {

std::vector<std::string> Words(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// The ids of the objects in /proc/sysvipc/<kind> whose owner or maker is `uid`; false when the list is unreadable.
bool SysvIdsOf(const char* kind, const char* idColumn, std::uint32_t uid, std::vector<int>& ids) {
    std::ifstream table(std::string("/proc/sysvipc/") + kind);
    std::string line;
    if (!table || !std::getline(table, line)) return false;
    const std::vector<std::string> columns = Words(line);
    auto at = [&](const char* name) {
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (columns[i] == name) return i;
        }
        return columns.size();
    };
    const std::size_t id = at(idColumn), owner = at("uid"), maker = at("cuid");
    if (id == columns.size() || owner == columns.size() || maker == columns.size()) return false;
    while (std::getline(table, line)) {
        const std::vector<std::string> values = Words(line);
        std::uint32_t number = 0, ownerUid = 0, makerUid = 0;
        if (values.size() < columns.size() || !ParseAsciiNumber(values[id], number) ||
            !ParseAsciiNumber(values[owner], ownerUid) || !ParseAsciiNumber(values[maker], makerUid)) {
            continue;
        }
        if (ownerUid == uid || makerUid == uid) ids.push_back(static_cast<int>(number));
    }
    return true;
}

void Note(std::string& problem, const std::string& text) { problem += (problem.empty() ? "" : "; ") + text; }

bool RemoveSysv(std::uint32_t uid, std::string& problem, std::vector<std::string>* removed) {
    bool whole = true;
    struct Kind {
        const char* table;
        const char* column;
        const char* what;
        int (*remove)(int);
    };
    static const Kind kinds[] = {
        {"shm", "shmid", "shared memory segment", [](int id) { return ::shmctl(id, IPC_RMID, nullptr); }},
        {"sem", "semid", "semaphore set", [](int id) { return ::semctl(id, 0, IPC_RMID); }},
        {"msg", "msqid", "message queue", [](int id) { return ::msgctl(id, IPC_RMID, nullptr); }},
    };
    for (const Kind& kind : kinds) {
        std::vector<int> ids;
        if (!SysvIdsOf(kind.table, kind.column, uid, ids)) {
            Note(problem, std::string("the System V ") + kind.what + "s could not be listed");
            whole = false;
            continue;
        }
        for (const int id : ids) {
            // Gone already (EINVAL, EIDRM) is what was wanted.
            if (kind.remove(id) == 0) {
                if (removed != nullptr) {
                    removed->push_back(std::string("System V ") + kind.what + " " + std::to_string(id));
                }
            } else if (errno != EINVAL && errno != EIDRM) {
                Note(problem, std::string("the System V ") + kind.what + " " + std::to_string(id) +
                                  " could not be removed");
                whole = false;
            }
        }
    }
    return whole;
}

// The POSIX message queues live in the IPC namespace's own mqueue file system: a detached mount of it lists them.
bool RemoveMessageQueues(std::uint32_t uid, std::string& problem, std::vector<std::string>* removed) {
    const UniqueFd context(::fsopen("mqueue", FSOPEN_CLOEXEC));
    if (!context || ::fsconfig(context.Get(), FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) {
        Note(problem, "the POSIX message queues could not be listed");
        return false;
    }
    const UniqueFd queues(::fsmount(context.Get(), FSMOUNT_CLOEXEC, MOUNT_ATTR_NOSUID | MOUNT_ATTR_NODEV |
                                                                         MOUNT_ATTR_NOEXEC));
    // The mount's own descriptor is a path handle: the listing needs the folder opened for reading.
    const UniqueFd folder(queues ? ::openat(queues.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1);
    std::vector<FolderEntry> entries;
    int listError = 0;
    if (!folder || !ListFolder(folder.Get(), entries, listError)) {
        Note(problem, "the POSIX message queues could not be listed");
        return false;
    }
    bool whole = true;
    for (const FolderEntry& entry : entries) {
        struct stat status {};
        if (::fstatat(folder.Get(), entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || status.st_uid != uid) {
            continue;
        }
        if (::unlinkat(folder.Get(), entry.name.c_str(), 0) == 0) {
            if (removed != nullptr) removed->push_back("POSIX message queue /" + entry.name);
        } else if (errno != ENOENT) {
            Note(problem, "the POSIX message queue /" + entry.name + " could not be removed");
            whole = false;
        }
    }
    return whole;
}

}  // namespace

bool RemoveIpcOfUser(std::uint32_t uid, std::string& problem, std::vector<std::string>* removed) {
    if (uid == 0) return false;
    const bool sysv = RemoveSysv(uid, problem, removed);
    const bool queues = RemoveMessageQueues(uid, problem, removed);
    return sysv && queues;
}

}  // namespace platform
